#include "vault/store/session_commands.hpp"

#include <filesystem>
#include <future>
#include <mutex>
#include <utility>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "json/read.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/document.hpp"
#include "vault/model/normalize.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/app_lock.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/key_header.hpp"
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

// The file a locked fast-forward replaced, kept beside the vault file as ".previous", when it is
// an older version of the installed one's vault under the same key header.
struct ReplacedFile {
  WipedBytes bytes;
  VaultFile envelope;
  std::string digest;
};

std::optional<ReplacedFile> replaced_file_of(const std::string& path, const VaultFile& installed,
                                             const StoreContext& ctx) {
  auto bytes = read_vault_file_bytes(previous_file_path(path), ctx.env);
  if (!bytes) return std::nullopt;
  auto replaced = read_vault_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!replaced || !check_vault_envelope(*replaced) || replaced->vault_id != installed.vault_id ||
      replaced->generation >= installed.generation || !same_key_header(*replaced, installed))
    return std::nullopt;
  std::string digest = hex_digest32(*bytes);
  return ReplacedFile{std::move(*bytes), std::move(*replaced), std::move(digest)};
}

// Whether `replaced` may go back over the installed file of `installed_digest`: only over a file a
// locked fast-forward installed and no unlock opened, and only the very file that run replaced,
// which passed this device's anchors then. Any other ".previous" (an older copy left beside a
// file damaged on purpose) would move the vault, and its anchor, back.
bool may_put_back(const ReplacedFile& replaced, const VaultFile& installed, std::string_view installed_digest,
                  const StoreContext& ctx) {
  const SyncHooks& hooks = ctx.hooks.sync;
  if (!hooks.locked_install_replaced) return false;
  const std::string recorded = hooks.locked_install_replaced(installed.vault_id, installed_digest);
  return !recorded.empty() && ascii_iequals(recorded, replaced.digest);
}

// The replaced file back in place under its own anchor, and the sync state told why; `installed`
// becomes its envelope.
bool put_back(const std::string& path, ReplacedFile& replaced, VaultFile& installed, LockedDownloadRefusal why,
              const StoreContext& ctx) {
  const VaultFile& expected = replaced.envelope;
  const auto same_envelope = [&](std::string_view back) -> VaultStatus {
    auto file = read_vault_file(back);
    if (!file || !vault_file_equals(*file, expected)) return vault_error(VaultFileErrorKind::InvalidFormat, "envelope");
    return {};
  };
  if (!install_file_checked(path, replaced.bytes, same_envelope, ctx.env)) return false;
  if (!write_rollback_anchor(path, replaced.envelope, replaced.digest, ctx.env)) return false;
  if (ctx.hooks.sync.locked_download_refused)
    ctx.hooks.sync.locked_download_refused(replaced.envelope.vault_id, replaced.digest, why);
  installed = std::move(replaced.envelope);
  return true;
}

// Whether a file's key header may stand on this device, given its decrypted document's epoch.
bool key_header_may_stand(const VaultFile& file, const SyncMetadata& metadata, const StoreContext& ctx) {
  return static_cast<bool>(
      check_key_header(ctx.device_store(ctx.locations()), file, metadata.security_epoch, kOlderKeyHeaderAtUnlock));
}

// The top-level vault id of a first-generation document, the one its migration keeps.
struct DocumentVaultId {
  std::string vault_id;
};

}  // namespace
}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::DocumentVaultId> {
  using T = vault::DocumentVaultId;
  static constexpr std::string_view name = "DocumentVaultId";
  static constexpr auto fields = std::make_tuple(field("vault_id", &T::vault_id));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json

namespace tessaryn::vault {

Result<OpenedVault> put_back_replaced_file(const std::string& path, VaultFile& installed,
                                           std::string_view installed_digest, const VaultOpener& open,
                                           const StoreContext& ctx) {
  auto replaced = replaced_file_of(path, installed, ctx);
  if (!replaced) return fail(Error(kVaultFileNotOpened));
  auto opened = open(replaced->envelope);
  if (!opened) return fail(Error(kVaultFileNotOpened));
  // A copy under a key header older than this device's is never put back, however it came there.
  auto document = read_vault_data_a(opened->document.view());
  if (!document) return fail(Error(kVaultFileNotOpened));
  if (!key_header_may_stand(replaced->envelope, document->sync_metadata, ctx)) return fail(Error(kOlderKeyHeaderAtUnlock));
  // The key opens the file beside it: this one is damaged, whatever may be done about it.
  if (!may_put_back(*replaced, installed, installed_digest, ctx) ||
      !put_back(path, *replaced, installed, LockedDownloadRefusal::not_opened, ctx))
    return fail(Error(kRefusedDamagedFile));
  return std::move(*opened);
}

bool put_back_file_beside_download(const std::string& path, VaultFile& installed, std::string_view installed_digest,
                                   OpenedVault& opened, const StoreContext& ctx) {
  const SyncHooks& hooks = ctx.hooks.sync;
  if (!hooks.locked_install_replaced || !hooks.descends_from) return false;
  if (hooks.locked_install_replaced(installed.vault_id, installed_digest).empty()) return false;
  auto replaced = replaced_file_of(path, installed, ctx);
  if (!replaced || !may_put_back(*replaced, installed, installed_digest, ctx)) return false;
  // The same key header: the vault key that opened the download opens the file it replaced.
  auto replaced_text = open_vault_with_key(replaced->envelope, opened.key.span());
  if (!replaced_text) return false;
  auto downloaded = read_vault_data_a(opened.document.view());
  auto own = read_vault_data_a(replaced_text->view());
  if (!downloaded || !own || hooks.descends_from(downloaded->sync_metadata, own->sync_metadata)) return false;
  if (!key_header_may_stand(replaced->envelope, own->sync_metadata, ctx)) return false;
  if (!put_back(path, *replaced, installed, LockedDownloadRefusal::lacks_local_changes, ctx)) return false;
  opened.document = std::move(*replaced_text);
  return true;
}

Status refuse_first_generation_put_back(const std::string& path, const VaultFile& envelope,
                                        std::optional<std::string_view> document, const StoreContext& ctx) {
  if (envelope.version == 2 || envelope.format_version == 2) return ok();
  const Error refused(kRefusedFirstGenerationFile);
  if (!document) return vault_path_anchored(path, ctx.env) ? fail(refused) : ok();
  auto named = json::read_json_text<DocumentVaultId>(*document, /*bytes=*/true);
  if (!named || trim_white_space(named->vault_id).empty()) return ok();
  return vault_id_anchored(path, named->vault_id, ctx.env) ? fail(refused) : ok();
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

  std::future<std::string> file_hashing;  // deferred: started below
  auto envelope = load_vault_envelope(resolved->string(), ctx.env, file_hashing);
  if (!envelope) return fail("vault_file_unreadable");

  // The file's hash (for its anchor) is worked out on another thread while the document is
  // decrypted: not during the key derivation, which keeps both cores busy and is only slowed down
  // by work beside it. The file is refused before anything of the opening is used or counted, as
  // if it had been refused first.
  std::future<std::string> hashing;
  bool hashing_started = false;
  const auto start_hashing = [&] {
    if (std::exchange(hashing_started, true)) return;
    hashing = std::async(std::launch::async | std::launch::deferred, [&file_hashing] { return file_hashing.get(); });
  };
  const VaultOpener with_password = [&](const VaultFile& file) -> std::optional<OpenedVault> {
    auto opened = open_vault_with_password(file, password.bytes(), start_hashing);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  };
  std::optional<OpenedVault> opened = with_password(*envelope);
  start_hashing();  // when no key was derived
  const std::string file_hash = hashing.get();
  if (auto st = verify_rollback_anchor(resolved->string(), *envelope, file_hash, ctx.env); !st)
    return fail(Error(rollback_refusal_text(st.error())));
  if (auto st = refuse_first_generation_put_back(resolved->string(), *envelope, std::nullopt, ctx); !st)
    return fail(st.error());
  if (!opened) {
    auto back = put_back_replaced_file(resolved->string(), *envelope, file_hash, with_password, ctx);
    // The key opened the file beside it: no wrong password to count.
    if (!back && (back.error() == kRefusedDamagedFile || back.error() == kOlderKeyHeaderAtUnlock))
      return fail(back.error());
    if (back) opened = std::move(*back);
  } else {
    (void)put_back_file_beside_download(resolved->string(), *envelope, file_hash, *opened, ctx);
  }
  if (!opened) {
    (void)record_failed_unlock(state, clock);
    return fail(Error(kVaultFileNotOpened));
  }
  if (auto st = refuse_first_generation_put_back(resolved->string(), *envelope, opened->document.view(), ctx); !st)
    return fail(st.error());
  SecretBytes key = std::move(opened->key);
  const bool opened_second_generation = envelope->version == 2 || envelope->format_version == 2;
  if (!opened_second_generation) {
    auto migrated = migrate_v1_vault(resolved->string(), *envelope, opened->document.view(), password.bytes(),
                                     ctx.env);
    if (!migrated) return fail(migrated.error());
    key.clear();
    key = std::move(migrated->vault_key);
    *envelope = std::move(migrated->envelope);
  }
  auto parsed = read_vault_data_a(opened->document.view());
  { const SecretString released = std::move(opened->document); }  // wiped once, as its block is freed
  if (!parsed) {
    (void)record_failed_unlock(state, clock);
    return fail("vault_document_invalid");
  }
  VaultData document = std::move(*parsed);
  // A header wrapped under a password this device has seen replaced still unwraps the same vault
  // key: nothing of such a file reaches the session.
  if (opened_second_generation)
    if (auto st = check_key_header(ctx.device_store(at), *envelope, document.sync_metadata.security_epoch,
                                   kOlderKeyHeaderAtUnlock);
        !st)
      return fail(st.error());

  const bool align = (envelope->version == 2 || envelope->format_version == 2) &&
                     envelope->key_mode == KeyMode::local && document.vault_id != envelope->vault_id;
  if (align) document.vault_id = envelope->vault_id;
  normalize_vault_data(document, ctx.model);
  if (auto st = ctx.device_store(at).load_local_drafts(document, true, key.span()); !st) return fail(st.error());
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
  if (auto st = record_session_key_header(*slot, ctx); !st) return abandon(st.error());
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
  const DeviceStore store = ctx.device_store(ctx.locations());
  store.remove_leftover_temp_files(session.data.vault_id);
  // The device's copy of the anchor goes by the envelope's id, which a remote-assisted vault's
  // document need not share.
  if (session.file.vault_id != session.data.vault_id) store.remove_leftover_temp_files(session.file.vault_id);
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
  if (!record_key_header(ctx.device_store(at), created->envelope, document.sync_metadata.security_epoch))
    return fail(failed);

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
  // A file refused as put back or damaged, or one under an older key header, says so: the
  // password is not what is wrong.
  if (!result && !result.error().starts_with(kRemoteRestoreDeviceNotAuthorized) &&
      result.error() != kRemoteEphemeralUnsynced && result.error() != kVaultFileBeingSynced &&
      !is_vault_file_refusal(result.error()) && result.error() != kOlderKeyHeaderAtUnlock)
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
