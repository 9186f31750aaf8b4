#include "remote/device_check.hpp"

#include <nlohmann/json.hpp>

#include "common/state_errors.hpp"
#include "common/utf8.hpp"
#include "sync/credentials.hpp"
#include "sync/device_state.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::remote {

namespace {

// What a revoked device's clean-up needs of the session it judged.
struct JudgedSession {
  std::string path;
  std::string vault_id;
  std::string sync_vault_id;
};

Result<JudgedSession> judge_session(vault::VaultState& state) {
  return vault::require_unlocked_vault(state, [](vault::VaultSession& session) -> Result<JudgedSession> {
    return JudgedSession{session.path, session.data.vault_id, session.data.server_sync.vault_id};
  });
}

// Removes this device's credentials of both ids, each as given: the key the lookup used is the
// one that goes (once when they are the same; blank ids skipped).
Status remove_both_credentials(const vault::StoreContext& store, std::string_view used, std::string_view synced) {
  const vault::DeviceStore devices = store.device_store(store.locations());
  if (!trim_white_space(used).empty())
    if (auto st = devices.remove_local_device_credential(used); !st) return st;
  if (!trim_white_space(synced).empty() && synced != used)
    if (auto st = devices.remove_local_device_credential(synced); !st) return st;
  return ok();
}

}  // namespace

DeviceSyncSteps server_sync_steps(const vault::StoreContext& store, EnvLookup env) {
  const vault::StoreContext* ctx = &store;
  DeviceSyncSteps steps;
  steps.connection_ids = [env](const vault::VaultData& document) -> Result<std::pair<std::string, std::string>> {
    auto connection = sync::resolve_sync_connection(document, env);
    if (!connection) return fail(connection.error());
    return std::pair{connection->account_id, connection->vault_id};
  };
  steps.store_credential = [ctx](std::string_view vault_id, const ServerSyncCredentialEnvelope& tokens) {
    return sync::store_device_sync_credential(ctx->device_store(ctx->locations()), vault_id,
                                              sync::DeviceSyncCredential(tokens.backup_upload_token,
                                                                         tokens.device_sync_token));
  };
  steps.apply_device_sync_state = [ctx](vault::VaultData& document) -> Status {
    auto applied = sync::update_automatic_enable_prompt(ctx->device_store(ctx->locations()), document);
    if (!applied) return fail(applied.error());
    return ok();
  };
  steps.turn_off_automatic_sync = [ctx](std::string_view vault_id) {
    return sync::set_automatic_sync_mode(ctx->device_store(ctx->locations()), vault_id);
  };
  return steps;
}

sync::RequestDeviceSyncCredentials signed_sync_credentials_request(KeyServiceEnv keys) {
  return [keys = std::move(keys)](const sync::DeviceCredentialsRequest& request,
                                  const sync::SyncCallEnv& call) -> Result<ServerSyncCredentialEnvelope> {
    if (!request.device) return fail(Error(kDeviceNotRegistered));
    const LocalDeviceCredential& d = *request.device;
    const DeviceAuthorizationContext context{
        keys, request.account_id, request.vault_id,
        LocalDeviceCredential{d.device_id, d.device_name, d.device_public_key, d.device_private_key.clone()}};
    return request_device_sync_credentials(context, call.cancel);
  };
}

void install_device_check_hook(vault::RemoteUnlockHooks& hooks, std::shared_ptr<const DeviceCheckEnv> env) {
  hooks.check_device_on_unlock = [env](vault::VaultState& state) {
    return check_device_authorization_on_unlock(state, *env);
  };
}

namespace {

bool is_unknown_to_this_device(const vault::StoreContext& store, std::string_view vault_id) {
  const vault::DeviceStore device = store.device_store(store.locations());
  auto credential = device.find_local_device_credential(vault_id);
  if (!credential || *credential) return false;
  auto state = sync::load_device_sync_state(device, vault_id);
  return state && !*state;
}

}  // namespace

Status verify_device_authorization(vault::VaultSession& session, const DeviceCheckEnv& env, const CancelToken& cancel,
                                   std::string* used_vault_id) {
  auto ids = env.sync.connection_ids(session.data);
  if (!ids) return fail(ids.error());
  const std::string vault_id(trim_white_space(ids->second));
  if (used_vault_id) *used_vault_id = vault_id;
  auto credential = env.store->device_store(env.store->locations()).find_local_device_credential(vault_id);
  if (!credential) return fail(credential.error());
  if (!*credential) return fail(Error(kDeviceRevoked));
  const DeviceAuthorizationContext context{env.keys, ids->first, ids->second, std::move(**credential)};
  auto tokens = request_device_sync_credentials(context, cancel);
  if (!tokens) return fail(map_device_revoked_error(tokens.error()));
  if (auto st = env.sync.store_credential(vault_id, *tokens); !st) return st;
  session.data.server_sync.backup_upload_token = tokens->backup_upload_token;
  session.data.server_sync.device_sync_token = tokens->device_sync_token;
  return ok();
}

std::string device_not_authorized_text(const std::pair<std::string, std::string>& ids, bool new_device) {
  if (ids.first.empty() && ids.second.empty()) return std::string(kDeviceNotAuthorized);
  nlohmann::json detail = {{"account_id", ids.first}, {"vault_id", ids.second}};
  if (new_device) detail["new_device"] = true;
  return std::string(kDeviceNotAuthorized) + ":" + detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::optional<WipedString>> check_device_authorization_on_unlock(vault::VaultState& state,
                                                                        const DeviceCheckEnv& env) {
  std::string used_vault_id;
  std::pair<std::string, std::string> connection;
  // The session lock stays held across the requests: the unlock is not done until they are.
  Status outcome = vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Status {
    const vault::ServerSyncSettings& sync = session.data.server_sync;
    if (sync.enabled && sync.totp_bound) {
      if (auto ids = env.sync.connection_ids(session.data))
        connection = {std::string(trim_white_space(ids->first)), std::string(trim_white_space(ids->second))};
      Status verified = verify_device_authorization(session, env, vault::session_call_token(state), &used_vault_id);
      // An unreachable key service does not stop the unlock.
      if (!verified && verified.error() != kDeviceUnavailable) return verified;
    }
    return env.sync.apply_device_sync_state(session.data);
  });
  if (outcome) {
    return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<std::optional<WipedString>> {
      return std::optional<WipedString>(vault::vault_view(*env.store, session.data));
    });
  }

  const bool revoked = outcome.error() == kDeviceRevoked;
  // A device that holds neither a credential nor any sync state for the vault was never
  // authorised for it (a copied file opened here first): it is told it needs authorising, not
  // that it was removed, and there is nothing of it to take back.
  const bool new_device = revoked && !used_vault_id.empty() && is_unknown_to_this_device(*env.store, used_vault_id);
  auto judged = judge_session(state);
  const std::string sync_vault_id = judged ? judged->sync_vault_id : std::string();
  if (revoked && !new_device && !trim_white_space(sync_vault_id).empty()) {
    // Both the credential the check signed with and the one of the sync settings go; the check
    // looked both up trimmed.
    (void)remove_both_credentials(*env.store, used_vault_id, trim_white_space(sync_vault_id));
    (void)env.sync.turn_off_automatic_sync(trim_white_space(sync_vault_id));
  }
  if (auto guard = state.session.lock()) vault::discard_session(**guard);
  // A device that opens a copy has no profile with these ids: the refusal names them, so the page
  // can ask the trusted devices for this device (the password was right, the ids are no secret).
  return fail(revoked ? Error(device_not_authorized_text(connection, new_device)) : outcome.error());
}

Status handle_revoked_device(vault::VaultState& state, const DeviceCheckEnv& env, std::string_view context_vault_id) {
  auto judged = judge_session(state);
  if (!judged) return fail(judged.error());
  // The ids as the device request looked them up: as the document stores them.
  if (auto st = remove_both_credentials(*env.store, context_vault_id, judged->sync_vault_id); !st) return st;
  if (const std::string_view synced = trim_white_space(judged->sync_vault_id); !synced.empty())
    if (auto st = env.sync.turn_off_automatic_sync(synced); !st) return st;

  std::optional<Guarded<std::optional<vault::VaultSession>>::Poisoned> poisoned;
  auto guard = state.session.lock(&poisoned);
  if (!guard) {
    if (poisoned) poisoned->release();
    return fail(vault_not_unlocked_error());
  }
  std::optional<vault::VaultSession>& slot = **guard;
  // The callers run on the pool: a vault unlocked since the judgement is not this one's to lock.
  if (!slot || slot->path != judged->path || slot->data.vault_id != judged->vault_id) return ok();
  return vault::drop_held_vault_session(state, slot);
}

}  // namespace tessaryn::remote
