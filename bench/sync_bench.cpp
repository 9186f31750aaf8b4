// Cost of the three-way merge as the vault grows and as more of it changes, against reading the
// three documents alone, and what change recording adds to a commit. The merge should stay linear
// in the size of the vault. The fetch, the merge run and the automatic rounds talk to the fakes in
// their own process (sync_world.hpp): each prints our own time (the RATIO lines use it), the wall
// time and the server's share of it.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/process.hpp"
#include "fakes/totp.hpp"
#include "sync/automatic_sync.hpp"
#include "sync/install.hpp"
#include "sync/record.hpp"
#include "sync/run.hpp"
#include "sync/server_client.hpp"
#include "sync/upload.hpp"
#include "sync_merge/merge.hpp"
#include "sync_merge/recording.hpp"
#include "timing_support.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/document.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/container.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/store_context.hpp"
#include "sync_world.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::vault;
using nlohmann::json;

const FixedClock kClock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};

// The record entities and one section of a document, with the metadata its edits recorded.
struct Side {
  json categories;
  json entities;
  SyncMetadata metadata;
};

Side side_of(VaultData doc) {
  Side s;
  s.categories = std::move((*sync::tracked_sections(doc))[0]);
  s.entities = *sync::record_entity_values(doc);
  return s;
}

// Changes `percent` of the records (every k-th one from `offset`), recording the edits.
Side edited(const Side& base, int percent, std::size_t offset, const char* device) {
  Side s = base;
  const std::size_t n = s.entities.size();
  const std::size_t changed = n * static_cast<std::size_t>(percent) / 100;
  const std::size_t step = changed == 0 ? n : n / changed;
  for (std::size_t k = 0, i = offset % step; k < changed && i < n; ++k, i += step)
    s.entities[i]["record"]["title"] = std::string(device) + "-" + std::to_string(i);
  sync::stamp_local_changes(base.entities, s.entities, std::string(sync::kRecordEntitiesPath), s.metadata, device,
                            kClock);
  return s;
}

struct MergeCase {
  Side base, local, remote;
};

MergeCase merge_case(std::size_t records, int percent) {
  MergeCase c;
  c.base = side_of(bench::make_realistic_vault(records));
  c.local = edited(c.base, percent, 0, "local");
  c.remote = edited(c.base, percent, 1, "remote");
  return c;
}

void merge_once(const MergeCase& c) {
  const sync::MergeEvidence evidence(c.base.metadata, c.local.metadata, c.remote.metadata);
  json categories = sync::merge_sync_values(c.base.categories, c.local.categories, c.remote.categories,
                                            "/categories", evidence);
  json entities = sync::merge_sync_values(c.base.entities, c.local.entities, c.remote.entities,
                                          std::string(sync::kRecordEntitiesPath), evidence);
  SyncMetadata merged = sync::merge_sync_metadata(c.local.metadata, c.remote.metadata);
  if (entities.size() != c.base.entities.size() || merged.field_versions.empty()) std::abort();
}

double merge_ms(const MergeCase& c) {
  return timing::median_ms(7, [&] { merge_once(c); });
}

double merge_once_ms(const MergeCase& c) {
  return timing::ms_of([&] { merge_once(c); });
}

// A created vault of `records` records on disk, unlocked, with or without the recording hook.
struct CommitWorld {
  std::filesystem::path root;
  std::unique_ptr<StoreContext> ctx;
  VaultState state;

  CommitWorld(const std::filesystem::path& at, std::size_t records) : root(at), ctx(StoreContext::for_root(at)) {
    ctx->env.new_kdf_params = KdfParams{64, 1, 1};
    const SecretString password("Correct-Horse-Battery-9");
    if (!create_vault(password, "vault.enc", *ctx)) timing::die_in("sync", "create", at.string());
    if (!unlock_vault(state, password, "vault.enc", *ctx)) timing::die_in("sync", "unlock", at.string());
    with_session([&](VaultSession& s) {
      VaultData big = bench::make_realistic_vault(records);
      big.vault_id = s.data.vault_id;
      s.data = std::move(big);
    });
    if (!save_vault(state, *ctx)) timing::die_in("sync", "save", at.string());
  }
  template <typename F>
  void with_session(F&& f) {
    auto guard = state.session.lock();
    f(***guard);
  }
  // One field of one record changed and committed.
  double one_edit_ms(int round) {
    return timing::ms_of([&] {
      with_session([&](VaultSession& s) {
        s.data.records[static_cast<std::size_t>(round) % s.data.records.size()].title = "edit " + std::to_string(round);
        if (!commit_vault_change(s, *ctx)) timing::die_in("sync", "commit", root.string());
      });
    });
  }
};


}  // namespace

int main() {
  tessaryn::tune_allocator();  // as the program does at start
  const auto root = std::filesystem::temp_directory_path() / ("tessaryn-sync-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);

  const MergeCase c1 = merge_case(10'000, 1);
  const MergeCase c10 = merge_case(10'000, 10);
  const MergeCase c100 = merge_case(10'000, 100);
  const MergeCase small = merge_case(1'000, 10);
  const double m1 = merge_ms(c1), m100 = merge_ms(c100);
  // The 10k and the 1k merge in turns, which goes first alternating, so the ratio compares the two
  // on the same machine rather than on whatever load each met alone.
  std::vector<double> tens, ones;
  merge_once(c10);
  merge_once(small);
  for (int pair = 0; pair < 9; ++pair) {
    if (pair % 2 == 0) tens.push_back(merge_once_ms(c10));
    ones.push_back(merge_once_ms(small));
    if (pair % 2 == 1) tens.push_back(merge_once_ms(c10));
  }
  const double m10 = timing::median(tens), m_small = timing::median(ones);
  std::printf("BENCH merge_10k_1pct %.2f ms\n", m1);
  std::printf("BENCH merge_10k_10pct %.2f ms\n", m10);
  std::printf("BENCH merge_10k_100pct %.2f ms\n", m100);
  std::printf("BENCH merge_1k_10pct %.2f ms\n", m_small);
  std::printf("RATIO merge_10k_vs_1k %.2f\n", m10 / m_small);

  // Reading the three documents' JSON alone, against the merge of the same sizes.
  std::vector<WipedString> texts;
  for (std::uint64_t seed : {7, 8, 9}) texts.push_back(write_vault_data_json(bench::make_realistic_vault(10'000, seed)));
  const double read = timing::median_ms(7, [&] {
    for (const WipedString& t : texts)
      if (!read_vault_data_a(std::string_view(t.data(), t.size()))) std::abort();
  });
  std::printf("BENCH read_three_10k %.2f ms\n", read);
  std::printf("RATIO merge_vs_read_three_10k %.2f\n", m10 / read);

  // A one-field edit at 10k records, with and without recording, alternating in one run.
  CommitWorld world(root / "commit", 10'000);
  std::vector<double> with, without;
  sync::install_change_recording(*world.ctx);
  const auto record = world.ctx->hooks.sync.record_changes;
  // The program records at every commit, so a recorded commit follows a recorded one: after each
  // commit without the hook, one recorded commit (not timed) takes the place of the one before.
  for (int round = 0; round < 12; ++round) {
    world.ctx->hooks.sync.record_changes = record;
    (void)world.one_edit_ms(3 * round);
    const double a = world.one_edit_ms(3 * round + 1);
    world.ctx->hooks.sync.record_changes = {};
    const double b = world.one_edit_ms(3 * round + 2);
    if (round < 2) continue;  // warm-up
    with.push_back(a);
    without.push_back(b);
  }
  // What recording must do at the least: open and read the last written document.
  double open_ms = 0, parse_ms = 0;
  world.with_session([&](VaultSession& s) {
    open_ms = timing::median_ms(5, [&] { (void)open_vault_with_key(s.file, s.vault_key.span()); });
    const auto text = open_vault_with_key(s.file, s.vault_key.span());
    parse_ms = timing::median_ms(5, [&] { (void)read_vault_data_a(text->view()); });
  });
  std::printf("BENCH open_last_envelope_10k %.2f ms\n", open_ms);
  std::printf("BENCH read_last_document_10k %.2f ms\n", parse_ms);
  std::printf("BENCH commit_10k_with_recording %.2f ms\n", timing::median(with));
  std::printf("BENCH commit_10k_without_recording %.2f ms\n", timing::median(without));
  std::printf("RATIO commit_with_recording_vs_without %.2f\n", timing::median(with) / timing::median(without));

  // The current vault fetched from the fakes, read and checked (Base64 decoded, its size and
  // SHA-256 compared), against decoding and hashing the same bytes alone.
  std::string file_bytes;
  world.with_session([&](VaultSession& s) {
    std::ifstream in(s.path, std::ios::binary);
    file_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  {
    bench::FakesProcess services;
    const std::vector<std::uint8_t> secret{1, 2, 3};
    services.seed_totp_secret("bench", secret);
    services.seed_file("bench", "vault", file_bytes);
    const auto tokens = services.seed_device("bench", "vault", "bench-device");
    const sync::SyncConnection connection = bench::fake_connection(services, "bench", "vault", tokens.second);
    const sync::SyncCallEnv call;
    auto check = [&](const sync::ServerEncryptedVaultDownload& download) {
      auto bytes = base64_decode(download.ciphertext_base64);
      if (!bytes || static_cast<std::int64_t>(bytes->size()) != download.size_bytes) std::abort();
      if (hex_encode(sha256(*bytes)) != download.sha256_hash) std::abort();
    };
    std::vector<bench::Served> fetches;
    for (int i = 0; i <= 9; ++i) {
      services.prepare_vault_get("bench", "vault", tokens.second);
      const bench::Served one = bench::served_ms(services, [&] {
        auto download = sync::fetch_server_vault(connection, call);
        if (!download) timing::die_in("sync", "fetch", download.error());
        check(*download);
      });
      if (i > 0) fetches.push_back(one);  // warm-up
    }
    auto once = sync::fetch_server_vault(connection, call);
    if (!once) timing::die_in("sync", "fetch", once.error());
    const double decode_ms = timing::median_ms(9, [&] { check(*once); });
    const bench::Served fetch = bench::median_of(fetches);
    bench::print_served("fetch_vault_10k", fetch);
    std::printf("BENCH decode_check_10k %.2f ms\n", decode_ms);
    std::printf("RATIO fetch_vault_10k_vs_decode %.2f\n", fetch.own() / decode_ms);

    // What one upload of the 10k vault sends (the request body: Base64 inside JSON) against the file.
    sync::VaultUpload upload;
    upload.text = file_bytes;
    const std::string digest = hex_encode(sha256(text_bytes(file_bytes)));
    upload.digest = digest;
    upload.version_tag = "2025-01-01T00:00:00Z";
    const std::string code = fakes::totp_code_at_ms(secret, services.now_ms());
    upload.totp_code = code;
    const auto replica = [](std::string_view) -> Result<std::string> { return std::string("bench-replica"); };
    auto uploaded = sync::upload_sync_vault(connection, upload, replica, call);
    if (!uploaded) timing::die_in("sync", "upload", uploaded.error());
    std::size_t sent = 0;
    for (const auto& r : services.control("/requests"))
      if (r.at("method") == "POST") sent = r.at("body").get_ref<const std::string&>().size();
    std::printf("RATIO upload_bytes_vs_file %.3f\n", static_cast<double>(sent) / static_cast<double>(file_bytes.size()));
  }

  // The whole merge run at 10k records, 10% changed on each side: fetch, checks, decrypt, merge,
  // seal, write, upload and answer check; against the pure merge. Then the peak resident memory
  // one more such run adds, against the size of the document's text.
  {
    bench::FakesProcess fakes;
    bench::SyncedPair pair(fakes, root / "merge", 10'000);
    bench::SyncBenchDevice& a = *pair.a;
    bench::SyncBenchDevice& b = *pair.b;
    const auto round_to_merge = [&](int round) {
      a.edit(10, 0, "a" + std::to_string(round));
      b.edit(10, 1, "b" + std::to_string(round));
      b.run("uploaded");
      a.prepare_fetch();
      a.stage_lines.clear();
    };
    // Nine measured rounds: their median holds still on a busy machine where five did not. The
    // pure merge is timed in turn with them, each after one of the other device's runs as each
    // merge run is, so the ratio compares the two under one load.
    constexpr int kRounds = 10;
    std::vector<bench::Served> runs;
    std::vector<double> merges;
    for (int round = 0; round < kRounds; ++round) {
      if (round > 0) merges.push_back(merge_once_ms(c10));
      round_to_merge(round);
      const bench::Served one = bench::served_ms(fakes, [&] { a.run("merged"); });
      if (round > 0) runs.push_back(one);  // warm-up
      b.run("downloaded");
    }
    const bench::Served run = bench::median_of(runs);
    const double m10_beside = timing::median(merges);
    bench::print_served("merge_run_10k_10pct", run);
    std::printf("BENCH merge_10k_10pct_beside_runs %.2f ms\n", m10_beside);
    std::printf("RATIO merge_run_vs_merge_10k %.2f\n", run.own() / m10_beside);
    // Where the last merge run spent its time, stage by stage.
    const std::vector<std::string> stages = a.stage_lines;

    round_to_merge(kRounds);
    std::size_t document = 0;
    a.with_session([&](VaultSession& s) { document = write_vault_data_json(s.data).size(); });
    const std::size_t before = timing::reset_peak_resident("sync");
    a.run("merged");
    const std::size_t growth = timing::peak_resident_bytes("sync") - before;
    std::printf("BENCH document_10k %.2f MB\n", static_cast<double>(document) / 1e6);
    std::printf("BENCH merge_run_10k_peak_growth %.1f MB\n", static_cast<double>(growth) / 1e6);
    std::printf("RATIO merge_run_peak_memory_vs_document %.2f\n",
                static_cast<double>(growth) / static_cast<double>(document));
    for (const std::string& line : stages) std::printf("%s", line.c_str());
  }

  // The automatic run at 10k records: a round that finds both sides equal (snapshot, work copy,
  // fetch and check, the control-only commit) against the fetch and check alone, and a round that
  // downloads another device's change and commits it.
  {
    bench::FakesProcess fakes;
    bench::SyncedPair pair(fakes, root / "auto", 10'000);
    bench::SyncBenchDevice& a = *pair.a;
    bench::SyncBenchDevice& b = *pair.b;
    ThreadPool pool(1, "bench-auto");
    const auto flights = sync::SyncFlights::create();
    const sync::AutoSyncHooks hooks;
    const auto auto_round = [&](bench::SyncBenchDevice& d, std::string_view expect) {
      auto got = sync::server_sync_auto(d.state, "", pool, *flights, *d.ctx, *d.env, hooks);
      if (!got) timing::die_in("sync", "automatic run", got.error());
      if (got->status != expect) timing::die_in("sync", "automatic run status", got->status);
    };
    std::vector<bench::Served> unchanged_runs, fetch_runs, download_runs;
    sync::SyncConnection own;
    a.with_session([&](VaultSession& s) { own = s.data.server_sync; });
    std::vector<std::string> unchanged_stages;
    // The unchanged round and the fetch and check alone take turns; each is tens of milliseconds
    // beside the fakes' process on the same cores, so many pairs make the medians steady.
    constexpr int kUnchangedPairs = 25;
    for (int i = 0; i <= kUnchangedPairs; ++i) {
      a.prepare_fetch();
      a.stage_lines.clear();
      const bench::Served round = bench::served_ms(fakes, [&] { auto_round(a, "unchanged"); });
      unchanged_stages = a.stage_lines;
      a.prepare_fetch();
      const bench::Served fetch = bench::served_ms(fakes, [&] {
        auto download = sync::fetch_server_vault(own, a.env->call);
        if (!download) timing::die_in("sync", "fetch", download.error());
        if (!sync::verify_server_ciphertext(*download)) timing::die_in("sync", "verify", "");
      });
      if (i == 0) continue;  // warm-up
      unchanged_runs.push_back(round);
      fetch_runs.push_back(fetch);
    }
    for (int round = 0; round < 6; ++round) {
      b.edit(1, static_cast<std::size_t>(round), "auto" + std::to_string(round));
      b.run("uploaded");
      a.prepare_fetch();
      const bench::Served one = bench::served_ms(fakes, [&] { auto_round(a, "downloaded"); });
      if (round > 0) download_runs.push_back(one);  // warm-up
    }
    const bench::Served unchanged = bench::median_of(unchanged_runs);
    const bench::Served fetch_check = bench::median_of(fetch_runs);
    bench::print_served("auto_sync_10k_unchanged", unchanged);
    bench::print_served("auto_sync_10k_download", bench::median_of(download_runs));
    bench::print_served("fetch_check_10k", fetch_check);
    // Both parts move the same answer over the loopback, whose work the kernel charges to the
    // fakes or to us as the threads happen to run: with a second busy thread of ours (the round)
    // we are charged more of it. Each part keeps the whole move here and only the fakes' own work
    // is taken out; the figure without any of the fakes' CPU is printed beside it.
    std::printf("RATIO auto_sync_unchanged_vs_fetch_10k %.2f\n",
                unchanged.with_transfer() / fetch_check.with_transfer());
    std::printf("RATIO auto_sync_unchanged_vs_fetch_10k_server_cpu_off %.2f\n", unchanged.own() / fetch_check.own());
    // Where the last unchanged round spent its time: the run's stages, the worker, the commit.
    for (const std::string& line : unchanged_stages) std::printf("%s", line.c_str());
  }

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
