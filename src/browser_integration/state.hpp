#pragma once
// What the browser bridge remembers between requests, for the life of the process and never on
// disk: when it last answered, the nonces it has seen, each extension and site's recent admissions, the
// one-time fill grants, the pending capture proposals and the latest events. Each member has its
// own poisoning lock; nobody holds two of them at once.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser_integration/messages.hpp"
#include "common/guarded.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"

namespace tessaryn::browser_integration {

inline constexpr std::size_t kMaxRecentEvents = 100;
inline constexpr std::int64_t kGrantLifetimeSeconds = 15;

enum class FillDecision : std::uint8_t { Pending, Allowed, Refused };

// The desktop's question before a grant releases a password: the record's first fill on a site,
// or any fill on a high-risk page. The grant waits in the map with it until the user decides, the
// question expires with the grant, and the extension's next use of the grant learns the answer.
struct FillConfirmation {
  std::string confirmation_id;
  std::string action;  // "fill" or "copy_password"
  std::string title;
  std::string username;
  std::string site;  // the page's origin
  std::vector<std::string> reasons;  // the page's risks; empty for a plain first fill
  bool always_offered = false;       // never on a high-risk page
  FillDecision decision = FillDecision::Pending;
};

struct BridgeGrant {
  std::string record_id;
  std::string extension_id;
  std::string origin;
  std::string risk;  // "high", "confirm" or "normal"
  std::int64_t tab_id = 0;
  std::int64_t frame_id = 0;
  std::int64_t expires_at = 0;
  std::optional<FillConfirmation> confirmation;
};

enum class CaptureState : std::uint8_t { Pending, Saved, Rejected };

// A login the browser proposed, waiting for the user's decision on the desktop. The username and
// password are wiped whenever the proposal goes.
struct BrowserCaptureProposal {
  std::string capture_id;
  std::string operation;
  std::string extension_id;
  std::string origin;
  SecretString username;
  SecretString password;
  std::string title;
  std::string normalized_url;
  std::optional<std::string> record_id;
  std::int64_t tab_id = 0;
  std::int64_t frame_id = 0;
  std::int64_t expires_at = 0;
  CaptureState state = CaptureState::Pending;
};

// One answered request.
struct BridgeEvent {
  std::string occurred_at;  // RFC 3339, "+00:00"
  std::string browser;      // "Chrome" or "Edge"
  std::string extension_id;
  std::string operation;
  std::string origin_digest;
  std::string reason;
  bool success = false;
};

struct BrowserBridgeState {
  explicit BrowserBridgeState(const Clock& clock = system_clock()) : clock(clock) {}

  // Every time of the bridge comes from here, so tests can move it.
  const Clock& clock;
  Guarded<std::optional<std::string>> last_connected_at;
  // extension_id ":" nonce → the request's expires_at.
  Guarded<std::unordered_map<std::string, std::int64_t>> replay_nonces;
  // extension_id ":" origin_digest(the page's origin) → admission times, oldest first.
  Guarded<std::unordered_map<std::string, std::deque<std::int64_t>>> rate_windows;
  Guarded<std::unordered_map<std::string, BridgeGrant>> grants;
  Guarded<std::unordered_map<std::string, BrowserCaptureProposal>> capture_proposals;
  // Newest first, at most kMaxRecentEvents.
  Guarded<std::deque<BridgeEvent>> recent_events;
};

// Whole Unix seconds, the fraction dropped; 0 before 1970.
std::int64_t unix_now_secs(const Clock& clock);

// The first 16 hex digits of the unkeyed BLAKE3 hash of the text: a page in rate keys and events
// without its URL.
std::string origin_digest(std::string_view text);

// Puts the event at the front and drops what lies beyond the 100th; skipped when the lock is
// poisoned.
void record_bridge_event(BrowserBridgeState& state, const BrowserRequest& request, bool success,
                         std::string_view reason);

// The time of an answered request, unless its lock is poisoned.
void note_bridge_contact(BrowserBridgeState& state);

// 24 random bytes in unpadded base64url: grant and capture ids.
Result<std::string> new_bridge_id(RandomSource& random = system_random());

// A fresh grant id (24 random bytes, unpadded base64url) for the record, expiring 15 s from now;
// the caller holds the grant map.
Result<std::string> issue_bridge_grant(std::unordered_map<std::string, BridgeGrant>& grants, const Clock& clock,
                                       std::string_view record_id, const BrowserRequest& request,
                                       std::string_view origin, std::string_view risk,
                                       RandomSource& random = system_random());

// What every lock, quit and revocation drops: the grants, then the proposals, one lock at a time;
// a poisoned member is skipped. The nonces, rate windows, last contact and events stay.
void clear_bridge_state(BrowserBridgeState& state) noexcept;

}  // namespace tessaryn::browser_integration
