/*
 * Works out the connection that a sync call uses, and obtains, checks and keeps the tokens that
 * authorise a device. Settings go through resolve_sync_connection, which can borrow the remote
 * unlock identity, and then default_sync_connection, which puts in the service's URL and a sync
 * token. The token requests are sent with send_sync_request and their answers read by
 * credentials_of. They differ in where the tokens end up: binding just returns them, bootstrap
 * also writes them to the device store, and the two upgrades place one in the caller's document.
 * Writing to the store needs a registered device identity first.
 */
#include "sync/credentials.hpp"

#include "common/services.hpp"
#include "common/utf8.hpp"
#include "json/json_out.hpp"
#include "url/server_url.hpp"

namespace tessaryn::sync {
namespace {

// Text made only of white space counts as missing, so a token or code of spaces is treated like an
// absent one.
bool blank(std::string_view text) { return trim_white_space(text).empty(); }


// The view borrows the text's memory, so the WipedString has to stay alive and unchanged while the
// view is in use.
std::string_view view_of(const WipedString& text) { return {text.data(), text.size()}; }

// substr stops at the end of the text, so a text shorter than the prefix compares unequal and
// needs no length check.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The credential record of an answer whose body arrived whole; an unreadable one otherwise.
Result<ServerSyncCredentialEnvelope> credentials_of(const SyncAnswer& answer) {
  // This text goes no further than this file: the callers replace it with an error code of their
  // own.
  if (!answer.body_readable) return fail(Error("answer body unreadable"));
  return read_sync_credential_response(view_of(answer.body));
}

// Writes the stored form of the tokens. load_device_sync_credential reads it back with the parser
// used for server answers, so the two key names must stay the ones that parser knows.
WipedString credential_json(const DeviceSyncCredential& credential) {
  json::JsonOut out;
  out.begin_object();
  out.key("backup_upload_token");
  out.string(credential.backup_upload_token);
  out.key("device_sync_token");
  out.string(credential.device_sync_token);
  out.end_object();
  return out.take();
}

}  // namespace

SyncEnv sync_env_for(const vault::StoreContext& ctx, CancelToken cancel) {
  SyncEnv env(ctx.device_store(ctx.locations()));
  env.call.cancel = std::move(cancel);
  // The environment lookup is set twice because the call settings carry their own copy, separate
  // from the one used to find the base URL and default token.
  env.call.env = ctx.model.getenv;
  env.env = ctx.model.getenv;
  env.hostname = ctx.model.hostname;
  // Only a pointer is taken, so the random source must outlive the returned environment.
  env.random = ctx.env.random;
  return env;
}

Result<std::string> sync_service_base_url(const EnvLookup& env) {
  return url::validate_server_url(services::sync_service_url(env));
}

std::string default_sync_token(std::string_view token, const EnvLookup& env) {
  const std::string_view own = trim_white_space(token);
  // A token of spaces falls back to the default, while " abc " is used as "abc".
  return own.empty() ? services::default_sync_token(env) : std::string(own);
}

Result<SyncConnection> default_sync_connection(const vault::ServerSyncSettings& settings, const EnvLookup& env) {
  // The server URL must be filled in for sync to count as configured, even though its value is
  // replaced below by the service's base URL.
  if (!settings.enabled || blank(settings.server_url) || blank(settings.account_id) || blank(settings.vault_id))
    return fail(Error(kSyncNotConfigured));
  // Starts from a full copy, so the status and the device's other tokens survive. The upgrades
  // rely on this when they put the connection back into the document.
  SyncConnection connection = settings;
  connection.enabled = true;
  auto base = sync_service_base_url(env);
  if (!base) return fail(base.error());
  connection.server_url = std::move(*base);
  connection.sync_token = default_sync_token(settings.sync_token, env);
  return connection;
}

Result<SyncConnection> resolve_sync_connection(const vault::VaultData& document, const EnvLookup& env) {
  // Changes go to a copy; the document keeps its settings unless a caller assigns the result to
  // it.
  vault::ServerSyncSettings copy = document.server_sync;
  const bool complete = copy.enabled && !blank(copy.account_id) && !blank(copy.vault_id);
  // The remote unlock identity replaces both ids together, so an account id from one source is
  // never paired with a vault id from the other.
  if (!complete && document.remote_unlock.enabled) {
    // Remote unlock is on but sync is incomplete or off: its identity fills in.
    auto base = sync_service_base_url(env);
    if (!base) return fail(base.error());
    copy.enabled = true;
    copy.server_url = std::move(*base);
    copy.account_id = document.remote_unlock.account_id;
    copy.vault_id = document.remote_unlock.vault_id;
    // Only a blank or "not configured" status is replaced; one that already records a sync outcome
    // is kept.
    if (blank(copy.status) || copy.status == vault::sync_status::not_configured)
      copy.status = std::string(vault::sync_status::remote_unlock_totp);
  }
  // The filled-in copy passes the same checks as ordinary settings, so a blank id taken from
  // remote unlock still ends in kSyncNotConfigured.
  return default_sync_connection(copy, env);
}

// The tokens are cleared in a copy, so the caller's settings keep theirs.
vault::ServerSyncSettings sync_connection_snapshot(const vault::ServerSyncSettings& settings) {
  vault::ServerSyncSettings snapshot = settings;
  snapshot.sync_token.clear();
  snapshot.backup_upload_token.clear();
  snapshot.device_sync_token.clear();
  return snapshot;
}

// There are three outcomes: an error when the store or the entry cannot be read, an empty optional
// when there is no entry yet, and the tokens. Callers must check both layers before using the
// value.
Result<std::optional<DeviceSyncCredential>> load_device_sync_credential(const vault::DeviceStore& store,
                                                                        std::string_view vault_id) {
  auto path = store.device_secure_store_path(vault::kSyncCredentialEntry, vault_id);
  if (!path) return fail(path.error());
  auto blob = store.read_device_secure_blob(*path);
  if (!blob) return fail(blob.error());
  if (!*blob) return std::optional<DeviceSyncCredential>();
  // A reference into the blob, which avoids another copy of the secret; blob has to live until the
  // parse below is done.
  const SecretBytes& plain = **blob;
  auto read = read_sync_credential_response(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  // An entry that exists but does not parse is reported as a store failure, not as an absent
  // credential.
  if (!read) return fail(Error(kCredentialStoreFailed));
  return std::optional<DeviceSyncCredential>(
      DeviceSyncCredential(std::move(read->backup_upload_token), std::move(read->device_sync_token)));
}

Status store_device_sync_credential(const vault::DeviceStore& store, std::string_view vault_id,
                                    const DeviceSyncCredential& credential) {
  // The device id comes from the local identity, so an identity must be stored for this vault
  // before its tokens can be.
  auto device = store.find_local_device_credential(vault_id);
  if (!device) return fail(device.error());
  if (!*device) return fail(Error(kDeviceNotRegistered));
  // The closing dot matters: for device id "d1" the prefix is "v2.d1.", so a token starting
  // "v2.d10." is refused.
  const std::string prefix = "v2." + (*device)->device_id + ".";
  // Both tokens are checked before the write, so a pair with one foreign token is refused whole.
  if (!starts_with(credential.backup_upload_token, prefix) || !starts_with(credential.device_sync_token, prefix))
    return fail(Error(kCredentialResponseInvalid));
  const WipedString text = credential_json(credential);
  auto path = store.device_secure_store_path(vault::kSyncCredentialEntry, vault_id);
  if (!path) return fail(path.error());
  return store.write_device_secure_blob(
      *path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<DeviceSyncCredential> fetch_server_sync_credential(const vault::ServerSyncSettings& settings,
                                                          std::string_view totp_secret, std::string_view totp_code,
                                                          const SyncEnv& env) {
  auto url = sync_vault_url(settings, "totp");
  if (!url) return fail(url.error());
  PreparedRequest prepared;
  prepared.request.method = std::string(kMethodPost);
  prepared.request.url = SecretString::take(*url);
  // The token is taken from the settings with no fallback to the default, so a caller that wants
  // the default has to pass a resolved connection.
  const std::string_view token = trim_white_space(settings.sync_token);
  prepared.request.headers.push_back({"x-sync-token", WipedString(token.data(), token.size())});
  json::JsonOut body;
  body.begin_object();
  body.key("totp_code");
  body.string(trim_white_space(totp_code));
  body.key("totp_secret_base64");
  body.string(trim_white_space(totp_secret));
  body.end_object();
  // Kept in a named variable because attach_json gets only a view of it; it lives until after the
  // request is sent.
  const WipedString body_text = body.take();
  attach_json(prepared, view_of(body_text));
  SyncAnswer answer = send_sync_request(prepared, env.call, env.call.small_answer_cap, false);
  // No answer at all and a refusal give different errors, because only the refusal asks the user
  // to check the token and code.
  if (!answer.answered) return fail(Error(kTotpBindFailed));
  if (!answer.success()) return fail(Error(kTotpBindRefused));
  auto read = credentials_of(answer);
  // An answer with just one of the two tokens counts as invalid, since the pair is returned as a
  // unit.
  if (!read || blank(read->backup_upload_token) || blank(read->device_sync_token))
    return fail(Error(kServerCredentialResponseInvalid));
  return DeviceSyncCredential(std::move(read->backup_upload_token), std::move(read->device_sync_token));
}

Result<DeviceSyncCredential> bootstrap_device_sync_credential(const vault::ServerSyncSettings& settings,
                                                              std::string_view totp_code, const SyncEnv& env) {
  auto found = env.store.find_local_device_credential(settings.vault_id);
  if (!found) return fail(found.error());
  // A new identity is stored only when the server accepts it as the vault's first device.
  const ClientDescription described = describe_this_device(env.env, env.hostname);
  // An identity already stored for the vault is reused, so a repeated bootstrap presents the same
  // device id and public key.
  LocalDeviceCredential device =
      *found ? std::move(**found) : new_local_device_credential(*env.random, described.device_name);
  // A stored identity may carry an old host name; it takes the current one, which is sent and, on
  // success, saved.
  device.device_name = described.device_name;
  auto base = normalize_server_base_url(settings.server_url);
  if (!base) return fail(base.error());
  std::string url = *base + "/v1/device-authorization/devices/bootstrap";

  json::JsonOut body;
  body.begin_object();
  // The values are views into settings, described, device and the code, so none of these may
  // change or be moved from until the loop has written them.
  const std::pair<std::string_view, std::string_view> members[] = {
      {"account_id", settings.account_id},
      {"app_version", described.app_version},
      {"device_id", device.device_id},
      {"device_model", described.device_model},
      {"device_name", device.device_name},
      {"device_public_key", device.device_public_key},
      {"platform", described.platform},
      {"totp_code", trim_white_space(totp_code)},
      {"vault_id", settings.vault_id},
  };
  for (const auto& [name, value] : members) {
    body.key(name);
    body.string(value);
  }
  body.end_object();
  const WipedString body_text = body.take();
  PreparedRequest prepared;
  prepared.request.method = std::string(kMethodPost);
  prepared.request.url = SecretString::take(url);
  attach_json(prepared, view_of(body_text));

  SyncAnswer answer = send_sync_request(prepared, env.call, env.call.small_answer_cap, false);
  if (!answer.answered) return fail(Error(kAuthorizationUnavailable));
  if (answer.success()) {
    auto read = credentials_of(answer);
    if (!read) return fail(Error(kCredentialResponseInvalid));
    DeviceSyncCredential tokens(std::move(read->backup_upload_token), std::move(read->device_sync_token));
    // The identity is stored first because store_device_sync_credential looks it up to build the
    // token prefix. In the reverse order a new device would fail with kDeviceNotRegistered. If the
    // second write fails, the identity stays and the next bootstrap reuses it.
    if (auto st = env.store.upsert_local_device_credential(settings.vault_id, std::move(device)); !st)
      return fail(st.error());
    if (auto st = store_device_sync_credential(env.store, settings.vault_id, tokens); !st) return fail(st.error());
    return tokens;
  }
  if (answer.status == 409) {
    // The vault already has devices: one of them has to have approved this one.
    if (!env.request_device_sync_credentials) return fail(Error(kExistingDevicesRequireApproval));
    // The request points at the local device object, so the callback must not keep that pointer
    // after it returns.
    const DeviceCredentialsRequest request{settings.server_url, settings.account_id, settings.vault_id, &device, "{}"};
    auto granted = env.request_device_sync_credentials(request, env.call);
    // The callback's own error is dropped; the caller learns only that approval is required.
    if (!granted) return fail(Error(kExistingDevicesRequireApproval));
    DeviceSyncCredential tokens(std::move(granted->backup_upload_token), std::move(granted->device_sync_token));
    // This branch does not store the identity itself, so the write succeeds only if the device
    // store already holds one for the vault. The same prefix check applies to granted tokens.
    if (auto st = store_device_sync_credential(env.store, settings.vault_id, tokens); !st) return fail(st.error());
    return tokens;
  }
  // Reached by any failure status other than 409, whatever its cause.
  return fail(Error(kBootstrapRejected));
}

namespace {

// One upgrade request: the code-set POST of `suffix`; the answer's body when the status is a
// success, or the error text of `map_status` (which gets the status, or 0 for no answer).
Result<ServerSyncCredentialEnvelope> upgrade_request(const SyncConnection& connection, std::string_view suffix,
                                                     std::string_view code, const SyncEnv& env,
                                                     std::string_view unreadable,
                                                     std::string_view (*map_status)(long status)) {
  auto prepared = build_totp_sync_request(connection, kMethodPost, suffix, code);
  if (!prepared) return fail(prepared.error());
  SyncAnswer answer = send_sync_request(*prepared, env.call, env.call.small_answer_cap, false);
  if (!answer.success()) return fail(Error(map_status(answer.answered ? answer.status : 0)));
  // A blank token is not caught here, because the two upgrades need different ones; each checks
  // its own after this returns.
  auto read = credentials_of(answer);
  if (!read) return fail(Error(unreadable));
  return read;
}

// No answer (0) and server errors such as 503 share the general text; only the cases named here
// get one of their own.
std::string_view backup_credential_status(long status) {
  if (status == 401 || status == 403) return kFetchAuthFailed;
  if (status == 404) return kFetchNotFound;
  if (status == 429) return kFetchRateLimited;
  return kBackupCredentialFailed;
}

// Finer than the backup mapping: 0 means the network was unavailable, 503 is a server error, and a
// status outside the listed ones, such as 418, ends in the general failure.
std::string_view device_sync_credential_status(long status) {
  if (status == 0) return kDeviceSyncCredentialUnavailable;
  if (status == 400) return "device_sync_credential_invalid_request";
  if (status == 401 || status == 403) return "device_sync_credential_unauthorized";
  if (status == 409) return "device_sync_credential_conflict";
  if (status == 429) return "device_sync_credential_rate_limited";
  if (status >= 500 && status <= 599) return "device_sync_credential_server_error";
  return "device_sync_credential_request_failed";
}

}  // namespace

Result<bool> request_backup_credential(vault::VaultData& document, std::string_view totp_code, const SyncEnv& env) {
  // Checked before the code, so a document that already has the token answers false even when no
  // code was given.
  if (!blank(document.server_sync.backup_upload_token)) return false;
  if (blank(totp_code)) return fail(Error(kBackupCredentialRequired));
  auto connection = resolve_sync_connection(document, env.env);
  if (!connection) return fail(connection.error());
  auto answer = upgrade_request(*connection, "backup-credential", totp_code, env, kBackupCredentialResponseInvalid,
                                backup_credential_status);
  if (!answer) return fail(answer.error());
  if (blank(answer->backup_upload_token)) return fail(Error(kBackupCredentialResponseInvalid));
  connection->backup_upload_token = std::move(answer->backup_upload_token);
  // The settings are replaced in one step after the last check, so a failure leaves the document
  // as it was. They now also hold the service's URL, the resolved sync token and any identity
  // taken from remote unlock.
  document.server_sync = std::move(*connection);
  return true;
}

Result<bool> request_device_sync_credential(vault::VaultData& document, std::string_view totp_code,
                                            const SyncEnv& env) {
  // Only the device sync token counts here; having a backup token does not prevent this upgrade.
  if (!blank(document.server_sync.device_sync_token)) return false;
  if (blank(totp_code)) return fail(Error(kDeviceSyncCredentialRequired));
  auto connection = resolve_sync_connection(document, env.env);
  if (!connection) return fail(connection.error());
  auto answer = upgrade_request(*connection, "device-sync-credential", totp_code, env, kCredentialResponseInvalid,
                                device_sync_credential_status);
  if (!answer) return fail(answer.error());
  if (blank(answer->device_sync_token)) return fail(Error(kCredentialResponseInvalid));
  connection->device_sync_token = std::move(answer->device_sync_token);
  // Unlike the backup upgrade, this one also moves the status on. It is set on the connection, so
  // token and status reach the document together.
  connection->status = "device_sync_ready";
  document.server_sync = std::move(*connection);
  return true;
}

}  // namespace tessaryn::sync
