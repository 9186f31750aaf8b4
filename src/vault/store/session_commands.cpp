#include "vault/store/session_commands.hpp"

#include <filesystem>
#include <mutex>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/document.hpp"
#include "vault/model/normalize.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/app_lock.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/rekey.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::vault {

namespace {

// A background sync stopped before its commit leaves its work copy beside the vault file; one
// still running keeps it.
void remove_abandoned_sync_work_copies(const std::string& vault_path, const StoreContext& ctx) {
  if (ctx.hooks.sync.runs_in_flight && ctx.hooks.sync.runs_in_flight()) return;
  std::filesystem::path folder = std::filesystem::path(vault_path).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& entry = it->path();
    if (is_sync_work_copy_name(entry.filename().string())) (void)ctx.env.files->remove(entry.string());
  }
  // And the temporary files of writes into such a copy that were stopped half-way.
  platform::remove_leftover_temp_files(
      folder.string(), [](std::string_view name) { return is_sync_work_copy_name(name); }, *ctx.env.files);
}

}  // namespace

std::optional<OpenedVault> put_back_replaced_file(const std::string& path, VaultFile& installed,
                                                  const VaultOpener& open, const StoreContext& ctx) {
  auto bytes = read_vault_file_bytes(previous_file_path(path), ctx.env);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto replaced = read_vault_file(text);
  if (!replaced || !check_vault_envelope(*replaced) || replaced->vault_id != installed.vault_id ||
      replaced->generation >= installed.generation || !same_key_header(*replaced, installed))
    return std::nullopt;
  auto opened = open(*replaced);
  if (!opened) return std::nullopt;
  const VaultFile& expected = *replaced;
  const auto same_envelope = [&](std::string_view back) -> VaultStatus {
    auto file = read_vault_file(back);
    if (!file || !vault_file_equals(*file, expected)) return vault_error(VaultFileErrorKind::InvalidFormat, "envelope");
    return {};
  };
  if (!install_file_checked(path, *bytes, same_envelope, ctx.env)) return std::nullopt;
  const std::string digest = hex_digest32(*bytes);
  if (!write_rollback_anchor(path, *replaced, digest, ctx.env)) return std::nullopt;
  if (ctx.hooks.sync.locked_download_refused) ctx.hooks.sync.locked_download_refused(replaced->vault_id, digest);
  installed = std::move(*replaced);
  return opened;
}

namespace {

// Every step of unlock_vault with its own failure text; the command collapses them.
Result<WipedString> unlock_steps(VaultState& state, const SecretString& password, std::string_view vault_path,
                                 const StoreContext& ctx) {
  if (holds_nul(vault_path)) return fail("vault_path_invalid");
  if (auto guard = state.session.lock(); guard && holds_unsynced_remote_session(**guard))
    return fail(Error(kRemoteEphemeralUnsynced));
  const Clock& clock = *ctx.env.clock;
  auto wait = unlock_delay_remaining(state, clock);
  if (!wait) return fail(wait.error());
  if (*wait != 0) return fail("unlock_wait");

  const DataLocations at = ctx.locations();
  auto resolved = migrate_legacy_vault_file(vault_path, at);
  if (!resolved) return fail(resolved.error());
  const std::string path = lossy_utf8(resolved->string());
  auto hold = hold_vault_file(resolved->string(), ctx);
  if (!hold) return fail(hold.error());

  std::string file_hash;
  auto envelope = load_vault_envelope(resolved->string(), ctx.env, file_hash);
  if (!envelope) return fail("vault_file_unreadable");
  if (!verify_rollback_anchor(resolved->string(), *envelope, file_hash, ctx.env)) return fail("vault_rollback");

  const VaultOpener with_password = [&](const VaultFile& file) -> std::optional<OpenedVault> {
    auto opened = open_vault_with_password(file, password.bytes());
    if (!opened) return std::nullopt;
    return std::move(*opened);
  };
  std::optional<OpenedVault> opened = with_password(*envelope);
  if (!opened) opened = put_back_replaced_file(resolved->string(), *envelope, with_password, ctx);
  if (!opened) {
    (void)record_failed_unlock(state, clock);
    return fail("vault_open_failed");
  }
  SecretBytes key = std::move(opened->key);
  if (envelope->version != 2 && envelope->format_version != 2) {
    auto migrated = migrate_v1_vault(resolved->string(), *envelope, opened->document.view(), password.bytes(),
                                     ctx.env);
    if (!migrated) return fail(migrated.error());
    key.clear();
    key = std::move(migrated->vault_key);
    *envelope = std::move(migrated->envelope);
  }
  auto parsed = read_vault_data_a(opened->document.view());
  opened->document.clear();
  if (!parsed) {
    (void)record_failed_unlock(state, clock);
    return fail("vault_document_invalid");
  }
  VaultData document = std::move(*parsed);

  const bool align = (envelope->version == 2 || envelope->format_version == 2) &&
                     envelope->key_mode == KeyMode::local && document.vault_id != envelope->vault_id;
  if (align) document.vault_id = envelope->vault_id;
  normalize_vault_data(document, ctx.model);
  if (auto st = ctx.device_store(at).load_local_drafts(document, true); !st) return fail(st.error());
  clear_app_lock_if_same_as_master(document, password.view());
  new_login_history_entry(document, "master", true, "", ctx.model);

  std::optional<Guarded<std::optional<VaultSession>>::Poisoned> poisoned;
  auto guard = state.session.lock(&poisoned);
  if (!guard) return fail(vault_state_unavailable_error(poisoned));
  std::optional<VaultSession>& slot = **guard;
  if (holds_unsynced_remote_session(slot)) return fail(Error(kRemoteEphemeralUnsynced));
  discard_session(slot);
  slot.emplace();
  slot->path = path;
  slot->file = std::move(*envelope);
  slot->data = std::move(document);
  slot->vault_key = std::move(key);

  // From here a failure must not leave the new session behind.
  auto abandon = [&](Error text) -> Result<WipedString> {
    discard_session(slot);
    return fail(std::move(text));
  };
  remove_interrupted_writes(*slot, ctx);
  if (auto st = refresh_work_database(at.data_dir, *slot, *resolved, clock); !st) return abandon(st.error());
  if (align)
    if (auto st = persist_vault_now(*slot, ctx); !st) return abandon(st.error());
  WipedString view = vault_view(ctx, slot->data);
  if (auto st = reset_throttle(state.unlock_throttle, kUnlockStateUnavailable); !st) return abandon(st.error());
  guard.reset();

  if (!ctx.hooks.remote_unlock.check_device_on_unlock) return view;
  auto checked = ctx.hooks.remote_unlock.check_device_on_unlock(state);
  if (!checked) {
    if (auto again = state.session.lock()) discard_session(**again);
    return fail(checked.error());
  }
  if (*checked) return std::move(**checked);
  return view;
}

}  // namespace

Result<std::shared_ptr<void>> hold_vault_file(const std::string& vault_path, const StoreContext& ctx) {
  if (!ctx.hooks.sync.hold_vault_file) return std::shared_ptr<void>();
  return ctx.hooks.sync.hold_vault_file(vault_path);
}

void remove_interrupted_writes(const VaultSession& session, const StoreContext& ctx) {
  if (session.remote_ephemeral || session.is_work_copy()) return;
  const std::string& path = session.path;
  // First the replaced content a stopped replace left under its second name, kept as the
  // previous file; then the leftovers.
  platform::finish_interrupted_previous_move(path, kDefaultVaultFileName, *ctx.env.files);
  platform::remove_leftover_temp_files_of(path, kDefaultVaultFileName, *ctx.env.files);
  platform::remove_leftover_temp_files_of(rollback_anchor_path(path, session.file.vault_id), kDefaultVaultFileName,
                                          *ctx.env.files);
  ctx.device_store(ctx.locations()).remove_leftover_temp_files(session.data.vault_id);
  remove_abandoned_sync_work_copies(path, ctx);
  if (ctx.hooks.backups.remove_interrupted_backups)
    ctx.hooks.backups.remove_interrupted_backups(path, session.data.backup_settings.local.backup_dir);
  if (ctx.hooks.sync.vault_file_opened) ctx.hooks.sync.vault_file_opened(session.file.vault_id);
}

Status create_vault(const SecretString& password, std::string_view vault_path, const StoreContext& ctx) {
  const Error failed(kCreateVaultFailed);
  if (holds_nul(vault_path)) return fail(failed);
  if (!check_master_password_strength(password.view())) return fail(failed);
  const DataLocations at = ctx.locations();
  const std::filesystem::path path = resolve_vault_path(vault_path, at);
  if (!create_vault_data_dir(path)) return fail(failed);
  if (ctx.env.files->exists(path.string())) return fail(failed);

  const VaultData document = new_vault_data(ctx.model);
  const WipedString text = write_vault_data_json(document);
  const std::string vault_id = new_id(ctx.model);
  auto created = create_local_envelope(std::string_view(text.data(), text.size()), password.bytes(), vault_id,
                                       ctx.env);
  if (!created) return fail(failed);
  created->vault_key.clear();
  if (!install_new_vault_file(path.string(), created->envelope, ctx.env)) return fail(failed);

  auto resolved = migrate_legacy_vault_file(vault_path, at);
  if (!resolved) return fail(resolved.error());
  auto written = load_vault_envelope(resolved->string(), ctx.env);
  if (!written) return fail(failed);
  auto opened = open_work_database(at.data_dir, *resolved, *written, *ctx.env.clock);
  if (!opened) return fail(opened.error());
  return ok();
}

Result<WipedString> unlock_vault(VaultState& state, const SecretString& password, std::string_view vault_path,
                                 const StoreContext& ctx) {
  // One attempt at a time: the next one sees this one's count and wait.
  std::lock_guard<std::mutex> attempt(state.unlock_attempts);
  auto result = unlock_steps(state, password, vault_path, ctx);
  // The device refusal may carry the sync ids after a colon.
  if (!result && !result.error().starts_with(kRemoteRestoreDeviceNotAuthorized) &&
      result.error() != kRemoteEphemeralUnsynced && result.error() != kVaultFileBeingSynced)
    return fail(Error(kUnlockFailed));
  return result;
}

bool vault_exists(std::string_view vault_path, const StoreContext& ctx) {
  return vault_file_exists(vault_path, ctx.locations());
}

Status save_vault(VaultState& state, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& session) { return commit_vault_change(session, ctx); });
}

namespace {

// What a full lock does with the session: gone, its key wiped, and the application lock's count reset.
SessionLockStep discard_for_lock(VaultState& state) {
  return [&state](std::optional<VaultSession>& slot) {
    discard_session(slot);
    return reset_throttle(state.app_lock_throttle, kAppLockStateUnavailable);
  };
}

}  // namespace

Status lock_vault(VaultState& state) { return drop_vault_session(state, discard_for_lock(state)); }

Status lock_held_vault(VaultState& state, std::optional<VaultSession>& slot) {
  return drop_held_vault_session(state, slot, discard_for_lock(state));
}

Result<bool> lock_vault_session(VaultState& state) {
  bool app_lock_required = false;
  auto locked = drop_vault_session(
      state,
      [&](std::optional<VaultSession>& slot) -> Status {
        app_lock_required = app_lock_configured(slot->data.app_lock);
        if (app_lock_required) slot->interface_locked = true;
        else discard_session(slot);
        return reset_throttle(state.app_lock_throttle, kAppLockStateUnavailable);
      },
      {.session_required = true});
  if (!locked) return fail(locked.error());
  return app_lock_required;
}

Result<std::string> windows_hello_check() { return std::string(kHelloDeviceNotPresent); }

Status verify_windows_hello() { return fail(Error(kHelloUnavailable)); }

Status confirm_with_windows_security(platform::UserPresence& presence) {
  auto hello = windows_hello_check();
  if (hello && *hello == "available") {
    auto verified = verify_windows_hello();
    if (verified) return ok();
    if (verified.error() == "windows_hello_canceled") return fail(Error(platform::kConfirmationCanceled));
  }
  return presence.confirm();
}

}  // namespace tessaryn::vault
