/*
 * Runs the requesting device's half of a device authorisation: one function posts a new request to
 * the key service, another asks once how that request stands. Nothing in memory links the two; the
 * pending entry in the device store, found by vault id, carries the request id and secret from the
 * first to the second. On approval the tokens are stored first, then the sync state, and the entry
 * is dropped last, so a failed store leaves the entry for another poll. The remaining functions
 * build the request path, read and write the status as JSON, and compute the sync state without
 * storing it.
 */
#include "remote/device_authorization.hpp"

#include "common/device.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "json/schema.hpp"
#include "remote/device_requests.hpp"
#include "remote/key_service.hpp"
#include "sync/credentials.hpp"
#include "vault/model/sync_types.hpp"

namespace tessaryn::remote {
namespace {

constexpr std::string_view kAuthorizationRejected = "device_authorization_rejected";
constexpr std::string_view kAuthorizationStatusRejected = "device_authorization_status_rejected";

}  // namespace

// A failure after the credential is stored but before the pending entry is saved leaves the
// credential in place; the next call finds it and asks again with the same identity.
Result<DeviceAuthorizationStarted> begin_device_authorization(const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                                              std::string_view account_id, std::string_view vault_id,
                                                              const CancelToken& cancel) {
  // The trimmed vault id serves as lookup key, request member and entry id alike, so " v-1 " and
  // "v-1" lead to one entry.
  const std::string account(trim_white_space(account_id)), vault(trim_white_space(vault_id));
  const ClientDescription described = describe_this_device(ctx.model.getenv, ctx.model.hostname);
  const vault::DeviceStore devices = ctx.device_store(ctx.locations());
  // A store error and an absent credential are kept apart: an unreadable store ends the call here,
  // whereas only an empty optional leads to a new identity.
  auto found = devices.find_local_device_credential(vault);
  if (!found) return fail(found.error());
  // A new identity stays in memory (its key wiped with it) until the service accepted it.
  LocalDeviceCredential device =
      *found ? std::move(**found) : new_local_device_credential(*ctx.env.random, described.device_name);
  device.device_name = described.device_name;
  auto base = key_service_base(keys);
  if (!base) return fail(base.error());
  auto client = KeyServiceClient::open(keys, std::move(*base), keys.timeouts.device);
  if (!client) return fail(Error(kDeviceUnavailable));

  json::JsonOut body;
  body.begin_object();
  const std::pair<std::string_view, std::string_view> members[] = {
      {"account_id", account},
      {"app_version", described.app_version},
      {"device_id", device.device_id},
      {"device_model", described.device_model},
      {"device_name", described.device_name},
      {"device_public_key", device.device_public_key},
      {"platform", described.platform},
      {"vault_id", vault},
  };
  for (const auto& [name, value] : members) {
    body.key(name);
    body.string(value);
  }
  body.end_object();
  const WipedString body_text = body.take();
  auto answer = client->post_json("/v1/device-authorization/requests",
                                  std::string_view(body_text.data(), body_text.size()), cancel);
  if (!answer) return fail(Error(kDeviceUnavailable));
  if (!answer->success()) return fail(Error(kAuthorizationRejected));
  // Read before anything is stored, so a 2xx answer with a missing or mistyped key leaves the
  // store as it was.
  auto started = json::read_answer<StartEnvelope>(answer->body_text(), kDeviceInvalid);
  if (!started) return fail(started.error());

  // Moves the credential away, so the device's id and key have to be in the request body by now.
  if (auto st = devices.upsert_local_device_credential(vault, std::move(device)); !st) return fail(st.error());
  // The entry keeps the key service the request went to: the setting, checked, without "/api".
  auto server_url = key_service_checked_url(keys);
  if (!server_url) return fail(server_url.error());
  DeviceAuthorizationPendingSecret pending;
  // Copied, not moved: the id is needed again for the return value, and the envelope wipes its own
  // copy of the secret.
  pending.request_id = started->request_id;
  pending.request_secret = started->request_secret;
  pending.server_url = std::move(*server_url);
  pending.account_id = account;
  pending.vault_id = vault;
  if (auto st = save_pending_device_authorization(devices, pending); !st) return fail(st.error());
  return DeviceAuthorizationStarted{started->request_id, started->matching_number, started->expires_at};
}

// Makes a single poll without waiting. A status outside the three in request_status changes
// nothing in the store and goes back to the caller, who may ask again.
Result<DeviceAuthorizationStatus> device_authorization_status(const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                                              std::string_view vault_id, const CancelToken& cancel) {
  const std::string vault(trim_white_space(vault_id));
  const vault::DeviceStore devices = ctx.device_store(ctx.locations());
  auto pending = load_pending_device_authorization(devices, vault);
  if (!pending) return fail(pending.error());
  // The id is one path segment, whatever it holds; one that cannot be names no request.
  auto path = device_request_path(pending->request_id, "/status");
  if (!path) return fail(path.error());
  // The address comes from the current setting, not from pending->server_url, which is used only
  // for the sync state after an approval.
  auto base = key_service_base(keys);
  if (!base) return fail(base.error());
  auto client = KeyServiceClient::open(keys, std::move(*base), keys.timeouts.device);
  if (!client) return fail(Error(kDeviceUnavailable));
  http::Request request;
  request.method = "GET";
  add_device_request_secret_header(request, pending->request_secret);
  auto answer = client->send(*path, std::move(request), cancel);
  if (!answer) return fail(Error(kDeviceUnavailable));
  if (!answer->success()) return fail(Error(kAuthorizationStatusRejected));
  auto read = read_device_authorization_status(*answer);
  if (!read) return fail(read.error());

  if (read->status == request_status::approved) {
    const sync::DeviceSyncCredential tokens(read->backup_upload_token, read->device_sync_token);
    // Tokens that do not belong to this device are refused here, before the sync state or the
    // entry is touched.
    if (auto st = sync::store_device_sync_credential(devices, vault, tokens); !st) return fail(st.error());
    auto current = sync::load_device_sync_state(devices, vault);
    if (!current) return fail(current.error());
    // No state means this device opted out: its tokens are stored and the entry is still dropped,
    // but the sync state stays as it is.
    if (auto next = set_automatic_enable_prompt_after_approval(vault, *pending, *current))
      if (auto st = sync::save_device_sync_state(devices, *next); !st) return fail(st.error());
  }
  if (read->status == request_status::approved || read->status == request_status::rejected ||
      read->status == request_status::expired)
    if (auto st = clear_pending_device_authorization(devices, vault); !st) return fail(st.error());
  return read->without_tokens();
}

Result<std::string> device_request_path(std::string_view request_id, std::string_view ending) {
  auto segment = url_path_segment(request_id);
  if (!segment) return fail(Error(kDeviceRequestNotFound));
  return "/v1/device-authorization/requests/" + *segment + std::string(ending);
}

// Returning the base by value copies just the six status fields; the tokens stay behind in the
// envelope, whose destructor wipes them.
DeviceAuthorizationStatus DeviceAuthorizationStatusEnvelope::without_tokens() const {
  return static_cast<const DeviceAuthorizationStatus&>(*this);
}

// Looks at the body alone, so the caller has to check success() first.
Result<DeviceAuthorizationStatusEnvelope> read_device_authorization_status(const http::Response& answer) {
  return json::read_answer<DeviceAuthorizationStatusEnvelope>(answer.body_text(), kDeviceInvalid);
}

WipedString device_authorization_status_json(const DeviceAuthorizationStatus& status) {
  return json::to_json_text(status);
}

std::optional<sync::LocalDeviceSyncState> set_automatic_enable_prompt_after_approval(
    std::string_view vault_id, const DeviceAuthorizationPendingSecret& pending,
    const std::optional<sync::LocalDeviceSyncState>& current) {
  if (current && current->automatic_opt_out) return std::nullopt;
  sync::LocalDeviceSyncState next;
  // Taken from the argument, not from pending.vault_id, so the state is filed under the id the
  // caller looked up.
  next.vault_id = vault_id;
  next.server_url = pending.server_url;
  next.account_id = pending.account_id;
  next.automatic = false;
  next.pending = false;
  next.automatic_opt_out = false;
  next.automatic_enable_prompt = true;
  next.status = vault::sync_status::automatic_enable_prompt;
  // What was last synced outlives the approval; server, account, flags and status are replaced
  // even if current had others.
  if (current) {
    next.remote_version = current->remote_version;
    next.remote_hash = current->remote_hash;
    next.last_sync_at = current->last_sync_at;
    next.last_sync_hash = current->last_sync_hash;
  }
  return next;
}

}  // namespace tessaryn::remote
