#pragma once
// What the server load benchmarks share: the cores they split between the servers and the load
// generator, the CPU time of a process read from /proc, simulated devices over libcurl (one
// keep-alive handle each, as the program's client), the load loop with its latencies and the
// percentile report, the 1,000-record vault file the devices upload, the bodies of their backup
// uploads (each with bytes of its own) and the authenticator binding that hands out their tokens.
#include <curl/curl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/random.hpp"
#include "fakes/totp.hpp"
#include "timing_support.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/store_context.hpp"
#include "vault_fixture.hpp"

namespace tessaryn::server_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The cores this process may use, in order.
inline std::vector<int> usable_cores(const char* bench) {
  cpu_set_t all;
  if (::sched_getaffinity(0, sizeof all, &all) != 0) timing::die_in(bench, "sched_getaffinity", "");
  std::vector<int> ids;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &all)) ids.push_back(i);
  return ids;
}

inline cpu_set_t core_set(const std::vector<int>& ids) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int id : ids) CPU_SET(id, &set);
  return set;
}

inline std::string core_list(const std::vector<int>& ids) {
  std::string out;
  for (const int id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// User plus system CPU time of a process and of its children still running (nginx's workers,
// PostgreSQL's backends), ms.
inline double cpu_ms_of(pid_t pid) {
  auto one = [](pid_t p, pid_t* parent) -> double {
    const std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    // After the name: state(0) ppid(1) … utime(11) stime(12).
    if (v.size() < 13) return 0;
    if (parent) *parent = static_cast<pid_t>(std::stol(v[1]));
    return (std::stod(v[11]) + std::stod(v[12])) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  double total = one(pid, nullptr);
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
      if (p <= 0 || p == pid) continue;
      pid_t parent = 0;
      const double ms = one(p, &parent);
      if (parent == pid) total += ms;
    }
    ::closedir(d);
  }
  return total;
}

inline double cpu_ms_of(const std::vector<pid_t>& pids) {
  double total = 0;
  for (const pid_t p : pids) total += cpu_ms_of(p);
  return total;
}

inline std::vector<std::uint8_t> random_bytes(const char* bench, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (!system_random().fill(out)) timing::die_in(bench, "random", "");
  return out;
}

// ---- HTTP through libcurl, one handle per simulated device (keep-alive as the program's client) ----

struct Device {
  CURL* curl = curl_easy_init();
  std::string body;            // the answer, or its first `keep` bytes
  std::size_t received = 0;    // the answer's whole length
  // A device set to keep only a head (enough for an error report) counts the rest of what it is
  // sent without copying it, so the load generator's copies of megabyte answers do not take the
  // memory bandwidth the servers are measured on.
  std::size_t keep = std::string::npos;
  int index = 0;  // which of the load's devices this is
  Device() {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  }
  static size_t collect(char* data, size_t size, size_t n, void* into) {
    auto* d = static_cast<Device*>(into);
    const std::size_t got = size * n;
    d->received += got;
    if (d->body.size() < d->keep) d->body.append(data, std::min(got, d->keep - d->body.size()));
    return got;
  }
  ~Device() { curl_easy_cleanup(curl); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // One request; its status. `payload` null for a GET.
  long send(const std::string& url, curl_slist* headers, const std::string* payload) {
    body.clear();
    received = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (payload) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(curl) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

inline curl_slist* header_list(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  return list;
}

struct Run {
  double wall_ms = 0, cpu_ms = 0;
  std::vector<double> latencies;  // by request number
  int count = 0;
  int failed = 0;  // answered otherwise than expected (the first few are printed)
};

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// `total` requests spread over `concurrency` devices, each request made by `make(device, i)` and
// expected to answer `expect` (the others are counted and the first few printed); the CPU of the
// `measured` processes read around the timed part. Each device keeps the first `keep` bytes of an
// answer.
template <typename Make>
Run load(const char* bench, const std::vector<pid_t>& measured, int concurrency, int total, long expect, Make make,
         std::size_t keep = std::string::npos) {
  Run r;
  r.latencies.assign(static_cast<std::size_t>(total), 0.0);
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const double cpu_before = cpu_ms_of(measured);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int d = 0; d < concurrency; ++d)
    threads.emplace_back([&, d] {
      Device device;
      device.index = d;
      device.keep = keep;
      for (int i; (i = next.fetch_add(1)) < total;) {
        const auto t0 = Clock::now();
        const long status = make(device, i);
        r.latencies[static_cast<std::size_t>(i)] = timing::ms_since(t0);
        if (status != expect && failed.fetch_add(1) < 3)
          std::fprintf(stderr, "%s: request %d answered %ld (wanted %ld), %zu bytes: %s\n", bench, i, status, expect,
                       device.received, device.body.substr(0, 200).c_str());
      }
    });
  for (auto& t : threads) t.join();
  r.wall_ms = timing::ms_since(start);
  r.cpu_ms = cpu_ms_of(measured) - cpu_before;
  r.count = total;
  r.failed = failed;
  return r;
}

inline void report(const std::string& name, const Run& r, int cores) {
  std::printf("BENCH %s_per_second_per_core %.1f 1/s\n", name.c_str(), r.count / (r.wall_ms / 1000.0) / cores);
  std::printf("BENCH %s_median %.3f ms\n", name.c_str(), percentile(r.latencies, 0.5));
  std::printf("BENCH %s_p99 %.3f ms\n", name.c_str(), percentile(r.latencies, 0.99));
  std::printf("BENCH %s_cpu_per_request %.3f ms\n", name.c_str(), r.cpu_ms / r.count);
  std::printf("BENCH %s_failed %d requests\n", name.c_str(), r.failed);
}

// A 1,000-record vault file as the program writes it.
inline std::string thousand_record_vault(const char* bench, const fs::path& at) {
  auto ctx = vault::StoreContext::for_root(at.string());
  ctx->env.new_kdf_params = vault::KdfParams{64, 1, 1};
  const SecretString password("Correct-Horse-Battery-9");
  vault::VaultState state;
  if (!vault::create_vault(password, "vault.enc", *ctx)) timing::die_in(bench, "create", "");
  if (!vault::unlock_vault(state, password, "vault.enc", *ctx)) timing::die_in(bench, "unlock", "");
  {
    auto guard = state.session.lock();
    vault::VaultSession& s = ***guard;
    vault::VaultData big = vault::bench::make_realistic_vault(1000);
    big.vault_id = s.data.vault_id;
    s.data = std::move(big);
  }
  if (!vault::save_vault(state, *ctx)) timing::die_in(bench, "save", "");
  return read_file(at / "data" / "vaults" / "vault.enc");
}

// The bodies of backup uploads of `file`. Each upload carries bytes of its own, as a device's do
// (every save encrypts anew, and a server may keep bytes it holds already only once): three bytes
// in the middle of the file are the upload's number, their Base64 digits and the file's digest
// worked out before the timed runs. Each upload also has an operation id of its own. Numbers run
// from -1 to count - 1.
class UploadBodies {
 public:
  UploadBodies(const std::string& file, int count)
      : head_(nlohmann::json{{"ciphertext_base64", base64_encode(text_bytes(file))},
                             {"sha256_hash", hex_encode(sha256(text_bytes(file)))},
                             {"version_tag", "bench"},
                             {"format_version", 1},
                             {"generation", 1},
                             {"sync_schema", 2},
                             {"security_epoch", 1},
                             {"rekey", false}}.dump()) {
    const std::size_t group = file.size() / 2 / 3 * 3;
    digits_at_ = head_.find("\"ciphertext_base64\":\"") + 21 + group / 3 * 4;
    digest_at_ = head_.find("\"sha256_hash\":\"") + 15;
    std::string changed = file;
    for (int i = -1; i < count; ++i) {
      const auto n = static_cast<std::uint32_t>(i + 1);
      const std::uint8_t three[3] = {static_cast<std::uint8_t>(file[group] ^ (n >> 16)),
                                     static_cast<std::uint8_t>(file[group + 1] ^ (n >> 8)),
                                     static_cast<std::uint8_t>(file[group + 2] ^ n)};
      std::copy(std::begin(three), std::end(three), changed.begin() + static_cast<std::ptrdiff_t>(group));
      variants_.emplace_back(base64_encode(three), hex_encode(sha256(text_bytes(changed))));
    }
  }
  std::string body(int i) const {
    std::string body = head_.substr(0, head_.size() - 1) + ",\"operation_id\":\"op-" + std::to_string(i) + "\"}";
    const auto& [digits, file_digest] = variants_[static_cast<std::size_t>(i + 1)];
    body.replace(digits_at_, 4, digits);
    body.replace(digest_at_, 64, file_digest);
    return body;
  }

 private:
  std::string head_;
  std::size_t digits_at_ = 0, digest_at_ = 0;
  std::vector<std::pair<std::string, std::string>> variants_;  // Base64 digits, digest
};

// One vault of a device on a server: binding its authenticator hands out the two tokens the
// automatic runs use, and the header sets of the backup upload and of the device's GET carry them.
struct BenchVault {
  std::string url;  // …/sync/api/v1/sync/vaults/ACCOUNT/VAULT
  curl_slist* backup_set = nullptr;
  curl_slist* device_set = nullptr;
  BenchVault() = default;
  BenchVault(BenchVault&& o) noexcept
      : url(std::move(o.url)), backup_set(std::exchange(o.backup_set, nullptr)),
        device_set(std::exchange(o.device_set, nullptr)) {}
  BenchVault& operator=(BenchVault&&) = delete;
  ~BenchVault() {
    curl_slist_free_all(backup_set);
    curl_slist_free_all(device_set);
  }
};

inline BenchVault bind_vault(const char* bench, Device& setup, const std::string& origin, const std::string& account,
                             const std::string& vault, const std::string& sync_token) {
  BenchVault v;
  v.url = origin + "/sync/api/v1/sync/vaults/" + account + "/" + vault;
  const std::vector<std::uint8_t> secret = random_bytes(bench, 20);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string bind = nlohmann::json{{"totp_secret_base64", base64_encode(secret)},
                                          {"totp_code", fakes::totp_code_at_ms(secret, now_ms)}}.dump();
  curl_slist* h = header_list({"x-sync-token: " + sync_token, "Content-Type: application/json"});
  const long status = setup.send(v.url + "/totp", h, &bind);
  curl_slist_free_all(h);
  if (status != 200) timing::die_in(bench, "bind", setup.body);
  const auto tokens = nlohmann::json::parse(setup.body);
  v.backup_set = header_list({"x-sync-token: " + sync_token,
                              "x-backup-token: " + tokens.at("backup_upload_token").get<std::string>(),
                              "x-tessaryn-app-version: 0.1.85", "x-tessaryn-sync-capabilities: sync-schema-v1-bridge-v1",
                              "Content-Type: application/json", "Accept: */*"});
  v.device_set = header_list({"x-sync-token: " + sync_token,
                              "x-device-sync-token: " + tokens.at("device_sync_token").get<std::string>(),
                              "x-tessaryn-app-version: 0.1.85", "x-tessaryn-sync-capabilities: sync-schema-v1-bridge-v1",
                              "Accept: */*"});
  return v;
}

}  // namespace tessaryn::server_bench
