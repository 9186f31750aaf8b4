/*
 * Puts two questions to the key service, whether a vault name can be had and whether the service
 * is up, with one request each. Both functions check the configured URL first and pass its own
 * error on, then open a client with the timeout kept for that question. The answer is read into
 * its struct through the JSON schemas, and later failures are reduced to fixed codes.
 */
#include "remote/service_checks.hpp"

#include "common/utf8.hpp"

namespace tessaryn::remote {

Result<RemoteVaultNameStatus> remote_vault_name_status(const KeyServiceEnv& env, std::string_view account_id,
                                                       const CancelToken& cancel) {
  if (auto url = key_service_checked_url(env); !url) return fail(url.error());
  const std::string_view name = trim_white_space(account_id);
  if (name.empty()) return fail("remote_vault_name_required");
  auto base = key_service_base(env);
  if (!base) return fail(base.error());
  auto client = KeyServiceClient::open(env, std::move(*base), env.timeouts.name_check);
  if (!client) return fail("remote_vault_name_check_unavailable");
  const nlohmann::json body = {{"account_id", std::string(name)}};
  auto answer = client->post_json("/v1/vaults/name/check", std::string_view(sorted_json_text(body)), cancel);
  if (!answer) return fail("remote_vault_name_check_unavailable");
  // The status is judged before the body, so a 500 with a well-formed answer is still "rejected"
  // and never read.
  if (!answer->success()) return fail("remote_vault_name_check_rejected");
  return json::read_answer<RemoteVaultNameStatus>(answer->body_text(), "remote_vault_name_check_invalid");
}

Result<RemoteUnlockServerHealth> remote_unlock_server_health(const KeyServiceEnv& env, const CancelToken& cancel) {
  auto checked = key_service_checked_url(env);
  if (!checked) return fail(checked.error());
  constexpr std::string_view kUnavailable = "remote_unlock_unavailable";
  // Opened on the checked URL and not on key_service_base. The URL is passed without a move
  // because it is returned below as server_url.
  auto client = KeyServiceClient::open(env, *checked, env.timeouts.health);
  if (!client) return fail(Error(kUnavailable));
  auto answer = client->get("/health", cancel);
  if (!answer || !answer->success()) return fail(Error(kUnavailable));
  auto health = json::read_answer<RemoteUnlockHealthResponse>(answer->body_text(), kUnavailable);
  if (!health) return fail(health.error());
  return RemoteUnlockServerHealth{std::move(*checked),          std::move(health->status),
                                  std::move(health->service),   std::move(health->kms_provider),
                                  health->kms_configured,       health->server_storage_configured,
                                  std::move(health->remote_unlock)};
}

}  // namespace tessaryn::remote
