/*
 * Supplies the bridge's time, digests and random ids, and maintains the memory shared between
 * requests. Events and contact times are written under their own locks, and a poisoned lock means
 * the write is skipped. Grants go into a map whose lock the caller already holds, so issuing one
 * takes no lock itself.
 */
#include "browser_integration/state.hpp"

#include <chrono>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/time.hpp"

namespace tessaryn::browser_integration {

std::int64_t unix_now_secs(const Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  // The cast truncates toward zero, so half a second before 1970 already gives 0; earlier times
  // are clamped.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string origin_digest(std::string_view text) {
  const auto digest = blake3_hash(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Sixteen hex digits keep the first 8 bytes of the hash.
  return hex_encode(digest).substr(0, 16);
}

void record_bridge_event(BrowserBridgeState& state, const BrowserRequest& request, bool success,
                         std::string_view reason) {
  // Built before the lock is taken, so formatting and hashing do not hold it.
  BridgeEvent event{now_rfc3339_offset(state.clock),
                    std::string(browser_kind_display(request.browser)),
                    request.extension_id,
                    request.message_type,
                    origin_digest(request.normalized_url),
                    std::string(reason),
                    success};
  auto events = state.recent_events.lock();
  if (!events) return;
  (*events)->push_front(std::move(event));
  while ((*events)->size() > kMaxRecentEvents) (*events)->pop_back();
}

void note_bridge_contact(BrowserBridgeState& state) {
  std::string now = now_rfc3339_offset(state.clock);
  if (auto last = state.last_connected_at.lock()) **last = std::move(now);
}

Result<std::string> new_bridge_id(RandomSource& random) {
  // 24 bytes divide evenly by three, giving exactly 32 characters.
  std::uint8_t raw[24];
  if (auto st = random.fill(raw); !st) return fail(st.error());
  return base64url_encode(raw, false);
}

Result<std::string> issue_bridge_grant(std::unordered_map<std::string, BridgeGrant>& grants, const Clock& clock,
                                       std::string_view record_id, const BrowserRequest& request,
                                       std::string_view origin, std::string_view risk, RandomSource& random) {
  auto id = new_bridge_id(random);
  if (!id) return fail(id.error());
  // Reached only once an id exists, so failed randomness leaves the map untouched. Issued at
  // 1,700,000,000, a grant expires at 1,700,000,015.
  grants[*id] = BridgeGrant{std::string(record_id), request.extension_id, std::string(origin), std::string(risk),
                           request.tab_id,         request.frame_id,     unix_now_secs(clock) + kGrantLifetimeSeconds};
  return *id;
}

void clear_bridge_state(BrowserBridgeState& state) noexcept {
  // The guard lives only inside its if statement, so this lock is released before the next is
  // taken.
  if (auto grants = state.grants.lock()) (*grants)->clear();
  // Each proposal's SecretStrings wipe themselves as the map destroys it.
  if (auto proposals = state.capture_proposals.lock()) (*proposals)->clear();
}

}  // namespace tessaryn::browser_integration
