#include "remote/vault_list.hpp"

#include "common/encoding.hpp"
#include "common/services.hpp"
#include "common/utf8.hpp"
#include "json/answer.hpp"
#include "remote/key_service.hpp"

namespace tessaryn::remote {

Result<std::vector<RemoteVaultSummary>> list_remote_server_vaults(std::string_view account_id,
                                                                  std::string_view totp_code,
                                                                  const sync::SyncCallEnv& call,
                                                                  const EnvLookup& settings) {
  // An account that cannot be one path segment is as good as none.
  auto account = url_path_segment(trim_white_space(account_id));
  if (!account) return fail("remote_account_required");
  if (!is_six_digit_code(totp_code)) return fail("remote_totp_required");
  auto base = sync::normalize_server_base_url(services::sync_service_url(settings));
  if (!base) return fail(base.error());

  sync::PreparedRequest prepared;
  prepared.request.method = "GET";
  prepared.request.url = SecretString(*base + "/v1/sync/accounts/" + *account + "/vaults");
  // The code alone proves the request: no sync token goes to this endpoint.
  prepared.request.headers.push_back({"x-totp-code", WipedString(trim_white_space(totp_code))});
  const sync::SyncAnswer answer = sync::send_sync_request(prepared, call, call.small_answer_cap, false);
  if (!answer.answered) return fail("remote_vault_list_unavailable");
  // A service that says it has no such account is told apart from a refused code.
  if (answer.answered && answer.status == 404) return fail("remote_restore_not_found");
  if (sync::is_passing_server_failure(answer.status)) return fail("remote_vault_list_unavailable");
  if (!answer.success()) return fail("remote_vault_list_rejected");
  if (!answer.body_readable) return fail("remote_vault_list_invalid");
  auto envelope = json::read_answer<RemoteVaultListEnvelope>(std::string_view(answer.body.data(), answer.body.size()),
                                                             "remote_vault_list_invalid");
  if (!envelope) return fail(envelope.error());
  return std::move(envelope->vaults);
}

}  // namespace tessaryn::remote
