/*
 * Builds a remote-assisted vault in a fixed order: check, draw an id, a share and a device
 * credential, seal an envelope, register, connect sync, seal again, write, then hand the session
 * over. The document is sealed twice because the sync settings exist only after registration,
 * while the envelope must be proved makeable before it. creation_steps starts from an empty
 * document and a free path, and enabling_steps works on a copy of the unlocked one. Both share the
 * registration and sync helpers, and the public commands wrap them to map their errors.
 */
#include "remote/vault_setup.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/device.hpp"
#include "common/encoding.hpp"
#include "common/state_errors.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "common/utf8.hpp"
#include "remote/registration.hpp"
#include "remote/remote_session.hpp"
#include "sync/backups.hpp"
#include "sync/device_state.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/rekey.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::remote {

namespace {

// A share from the system's randomness; a source that cannot deliver ends the process.
SecretBytes draw_server_share(RandomSource& random) {
  SecretBytes share(vault::kServerShareBytes);
  if (!random.fill(share.span())) {
    std::fputs("could not retrieve random bytes for the server key share\n", stderr);
    std::abort();
  }
  return share;
}

// Every field replaced: the vault is sealed with share version 1 and this device bound to it.
void set_sealed_remote_unlock(vault::RemoteUnlockSettings& settings, std::string_view key_url, std::string_view account,
                              std::string_view remote_vault_id, const LocalDeviceCredential& credential,
                              const Clock& clock) {
  settings = vault::RemoteUnlockSettings{};
  settings.enabled = true;
  settings.server_url = std::string(key_url);
  settings.account_id = std::string(account);
  settings.vault_id = std::string(remote_vault_id);
  settings.device_binding_required = true;
  settings.device_id = credential.device_id;
  settings.device_name = credential.device_name;
  settings.device_public_key = credential.device_public_key;
  // Must equal the share version passed to create_remote_assisted_envelope and
  // convert_to_remote_assisted, which both get the literal 1.
  settings.server_share_version = 1;
  settings.status = "sealed";
  settings.bound_at = now_rfc3339(clock);
  settings.last_verified_at.clear();
}

// What both commands prepare before the registration, and register.
struct Registration {
  std::string account;
  std::string secret;
  std::string code;
  std::string remote_vault_id;
  LocalDeviceCredential credential;
  // Wipes the secret and the code on each way out of a command, early failures included. A
  // declared destructor also suppresses the implicit move, so new_registration returns its braces
  // directly and the object is built in the caller's variable.
  ~Registration() {
    wipe_string(secret);
    wipe_string(code);
  }
};

Registration new_registration(const RemoteVaultCreation& input, std::string remote_vault_id,
                              const vault::StoreContext& ctx) {
  // Trims once, here, so the registration, the unlock settings and the sync set-up all work with
  // the same account, secret and code.
  return Registration{
      std::string(trim_white_space(input.account_id)), std::string(trim_white_space(input.totp_secret)),
      std::string(trim_white_space(input.totp_code)), std::move(remote_vault_id),
      new_local_device_credential(*ctx.env.random, device_display_name(ctx.model.getenv, ctx.model.hostname))};
}

// Registers, then stores the credential for the id. The device store is proved writable before
// anything is sent, and a refused registration stores nothing: a credential already kept for the
// id (server sync's, when the id is the vault's own) stays as it was, so a failed upgrade never
// signs this device out. The share is wiped either way.
Status register_remote_vault(const Registration& r, SecretBytes& share, const vault::StoreContext& ctx,
                             const KeyServiceEnv& keys, const CancelToken& cancel) {
  const vault::DeviceStore devices = ctx.device_store(ctx.locations());
  auto held = devices.load_local_device_store();
  // Writes the store back just as it was loaded: this changes nothing but shows that both reading
  // and writing work while giving up is still free.
  if (const Status writable = held ? devices.save_local_device_store(*held) : fail(held.error()); !writable) {
    share.clear();
    return writable;
  }
  const LocalDeviceCredential& c = r.credential;
  RemoteUnlockInitRequest request;
  request.account_id = r.account;
  request.vault_id = r.remote_vault_id;
  request.server_key_share = base64_encode_secret(share.span()).view();
  // The caller's share is empty from here on, whatever the registration answers, so the envelope
  // has to be made from it before this function is called.
  share.clear();
  request.totp_secret = r.secret;
  request.totp_code = r.code;
  request.device = vault::DeviceIdentity{c.device_id, c.device_name, c.device_public_key};
  // A failed registration keeps its own error, while a failure after it becomes
  // kRegisteredLocalFailed, so the two sides of the point of no return can be told apart.
  if (Status registered = init_remote_unlock_vault(keys, request, cancel); !registered) return registered;
  // Not stored: the earlier credential stays, and the vault is not converted to need this one.
  if (!devices.upsert_local_device_credential(
          r.remote_vault_id, LocalDeviceCredential{c.device_id, c.device_name, c.device_public_key,
                                                   c.device_private_key.clone()}))
    return fail(Error(kRegisteredLocalFailed));
  return ok();
}

// The final document, sealed into the envelope made before the registration.
Status seal_final_document(vault::VaultFile& envelope, const SecretBytes& vault_key, vault::VaultData& document,
                           const vault::StoreContext& ctx) {
  // Encrypts with the vault key, not the password, so the costly derivation is not repeated after
  // the registration. The plain text lives only in a string that is wiped on return.
  const WipedString text = vault::storable_text(document);
  if (!vault::encrypt_vault_data(envelope, vault_key.span(), std::string_view(text.data(), text.size()), ctx.env))
    return fail(Error(kRegisteredLocalFailed));
  return ok();
}

// Everything up to register_remote_vault may fail without using up anything at the key service.
// From there on, failures of the sync set-up, the sealing and the install answer
// kRegisteredLocalFailed.
Result<WipedString> creation_steps(vault::VaultState& state, const RemoteVaultCreation& input,
                                   const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  const Error create_failed(vault::kCreateVaultFailed);
  const Error unlock_failed(vault::kUnlockFailed);
  if (auto st = vault::check_master_password_strength(input.password.view()); !st) return fail(st.error());
  if (auto st = validate_remote_unlock_create_input(keys, input.account_id, input.totp_secret, input.totp_code); !st)
    return fail(st.error());
  // A NUL inside the path would end it early once it reaches the system as a C string, so the file
  // used would not be the one named.
  if (vault::holds_nul(input.vault_path)) return fail(create_failed);
  const vault::DataLocations at = ctx.locations();
  const std::filesystem::path path = vault::resolve_vault_path(input.vault_path, at);
  // Never over a vault that exists: its only copy would be pushed out of ".previous".
  if (vault::vault_file_exists(input.vault_path, at) || ctx.env.files->exists(path.string())) return fail(create_failed);
  // The new session takes over `state` at the end, so a session that must not be given up has to
  // stop the command here, before the registration.
  if (auto st = refuse_unsynced_remote_session(state); !st) return fail(st.error());
  auto key_url = key_service_checked_url(keys);
  if (!key_url) return fail(key_url.error());

  const Registration r = new_registration(input, new_uuid_v4(*ctx.env.random), ctx);
  SecretBytes share = draw_server_share(*ctx.env.random);
  vault::VaultData document = vault::new_vault_data(ctx.model);
  // The unlock settings go into the document before its first sealing, with the same id that is
  // given to the envelope and to the key service.
  set_sealed_remote_unlock(document.remote_unlock, *key_url, r.account, r.remote_vault_id, r.credential, *ctx.env.clock);
  document.updated_at = vault::now_text(ctx.model);
  // The folder is made now because a target that cannot be created should fail before the name is
  // used up.
  if (!vault::create_vault_data_dir(path)) return fail(unlock_failed);
  // Called on the spot so that the plain text is wiped as soon as the envelope exists and is not
  // held through the network calls that follow.
  auto made = [&]() -> vault::VaultResult<vault::NewEnvelope> {
    const WipedString text = vault::storable_text(document);
    return vault::create_remote_assisted_envelope(std::string_view(text.data(), text.size()), input.password.bytes(),
                                                  share.span(), r.remote_vault_id, 1, ctx.env);
  }();
  if (!made) return fail(unlock_failed);
  if (auto st = register_remote_vault(r, share, ctx, keys, {}); !st) return fail(st.error());

  // Registered: from here the name is taken, whatever fails.
  const sync::SyncEnv env = remote_sync_env(ctx, keys);
  // Only `document` changes here; the envelope still holds the text without sync settings until
  // seal_final_document replaces it.
  if (!set_up_remote_vault_sync(document, r.account, r.remote_vault_id, r.secret, r.code, env))
    return fail(Error(kRegisteredLocalFailed));
  document.updated_at = vault::now_text(ctx.model);
  if (auto st = seal_final_document(made->envelope, made->vault_key, document, ctx); !st) return fail(st.error());
  if (!vault::install_new_vault_file(path.string(), made->envelope, ctx.env)) return fail(Error(kRegisteredLocalFailed));

  // The envelope, document and key are moved, not copied, so `made` and `document` are used up and
  // later steps must go through the session.
  vault::VaultSession next;
  next.path = lossy_utf8(path.string());
  next.file = std::move(made->envelope);
  next.data = std::move(document);
  next.vault_key = std::move(made->vault_key);
  // The callback works on the session it is handed, since `next` has been moved away. The vault
  // file is already written, so a failed database refresh reports its error but does not undo the
  // creation on disk.
  return install_unlocked_session(state, std::move(next), ctx, [&](vault::VaultSession& session) -> Result<WipedString> {
    if (auto st = vault::refresh_work_database(at.data_dir, session, path, *ctx.env.clock); !st) return fail(st.error());
    sync::mark_initial_backup_pending(session, r.code, ctx, remote_sync_env(ctx, keys, vault::session_call_token(state)));
    return vault::vault_view(ctx, session.data);
  });
}

// Runs wholly inside require_unlocked_slot. Until the new file is written, the session changes in
// one way only, the migration of an older envelope; all other work goes into `copy` and
// `converted`.
Result<WipedString> enabling_steps(vault::VaultState& state, const RemoteUnlockEnabling& input,
                                   const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  return vault::require_unlocked_slot(state, [&](std::optional<vault::VaultSession>& slot) -> Result<WipedString> {
    // Refers into `slot`, so after lock_held_vault it must not be touched; the branches that lock
    // return at once.
    vault::VaultSession& session = *slot;
    if (session.remote_ephemeral) return fail(Error(kRemoteEphemeralReadOnly));
    if (session.data.remote_unlock.enabled) return fail(Error(kRemoteUnlockAlreadyEnabled));
    if (auto st = validate_remote_unlock_create_input(keys, input.account_id, input.totp_secret, input.totp_code); !st)
      return fail(st.error());
    const std::span<const std::uint8_t> password = input.current_password.bytes();
    // Asks for the password again although the vault is open, and proves it against the sealed
    // file. The opened text serves only the migration; the conversion takes the document from the
    // session, which may be newer.
    auto opened = vault::open_vault_with_password(session.file, password);
    if (!opened) return fail(Error(kCurrentPasswordInvalid));
    // The conversion starts from session.file, so an older envelope is migrated first. The session
    // takes the migrated key and envelope only after the anchor is written, and keeps them even if
    // a later step fails.
    if (!is_second_generation(session.file)) {
      auto migrated = vault::migrate_v1_vault(session.path, session.file, opened->document.view(), password, ctx.env);
      if (!migrated) return fail(migrated.error());
      if (!vault::write_rollback_anchor(session.path, migrated->envelope, ctx.env))
        return fail("v1_migration_anchor_failed");
      session.vault_key.clear();
      session.vault_key = std::move(migrated->vault_key);
      session.file = std::move(migrated->envelope);
    }
    // Neither the plain document nor the old key is needed any more, so they do not stay in memory
    // during the network calls.
    opened->document.clear();
    opened->key.clear();
    auto key_url = key_service_checked_url(keys);
    if (!key_url) return fail(key_url.error());

    const std::string_view stored_id = trim_white_space(session.data.vault_id);
    // Only a wrapper to reuse new_registration, which reads the account, secret and code; the path
    // can be empty, and the password is a reference, not a copy.
    const RemoteVaultCreation named{input.current_password, "", input.account_id, input.totp_secret, input.totp_code};
    const Registration r =
        new_registration(named, stored_id.empty() ? new_uuid_v4(*ctx.env.random) : std::string(stored_id), ctx);
    SecretBytes share = draw_server_share(*ctx.env.random);
    // Changes are made on a copy so that a refused registration or a failed write leaves the open
    // document as it was.
    vault::VaultData copy = session.data;
    set_sealed_remote_unlock(copy.remote_unlock, *key_url, r.account, r.remote_vault_id, r.credential, *ctx.env.clock);
    copy.updated_at = vault::now_text(ctx.model);
    auto converted = [&]() -> vault::VaultResult<vault::NewEnvelope> {
      const WipedString text = vault::storable_text(copy);
      // The share must still be filled here: register_remote_vault empties it.
      return vault::convert_to_remote_assisted(session.file, password, share.span(), 1,
                                               std::string_view(text.data(), text.size()), ctx.env);
    }();
    if (!converted) return fail(Error(vault::kUnlockFailed));
    const CancelToken cancel = vault::session_call_token(state);
    if (auto st = register_remote_vault(r, share, ctx, keys, cancel); !st) return fail(st.error());

    const sync::SyncEnv env = remote_sync_env(ctx, keys, cancel);
    // Like creation, this alters only the document copy, so it has to be sealed once more before
    // the file is written.
    if (!set_up_remote_vault_sync(copy, r.account, r.remote_vault_id, r.secret, r.code, env))
      return fail(Error(kRegisteredLocalFailed));
    copy.updated_at = vault::now_text(ctx.model);
    if (auto st = seal_final_document(converted->envelope, converted->vault_key, copy, ctx); !st)
      return fail(st.error());
    std::string file_hash;
    // The last step that can fail with the old session intact. It also fills `file_hash`, which
    // the anchor below takes over.
    if (!vault::write_vault_file_atomic(session.path, converted->envelope, ctx.env, file_hash))
      return fail(Error(kRegisteredLocalFailed));
    // The file is the new vault now: the session follows it, even if what comes next fails.
    session.vault_key.clear();
    session.vault_key = std::move(converted->vault_key);
    // The result is kept, not acted on yet, so that key, file and document change together first.
    // The anchor reads the new envelope and therefore comes before the move below.
    const bool anchored = static_cast<bool>(
        vault::write_rollback_anchor(session.path, converted->envelope, std::move(file_hash), ctx.env));
    session.file = std::move(converted->envelope);
    session.data = std::move(copy);
    if (!anchored) {
      (void)vault::lock_held_vault(state, slot);
      return fail(Error(kRegisteredLocalFailed));
    }
    if (auto st = vault::refresh_work_database(ctx.locations().data_dir, session, session.path, *ctx.env.clock); !st) {
      (void)vault::lock_held_vault(state, slot);
      return fail(st.error());
    }
    // The password-only header is replaced: no copy under it is taken back from here on.
    if (auto st = vault::record_session_key_header(session, ctx); !st) {
      (void)vault::lock_held_vault(state, slot);
      return fail(st.error());
    }
    // The drafts are sealed under the vault key, which is a fresh one now (best effort: they are
    // still in the session, and the next change of a draft stores them again).
    (void)ctx.device_store(ctx.locations()).save_local_drafts(session.data.vault_id, session.data.drafts,
                                                              session.vault_key.span());
    // Comes last, when the session holds the new key and document, so the first backup is marked
    // on the state that was written.
    sync::mark_initial_backup_pending(session, r.code, ctx, env);
    return vault::vault_view(ctx, session.data);
  });
}

}  // namespace

// Works on a separate settings object and assigns it at the end, so each early return leaves the
// document alone.
Status configure_default_sync_for_remote_vault(vault::VaultData& document, std::string_view account_id,
                                               std::string_view vault_id, std::string_view totp_secret,
                                               std::string_view totp_code, const sync::SyncEnv& env) {
  auto base = sync::sync_service_base_url(env.env);
  if (!base) return fail(base.error());
  vault::ServerSyncSettings settings;
  settings.server_url = *base;
  settings.sync_token = sync::default_sync_token("", env.env);
  settings.account_id = std::string(trim_white_space(account_id));
  settings.vault_id = std::string(trim_white_space(vault_id));
  // A reference into the document, valid for these copies because the old settings are replaced
  // only at the end. What is not copied, such as earlier tokens, starts from its default.
  const vault::ServerSyncSettings& previous = document.server_sync;
  settings.remote_version = previous.remote_version;
  settings.remote_hash = previous.remote_hash;
  settings.last_sync_at = previous.last_sync_at;
  settings.last_sync_hash = previous.last_sync_hash;
  settings.status = "configured";
  settings.enabled = true;
  settings.automatic = false;
  // Stays false while the credential is being fetched and turns true only once both tokens are in.
  settings.totp_bound = false;
  auto tokens = sync::fetch_server_sync_credential(settings, totp_secret, totp_code, env);
  if (!tokens) return fail(tokens.error());
  settings.backup_upload_token = tokens->backup_upload_token;
  settings.device_sync_token = tokens->device_sync_token;
  settings.totp_bound = true;
  document.server_sync = std::move(settings);
  return ok();
}

Status fall_back_to_unbound_sync(vault::VaultData& document, std::string_view account_id, std::string_view vault_id,
                                 const sync::SyncEnv& env) {
  auto base = sync::sync_service_base_url(env.env);
  if (!base) return fail(base.error());
  // Edits the settings in place, unlike the full binding: tokens and sync progress already there
  // stay. The base URL is resolved first, so its failure changes nothing.
  vault::ServerSyncSettings& s = document.server_sync;
  s.enabled = true;
  s.server_url = *base;
  s.account_id = std::string(trim_white_space(account_id));
  s.vault_id = std::string(trim_white_space(vault_id));
  s.status = "totp_bind_required";
  return ok();
}

// Three outcomes count as success: bound and bootstrapped ends "configured", bound without
// bootstrap ends "automatic_retry_pending", and unbound ends "totp_bind_required". An unreachable
// sync service therefore does not by itself fail a vault that is already registered.
Status set_up_remote_vault_sync(vault::VaultData& document, std::string_view account_id, std::string_view vault_id,
                                std::string_view totp_secret, std::string_view totp_code, const sync::SyncEnv& env) {
  // The reason for a failed binding is dropped here. If it was the base URL, the fallback resolves
  // the same URL, fails too and reports it.
  if (configure_default_sync_for_remote_vault(document, account_id, vault_id, totp_secret, totp_code, env)) {
    auto device = sync::bootstrap_device_sync_credential(document.server_sync, totp_code, env);
    if (device) {
      // The device's own tokens replace the pair from the binding; if the bootstrap fails, that
      // pair stays in use.
      document.server_sync.backup_upload_token = device->backup_upload_token;
      document.server_sync.device_sync_token = device->device_sync_token;
    } else {
      document.server_sync.status = "automatic_retry_pending";
      document.backup_settings.remote.pending = true;
    }
  } else if (auto st = fall_back_to_unbound_sync(document, account_id, vault_id, env); !st) {
    return st;
  }
  // Runs after each of the three outcomes, and its failure does fail the set-up, which the
  // commands report as kRegisteredLocalFailed.
  auto pending = sync::set_automatic_retry_pending(env.store, document);
  if (!pending) return fail(pending.error());
  return ok();
}

Result<WipedString> create_remote_assisted_vault(vault::VaultState& state, const RemoteVaultCreation& input,
                                                 const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  auto created = creation_steps(state, input, ctx, keys);
  // Mapping in this one place lets the steps return plain codes, but it also means that local
  // failures, such as a weak password, pass through the same map.
  if (!created) return fail(map_remote_unlock_init_error(created.error()));
  return created;
}

Result<WipedString> enable_remote_unlock_for_current_vault(vault::VaultState& state, const RemoteUnlockEnabling& input,
                                                           const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  auto enabled = enabling_steps(state, input, ctx, keys);
  // This covers the errors raised before the conversion too, such as a locked vault, a wrong
  // password or a failed migration.
  if (!enabled) return fail(map_remote_unlock_init_error(enabled.error()));
  return enabled;
}

}  // namespace tessaryn::remote
