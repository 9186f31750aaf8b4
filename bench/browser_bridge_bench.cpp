// bench_browser_bridge: the browser bridge's two costs a user waits for.
// Prints, on stdout, exactly:
//   BENCH match_summaries_10k <milliseconds> ms
//   RATIO match_vs_normalize_10k <the whole match_summaries answer / normalize_page_url of the same URLs>
//   BENCH host_status_roundtrip <milliseconds> ms
// The first two: an unlocked vault of 10k login records over 5k hosts, a page whose host two of
// them hold. Every request normalises every record's URL again, so the floor is normalising the
// 10k URLs alone; both are timed in alternating batches of the same run. The third: one status
// request through the real host program (a copy of the built binary named tessaryn-browser-host)
// to the bridge thread of an application built in this process, in temporary folders of its own.
// Each figure is a median after a warm-up.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/bridge_thread.hpp"
#include "browser_integration/dispatcher.hpp"
#include "browser_integration/messages.hpp"
#include "browser_integration/registration.hpp"
#include "browser_integration/state.hpp"
#include "browser_integration/token.hpp"
#include "common/encoding.hpp"
#include "timing_support.hpp"
#include "url/page_url.hpp"
#include "vault/store/session.hpp"

namespace {

namespace bi = tessaryn::browser_integration;
using namespace tessaryn;

constexpr const char* kBench = "bench_browser_bridge";
constexpr int kRecords = 10'000;
constexpr int kHosts = 5'000;
constexpr int kBatches = 11;
constexpr int kRoundTrips = 21;

std::string record_url(int i) {
  const int host = i % kHosts;
  return "https://" + std::string(host % 3 == 0 ? "login." : "www.") + "site" + std::to_string(host) +
         (host % 4 == 0 ? ".co.uk" : ".com") + "/account/signin?from=" + std::to_string(i);
}

bi::BrowserRequest request(std::string type, std::string url) {
  bi::BrowserRequest r;
  r.protocol_version = 1;
  r.message_type = std::move(type);
  r.request_id = "bench";
  r.extension_id = std::string(bi::kDefaultExtensionId);
  r.tab_id = 1;
  r.normalized_url = std::move(url);
  r.payload = nlohmann::json::object();
  return r;
}

void bench_matching() {
  vault::VaultState vault;
  bi::BrowserBridgeState bridge{system_clock()};
  {
    vault::VaultSession session;
    session.vault_key = SecretBytes(32);
    for (int i = 0; i < kRecords; ++i) {
      vault::Record r;
      r.id = "r" + std::to_string(i);
      r.title = "Login " + std::to_string(i);
      r.project_id = "p";
      r.fields = {{"url", record_url(i)}, {"username", "user" + std::to_string(i)}, {"password", "pw"}};
      if (i % 10 == 0) r.fields["browser_match_mode"] = "base_domain";
      session.data.records.push_back(std::move(r));
    }
    **vault.session.lock() = std::move(session);
  }
  std::vector<std::string> urls;
  for (int i = 0; i < kRecords; ++i) urls.push_back(record_url(i));
  const auto page = url::normalize_page_url(record_url(7));
  if (!page) timing::die_in(kBench, "page", page.error());
  const bi::BrowserRequest ask = request("match_summaries", page->normalized);
  const bi::BridgeDispatchContext context{.vault = &vault, .state = &bridge};

  volatile std::size_t sink = 0;  // keeps the work observable
  auto match = [&] {
    auto answer = bi::dispatch_bridge_request(context, ask);
    if (!answer || answer->payload["records"].size() != 2) timing::die_in(kBench, "match_summaries", "not two matches");
    sink = sink + answer->payload.size();
    // The grants would pile up over the batches; an extension spends or drops them.
    (*bridge.grants.lock())->clear();
  };
  auto normalize = [&] {
    for (const std::string& u : urls) sink = sink + url::normalize_page_url(u)->host.size();
  };
  match();
  normalize();
  std::vector<double> match_ms, normalize_ms;
  for (int b = 0; b < kBatches; ++b) {
    match_ms.push_back(timing::ms_of(match));
    normalize_ms.push_back(timing::ms_of(normalize));
  }
  const double m = timing::median(match_ms), n = timing::median(normalize_ms);
  std::printf("BENCH match_summaries_10k %.2f ms\n", m);
  std::printf("RATIO match_vs_normalize_10k %.3f\n", m / n);
}

// One framed status through a host process; answers the host's exit code.
int host_round_trip(const std::filesystem::path& host, const std::vector<std::string>& env) {
  bi::BrowserRequest r = request("status", "https://example.com/");
  r.issued_at = bi::unix_now_secs(system_clock());
  r.expires_at = r.issued_at + 20;
  std::uint8_t raw[24];
  if (!system_random().fill(raw)) timing::die_in(kBench, "random", "no bytes");
  r.nonce = base64url_encode(raw, false);
  auto body = bi::write_browser_request_json(r);
  if (!body) timing::die_in(kBench, "request", body.error());
  const auto n = static_cast<std::uint32_t>(body->size());
  std::string frame = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
  frame.append(body->data(), body->size());

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) timing::die_in(kBench, "pipe", "");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string origin = "chrome-extension://" + std::string(bi::kDefaultExtensionId) + "/";
  std::vector<char*> argv{const_cast<char*>(host.c_str()), const_cast<char*>(origin.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
    timing::die_in(kBench, "spawn", host.string());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  // The frame fits a pipe's buffer: written whole before anything is read.
  if (write(in[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) timing::die_in(kBench, "write", "");
  close(in[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (answer.find("\"vault_locked\"") == std::string::npos) timing::die_in(kBench, "status", "no answer");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void bench_host() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "bench-bridge-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) timing::die_in(kBench, "mkdtemp", tmpl);
  const fs::path root = tmpl, config = root / "config", run = root / "run", data = root / "data";
  fs::create_directories(root / "home");
  mkdir(config.c_str(), 0700);
  mkdir(run.c_str(), 0700);
  mkdir((run / "tessaryn").c_str(), 0700);
  const fs::path host = root / "tessaryn-browser-host";
  fs::copy_file(TESSARYN_BINARY, host);
  fs::permissions(host, fs::perms::owner_all);
  {
    platform::UserKeyStore keys(config);
    if (auto st = bi::create_bridge_token(bi::BridgeTokenFile{bi::bridge_token_path(data), &keys}); !st)
      timing::die_in(kBench, "token", st.error());
    auto app = app::build_app();
    if (auto st = app::start_bridge_thread(*app, {run / "tessaryn", data, keys}); !st)
      timing::die_in(kBench, "bridge thread", st.error());
    const std::vector<std::string> env = {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME=" + config.string(),
                                          "XDG_RUNTIME_DIR=" + run.string(), "TESSARYN_DATA_ROOT=" + data.string(),
                                          "PATH=/usr/bin:/bin"};
    const double ms = timing::median_ms(kRoundTrips, [&] {
      if (host_round_trip(host, env) != 0) timing::die_in(kBench, "host", "exit code");
    });
    std::printf("BENCH host_status_roundtrip %.2f ms\n", ms);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

int main() {
  bench_matching();
  bench_host();
  return 0;
}
