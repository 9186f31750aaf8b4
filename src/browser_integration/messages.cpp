#include "browser_integration/messages.hpp"

#include <algorithm>
#include <array>
#include <charconv>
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

// The compact form, written here rather than with JsonOut: payloads nest as deep as the value
// trees allow (128), past the 64 levels JsonOut keeps its commas for, and their integral floats
// keep a ".0". Texts are escaped by JsonOut's own routine, so both writers escape alike.
class CompactOut {
 public:
  void raw(std::string_view text) { buf_.append(text.data(), text.size()); }
  void text(std::string_view value) { ::tessaryn::json::JsonOut::append_quoted(buf_, value); }
  void key(std::string_view name, bool first = false) {
    if (!first) buf_.push_back(',');
    text(name);
    buf_.push_back(':');
  }
  template <typename N>
  void integer(N value) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, value);
    buf_.append(tmp, static_cast<std::size_t>(r.ptr - tmp));
  }
  // The shortest form that reads back the same; an integral value keeps ".0" so it stays a float.
  bool floating(double value) {
    if (!std::isfinite(value)) return false;
    char tmp[32];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, value);
    buf_.append(tmp, static_cast<std::size_t>(r.ptr - tmp));
    if (std::find_if(tmp, r.ptr, [](char c) { return c == '.' || c == 'e'; }) == r.ptr) buf_.append(".0", 2);
    return true;
  }
  std::string_view view() const { return {buf_.data(), buf_.size()}; }
  WipedString take() { return std::move(buf_); }

 private:
  WipedString buf_;
};

// Payload values: objects come out with their keys in byte order (the tree's map keeps them so).
bool write_value(CompactOut& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out.raw("null"); return true;
    case Json::value_t::boolean: out.raw(value.get<bool>() ? "true" : "false"); return true;
    case Json::value_t::number_integer: out.integer(value.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: out.integer(value.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: return out.floating(value.get<double>());
    case Json::value_t::string: out.text(value.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      out.raw("[");
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.raw(",");
        first = false;
        if (!write_value(out, element)) return false;
      }
      out.raw("]");
      return true;
    }
    case Json::value_t::object: {
      out.raw("{");
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        out.key(key, first);
        first = false;
        if (!write_value(out, member)) return false;
      }
      out.raw("}");
      return true;
    }
    default: return false;  // binary and discarded values have no JSON text
  }
}

bool write_request(CompactOut& out, const BrowserRequest& r) {
  out.raw("{");
  out.key("protocol_version", true);
  out.integer(r.protocol_version);
  out.key("message_type");
  out.text(r.message_type);
  out.key("request_id");
  out.text(r.request_id);
  out.key("extension_id");
  out.text(r.extension_id);
  out.key("browser");
  out.text(browser_kind_text(r.browser));
  out.key("tab_id");
  out.integer(r.tab_id);
  out.key("frame_id");
  out.integer(r.frame_id);
  out.key("normalized_url");
  out.text(r.normalized_url);
  out.key("issued_at");
  out.integer(r.issued_at);
  out.key("expires_at");
  out.integer(r.expires_at);
  out.key("nonce");
  out.text(r.nonce);
  out.key("payload");
  if (!write_value(out, r.payload)) return false;
  out.raw("}");
  return true;
}

bool read_u32(const Json& v, std::uint32_t& out) {
  if (!v.is_number_unsigned()) return false;
  const auto u = v.get<std::uint64_t>();
  if (u > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(u);
  return true;
}

bool read_i64(const Json& v, std::int64_t& out) {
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
  CompactOut out;
  if (!write_request(out, request)) return fail(schema_invalid());
  return out.take();
}

Result<WipedString> write_bridge_envelope_json(const BridgeEnvelope& envelope) {
  CompactOut out;
  out.raw("{");
  out.key("origin", true);
  out.text(envelope.origin);
  out.key("request");
  if (!write_request(out, envelope.request)) return fail(schema_invalid());
  out.key("bridge_nonce");
  out.text(envelope.bridge_nonce);
  out.key("bridge_mac");
  out.text(envelope.bridge_mac);
  out.raw("}");
  return out.take();
}

Result<WipedString> write_bridge_response_json(const BridgeResponse& response) {
  CompactOut out;
  out.raw("{");
  out.key("protocol_version", true);
  out.integer(response.protocol_version);
  out.key("request_id");
  out.text(response.request_id);
  out.key("ok");
  out.raw(response.ok ? "true" : "false");
  out.key("status");
  out.text(response.status);
  if (response.payload) {
    out.key("payload");
    if (!write_value(out, *response.payload)) return fail(schema_invalid());
  }
  out.raw("}");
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
      default: r.payload = member; break;
    }
    if (!read) return fail(schema_invalid());
  }
  for (std::size_t i = 0; i + 1 < seen.size(); ++i)
    if (!seen[i]) return fail(schema_invalid());
  return r;
}

Result<BrowserRequest> read_browser_request(std::string_view text) {
  auto tree = ::tessaryn::json::parse_json_tree(text);
  if (!tree) return fail(schema_invalid());
  return read_browser_request_value(*tree);
}

Result<BridgeEnvelope> read_bridge_envelope(std::string_view text) {
  auto tree = ::tessaryn::json::parse_json_tree(text);
  if (!tree || !tree->is_object()) return fail(schema_invalid());
  BridgeEnvelope envelope;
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
  CompactOut out;
  if (!write_request(out, request)) return fail(schema_invalid());
  // The message is built in a wiping buffer: the request may carry a captured password.
  WipedString message;
  message.reserve(origin.size() + bridge_nonce.size() + 2 + out.view().size());
  message.append(origin.data(), origin.size());
  message.push_back('\0');
  message.append(bridge_nonce.data(), bridge_nonce.size());
  message.push_back('\0');
  message.append(out.view().data(), out.view().size());
  auto digest = blake3_keyed_hash(
      token, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  if (!digest) return fail(schema_invalid());
  return hex_encode(*digest);
}

bool bridge_mac_matches(std::string_view computed, std::string_view received) noexcept {
  if (computed.size() != received.size()) return false;
  return constant_time_equal(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(computed.data()), computed.size()),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(received.data()), received.size()));
}

Result<SecretBytes> read_bridge_frame(platform::BridgeConnection& peer, platform::Deadline deadline) {
  std::uint8_t prefix[4];
  if (!peer.read_exact(prefix, deadline)) return fail(Error(kBridgeDisconnected));
  const std::uint32_t n = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                          static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
  if (n == 0 || n > kMaxFrameBytes) return fail(Error(kMessageSizeInvalid));
  SecretBytes body(n);
  if (!peer.read_exact(body.span(), deadline)) return fail(Error(kBridgeDisconnected));
  return body;
}

Status write_bridge_frame(platform::BridgeConnection& peer, std::span<const std::uint8_t> body,
                          platform::Deadline deadline) {
  if (body.empty() || body.size() > kMaxFrameBytes) return fail(Error(kMessageSizeInvalid));
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
  if (!peer.write_all(prefix, deadline) || !peer.write_all(body, deadline)) return fail(Error(kBridgeWriteFailed));
  return ok();
}

}  // namespace tessaryn::browser_integration
