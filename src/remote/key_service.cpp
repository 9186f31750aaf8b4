/*
 * Holds what callers of the key service share: the checked base address, a client that sends
 * requests below it, sorted JSON text, small input checks and the mapping of failure texts. The
 * usual path runs from key_service_env through key_service_base to KeyServiceClient::open, then to
 * post_json, get or send. The client does not check the base it is given, so that step must come
 * first. The mapping functions stand apart: each takes a failure text and returns the one to show
 * for its own flow.
 */
#include "remote/key_service.hpp"

#include <array>

#include "common/encoding.hpp"
#include "common/services.hpp"
#include "common/utf8.hpp"
#include "url/server_url.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/key_header.hpp"

namespace tessaryn::remote {

namespace {

// The one URL check of every service address; the setting is the only address this library
// ever sends to.
Result<std::string> checked_server_url(std::string_view text) { return url::validate_server_url(text); }

// Calls itself for each member and element, so the depth of the tree is the depth of the
// recursion. Kinds without a case of their own, null among them, are written as null.
void write_tree(json::JsonOut& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      // nlohmann's objects are std::map: their keys already come in byte order.
      out.begin_object();
      for (const auto& [key, member] : value.items()) {
        out.key(key);
        write_tree(out, member);
      }
      out.end_object();
      return;
    case nlohmann::json::value_t::array:
      out.begin_array();
      for (const auto& element : value) write_tree(out, element);
      out.end_array();
      return;
    case nlohmann::json::value_t::string:
      out.string(value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out.boolean(value.get<bool>());
      return;
    // Kept apart from signed integers because values above the int64 maximum would not survive
    // that type: 18446744073709551615 would turn into -1.
    case nlohmann::json::value_t::number_unsigned:
      out.u64(value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_integer:
      out.i64(value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out.f64(value.get<double>());
      return;
    default:
      out.null();
      return;
  }
}

}  // namespace

KeyServiceEnv key_service_env(const EnvLookup& env) {
  KeyServiceEnv out;
  out.base_url = services::key_service_url(env);
  // The lookup is kept along with the address because open passes it on when it creates the HTTP
  // client.
  out.env = env;
  return out;
}

Result<KeyServiceClient> KeyServiceClient::open(const KeyServiceEnv& env, std::string base,
                                                std::chrono::milliseconds total) {
  http::ClientOptions options;
  // One limit for the whole exchange, connecting included.
  options.connect_timeout = total;
  options.header_timeout = total;
  options.body_timeout = total;
  options.total_timeout = total;
  auto client = http::Client::create(options, env.env);
  if (!client) return fail(client.error());
  return KeyServiceClient(std::move(*client), std::move(base));
}

Result<http::Response> KeyServiceClient::post_json(std::string_view path, std::string_view body,
                                                   const CancelToken& cancel) const {
  // Base and path are joined as they stand, so the path must begin with "/" and its segments must
  // already be encoded.
  http::Request request = http::json_post(SecretString(base_ + std::string(path)), body);
  // Bounds the answer, not the body being sent; the other two request methods set the same limit.
  request.max_body_bytes = kKeyServiceMaxBody;
  return client_.send(request, cancel);
}

Result<http::Response> KeyServiceClient::get(std::string_view path, const CancelToken& cancel) const {
  http::Request request;
  request.method = "GET";
  request.url = SecretString(base_ + std::string(path));
  request.max_body_bytes = kKeyServiceMaxBody;
  return client_.send(request, cancel);
}

Result<http::Response> KeyServiceClient::send(std::string_view path, http::Request request,
                                              const CancelToken& cancel) const {
  // The address and the size limit replace whatever the caller put in the request; its method,
  // headers and body are left alone.
  request.url = SecretString(base_ + std::string(path));
  request.max_body_bytes = kKeyServiceMaxBody;
  return client_.send(request, cancel);
}

// Gives the checked setting without the "/api" that key_service_base adds.
Result<std::string> key_service_checked_url(const KeyServiceEnv& env) { return checked_server_url(env.base_url); }

Result<std::string> key_service_base(const KeyServiceEnv& env) {
  auto checked = checked_server_url(env.base_url);
  if (!checked) return checked;
  // A setting that already ends in "/api" is left as it is, so the suffix is not doubled.
  if (!checked->ends_with("/api")) *checked += "/api";
  return checked;
}

// The same tree gives the same text whatever order its members were added in. Callers that pass it
// on as a view must keep the returned text alive meanwhile.
WipedString sorted_json_text(const nlohmann::json& value) {
  json::JsonOut out;
  write_tree(out, value);
  return out.take();
}

Result<SecretBytes> decode_base64(std::string_view text, bool trim) {
  return base64_decode_secret(trim ? trim_white_space(text) : text);
}

// White space around the code is tolerated but not removed for the caller: " 123456 " passes, and
// whoever sends it must trim it. The size is in bytes and only ASCII digits count, so full-width
// digits fail.
bool is_six_digit_code(std::string_view code) {
  code = trim_white_space(code);
  if (code.size() != 6) return false;
  for (const char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string normalize_remote_unlock_error(std::string_view failure) {
  // The array's size must match the list. A larger one would leave empty entries at the end, and
  // an empty failure would then count as kept.
  static constexpr std::array<std::string_view, 9> kKept = {
      "remote_ephemeral_unsynced",
      "remote_unlock_unavailable",          "remote_restore_auth_failed",
      "remote_restore_rate_limited",        "remote_unlock_release_invalid",
      "remote_unlock_release_rejected",     "remote_unlock_challenge_unavailable",
      "remote_unlock_release_input_invalid", "remote_restore_device_not_authorized",
  };
  for (const std::string_view kept : kKept)
    if (failure == kept) return std::string(failure);
  // Failures over the device's challenge or key are shown as a device without authorisation, so
  // they do not end up as the general failure below.
  if (failure == "remote_unlock_challenge_invalid" || failure == "remote_unlock_device_key_invalid")
    return "remote_restore_device_not_authorized";
  // Looked for inside the text, not compared whole, so the message may have more words around the
  // fragment and is returned in full.
  if (failure.find(kRollbackFragment) != std::string_view::npos) return std::string(failure);
  // A damaged file whose older copy beside it may not be put back: the password is not what is wrong.
  if (failure == vault::kRefusedDamagedFile) return std::string(failure);
  // An older key header is no wrong password: its text says what to do.
  if (failure.find(vault::kOlderKeyHeaderFragment) != std::string_view::npos) return std::string(failure);
  // Whatever was not recognised above ends here, so a new code that should reach the user must be
  // added to the list.
  return std::string(kGeneralUnlockFailure);
}

std::string normalize_remote_restore_error(std::string_view failure) {
  static constexpr std::array<std::string_view, 13> kKept = {
      "remote_restore_not_found",           "remote_restore_auth_failed",
      "remote_restore_rate_limited",        "remote_restore_target_exists",
      "remote_restore_vault_invalid",       "remote_restore_storage_failed",
      "remote_restore_response_invalid",    "remote_restore_ciphertext_invalid",
      "remote_restore_network_unavailable", "remote_restore_device_not_authorized",
      "remote_restore_master_password_invalid", "remote_restore_credential_store_failed",
      "remote_ephemeral_unsynced",
  };
  for (const std::string_view kept : kKept)
    if (failure == kept) return std::string(failure);
  // Restore has one text for a service that cannot be reached, whichever step failed. Unlocking
  // keeps "remote_unlock_unavailable" and the challenge's code as they are.
  if (failure == "remote_unlock_unavailable" || failure == "remote_vault_list_unavailable" ||
      failure == "remote_unlock_challenge_unavailable")
    return "remote_restore_network_unavailable";
  if (failure == "remote_unlock_release_rejected" || failure == "remote_vault_list_rejected")
    return "remote_restore_auth_failed";
  if (failure.find(vault::kOlderKeyHeaderFragment) != std::string_view::npos) return std::string(failure);
  // Unknown texts are replaced, not passed on, unlike in map_remote_unlock_init_error.
  return "remote_restore_failed";
}

std::string map_remote_unlock_init_error(std::string_view failure) {
  // Fragments of the master-password strength messages.
  for (const std::string_view fragment : {"12", "弱密码", "常见", "空格"})
    if (failure.find(fragment) != std::string_view::npos) return "master_password_weak";
  if (failure == "remote_unlock_unavailable") return "remote_service_unavailable";
  if (failure == "remote_unlock_init_totp_failed") return "remote_totp_invalid";
  if (failure == "remote_unlock_init_already_sealed") return "remote_vault_name_occupied";
  // A failure with no mapping is returned unchanged, so callers must expect texts other than those
  // named here.
  return std::string(failure);
}

}  // namespace tessaryn::remote
