/*
 * Unlocks a remote-assisted vault file with the master password and a key share the key service
 * releases for a one-time code. Local checks come first, then the release, the opening of the
 * envelope, an upgrade of first-generation files, and the preparation of the document before it
 * becomes the session. The file hold spans all of this, and the attempt mutex keeps unlocks from
 * overlapping. Failures travel as specific texts through the steps and are mapped once at the
 * public entry.
 */
#include "remote/remote_unlock.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "common/state_errors.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "remote/device_check.hpp"
#include "remote/remote_session.hpp"
#include "sync/credentials.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/normalize.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/app_lock.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/rekey.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::remote {

namespace {

// Stands in for the device id of an attempt that carries none, and selects the matching display
// name.
constexpr std::string_view kUnboundDevice = "unbound-device";

// Turns one attempt of the service's answer into a history entry. The local credential supplies
// the device name only when its id matches; other attempts get a generic label.
vault::LoginHistoryEntry attempt_entry(const RemoteUnlockAttemptResponse& a, const RemoteUnlockReleaseResponse& answer,
                                       std::string_view vault_name, const LocalDeviceCredential* credential) {
  vault::LoginHistoryEntry e;
  e.id = a.request_id;
  e.vault_name = std::string(vault_name);
  e.device_id = a.device_id ? *a.device_id : std::string(kUnboundDevice);
  if (credential && credential->device_id == e.device_id) e.device_name = credential->device_name;
  else e.device_name = e.device_id == kUnboundDevice ? "未绑定设备" : "已绑定设备";
  e.success = a.success;
  e.auth_mode = "master_remote_totp";
  e.ip_address = trim_white_space(a.ip).empty() ? std::string("不可用") : a.ip;
  // The answer carries one region, that of the client making this request, so it is applied only
  // to attempts from the same IP. Other attempts show the unavailable text.
  e.region = a.ip == answer.client_ip && !trim_white_space(answer.client_region).empty() ? answer.client_region
                                                                                          : std::string("不可用");
  e.failure_code = a.failure_reason_code.value_or("");
  e.occurred_at = a.created_at;
  return e;
}

// Every step with its own text; the command maps them.
Result<WipedString> remote_unlock_steps(vault::VaultState& state, const RemoteAssistedUnlock& input,
                                        const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  const Error general(kGeneralUnlockFailure);
  const Clock& clock = *ctx.env.clock;
  // Runs before the file is touched or the code is sent, so a throttled attempt reaches neither.
  if (auto st = check_unlock_attempt(state, clock); !st) return fail(st.error());
  if (auto st = validate_remote_unlock_release_input(keys.base_url, input.account_id, input.vault_id, input.totp_code);
      !st)
    return fail(st.error());
  if (vault::holds_nul(input.vault_path)) return fail(general);
  const vault::DataLocations at = ctx.locations();
  auto resolved = vault::migrate_legacy_vault_file(input.vault_path, at);
  if (!resolved) return fail(resolved.error());
  const std::string file_path = resolved->string();
  // Lives until the function returns, covering the reads, a put-back, the migration and the
  // session's installation.
  auto hold = vault::hold_vault_file(file_path, ctx);
  if (!hold) return fail(hold.error());
  std::string file_hash;
  auto envelope = vault::load_vault_envelope(file_path, ctx.env, file_hash);
  if (!envelope) return fail(general);
  if (!vault::verify_rollback_anchor(file_path, *envelope, file_hash, ctx.env)) return fail(Error(kRollbackDetected));
  // The document is not open yet, so this call has only the envelope to judge by; the check is
  // repeated with the plaintext once it opens.
  if (!vault::refuse_first_generation_put_back(file_path, *envelope, std::nullopt, ctx)) return fail(Error(kRollbackDetected));

  const std::string account(trim_white_space(input.account_id));
  const std::string vault_id(trim_white_space(input.vault_id));
  const std::string_view code = trim_white_space(input.totp_code);
  const std::optional<LocalDeviceCredential> credential = ctx.device_store(at).try_local_device_credential(vault_id);
  // Without a local credential for this vault id the attempt ends before the service is asked for
  // a share.
  if (!credential) return fail(Error(kDeviceNotAuthorized));
  // A refused or unanswered release counts nothing: network trouble never locks the user out.
  auto released = release_remote_key_share(keys, account, vault_id, code, credential);
  if (!released) return fail(released.error());
  auto share = vault::decode_server_key_share(released->server_key_share);
  if (!share) return fail(counted_unlock_failure(state, clock, general));
  const std::span<const std::uint8_t> password = input.password.bytes();
  auto opened = open_with_server_share(*envelope, password, share->span(), vault_id);
  // Only not_opened leads to a put-back attempt; a salt or derivation failure skips it. The share
  // must stay intact until then, because the opener below derives from it again for the other
  // file.
  if (!opened && opened.error() == ShareOpenFailure::not_opened) {
    // The key header a locked fast-forward keeps is this file's too: the same key opens the file
    // it replaced, which goes back when the download does not open.
    const vault::VaultOpener with_share = [&](const vault::VaultFile& file) -> std::optional<vault::OpenedVault> {
      auto other = open_with_server_share(file, password, share->span(), vault_id);
      if (!other) return std::nullopt;
      return std::move(*other);
    };
    auto put_back = vault::put_back_replaced_file(file_path, *envelope, file_hash, with_share, ctx);
    if (put_back) {
      opened = std::move(*put_back);
    } else if (put_back.error() == vault::kRefusedDamagedFile || put_back.error() == vault::kOlderKeyHeaderAtUnlock) {
      // The key opened the file beside it: no wrong password to count.
      share->clear();
      return fail(put_back.error());
    }
  } else if (opened) {
    (void)vault::put_back_file_beside_download(file_path, *envelope, file_hash, *opened, ctx);
  }
  // Also reached when the put-back failed for another reason: opened still holds not_opened, which
  // is counted. A key_material failure gives the user the same text but leaves the throttle alone.
  if (!opened) {
    share->clear();
    if (opened.error() == ShareOpenFailure::not_opened) return fail(counted_unlock_failure(state, clock, general));
    return fail(general);
  }
  if (!vault::refuse_first_generation_put_back(file_path, *envelope, opened->document.view(), ctx)) {
    share->clear();
    return fail(Error(kRollbackDetected));
  }
  SecretBytes key = std::move(opened->key);
  // Remembered now because a migration replaces the envelope, and the key header check further
  // down must apply only to files that were already second generation when opened.
  const bool opened_second_generation = is_second_generation(*envelope);
  if (!opened_second_generation) {
    auto migrated = vault::migrate_v1_remote_assisted_vault(file_path, *envelope, opened->document.view(), password,
                                                            share->span(), vault_id, released->server_share_version,
                                                            ctx.env);
    if (!migrated) return fail("v1_migration_failed_read_only");
    key.clear();
    // The migrated file has its own vault key, so key and envelope are replaced together; the
    // session would otherwise hold a key that does not fit its file.
    key = std::move(migrated->vault_key);
    *envelope = std::move(migrated->envelope);
  }
  // The migration was the last user of the share.
  share->clear();
  auto parsed = vault::read_vault_data_a(opened->document.view());
  // The plaintext is wiped whether or not it parsed; from here on the parsed document is the only
  // copy used.
  opened->document.clear();
  if (!parsed) {
    key.clear();
    return fail(counted_unlock_failure(state, clock, general));
  }
  vault::VaultData document = std::move(*parsed);
  if (opened_second_generation)
    if (auto st = vault::check_key_header(ctx.device_store(at), *envelope, document.sync_metadata.security_epoch,
                                          vault::kOlderKeyHeaderAtUnlock);
        !st)
      return fail(st.error());
  vault::normalize_vault_data(document, ctx.model);
  // Drafts are loaded with the vault key, so this must come before the key moves into the session.
  if (auto st = ctx.device_store(at).load_local_drafts(document, true, key.span()); !st) return fail(st.error());
  vault::clear_app_lock_if_same_as_master(document, input.password.view());
  auto key_url = key_service_checked_url(keys);
  if (!key_url) return fail(key_url.error());
  // Rewritten at each unlock from the values that just worked, so whatever the document stored
  // about service, account or device gives way to them.
  vault::RemoteUnlockSettings& remote = document.remote_unlock;
  remote.enabled = true;
  remote.server_url = *key_url;
  remote.account_id = account;
  remote.vault_id = vault_id;
  remote.device_binding_required = true;
  remote.device_id = credential->device_id;
  remote.device_name = credential->device_name;
  remote.device_public_key = credential->device_public_key;
  remote.server_share_version = released->server_share_version;
  remote.status = "verified";
  remote.last_verified_at = now_rfc3339(clock);
  // Needs remote.account_id set above, since the merged entries take it as their vault name.
  merge_remote_unlock_attempts(document, *released, &*credential);
  {
    // Both requests reuse the code typed for this unlock. Their results are dropped on purpose:
    // the vault is already open, and a failed sync credential must not undo that. They run before
    // installation, so the session lock is not held during them.
    const sync::SyncEnv env = remote_sync_env(ctx, keys);
    (void)sync::request_backup_credential(document, code, env);
    (void)sync::request_device_sync_credential(document, code, env);
  }

  vault::VaultSession next;
  next.path = lossy_utf8(file_path);
  next.file = std::move(*envelope);
  next.data = std::move(document);
  next.vault_key = std::move(key);
  // The throttle is reset last, so a failure in the work database or key header step keeps the
  // earlier count. An error from any step makes install_unlocked_session discard the session.
  auto view = install_unlocked_session(state, std::move(next), ctx, [&](vault::VaultSession& session) -> Result<WipedString> {
    if (auto st = vault::refresh_work_database(at.data_dir, session, *resolved, clock); !st) return fail(st.error());
    if (auto st = vault::record_session_key_header(session, ctx); !st) return fail(st.error());
    WipedString answer = vault::vault_view(ctx, session.data);
    if (auto st = vault::reset_throttle(state.unlock_throttle, kUnlockStateUnavailable); !st) return fail(st.error());
    return answer;
  });
  if (!view) return view;

  // Runs after installation has released the session lock, because the hook receives the whole
  // state and may lock the session itself. If it fails, the lock is taken again to discard the
  // session; if it returns a view, that one replaces the view built above.
  if (!ctx.hooks.remote_unlock.check_device_on_unlock) return view;
  auto checked = ctx.hooks.remote_unlock.check_device_on_unlock(state);
  if (!checked) {
    if (auto again = state.session.lock()) vault::discard_session(**again);
    return fail(checked.error());
  }
  if (*checked) return std::move(**checked);
  return view;
}

}  // namespace

// Adds the attempts the history lacks, puts the newest first and cuts the list to its limit.
void merge_remote_unlock_attempts(vault::VaultData& document, const RemoteUnlockReleaseResponse& answer,
                                  const LocalDeviceCredential* credential) {
  std::vector<vault::LoginHistoryEntry>& history = document.login_history;
  std::set<std::string> known;
  for (const auto& e : history) known.insert(e.id);
  // Walking backwards while inserting at the front keeps the answer's order: for c, b, a the
  // inserts are a, b, c, and the history begins c, b, a.
  for (auto a = answer.recent_attempts.rbegin(); a != answer.recent_attempts.rend(); ++a) {
    // The insert fails for an id already in the history and for one repeated within the answer, so
    // repeated unlocks do not duplicate entries.
    if (!known.insert(a->request_id).second) continue;
    history.insert(history.begin(), attempt_entry(*a, answer, document.remote_unlock.account_id, credential));
  }
  if (history.size() >= 2)
    std::stable_sort(history.begin(), history.end(),
                     [](const vault::LoginHistoryEntry& a, const vault::LoginHistoryEntry& b) {
                       // Strictly greater, as the sort requires; entries with equal times keep the
                       // order they had after merging.
                       return a.occurred_at > b.occurred_at;
                     });
  // Follows the sort so that the oldest entries are the ones dropped. The size test keeps resize
  // from padding a shorter history with empty entries.
  if (history.size() > kLoginHistoryLimit) history.resize(kLoginHistoryLimit);
}

Result<WipedString> unlock_remote_assisted_vault(vault::VaultState& state, const RemoteAssistedUnlock& input,
                                                 const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  // One attempt at a time: the next one sees this one's count and wait.
  std::lock_guard<std::mutex> attempt(state.unlock_attempts);
  // The mutex stays held through the network calls too, so a second unlock waits for the whole
  // attempt.
  auto unlocked = remote_unlock_steps(state, input, ctx, keys);
  if (!unlocked) return fail(normalize_remote_unlock_error(unlocked.error()));
  return unlocked;
}

}  // namespace tessaryn::remote
