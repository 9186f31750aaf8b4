#pragma once
// The bridge's wire formats: the frame (a 4-byte little-endian length and a JSON body), the
// extension's BrowserRequest, the host's BridgeEnvelope around it, the desktop's BridgeResponse,
// the compact form in which the program writes all of them, and the keyed BLAKE3 MAC that proves
// an envelope came from a host holding the bridge token. The host computes the MAC over its own
// writing of the request and the desktop over its own, so the compact form must come out the
// same, byte for byte, from whatever form the extension sent.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "platform/bridge_socket.hpp"

namespace tessaryn::browser_integration {

inline constexpr std::uint32_t kBridgeProtocolVersion = 1;
inline constexpr std::uint32_t kMaxFrameBytes = 262'144;

inline constexpr std::string_view kMessageSizeInvalid = "message_size_invalid";
inline constexpr std::string_view kBridgeDisconnected = "bridge_disconnected";
inline constexpr std::string_view kBridgeWriteFailed = "bridge_write_failed";
inline constexpr std::string_view kMessageSchemaInvalid = "message_schema_invalid";

enum class BrowserKind : std::uint8_t { chrome, edge };

// "chrome" / "edge" on the wire; "Chrome" / "Edge" in recorded events.
std::string_view browser_kind_text(BrowserKind kind) noexcept;
std::string_view browser_kind_display(BrowserKind kind) noexcept;
// Only the exact lower-case texts.
Result<BrowserKind> read_browser_kind(const nlohmann::json& value);

struct BrowserRequest {
  std::uint32_t protocol_version = 0;
  std::string message_type;
  std::string request_id;
  std::string extension_id;
  BrowserKind browser = BrowserKind::chrome;
  std::int64_t tab_id = 0;
  std::int64_t frame_id = 0;
  std::string normalized_url;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string nonce;
  nlohmann::json payload;  // null when the key is absent
};

struct BridgeEnvelope {
  std::string origin;
  BrowserRequest request;
  std::string bridge_nonce;
  std::string bridge_mac;
};

struct BridgeResponse {
  std::uint32_t protocol_version = kBridgeProtocolVersion;
  std::string request_id;
  bool ok = false;
  std::string status;
  std::optional<nlohmann::json> payload;  // left out of the text when absent
};

// The compact forms, in wiping buffers (answers and captures carry passwords). They fail ("message_schema_invalid") only for a value JSON cannot hold (a
// non-finite number).
Result<WipedString> write_browser_request_json(const BrowserRequest& request);
Result<WipedString> write_bridge_envelope_json(const BridgeEnvelope& envelope);
Result<WipedString> write_bridge_response_json(const BridgeResponse& response);

// The readers. A BrowserRequest refuses a key it does not know, a repeated key, a missing key
// (payload alone may be missing) and an integer that does not fit its type or is written with a
// fraction or exponent. An envelope skips unknown keys but needs all four of its own. Every
// failure of reading an envelope is "message_schema_invalid".
Result<BrowserRequest> read_browser_request_value(const nlohmann::json& value);
Result<BrowserRequest> read_browser_request(std::string_view text);
Result<BridgeEnvelope> read_bridge_envelope(std::string_view text);

// The MAC: keyed BLAKE3 under the 32-byte token over origin, 0x00, bridge_nonce, 0x00 and the
// request's compact form, as 64 lower-case hex digits.
Result<std::string> compute_bridge_mac(std::span<const std::uint8_t> token, std::string_view origin,
                                       const BrowserRequest& request, std::string_view bridge_nonce);
// Same length first, then a comparison whose time does not depend on where the texts differ.
bool bridge_mac_matches(std::string_view computed, std::string_view received) noexcept;

// One frame's body, in a wiping buffer: "bridge_disconnected" when the stream ends, fails or the deadline passes
// before 4 + N bytes arrived; "message_size_invalid" when N is 0 or above 262,144, decided before
// anything is allocated or read past the length. Reads exactly 4 + N bytes.
Result<SecretBytes> read_bridge_frame(platform::BridgeConnection& peer, platform::Deadline deadline);
// "message_size_invalid" for a body outside 1..262,144 bytes, before writing anything;
// "bridge_write_failed" when the peer does not take every byte by the deadline.
Status write_bridge_frame(platform::BridgeConnection& peer, std::span<const std::uint8_t> body,
                          platform::Deadline deadline);

}  // namespace tessaryn::browser_integration
