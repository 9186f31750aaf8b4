#include "sync/automatic_sync.hpp"

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include "common/encoding.hpp"
#include "common/secret.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/merge_base.hpp"
#include "sync/perf.hpp"
#include "sync/run.hpp"
#include "sync/server_client.hpp"
#include "sync/upload.hpp"
#include "vault/store/commit.hpp"
#include "vault/codec/readers.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/container.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::sync {
namespace {

namespace status = vault::sync_status;

bool refused_token(const Result<ServerSyncOutcome>& run) {
  return !run && (run.error() == kDeviceSyncCredentialRequired || run.error() == kFetchAuthFailed);
}

// The statuses after which both sides hold the same vault, so the document is the next merge base.
bool both_sides_equal(std::string_view outcome_status) {
  return outcome_status == "unchanged" || outcome_status == "uploaded" ||
         outcome_status == status::schema_rollout_waiting || outcome_status == "downloaded" ||
         outcome_status == "merged";
}

// The work copy and the ".previous" an install into it left beside it.
void remove_work_copy(const std::string& path, const vault::StoreContext& ctx) {
  if (path.empty()) return;
  (void)ctx.env.files->remove(path);
  (void)ctx.env.files->remove(vault::previous_file_path(path));
}

// The live session was written since the snapshot: its sync is pending again.
Status mark_live_stale(vault::VaultSession& live, const SyncEnv& env) {
  mark_server_sync_pending(live.data);
  if (auto st = refresh_device_sync_state(env.store, live.data); !st) return st;
  return fail(Error(vault::kSnapshotStale));
}

// The new bytes of a run that installed a downloaded or merged vault into the work copy.
Result<std::optional<WipedBytes>> new_work_copy_bytes(const AutoSyncWorkerResult& worker,
                                                      const vault::StoreContext& ctx) {
  if (!worker.run || vault::vault_file_equals(worker.session.file, worker.snapshot_file)) return std::nullopt;
  auto bytes = vault::read_vault_file_bytes(worker.work_copy, ctx.env);
  if (!bytes || !envelope_read_back_equal_to(worker.session.file)(bytes_text(*bytes)))
    return fail(Error(kAutoSyncCommitFailed));
  return std::optional<WipedBytes>(std::move(*bytes));
}

// The new bytes over the live file and its anchor; when the anchor cannot follow, the original is
// put back (with its own anchor), so file, anchor and the session left as it was agree.
Status write_live_file(const vault::VaultSession& live, std::span<const std::uint8_t> bytes,
                       const vault::VaultFile& envelope, const vault::StoreContext& ctx) {
  auto original = vault::read_vault_file_bytes(live.path, ctx.env);
  if (!original) return fail(Error(kAutoSyncCommitFailed));
  if (!vault::install_file_checked(live.path, bytes, envelope_read_back_equal_to(envelope), ctx.env))
    return fail(Error(kAutoSyncCommitFailed));
  if (vault::write_rollback_anchor(live.path, envelope, vault::hex_digest32(bytes), ctx.env)) return ok();
  (void)restore_original_after_failed_install(live.path, *original, live.file, ctx);
  return fail(Error(kAutoSyncCommitFailed));
}

// The commit of a run that found both sides equal and left the file as it was: the settings only,
// in memory, and the merge base.
Status commit_control_only(vault::VaultState& state, const AutoSyncWorkerResult& worker,
                           const vault::StoreContext& ctx, const SyncEnv& env, std::string_view vault_ref) {
  const auto began = env.perf.start();
  const vault::VaultData& worker_doc = worker.session.data;
  auto copy = vault::require_current_unlocked_vault(state, worker.snapshot_file,
                                                    [&](vault::VaultSession& live) -> Result<vault::VaultData> {
                                                      vault::VaultData doc = live.data;
                                                      copy_sync_settings_into_session(doc, worker_doc);
                                                      return doc;
                                                    });
  remove_work_copy(worker.work_copy, ctx);
  if (!copy) return fail(copy.error());
  // The worker's key is the live session's: the copy was made of the envelope it still holds.
  if (auto st = save_merge_base(env.store, worker.snapshot_file.vault_id, *copy, worker.session.vault_key.span()); !st)
    return st;
  auto applied = vault::require_unlocked_vault(state, [&](vault::VaultSession& live) -> Status {
    if (!vault::vault_file_equals(live.file, worker.snapshot_file)) return mark_live_stale(live, env);
    copy_sync_settings_into_session(live.data, worker_doc);
    return ok();
  });
  if (!applied) return applied;
  log_sync_perf(env.perf, "commit_control_only", vault_ref, began);
  return ok();
}

// What a round needs of the session to find out whether both sides already hold the same file:
// no copy of the document, and the key stays in the session.
struct RoundProbe {
  std::string path;
  vault::VaultFile file;
  SyncConnection connection;
  vault::VaultData settings;  // only its sync settings and the remote backup target are set
  std::string vault_ref;
  // `file` as a checked text is recorded (its identity: envelope_identity), worked out by the
  // round off the session lock.
  CheckedEnvelope checked;
};

// `file` as CheckedEnvelope records it; its ciphertexts are set aside, not copied, while the rest
// of it is.
CheckedEnvelope checked_envelope(vault::VaultFile& file, std::string identity) {
  struct SetAside {
    vault::VaultFile& file;
    std::string ciphertext = std::move(file.ciphertext);
    std::string data_ciphertext = std::move(file.data_ciphertext);
    ~SetAside() {
      file.ciphertext = std::move(ciphertext);
      file.data_ciphertext = std::move(data_ciphertext);
    }
  } aside{file};
  file.ciphertext.clear();
  file.data_ciphertext.clear();
  return CheckedEnvelope{std::move(identity), file};
}

// The local file's bytes, found to be the session's envelope: parsed here, or known to be by the
// digest of a text a round of this process parsed before (`known_digest`); and their digest.
struct LocalFile {
  WipedBytes bytes;
  std::string digest;
  std::optional<std::string> known_digest;
};

// Fetch and check the server copy; the settings marked in step when it is the local file itself.
// Nothing when the round has more to do (or cannot tell): the whole round then runs as before.
std::optional<ServerSyncOutcome> unchanged_round(RoundProbe& probe, SyncFlights& flights, ThreadPool& pool,
                                                 const vault::StoreContext& ctx, const SyncEnv& env,
                                                 const FetchedVault& fetched) {
  const Clock& clock = *ctx.env.clock;
  const auto round_began = env.perf.start();
  // The local file is read and checked while the server answers: neither needs the other until
  // the two are compared. Without a thread to spare it runs at get().
  std::future<std::optional<LocalFile>> local_check =
      std::async(std::launch::async | std::launch::deferred, [&probe, &flights, &ctx]() -> std::optional<LocalFile> {
        probe.checked = checked_envelope(probe.file, vault::envelope_identity(probe.file));
        auto local = vault::read_vault_file_bytes(probe.path, ctx.env);
        if (!local) return std::nullopt;
        LocalFile out{std::move(*local), {}, flights.checked_text_digest(probe.file.vault_id, probe.checked)};
        // The file on disk must still be the session's, as the work copy's check makes sure. Text
        // already known to be it is told by its digest below: parsing 10 MB again every round
        // would prove nothing more.
        if (!out.known_digest && !envelope_read_back_equal_to(probe.file)(bytes_text(out.bytes))) return std::nullopt;
        out.digest = vault::hex_digest32(out.bytes);
        return out;
      });

  auto began = env.perf.start();
  auto download = fetch_server_vault(probe.connection, env.call);
  // Whatever it is, the rest of the round works with this answer.
  const auto hand_on = [&] {
    *fetched = std::move(download);
    return std::nullopt;
  };
  if (!download) return hand_on();
  log_sync_perf(env.perf, "remote_fetch", probe.vault_ref, began);
  began = env.perf.start();
  // The server's bytes are compared with the local file, hashed while the server answered: byte
  // for byte the same, they have its digest, which the announced hash is then checked against.
  // Both are ciphertext; the server's are compared as they are decoded, never held whole.
  std::optional<LocalFile> local = local_check.get();
  if (!local) return hand_on();
  log_sync_perf(env.perf, "local_read_check", probe.vault_ref, round_began);
  const bool same = download->size_bytes >= 0 &&
                    static_cast<std::uint64_t>(download->size_bytes) == local->bytes.size() &&
                    base64_equals(trim_white_space(download->ciphertext_base64), local->bytes);
  // The local file's bytes go (their buffer is wiped, a millisecond for 14 MB) once this task is
  // done, on the pool, while the round commits.
  pool.post([gone = std::exchange(local->bytes, {})] {});
  if (!same || !ascii_iequals(local->digest, download->sha256_hash)) return hand_on();
  const std::string& local_digest = local->digest;
  if (local->known_digest) {
    if (*local->known_digest != local_digest) return hand_on();
  } else {
    flights.text_checked(probe.file.vault_id, probe.checked, local_digest);
  }
  log_sync_perf(env.perf, "remote_verify", probe.vault_ref, began);

  // Byte for byte the local file: its generation is the session envelope's.
  const std::uint64_t generation = probe.file.generation;
  vault::ServerSyncSettings& settings = probe.settings.server_sync;
  mark_server_synced(settings, download->version_tag, local_digest, local_digest, status::synced, clock);
  note_synced_generation(settings, generation);
  probe.settings.backup_settings.remote.pending = false;
  ServerSyncOutcome outcome = build_sync_outcome("unchanged", kRunUnchangedMessage, download->version_tag,
                                                 local_digest, local_digest, download->updated_at, clock);
  outcome.local_generation = generation;
  outcome.remote_generation = generation;
  // Kept for the whole run, should the marks not be stored at commit.
  *fetched = std::move(download);
  return outcome;
}

// The control-only commit of a round found unchanged without a copy of the session: the merge
// base is stored only when the vault's base is not already this envelope's document. The marks
// go to the device state while the live file is compared; false when they could not be stored,
// and the round is then left to the whole run.
Result<bool> commit_unchanged_round(vault::VaultState& state, const RoundProbe& probe, SyncFlights& flights,
                                    const SyncEnv& env) {
  const auto began = env.perf.start();
  std::future<bool> marks_stored = std::async(std::launch::async | std::launch::deferred, [&] {
    return static_cast<bool>(mirror_sync_settings_to_device_state(env.store, probe.settings));
  });
  const std::string_view vault_id = probe.file.vault_id;
  if (!flights.holds_base(vault_id, probe.checked.identity)) {
    struct BaseCopy {
      vault::VaultData doc;
      SecretBytes key;  // the base is sealed under the vault key too
    };
    auto copy = vault::require_current_unlocked_vault(state, probe.file,
                                                      [&](vault::VaultSession& live) -> Result<BaseCopy> {
                                                        BaseCopy out{live.data, live.vault_key.bytes_copy()};
                                                        copy_sync_settings_into_session(out.doc, probe.settings);
                                                        return out;
                                                      });
    if (!copy) return fail(copy.error());
    if (auto st = save_merge_base(env.store, vault_id, copy->doc, copy->key.span()); !st) return fail(st.error());
    flights.base_stored(vault_id, probe.checked.identity);
  }
  auto applied = vault::require_unlocked_vault(state, [&](vault::VaultSession& live) -> Result<bool> {
    const bool same = vault::vault_file_equals(live.file, probe.file);
    // A stale session writes its own device state: after the marks, never beside them.
    const bool marked = marks_stored.get();
    if (!same) return fail(mark_live_stale(live, env).error());
    if (!marked) return false;
    copy_sync_settings_into_session(live.data, probe.settings);
    return true;
  });
  if (!applied || !*applied) return applied;
  log_sync_perf(env.perf, "commit_control_only", probe.vault_ref, began);
  return true;
}

}  // namespace

void copy_sync_settings_into_session(vault::VaultData& target, const vault::VaultData& source) {
  target.server_sync = source.server_sync;
  target.backup_settings.remote.pending = source.backup_settings.remote.pending;
}

Result<AutoSyncWorkerResult> run_automatic_sync_worker(vault::VaultSession snapshot, std::string_view backup_dir,
                                                       const vault::StoreContext& ctx, const SyncEnv& env,
                                                       const AutoSyncHooks& hooks) {
  AutoSyncWorkerResult out;
  out.snapshot_file = snapshot.file;
  const std::filesystem::path live(snapshot.path);
  if (live.parent_path().empty()) return fail(Error(kAutoSyncSnapshotFailed));
  const std::string work_copy = (live.parent_path() / vault::sync_work_copy_name(new_uuid_v4(*ctx.env.random))).string();
  auto bytes = vault::read_vault_file_bytes(snapshot.path, ctx.env);
  if (!bytes) return fail(Error(kAutoSyncSnapshotFailed));
  // Refused when the file on disk is no longer the snapshot's: the run would sync another version.
  if (!vault::install_file_checked(work_copy, *bytes, envelope_read_back_equal_to(out.snapshot_file), ctx.env))
    return fail(Error(kAutoSyncSnapshotFailed));
  out.work_copy = work_copy;
  snapshot.work_copy_of = std::exchange(snapshot.path, work_copy);

  out.run = run_server_sync(snapshot, backup_dir, false, ctx, env);
  if (refused_token(out.run) && hooks.verify_device) {
    if (auto checked = hooks.verify_device(snapshot, env.call.cancel, &out.checked_vault_id); checked)
      out.run = run_server_sync(snapshot, backup_dir, false, ctx, env);
    else
      out.run = fail(checked.error());
  }
  if (!out.run) {
    mark_server_sync_pending(snapshot.data);
    (void)refresh_device_sync_state(env.store, snapshot.data);
  }
  out.session = std::move(snapshot);
  return out;
}

Status commit_automatic_sync(vault::VaultState& state, AutoSyncWorkerResult& worker, const vault::StoreContext& ctx,
                             const SyncEnv& env) {
  auto new_bytes = new_work_copy_bytes(worker, ctx);
  if (!new_bytes) return fail(new_bytes.error());
  return vault::require_unlocked_slot(state, [&](std::optional<vault::VaultSession>& slot) -> Status {
    vault::VaultSession& live = *slot;
    if (!vault::vault_file_equals(live.file, worker.snapshot_file)) return mark_live_stale(live, env);
    vault::VaultData& worker_doc = worker.session.data;
    if (!worker.run) {
      live.data.server_sync.status = worker_doc.server_sync.status;
      live.data.backup_settings.remote.pending = worker_doc.backup_settings.remote.pending;
      return refresh_device_sync_state(env.store, live.data);
    }
    if (!vault::vault_file_equals(worker.session.file, worker.snapshot_file)) {
      if (!*new_bytes) return fail(Error(kAutoSyncCommitFailed));
      if (auto st = write_live_file(live, **new_bytes, worker.session.file, ctx); !st) return st;
    }
    // This device's drafts, sign-in history and health findings stay the live session's own.
    worker_doc.drafts = live.data.drafts;
    worker_doc.login_history = live.data.login_history;
    worker_doc.password_health = live.data.password_health;
    worker.session.path = live.path;
    worker.session.work_copy_of.clear();
    vault::discard_session(slot);
    slot.emplace(std::move(worker.session));
    vault::VaultSession& next = *slot;
    if (auto st = vault::refresh_work_database(ctx.locations().data_dir, next, next.path, *ctx.env.clock); !st)
      return st;
    // The round's header (a password changed elsewhere) is the live file's now.
    if (auto st = vault::record_session_key_header(next, ctx); !st) return st;
    if (both_sides_equal(worker.run->status))
      if (auto st = save_merge_base(env.store, next.file.vault_id, next.data, next.vault_key.span()); !st) return st;
    return ok();
  });
}

Result<ServerSyncOutcome> server_sync_auto(vault::VaultState& state, std::string_view backup_dir, ThreadPool& pool,
                                           SyncFlights& flights, const vault::StoreContext& ctx, const SyncEnv& env,
                                           const AutoSyncHooks& hooks) {
  // First only what tells whether the round has anything to do; the whole session is copied only
  // when it has.
  std::string flight_key;
  auto probe = vault::require_unlocked_vault(state, [&](vault::VaultSession& live) -> Result<std::optional<RoundProbe>> {
    flight_key = std::string(trim_white_space(live.file.vault_id));
    const vault::VaultData& doc = live.data;
    if (!doc.server_sync.automatic || live.remote_ephemeral || live.is_work_copy()) return std::nullopt;
    auto connection = resolve_sync_connection(doc, env.env);
    if (!connection || trim_white_space(connection->device_sync_token).empty() ||
        trim_white_space(connection->backup_upload_token).empty())
      return std::nullopt;
    RoundProbe p;
    p.path = live.path;
    p.file = live.file;
    p.connection = std::move(*connection);
    p.settings.server_sync = doc.server_sync;
    p.settings.backup_settings.remote = doc.backup_settings.remote;
    p.vault_ref = sync_vault_ref(doc.vault_id);
    return std::optional<RoundProbe>(std::move(p));
  });
  if (!probe) return fail(probe.error());
  auto flight = flights.enter(flight_key);
  if (!flight) {
    if (flight.error() != kSyncAlreadyRunning) return fail(flight.error());
    return new_sync_outcome(kAutoSyncCoalesced, kAutoSyncCoalescedMessage, "", "", "", *ctx.env.clock);
  }
  SyncEnv round_env = env;
  round_env.call.fetched_vault = std::make_shared<std::optional<Result<ServerEncryptedVaultDownload>>>();
  if (*probe) {
    RoundProbe& p = **probe;
    const auto began = env.perf.start();
    std::optional<ServerSyncOutcome> unchanged;
    try {
      unchanged = pool.run([&] { return unchanged_round(p, flights, pool, ctx, env, round_env.call.fetched_vault); });
    } catch (...) {
      return fail(Error(kAutoSyncWorkerFailed));
    }
    if (unchanged) {
      log_sync_perf(env.perf, "worker", p.vault_ref, began);
      auto committed = commit_unchanged_round(state, p, flights, env);
      if (!committed) return fail(committed.error());
      if (*committed) return std::move(*unchanged);
    }
  }

  // The rest of the round starts from the session as the probe saw it: one written since then
  // makes the round stale, as a write during the run does.
  auto snapshot = vault::require_unlocked_vault(state, [&](vault::VaultSession& live) -> Result<vault::VaultSession> {
    if (*probe && !vault::vault_file_equals(live.file, (*probe)->file)) return fail(mark_live_stale(live, env).error());
    return vault::clone_session(live);
  });
  if (!snapshot) return fail(snapshot.error());
  // Keyed as the locked fast-forward keys its run: the envelope's vault id, trimmed (a
  // remote-assisted vault's document names another id).
  if (trim_white_space(snapshot->file.vault_id) != flight_key) return fail(Error(vault::kSnapshotStale));
  const std::string vault_id = snapshot->data.vault_id;
  const std::string vault_ref = sync_vault_ref(vault_id);
  // Whatever this round stores as the base, an unchanged round stores its own again.
  flights.base_forgotten(snapshot->file.vault_id);

  const auto began = env.perf.start();
  std::optional<Result<AutoSyncWorkerResult>> done;
  try {
    done.emplace(pool.run([&, snap = std::move(*snapshot)]() mutable {
      return run_automatic_sync_worker(std::move(snap), backup_dir, ctx, round_env, hooks);
    }));
  } catch (...) {
    return fail(Error(kAutoSyncWorkerFailed));
  }
  log_sync_perf(env.perf, "worker", vault_ref, began);
  if (!*done) return fail(done->error());
  AutoSyncWorkerResult& worker = **done;

  const bool control_only = worker.run && worker.run->status == "unchanged" &&
                            vault::vault_file_equals(worker.session.file, worker.snapshot_file);
  if (control_only) {
    if (auto st = commit_control_only(state, worker, ctx, env, vault_ref); !st) return fail(st.error());
    return std::move(*worker.run);
  }

  const auto commit_began = env.perf.start();
  auto committed = commit_automatic_sync(state, worker, ctx, round_env);
  remove_work_copy(worker.work_copy, ctx);
  if (!committed) return fail(committed.error());
  log_sync_perf(env.perf, "commit", vault_ref, commit_began);
  if (worker.run) return std::move(*worker.run);
  if (worker.run.error() != kDeviceAuthorizationRevoked || !hooks.revoked_device) return fail(worker.run.error());
  const std::string& used = worker.checked_vault_id.empty() ? vault_id : worker.checked_vault_id;
  if (auto st = hooks.revoked_device(state, used); !st) return fail(st.error());
  return fail(Error(kDeviceAuthorizationRevoked));
}

}  // namespace tessaryn::sync
