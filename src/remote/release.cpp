/*
 * Obtains the server key share in one or two requests on a single client. With a device credential
 * it first asks for a challenge, signs it and puts the proof into the release; without one the
 * release goes out alone with its device fields null. Any failure on the way returns its own error
 * text and ends the exchange, so the authenticator code is not sent after a failed challenge. The
 * input check is separate and is not run by the release itself.
 */
#include "remote/release.hpp"

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "sync/server_client.hpp"

namespace tessaryn::remote {

Status validate_remote_unlock_release_input(std::string_view server_url, std::string_view account_id,
                                            std::string_view vault_id, std::string_view totp_code) {
  // Only the URL is set, so that the given address passes through the same rule as the stored
  // setting.
  KeyServiceEnv checked;
  checked.base_url = std::string(server_url);
  if (auto url = key_service_checked_url(checked); !url) return fail(url.error());
  if (trim_white_space(account_id).empty() || trim_white_space(vault_id).empty() || !is_six_digit_code(totp_code))
    return fail("remote_unlock_release_input_invalid");
  return ok();
}

Result<std::string> sign_device_challenge(std::string_view private_key_base64, std::string_view challenge_base64) {
  auto seed = decode_base64(private_key_base64, true);
  // The key is checked before the challenge: when both are bad, the key error is reported.
  if (!seed || seed->size() != kEd25519SeedBytes) return fail("remote_unlock_device_key_invalid");
  auto challenge = decode_base64(challenge_base64, true);
  if (!challenge) return fail("remote_unlock_challenge_invalid");
  auto signature = ed25519_sign(seed->span(), challenge->span());
  if (!signature) return fail("remote_unlock_device_key_invalid");
  return base64_encode(*signature);
}

Result<RemoteUnlockReleaseResponse> release_remote_key_share(const KeyServiceEnv& env, std::string_view account_id,
                                                             std::string_view vault_id, std::string_view totp_code,
                                                             const std::optional<LocalDeviceCredential>& credential,
                                                             const CancelToken& cancel) {
  auto base = key_service_base(env);
  // A bad URL setting keeps its own error text, while a client that cannot be opened counts as
  // unavailable.
  if (!base) return fail(base.error());
  auto client = KeyServiceClient::open(env, std::move(*base), env.timeouts.vault);
  if (!client) return fail("remote_unlock_unavailable");

  RemoteUnlockReleaseRequest release;
  release.account_id = std::string(account_id);
  release.vault_id = std::string(vault_id);
  release.totp_code = std::string(totp_code);
  if (credential) {
    const nlohmann::json challenge_body = {{"account_id", std::string(account_id)},
                                           {"device_id", credential->device_id},
                                           {"vault_id", std::string(vault_id)}};
    auto answer = client->post_json("/v1/vaults/unlock/challenge", std::string_view(sorted_json_text(challenge_body)), cancel);
    // Must come before the success test: a 503 says nothing about the device, while a 404 or 500
    // falls through to "not authorized".
    if (!answer || sync::is_passing_server_failure(answer->status)) return fail("remote_unlock_challenge_unavailable");
    if (!answer->success()) return fail("remote_restore_device_not_authorized");
    auto challenge = json::read_answer<RemoteUnlockChallengeResponse>(answer->body_text(), "remote_unlock_challenge_invalid");
    if (!challenge) return fail(challenge.error());
    auto signature = sign_device_challenge(credential->device_private_key.view(), challenge->challenge);
    if (!signature) return fail(signature.error());
    // Set together, and only once the signature exists, so a release names a device with its full
    // proof or not at all.
    release.device_id = credential->device_id;
    release.challenge_id = std::move(challenge->challenge_id);
    release.device_signature = std::move(*signature);
  }

  // Holds the authenticator code, so the text is wiped like the request it came from.
  const WipedString body = json::to_json_text(release);
  auto answer = client->post_json("/v1/vaults/unlock/release", std::string_view(body), cancel);
  // Gateway-type failures such as 502, 503 and 504 may pass and count as no answer; a 500 goes on
  // to "rejected" below.
  if (!answer || sync::is_passing_server_failure(answer->status)) return fail("remote_unlock_unavailable");
  if (answer->success()) return json::read_answer<RemoteUnlockReleaseResponse>(answer->body_text(), "remote_unlock_release_invalid");
  if (answer->status == 401 || answer->status == 403) return fail("remote_restore_auth_failed");
  if (answer->status == 429) return fail("remote_restore_rate_limited");
  return fail("remote_unlock_release_rejected");
}

}  // namespace tessaryn::remote
