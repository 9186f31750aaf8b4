// The browser host as the browser runs it: a copy of the built binary named tessaryn-browser-host,
// driven by the extension simulator, against the real bridge server, dispatcher and states of this
// test process (or a raw listener standing in for the desktop), in folders of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bridge_thread.hpp"
#include "browser_integration/messages.hpp"
#include "browser_integration/registration.hpp"
#include "browser_integration/token.hpp"
#include "platform/bridge_socket.hpp"
#include "support/process_environment.hpp"
#include "vault/store/session.hpp"
#include "support/json.hpp"

namespace tessaryn::app {
namespace {

namespace fs = std::filesystem;
namespace bi = browser_integration;
using namespace std::chrono_literals;

const std::string kOrigin = "chrome-extension://" + std::string(bi::kDefaultExtensionId) + "/";

// What the simulator reports of one host run.
struct HostRun {
  int exit_code = -1;
  std::size_t output_bytes = 0;
  bool one_frame = false;
  std::string body;
  Json answer() const { return Json::parse(body, nullptr, false); }
};

// The desktop's window and clipboard as the bridge sees them.
struct FakeDesktop {
  std::atomic<int> shown{0};
  std::mutex mutex;
  std::optional<std::string> clipboard;
  bi::BridgeDesktop desktop() {
    return {[this] { shown.fetch_add(1); },
            [this]() -> Result<SecretString> {
              std::lock_guard lock(mutex);
              if (!clipboard) return fail("no text");
              return SecretString(*clipboard);
            },
            [this](std::string_view text) -> Status {
              std::lock_guard lock(mutex);
              clipboard = std::string(text);
              return ok();
            }};
  }
};

// A bare listening socket where the desktop's would be: it answers nothing by itself, so a test
// sees whether the host connected at all and what it wrote.
class RawListener {
 public:
  explicit RawListener(const fs::path& runtime) {
    auto address = platform::unix_socket_address(runtime, platform::kBridgeSocketName);
    if (!address) return;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || listen(fd_, 8) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawListener() {
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  // Whether a connection waits to be accepted, without waiting for one.
  bool connection_pending() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  platform::BridgeConnection accept_one() const { return platform::BridgeConnection(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  int fd_ = -1;
};

class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    env.emplace(root);
    data = root / "data";
    env->set("TESSARYN_DATA_ROOT", data.string());
    env->with_test_secret_service();  // the host reads the token under the test's user key
    runtime = env->runtime_dir() / "tessaryn";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    keys.emplace(env->config_home());
    ASSERT_TRUE(bi::create_bridge_token(bi::BridgeTokenFile{bi::bridge_token_path(data), &*keys}));
    // The host's folder, where it looks for the desktop.
    ASSERT_EQ(mkdir((root / "bin").c_str(), 0700), 0);
    host = root / "bin" / "tessaryn-browser-host";
    fs::copy_file(TESSARYN_BINARY, host);
    fs::permissions(host, fs::perms::owner_all);
  }
  void TearDown() override {
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The test desktop: the real bridge thread of a built application, with the fake window and
  // clipboard.
  void start_desktop() {
    app = build_app();
    ASSERT_TRUE(start_bridge_thread(*app, {runtime, data, *keys, fake.desktop(), {}}));
  }
  VaultState& vault() { return *app->states.find<VaultState>(); }

  // Runs the simulator, which runs the host; `args` follow the host's path.
  HostRun run(const std::vector<std::string>& args) {
    std::vector<std::string> argv_s{TESSARYN_EXTENSION_SIM, host.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> entries = env->entries();
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    HostRun result;
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buf, sizeof buf)) != 0;)
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the simulator did not run";
      return result;
    }
    const std::size_t nl = text.find('\n');
    std::istringstream report(text.substr(0, nl));
    std::string exit_part, bytes_part, frame_part;
    report >> exit_part >> bytes_part >> frame_part;
    result.exit_code = std::stoi(exit_part.substr(5));
    result.output_bytes = std::stoul(bytes_part.substr(13));
    result.one_frame = frame_part == "frame=one";
    result.body = text.substr(nl + 1);
    return result;
  }
  HostRun ask(const std::string& type, const std::string& payload = "{}") {
    return run({"--origin", kOrigin, "--type", type, "--request-id", "r-7", "--payload", payload});
  }

  fs::path root, data, runtime, host;
  std::optional<tessaryn::testing::ProcessEnvironment> env;
  std::optional<platform::UserKeyStore> keys;
  FakeDesktop fake;
  std::unique_ptr<App> app;
};

void expect_no_answer(const HostRun& r) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output_bytes, 0u);
}

TEST_F(BrowserHostTest, StatusFollowsTheVaultAndShowDesktopRaisesTheWindow) {
  start_desktop();
  const std::pair<const char*, std::function<void()>> variants[] = {
      {"vault_locked", [] {}},
      {"vault_unlocked",
       [&] {
         vault::VaultSession session;
         session.vault_key = SecretBytes(32);
         **vault().session.lock() = std::move(session);
       }},
      {"screen_locked", [&] { (**vault().session.lock())->interface_locked = true; }},
  };
  for (const auto& [status, arrange] : variants) {
    SCOPED_TRACE(status);
    arrange();
    const HostRun r = ask("status");
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_TRUE(r.one_frame);
    EXPECT_EQ(r.answer(), (Json{{"ok", true},
                                {"payload", {{"hostVersion", "0.1.85"}}},
                                {"protocol_version", 1},
                                {"request_id", "r-7"},
                                {"status", status}}));
  }

  EXPECT_EQ(fake.shown.load(), 0);
  const HostRun shown = ask("show_desktop");
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.answer()["status"], "desktop_shown");
  EXPECT_EQ(fake.shown.load(), 1);

  // A refusal of the desktop is an answer like any other.
  const HostRun refused = run({"--origin", kOrigin, "--type", "status", "--tab", "-1"});
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(refused.answer()["status"], "context_invalid");
}

// The browser closed its end before the answer came: a failed write (exit 1), not SIGPIPE.
TEST_F(BrowserHostTest, ABrowserGoneBeforeTheAnswerEndsTheHostWithExitOne) {
  start_desktop();
  expect_no_answer(run({"--origin", kOrigin, "--closed-output"}));
}

// Whatever the desktop answers is copied, not read: here bytes that are no JSON at all. The
// envelope it got carries the origin, the request and a MAC made with the bridge token.
TEST_F(BrowserHostTest, TheDesktopsAnswerIsRelayedByteForByte) {
  RawListener listener(runtime);
  ASSERT_TRUE(listener.listening());
  const std::string answer = std::string("{\"ok\":tru\x01\n\xff", 13) + std::string(70'000, 'z');
  std::string envelope_text;
  std::thread desktop([&] {
    platform::BridgeConnection peer = listener.accept_one();
    const auto by = std::chrono::steady_clock::now() + 60s;
    auto body = bi::read_bridge_frame(peer, by);
    if (body) envelope_text.assign(reinterpret_cast<const char*>(body->data()), body->size());
    (void)bi::write_bridge_frame(peer, {reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()}, by);
  });
  const HostRun r = ask("status");
  desktop.join();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.one_frame);
  EXPECT_EQ(r.body, answer);

  auto envelope = bi::read_bridge_envelope(envelope_text);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(envelope->origin, kOrigin);
  EXPECT_EQ(envelope->request.request_id, "r-7");
  EXPECT_EQ(envelope->bridge_nonce.size(), 32u);
  auto token = bi::read_bridge_token(bi::BridgeTokenFile{bi::bridge_token_path(data), &*keys});
  ASSERT_TRUE(token);
  auto mac = bi::compute_bridge_mac(token->span(), envelope->origin, envelope->request, envelope->bridge_nonce);
  ASSERT_TRUE(mac);
  EXPECT_TRUE(bi::bridge_mac_matches(*mac, envelope->bridge_mac));
}

TEST_F(BrowserHostTest, AnIdMismatchIsAnsweredByTheHostAlone) {
  RawListener listener(runtime);
  ASSERT_TRUE(listener.listening());
  const HostRun r = run({"--origin", kOrigin, "--extension-id", "abcdefghijklmnopabcdefghijklmnop", "--request-id", "r-9"});
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_TRUE(r.one_frame);
  EXPECT_EQ(r.body, R"({"protocol_version":1,"request_id":"r-9","ok":false,"status":"extension_id_mismatch"})");
  EXPECT_FALSE(listener.connection_pending());
}

// A request frame within the limit whose envelope (origin, nonce and MAC added) is not: the host
// has connected by then, and ends without writing a byte to the socket.
TEST_F(BrowserHostTest, AnEnvelopeOverTheFrameLimitIsNeverSent) {
  RawListener listener(runtime);
  ASSERT_TRUE(listener.listening());
  bi::BrowserRequest probe;
  probe.protocol_version = 1;
  probe.message_type = "status";
  probe.request_id = "r-7";
  probe.extension_id = std::string(bi::kDefaultExtensionId);
  probe.tab_id = 1;
  probe.normalized_url = "https://example.com/";
  probe.issued_at = 1'700'000'000;  // as many digits as now
  probe.expires_at = probe.issued_at + 20;
  probe.nonce = std::string(32, 'n');
  probe.payload = Json{{"pad", ""}};
  const std::size_t bare = bi::write_browser_request_json(probe)->size();
  const std::size_t pad = bi::kMaxFrameBytes - 8 - bare;  // the request frame: 8 bytes under the limit
  const fs::path payload = root / "payload.json";
  std::ofstream(payload) << Json{{"pad", std::string(pad, 'p')}}.dump();

  const HostRun r = run({"--origin", kOrigin, "--request-id", "r-7", "--payload-file", payload.string()});
  expect_no_answer(r);
  ASSERT_TRUE(listener.connection_pending());
  platform::BridgeConnection peer = listener.accept_one();
  std::uint8_t byte = 0;
  const Status read = peer.read_exact({&byte, 1}, std::chrono::steady_clock::now() + 60s);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "closed");
}

TEST_F(BrowserHostTest, BadArgumentsAndInputEndTheHostSilently) {
  RawListener listener(runtime);
  ASSERT_TRUE(listener.listening());
  const std::vector<std::vector<std::string>> cases = {
      {},                                                                     // no origin at all
      {"--origin", "chrome-extension://abcdefghijklmno/"},                    // a 15-letter id
      {"--origin", "chrome-extension://" + std::string(bi::kDefaultExtensionId)},  // no final "/"
      {"--origin", kOrigin, "--empty-stdin"},                                 // the browser closed it
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args.back());
    expect_no_answer(run(args));
    EXPECT_FALSE(listener.connection_pending());
  }
}

TEST_F(BrowserHostTest, WithoutADesktopOrOneBesideItTheHostFails) {
  // Nothing listens, and beside the host there is no desktop program: nothing, then a folder.
  expect_no_answer(ask("status"));
  ASSERT_EQ(mkdir((root / "bin" / "tessaryn").c_str(), 0700), 0);
  expect_no_answer(ask("status"));
}

// The desktop is started beside the host when nobody listens: a stand-in script records how it
// was started, then becomes the real binary without a window, which serves the request.
TEST_F(BrowserHostTest, ADesktopBesideTheHostIsStartedOnceInItsOwnSession) {
  const fs::path record = root / "started";
  const fs::path written = root / "started.done";
  {
    // The stub records how it was started, then stays as the started process while this test's
    // own desktop takes the socket: the host allows a started desktop 3 s, which the whole
    // product binary under a sanitizer and a loaded machine need not meet, and the test must not
    // hang on that.
    std::ofstream script(root / "bin" / "tessaryn");
    script << "#!/bin/sh\n"
           << "read -r stat < /proc/$$/stat\n"
           << "set -- \"$#\" \"$@\"\n"
           << "echo \"$$ $(echo \"$stat\" | cut -d' ' -f6) $*\" >> '" << record.string() << "'\n"
           << ": > '" << written.string() << "'\n"
           << "exec sleep 600\n";
  }
  fs::permissions(root / "bin" / "tessaryn", fs::perms::owner_all);
  // The started process outlives the host; as the subreaper of this process's descendants the
  // test can await it once it is ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  std::atomic<bool> stop{false};
  std::thread desktop_when_started([&] {
    while (!stop.load() && !fs::exists(written)) std::this_thread::sleep_for(5ms);
    if (!stop.load()) start_desktop();
  });
  const HostRun r = ask("status");
  stop.store(true);
  desktop_when_started.join();

  std::ifstream lines(record);
  std::vector<std::string> starts;
  for (std::string line; std::getline(lines, line);) starts.push_back(line);
  std::istringstream fields(starts.empty() ? "" : starts[0]);
  pid_t pid = 0, session = 0;
  int arg_count = -1;
  fields >> pid >> session >> arg_count;
  // It is no child of ours but an orphan we reap: ended by its id, whatever is found wrong below.
  struct Ender {
    pid_t pid;
    ~Ender() {
      if (pid <= 0 || kill(pid, SIGTERM) != 0) return;
      int status = 0;
      EXPECT_EQ(waitpid(pid, &status, 0), pid);
    }
  } ender{pid};

  ASSERT_EQ(starts.size(), 1u);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(session, pid) << "it leads a session of its own";
  EXPECT_NE(session, getsid(0));
  EXPECT_EQ(arg_count, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.answer()["status"], "vault_locked");
}

}  // namespace
}  // namespace tessaryn::app
