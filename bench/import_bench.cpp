// bench_import: reading import files, and our merge run beside the peer's merge of the same size.
// Prints, on stdout:
//   BENCH import_keepass_xml_10k <milliseconds> ms
//   BENCH keepassxc_cli_import_10k <milliseconds> ms
//   RATIO import_parse_vs_keepassxc <our decode + parse / keepassxc-cli import of the same file>
//   BENCH merge_run_10k_1000_changed <milliseconds> ms   (with _wall and _server beside it)
//   BENCH keepassxc_cli_merge_10k_1000_changed <milliseconds> ms
//   RATIO merge_run_vs_keepassxc_merge <our merge run / keepassxc-cli merge -s>
//   BENCH import_csv_256x100k_peak_growth <MB> MB
//   RATIO import_csv_peak_memory_vs_file <peak resident growth of the parse / file size>
//   BENCH import_bitwarden_64mib_{empty_items,unknown_key}_peak <MB> MB
//   BENCH import_bitwarden_64mib_{empty_items,unknown_key}_peak_growth <MB> MB
//   BENCH duplicates_1k <milliseconds> ms
//   BENCH duplicates_10k <milliseconds> ms
//   RATIO duplicates_10k_vs_1k <10,000 rows against 10,000 records / 1,000 against 1,000>
// The XML is a 10,000-entry KeePass file made the way the fixtures are: written by hand, imported
// with keepassxc-cli and exported again as XML. keepassxc-cli imports it with the lowest key
// derivation time it accepts (100 ms), and so are the two databases of its merge; without
// keepassxc-cli (scripts/bench installs it) the first six lines are left out. Timings are the best
// of interleaved runs, as the least disturbed by other load. The memory figures are measured in a
// child process that builds the text, resets its peak resident size, parses and reads the peak
// back. All files live in a fresh temporary folder, which is also the peer's HOME; nothing of the
// user's is touched.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "import_export/decode.hpp"
#include "import_export/duplicates.hpp"
#include "import_export/sources.hpp"
#include "support/peak_memory.hpp"
#include "sync_world.hpp"
#include "timing_support.hpp"

extern char** environ;

namespace {

using namespace tessaryn;
using namespace tessaryn::import_export;
namespace fs = std::filesystem;

constexpr int kEntries = 10'000;
constexpr int kXmlRuns = 5;
constexpr std::size_t kCsvColumns = 256;
constexpr std::size_t kCsvRows = 100'000;

[[noreturn]] void die(const char* what, const std::string& detail) { timing::die_in("bench_import", what, detail); }

std::string escape_xml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A 16-byte id in base64, distinct per n.
std::string uuid_of(int n) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = static_cast<unsigned>(n) * 2654435761U + 1;
  for (int i = 0; i < 21; ++i) {
    out += digits[(value >> (i % 26)) % 64];
    value = value * 1103515245U + 12345U;
  }
  return out + "A==";
}

std::string string_element(std::string_view key, std::string_view value, bool protect = false) {
  return "<String><Key>" + std::string(key) + "</Key><Value" + (protect ? " ProtectInMemory=\"True\"" : "") + ">" +
         escape_xml(value) + "</Value></String>";
}

std::string times_element(std::string_view modified = "2024-03-04T05:06:07Z") {
  return "<Times><CreationTime>2024-01-02T03:04:05Z</CreationTime><LastModificationTime>" + std::string(modified) +
         "</LastModificationTime><LastAccessTime>2024-03-04T05:06:07Z</LastAccessTime><ExpiryTime>"
         "2024-01-02T03:04:05Z</ExpiryTime><Expires>False</Expires><UsageCount>0</UsageCount><LocationChanged>"
         "2024-01-02T03:04:05Z</LocationChanged></Times>";
}

// 100 groups of 100 entries; every tenth entry has an earlier version in its History. `changed`:
// the same entries, a tenth of them (n % 10 == 5) edited later: another title and a later
// modification time.
std::string keepass_source_xml(bool changed = false) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile><Meta><Generator>bench</Generator>"
      "<DatabaseName>bench</DatabaseName><MemoryProtection><ProtectPassword>True</ProtectPassword></MemoryProtection>"
      "<RecycleBinEnabled>False</RecycleBinEnabled><HistoryMaxItems>10</HistoryMaxItems></Meta><Root><Group><UUID>" +
      uuid_of(-1) + "</UUID><Name>Root</Name>";
  for (int g = 0; g < kEntries / 100; ++g) {
    xml += "<Group><UUID>" + uuid_of(-2 - g) + "</UUID><Name>分组 " + std::to_string(g) + "</Name>";
    for (int e = 0; e < 100; ++e) {
      const int n = g * 100 + e;
      const std::string id = std::to_string(n);
      const bool edited = changed && n % 10 == 5;
      const std::string fields = string_element("Title", "站点 " + id + (edited ? " & Co (已改)" : " & Co")) +
                                 string_element("UserName", "user" + id + "@example.com") +
                                 string_element("Password", "Pw-" + id + "-xK9#mQ2!vL7", true) +
                                 string_element("URL", "https://site" + id + ".example.com/login?a=1&b=2") +
                                 string_element("Notes", "第一行 " + id + "\nsecond line <b>") +
                                 string_element("PIN", std::to_string(1000 + n % 9000), true);
      xml += "<Entry><UUID>" + uuid_of(n) + "</UUID>" + times_element(edited ? "2024-06-01T10:00:00Z" : "2024-03-04T05:06:07Z") +
             fields;
      if (n % 10 == 0) {
        xml += "<History><Entry><UUID>" + uuid_of(n) + "</UUID>" + times_element() +
               string_element("Title", "站点 " + id) + string_element("Password", "old-" + id, true) +
               "</Entry></History>";
      }
      xml += "</Entry>";
    }
    xml += "</Group>";
  }
  return xml + "</Group><DeletedObjects/></Root></KeePassFile>\n";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("read", path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("write", path.string());
}

// The peer's command line, found on PATH.
std::string find_keepassxc_cli() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t cut = std::min(dirs.find(':'), dirs.size());
    const fs::path candidate = fs::path(std::string(dirs.substr(0, cut))) / "keepassxc-cli";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs.remove_prefix(std::min(cut + 1, dirs.size()));
  }
  return {};
}

// Runs argv (no shell) with HOME and the XDG folders inside `home`, standard output to
// `stdout_path` (or /dev/null); the exit code.
int run(const std::vector<std::string>& argv, const fs::path& home, const fs::path& stdout_path = "/dev/null") {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home.string());
  for (const char* name : {"XDG_CONFIG_HOME=config", "XDG_DATA_HOME=data", "XDG_CACHE_HOME=cache",
                           "XDG_RUNTIME_DIR=runtime"}) {
    const std::string_view pair(name);
    const std::size_t eq = pair.find('=');
    env_text.push_back(std::string(pair.substr(0, eq + 1)) + (home / std::string(pair.substr(eq + 1))).string());
  }
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("spawn", argv[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) die("wait", argv[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double our_parse_ms(const std::string& file_bytes, std::size_t& rows) {
  const auto start = std::chrono::steady_clock::now();
  auto decoded = decode_import_text(WipedBytes(file_bytes.begin(), file_bytes.end()));
  if (!decoded) die("decode", decoded.error());
  auto parsed = parse_import_source(ImportSource::keepass_xml, decoded->text);
  if (!parsed) die("parse", parsed.error());
  const double ms = timing::ms_since(start);
  rows = parsed->rows.size();
  return ms;
}

// The peer's command line, run with its own HOME and XDG folders in `dir`, under a key file
// there; its databases are made from XML at the lowest key derivation time it accepts.
struct Peer {
  std::string cli;
  fs::path dir, key;
  int import(const fs::path& xml, const fs::path& db) const {
    fs::remove(db);
    return run({cli, "import", "-q", "--set-key-file", key.string(), "-t", "100", xml.string(), db.string()}, dir);
  }
};

// The peer with the 10,000 entries of the source XML imported into made.kdbx; nothing without
// keepassxc-cli.
std::optional<Peer> keepassxc_peer(const fs::path& dir) {
  Peer peer{find_keepassxc_cli(), dir, dir / "key"};
  if (peer.cli.empty()) {
    std::fprintf(stderr, "keepassxc-cli not found (scripts/bench installs it): the comparisons with it are left out\n");
    return std::nullopt;
  }
  for (const char* sub : {"config", "data", "cache", "runtime"}) fs::create_directories(dir / sub);
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  std::string key_bytes(64, '\0');
  for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  write_file(peer.key, key_bytes);
  write_file(dir / "source.xml", keepass_source_xml());
  if (peer.import(dir / "source.xml", dir / "made.kdbx") != 0) die("keepassxc-cli import", "source.xml");
  return peer;
}

void bench_keepass_xml(const Peer& peer) {
  const fs::path& dir = peer.dir;
  if (run({peer.cli, "export", "-q", "--no-password", "-k", peer.key.string(), "-f", "xml",
           (dir / "made.kdbx").string()},
          dir, dir / "export.xml") != 0)
    die("keepassxc-cli export", "made.kdbx");
  const std::string exported = read_file(dir / "export.xml");
  std::fprintf(stderr, "KeePass XML: %d entries, %.2f MB\n", kEntries, exported.size() / 1e6);

  double ours_ms = 1e300, theirs_ms = 1e300;
  std::size_t rows = 0;
  for (int i = 0; i < kXmlRuns; ++i) {
    ours_ms = std::min(ours_ms, our_parse_ms(exported, rows));
    const auto start = std::chrono::steady_clock::now();
    if (peer.import(dir / "export.xml", dir / "timed.kdbx") != 0) die("keepassxc-cli import", "export.xml");
    theirs_ms = std::min(theirs_ms, timing::ms_since(start));
  }
  if (rows != static_cast<std::size_t>(kEntries)) die("rows", std::to_string(rows));
  std::printf("BENCH import_keepass_xml_10k %.2f ms\n", ours_ms);
  std::printf("BENCH keepassxc_cli_import_10k %.2f ms\n", theirs_ms);
  std::printf("RATIO import_parse_vs_keepassxc %.3f\n", ours_ms / theirs_ms);
}

// Our merge run at 10,000 records with 1,000 of them changed on the other device (and one on
// this one, so that the run merges rather than downloads), against `keepassxc-cli merge -s` of a
// copy of the same 10,000 entries with 1,000 of them changed into made.kdbx. Ours is our own time
// against the fakes in their own process (sync_world.hpp); the best of three each, taking turns.
void bench_merge_vs_keepassxc(const Peer& peer) {
  const fs::path& dir = peer.dir;
  write_file(dir / "changed.xml", keepass_source_xml(true));
  if (peer.import(dir / "changed.xml", dir / "changed.kdbx") != 0) die("keepassxc-cli import", "changed.xml");
  const auto theirs_ms = [&] {
    fs::copy_file(dir / "made.kdbx", dir / "target.kdbx", fs::copy_options::overwrite_existing);
    const auto start = std::chrono::steady_clock::now();
    if (run({peer.cli, "merge", "-q", "-s", "--no-password", "-k", peer.key.string(), (dir / "target.kdbx").string(),
             (dir / "changed.kdbx").string()},
            dir) != 0)
      die("keepassxc-cli merge", "target.kdbx");
    return timing::ms_since(start);
  };

  vault::bench::FakesProcess fakes;
  vault::bench::SyncedPair pair(fakes, dir / "sync", kEntries);
  int round = 0;
  const auto ours = [&] {
    pair.b->edit(10, static_cast<std::size_t>(round % 10), "b" + std::to_string(round));
    pair.b->run("uploaded");
    pair.a->edit_one(static_cast<std::size_t>(10 * round + 5), "a" + std::to_string(round));
    pair.a->prepare_fetch();
    const vault::bench::Served run = vault::bench::served_ms(fakes, [&] { pair.a->run("merged"); });
    pair.b->run("downloaded");
    ++round;
    return run;
  };
  (void)ours();  // warm-up
  vault::bench::Served best{1e300, 0};
  double theirs = 1e300;
  for (int i = 0; i < 3; ++i) {
    const vault::bench::Served one = ours();
    if (one.own() < best.own()) best = one;
    theirs = std::min(theirs, theirs_ms());
  }
  // The peer did merge: the changed titles are in the target.
  if (run({peer.cli, "export", "-q", "--no-password", "-k", peer.key.string(), "-f", "xml",
           (dir / "target.kdbx").string()},
          dir, dir / "merged.xml") != 0)
    die("keepassxc-cli export", "target.kdbx");
  const std::string merged = read_file(dir / "merged.xml");
  std::size_t changed = 0;
  for (std::size_t at = merged.find("(已改)"); at != std::string::npos; at = merged.find("(已改)", at + 1)) ++changed;
  if (changed < static_cast<std::size_t>(kEntries / 10)) die("keepassxc-cli merge", "the changes are not in the target");

  vault::bench::print_served("merge_run_10k_1000_changed", best);
  std::printf("BENCH keepassxc_cli_merge_10k_1000_changed %.2f ms\n", theirs);
  std::printf("RATIO merge_run_vs_keepassxc_merge %.3f\n", best.own() / theirs);
}

// A generic CSV of 256 columns and 100,000 records, most fields empty (about 27 MB, a comma
// per field): the shape in which per-value overhead weighs most against the file's size.
std::string wide_csv() {
  std::string header = "title,username,password";
  for (std::size_t c = 3; c < kCsvColumns; ++c) header += ",extra" + std::to_string(c);
  header += "\r\n";
  const std::string empty_tail(kCsvColumns - 4, ',');
  std::string text;
  text.reserve(header.size() + kCsvRows * (kCsvColumns + 40));
  text += header;
  for (std::size_t r = 0; r < kCsvRows; ++r) {
    const std::string id = std::to_string(r);
    text += "e" + id + ",u" + id + ",p" + id + "," + (r % 4 == 0 ? "x" : "") + empty_tail + "\r\n";
  }
  return text;
}

void bench_csv_memory() {
  const auto peak = testing::peak_growth_in_child(wide_csv, [](std::string_view text) {
    auto parsed = parse_import_source(ImportSource::generic_csv, text);
    return parsed ? std::to_string(parsed->rows.size()) : parsed.error();
  });
  if (!peak || peak->answer != std::to_string(kCsvRows)) die("csv child", peak ? peak->answer : "");
  std::fprintf(stderr, "generic CSV: %zu columns, %zu records, %.2f MB\n", kCsvColumns, kCsvRows,
               peak->input_bytes / 1e6);
  std::printf("BENCH import_csv_256x100k_peak_growth %.1f MB\n", peak->bytes / 1e6);
  std::printf("RATIO import_csv_peak_memory_vs_file %.2f\n",
              static_cast<double>(peak->bytes) / static_cast<double>(peak->input_bytes));
}

// Bitwarden files of the preview's largest size, 64 MiB, made of empty objects: as items (too
// many: refused), under a key the reader does not know (accepted). The peak is the child's whole
// resident size, the text included.
void bench_bitwarden_memory() {
  const std::pair<const char*, const char*> shapes[] = {{"empty_items", R"({"items":[)"},
                                                        {"unknown_key", R"({"items":[],"x":[)"}};
  for (const auto& [name, head] : shapes) {
    const auto peak = testing::peak_growth_in_child(
        [head = std::string(head)] {
          constexpr std::size_t kBytes = 64 << 20;
          std::string text = head;
          text.reserve(kBytes);
          while (text.size() + 3 + 4 <= kBytes) text += "{},";
          return text + "{}]}";
        },
        [](std::string_view text) {
          const auto started = std::chrono::steady_clock::now();
          auto parsed = parse_import_source(ImportSource::bitwarden_json, text);
          const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
          char word[64];
          std::snprintf(word, sizeof word, "%s/%.0fms/%zukB", parsed ? "accepted" : parsed.error().c_str(), ms,
                        testing::status_kib("VmHWM:"));
          return std::string(word);
        });
    if (!peak) die("bitwarden child", name);
    std::fprintf(stderr, "Bitwarden %s: %.2f MB, %s\n", name, peak->input_bytes / 1e6, peak->answer.c_str());
    const std::size_t peak_kib = std::strtoull(peak->answer.substr(peak->answer.rfind('/') + 1).c_str(), nullptr, 10);
    std::printf("BENCH import_bitwarden_64mib_%s_peak %.1f MB\n", name, peak_kib * 1024 / 1e6);
    std::printf("BENCH import_bitwarden_64mib_%s_peak_growth %.1f MB\n", name, peak->bytes / 1e6);
  }
}

}  // namespace

// Rows against a vault of as many records: every other row is a record of the vault again (under
// other letter case and a trailing slash), the rest are new sites of the same few users.
struct DuplicatesFixture {
  std::vector<vault::Record> records;
  WipedVector<ImportRow> rows;
};

DuplicatesFixture duplicates_fixture(int n) {
  DuplicatesFixture f;
  f.records.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    vault::Record& r = f.records[static_cast<std::size_t>(i)];
    r.id = "r" + std::to_string(i);
    r.title = "Site " + std::to_string(i);
    r.fields = {{"url", "https://s" + std::to_string(i) + ".example.com/login"},
                {"username", "user" + std::to_string(i % 50) + "@mail.example"},
                {"password", "pw-" + std::to_string(i)}};
  }
  f.rows.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    ImportRow& row = f.rows[static_cast<std::size_t>(i)];
    const int site = i % 2 == 0 ? i : n + i;
    row.source_label = "Chrome CSV";
    row.source_id = WipedString("row:" + std::to_string(i + 1));
    row.title = WipedString("Site " + std::to_string(site));
    row.url = WipedString("HTTPS://S" + std::to_string(site) + ".example.com/login/");
    row.username = WipedString("user" + std::to_string(i % 50) + "@mail.example");
    row.password = WipedString("pw-" + std::to_string(i % 3 == 0 ? -i : i));
  }
  return f;
}

double duplicates_run_ms(const DuplicatesFixture& f) {
  const std::string hash(64, 'a');
  std::size_t found = 0;
  const double ms = timing::ms_of([&] {
    ImportDuplicateIndex index(f.records);
    for (std::size_t i = 0; i < f.rows.size(); ++i) found += index.find(i, f.rows[i], hash) ? 1 : 0;
  });
  if (found != f.rows.size()) die("duplicates", "every row should match a record");
  return ms;
}

void bench_duplicates() {
  const DuplicatesFixture small_fixture = duplicates_fixture(1'000);
  const DuplicatesFixture large_fixture = duplicates_fixture(10'000);
  // The best of several runs, as the least disturbed by other load; the two sizes take turns, so
  // a burst of load elsewhere does not fall on one of them only.
  double small = 0, large = 0;
  for (int run = 0; run < 15; ++run) {
    const double s = duplicates_run_ms(small_fixture);
    const double l = duplicates_run_ms(large_fixture);
    small = run == 0 ? s : std::min(small, s);
    large = run == 0 ? l : std::min(large, l);
  }
  std::printf("BENCH duplicates_1k %.2f ms\n", small);
  std::printf("BENCH duplicates_10k %.2f ms\n", large);
  std::printf("RATIO duplicates_10k_vs_1k %.2f\n", large / small);
}

int main() {
  tessaryn::tune_allocator();  // as the program does at start
  char pattern[] = "/tmp/tessaryn-import-bench-XXXXXX";
  const char* base = ::mkdtemp(pattern);
  if (base == nullptr) die("mkdtemp", pattern);
  const fs::path dir(base);
  // First, while this process is small: the children start as copies of it.
  bench_csv_memory();
  bench_bitwarden_memory();
  if (const auto peer = keepassxc_peer(dir)) {
    bench_keepass_xml(*peer);
    bench_merge_vs_keepassxc(*peer);
  }
  bench_duplicates();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
