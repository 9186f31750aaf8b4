#pragma once
// The desktop's bridge server: one client at a time and one request per connection. It reads one
// envelope frame, admits or refuses it through thirteen checks in a fixed order (protocol, field
// bounds, time window, extension identity, the MAC, replay and rate), hands an admitted request
// to the dispatcher, answers one response frame and records the event. Receiving the frame and
// sending the answer each have a deadline, so a silent client cannot hold the thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "browser_integration/dispatcher.hpp"
#include "browser_integration/messages.hpp"
#include "browser_integration/state.hpp"
#include "common/result.hpp"
#include "platform/bridge_socket.hpp"
#include "platform/protect.hpp"

namespace tessaryn::browser_integration {

inline constexpr std::string_view kResponseEncodeFailed = "response_encode_failed";

// Where the server finds the token and the registration, and its deadlines.
struct BridgeServerEnv {
  std::filesystem::path data_dir;
  platform::UserKeyStore keys;
  std::chrono::milliseconds receive_timeout{5000};
  std::chrono::milliseconds send_timeout{5000};
};

using BridgeDispatch = std::function<Result<BridgeOutcome>(const BrowserRequest&)>;

// The id of an extension origin, "chrome-extension://" + 16..64 bytes of a-z0-9 + "/"; nullopt
// for any other text. The host and the server apply the same rule.
std::optional<std::string_view> extension_origin_id(std::string_view origin);

// The thirteen checks against `now` (whole Unix seconds); the first failing one's code. Checks
// 12 and 13 enter the request in the replay and rate memory.
Status admit_bridge_request(BrowserBridgeState& state, const BridgeEnvelope& envelope, std::int64_t now,
                            const BridgeServerEnv& env);

// Serves one connected client from its frame to its answer.
void serve_bridge_connection(platform::BridgeConnection& peer, BrowserBridgeState& state, const BridgeServerEnv& env,
                             const BridgeDispatch& dispatch);

// Accepts and serves clients until the listener is stopped; a failing accept is retried after a
// pause of `retry_pause`.
void run_bridge_server(platform::BridgeListener& listener, BrowserBridgeState& state, const BridgeServerEnv& env,
                       const BridgeDispatch& dispatch,
                       std::chrono::milliseconds retry_pause = std::chrono::seconds(1));

}  // namespace tessaryn::browser_integration
