// The program itself: started as a process on a loopback port the kernel picks, with its own
// data folder and environment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes/test_tls.hpp"
#include "support/files.hpp"
#include "support/process_environment.hpp"

namespace tessaryn::server::cli {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  TempFolder() : path(fakes::make_temp_folder("tessaryn-serve-test")) {}
  ~TempFolder() { fs::remove_all(path); }
  std::string path;
};

class Server {
 public:
  Server(const std::vector<std::string>& args, const testing::ProcessEnvironment& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{TESSARYN_SERVER_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = env.entries();
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, TESSARYN_SERVER_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) throw std::runtime_error("spawn");
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // The next line of standard output; "" once it is closed.
  std::string line() {
    std::string text;
    char c;
    while (::read(out_, &c, 1) == 1) {
      if (c == '\n') return text;
      text.push_back(c);
    }
    return text;
  }
  // Reads standard output up to the listening line and answers its address.
  std::string address() {
    for (;;) {
      const std::string l = line();
      if (l.empty()) return "";
      seen_ += l + "\n";
      const std::string mark = "tessaryn-server: listening on ";
      if (l.starts_with(mark)) return l.substr(mark.size());
    }
  }
  const std::string& seen() const { return seen_; }
  // Sends the signal (none: waits for the process to end by itself) and answers the exit status.
  int finish(int signal = 0) {
    if (signal) ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string errors() {
    std::string text;
    char block[4096];
    ssize_t n;
    while ((n = ::read(err_, block, sizeof block)) > 0) text.append(block, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string seen_;
};

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST(ServerProgram, ServesHealthOnAKernelPickedPortAndStopsOnSigterm) {
  TempFolder t;
  testing::ProcessEnvironment env(t.path + "/env");
  const std::string data = t.path + "/data";
  Server server({"serve", "--listen", "127.0.0.1:0", "--data", data}, env);
  const std::string url = server.address();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url << server.errors();
  httplib::Client client("127.0.0.1", port_of(url));
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  EXPECT_EQ(client.Get("/sync/x/../y")->status, 404);

  // The data folder and its secrets, private.
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name : {"server.key", "sync-token"}) {
    ASSERT_EQ(::stat((data + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(fs::file_size(data + "/server.key"), 32u);
  const std::string token = testing::read_file_text(data + "/sync-token");
  ASSERT_EQ(token.size(), 65u);
  // Not a terminal: where the token is, never the token.
  EXPECT_NE(server.seen().find(data + "/sync-token"), std::string::npos);
  EXPECT_EQ(server.seen().find(token.substr(0, 64)), std::string::npos);

  EXPECT_EQ(server.finish(SIGTERM), 0);
  const std::string errors = server.errors();
  EXPECT_NE(errors.find("tessaryn-server: request GET /health 200 "), std::string::npos) << errors;
  EXPECT_EQ(errors.find(token.substr(0, 64)), std::string::npos);

  // The second start keeps the key and the token.
  const std::string key = testing::read_file_text(data + "/server.key");
  Server again({"serve", "--listen", "127.0.0.1:0", "--data", data}, env);
  ASSERT_FALSE(again.address().empty()) << again.errors();
  EXPECT_EQ(again.finish(SIGINT), 0);
  EXPECT_EQ(testing::read_file_text(data + "/server.key"), key);
  EXPECT_EQ(testing::read_file_text(data + "/sync-token"), token);
}

TEST(ServerProgram, ServesTheServicesAndTheAdminCommandsReachTheirDatabase) {
  TempFolder t;
  testing::ProcessEnvironment env(t.path + "/env");
  const std::string data = t.path + "/data";
  Server server({"serve", "--listen", "127.0.0.1:0", "--data", data}, env);
  const std::string url = server.address();
  ASSERT_FALSE(url.empty()) << server.errors();
  httplib::Client client("127.0.0.1", port_of(url));
  auto keys = client.Get("/keys/health");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->status, 200);
  // The sync service wants the deployment's token.
  auto vaults = client.Get("/sync/api/v1/sync/accounts/acct/vaults");
  ASSERT_TRUE(vaults);
  EXPECT_GE(vaults->status, 400);
  EXPECT_TRUE(fs::exists(data + "/server.db"));

  // A consistent copy while it serves, and the operator's lists.
  Server backup({"admin", "backup", t.path + "/copy.db", "--data", data}, env);
  EXPECT_EQ(backup.finish(), 0) << backup.errors();
  EXPECT_TRUE(fs::exists(t.path + "/copy.db"));
  Server accounts({"admin", "accounts", "--data", data}, env);
  EXPECT_EQ(accounts.line(), "账户\t创建时间\t保管库\t设备");
  EXPECT_EQ(accounts.finish(), 0) << accounts.errors();

  EXPECT_EQ(server.finish(SIGTERM), 0);
  Server restore({"admin", "restore", t.path + "/copy.db", "--data", data}, env);
  EXPECT_EQ(restore.finish(), 0) << restore.errors();
}

TEST(ServerProgram, OneServerPerDataFolder) {
  TempFolder t;
  testing::ProcessEnvironment env(t.path + "/env");
  const std::string data = t.path + "/data";
  Server first({"serve", "--listen", "127.0.0.1:0", "--data", data}, env);
  ASSERT_FALSE(first.address().empty());
  Server second({"serve", "--listen", "127.0.0.1:0", "--data", data}, env);
  EXPECT_EQ(second.finish(), 1);
  EXPECT_NE(second.errors().find("正由另一个 tessaryn-server 使用"), std::string::npos);
  // Nor does a restore run under it.
  testing::write_file_text(t.path + "/copy.db", "x");
  Server restore({"admin", "restore", t.path + "/copy.db", "--data", data}, env);
  EXPECT_EQ(restore.finish(), 1);
  EXPECT_NE(restore.errors().find("请先停止服务器"), std::string::npos);
  EXPECT_EQ(first.finish(SIGTERM), 0);
}

TEST(ServerProgram, ServesHttpsWithTheConfiguredCertificate) {
  TempFolder t;
  fakes::TestTls tls;
  testing::ProcessEnvironment env(t.path + "/env");
  env.set("TESSARYN_SERVER_TLS_CERT", tls.cert_file()).set("TESSARYN_SERVER_TLS_KEY", tls.key_file());
  env.set("TESSARYN_SERVER_SYNC_TOKEN", std::string(64, 'e'));
  const std::string data = t.path + "/data";
  Server server({"serve", "--listen", "127.0.0.1:0", "--data", data}, env);
  const std::string url = server.address();
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url << server.errors();
  httplib::SSLClient client("127.0.0.1", port_of(url));
  client.set_ca_cert_path(tls.ca_file().c_str());
  client.enable_server_certificate_verification(true);
  auto health = client.Get("/health");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
  // The token came from the environment: no file is made.
  EXPECT_FALSE(fs::exists(data + "/sync-token"));
  EXPECT_EQ(server.finish(SIGTERM), 0);
}

TEST(ServerProgram, RefusesAServerKeyOthersCanRead) {
  TempFolder t;
  testing::ProcessEnvironment env(t.path + "/env");
  const std::string data = t.path + "/data";
  fs::create_directories(data);
  testing::write_file_text(data + "/server.key", std::string(32, 'k'));
  ::chmod((data + "/server.key").c_str(), 0644);
  Server server({"serve", "--listen", "127.0.0.1:0", "--data", data}, env);
  EXPECT_EQ(server.finish(), 1);
  EXPECT_NE(server.errors().find("组或其他用户可以访问"), std::string::npos);
}

TEST(ServerProgram, WrongUsageAndVersion) {
  TempFolder t;
  testing::ProcessEnvironment env(t.path + "/env");
  Server version({"--version"}, env);
  EXPECT_TRUE(version.line().starts_with("tessaryn-server "));
  EXPECT_EQ(version.finish(), 0);
  Server wrong({"serve", "--bogus"}, env);
  EXPECT_EQ(wrong.finish(), 2);
  EXPECT_NE(wrong.errors().find("未知的选项 --bogus"), std::string::npos);
  Server config({"serve", "--data", t.path + "/d", "--config", t.path + "/none"}, env);
  EXPECT_EQ(config.finish(), 2);
}

}  // namespace
}  // namespace tessaryn::server::cli
