/*
 * Turns an authorisation request into the JSON text of one database column and back again. Writing
 * goes through authorization_record, which names each field by a fixed key; reading parses the
 * text and fetches each field by the same key, so a key changed on one side only would make the
 * field read back as its default. Binary fields travel as base64, since JSON has no type for raw
 * bytes, and an unset time travels as null.
 */
#include "server/store/records.hpp"

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"

namespace tessaryn::server {
namespace {

using Json = nlohmann::json;

// A view without a copy, so the vector must outlive the span's use.
std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

Json authorization_record(const StoredAuthorization& r) {
  // An unset time is written as null, which authorization_of reads back as unset; writing 0 would
  // turn it into a real time.
  const auto opt = [](const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  return {{"secret_digest", base64_encode(bytes_of(r.secret_digest))},
          {"matching_number", r.matching_number},
          {"choices", r.choices},
          {"device_id", r.device_id},
          {"device_public_key", r.device_public_key},
          {"device_name", r.device_name},
          {"platform", r.platform},
          {"device_model", r.device_model},
          {"app_version", r.app_version},
          {"public_ip", r.public_ip},
          {"status", r.status},
          {"created_ms", r.created_ms},
          {"expires_ms", r.expires_ms},
          {"handled_ms", opt(r.handled_ms)},
          {"sealed_tokens", base64_encode(bytes_of(r.sealed_tokens))},
          {"recovery_method", r.recovery_method},
          {"recovery_available_ms", opt(r.recovery_available_ms)},
          {"sealed_recovery_code", base64_encode(bytes_of(r.sealed_recovery_code))}};
}

}  // namespace

std::string authorization_record_text(const StoredAuthorization& request) { return authorization_record(request).dump(); }

Result<StoredAuthorization> authorization_of(std::string request_id, std::string account_id, std::string vault_id,
                                             const std::string& record) {
  // The third argument turns exceptions off: text that is not JSON comes back as a discarded
  // value, tested on the next line.
  const Json j = Json::parse(record, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("storage: an authorisation record is unreadable");
  StoredAuthorization r;
  r.request_id = std::move(request_id);
  r.account_id = std::move(account_id);
  r.vault_id = std::move(vault_id);
  const auto blob = [&](const char* key) {
    auto decoded = base64_decode(j.value(key, std::string()));
    return decoded ? std::vector<std::uint8_t>(decoded->begin(), decoded->end()) : std::vector<std::uint8_t>();
  };
  // A missing key and a null both mean unset, so a record written without this key still reads.
  const auto opt = [&](const char* key) -> std::optional<std::int64_t> {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  // A missing key takes its default, but a key of the wrong type throws: a created_ms holding "5"
  // as a string refuses the whole record rather than reading as 0.
  try {
    r.secret_digest = blob("secret_digest");
    r.matching_number = j.value("matching_number", std::string());
    r.choices = j.value("choices", std::vector<std::string>());
    r.device_id = j.value("device_id", std::string());
    r.device_public_key = j.value("device_public_key", std::string());
    r.device_name = j.value("device_name", std::string());
    r.platform = j.value("platform", std::string());
    r.device_model = j.value("device_model", std::string());
    r.app_version = j.value("app_version", std::string());
    r.public_ip = j.value("public_ip", std::string());
    r.status = j.value("status", std::string());
    r.created_ms = j.value("created_ms", std::int64_t{0});
    r.expires_ms = j.value("expires_ms", std::int64_t{0});
    r.handled_ms = opt("handled_ms");
    r.sealed_tokens = blob("sealed_tokens");
    r.recovery_method = j.value("recovery_method", std::string());
    r.recovery_available_ms = opt("recovery_available_ms");
    r.sealed_recovery_code = blob("sealed_recovery_code");
  } catch (const Json::exception&) {
    return fail("storage: an authorisation record is unreadable");
  }
  return r;
}

}  // namespace tessaryn::server
