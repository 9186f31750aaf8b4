/*
 * Reads which devices are trusted with the open vault and withdraws that trust, through signed
 * requests to the key service. Listing builds a request context from the session, runs the request
 * on the pool and marks this device's row; a failure that maps to a revoked device signs this one
 * out. Both revocations go through the same proof before the request is sent. Revoking this device
 * then continues with local steps whose order matters: credential, automatic sync, lock.
 */
#include "remote/device_list.hpp"

#include "common/utf8.hpp"
#include "remote/profile_removal.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::remote {

namespace {

// What the revocations copy of the open session before the proof, which runs without the lock.
struct RevocationSubject {
  std::string path;
  bool remote_unlock_enabled = false;
  std::string account_id, vault_id;
};

// The presence check, the session's file and remote settings, the proof on them, then the
// context of the signed request. Every failure of the proof is the one refusal.
Result<DeviceAuthorizationContext> prove_revocation(vault::VaultState& state, const vault::StoreContext& ctx,
                                                    const KeyServiceEnv& keys, const RevocationProof& proof) {
  // Asked before the session is looked at, so the prompt also appears while the vault is locked;
  // the lock is only noticed by the next step.
  if (auto st = vault::confirm_with_windows_security(*ctx.presence); !st) return fail(st.error());
  auto subject = vault::require_unlocked_vault(state, [](vault::VaultSession& session) -> Result<RevocationSubject> {
    const auto& remote = session.data.remote_unlock;
    return RevocationSubject{session.path, remote.enabled, remote.account_id, remote.vault_id};
  });
  if (!subject) return fail(subject.error());
  const Status proved = verify_profile_removal_credentials(
      state,
      {proof.master_password, subject->path, subject->remote_unlock_enabled, subject->account_id, subject->vault_id,
       proof.totp_code},
      ctx, keys);
  if (!proved) return fail(Error(kDeviceRevocationAuthFailed));
  // Takes the context from the state again and not from the copies above, because the session lock
  // was released while the proof ran.
  return device_authorization_context(state, ctx, keys);
}

// Trims the code here, so callers can hand on what was typed; the target id goes out unchanged.
// Callers need only success or failure, so the body of a good answer is dropped.
Status send_revocation(const DeviceAuthorizationContext& context, std::string_view target, std::string_view code) {
  nlohmann::json payload = {{"target_device_id", std::string(target)},
                            {"totp_code", std::string(trim_white_space(code))}};
  auto answer = send_signed_device_request(context, "devices/revoke", payload);
  // Wiped before the answer is looked at, so the code does not stay in the payload when the
  // request failed.
  json::wipe_json_tree(payload);
  if (!answer) return fail(answer.error());
  return ok();
}

}  // namespace

Result<std::vector<AuthorizedDeviceSummary>> fetch_authorized_devices(const DeviceAuthorizationContext& context,
                                                                      const CancelToken& cancel) {
  auto answer = send_signed_device_request(context, "devices", nlohmann::json::object(), cancel);
  if (!answer) return fail(answer.error());
  return read_object_rows<AuthorizedDeviceSummary>(*answer);
}

Result<std::vector<AuthorizedDeviceSummary>> list_authorized_devices_task(vault::VaultState& state, ThreadPool& pool,
                                                                          const DeviceCheckEnv& env) {
  // Chooses the error to answer. A failure that does not map to kDeviceRevoked is passed on as
  // mapped and changes nothing here; one that does signs the device out first, and if the sign-out
  // fails, its error is answered in place of kDeviceRevoked.
  const auto revoked_or = [&](std::string_view failure, std::string_view vault_id) -> Error {
    std::string mapped = map_device_revoked_error(failure);
    if (mapped != kDeviceRevoked) return Error(std::move(mapped));
    if (auto st = handle_revoked_device(state, env, vault_id); !st) return st.error();
    return Error(kDeviceRevoked);
  };
  auto context = device_authorization_context(state, *env.store, env.keys);
  // Without a context there is no vault id at hand, so the sign-out is called without one; a
  // failed request further down can name its vault.
  if (!context) return fail(revoked_or(context.error(), {}));
  const std::string own_id = context->credential.device_id;
  // A lock of the vault ends the requests instead of leaving them to their time-outs.
  const CancelToken cancel = vault::session_call_token(state);
  Result<std::vector<AuthorizedDeviceSummary>> rows = fail(Error(kDeviceUnavailable));
  try {
    // The call hands back the task's result, so the context and the token, both captured by
    // reference, have to stay alive until it returns.
    rows = pool.run([&context, &cancel] { return fetch_authorized_devices(*context, cancel); });
  } catch (...) {
    return fail(Error(kDeviceUnavailable));
  }
  if (!rows) return fail(revoked_or(rows.error(), context->vault_id));
  // Overwrites the flag in every row, so a value sent by the service has no effect.
  for (AuthorizedDeviceSummary& row : *rows) row.is_current = row.device_id == own_id;
  return rows;
}

Status revoke_authorized_device(vault::VaultState& state, const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                std::string_view target_device_id, const RevocationProof& proof) {
  auto context = prove_revocation(state, ctx, keys, proof);
  if (!context) return fail(context.error());
  return send_revocation(*context, target_device_id, proof.totp_code);
}

Status revoke_current_device(vault::VaultState& state, const DeviceCheckEnv& env, const RevocationProof& proof) {
  auto context = prove_revocation(state, *env.store, env.keys, proof);
  if (!context) return fail(context.error());
  // Nothing on this device has changed up to here: a refused request returns with the credential
  // in place and the session open.
  if (auto st = send_revocation(*context, context->credential.device_id, proof.totp_code); !st) return st;
  // Signed out here: the service no longer knows this device for the vault. The ids are the ones
  // the context looked the credential up by.
  const vault::DeviceStore devices = env.store->device_store(env.store->locations());
  if (auto st = devices.remove_local_device_credential(context->vault_id); !st) return st;
  if (auto st = env.sync.turn_off_automatic_sync(context->vault_id); !st) return st;
  // Comes last, so an error in one of the two steps above leaves the vault unlocked.
  return vault::lock_vault(state);
}

}  // namespace tessaryn::remote
