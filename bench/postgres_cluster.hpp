#pragma once
// A throw-away PostgreSQL cluster for a benchmark: initdb into a folder of the benchmark's own,
// listening on 127.0.0.1 alone on a free port with trust authentication for loopback, fsync and
// synchronous commits on (an acknowledged write is on disk, as in a deployment), started on the
// cores it is given and stopped when the benchmark ends, however it ends. PostgreSQL refuses to
// run as root, so under root the cluster runs as the OS user `postgres`.
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "timing_support.hpp"

namespace tessaryn::bench_postgres {

namespace fs = std::filesystem;

// Where Debian's postgresql-15 puts initdb, pg_ctl and psql; TESSARYN_TEST_POSTGRES_BIN overrides it.
inline std::string bin_folder() {
  const char* given = std::getenv("TESSARYN_TEST_POSTGRES_BIN");
  return given && *given ? given : "/usr/lib/postgresql/15/bin";
}

// Why no cluster can be started here, or empty.
inline std::string unavailable() {
  for (const char* tool : {"initdb", "pg_ctl", "psql"})
    if (::access((bin_folder() + "/" + tool).c_str(), X_OK) != 0)
      return "no " + bin_folder() + "/" + tool + " (apt-get install postgresql-15)";
  if (::geteuid() == 0 && !::getpwnam("postgres")) return "running as root and there is no OS user postgres";
  return "";
}

class Cluster {
 public:
  // Makes the cluster in `folder` (which must not exist; its parent must be reachable by the
  // cluster's user) and starts it on `cores`, this process then going back to `back_to`.
  Cluster(const char* bench, const fs::path& folder, const cpu_set_t& cores, const cpu_set_t& back_to)
      : bench_(bench), folder_(folder), data_(folder / "data") {
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) timing::die_in(bench_, "postgres", "no OS user postgres");
      if (::chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0) timing::die_in(bench_, "chown", folder_.string());
      as_user_ = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    }
    // initdb's own writing of the template files is not what is measured: --no-sync covers it
    // alone, the running cluster keeps fsync on.
    run({bin_folder() + "/initdb", "-D", data_.string(), "-U", "postgres", "-A", "trust", "-E", "UTF8",
         "--locale=C.UTF-8", "--no-sync"});
    rewrite(data_ / "pg_hba.conf", "local all all trust\nhost all all 127.0.0.1/32 trust\n");
    // Room for the servers' pools; no checkpoint during a timed run (the WAL of a run's uploads
    // stays under max_wal_size), so every run writes alike.
    std::string conf = read(data_ / "postgresql.conf");
    conf += "\n# a benchmark's throw-away cluster\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '" +
            folder_.string() + "'\nmax_connections = 300\nshared_buffers = 512MB\nfsync = on\n"
            "synchronous_commit = on\nfull_page_writes = on\nmin_wal_size = 8GB\nmax_wal_size = 16GB\n"
            "checkpoint_timeout = 1h\n"
            "logging_collector = off\nlog_min_messages = warning\n";
    rewrite(data_ / "postgresql.conf", conf);
    // A port the OS hands out as free; should another process take it before the cluster binds
    // it, the next one is asked for.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int candidate = bench_process::free_port(bench_);
      const std::vector<std::string> start = {bin_folder() + "/pg_ctl", "start", "-D", data_.string(), "-l", log().string(),
                                              "-w", "-t", "60", "-o", "-p " + std::to_string(candidate)};
      if (run(start, &cores, &back_to, false) == 0) port_ = candidate;
      else if (read(log()).find("could not bind") == std::string::npos) timing::die_in(bench_, "pg_ctl start", read(log()));
    }
    if (port_ == 0) timing::die_in(bench_, "pg_ctl start", "no free port");
    bench_process::cleanups().push_back([bench = bench_, as_user = as_user_, folder = folder_] {
      stop_in(bench, as_user, folder);
    });
    const std::string pid_file = read(data_ / "postmaster.pid");
    postmaster_ = static_cast<pid_t>(std::atol(pid_file.c_str()));
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  int port() const { return port_; }
  // The postmaster, whose children are the sessions (its CPU is theirs, read from /proc).
  pid_t postmaster() const { return postmaster_; }
  // A libpq connection URI for a database of the cluster as its superuser.
  std::string url(const std::string& database) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }
  void create_database(const std::string& name) {
    run({bin_folder() + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url("postgres"), "-c",
         "CREATE DATABASE " + name});
  }
  // A run's database gone with its files, so that the runs after it do not pay for the memory
  // its pages held.
  void drop_database(const std::string& name) {
    run({bin_folder() + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url("postgres"), "-c",
         "DROP DATABASE " + name});
  }
  // Makes the cluster write into WAL segments it has used before, as a cluster that has run for
  // a while does. A new cluster creates every segment it writes, filling the new file with zeros
  // and syncing it before its records go in: at megabyte uploads that doubled what reached the
  // disk and made the disk, not the servers, what a run measured. `bytes` of segments are made
  // (a switch after each small commit) and the checkpoint after them keeps them for reuse
  // (min_wal_size is above what a benchmark writes).
  void recycle_wal(std::size_t bytes) {
    constexpr std::size_t kSegment = std::size_t{16} << 20;
    std::vector<std::string> args = {bin_folder() + "/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", url("postgres")};
    for (std::size_t made = 0; made < bytes; made += kSegment)
      for (const char* sql : {"SELECT txid_current()", "SELECT pg_switch_wal()"}) {
        args.push_back("-c");
        args.push_back(sql);
      }
    args.push_back("-c");
    args.push_back("CHECKPOINT");
    run(args);
  }
  // Writes out what earlier work left in the buffers, so that a timed run after it neither meets a
  // checkpoint nor inherits dirty pages, and keeps the WAL segments written so far for reuse.
  void checkpoint() { (void)query("postgres", "CHECKPOINT"); }
  // What one query answers, unaligned: fields apart by '|', a row a line.
  std::string query(const std::string& database, const std::string& sql) {
    std::vector<std::string> args = as_user_;
    for (const std::string& a : {bin_folder() + "/psql", std::string("-X"), std::string("-A"), std::string("-t"),
                                 std::string("-v"), std::string("ON_ERROR_STOP=1"), std::string("-d"), url(database),
                                 std::string("-c"), sql})
      args.push_back(a);
    bench_process::Child c = bench_process::spawn_child(bench_, args, {}, tools_log(folder_).string(), nullptr, nullptr,
                                                        folder_.string());
    std::string out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, c.out)) > 0;) out.append(chunk, n);
    if (bench_process::wait_child(c) != 0) timing::die_in(bench_, "psql", read(tools_log(folder_)));
    return out;
  }
  fs::path log() const { return folder_ / "server.log"; }

 private:
  // Fast: open sessions are ended and the cluster shuts down cleanly; immediate if that fails.
  // Stopping a cluster that is not running does nothing.
  static void stop_in(const char* bench, const std::vector<std::string>& as_user, const fs::path& folder) {
    std::error_code unknown;
    if (!fs::exists(folder / "data" / "postmaster.pid", unknown)) return;
    const std::string pg_ctl = bin_folder() + "/pg_ctl", data = (folder / "data").string();
    if (run_in(bench, as_user, folder, {pg_ctl, "stop", "-D", data, "-m", "fast", "-w", "-t", "60"}) != 0)
      run_in(bench, as_user, folder, {pg_ctl, "stop", "-D", data, "-m", "immediate", "-w", "-t", "60"});
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The file's owner stays the cluster's user: the text is written into the file it made.
  void rewrite(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) timing::die_in(bench_, "write", path.string());
  }
  // Runs a tool as the cluster's user in the cluster's folder and waits for it; a failure ends the
  // benchmark with the tool's log unless `must` is false, when its exit status is the answer.
  int run(const std::vector<std::string>& tool, const cpu_set_t* cores = nullptr, const cpu_set_t* back_to = nullptr,
          bool must = true) {
    const int status = run_in(bench_, as_user_, folder_, tool, cores, back_to);
    if (status != 0 && must) timing::die_in(bench_, tool[0].c_str(), read(tools_log(folder_)));
    return status;
  }
  static fs::path tools_log(const fs::path& folder) { return folder.parent_path() / "postgres-tools.log"; }
  static int run_in(const char* bench, const std::vector<std::string>& as_user, const fs::path& folder,
                    const std::vector<std::string>& tool, const cpu_set_t* cores = nullptr,
                    const cpu_set_t* back_to = nullptr) {
    std::vector<std::string> args = as_user;
    args.insert(args.end(), tool.begin(), tool.end());
    bench_process::Child c =
        bench_process::spawn_child(bench, args, {}, tools_log(folder).string(), cores, back_to, folder.string());
    return bench_process::wait_child(c);
  }

  const char* bench_;
  fs::path folder_, data_;
  std::vector<std::string> as_user_;
  int port_ = 0;
  pid_t postmaster_ = 0;
};

}  // namespace tessaryn::bench_postgres
