/*
 * Runs launch_server_connection against real child processes: ToolRig fills a temporary bin folder
 * with links to fake tools and hands out a launcher whose environment has that folder as its PATH.
 * A started fake leaves its argv and process id in the out folder, where argv_of and reaped wait
 * for them, because a launch answers before the tool has written anything. Records are named after
 * the tool, so a test that starts the same tool again clears them first. The tests cover the exact
 * arguments, quoting through a shell, the order of refusals, the fallback to xterm and the
 * registered command.
 */
#include "app/server_connection.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_test_support.hpp"
#include "support/files.hpp"

namespace tessaryn::app {
namespace {

using tessaryn::testing::read_file_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both paths are macros set by the build. They become symlink targets, so they should be absolute:
// a relative one would be resolved from the rig's bin folder, not from the test's working
// directory.
constexpr const char* kRecordArgv = TESSARYN_RECORD_ARGV;
constexpr const char* kShellTerminal = TESSARYN_SHELL_TERMINAL;
// The programs the launch code names itself. With all three present an SSH start takes
// x-terminal-emulator, since xterm is tried only after that one failed to start.
const std::vector<std::string> kAllTools = {"xfreerdp", "x-terminal-emulator", "xterm"};

// Waits for a condition that must come true soon; the bound only keeps a fault from hanging the suite.
template <typename F>
bool eventually(F done) {
  // The steady clock keeps a change of the system time from cutting the wait short or stretching
  // it. The condition is tested before the deadline, so one that already holds returns without
  // sleeping.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A folder of fake tools (links to record-argv) that is the tools' whole PATH, and the folder
// where each started tool leaves its argv and process id.
class ToolRig {
 public:
  ToolRig() {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-connect-XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, so pattern must be a writable
    // string and holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    // bin and out serve the fakes; the other four stand in for the user's own folders in the
    // launcher's environment, so a started tool is not pointed at the real ones.
    for (const char* folder : {"bin", "out", "home", "config", "data", "run"}) fs::create_directory(root_ / folder);
  }
  // remove_all deletes the symlinks in bin without following them, so the helper programs they
  // point to stay.
  ~ToolRig() { fs::remove_all(root_); }

  // Replaces the whole set instead of adding to it: a tool left out of the list is then absent
  // from the PATH, which is how the tests produce the "unavailable" answers.
  void provide(const std::vector<std::string>& tools) {
    for (const auto& entry : fs::directory_iterator(root_ / "bin")) fs::remove(entry.path());
    for (const std::string& tool : tools) fs::create_symlink(kRecordArgv, root_ / "bin" / tool);
  }
  // x-terminal-emulator as a terminal that runs its command through a shell, and an ssh that
  // records what reached it.
  void provide_shell_terminal() {
    // Must come first, because provide empties bin and would delete the terminal link again.
    provide({"ssh"});
    fs::create_symlink(kShellTerminal, root_ / "bin" / "x-terminal-emulator");
  }
  // The map is the child's complete environment, not an addition to the test's own, so a real
  // xfreerdp or terminal on the machine is not found through PATH. The lambda holds its own copy
  // and does not refer to the rig, but the paths in it are only good while the rig's folder
  // exists.
  ConnectionLauncher launcher() const {
    const std::map<std::string, std::string> environment{
        {"PATH", (root_ / "bin").string()},        {"TESSARYN_FAKE_TOOL_DIR", (root_ / "out").string()},
        {"HOME", (root_ / "home").string()},        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()}, {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
    return {[environment] { return environment; }};
  }
  // argv_of and reaped wait only for a file to exist, so a leftover from an earlier start would
  // satisfy them at once with old values. Call this after the previous tool was reaped and before
  // the next launch.
  void clear_records() {
    for (const auto& entry : fs::directory_iterator(root_ / "out")) fs::remove(entry.path());
  }
  // Directory order is unspecified, so callers use only the number of names or whether there are
  // none.
  std::vector<std::string> records() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "out")) names.push_back(entry.path().filename().string());
    return names;
  }
  // The argv the tool was started with (its name first), once it has written it.
  std::vector<std::string> argv_of(const std::string& tool) const {
    // EXPECT rather than ASSERT, because the ASSERT macros need a function returning void. The
    // file is read as soon as its name exists, which relies on the recorder making it appear with
    // its contents complete.
    const fs::path file = root_ / "out" / (tool + ".argv");
    EXPECT_TRUE(eventually([&] { return fs::exists(file); })) << tool << " never ran";
    std::vector<std::string> fields;
    const std::string text = read_file_text(file);
    // Each argument ends with a NUL, the last one too, and the step past that NUL is what ends the
    // loop. For "ssh\0-p\0" the fields are 0 to 3 and 4 to 6, then start is 7, the size. An empty
    // argument comes out as an empty field.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return fields;
  }
  // The tool ended and was reaped: a zombie keeps its /proc entry until someone waits for it.
  bool reaped(const std::string& tool) const {
    // Two waits in a row, for the process id to be recorded and then for the process to vanish.
    // False therefore means either that the tool never recorded itself or that it was still there,
    // running or unreaped, at the deadline.
    const fs::path file = root_ / "out" / (tool + ".pid");
    if (!eventually([&] { return fs::exists(file); })) return false;
    const fs::path entry = "/proc/" + std::to_string(std::stol(read_file_text(file)));
    return eventually([&] { return !fs::exists(entry); });
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The expected command line, written out separately from the launch code, title included, so a
// change there shows up as a difference. It quotes nothing: a caller expecting shell words passes
// host and user with their quotes already on.
std::vector<std::string> ssh_argv(const std::string& terminal, const std::string& port, const std::string& user,
                                  const std::string& host) {
  std::vector<std::string> argv{terminal, "-T", "Tessaryn SSH", "-e", "ssh", "-p", port};
  if (!user.empty()) argv.insert(argv.end(), {"-l", user});
  argv.insert(argv.end(), {"--", host});
  return argv;
}

TEST(LaunchServerConnection, StartsTheToolWithExactlyTheseArgumentsAndLeavesNoZombie) {
  ToolRig rig;
  rig.provide(kAllTools);
  // Exactly the longest lengths accepted, 255 and 128 bytes; the refusal test uses one byte more
  // of each.
  const std::string host255(255, 'h');
  const std::string user128(128, 'u');
  // The first element of argv doubles as the name under which the tool's records are looked up.
  struct Row {
    ServerConnectionInput input;
    std::string answer;
    std::vector<std::string> argv;
  };
  const Row rows[] = {
      {{"ssh", "example.com", "", "root"}, "ssh_terminal_opened", ssh_argv("x-terminal-emulator", "22", "root", "example.com")},
      {{"rdp", "example.com", "", ""}, "rdp_client_opened", {"xfreerdp", "/v:example.com:3389"}},
      // Case, padding and "sftp"; a plus sign and leading zeros; no user, no -l.
      {{" SFTP\t", "\u3000db.internal\u00a0", "+0080", "  "}, "ssh_terminal_opened",
       ssh_argv("x-terminal-emulator", "80", "", "db.internal")},
      {{"MSTSC", "10.0.0.5", "03390", "not-used"}, "rdp_client_opened", {"xfreerdp", "/v:10.0.0.5:3390"}},
      // IPv6 in brackets for the remote desktop only, and not twice.
      {{"rdp", "fe80::1", "", ""}, "rdp_client_opened", {"xfreerdp", "/v:[fe80::1]:3389"}},
      {{"rdp", "[fe80::1]", "", ""}, "rdp_client_opened", {"xfreerdp", "/v:[fe80::1]:3389"}},
      {{"ssh", "fe80::1", "2222", "admin"}, "ssh_terminal_opened", ssh_argv("x-terminal-emulator", "2222", "admin", "fe80::1")},
      // Shell syntax stays one argument, quoted as one shell word for a terminal that may run it
      // through a shell; an "@" in the host is the host's.
      {{"ssh", "h;x", "", ""}, "ssh_terminal_opened", ssh_argv("x-terminal-emulator", "22", "", "'h;x'")},
      {{"ssh", "$(touch${IFS}pwned)", "", "$(id)"}, "ssh_terminal_opened",
       ssh_argv("x-terminal-emulator", "22", "'$(id)'", "'$(touch${IFS}pwned)'")},
      {{"ssh", "a|b", "", "x;y"}, "ssh_terminal_opened", ssh_argv("x-terminal-emulator", "22", "'x;y'", "'a|b'")},
      {{"ssh", "a&b", "", ""}, "ssh_terminal_opened", ssh_argv("x-terminal-emulator", "22", "", "'a&b'")},
      {{"ssh", "user@host", "", ""}, "ssh_terminal_opened", ssh_argv("x-terminal-emulator", "22", "", "user@host")},
      {{"rdp", "a&b|c;d", "", ""}, "rdp_client_opened", {"xfreerdp", "/v:a&b|c;d:3389"}},
      // The longest host and user name.
      {{"ssh", host255, "65535", user128}, "ssh_terminal_opened", ssh_argv("x-terminal-emulator", "65535", user128, host255)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.protocol + " " + row.input.host.substr(0, 40) + " " + row.input.port + " " + row.input.username);
    rig.clear_records();
    Result<std::string> answer = launch_server_connection(row.input, rig.launcher());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, row.answer);
    EXPECT_EQ(rig.argv_of(row.argv.front()), row.argv);
    EXPECT_TRUE(rig.reaped(row.argv.front())) << "the tool was left a zombie";
    // Counted only after argv_of and reaped have seen both files, otherwise the number could still
    // be growing.
    EXPECT_EQ(rig.records().size(), 2u);  // one tool only: its argv and its pid
  }
  // Nothing ever evaluated a host or a user name.
  EXPECT_FALSE(fs::exists(rig.root() / "out" / "pwned"));
  // A relative name lands in the working directory of whichever process creates it, so the test's
  // own directory is looked at as well.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// Through a terminal that joins the words after -e and runs them with sh -c: hosts and users
// with shell characters reach ssh exactly as typed, and nothing else runs.
TEST(LaunchServerConnection, ThroughAShellRunningTerminalSshGetsTheValuesAsTyped) {
  ToolRig rig;
  rig.provide_shell_terminal();
  // Mostly text a shell would act on if it were unquoted. A bare ">pwned" creates the file by
  // redirection alone, which matters because the PATH holds no touch, and ${IFS} stands where a
  // space would be refused. For "h;>pwned" the terminal is given 'h;>pwned' in single quotes, and
  // the shell removes them again before ssh sees the word. Rows such as "bücher.example" and
  // "fe80::1%eth0" contain only plain characters and go unquoted.
  const struct {
    std::string host, user;
  } rows[] = {
      {"h;>pwned", ""},
      {"$(>pwned)", "u"},
      {"h|>pwned", "x&>pwned"},
      {"h&>pwned", ""},
      {"(>pwned)", "u;>pwned"},
      {"h>pwned", "$(>pwned)"},
      {"h${IFS}x", "u${IFS}x"},
      {"h#x", "#u"},
      {"*", "?"},
      {"~", "~root"},
      {"[::1]", ""},
      {"fe80::1%eth0", "admin"},
      {"user@db.example.com", ""},
      {"bücher.example", "jürgen"},
      {"host\\x", "domain\\user"},
      {"h!x", "u{a,b}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host + " / " + row.user);
    rig.clear_records();
    Result<std::string> answer = launch_server_connection({"ssh", row.host, "2222", row.user}, rig.launcher());
    ASSERT_TRUE(answer) << answer.error();
    // The record is that of ssh, not of the terminal, so the title and -e are gone and the values
    // stand without quotes.
    std::vector<std::string> expected{"ssh", "-p", "2222"};
    if (!row.user.empty()) expected.insert(expected.end(), {"-l", row.user});
    expected.insert(expected.end(), {"--", row.host});
    EXPECT_EQ(rig.argv_of("ssh"), expected);
    EXPECT_TRUE(rig.reaped("ssh"));
    EXPECT_FALSE(fs::exists(rig.root() / "out" / "pwned"));
  }
}

TEST(LaunchServerConnection, RefusesInTheOrderProtocolHostPortUserBeforeStartingAnything) {
  ToolRig rig;
  rig.provide(kAllTools);
  // One byte over the limits of 255 for a host and 128 for a user name.
  const std::string long_host(256, 'h');
  const std::string long_user(129, 'u');
  struct Row {
    ServerConnectionInput input;
    std::string_view error;
  };
  // Rows with several faults pin the order: the telnet row is wrong in all four fields and must
  // answer for the protocol. The long port stops at its fifth digit, when 99999 exceeds 65535, so
  // the number cannot overflow. The split literals, as in "a\xff" "b", keep the b out of the hex
  // escape, and the explicit length 3 keeps the embedded NUL in the host.
  const Row rows[] = {
      // The protocol is looked at first, whatever else is wrong.
      {{"telnet", "", "x", "@"}, kUnsupportedConnectionProtocol},
      {{"", "h", "", ""}, kUnsupportedConnectionProtocol},
      {{"ssh2", "h", "", ""}, kUnsupportedConnectionProtocol},
      {{"r dp", "h", "", ""}, kUnsupportedConnectionProtocol},
      // The host before the port.
      {{"ssh", "", "x", ""}, kInvalidConnectionHost},
      {{"ssh", " \t ", "", ""}, kInvalidConnectionHost},
      {{"ssh", long_host, "x", ""}, kInvalidConnectionHost},
      {{"ssh", "-oProxyCommand=touch${IFS}pwned", "", ""}, kInvalidConnectionHost},
      {{"rdp", "-h", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a b", "", ""}, kInvalidConnectionHost},
      {{"ssh", "$(touch pwned)", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a\tb", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a\u3000b", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a\"b", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a'b", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a`b", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a\nb", "", ""}, kInvalidConnectionHost},
      {{"ssh", std::string("a\0b", 3), "", ""}, kInvalidConnectionHost},
      {{"ssh", "a\x7f" "b", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a\u0085b", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a\u009bb", "", ""}, kInvalidConnectionHost},
      {{"ssh", "a\xff" "b", "", ""}, kInvalidConnectionHost},
      // The port before the user name.
      {{"ssh", "h", "0", "@"}, kInvalidConnectionPort},
      {{"ssh", "h", "65536", ""}, kInvalidConnectionPort},
      {{"ssh", "h", "-1", ""}, kInvalidConnectionPort},
      {{"ssh", "h", "+", ""}, kInvalidConnectionPort},
      {{"ssh", "h", "-", ""}, kInvalidConnectionPort},
      {{"ssh", "h", "++1", ""}, kInvalidConnectionPort},
      {{"ssh", "h", "1a", ""}, kInvalidConnectionPort},
      {{"ssh", "h", "1 2", ""}, kInvalidConnectionPort},
      {{"rdp", "h", "0x50", ""}, kInvalidConnectionPort},
      {{"rdp", "h", "99999999999999999999999", ""}, kInvalidConnectionPort},
      {{"rdp", "h", "\u0663", ""}, kInvalidConnectionPort},  // an Arabic-Indic digit
      // The user name, for the remote desktop too.
      {{"ssh", "h", "22", long_user}, kInvalidConnectionUsername},
      {{"ssh", "h", "", "-oProxyCommand=x"}, kInvalidConnectionUsername},
      {{"ssh", "h", "", "root@h"}, kInvalidConnectionUsername},
      {{"ssh", "h", "", "a b"}, kInvalidConnectionUsername},
      {{"ssh", "h", "", "a\"b"}, kInvalidConnectionUsername},
      {{"ssh", "h", "", "a'b"}, kInvalidConnectionUsername},
      {{"ssh", "h", "", "a`b"}, kInvalidConnectionUsername},
      {{"ssh", "h", "", "a\x01"}, kInvalidConnectionUsername},
      {{"rdp", "h", "", "a@b"}, kInvalidConnectionUsername},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.protocol + "|" + row.input.host.substr(0, 40) + "|" + row.input.port + "|" +
                 row.input.username.substr(0, 40));
    Result<std::string> answer = launch_server_connection(row.input, rig.launcher());
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error(), row.error);
  }
  // The records are not cleared between rows, so this one look covers the whole table.
  EXPECT_TRUE(rig.records().empty()) << "a refused connection started a tool";
}

TEST(LaunchServerConnection, FallsBackToXtermAndSaysWhichToolIsMissing) {
  ToolRig rig;
  const ServerConnectionInput ssh{"ssh", "example.com", "2200", "deploy"};
  const ServerConnectionInput rdp{"rdp", "example.com", "", ""};

  // Without x-terminal-emulator the first start fails, and the second is made with xterm and
  // unquoted values.
  rig.provide({"xterm", "xfreerdp"});
  Result<std::string> answer = launch_server_connection(ssh, rig.launcher());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, kSshTerminalOpened);
  EXPECT_EQ(rig.argv_of("xterm"), ssh_argv("xterm", "2200", "deploy", "example.com"));
  EXPECT_TRUE(rig.reaped("xterm"));
  // xterm runs the words after -e as they are: nothing is quoted for it.
  rig.clear_records();
  // The same input as a row of the first test, where x-terminal-emulator is given 'x;y' and 'a|b'
  // in quotes.
  ASSERT_TRUE(launch_server_connection({"ssh", "a|b", "", "x;y"}, rig.launcher()));
  EXPECT_EQ(rig.argv_of("xterm"), ssh_argv("xterm", "22", "x;y", "a|b"));
  EXPECT_TRUE(rig.reaped("xterm"));

  // The last clearing in this test, so the final check for no records speaks for both refused
  // launches below.
  rig.clear_records();
  rig.provide({"xfreerdp"});
  answer = launch_server_connection(ssh, rig.launcher());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kSshClientUnavailable);

  // The remote desktop has no second choice: with both terminals present but no xfreerdp it must
  // still refuse, and start neither of them.
  rig.provide({"x-terminal-emulator", "xterm"});
  answer = launch_server_connection(rdp, rig.launcher());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kRdpClientUnavailable);
  EXPECT_TRUE(rig.records().empty());
}

TEST(LaunchServerConnection, TheCommandTakesFourRequiredTextsAndAnswersTheText) {
  ToolRig rig;
  rig.provide(kAllTools);
  testing::CommandRig commands;
  // Registered with the rig's launcher in place of desktop_connection_launcher, so the command
  // starts the fakes. The command keeps a share of the launcher for as long as it is registered.
  register_server_connection_commands(commands.registry, std::make_shared<const ConnectionLauncher>(rig.launcher()));

  const testing::Reply opened = testing::send_command(
      commands.dispatcher, "launch_server_connection",
      R"({"input":{"protocol":"rdp","host":"example.com","port":"","username":""}})");
  EXPECT_TRUE(opened.resolved) << opened.text;
  // A resolved reply is JSON, hence the quotes inside the raw string; the refusal further down is
  // compared as bare text.
  EXPECT_EQ(opened.text, R"("rdp_client_opened")");
  EXPECT_EQ(rig.argv_of("xfreerdp"), (std::vector<std::string>{"xfreerdp", "/v:example.com:3389"}));

  // "ftp" is a well-formed text, so it passes the reading of the arguments and is refused by
  // launch_server_connection itself.
  const testing::Reply refused = testing::send_command(
      commands.dispatcher, "launch_server_connection",
      R"({"input":{"protocol":"ftp","host":"example.com","port":"","username":""}})");
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.text, kUnsupportedConnectionProtocol);

  // A missing field, a number for the port, a null host and no input at all: each fails while the
  // arguments are read, before the launch code runs. An empty text is accepted for the port, but
  // the field itself has to be there.
  for (const char* body : {R"({"input":{"protocol":"ssh","host":"h","port":""}})",
                           R"({"input":{"protocol":"ssh","host":"h","port":22,"username":""}})",
                           R"({"input":{"protocol":"ssh","host":null,"port":"","username":""}})", R"({})"}) {
    SCOPED_TRACE(body);
    const testing::Reply invalid = testing::send_command(commands.dispatcher, "launch_server_connection", body);
    EXPECT_FALSE(invalid.resolved);
    // Only the common start is compared, leaving the detail that follows it open.
    EXPECT_TRUE(invalid.text.starts_with("invalid args `input` for command `launch_server_connection`")) << invalid.text;
  }
}

}  // namespace
}  // namespace tessaryn::app
