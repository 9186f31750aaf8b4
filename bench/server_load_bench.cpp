// Load on one tessaryn-server pinned to two cores: simulated devices doing the unchanged round
// (the GET of the vault with the device set, answered with the whole current file) and the uploads
// of automatic sync (the backup upload of a 1,000-record vault file), each at the same concurrency.
// The yardsticks run in the same program: nginx serving the very bytes of the server's GET answer
// as a static file, on the same two cores at the same concurrency (CPU time per GET of both read
// from /proc/PID/stat), and a bare SQLite transaction writing the same file with the server's
// durability settings (WAL, synchronous=FULL), against our time per acknowledged upload.
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "child_process.hpp"
#include "common/random.hpp"
#include "fakes/totp.hpp"
#include "timing_support.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/store_context.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace tessaryn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBench = "server_load";
constexpr int kConcurrency = 16;
constexpr int kGets = 4000;
constexpr int kUploads = 240;
constexpr int kSequentialUploads = 40;
constexpr const char* kAccount = "bench-account";
constexpr const char* kVault = "bench-vault";

[[noreturn]] void die(const char* what, const std::string& detail = "") { timing::die_in(kBench, what, detail); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The two cores the servers run on (the last two this process may use) and the rest, for the
// load generator; with fewer than three cores everything shares them.
struct Cores {
  cpu_set_t all{}, servers{}, load{};
  int server_count = 0;
};
Cores pick_cores() {
  Cores c;
  if (::sched_getaffinity(0, sizeof c.all, &c.all) != 0) die("sched_getaffinity");
  std::vector<int> ids;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &c.all)) ids.push_back(i);
  CPU_ZERO(&c.servers);
  CPU_ZERO(&c.load);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const bool server = k + 2 >= ids.size();
    CPU_SET(ids[k], server ? &c.servers : &c.load);
    c.server_count += server ? 1 : 0;
  }
  if (ids.size() < 3) c.load = c.all;
  return c;
}

// A program started on the servers' cores (as `taskset -c` would), its output on a pipe and its
// log in a file. One that is still running when the bench ends (a failure included) is stopped.
using bench_process::Child;
Child spawn_on(const Cores& cores, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
               const std::string& log) {
  return bench_process::spawn_child(kBench, args, extra_env, log, &cores.servers, &cores.load);
}
void stop(Child& c) { bench_process::stop_child(c); }

// User plus system CPU time of a process and of its children still running (nginx's workers), ms.
double cpu_ms_of(pid_t pid) {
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

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (!system_random().fill(out)) die("random");
  return out;
}

int free_port() { return bench_process::free_port(kBench); }

// ---- HTTP through libcurl, one handle per simulated device (keep-alive as the program's client) ----

size_t collect(char* data, size_t size, size_t n, void* into) {
  static_cast<std::string*>(into)->append(data, size * n);
  return size * n;
}

struct Device {
  CURL* curl = curl_easy_init();
  std::string body;
  Device() {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  }
  ~Device() { curl_easy_cleanup(curl); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // One request; its status. `payload` null for a GET.
  long send(const std::string& url, curl_slist* headers, const std::string* payload) {
    body.clear();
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

curl_slist* header_list(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  return list;
}

struct Run {
  double wall_ms = 0, cpu_ms = 0;
  std::vector<double> latencies;
  int count = 0;
  int failed = 0;  // answered otherwise than expected (the first few are printed)
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// `total` requests spread over `concurrency` devices, each request made by `make(i)` and expected
// to answer `expect` (the others are counted and the first few printed); the server's CPU read
// around the timed part.
template <typename Make>
Run load(pid_t server, int concurrency, int total, long expect, Make make) {
  std::vector<std::vector<double>> per(static_cast<std::size_t>(concurrency));
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  const double cpu_before = cpu_ms_of(server);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int d = 0; d < concurrency; ++d)
    threads.emplace_back([&, d] {
      Device device;
      for (int i; (i = next.fetch_add(1)) < total;) {
        const auto t0 = Clock::now();
        const long status = make(device, i);
        per[static_cast<std::size_t>(d)].push_back(timing::ms_since(t0));
        if (status != expect && failed.fetch_add(1) < 3)
          std::fprintf(stderr, "%s: request %d answered %ld (wanted %ld), %zu bytes: %s\n", kBench, i, status, expect,
                       device.body.size(), device.body.substr(0, 200).c_str());
      }
    });
  for (auto& t : threads) t.join();
  Run r;
  r.wall_ms = timing::ms_since(start);
  r.cpu_ms = cpu_ms_of(server) - cpu_before;
  for (auto& v : per) r.latencies.insert(r.latencies.end(), v.begin(), v.end());
  r.count = total;
  r.failed = failed;
  return r;
}

void report(const std::string& name, const Run& r, int cores) {
  std::printf("BENCH %s_per_second_per_core %.1f 1/s\n", name.c_str(), r.count / (r.wall_ms / 1000.0) / cores);
  std::printf("BENCH %s_median %.3f ms\n", name.c_str(), percentile(r.latencies, 0.5));
  std::printf("BENCH %s_p99 %.3f ms\n", name.c_str(), percentile(r.latencies, 0.99));
  std::printf("BENCH %s_cpu_per_request %.3f ms\n", name.c_str(), r.cpu_ms / r.count);
  std::printf("BENCH %s_failed %d requests\n", name.c_str(), r.failed);
}

// A 1,000-record vault file as the program writes it.
std::string thousand_record_vault(const fs::path& at) {
  auto ctx = vault::StoreContext::for_root(at.string());
  ctx->env.new_kdf_params = vault::KdfParams{64, 1, 1};
  const SecretString password("Correct-Horse-Battery-9");
  vault::VaultState state;
  if (!vault::create_vault(password, "vault.enc", *ctx)) die("create");
  if (!vault::unlock_vault(state, password, "vault.enc", *ctx)) die("unlock");
  {
    auto guard = state.session.lock();
    vault::VaultSession& s = ***guard;
    vault::VaultData big = vault::bench::make_realistic_vault(1000);
    big.vault_id = s.data.vault_id;
    s.data = std::move(big);
  }
  if (!vault::save_vault(state, *ctx)) die("save");
  return read_file(at / "data" / "vaults" / "vault.enc");
}

// The bare SQLite write the upload is held against: one transaction inserting the bytes, with the
// server's journal and sync settings. Median ms of `runs`.
double sqlite_write_ms(const fs::path& folder, const std::string& bytes, int runs) {
  sqlite3* db = nullptr;
  if (sqlite3_open((folder / "bare.db").c_str(), &db) != SQLITE_OK) die("sqlite open");
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die("sqlite", sqlite3_errmsg(db));
  };
  exec("PRAGMA journal_mode = WAL");
  exec("PRAGMA synchronous = FULL");
  exec("CREATE TABLE files (id INTEGER PRIMARY KEY, bytes BLOB NOT NULL)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO files (bytes) VALUES (?)", -1, &insert, nullptr);
  const double ms = timing::median_ms(runs, [&] {
    exec("BEGIN IMMEDIATE");
    sqlite3_bind_blob(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die("sqlite insert", sqlite3_errmsg(db));
    sqlite3_reset(insert);
    exec("COMMIT");
  });
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return ms;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench_process::stop_children_at_exit();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const Cores cores = pick_cores();
  ::sched_setaffinity(0, sizeof cores.load, &cores.load);
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-server-load-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path root = tmpl;
  bench_process::bench_root() = tmpl;
  ::chmod(root.c_str(), 0755);  // nginx's workers read the static copy as their own user

  const std::string file = thousand_record_vault(root / "device");
  std::printf("BENCH server_load_vault_file %zu bytes\n", file.size());

  // The server, on a fresh data folder, with a sync token of its own.
  const std::string token = hex_encode(random_bytes(32));
  Child server = spawn_on(cores, {TESSARYN_SERVER_BINARY, "serve", "--listen", "127.0.0.1:0", "--data", (root / "server").string()},
                          {"TESSARYN_SERVER_SYNC_TOKEN=" + token, "HOME=" + (root / "home").string()}, (root / "server.log").string());
  const std::string origin = bench_process::listen_origin(kBench, server);
  const std::string vault_url = origin + "/sync/api/v1/sync/vaults/" + kAccount + "/" + kVault;

  // Binding the authenticator hands out the two tokens the automatic runs use.
  const std::vector<std::uint8_t> secret = random_bytes(20);
  std::string backup_token, device_token;
  {
    Device setup;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string bind = nlohmann::json{{"totp_secret_base64", base64_encode(secret)},
                                            {"totp_code", fakes::totp_code_at_ms(secret, now_ms)}}.dump();
    curl_slist* h = header_list({"x-sync-token: " + token, "Content-Type: application/json"});
    if (setup.send(vault_url + "/totp", h, &bind) != 200) die("bind", setup.body);
    curl_slist_free_all(h);
    const auto tokens = nlohmann::json::parse(setup.body);
    backup_token = tokens.at("backup_upload_token").get<std::string>();
    device_token = tokens.at("device_sync_token").get<std::string>();
  }
  const std::string digest = hex_encode(sha256(text_bytes(file)));
  const std::string upload_head = nlohmann::json{{"ciphertext_base64", base64_encode(text_bytes(file))},
                                                 {"sha256_hash", digest},
                                                 {"version_tag", "bench"},
                                                 {"format_version", 1},
                                                 {"generation", 1},
                                                 {"sync_schema", 2},
                                                 {"security_epoch", 1},
                                                 {"rekey", false}}.dump();
  // Each upload carries bytes of its own, as a device's do (every save encrypts anew, and a server
  // may keep bytes it holds already only once): three bytes in the middle of the file are the
  // upload's number, their Base64 digits and the file's digest worked out before the timed runs.
  // Each upload also has an operation id of its own.
  const std::size_t group = file.size() / 2 / 3 * 3;
  const std::size_t digits_at = upload_head.find("\"ciphertext_base64\":\"") + 21 + group / 3 * 4;
  const std::size_t digest_at = upload_head.find("\"sha256_hash\":\"") + 15;
  std::vector<std::pair<std::string, std::string>> variants;  // Base64 digits, digest
  {
    std::string changed = file;
    for (int i = -1; i < kUploads + kSequentialUploads; ++i) {
      const auto n = static_cast<std::uint32_t>(i + 1);
      const std::uint8_t three[3] = {static_cast<std::uint8_t>(file[group] ^ (n >> 16)),
                                     static_cast<std::uint8_t>(file[group + 1] ^ (n >> 8)),
                                     static_cast<std::uint8_t>(file[group + 2] ^ n)};
      std::copy(std::begin(three), std::end(three), changed.begin() + static_cast<std::ptrdiff_t>(group));
      variants.emplace_back(base64_encode(three), hex_encode(sha256(text_bytes(changed))));
    }
  }
  auto upload_body = [&](int i) {
    std::string body = upload_head.substr(0, upload_head.size() - 1) + ",\"operation_id\":\"op-" + std::to_string(i) + "\"}";
    const auto& [digits, file_digest] = variants[static_cast<std::size_t>(i + 1)];
    body.replace(digits_at, 4, digits);
    body.replace(digest_at, 64, file_digest);
    return body;
  };
  curl_slist* backup_set = header_list({"x-sync-token: " + token, "x-backup-token: " + backup_token,
                                        "x-tessaryn-app-version: 0.1.85",
                                        "x-tessaryn-sync-capabilities: sync-schema-v1-bridge-v1",
                                        "Content-Type: application/json", "Accept: */*"});
  curl_slist* device_set = header_list({"x-sync-token: " + token, "x-device-sync-token: " + device_token,
                                        "x-tessaryn-app-version: 0.1.85",
                                        "x-tessaryn-sync-capabilities: sync-schema-v1-bridge-v1", "Accept: */*"});
  std::string answer;
  {
    Device first;
    const std::string body = upload_body(-1);
    if (first.send(vault_url + "/backups", backup_set, &body) != 200) die("first upload", first.body);
    if (first.send(vault_url, device_set, nullptr) != 200) die("first GET", first.body);
    answer = first.body;
  }
  std::printf("BENCH server_load_get_answer %zu bytes\n", answer.size());

  // The unchanged round: a warm-up, then the timed GETs.
  (void)load(server.pid, kConcurrency, 200, 200, [&](Device& d, int) { return d.send(vault_url, device_set, nullptr); });
  const Run gets = load(server.pid, kConcurrency, kGets, 200, [&](Device& d, int) {
    const long status = d.send(vault_url, device_set, nullptr);
    return status == 200 && d.body.size() == answer.size() ? status : -status;
  });
  report("server_unchanged_round", gets, cores.server_count);

  // Uploads from the devices at the same concurrency, then one at a time for the SQLite yardstick.
  const Run uploads = load(server.pid, kConcurrency, kUploads, 200, [&](Device& d, int i) {
    const std::string body = upload_body(i);
    return d.send(vault_url + "/backups", backup_set, &body);
  });
  report("server_upload_1k", uploads, cores.server_count);
  const Run sequential = load(server.pid, 1, kSequentialUploads, 200, [&](Device& d, int i) {
    const std::string body = upload_body(kUploads + i);
    return d.send(vault_url + "/backups", backup_set, &body);
  });
  const double upload_ms = percentile(sequential.latencies, 0.5);
  std::printf("BENCH server_upload_1k_alone_median %.3f ms\n", upload_ms);
  stop(server);

  // The same bytes from nginx, on the same cores, at the same concurrency.
  const fs::path web = root / "nginx";
  fs::create_directories(web / "www");
  { std::ofstream(web / "www" / "vault.json", std::ios::binary) << answer; }
  ::chmod(web.c_str(), 0755);
  ::chmod((web / "www").c_str(), 0755);
  ::chmod((web / "www" / "vault.json").c_str(), 0644);
  const int port = free_port();
  {
    std::ofstream conf(web / "nginx.conf");
    conf << "daemon off;\nworker_processes " << cores.server_count << ";\npid " << (web / "nginx.pid").string()
         << ";\nerror_log " << (web / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  default_type application/json;\n"
         << "  client_body_temp_path " << (web / "body").string() << ";\n  proxy_temp_path " << (web / "proxy").string()
         << ";\n  fastcgi_temp_path " << (web / "fastcgi").string() << ";\n  uwsgi_temp_path " << (web / "uwsgi").string()
         << ";\n  scgi_temp_path " << (web / "scgi").string() << ";\n  server {\n    listen 127.0.0.1:" << port
         << ";\n    location / { root " << (web / "www").string() << "; }\n  }\n}\n";
  }
  Child nginx = spawn_on(cores, {"/usr/sbin/nginx", "-p", web.string(), "-c", (web / "nginx.conf").string()}, {},
                         (web / "stderr.log").string());
  const std::string static_url = "http://127.0.0.1:" + std::to_string(port) + "/vault.json";
  {
    // Up once it answers: the first request waits in the listen queue until then.
    Device probe;
    bool up = false;
    for (int tries = 0; tries < 200 && !up; ++tries) {
      up = probe.send(static_url, nullptr, nullptr) == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) die("nginx", read_file(web / "error.log"));
  }
  (void)load(nginx.pid, kConcurrency, 200, 200, [&](Device& d, int) { return d.send(static_url, device_set, nullptr); });
  const Run statics = load(nginx.pid, kConcurrency, kGets, 200, [&](Device& d, int) {
    const long status = d.send(static_url, device_set, nullptr);
    return status == 200 && d.body.size() == answer.size() ? status : -status;
  });
  report("nginx_static_1k", statics, cores.server_count);
  stop(nginx);

  const double bare_ms = sqlite_write_ms(root, file, 40);
  std::printf("BENCH sqlite_write_1k_median %.3f ms\n", bare_ms);
  std::printf("RATIO server_get_vs_static_1k %.2f\n", (gets.cpu_ms / gets.count) / (statics.cpu_ms / statics.count));
  std::printf("RATIO server_upload_vs_sqlite_write_1k %.2f\n", upload_ms / bare_ms);

  curl_slist_free_all(backup_set);
  curl_slist_free_all(device_set);
  curl_global_cleanup();
  return 0;
}
