/*
 * Takes a pending authorisation request through lost-device recovery by POSTs to the key service.
 * The functions given a vault id trim it and load its pending entry, and recovery_exchange builds
 * the request from that entry and maps refusals to error codes. Starting a recovery only reads
 * back a status. The two completing steps share complete_recovery, which on an approval first
 * stores the tokens and then clears the entry, and returns the status without them.
 */
#include "remote/device_recovery.hpp"

#include "common/utf8.hpp"
#include "remote/device_requests.hpp"
#include "sync/credentials.hpp"

namespace tessaryn::remote {

namespace {

// The step's POST; a 2xx answer for the caller to read.
Result<http::Response> recovery_exchange(const DeviceAuthorizationPendingSecret& pending, const KeyServiceEnv& keys,
                                         std::string_view ending, const nlohmann::json& body,
                                         const CancelToken& cancel) {
  // Accepts an ending with or without leading slashes: "/lost-device" and "lost-device" both
  // become "/lost-device" once the single slash is put back below.
  const std::size_t skip = ending.find_first_not_of('/');
  const std::string suffix(skip == std::string_view::npos ? std::string_view() : ending.substr(skip));
  auto path = device_request_path(pending.request_id, "/" + suffix);
  if (!path) return fail(path.error());
  auto base = key_service_base(keys);
  if (!base) return fail(base.error());
  auto client = KeyServiceClient::open(keys, std::move(*base), keys.timeouts.device);
  // A client that cannot be opened is reported like a service that gives no answer.
  if (!client) return fail(Error(kDeviceUnavailable));
  // This text carries the user's code, hence a WipedString and not a plain string. The keys are
  // written in sorted order, so the body does not depend on how the caller built it.
  const WipedString text = sorted_json_text(body);
  http::Request request = http::json_post(SecretString(), std::string_view(text.data(), text.size()));
  add_device_request_secret_header(request, pending.request_secret);
  auto answer = client->send(*path, std::move(request), cancel);
  if (!answer) return fail(Error(kDeviceUnavailable));
  // Only statuses with a meaning of their own get their own error; others, such as 409, 429 or
  // 500, fall through to the rejection at the end.
  if (answer->success()) return answer;
  if (answer->status == 401 || answer->status == 403) return fail(Error(kDeviceVerificationFailed));
  if (answer->status == 410) return fail("device_authorization_expired");
  if (answer->status == 423) return fail(Error(kDeviceWaitingPeriod));
  return fail("device_authorization_rejected");
}

// The completing steps: the answer, and on an exact approval the tokens stored and the entry gone.
Result<DeviceAuthorizationStatus> complete_recovery(const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                                    std::string_view vault_id, std::string_view ending,
                                                    std::string_view key, std::string_view code,
                                                    const CancelToken& cancel) {
  // Trimmed once, so that loading, storing and clearing all use the same id.
  const std::string vault(trim_white_space(vault_id));
  const vault::DeviceStore devices = ctx.device_store(ctx.locations());
  auto pending = load_pending_device_authorization(devices, vault);
  if (!pending) return fail(pending.error());
  nlohmann::json body = {{std::string(key), std::string(trim_white_space(code))}};
  auto read = post_device_recovery_step(*pending, keys, ending, body, cancel);
  // Wiped before the result is checked, so the code is gone from the body on both paths.
  json::wipe_json_tree(body);
  if (!read) return fail(read.error());
  // The comparison is exact: "approved " with a trailing blank is handed back as an ordinary
  // status, with nothing stored and the entry kept.
  if (read->status == request_status::approved) {
    const sync::DeviceSyncCredential tokens(read->backup_upload_token, read->device_sync_token);
    // Storing has to come before clearing. If the answer lacks usable tokens or the write fails,
    // the entry is still there for another attempt; in the other order the request secret would be
    // lost without any tokens to show for it.
    if (auto st = sync::store_device_sync_credential(devices, vault, tokens); !st) return fail(st.error());
    if (auto st = clear_pending_device_authorization(devices, vault); !st) return fail(st.error());
  }
  // The tokens go no further than the device store; the caller sees the plain status.
  return read->without_tokens();
}

}  // namespace

Result<DeviceAuthorizationStatusEnvelope> post_device_recovery_step(const DeviceAuthorizationPendingSecret& pending,
                                                                    const KeyServiceEnv& keys, std::string_view ending,
                                                                    const nlohmann::json& body,
                                                                    const CancelToken& cancel) {
  // Reads the answer as an envelope with token members. Those may be absent, but one that is null
  // makes the whole answer unreadable, unlike in start_lost_device_recovery.
  auto answer = recovery_exchange(pending, keys, ending, body, cancel);
  if (!answer) return fail(answer.error());
  return read_device_authorization_status(*answer);
}

Result<DeviceAuthorizationStatus> start_lost_device_recovery(const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                                             std::string_view vault_id, std::string_view method,
                                                             std::string_view totp_code, const CancelToken& cancel) {
  const std::string vault(trim_white_space(vault_id));
  auto pending = load_pending_device_authorization(ctx.device_store(ctx.locations()), vault);
  if (!pending) return fail(pending.error());
  nlohmann::json body = {{"method", std::string(method)}, {"totp_code", std::string(trim_white_space(totp_code))}};
  // Calls the exchange directly and not post_device_recovery_step, as the answer is to be read
  // without its tokens. Even a status of "approved" therefore leaves the pending entry in place.
  auto answer = recovery_exchange(*pending, keys, "/lost-device", body, cancel);
  json::wipe_json_tree(body);
  if (!answer) return fail(answer.error());
  // The plain status: token members, whatever they hold, are unknown keys here.
  return json::read_answer<DeviceAuthorizationStatus>(answer->body_text(), kDeviceInvalid);
}

Result<DeviceAuthorizationStatus> verify_device_recovery_telegram(const vault::StoreContext& ctx,
                                                                  const KeyServiceEnv& keys, std::string_view vault_id,
                                                                  std::string_view code, const CancelToken& cancel) {
  // The code from the chat travels under "code", whereas the delayed step below sends the
  // authenticator's under "totp_code".
  return complete_recovery(ctx, keys, vault_id, "/telegram/verify", "code", code, cancel);
}

Result<DeviceAuthorizationStatus> finalize_delayed_device_recovery(const vault::StoreContext& ctx,
                                                                   const KeyServiceEnv& keys,
                                                                   std::string_view vault_id,
                                                                   std::string_view totp_code,
                                                                   const CancelToken& cancel) {
  // No time is checked on this device: the service decides whether the wait is over, and its 423
  // comes back as kDeviceWaitingPeriod.
  return complete_recovery(ctx, keys, vault_id, "/delayed/finalize", "totp_code", totp_code, cancel);
}

}  // namespace tessaryn::remote
