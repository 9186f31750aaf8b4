#pragma once
// The forms every handler answers in, and the small readings of a request they share.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/random.hpp"
#include "server/core/exchange.hpp"

namespace tessaryn::server {

// A JSON answer, and the services' {"error": code} refusal.
Response json_response(int status, const nlohmann::json& body);
Response error_response(int status, std::string_view code);
// 429 with Retry-After (whole seconds, at least one).
Response limited_response(std::int64_t retry_after_ms);
// A store that failed: 503 with Retry-After for a failure a client may simply send again (the
// database restarting or failing over, writers that met), 500 for any other. The store's text
// stays in the server's own log, never the answer.
Response storage_failed(bool retryable);
// The log line of a storage failure: its first line only (a database's detail lines may quote the
// values of a row), control characters made spaces.
std::string storage_failure_line(std::string_view error);

// An id taken from the path: one non-empty segment that is neither "." nor "..", UTF-8 with no
// control character, at most 256 bytes. The listener decoded its percent-escapes, so an id may
// hold an escaped slash ("Vault 01/Home" is one segment on the wire); a raw slash never reaches
// here.
bool valid_path_id(std::string_view id);

// The body as a JSON object, read strictly: a repeated key, trailing text or bad UTF-8 refuses
// it, and so does a control character (U+0000..U+001F, U+007F..U+009F) in any of its texts, names
// and values at every depth. So every text member a handler reads (an id, a device's name or
// platform, a version tag, an operation id, a code) is one that either store keeps as it is:
// PostgreSQL's text holds no NUL, which SQLite would have stored. An empty body is an empty
// object.
std::optional<nlohmann::json> object_body(std::string_view body);

// A string member, or "" when it is missing or not a string.
std::string text_member(const nlohmann::json& object, const char* key);

// The clock in milliseconds since the epoch, and such a time as RFC 3339 text.
std::int64_t now_ms(const Clock& clock);
std::string time_text(std::int64_t ms);

// `count` bytes of the random source; throws only when the system's source fails.
std::vector<std::uint8_t> random_bytes(RandomSource& random, std::size_t count);
// A number below `bound`, without modulo bias.
std::uint32_t random_below(RandomSource& random, std::uint32_t bound);

// Overwrites the secret text members of a JSON value (a read body once they were decoded into
// wiped memory, or a written one once it was dumped).
void wipe_members(nlohmann::json& value, std::initializer_list<const char*> keys);

}  // namespace tessaryn::server

// In a transaction's work: a Result<std::optional<Response>> check's storage error fails the work,
// a refusal it answered is the work's answer, and nothing lets the work go on.
#define REFUSED(expr)                              \
  do {                                             \
    auto refused_ = (expr);                        \
    if (!refused_) return fail(refused_.error());  \
    if (*refused_) return std::move(**refused_);   \
  } while (0)
