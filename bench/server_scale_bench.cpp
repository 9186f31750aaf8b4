// Does a second tessaryn-server on a shared PostgreSQL database carry a second server's load? The
// devices of the server load bench (each its own account and vault, so their uploads never meet)
// do the same round against one server on two cores and against two servers on four cores (two
// each), the devices spread over both as a load balancer would (round robin), at the same number
// of devices per server core. A round is the device's unchanged GET, every 16th one a backup
// upload of the 1,000-record vault file instead (about the share of uploads in the load bench).
// The two kinds of run alternate in seven pairs; each figure is the median over its kind's runs and
// the ratio the median of the pairs' ratios.
// The database is a throw-away cluster of the bench's own, on cores of its own, and the load
// generator has the remaining cores, so that neither is measured against the servers: their CPU
// is printed beside the servers' to show that the servers were what ran out.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/encoding.hpp"
#include "postgres_cluster.hpp"
#include "server_load_support.hpp"
#include "timing_support.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::server_bench;

constexpr const char* kBench = "server_scale";
constexpr int kCoresPerServer = 2;
constexpr int kDevicesPerServerCore = 8;  // the load bench's 16 devices on its two cores
constexpr int kRoundsPerDevice = 400;
constexpr int kWarmUpRoundsPerDevice = 8;
constexpr int kUploadEvery = 16;
constexpr std::size_t kKeptHead = 4096;  // of an answer, for an error report
constexpr int kMostServers = 2;
constexpr int kPairs = 7;
constexpr int kMostDevices = kMostServers * kCoresPerServer * kDevicesPerServerCore;
// The upload bodies' numbers: the timed uploads from 0, the devices' first files after them.
constexpr int kFirstFiles = kMostDevices * kRoundsPerDevice / kUploadEvery;
// The fewest cores for the database and for the load generator each. The load generator needs
// about one and a half cores at two servers' pace (curl reading megabyte answers; on three it was
// three quarters busy); the database takes every core left, since it serves both servers' reads
// of whole vault files and must not be what runs out.
constexpr int kLeastDatabaseCores = 2;
constexpr int kLeastClientCores = 2;
constexpr int kMostClientCores = 4;

[[noreturn]] void die(const char* what, const std::string& detail = "") { timing::die_in(kBench, what, detail); }

bool is_upload(int round) { return round % kUploadEvery == kUploadEvery - 1; }

// The servers' cores (two for each server), the database's and the load generator's, apart.
struct Layout {
  std::vector<int> servers, database, client;
};
int least_cores() { return kMostServers * kCoresPerServer + kLeastDatabaseCores + kLeastClientCores; }
Layout pick_layout(const std::vector<int>& ids) {
  Layout l;
  const int spare = static_cast<int>(ids.size()) - kMostServers * kCoresPerServer;
  const int client = std::clamp(spare - kLeastDatabaseCores, kLeastClientCores, kMostClientCores);
  const int database = spare - client;
  auto take = [&, at = std::size_t{0}](std::vector<int>& into, int n) mutable {
    for (int k = 0; k < n; ++k) into.push_back(ids[at++]);
  };
  take(l.client, client);
  take(l.database, database);
  take(l.servers, kMostServers * kCoresPerServer);
  return l;
}

double own_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// A run's figures, by name under the run's prefix, in the order they are printed.
struct Figure {
  std::string name, unit;
  double value;
};
struct Outcome {
  double rounds_per_second = 0;
  std::vector<Figure> figures;
  long failed = 0, rollbacks = 0, transactions = 0;  // summed over runs, not medians
};

// One run: `servers` tessaryn-servers on a fresh database of the cluster, their devices bound,
// warmed up and timed. `name` tells its database and folder apart from the other runs'.
Outcome run_servers(const std::string& name, int servers, const Layout& layout, bench_postgres::Cluster& cluster,
                    const fs::path& root, const UploadBodies& bodies, std::size_t answer_size) {
  const std::string database = "tessaryn_" + name;
  cluster.create_database(database);
  const fs::path folder = root / name;
  fs::create_directories(folder);
  const std::string token = hex_encode(random_bytes(kBench, 32));
  const cpu_set_t client = core_set(layout.client);
  std::vector<bench_process::Child> children;
  std::vector<std::string> origins;
  std::vector<pid_t> pids;
  for (int s = 0; s < servers; ++s) {
    const auto first = layout.servers.begin() + s * kCoresPerServer;
    const cpu_set_t cores = core_set({first, first + kCoresPerServer});
    const fs::path data = folder / ("server-" + std::to_string(s));
    // One after the other: the second finds the schema made and the server key written, which
    // both share (a token or a sealed secret written through one is read through the other).
    children.push_back(bench_process::spawn_child(
        kBench,
        {TESSARYN_SERVER_BINARY, "serve", "--listen", "127.0.0.1:0", "--data", data.string(), "--database-url",
         cluster.url(database), "--server-key-file", (folder / "server.key").string()},
        {"TESSARYN_SERVER_SYNC_TOKEN=" + token, "HOME=" + (folder / "home").string()}, (data.string() + ".log"), &cores,
        &client));
    origins.push_back(bench_process::listen_origin(kBench, children.back(), data.string() + ".log"));
    pids.push_back(children.back().pid);
  }

  // Each device its own account and vault on the server round robin hands it, with a first file
  // of its own: vaults of different accounts never hold one ciphertext, and a file two accounts
  // shared would have their writers queue on its content's lock when they let it go.
  const int devices = servers * kCoresPerServer * kDevicesPerServerCore;
  std::vector<BenchVault> vaults;
  {
    Device setup;
    for (int d = 0; d < devices; ++d) {
      const std::string n = std::to_string(d);
      vaults.push_back(bind_vault(kBench, setup, origins[static_cast<std::size_t>(d % servers)], "bench-account-" + n,
                                  "bench-vault-" + n, token));
      const std::string body = bodies.body(kFirstFiles + d);
      if (setup.send(vaults.back().url + "/backups", vaults.back().backup_set, &body) != 200)
        die("first upload", setup.body);
    }
  }
  auto round = [&](Device& d, int i) -> long {
    const BenchVault& v = vaults[static_cast<std::size_t>(d.index)];
    if (is_upload(i)) {
      const std::string body = bodies.body(i / kUploadEvery);
      return d.send(v.url + "/backups", v.backup_set, &body);
    }
    const long status = d.send(v.url, v.device_set, nullptr);
    return status == 200 && d.received == answer_size ? status : -status;
  };
  (void)load(kBench, pids, devices, devices * kWarmUpRoundsPerDevice, 200, [&](Device& d, int) {
    const BenchVault& v = vaults[static_cast<std::size_t>(d.index)];
    return d.send(v.url, v.device_set, nullptr);
  });

  // The setup's writes leave the buffers before the clock starts; no checkpoint falls inside.
  cluster.checkpoint();
  const double database_before = cpu_ms_of(cluster.postmaster());
  const double client_before = own_cpu_ms();
  const Run run = load(kBench, pids, devices, devices * kRoundsPerDevice, 200, round, kKeptHead);
  const double database_ms = cpu_ms_of(cluster.postmaster()) - database_before;
  const double client_ms = own_cpu_ms() - client_before;
  for (auto& c : children) bench_process::stop_child(c);

  Outcome out;
  out.failed = run.failed;
  const int server_cores = servers * kCoresPerServer;
  // A round answered otherwise (a 503 while the database is away) is not a round done.
  out.rounds_per_second = (run.count - run.failed) / (run.wall_ms / 1000.0);
  auto add = [&](std::string n, double v, std::string unit) { out.figures.push_back({std::move(n), std::move(unit), v}); };
  add("rounds_per_second", out.rounds_per_second, "1/s");
  add("round_per_second_per_core", run.count / (run.wall_ms / 1000.0) / server_cores, "1/s");
  add("round_median", percentile(run.latencies, 0.5), "ms");
  add("round_p99", percentile(run.latencies, 0.99), "ms");
  add("round_cpu_per_request", run.cpu_ms / run.count, "ms");
  std::vector<double> gets, uploads;
  for (int i = 0; i < run.count; ++i) (is_upload(i) ? uploads : gets).push_back(run.latencies[static_cast<std::size_t>(i)]);
  add("get_median", percentile(gets, 0.5), "ms");
  add("get_p99", percentile(gets, 0.99), "ms");
  add("upload_median", percentile(uploads, 0.5), "ms");
  add("upload_p99", percentile(uploads, 0.99), "ms");
  // How busy each side's cores were: the servers' near 100 % and the others' below it say that the
  // servers were what the run measured.
  auto busy = [&](const char* side, double ms, std::size_t cores) {
    add(std::string(side) + "_cpu_busy", 100.0 * ms / run.wall_ms / static_cast<double>(cores), "%");
  };
  busy("server", run.cpu_ms, static_cast<std::size_t>(server_cores));
  busy("database", database_ms, layout.database.size());
  busy("client", client_ms, layout.client.size());
  // Transactions the database rolled back (a writer that met another and ran again counts here):
  // near none, since no two devices share a vault. Read once the servers' sessions ended and
  // reported their counts.
  const std::string counts = cluster.query(
      "postgres", "SELECT xact_commit, xact_rollback FROM pg_stat_database WHERE datname = '" + database + "'");
  const auto bar = counts.find('|');
  if (bar != std::string::npos) {
    out.rollbacks = std::atol(counts.c_str() + bar + 1);
    out.transactions = std::atol(counts.c_str()) + out.rollbacks;
  }
  cluster.drop_database(database);
  return out;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Each figure of one kind of run as the median over its runs.
void print_medians(const std::string& prefix, const std::vector<Outcome>& runs) {
  for (std::size_t f = 0; f < runs.front().figures.size(); ++f) {
    std::vector<double> values;
    for (const Outcome& o : runs) values.push_back(o.figures[f].value);
    const Figure& first = runs.front().figures[f];
    const int decimals = first.unit == "ms" ? 3 : 1;
    std::printf("BENCH %s_%s %.*f %s\n", prefix.c_str(), first.name.c_str(), decimals, median(values),
                first.unit.c_str());
  }
  long failed = 0, rollbacks = 0, transactions = 0;
  for (const Outcome& o : runs) failed += o.failed, rollbacks += o.rollbacks, transactions += o.transactions;
  std::printf("BENCH %s_round_failed %ld requests\n", prefix.c_str(), failed);
  std::printf("BENCH %s_database_rollbacks %ld of %ld transactions\n", prefix.c_str(), rollbacks, transactions);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench_process::stop_children_on_signals();
  bench_process::stop_children_at_exit();
  const std::vector<int> ids = usable_cores(kBench);
  if (static_cast<int>(ids.size()) < least_cores()) {
    std::printf("%s: skipped, it needs %d cores (%d for two servers, %d for the database, %d for the load) and has %zu\n",
                kBench, least_cores(), kMostServers * kCoresPerServer, kLeastDatabaseCores, kLeastClientCores, ids.size());
    return 0;
  }
  if (const std::string why = bench_postgres::unavailable(); !why.empty()) {
    std::printf("%s: skipped, %s\n", kBench, why.c_str());
    return 0;
  }
  const Layout layout = pick_layout(ids);
  std::printf("%s: servers on cores %s, the database on %s, the load generator on %s\n", kBench,
              core_list(layout.servers).c_str(), core_list(layout.database).c_str(), core_list(layout.client).c_str());
  const cpu_set_t client = core_set(layout.client);
  ::sched_setaffinity(0, sizeof client, &client);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string tmpl = (fs::temp_directory_path() / "tessaryn-server-scale-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path root = tmpl;
  bench_process::bench_root() = tmpl;
  ::chmod(root.c_str(), 0755);  // the cluster's user reaches its folder inside

  const std::string file = thousand_record_vault(kBench, root / "device");
  std::printf("BENCH server_scale_vault_file %zu bytes\n", file.size());
  const UploadBodies bodies(file, kFirstFiles + kMostDevices);

  bench_postgres::Cluster cluster(kBench, root / "postgres", core_set(layout.database), client);
  // Segments for the largest run (two servers write about 1 GB of WAL); the checkpoint before each
  // run gives back what the one before it used.
  cluster.recycle_wal(std::size_t{3} << 29);

  // The GET's answer is as long for every device's vault: the same file, the same fields.
  std::size_t answer_size = 0;
  {
    cluster.create_database("tessaryn_probe");
    const std::string token = hex_encode(random_bytes(kBench, 32));
    const fs::path data = root / "probe";
    const cpu_set_t cores = core_set({layout.servers.begin(), layout.servers.begin() + kCoresPerServer});
    bench_process::Child server = bench_process::spawn_child(
        kBench,
        {TESSARYN_SERVER_BINARY, "serve", "--listen", "127.0.0.1:0", "--data", data.string(), "--database-url",
         cluster.url("tessaryn_probe")},
        {"TESSARYN_SERVER_SYNC_TOKEN=" + token, "HOME=" + (root / "home").string()}, data.string() + ".log", &cores, &client);
    const std::string origin = bench_process::listen_origin(kBench, server, data.string() + ".log");
    Device probe;
    const BenchVault v = bind_vault(kBench, probe, origin, "bench-account", "bench-vault", token);
    const std::string body = bodies.body(-1);
    if (probe.send(v.url + "/backups", v.backup_set, &body) != 200) die("first upload", probe.body);
    if (probe.send(v.url, v.device_set, nullptr) != 200) die("first GET", probe.body);
    answer_size = probe.body.size();
    bench_process::stop_child(server);
  }
  std::printf("BENCH server_scale_get_answer %zu bytes\n", answer_size);

  // Pairs of runs close in time, one server against two: what else the machine did drifts over
  // minutes, and it moved a single pair's ratio by a quarter. The order alternates between pairs
  // so that a steady drift favours neither side; the ratio is the median of the pairs' own.
  std::vector<Outcome> ones, twos;
  std::vector<double> ratios;
  for (int pair = 0; pair < kPairs; ++pair) {
    const std::string n = std::to_string(pair);
    auto one = [&] { ones.push_back(run_servers("one_" + n, 1, layout, cluster, root, bodies, answer_size)); };
    auto two = [&] { twos.push_back(run_servers("two_" + n, 2, layout, cluster, root, bodies, answer_size)); };
    if (pair % 2 == 0) one(), two();
    else two(), one();
    ratios.push_back(twos.back().rounds_per_second / ones.back().rounds_per_second);
    std::printf("%s: pair %d: one server %.1f, two servers %.1f rounds/s, ratio %.2f\n", kBench, pair + 1,
                ones.back().rounds_per_second, twos.back().rounds_per_second, ratios.back());
  }
  print_medians("server_scale_one", ones);
  print_medians("server_scale_two", twos);
  std::printf("RATIO server_two_vs_one_rounds %.2f\n", median(ratios));
  curl_global_cleanup();
  return 0;
}
