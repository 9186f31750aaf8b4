/*
 * Checks the input for a new remote-assisted vault and then registers it with one POST to the key
 * service. Both steps read the same key service setting, but the second does not repeat the checks
 * on ids, secret and code, so callers validate first.
 */
#include "remote/registration.hpp"

#include "common/utf8.hpp"

namespace tessaryn::remote {

Status validate_remote_unlock_create_input(const KeyServiceEnv& env, std::string_view account_id,
                                           std::string_view totp_secret, std::string_view totp_code) {
  if (auto url = key_service_checked_url(env); !url) return fail(url.error());
  const std::string_view secret = trim_white_space(totp_secret);
  if (trim_white_space(account_id).empty() || secret.empty() || !is_six_digit_code(totp_code))
    return fail("remote_unlock_create_input_invalid");
  auto decoded = decode_base64(secret, false);
  // Sixteen bytes are 24 characters of padded Base64; a secret of 15 bytes is refused.
  if (!decoded || decoded->size() < 16) return fail("remote_unlock_totp_secret_invalid");
  return ok();
}

Status init_remote_unlock_vault(const KeyServiceEnv& env, const RemoteUnlockInitRequest& request,
                                const CancelToken& cancel) {
  auto base = key_service_base(env);
  if (!base) return fail(base.error());
  auto client = KeyServiceClient::open(env, std::move(*base), env.timeouts.vault);
  if (!client) return fail("remote_unlock_unavailable");
  // The body repeats the key share and the authenticator secret in clear, hence a WipedString.
  const WipedString body = json::to_json_text(request);
  auto answer = client->post_json("/v1/vaults/init", std::string_view(body), cancel);
  if (!answer) return fail("remote_unlock_unavailable");
  if (answer->success()) return ok();
  const std::string_view text(answer->body.data(), answer->body.size());
  // The text counts under any failing status, so a 400 naming "verification_failed" lands here.
  // This test runs first: a 409 with that text is also reported as a failed code.
  if (answer->status == 401 || text.find("verification_failed") != std::string_view::npos)
    return fail("remote_unlock_init_totp_failed");
  if (answer->status == 409 || text.find("already_sealed") != std::string_view::npos)
    return fail("remote_unlock_init_already_sealed");
  return fail("remote_unlock_init_rejected");
}

}  // namespace tessaryn::remote
