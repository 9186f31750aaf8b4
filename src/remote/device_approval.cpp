/*
 * Lists the vault's pending device requests and sends the user's decision on one of them. Both
 * paths build a device authorisation context from the vault, send a signed request through it and
 * hand back the errors of these two steps unchanged. Listing then reads the answer into rows;
 * deciding starts with the presence check and ends without reading the answer.
 */
#include "remote/device_approval.hpp"

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "remote/pending_authorization.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::remote {

Result<std::vector<PendingDeviceAuthorization>> read_pending_device_authorizations(const nlohmann::json& answer) {
  return read_object_rows<PendingDeviceAuthorization>(answer);
}

Result<std::vector<PendingDeviceAuthorization>> list_pending_device_authorizations(vault::VaultState& state,
                                                                                  const vault::StoreContext& ctx,
                                                                                  const KeyServiceEnv& keys) {
  auto context = device_authorization_context(state, ctx, keys);
  if (!context) return fail(context.error());
  auto answer = send_signed_device_request(*context, "pending", nlohmann::json::object());
  if (!answer) return fail(answer.error());
  return read_pending_device_authorizations(*answer);
}

Status decide_device_authorization(vault::VaultState& state, const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                   std::string_view request_id, std::string_view decision,
                                   std::string_view selected_number) {
  if (auto st = vault::confirm_with_windows_security(*ctx.presence); !st) return st;
  // Built after the user has answered the prompt, so a vault that is locked by then is noticed
  // here.
  auto context = device_authorization_context(state, ctx, keys);
  if (!context) return fail(context.error());
  // One segment whatever the page sent, so no id can name another operation of the vault.
  auto id = url_path_segment(trim_white_space(request_id));
  // An id that makes no segment stops here, after the prompt but before a request goes out.
  if (!id) return fail(Error(kDeviceRequestNotFound));
  const nlohmann::json payload = {{"decision", std::string(decision)}, {"selected_number", std::string(selected_number)}};
  auto answer = send_signed_device_request(*context, "requests/" + *id + "/decision", payload);
  if (!answer) return fail(answer.error());
  // Success means that the request gave no error; the answer's content is not looked at.
  return ok();
}

}  // namespace tessaryn::remote
