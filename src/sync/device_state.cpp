/*
 * Keeps a per-vault record of sync progress and of this device's choices in the device store, and
 * carries it to and from the open document. Writes go from the document through
 * write_from_document, which first loads the stored record to keep what the document does not
 * know. At unlock, update_automatic_enable_prompt goes the other way and also loads the tokens.
 * The marking functions change only the document, so their result reaches the device store with a
 * later write. install_device_state_hooks connects all this to the vault store, whose commits,
 * unlocks and locked downloads then trigger it.
 */
#include "sync/device_state.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/state_errors.hpp"
#include "common/utf8.hpp"
#include "json/read.hpp"
#include "sync/credentials.hpp"
#include "sync_merge/recording.hpp"

namespace tessaryn::sync {
namespace {

namespace status = vault::sync_status;

// A view without ownership: the text must outlive the span, and its bytes are wiped with the text,
// not with the span.
std::span<const std::uint8_t> bytes_of(const WipedString& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Moves a damaged entry out of the way; the next save writes a fresh one. A move that fails
// leaves the entry's error standing.
Status set_aside(const std::filesystem::path& path) {
  // The error code overload keeps a failed rename from throwing, so it comes back as an ordinary
  // status.
  std::error_code ec;
  std::filesystem::path aside = path;
  aside += kDamagedSuffix;
  std::filesystem::rename(path, aside, ec);
  if (ec) return fail(Error(kDeviceSyncStateStoreFailed));
  return ok();
}

// Whether the opt-out and prompt flags come from the stored state or from the arguments; with
// keep, the arguments are ignored.
enum class Choices { keep, set };

// Builds the whole record anew and replaces the stored one. Anything not taken from the document
// must therefore be carried over here explicitly, or it falls back to its default.
Status write_from_document(const vault::DeviceStore& store, const vault::VaultData& document, Choices choices,
                           bool opt_out, bool prompt) {
  const vault::ServerSyncSettings& settings = document.server_sync;
  const std::string_view vault_id = trim_white_space(settings.vault_id);
  // Without a vault id there is no entry to write, and that is a success: callers may pass a
  // document that does not sync.
  if (vault_id.empty()) return ok();
  auto stored = load_device_sync_state(store, vault_id);
  if (!stored) return fail(stored.error());
  // A first write has no earlier record, so the defaults apply: no opt-out, no prompt and
  // generation 0.
  const LocalDeviceSyncState before = stored->value_or(LocalDeviceSyncState{});
  LocalDeviceSyncState state;
  state.vault_id = std::string(vault_id);
  state.server_url = settings.server_url;
  state.account_id = settings.account_id;
  state.automatic = settings.automatic;
  state.remote_version = settings.remote_version;
  state.remote_hash = settings.remote_hash;
  state.last_sync_hash = settings.last_sync_hash;
  state.last_sync_at = settings.last_sync_at;
  state.status = settings.status;
  state.pending = document.backup_settings.remote.pending;
  state.automatic_opt_out = choices == Choices::keep ? before.automatic_opt_out : opt_out;
  state.automatic_enable_prompt = choices == Choices::keep ? before.automatic_enable_prompt : prompt;
  // The generation must not go backwards when an older document is written: with 7 stored and 5 in
  // the document 7 stays, and with 9 in the document 9 is stored.
  state.last_sync_generation = std::max(before.last_sync_generation, settings.last_sync_generation);
  return save_device_sync_state(store, state);
}

// This device's opt-out for the document's vault; a missing state is no opt-out.
Result<bool> opted_out(const vault::DeviceStore& store, const vault::VaultData& document) {
  const std::string_view vault_id = trim_white_space(document.server_sync.vault_id);
  // No vault id also reads as no opt-out, so callers have to check for an empty id themselves.
  if (vault_id.empty()) return false;
  auto stored = load_device_sync_state(store, vault_id);
  if (!stored) return fail(stored.error());
  return *stored && (*stored)->automatic_opt_out;
}

}  // namespace

WipedString write_device_sync_state_json(const LocalDeviceSyncState& state) { return json::to_json_text(state, 128); }

// The parser's own error is replaced by the fixed store error, so callers see one text whatever
// was wrong with the entry.
Result<LocalDeviceSyncState> read_device_sync_state_json(std::string_view text) {
  auto read = json::read_json_text<LocalDeviceSyncState>(text, true);
  if (!read) return fail(Error(kDeviceSyncStateStoreFailed));
  return read;
}

Result<std::optional<LocalDeviceSyncState>> load_device_sync_state(const vault::DeviceStore& store,
                                                                   std::string_view vault_id) {
  auto path = store.device_secure_store_path(vault::kSyncStateEntry, vault_id);
  if (!path) return fail(path.error());
  auto blob = store.read_device_secure_blob(*path);
  // An entry that cannot be read is moved away and then counts as absent. Only when the move fails
  // too does the caller see an error, and then it is the one from reading.
  if (!blob) {
    if (auto st = set_aside(*path); !st) return fail(blob.error());
    return std::optional<LocalDeviceSyncState>();
  }
  // A successful read without content means there is no entry, so nothing is moved aside.
  if (!*blob) return std::optional<LocalDeviceSyncState>();
  const SecretBytes& plain = **blob;
  // The text is a view into the decrypted bytes, which blob keeps alive until the function
  // returns.
  auto read = read_device_sync_state_json(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!read) {
    if (auto st = set_aside(*path); !st) return fail(st.error());
    return std::optional<LocalDeviceSyncState>();
  }
  return std::optional<LocalDeviceSyncState>(std::move(*read));
}

Status save_device_sync_state(const vault::DeviceStore& store, const LocalDeviceSyncState& state) {
  // Kept in a named variable because the write below only receives a view of its bytes.
  const WipedString text = write_device_sync_state_json(state);
  auto path = store.device_secure_store_path(vault::kSyncStateEntry, state.vault_id);
  if (!path) return fail(path.error());
  return store.write_device_secure_blob(*path, bytes_of(text));
}

Status mirror_sync_settings_to_device_state(const vault::DeviceStore& store, const vault::VaultData& document) {
  // Before a first sync the document has no digest to record, so a commit leaves the stored state
  // untouched. refresh_device_sync_state writes in that case too.
  if (trim_white_space(document.server_sync.last_sync_hash).empty()) return ok();
  return write_from_document(store, document, Choices::keep, false, false);
}

Status refresh_device_sync_state(const vault::DeviceStore& store, const vault::VaultData& document) {
  return write_from_document(store, document, Choices::keep, false, false);
}

Status update_device_sync_state(const vault::DeviceStore& store, const vault::VaultData& document,
                                bool automatic_opt_out, bool automatic_enable_prompt) {
  return write_from_document(store, document, Choices::set, automatic_opt_out, automatic_enable_prompt);
}

void switch_remote_backup_on(vault::BackupAutomationTarget& remote) {
  remote.enabled = true;
  remote.automatic = true;
  remote.trigger = "on_change";
  remote.interval_minutes = 60;
  // Only 0 is replaced, so a count the user already has, such as 12, stays. The other fields are
  // overwritten unconditionally.
  if (remote.keep_latest == 0) remote.keep_latest = 30;
}

Result<bool> update_automatic_enable_prompt(const vault::DeviceStore& store, vault::VaultData& document) {
  vault::ServerSyncSettings& sync = document.server_sync;
  vault::BackupAutomationTarget& remote = document.backup_settings.remote;
  const std::string vault_id(trim_white_space(sync.vault_id));
  if (vault_id.empty()) return false;
  auto stored = load_device_sync_state(store, vault_id);
  if (!stored) return fail(stored.error());
  // A record that names another vault is ignored and the document keeps its own bookkeeping; the
  // tokens below are loaded either way.
  if (*stored && (*stored)->vault_id == vault_id) {
    const LocalDeviceSyncState& state = **stored;
    // The bookkeeping is copied first because the branches below override parts of it, the status
    // and the pending mark among them.
    sync.remote_version = state.remote_version;
    sync.remote_hash = state.remote_hash;
    sync.last_sync_hash = state.last_sync_hash;
    sync.last_sync_at = state.last_sync_at;
    sync.status = state.status;
    sync.last_sync_generation = state.last_sync_generation;
    remote.pending = state.pending;
    // The order decides when several flags are set: the opt-out beats the prompt, and the prompt
    // beats automatic. A record with both automatic and the opt-out set gives a document with
    // automatic off and the disabled status. With none of the three set, the document's own
    // automatic setting stays.
    if (state.automatic_opt_out) {
      sync.automatic = false;
      remote.pending = false;
      sync.status = std::string(status::disabled);
    } else if (state.automatic_enable_prompt) {
      sync.automatic = false;
      remote.automatic = false;
      remote.pending = false;
      sync.status = std::string(status::automatic_enable_prompt);
    } else if (state.automatic) {
      sync.automatic = true;
      switch_remote_backup_on(remote);
    }
  }
  auto credential = load_device_sync_credential(store, vault_id);
  if (!credential) return fail(credential.error());
  // No credential is not an error: the document loses any tokens it carried, while the state
  // applied above remains. The strings are wiped before clear, because clear alone only resets the
  // length and can leave the characters in memory.
  if (!*credential) {
    wipe_string(sync.backup_upload_token);
    wipe_string(sync.device_sync_token);
    sync.backup_upload_token.clear();
    sync.device_sync_token.clear();
    return false;
  }
  sync.backup_upload_token = (*credential)->backup_upload_token;
  sync.device_sync_token = (*credential)->device_sync_token;
  return true;
}

Result<bool> set_automatic_retry_pending(const vault::DeviceStore& store, vault::VaultData& document) {
  auto out = opted_out(store, document);
  if (!out) return fail(out.error());
  // The empty id is tested again because opted_out reports false for it, which would otherwise
  // switch sync on for a document without a vault.
  if (trim_white_space(document.server_sync.vault_id).empty() || *out) return false;
  document.server_sync.automatic = true;
  document.server_sync.status = std::string(status::automatic_retry_pending);
  switch_remote_backup_on(document.backup_settings.remote);
  document.backup_settings.remote.pending = true;
  return true;
}

Result<bool> prompt_automatic_sync_after_bootstrap(const vault::DeviceStore& store, vault::VaultData& document) {
  auto out = opted_out(store, document);
  if (!out) return fail(out.error());
  const vault::ServerSyncSettings& sync = document.server_sync;
  // The question is put only when it can matter: the vault has an id, automatic sync is off, this
  // device has not opted out, and either an authenticator is bound or remote unlock is enabled.
  const bool ask = !trim_white_space(sync.vault_id).empty() && !sync.automatic && !*out &&
                   (sync.totp_bound || document.remote_unlock.enabled);
  if (!ask) return false;
  // The document is changed before the state is written, because the write copies the status and
  // the pending mark from it. The stored record then holds the prompt status together with its
  // prompt flag.
  document.server_sync.status = std::string(status::automatic_enable_prompt);
  document.backup_settings.remote.pending = false;
  if (auto st = update_device_sync_state(store, document, false, true); !st) return fail(st.error());
  return true;
}

// Unlike mark_server_sync_pending, this applies even when automatic sync is off.
void mark_rekey_pending(vault::VaultData& document) {
  document.server_sync.status = std::string(status::rekey_pending);
  document.backup_settings.remote.pending = true;
}

void mark_server_sync_pending(vault::VaultData& document) {
  vault::ServerSyncSettings& sync = document.server_sync;
  if (!sync.automatic) return;
  // These two statuses say more than a plain pending one and must not be overwritten by an
  // ordinary change. The remote pending mark is still set for them.
  if (sync.status != status::sync_schema_read_only && sync.status != status::rekey_pending)
    sync.status = std::string(status::pending);
  document.backup_settings.remote.pending = true;
}

Status set_automatic_sync_mode(const vault::DeviceStore& store, std::string_view vault_id) {
  auto stored = load_device_sync_state(store, vault_id);
  // A failed load is treated like a missing record, so an unreadable state does not stop the
  // credential from being removed.
  const LocalDeviceSyncState before = stored && *stored ? **stored : LocalDeviceSyncState{};
  auto credential_path = store.device_secure_store_path(vault::kSyncCredentialEntry, vault_id);
  if (!credential_path) return fail(credential_path.error());
  // The credential goes first: if removing it fails, the stored state is left as it was and the
  // caller gets the error.
  if (auto st = store.remove_device_secret(*credential_path); !st) return st;
  // Starts from defaults and takes over only the address, the account and the opt-out, so
  // automatic, pending and the last-sync digests are reset.
  LocalDeviceSyncState state;
  state.vault_id = std::string(vault_id);
  state.server_url = before.server_url;
  state.account_id = before.account_id;
  state.automatic_opt_out = before.automatic_opt_out;
  // An earlier opt-out is respected: with it the prompt is off and the status is disabled; without
  // it the prompt is on and the status asks for it.
  state.automatic_enable_prompt = !before.automatic_opt_out;
  state.status = std::string(before.automatic_opt_out ? status::disabled : status::automatic_enable_prompt);
  return save_device_sync_state(store, state);
}

Status replace_vault_state_after_sync(const vault::DeviceStore& store, vault::VaultData& document,
                                      const std::vector<vault::VaultDraft>& drafts,
                                      std::span<const std::uint8_t> vault_key) {
  // The document is updated first and then saved from, so the open document and the stored drafts
  // hold the same list.
  document.drafts = drafts;
  return store.save_local_drafts(document.vault_id, document.drafts, vault_key);
}

void install_device_state_hooks(vault::StoreContext& store) {
  // The hooks keep this pointer, so the context must stay at the same address for as long as they
  // can be called.
  const vault::StoreContext* ctx = &store;
  store.hooks.sync.mirror_settings = [ctx](const vault::VaultData& document) {
    return mirror_sync_settings_to_device_state(ctx->device_store(ctx->locations()), document);
  };
  store.hooks.sync.store_device_state = [ctx](const vault::VaultData& document) {
    return refresh_device_sync_state(ctx->device_store(ctx->locations()), document);
  };
  // A stored state of the vault id changed by `change` and saved, when there is one; best effort.
  const auto change_stored = [ctx](std::string_view vault_id, const auto& change) {
    // The device store is obtained at each call instead of being captured, so it follows the
    // context's current locations. A missing record is never created here: without one there is
    // nothing to correct.
    const vault::DeviceStore store = ctx->device_store(ctx->locations());
    auto stored = load_device_sync_state(store, trim_white_space(vault_id));
    if (!stored || !*stored) return;
    LocalDeviceSyncState state = std::move(**stored);
    // The callback returns whether it changed anything; false avoids a needless write of the
    // entry.
    if (change(state)) (void)save_device_sync_state(store, state);
  };
  // The file a locked fast-forward replaced is back: it is the last-synced one again (that run
  // only replaces the last-synced file), and the refused download waits for the unlocked sync,
  // which merges one that opened as the sibling it is.
  store.hooks.sync.locked_download_refused = [change_stored](std::string_view vault_id,
                                                             std::string_view restored_digest,
                                                             vault::LockedDownloadRefusal why) {
    change_stored(vault_id, [&](LocalDeviceSyncState& state) {
      state.last_sync_hash = std::string(restored_digest);
      // A file that could not be opened gets the refused status; every other reason gets the merge
      // pending one, and the pending mark is set in both cases.
      state.status = std::string(why == vault::LockedDownloadRefusal::not_opened ? status::locked_download_refused
                                                                                 : status::locked_download_merge_pending);
      state.pending = true;
      return true;
    });
  };
  store.hooks.sync.locked_install_replaced = [ctx](std::string_view vault_id,
                                                    std::string_view file_digest) -> std::string {
    // An empty answer covers every case without a known replaced file: a failed load, no record,
    // no locked install, or a vault file with another digest. Digests are compared without regard
    // to case, so "AB12" matches "ab12".
    auto stored = load_device_sync_state(ctx->device_store(ctx->locations()), trim_white_space(vault_id));
    if (!stored || !*stored || (*stored)->locked_install_hash.empty() ||
        !ascii_iequals((*stored)->locked_install_hash, file_digest))
      return {};
    return (*stored)->locked_replaced_hash;
  };
  store.hooks.sync.descends_from = [](const vault::SyncMetadata& side, const vault::SyncMetadata& ancestor) {
    return descends_from(side, ancestor);
  };
  store.hooks.sync.vault_file_opened = [change_stored](std::string_view vault_id) {
    change_stored(vault_id, [](LocalDeviceSyncState& state) {
      // Most opens follow no locked install; both digests are then empty already and the entry is
      // not rewritten.
      if (state.locked_install_hash.empty() && state.locked_replaced_hash.empty()) return false;
      state.locked_install_hash.clear();
      state.locked_replaced_hash.clear();
      return true;
    });
  };
  store.hooks.remote_unlock.check_device_on_unlock =
      [ctx](vault::VaultState& state) -> Result<std::optional<WipedString>> {
    // The guard is held until the hook returns, since the document used below is a reference into
    // the locked session.
    auto guard = state.session.lock();
    if (!guard || !**guard) return fail(vault_not_unlocked_error());
    vault::VaultData& document = (**guard)->data;
    // Copies taken before the state is applied, to find out afterwards whether the document really
    // changed.
    vault::ServerSyncSettings sync_before = document.server_sync;
    const vault::BackupAutomationTarget remote_before = document.backup_settings.remote;
    auto applied = update_automatic_enable_prompt(ctx->device_store(ctx->locations()), document);
    if (!applied) return fail(applied.error());
    // Compared before the tokens of the copy are wiped; the other way round, any vault with tokens
    // would look changed.
    const bool unchanged = document.server_sync == sync_before && document.backup_settings.remote == remote_before;
    for (std::string* token : {&sync_before.sync_token, &sync_before.backup_upload_token, &sync_before.device_sync_token})
      wipe_string(*token);
    // The unlock's own view stands when nothing changed (a vault that does not sync).
    if (unchanged) return std::optional<WipedString>();
    // Built after the state was applied and while the session is still locked, so the view shows
    // the updated sync settings.
    return std::optional<WipedString>(vault::vault_view(*ctx, document));
  };
}

}  // namespace tessaryn::sync
