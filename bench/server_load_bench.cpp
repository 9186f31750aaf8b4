// Load on one tessaryn-server pinned to two cores: simulated devices doing the unchanged round
// (the GET of the vault with the device set, answered with the whole current file) and the uploads
// of automatic sync (the backup upload of a 1,000-record vault file), each at the same concurrency.
// The yardsticks run in the same program: nginx serving the very bytes of the server's GET answer
// as a static file, on the same two cores at the same concurrency (CPU time per GET of both read
// from /proc/PID/stat), and a bare SQLite transaction writing the same file with the server's
// durability settings (WAL, synchronous=FULL), against our time per acknowledged upload.
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "common/encoding.hpp"
#include "server_load_support.hpp"
#include "timing_support.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::server_bench;

constexpr const char* kBench = "server_load";
constexpr int kConcurrency = 16;
constexpr int kGets = 4000;
constexpr int kUploads = 240;
constexpr int kSequentialUploads = 100;
// The server store's page size, for a bare write on a database paged as the server's is.
constexpr int kServerPageSize = 65536;
constexpr const char* kAccount = "bench-account";
constexpr const char* kVault = "bench-vault";

[[noreturn]] void die(const char* what, const std::string& detail = "") { timing::die_in(kBench, what, detail); }

// The two cores the servers run on (the last two this process may use) and the rest, for the
// load generator; with fewer than three cores everything shares them.
struct Cores {
  cpu_set_t all{}, servers{}, load{};
  int server_count = 0;
};
Cores pick_cores() {
  Cores c;
  const std::vector<int> ids = usable_cores(kBench);
  const std::size_t split = ids.size() > 2 ? ids.size() - 2 : 0;
  c.all = core_set(ids);
  c.servers = core_set({ids.begin() + static_cast<std::ptrdiff_t>(split), ids.end()});
  c.load = ids.size() < 3 ? c.all : core_set({ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(split)});
  c.server_count = static_cast<int>(ids.size() - split);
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

int free_port() { return bench_process::free_port(kBench); }

// The bare SQLite write the upload is held against: one transaction inserting the bytes, with the
// server's journal and sync settings, on a database of SQLite's own page size unless told one.
class BareWrite {
 public:
  BareWrite(const fs::path& file, int page_size) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) die("sqlite open");
    if (page_size > 0) exec(("PRAGMA page_size = " + std::to_string(page_size)).c_str());
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = FULL");
    exec("CREATE TABLE files (id INTEGER PRIMARY KEY, bytes BLOB NOT NULL)");
    if (sqlite3_prepare_v2(db_, "INSERT INTO files (bytes) VALUES (?)", -1, &insert_, nullptr) != SQLITE_OK)
      die("sqlite prepare", sqlite3_errmsg(db_));
  }
  ~BareWrite() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  BareWrite(const BareWrite&) = delete;
  BareWrite& operator=(const BareWrite&) = delete;
  // One write of `bytes`; its ms.
  double once(const std::string& bytes) {
    return timing::ms_of([&] {
      exec("BEGIN IMMEDIATE");
      sqlite3_bind_blob(insert_, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
      if (sqlite3_step(insert_) != SQLITE_DONE) die("sqlite insert", sqlite3_errmsg(db_));
      sqlite3_reset(insert_);
      exec("COMMIT");
    });
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die("sqlite", sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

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

  const std::string file = thousand_record_vault(kBench, root / "device");
  std::printf("BENCH server_load_vault_file %zu bytes\n", file.size());

  // The server, on a fresh data folder, with a sync token of its own.
  const std::string token = hex_encode(random_bytes(kBench, 32));
  Child server = spawn_on(cores, {TESSARYN_SERVER_BINARY, "serve", "--listen", "127.0.0.1:0", "--data", (root / "server").string()},
                          {"TESSARYN_SERVER_SYNC_TOKEN=" + token, "HOME=" + (root / "home").string()}, (root / "server.log").string());
  const std::string origin = bench_process::listen_origin(kBench, server);
  const UploadBodies bodies(file, kUploads + kSequentialUploads + 1);
  const BenchVault bench_vault = [&] {
    Device setup;
    return bind_vault(kBench, setup, origin, kAccount, kVault, token);
  }();
  const std::string& vault_url = bench_vault.url;
  curl_slist* const backup_set = bench_vault.backup_set;
  curl_slist* const device_set = bench_vault.device_set;
  std::string answer;
  {
    Device first;
    const std::string body = bodies.body(-1);
    if (first.send(vault_url + "/backups", backup_set, &body) != 200) die("first upload", first.body);
    if (first.send(vault_url, device_set, nullptr) != 200) die("first GET", first.body);
    answer = first.body;
  }
  std::printf("BENCH server_load_get_answer %zu bytes\n", answer.size());

  // The unchanged round: a warm-up, then the timed GETs.
  (void)load(kBench, {server.pid}, kConcurrency, 200, 200, [&](Device& d, int) { return d.send(vault_url, device_set, nullptr); });
  const Run gets = load(kBench, {server.pid}, kConcurrency, kGets, 200, [&](Device& d, int) {
    const long status = d.send(vault_url, device_set, nullptr);
    return status == 200 && d.body.size() == answer.size() ? status : -status;
  });
  report("server_unchanged_round", gets, cores.server_count);

  // Uploads from the devices at the same concurrency, then one at a time for the SQLite yardstick.
  const Run uploads = load(kBench, {server.pid}, kConcurrency, kUploads, 200, [&](Device& d, int i) {
    const std::string body = bodies.body(i);
    return d.send(vault_url + "/backups", backup_set, &body);
  });
  report("server_upload_1k", uploads, cores.server_count);
  // One upload at a time against the bare write, in rounds: the disk's sync time drifts over a run
  // (and with the other work on the machine), so each round times both, in turns of order, and the
  // ratio is the median of the rounds' ratios. A body is made before its clock starts.
  std::vector<double> upload_times, bare_times, server_page_times, ratios;
  {
    BareWrite bare(root / "bare.db", 0);
    BareWrite server_pages(root / "bare-server-pages.db", kServerPageSize);
    Device device;
    auto upload_once = [&](int i) {
      const std::string body = bodies.body(kUploads + i);
      const auto t0 = std::chrono::steady_clock::now();
      const long status = device.send(vault_url + "/backups", backup_set, &body);
      const double ms = timing::ms_since(t0);
      if (status != 200) die("sequential upload", device.body);
      return ms;
    };
    (void)upload_once(0);  // the warm-ups
    (void)bare.once(file);
    (void)server_pages.once(file);
    for (int i = 1; i <= kSequentialUploads; ++i) {
      double up = 0, raw = 0;
      if (i % 2 == 0) {
        raw = bare.once(file);
        up = upload_once(i);
      } else {
        up = upload_once(i);
        raw = bare.once(file);
      }
      server_page_times.push_back(server_pages.once(file));
      upload_times.push_back(up);
      bare_times.push_back(raw);
      ratios.push_back(up / raw);
    }
  }
  std::printf("BENCH server_upload_1k_alone_median %.3f ms\n", timing::median(upload_times));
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
  (void)load(kBench, {nginx.pid}, kConcurrency, 200, 200, [&](Device& d, int) { return d.send(static_url, device_set, nullptr); });
  const Run statics = load(kBench, {nginx.pid}, kConcurrency, kGets, 200, [&](Device& d, int) {
    const long status = d.send(static_url, device_set, nullptr);
    return status == 200 && d.body.size() == answer.size() ? status : -status;
  });
  report("nginx_static_1k", statics, cores.server_count);
  stop(nginx);

  std::printf("BENCH sqlite_write_1k_median %.3f ms\n", timing::median(bare_times));
  std::printf("BENCH sqlite_write_1k_server_page_size_median %.3f ms\n", timing::median(server_page_times));
  std::printf("RATIO server_get_vs_static_1k %.2f\n", (gets.cpu_ms / gets.count) / (statics.cpu_ms / statics.count));
  std::printf("RATIO server_upload_vs_sqlite_write_1k %.2f\n", timing::median(ratios));

  curl_global_cleanup();
  return 0;
}
