/*
 * Builds the answers that handlers return and reads the small pieces of a request they share. A
 * refusal starts in error_response, which goes through json_response, so refusals share one body
 * shape, and the ones with a wait add a Retry-After header afterwards. On the reading side
 * object_body gives a checked tree, and text_member then picks strings out of it. The random
 * helpers rest on random_bytes, which throws rather than hand back bytes the source did not fill.
 * Nothing here keeps state between calls.
 */
#include "server/core/answer.hpp"

#include <stdexcept>

#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "json/parse_tree.hpp"

namespace tessaryn::server {

Response json_response(int status, const nlohmann::json& body) {
  Response r;
  r.status = status;
  // The replace handler writes U+FFFD for bytes that are not UTF-8; the library's default would
  // throw from dump instead.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response error_response(int status, std::string_view code) { return json_response(status, {{"error", code}}); }

Response limited_response(std::int64_t retry_after_ms) {
  Response r = error_response(429, "rate_limited");
  // Rounds up, so a client is not told to come back too early: 1000 ms gives 1, 1001 ms gives 2,
  // and a wait of 0 still gives 1.
  const std::int64_t seconds = std::max<std::int64_t>(1, (retry_after_ms + 999) / 1000);
  r.headers.emplace_back("Retry-After", std::to_string(seconds));
  return r;
}

Response storage_failed(bool retryable) {
  if (!retryable) return error_response(500, "storage_unavailable");
  Response r = error_response(503, "storage_unavailable");
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

std::string storage_failure_line(std::string_view error) {
  std::string out = "tessaryn-server: 存储失败：";
  // Without a line break find returns npos, and substr then takes the whole text.
  out.append(error.substr(0, error.find('\n')));
  // The cast matters where char is signed: the bytes of the Chinese prefix are 0x80 and above,
  // would compare as negative and be blanked.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) < 0x20 || out[i] == 0x7F) out[i] = ' ';
  return out;
}

bool valid_path_id(std::string_view id) {
  if (id.empty() || id.size() > 256 || id == "." || id == "..") return false;
  // A byte that is no UTF-8 counts as a control character too.
  return !has_control_character(id);
}

namespace {

// Whether every text of `value` (strings, and the names of objects' members) is free of control
// characters. The tree is at most 128 deep (the reader refuses deeper ones).
bool clean_texts(const nlohmann::json& value) {
  if (value.is_string()) return !has_control_character(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      if (has_control_character(name) || !clean_texts(member)) return false;
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (!clean_texts(element)) return false;
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> object_body(std::string_view body) {
  if (body.empty()) return nlohmann::json::object();
  auto tree = json::parse_json_tree(body);
  // The text check walks the whole tree, so it comes last, once the body is known to be an object.
  if (!tree || !tree->is_object() || !clean_texts(*tree)) return std::nullopt;
  return std::move(*tree);
}

std::string text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t now_ms(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

std::string time_text(std::int64_t ms) {
  return format_rfc3339_z(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::vector<std::uint8_t> random_bytes(RandomSource& random, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (!random.fill(out)) throw std::runtime_error("the random source failed");
  return out;
}

std::uint32_t random_below(RandomSource& random, std::uint32_t bound) {
  // The largest multiple of `bound` that fits, so each remainder is equally likely. A bound of 10
  // gives 4294967290, and the six values from there up are drawn again. `bound` must not be 0,
  // since it divides.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    const auto bytes = random_bytes(random, 4);
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | bytes[3];
    if (value < limit) return value % bound;
  }
}

void wipe_members(nlohmann::json& value, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const auto it = value.find(key); it != value.end() && it->is_string())
      wipe_string(it->get_ref<std::string&>());
}

}  // namespace tessaryn::server
