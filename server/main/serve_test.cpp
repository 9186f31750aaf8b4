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

#include "common/encoding.hpp"
#include "fakes/test_tls.hpp"
#include "server/store/store.hpp"
#include "server/sync/accounts.hpp"
#include "server/sync/sync_service.hpp"
#include "support/files.hpp"
#include "support/postgres_database.hpp"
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

// A second server whose key file is not the deployment's: on the database the first one serves,
// and on a copy of that database moved to another data folder. It says why and which setting to
// mend, and never listens; given the deployment's key, the copy serves.
TEST(ServerProgram, AServerWithAnotherKeyThanItsDatabasesRefusesToStart) {
  TempFolder t;
  testing::ProcessEnvironment env(t.path + "/env");
  const std::string data = t.path + "/data", other = t.path + "/other";
  Server first({"serve", "--listen", "127.0.0.1:0", "--data", data}, env);
  ASSERT_FALSE(first.address().empty()) << first.errors();
  const auto expect_refused = [&](Server& server, const std::string& key_file) {
    const std::string listening = server.address();
    EXPECT_EQ(listening, "") << "it never listens";
    EXPECT_EQ(server.finish(), 1);
    const std::string errors = server.errors();
    EXPECT_NE(errors.find("tessaryn-server: 服务器密钥与数据库不符"), std::string::npos) << errors;
    EXPECT_NE(errors.find("server_key_file"), std::string::npos) << errors;
    EXPECT_NE(errors.find(key_file), std::string::npos) << errors;
  };
  {
    Server second({"serve", "--listen", "127.0.0.1:0", "--data", other, "--database-url", "sqlite://" + data + "/server.db"},
                  env);
    expect_refused(second, other + "/server.key");
  }
  EXPECT_EQ(first.finish(SIGTERM), 0);

  const std::string moved = t.path + "/moved";
  fs::create_directories(moved);
  ::chmod(moved.c_str(), 0700);
  Server backup({"admin", "backup", moved + "/server.db", "--data", data}, env);
  ASSERT_EQ(backup.finish(), 0) << backup.errors();
  fs::copy_file(data + "/sync-token", moved + "/sync-token");
  ::chmod((moved + "/sync-token").c_str(), 0600);
  {
    Server copy({"serve", "--listen", "127.0.0.1:0", "--data", moved, "--server-key-file", other + "/server.key"}, env);
    expect_refused(copy, other + "/server.key");
  }
  Server copy({"serve", "--listen", "127.0.0.1:0", "--data", moved, "--server-key-file", data + "/server.key"}, env);
  ASSERT_FALSE(copy.address().empty()) << copy.errors();
  EXPECT_EQ(copy.finish(SIGTERM), 0);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The code of the authenticator `secret` now: the server also takes the step before, so a step
// that ends between here and its check changes nothing.
std::string code_now(std::string_view secret) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return server::totp_code_at_step(bytes_of(secret), ms / server::kTotpStepMs);
}

// The documented move, with the real program: a SQLite deployment with a synced vault is stopped,
// its data copied into PostgreSQL with admin migrate --from, and the server started on PostgreSQL
// (and a second one beside it, with the same key and token) serves the vault, its devices and the
// authenticator sealed under the server key.
TEST(ServerProgram, ASqliteDeploymentMovedIntoPostgresqlIsServedThereByTwoServers) {
  TESSARYN_SCRATCH_DATABASE(db);
  TempFolder t;
  testing::ProcessEnvironment env(t.path + "/env");
  const std::string data = t.path + "/data";
  const std::string secret = "authenticator-secret-20";
  const std::string envelope(150'000, 'e');
  std::string token, device_token;
  {
    Server old({"serve", "--listen", "127.0.0.1:0", "--data", data}, env);
    const std::string url = old.address();
    ASSERT_FALSE(url.empty()) << old.errors();
    token = testing::read_file_text(data + "/sync-token").substr(0, 64);
    httplib::Client client("127.0.0.1", port_of(url));
    const httplib::Headers sync{{"x-sync-token", token}};
    const std::string vault = "/sync/api/v1/sync/vaults/acct/v1";
    auto bound = client.Post(vault + "/totp", sync,
                             nlohmann::json{{"totp_code", code_now(secret)}, {"totp_secret_base64", base64_encode(bytes_of(secret))}}.dump(),
                             "application/json");
    ASSERT_TRUE(bound);
    ASSERT_EQ(bound->status, 200) << bound->body;
    device_token = nlohmann::json::parse(bound->body)["device_sync_token"];
    const nlohmann::json upload = {{"ciphertext_base64", base64_encode(bytes_of(envelope))},
                                   {"sha256_hash", server::sha256_hex(envelope)},
                                   {"version_tag", "t1"},
                                   {"generation", 1},
                                   {"sync_schema", 2},
                                   {"operation_id", "op-1"},
                                   {"expected_previous_generation", nullptr}};
    auto uploaded = client.Post(vault, {{"x-sync-token", token}, {"x-totp-code", code_now(secret)}}, upload.dump(),
                                "application/json");
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 200) << uploaded->body;
    EXPECT_EQ(old.finish(SIGTERM), 0);
  }
  {
    // A device of the vault, as the key service's approval leaves it.
    auto store = server::open_store("sqlite://" + data + "/server.db");
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE((*store)->in_transaction(server::Store::Mode::write, [](server::Transaction& tx) {
      return tx.put_device("acct", "v1", {"dev-1", "Laptop", "a2V5", "linux", "", "", "t", std::nullopt, false, ""});
    }));
  }

  Server moved({"admin", "migrate", "--data", data, "--database-url", db.url(), "--from",
                "sqlite://" + data + "/server.db"},
               env);
  EXPECT_EQ(moved.finish(), 0) << moved.errors();

  // A second server's data folder: the first one's key and token.
  const std::string data2 = t.path + "/data2";
  fs::create_directories(data2);
  ::chmod(data2.c_str(), 0700);
  for (const char* name : {"server.key", "sync-token"}) {
    fs::copy_file(data + "/" + name, data2 + "/" + name);
    ::chmod((data2 + "/" + name).c_str(), 0600);
  }
  Server first({"serve", "--listen", "127.0.0.1:0", "--data", data, "--database-url", db.url()}, env);
  Server second({"serve", "--listen", "127.0.0.1:0", "--data", data2, "--database-url", db.url()}, env);
  for (Server* s : {&first, &second}) {
    const std::string url = s->address();
    ASSERT_FALSE(url.empty()) << s->errors();
    httplib::Client client("127.0.0.1", port_of(url));
    auto download = client.Get("/sync/api/v1/sync/vaults/acct/v1",
                               {{"x-sync-token", token}, {"x-device-sync-token", device_token}});
    ASSERT_TRUE(download);
    ASSERT_EQ(download->status, 200) << download->body;
    EXPECT_EQ(nlohmann::json::parse(download->body)["ciphertext_base64"], base64_encode(bytes_of(envelope)));
    // A call proven by the authenticator's code: the secret opens under the copied key. Each server
    // judges a code for another kind of call, since a code serves each kind once, whichever server
    // takes it.
    auto proven = s == &first ? client.Get("/sync/api/v1/sync/accounts/acct/vaults",
                                           {{"x-sync-token", token}, {"x-totp-code", code_now(secret)}})
                              : client.Get("/sync/api/v1/sync/vaults/acct/v1",
                                           {{"x-sync-token", token}, {"x-totp-code", code_now(secret)}});
    ASSERT_TRUE(proven);
    EXPECT_EQ(proven->status, 200) << proven->body;
  }
  // A third server whose key file was not copied made a key of its own: it does not start.
  const std::string data3 = t.path + "/data3";
  {
    Server third({"serve", "--listen", "127.0.0.1:0", "--data", data3, "--database-url", db.url()}, env);
    EXPECT_EQ(third.address(), "");
    EXPECT_EQ(third.finish(), 1);
    const std::string errors = third.errors();
    EXPECT_NE(errors.find("服务器密钥与数据库不符"), std::string::npos) << errors;
    EXPECT_NE(errors.find(data3 + "/server.key"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(db.url()), std::string::npos) << "no database address in the text";
  }
  Server devices({"admin", "devices", "acct", "--data", data2, "--database-url", db.url()}, env);
  EXPECT_EQ(devices.line(), "账户\t设备\t名称\t平台\t最后出现\t状态");
  EXPECT_TRUE(devices.line().starts_with("acct\tdev-1\tLaptop\tlinux\t")) << devices.errors();
  EXPECT_EQ(devices.finish(), 0);
  EXPECT_EQ(first.finish(SIGTERM), 0);
  EXPECT_EQ(second.finish(SIGTERM), 0);
  EXPECT_EQ(second.errors().find("存储失败"), std::string::npos) << second.errors();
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
