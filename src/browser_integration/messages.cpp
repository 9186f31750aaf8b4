/*
 * Converts requests, envelopes and answers between structs and compact JSON, computes and compares
 * the MAC, and moves length-prefixed frames over a connection. A request is written by
 * write_request alone, whether for sending or for the MAC, so both uses share one key order and
 * one number form. Reading goes through a parsed tree with strict type checks into the structs,
 * from which the same bytes can be written again. Failures come back as fixed error codes.
 */
#include "browser_integration/messages.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "json/json_out.hpp"
#include "json/parse_tree.hpp"

namespace tessaryn::browser_integration {

namespace {

using Json = nlohmann::json;

Error schema_invalid() { return Error(kMessageSchemaInvalid); }

using ::tessaryn::json::JsonOut;

// Payload values in the compact form: objects come out with their keys in byte order (the tree's
// map keeps them so) and integral floats keep ".0" so they read back as floats.
bool write_value(JsonOut& out, const Json& value) {
  // A false return can leave arrays or objects open in the writer, so a caller must then drop it
  // and not take its text. The recursion goes as deep as the value nests.
  switch (value.type()) {
    case Json::value_t::null: out.null(); return true;
    case Json::value_t::boolean: out.boolean(value.get<bool>()); return true;
    case Json::value_t::number_integer: out.i64(value.get<std::int64_t>()); return true;
    // Unsigned numbers have their own type in the tree. Sent through the signed branch,
    // 9223372036854775808 would come out negative.
    case Json::value_t::number_unsigned: out.u64(value.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return false;
      out.f64_with_point(number);
      return true;
    }
    case Json::value_t::string: out.string(value.get_ref<const std::string&>()); return true;
    case Json::value_t::array:
      out.begin_array();
      for (const auto& element : value)
        if (!write_value(out, element)) return false;
      out.end_array();
      return true;
    case Json::value_t::object:
      out.begin_object();
      for (const auto& [key, member] : value.items()) {
        out.key(key);
        if (!write_value(out, member)) return false;
      }
      out.end_object();
      return true;
    default: return false;  // binary and discarded values have no JSON text
  }
}

// The member order here is part of what the MAC covers. Moving, adding or renaming a member
// changes every MAC, so the host and the desktop have to change together.
bool write_request(JsonOut& out, const BrowserRequest& r) {
  out.begin_object();
  out.plain_key("protocol_version");
  out.u64(r.protocol_version);
  out.plain_key("message_type");
  out.string(r.message_type);
  out.plain_key("request_id");
  out.string(r.request_id);
  out.plain_key("extension_id");
  out.string(r.extension_id);
  out.plain_key("browser");
  out.string(browser_kind_text(r.browser));
  out.plain_key("tab_id");
  out.i64(r.tab_id);
  out.plain_key("frame_id");
  out.i64(r.frame_id);
  out.plain_key("normalized_url");
  out.string(r.normalized_url);
  out.plain_key("issued_at");
  out.i64(r.issued_at);
  out.plain_key("expires_at");
  out.i64(r.expires_at);
  out.plain_key("nonce");
  out.string(r.nonce);
  out.plain_key("payload");
  // An absent payload is held as null and written as such, so a request without the key and one
  // with an explicit null have the same text and the same MAC.
  if (!write_value(out, r.payload)) return false;
  out.end_object();
  return true;
}

bool read_u32(const Json& v, std::uint32_t& out) {
  // Negative numbers and floats have other types in the tree and stop here. 4294967296 passes this
  // test and is refused by the range check below.
  if (!v.is_number_unsigned()) return false;
  const auto u = v.get<std::uint64_t>();
  if (u > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(u);
  return true;
}

bool read_i64(const Json& v, std::int64_t& out) {
  // Unsigned values must be handled first, because is_number_integer is true for them as well.
  // 9223372036854775807 fits, one more is refused, and negative values take the signed path below.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;  // floats (3.0, 1e3, -0) are not integers
  out = v.get<std::int64_t>();
  return true;
}

bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A key's position is its case number in read_browser_request_value, so the two must stay in step.
// The payload has to be last: the check for missing keys leaves out the final position.
constexpr std::array<std::string_view, 12> kRequestKeys = {
    "protocol_version", "message_type", "request_id", "extension_id", "browser",  "tab_id",
    "frame_id",         "normalized_url", "issued_at", "expires_at",  "nonce",    "payload"};

}  // namespace

std::string_view browser_kind_text(BrowserKind kind) noexcept { return kind == BrowserKind::edge ? "edge" : "chrome"; }

std::string_view browser_kind_display(BrowserKind kind) noexcept { return kind == BrowserKind::edge ? "Edge" : "Chrome"; }

Result<BrowserKind> read_browser_kind(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "chrome") return BrowserKind::chrome;
    if (text == "edge") return BrowserKind::edge;
  }
  return fail(schema_invalid());
}

Result<WipedString> write_browser_request_json(const BrowserRequest& request) {
  JsonOut out;
  if (!write_request(out, request)) return fail(schema_invalid());
  return out.take();
}

// Writes the nonce and MAC as they stand in the struct. The MAC must therefore have been computed
// beforehand over this same origin, nonce and request.
Result<WipedString> write_bridge_envelope_json(const BridgeEnvelope& envelope) {
  JsonOut out;
  out.begin_object();
  out.plain_key("origin");
  out.string(envelope.origin);
  out.plain_key("request");
  if (!write_request(out, envelope.request)) return fail(schema_invalid());
  out.plain_key("bridge_nonce");
  out.string(envelope.bridge_nonce);
  out.plain_key("bridge_mac");
  out.string(envelope.bridge_mac);
  out.end_object();
  return out.take();
}

Result<WipedString> write_bridge_response_json(const BridgeResponse& response) {
  JsonOut out;
  out.begin_object();
  out.plain_key("protocol_version");
  out.u64(response.protocol_version);
  out.plain_key("request_id");
  out.string(response.request_id);
  out.plain_key("ok");
  out.boolean(response.ok);
  out.plain_key("status");
  out.string(response.status);
  // An empty optional leaves the key out, while one that holds a JSON null is written as
  // "payload":null.
  if (response.payload) {
    out.plain_key("payload");
    if (!write_value(out, *response.payload)) return fail(schema_invalid());
  }
  out.end_object();
  return out.take();
}

Result<BrowserRequest> read_browser_request_value(const nlohmann::json& value) {
  if (!value.is_object()) return fail(schema_invalid());
  BrowserRequest r;
  // The tree has refused repeated keys already; every key must be one of the twelve.
  std::array<bool, kRequestKeys.size()> seen{};
  for (const auto& [key, member] : value.items()) {
    std::size_t index = 0;
    while (index < kRequestKeys.size() && kRequestKeys[index] != key) ++index;
    // The search ran past the last known key, so this key is unknown and the whole request is
    // refused.
    if (index == kRequestKeys.size()) return fail(schema_invalid());
    seen[index] = true;
    bool read = true;
    switch (index) {
      case 0: read = read_u32(member, r.protocol_version); break;
      case 1: read = read_text(member, r.message_type); break;
      case 2: read = read_text(member, r.request_id); break;
      case 3: read = read_text(member, r.extension_id); break;
      case 4: {
        auto kind = read_browser_kind(member);
        read = kind.has_value();
        if (read) r.browser = *kind;
        break;
      }
      case 5: read = read_i64(member, r.tab_id); break;
      case 6: read = read_i64(member, r.frame_id); break;
      case 7: read = read_text(member, r.normalized_url); break;
      case 8: read = read_i64(member, r.issued_at); break;
      case 9: read = read_i64(member, r.expires_at); break;
      case 10: read = read_text(member, r.nonce); break;
      // Index 11, the payload, is taken whole whatever its JSON type; its contents are not
      // examined here.
      default: r.payload = member; break;
    }
    if (!read) return fail(schema_invalid());
  }
  // Covers positions 0 to 10. Position 11 is the payload, which may be missing and then stays
  // null.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i)
    if (!seen[i]) return fail(schema_invalid());
  return r;
}

Result<BrowserRequest> read_browser_request(std::string_view text) {
  auto tree = ::tessaryn::json::parse_json_tree(text);
  if (!tree) return fail(schema_invalid());
  return read_browser_request_value(*tree);
}

// Checks the shape only. The MAC is stored but not verified here; that takes compute_bridge_mac on
// the request read and then bridge_mac_matches.
Result<BridgeEnvelope> read_bridge_envelope(std::string_view text) {
  auto tree = ::tessaryn::json::parse_json_tree(text);
  if (!tree || !tree->is_object()) return fail(schema_invalid());
  BridgeEnvelope envelope;
  // Each flag turns true only once its member has been read into the envelope, so the test after
  // the loop also finds members that never appeared.
  bool origin = false, request = false, nonce = false, mac = false;
  for (auto& [key, member] : tree->items()) {
    if (key == "origin") {
      origin = read_text(member, envelope.origin);
      if (!origin) return fail(schema_invalid());
    } else if (key == "request") {
      auto read = read_browser_request_value(member);
      if (!read) return fail(read.error());
      envelope.request = std::move(*read);
      request = true;
    } else if (key == "bridge_nonce") {
      nonce = read_text(member, envelope.bridge_nonce);
      if (!nonce) return fail(schema_invalid());
    } else if (key == "bridge_mac") {
      mac = read_text(member, envelope.bridge_mac);
      if (!mac) return fail(schema_invalid());
    }
  }
  if (!origin || !request || !nonce || !mac) return fail(schema_invalid());
  return envelope;
}

Result<std::string> compute_bridge_mac(std::span<const std::uint8_t> token, std::string_view origin,
                                       const BrowserRequest& request, std::string_view bridge_nonce) {
  JsonOut out;
  if (!write_request(out, request)) return fail(schema_invalid());
  // The message is built in a wiping buffer: the request may carry a captured password.
  WipedString message;
  // Reserves the exact final size, the 2 being the separators, so the appends need no
  // reallocation. An origin of 52 bytes and a nonce of 32 put 86 bytes ahead of the request.
  message.reserve(origin.size() + bridge_nonce.size() + 2 + out.view().size());
  message.append(origin.data(), origin.size());
  // The zero byte marks where the origin ends. Without it, origin "ab" with nonce "c" and origin
  // "a" with nonce "bc" would give the same message.
  message.push_back('\0');
  message.append(bridge_nonce.data(), bridge_nonce.size());
  message.push_back('\0');
  message.append(out.view().data(), out.view().size());
  auto digest = blake3_keyed_hash(
      token, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!digest) return fail(schema_invalid());
  return hex_encode(*digest);
}

// The texts are compared as they stand, so the same digits in upper case do not match the
// lower-case ones that compute_bridge_mac returns.
bool bridge_mac_matches(std::string_view computed, std::string_view received) noexcept {
  if (computed.size() != received.size()) return false;
  return constant_time_equal(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(computed.data()), computed.size()),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(received.data()), received.size()));
}

Result<SecretBytes> read_bridge_frame(platform::BridgeConnection& peer, platform::Deadline deadline) {
  std::uint8_t prefix[4];
  if (!peer.read_exact(prefix, deadline)) return fail(Error(kBridgeDisconnected));
  // The casts come before the shifts so that the top byte is not shifted into the sign of an int.
  // The bytes 00 00 04 00 give 262,144, the largest length allowed.
  const std::uint32_t n = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                          static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  // After this refusal the body is still in the stream, so the connection no longer stands at the
  // start of a frame.
  if (n == 0 || n > kMaxFrameBytes) return fail(Error(kMessageSizeInvalid));
  SecretBytes body(n);
  // The deadline is the same fixed moment as for the length, so a slow sender gains no extra time
  // by delivering the length first.
  if (!peer.read_exact(body.span(), deadline)) return fail(Error(kBridgeDisconnected));
  return body;
}

Status write_bridge_frame(platform::BridgeConnection& peer, std::span<const std::uint8_t> body,
                          platform::Deadline deadline) {
  if (body.empty() || body.size() > kMaxFrameBytes) return fail(Error(kMessageSizeInvalid));
  // The size check above keeps this cast from losing anything. A body of 2 bytes gets the prefix
  // 02 00 00 00.
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  // If the length cannot be written the body is not tried. A failure may leave part of a frame
  // with the peer, so the connection cannot carry another one afterwards.
  if (!peer.write_all(prefix, deadline) || !peer.write_all(body, deadline)) return fail(Error(kBridgeWriteFailed));
  return ok();
}

}  // namespace tessaryn::browser_integration
