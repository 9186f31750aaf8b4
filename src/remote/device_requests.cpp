/*
 * Sends a device's signed requests to the key service and turns the outcome into parsed JSON or an
 * error text. A caller first builds a context from the unlocked vault and the device store, then
 * passes it to a request function. Both request functions go through signed_exchange, which posts
 * for a challenge, signs it and posts the operation with the proof; they differ only in the
 * operation they name and in how they read the answer's body. Nothing is kept between calls, so
 * each request fetches a challenge of its own.
 */
#include "remote/device_requests.hpp"

#include "common/device.hpp"
#include "common/encoding.hpp"
#include "common/state_errors.hpp"
#include "common/utf8.hpp"
#include "remote/release.hpp"
#include "sync/server_client.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::remote {

namespace {

// Carries the id pair out of the session callback as copies, so the device store is searched after
// that callback has returned.
struct ChosenIds {
  std::string account_id, vault_id;
};

// The path of the vault's device resources; ids as single segments. An id that cannot be one
// names no vault, as a blank one.
Result<std::string> device_vault_path(const DeviceAuthorizationContext& context) {
  auto account = url_path_segment(context.account_id);
  auto vault = url_path_segment(context.vault_id);
  if (!account || !vault) return fail(Error(kDeviceNotConfigured));
  return "/v1/device-authorization/vaults/" + *account + "/" + *vault + "/";
}

// The challenge and the operation; a 2xx answer's body for the caller to read.
Result<http::Response> signed_exchange(const DeviceAuthorizationContext& context, std::string_view operation,
                                       const nlohmann::json& payload, const CancelToken& cancel) {
  // Trimming serves this test alone: an id that passes goes into the path as stored, so " acct"
  // keeps its leading space.
  if (trim_white_space(context.account_id).empty() || trim_white_space(context.vault_id).empty())
    return fail(Error(kDeviceNotConfigured));
  auto resources_path = device_vault_path(context);
  if (!resources_path) return fail(resources_path.error());
  const std::string& resources = *resources_path;
  auto base = key_service_base(context.keys);
  if (!base) return fail(base.error());
  auto client = KeyServiceClient::open(context.keys, std::move(*base), context.keys.timeouts.device);
  if (!client) return fail(Error(kDeviceUnavailable));

  const nlohmann::json ask = {{"device_id", context.credential.device_id}};
  // The view points into a temporary text that lives until the end of this statement, long enough
  // for the whole call.
  auto answer = client->post_json(resources + "challenge", std::string_view(sorted_json_text(ask)), cancel);
  if (!answer) return fail(Error(kDeviceUnavailable));
  // A 404 at this step is reported as an unknown device; the same status after the operation ends
  // as "device_authorization_rejected".
  if (answer->status == 401 || answer->status == 403 || answer->status == 404) return fail(Error(kDeviceNotRegistered));
  if (!answer->success()) return fail(Error(kDeviceUnavailable));
  auto challenge = json::read_answer<RemoteUnlockChallengeResponse>(answer->body_text(), kDeviceInvalid);
  if (!challenge) return fail(challenge.error());
  auto signature = sign_device_challenge(context.credential.device_private_key.view(), challenge->challenge);
  if (!signature) return fail(signature.error());

  // The proof is set after the payload is copied, so a "proof" member of the caller's is
  // overwritten and cannot stand in for the signed one.
  nlohmann::json body = payload.is_object() ? payload : nlohmann::json::object();
  body["proof"] = {{"device_id", context.credential.device_id},
                   {"challenge_id", challenge->challenge_id},
                   {"device_signature", *signature},
                   {"app_version", program_version()},
                   {"protocol_capabilities", nlohmann::json::array({sync::kSyncCapabilities})}};
  // "//pending" gives skip 2 and the path "pending". With no character but slashes skip is npos,
  // and substr(npos) would throw, hence the separate case.
  const std::size_t skip = operation.find_first_not_of('/');
  const std::string_view path = skip == std::string_view::npos ? std::string_view() : operation.substr(skip);
  answer = client->post_json(resources + std::string(path), std::string_view(sorted_json_text(body)), cancel);
  // The payload may carry a code or a token; this copy of it goes now.
  json::wipe_json_tree(body);
  if (!answer) return fail(Error(kDeviceUnavailable));
  if (answer->success()) return answer;
  // Here the device has already been given a challenge, so 401 and 403 are reported as a refused
  // proof, not as a missing registration.
  const long status = answer->status;
  if (status == 401 || status == 403) return fail(Error(kDeviceVerificationFailed));
  if (status == 409) return fail("device_authorization_already_handled");
  if (status == 410) return fail("device_authorization_expired");
  if (status == 429 || (status >= 500 && status <= 599)) return fail(Error(kDeviceUnavailable));
  return fail("device_authorization_rejected");
}

}  // namespace

Result<DeviceAuthorizationContext> device_authorization_context(vault::VaultState& state, const vault::StoreContext& ctx,
                                                                const KeyServiceEnv& keys) {
  auto ids = vault::require_unlocked_vault(state, [](vault::VaultSession& session) -> Result<ChosenIds> {
    const vault::VaultData& doc = session.data;
    // Enabled remote unlock wins outright: blank ids there are returned as they are, with no turn
    // to the sync settings, and signed_exchange refuses them later.
    if (doc.remote_unlock.enabled) return ChosenIds{doc.remote_unlock.account_id, doc.remote_unlock.vault_id};
    if (doc.server_sync.enabled && doc.server_sync.totp_bound)
      return ChosenIds{doc.server_sync.account_id, doc.server_sync.vault_id};
    return fail(Error(kDeviceNotConfigured));
  });
  if (!ids) return fail(ids.error());
  auto credential = ctx.device_store(ctx.locations()).find_local_device_credential(ids->vault_id);
  if (!credential) return fail(credential.error());
  // The result has two layers: the outer one fails when the store could not be read, the inner one
  // is empty when the store holds no credential for this vault.
  if (!*credential) return fail(Error(kDeviceNotRegistered));
  return DeviceAuthorizationContext{keys, std::move(ids->account_id), std::move(ids->vault_id), std::move(**credential)};
}

Result<nlohmann::json> send_signed_device_request(const DeviceAuthorizationContext& context, std::string_view operation,
                                                  const nlohmann::json& payload, const CancelToken& cancel) {
  auto answer = signed_exchange(context, operation, payload, cancel);
  if (!answer) return fail(answer.error());
  return json::read_answer_tree(answer->body_text(), kDeviceInvalid);
}

Result<ServerSyncCredentialEnvelope> request_device_sync_credentials(const DeviceAuthorizationContext& context,
                                                                     const CancelToken& cancel) {
  auto answer = signed_exchange(context, "credentials", nlohmann::json::object(), cancel);
  if (!answer) return fail(answer.error());
  return json::read_answer<ServerSyncCredentialEnvelope>(answer->body_text(), kDeviceInvalid);
}

// Other texts pass through unchanged, so a service that is merely unavailable is not reported as a
// revoked device.
std::string map_device_revoked_error(std::string_view failure) {
  if (failure == kDeviceVerificationFailed || failure == kDeviceNotRegistered) return std::string(kDeviceRevoked);
  return std::string(failure);
}

}  // namespace tessaryn::remote
