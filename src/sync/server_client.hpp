#pragma once
// The sync server's HTTP interface: the base and vault URLs, the three header sets, the request
// preparations and the fetch of the current encrypted vault. Each request gets a client of its
// own (the one HTTP client of src/common/http: no redirects, header values without CR/LF/NUL, a
// body cap per call) and a cancel token; nothing outlives the call.
//
// Seams for the remote-unlock flows: `normalize_server_base_url`, `sync_vault_url`, the three
// `build_*` preparations with `send_sync_request`, and `fetch_server_vault_for_connection`.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/device.hpp"
#include <memory>
#include <optional>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"
#include "sync/server_answers.hpp"
#include "vault/model/sync_types.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {

// A resolved ServerSyncSettings: enabled, non-blank ids, the service's base URL, a sync token.
// Every resolve copies the tokens into it, so it wipes them when it goes, as the secret types do.
struct SyncConnection : vault::ServerSyncSettings {
  SyncConnection() = default;
  SyncConnection(const vault::ServerSyncSettings& settings) : vault::ServerSyncSettings(settings) {}  // NOLINT
  SyncConnection(const SyncConnection&) = default;
  SyncConnection(SyncConnection&&) noexcept = default;
  SyncConnection& operator=(const SyncConnection&) = default;
  SyncConnection& operator=(SyncConnection&&) noexcept = default;
  ~SyncConnection() {
    wipe_string(sync_token);
    wipe_string(backup_upload_token);
    wipe_string(device_sync_token);
  }
};

// The one capability this client announces (the version is program_version()).
inline constexpr std::string_view kSyncCapabilities = "sync-schema-v1-bridge-v1";

inline constexpr std::string_view kMethodGet = "GET";
inline constexpr std::string_view kMethodPost = "POST";
inline constexpr std::string_view kMethodDelete = "DELETE";

inline constexpr std::string_view kUnsupportedMethod = "不支持的自有服务器同步方法";
inline constexpr std::string_view kUnsupportedMethodBackupSet = "unsupported server sync method";
inline constexpr std::string_view kTotpCodeRequired = "请输入 Google Authenticator 6 位验证码";

inline constexpr std::string_view kFetchNetworkUnavailable = "remote_restore_network_unavailable";
inline constexpr std::string_view kFetchUnreadableAutomatic = "自有服务器远端文件响应不可用";
inline constexpr std::string_view kFetchUnreadableManual = "remote_restore_response_invalid";
inline constexpr std::string_view kFetchAuthFailed = "remote_restore_auth_failed";
inline constexpr std::string_view kFetchDeviceNotAuthorized = "remote_restore_device_not_authorized";
inline constexpr std::string_view kFetchNotFound = "remote_restore_not_found";
inline constexpr std::string_view kFetchRateLimited = "remote_restore_rate_limited";
inline constexpr std::string_view kFetchFailed = "remote_restore_failed";

// Answer caps: the vault and a backup travel whole as Base64 inside one JSON object, so they get
// room for the largest vault file and its wrapping; every other answer is small.
inline constexpr std::size_t kVaultAnswerBytes = (vault::kMaxVaultFileBytes + 2) / 3 * 4 + (std::size_t{64} << 10);
inline constexpr std::size_t kSmallAnswerBytes = std::size_t{1} << 20;

// How the calls are made. Under an unlocked session `cancel` is vault::session_call_token(state),
// so a lock ends them; tests shorten the waits and the caps.
// The answer to an automatic fetch of the vault that a round already got: the next such fetch
// takes it instead of asking again, so a round acts on the one copy it checked first.
using FetchedVault = std::shared_ptr<std::optional<Result<ServerEncryptedVaultDownload>>>;

struct SyncCallEnv {
  http::ClientOptions client;  // 30 s for the status and 30 s for each wait on the body
  EnvLookup env = process_environment;  // the CA bundle override
  CancelToken cancel;
  std::size_t vault_answer_cap = kVaultAnswerBytes;
  std::size_t small_answer_cap = kSmallAnswerBytes;
  FetchedVault fetched_vault;  // taken once, by fetch_server_vault
};

// A request still to be sent: the caller may attach a JSON body (attach_json) first.
struct PreparedRequest {
  http::Request request;
};
void attach_json(PreparedRequest& prepared, std::string_view json_text);
// The same, taking the text itself rather than a copy of it.
void attach_json(PreparedRequest& prepared, WipedString json_text);

// A status that says the service could not answer now and the same request may simply be sent
// again later (its database restarting or failing over, a proxy in front without a server): 502,
// 503, 504. The caller keeps its state and answers "unavailable", never a refusal of what was sent.
constexpr bool is_passing_server_failure(long status) noexcept { return status == 502 || status == 503 || status == 504; }

// What came back: no answer at all (`answered` false: the request could not be formed or sent,
// no connection, TLS, a time-out before the status), or a status with its body; `body_readable`
// is false when the body broke off, stalled or passed the cap.
struct SyncAnswer {
  bool answered = false;
  long status = 0;
  WipedString body;
  bool body_readable = false;
  bool success() const noexcept { return answered && status >= 200 && status <= 299; }
};

// Sends with a fresh client; `cap` bounds the body. `body_outside_success` false: the body of an
// answer outside 200–299 is not read (the caller maps the status alone).
SyncAnswer send_sync_request(PreparedRequest& prepared, const SyncCallEnv& env, std::size_t cap,
                             bool body_outside_success = true);

// The base: validate_server_url's text, with "/api" appended unless it already ends so (exact
// bytes). Its three codes come out unchanged.
Result<std::string> normalize_server_base_url(std::string_view server_url);
// base + "/v1/sync/vaults/" + the trimmed account id and vault id, each one path segment
// (url_path_segment; an id that cannot be one is kSyncNotConfigured), then
// "/" + the suffix without its leading and trailing "/" when anything remains (not encoded).
Result<std::string> sync_vault_url(const SyncConnection& connection, std::string_view suffix);

// The code set (x-sync-token, x-totp-code); the code trimmed must be six ASCII digits.
Result<PreparedRequest> build_totp_sync_request(const SyncConnection& connection, std::string_view method,
                                                std::string_view suffix, std::string_view totp_code);
// The backup set when the connection holds a backup upload token, else the code set.
Result<PreparedRequest> build_sync_server_request(const SyncConnection& connection, std::string_view method,
                                                  std::string_view suffix, std::string_view totp_code);
// A GET of the vault URL with the device set when the connection holds a device sync token, else
// with the code set.
Result<PreparedRequest> build_sync_request(const SyncConnection& connection, std::string_view totp_code);

// The current encrypted vault, for runs without a code (the sync run, the locked-screen run).
Result<ServerEncryptedVaultDownload> fetch_server_vault(const SyncConnection& connection, const SyncCallEnv& env);
// The same for the manual commands and the remote-unlock flows, with their own status map.
Result<ServerEncryptedVaultDownload> fetch_server_vault_for_connection(const SyncConnection& connection,
                                                                       std::string_view totp_code,
                                                                       const SyncCallEnv& env);

}  // namespace tessaryn::sync
