/*
 * Builds the HTTP requests for one vault on the sync server, sends them, and turns a vault
 * download into a record or a fixed error. The builders get their address from sync_vault_url and
 * sign in with a stored token if there is one, otherwise with a six-digit code. A JSON body, where
 * needed, is attached between building and sending. send_sync_request keeps apart no answer, an
 * answer whose body cannot be read, and a complete one; fetch turns these into messages that
 * differ between automatic and manual downloads.
 */
#include "sync/server_client.hpp"

#include <algorithm>

#include "common/device.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "sync/credentials.hpp"
#include "url/server_url.hpp"

namespace tessaryn::sync {
namespace {

http::Header header(std::string_view name, std::string_view value) {
  return {std::string(name), WipedString(value.data(), value.size())};
}

bool six_digits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool known_method(std::string_view method) {
  return method == kMethodGet || method == kMethodPost || method == kMethodDelete;
}

PreparedRequest request_for(std::string_view method, std::string url) {
  PreparedRequest prepared;
  prepared.request.method = std::string(method);
  prepared.request.url = SecretString::take(url);
  return prepared;
}

// The device or backup set: the sync token, the restricted token, the version and capability.
void add_token_set(PreparedRequest& prepared, const SyncConnection& connection, std::string_view token_header,
                   std::string_view token) {
  auto& headers = prepared.request.headers;
  headers.push_back(header("x-sync-token", trim_white_space(connection.sync_token)));
  headers.push_back(header(token_header, trim_white_space(token)));
  headers.push_back(header("x-tessaryn-app-version", program_version()));
  headers.push_back(header("x-tessaryn-sync-capabilities", kSyncCapabilities));
}

// A token of white space counts as absent, so the builders fall back to the code instead of
// sending an empty header.
bool has_token(const std::string& token) { return !trim_white_space(token).empty(); }

}  // namespace

void attach_json(PreparedRequest& prepared, std::string_view json_text) {
  attach_json(prepared, WipedString(json_text.data(), json_text.size()));
}

// Appends the header without looking for an earlier one, so call it once per request; a second
// call would replace the body but leave two Content-Type headers.
void attach_json(PreparedRequest& prepared, WipedString json_text) {
  prepared.request.headers.push_back(header("Content-Type", "application/json"));
  prepared.request.body = std::move(json_text);
}

// The status is stored as soon as the head arrives, so a transfer that breaks off later still
// counts as answered. Callers must test answered first, then the status, and body_readable before
// using the body.
SyncAnswer send_sync_request(PreparedRequest& prepared, const SyncCallEnv& env, std::size_t cap,
                             bool body_outside_success) {
  SyncAnswer answer;
  auto client = http::Client::create(env.client, env.env);
  if (!client) return answer;
  http::Request& request = prepared.request;
  request.max_body_bytes = cap;
  // Set when the status is no success and the caller does not want such bodies. The sink then
  // fails on purpose, and this flag tells that stop from a broken transfer.
  bool skip_body = false;
  const http::BodySink sink{[&](const http::Response& head) -> Status {
                              answer.answered = true;
                              answer.status = head.status;
                              skip_body = !body_outside_success && !head.success();
                              // Stops the transfer; the status alone is the answer.
                              if (skip_body) return fail(Error("body not needed"));
                              http::reserve_announced(answer.body, head, cap);
                              return ok();
                            },
                            [&](std::string_view piece) -> Status {
                              answer.body.append(piece.data(), piece.size());
                              return ok();
                            }};
  auto sent = client->send_streaming(request, sink, env.cancel);
  if (sent) {
    answer.answered = true;
    answer.status = sent->status;
    answer.body_readable = true;
    return answer;
  }
  // A failure after the status (a stalled or broken body, one over the cap) leaves an answer
  // whose body cannot be read; one before it (kInvalidHeader included) is no answer.
  answer.body_readable = false;
  if (!answer.answered || skip_body) return answer;
  // Wiped before clear(), which sets the length to 0 but need not erase the bytes already
  // received.
  secure_wipe(answer.body.data(), answer.body.capacity());
  answer.body.clear();
  return answer;
}

Result<std::string> normalize_server_base_url(std::string_view server_url) {
  auto cleaned = url::validate_server_url(server_url);
  if (!cleaned) return fail(cleaned.error());
  std::string base = std::move(*cleaned);
  // A base that already ends in "/api" is kept, so normalizing twice does not add it twice. The
  // size test comes first because size() - 4 would wrap around on a shorter string.
  if (!(base.size() >= 4 && base.compare(base.size() - 4, 4, "/api") == 0)) base += "/api";
  return base;
}

// Slashes around the suffix are dropped: "/backups/" gives ".../{account}/{vault}/backups", and ""
// or "/" gives the vault itself. The rest of the suffix is added as it is, so a caller must encode
// any id inside it.
Result<std::string> sync_vault_url(const SyncConnection& connection, std::string_view suffix) {
  auto base = normalize_server_base_url(connection.server_url);
  if (!base) return fail(base.error());
  auto account = url_path_segment(trim_white_space(connection.account_id));
  auto vault = url_path_segment(trim_white_space(connection.vault_id));
  // An id that cannot be one segment names no vault, as a blank one.
  if (!account || !vault) return fail(Error(kSyncNotConfigured));
  std::string url = std::move(*base);
  url += "/v1/sync/vaults/";
  url += *account;
  url += "/";
  url += *vault;
  while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  while (!suffix.empty() && suffix.back() == '/') suffix.remove_suffix(1);
  if (!suffix.empty()) {
    url += "/";
    url += suffix;
  }
  return url;
}

// The checks run in a fixed order, address, method, code, and the first failure is the one
// reported. No request is built until all three pass.
Result<PreparedRequest> build_totp_sync_request(const SyncConnection& connection, std::string_view method,
                                                std::string_view suffix, std::string_view totp_code) {
  auto url = sync_vault_url(connection, suffix);
  if (!url) return fail(url.error());
  if (!known_method(method)) return fail(Error(kUnsupportedMethod));
  // Trimmed before the test, so " 123456 " passes and is sent as 123456, while "12345" is refused.
  const std::string_view code = trim_white_space(totp_code);
  if (!six_digits(code)) return fail(Error(kTotpCodeRequired));
  PreparedRequest prepared = request_for(method, std::move(*url));
  prepared.request.headers.push_back(header("x-sync-token", trim_white_space(connection.sync_token)));
  prepared.request.headers.push_back(header("x-totp-code", code));
  return prepared;
}

// With a backup token the code is neither checked nor sent; without one, the code is required.
Result<PreparedRequest> build_sync_server_request(const SyncConnection& connection, std::string_view method,
                                                  std::string_view suffix, std::string_view totp_code) {
  if (!has_token(connection.backup_upload_token))
    return build_totp_sync_request(connection, method, suffix, totp_code);
  auto url = sync_vault_url(connection, suffix);
  if (!url) return fail(url.error());
  if (!known_method(method)) return fail(Error(kUnsupportedMethodBackupSet));
  PreparedRequest prepared = request_for(method, std::move(*url));
  add_token_set(prepared, connection, "x-backup-token", connection.backup_upload_token);
  return prepared;
}

// Looks at the device token only: a connection with just a backup token still needs a code here.
Result<PreparedRequest> build_sync_request(const SyncConnection& connection, std::string_view totp_code) {
  if (!has_token(connection.device_sync_token)) return build_totp_sync_request(connection, kMethodGet, "", totp_code);
  auto url = sync_vault_url(connection, "");
  if (!url) return fail(url.error());
  PreparedRequest prepared = request_for(kMethodGet, std::move(*url));
  add_token_set(prepared, connection, "x-device-sync-token", connection.device_sync_token);
  return prepared;
}

namespace {

enum class FetchKind { automatic, manual };

// The kind changes only the error messages; the request and the reading of the answer are the same
// for both.
Result<ServerEncryptedVaultDownload> fetch(const SyncConnection& connection, std::string_view code, FetchKind kind,
                                           const SyncCallEnv& env) {
  auto prepared = build_sync_request(connection, code);
  if (!prepared) return fail(prepared.error());
  const bool manual = kind == FetchKind::manual;
  SyncAnswer answer = send_sync_request(*prepared, env, env.vault_answer_cap, false);
  if (!answer.answered) return fail(Error(kFetchNetworkUnavailable));
  const long status = answer.status;
  if (answer.success()) {
    // A body that broke off and one that arrived whole but does not parse give the same error.
    if (answer.body_readable) {
      auto read = read_encrypted_vault_download(std::string_view(answer.body.data(), answer.body.size()));
      if (read) return read;
    }
    return fail(Error(manual ? kFetchUnreadableManual : kFetchUnreadableAutomatic));
  }
  // Only a manual download that sent a device token is told that the device is not authorized. A
  // 401 after a code, or in an automatic run, is a plain sign-in failure.
  if (status == 401 || status == 403)
    return fail(Error(manual && has_token(connection.device_sync_token) ? kFetchDeviceNotAuthorized : kFetchAuthFailed));
  if (status == 404) return fail(Error(kFetchNotFound));
  if (status == 429) return fail(Error(kFetchRateLimited));
  // A 503 reads as an unavailable network to a manual caller and as a failed fetch to an automatic
  // one.
  if (status >= 500 && status <= 599) return fail(Error(manual ? kFetchNetworkUnavailable : kFetchFailed));
  return fail(Error(manual ? kFetchUnreadableManual : kFetchFailed));
}

}  // namespace

Result<ServerEncryptedVaultDownload> fetch_server_vault(const SyncConnection& connection, const SyncCallEnv& env) {
  // A result already fetched is handed out once, an error included, without a request. The reset
  // matters because a moved-from optional still counts as filled; after it, the next call goes to
  // the server.
  if (env.fetched_vault && *env.fetched_vault) {
    Result<ServerEncryptedVaultDownload> taken = std::move(**env.fetched_vault);
    env.fetched_vault->reset();
    return taken;
  }
  // No code is passed, so without a device token this fails at the six-digit test before anything
  // is sent.
  return fetch(connection, "", FetchKind::automatic, env);
}

Result<ServerEncryptedVaultDownload> fetch_server_vault_for_connection(const SyncConnection& connection,
                                                                       std::string_view totp_code,
                                                                       const SyncCallEnv& env) {
  // Does not look at env.fetched_vault, so a manual download never takes a result fetched earlier.
  return fetch(connection, totp_code, FetchKind::manual, env);
}

}  // namespace tessaryn::sync
