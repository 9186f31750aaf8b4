#pragma once
// The one road to the key service: where it is, how long each endpoint may take, how bodies are
// written, and the two error maps the commands apply before they answer. Answers are read by the
// one answer reader (json::read_answer), which wipes what it parsed.
//
// Every call goes to the key service base URL setting (services::key_service_url); a server URL
// the front end sends is never used. Each operation opens its own client with its endpoint's
// limit on the whole exchange; nothing is shared between operations.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/device.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"
#include "json/answer.hpp"
#include "json/json_out.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kGeneralUnlockFailure = "密码错误或保险库损坏";
inline constexpr std::string_view kRollbackFragment = "保险箱版本回滚";

// The whole-exchange limits of the endpoints; tests shorten them.
struct KeyServiceTimeouts {
  std::chrono::milliseconds health{8'000};
  std::chrono::milliseconds vault{15'000};  // init, challenge, release, authenticator replacement
  std::chrono::milliseconds name_check{30'000};
  std::chrono::milliseconds device{30'000};  // device authorisation
};

struct KeyServiceEnv {
  // The key service base URL setting as configured.
  std::string base_url;
  // Where the CA bundle override is read.
  EnvLookup env = process_environment;
  KeyServiceTimeouts timeouts{};
};

// The setting of this process's environment (TESSARYN_KEY_SERVICE_URL, else the built-in one).
KeyServiceEnv key_service_env(const EnvLookup& env = process_environment);

// The largest answer taken from the key service.
inline constexpr std::size_t kKeyServiceMaxBody = std::size_t{1} << 20;

// One operation's client: every request of the operation goes through it, with the one limit.
class KeyServiceClient {
 public:
  // `base` is the request base (already checked); fails only when no client can be made.
  static Result<KeyServiceClient> open(const KeyServiceEnv& env, std::string base, std::chrono::milliseconds total);

  // POST of a JSON body to base + path; a failure is "no answer" (the HTTP client's text).
  Result<http::Response> post_json(std::string_view path, std::string_view body, const CancelToken& cancel) const;
  Result<http::Response> get(std::string_view path, const CancelToken& cancel) const;
  // A request built by the caller (method, headers, body) sent to base + path.
  Result<http::Response> send(std::string_view path, http::Request request, const CancelToken& cancel) const;

 private:
  KeyServiceClient(http::Client client, std::string base) : client_(std::move(client)), base_(std::move(base)) {}
  http::Client client_;
  std::string base_;
};

// The checked request base of the setting: trimmed, trailing slashes gone, "/api" appended
// unless it ends so. The URL check's code when it fails.
Result<std::string> key_service_base(const KeyServiceEnv& env);
// The setting only checked (the health endpoint's base, and the URL it reports).
Result<std::string> key_service_checked_url(const KeyServiceEnv& env);

// A free JSON object's text: members in ascending byte order of their keys, at every depth.
WipedString sorted_json_text(const nlohmann::json& value);

// Standard Base64 with canonical padding, after trimming when `trim` says so.
Result<SecretBytes> decode_base64(std::string_view text, bool trim);

// Six ASCII digits, after trimming.
bool is_six_digit_code(std::string_view code);

// The text a failure of the remote unlock commands reaches the front end with: the service's own
// refusals and the rollback message kept, a bad device key or challenge as an unauthorised
// device, everything else the general "password wrong or vault damaged".
std::string normalize_remote_unlock_error(std::string_view failure);

// The text a failure of the restore and the server vault list reaches the front end with: the
// restore codes kept, the list's and the release's unreachable and refused texts as the restore's,
// everything else "remote_restore_failed".
std::string normalize_remote_restore_error(std::string_view failure);

// The text a failure of creating or enabling a remote-assisted vault reaches the front end with.
std::string map_remote_unlock_init_error(std::string_view failure);

}  // namespace tessaryn::remote
