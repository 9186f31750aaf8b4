/*
 * Takes bridge clients one after another and turns the single frame of each into one answer. The
 * frame is parsed into an envelope, the envelope is admitted or refused, an admitted request goes
 * to the dispatch callback, and each outcome, failures included, becomes a BridgeResponse to
 * encode and send. Admission touches the shared nonce and rate maps only after the MAC has
 * matched. Those maps live in BrowserBridgeState behind locks and are pruned as requests arrive,
 * not by a timer.
 */
#include "browser_integration/server.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "browser_integration/registration.hpp"
#include "browser_integration/token.hpp"
#include "common/utf8.hpp"
#include "url/page_url.hpp"

namespace tessaryn::browser_integration {

namespace {

constexpr std::array<std::string_view, 10> kAdmittedTypes = {
    "status",         "copy_field",     "show_desktop",    "request_fill",    "propose_save",
    "propose_update", "match_summaries", "confirm_capture", "dismiss_capture", "generate_password"};

constexpr std::size_t kMaxTextBytes = 4096;
constexpr std::int64_t kClockAllowance = 30;
constexpr std::uint64_t kMaxLifetime = 30;
constexpr std::size_t kMinNonceBytes = 24;
constexpr std::size_t kMaxNonceBytes = 128;
constexpr std::string_view kOriginPrefix = "chrome-extension://";
// The prefix has 19 bytes, the id 16..64 and the closing slash 1: 19 + 16 + 1 = 36 and 19 + 64 + 1
// = 84.
constexpr std::size_t kMinOriginBytes = 36;
constexpr std::size_t kMaxOriginBytes = 84;
constexpr std::int64_t kRateWindowSeconds = 10;
constexpr std::size_t kRateLimit = 30;

Status refused(std::string_view code) { return fail(Error(code)); }

// 1..4096 bytes and no C0 or C1 control character (U+0000..U+001F, U+007F..U+009F).
bool text_in_bounds(std::string_view text) {
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  for (std::size_t at = 0; at < text.size();) {
    // The test needs whole code points: a byte-wise one would also reject letters whose
    // continuation bytes fall in 80..9F. A length of 0 marks a text that does not decode, and
    // going on with it would never advance.
    const Utf8Char c = decode_utf8(text, at);
    if (c.length == 0) return false;
    if (c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F)) return false;
    at += c.length;
  }
  return true;
}

// The ids the registration may allow: exactly 32 letters a..p.
bool allowable_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

// Loads the registration for each request, so a newly saved id counts from the next one. An empty
// or malformed configured id fails allowable_id and matches nothing, while the default id stays
// allowed whatever the file says.
bool extension_allowed(std::string_view id, const BridgeServerEnv& env) {
  const RegistrationConfig config = load_browser_registration(browser_registration_path(env.data_dir));
  for (std::string_view allowed : {kDefaultExtensionId, std::string_view(config.chrome_extension_id),
                                   std::string_view(config.edge_extension_id)})
    if (allowable_id(allowed) && allowed == id) return true;
  return false;
}

// Check 5. The lifetime is taken in unsigned arithmetic: with expires_at > issued_at the true
// difference lies in 1..2^64-1, which the unsigned subtraction gives exactly, where the signed one
// would overflow for far-apart values.
bool within_time_window(std::int64_t issued_at, std::int64_t expires_at, std::int64_t now) {
  // The client's clock may run ahead by 30 seconds: with now = 1000, issued_at 1030 passes and
  // 1031 does not. An expires_at equal to now still passes. With the lifetime limit of 30 seconds,
  // 1030 to 1060 is the latest span admitted.
  if (issued_at > now + kClockAllowance) return false;
  if (expires_at < now || expires_at <= issued_at) return false;
  return static_cast<std::uint64_t>(expires_at) - static_cast<std::uint64_t>(issued_at) <= kMaxLifetime;
}

// The tab id and the page's path are the caller's to choose, so they never split a window: the
// count is per extension and page origin. A page text that does not normalise keys on itself; the
// dispatcher's page check refuses such a request anyway.
std::string rate_key(const BrowserRequest& request) {
  const auto page = url::normalize_page_url(request.normalized_url);
  return request.extension_id + ":" + origin_digest(page ? std::string_view(page->origin) : request.normalized_url);
}

Status check_replay(BrowserBridgeState& state, const BrowserRequest& request, std::int64_t now) {
  auto nonces = state.replay_nonces.lock();
  if (!nonces) return refused(kBridgeStateUnavailable);
  // An entry goes only once its expires_at < now, the same bound at which within_time_window
  // refuses the request. Dropped any sooner, a repeat could still pass.
  std::erase_if(**nonces, [now](const auto& entry) { return entry.second < now; });
  auto [at, inserted] = (*nonces)->insert_or_assign(request.extension_id + ":" + request.nonce, request.expires_at);
  (void)at;
  if (!inserted) return refused("nonce_replayed");
  return ok();
}

Status check_rate(BrowserBridgeState& state, const BrowserRequest& request, std::int64_t now) {
  const std::string key = rate_key(request);
  auto windows = state.rate_windows.lock();
  if (!windows) return refused(kBridgeStateUnavailable);
  // Keys whose every time has left the window are dropped, so the map holds only recent pages.
  std::erase_if(**windows, [now](const auto& entry) { return entry.second.back() < now - kRateWindowSeconds; });
  // A new key gets an empty deque here, which is below the limit and so receives `now` under the
  // same lock. No deque stays empty in the map, as the back() above requires.
  auto& times = (**windows)[key];
  while (!times.empty() && times.front() < now - kRateWindowSeconds) times.pop_front();
  // Refused requests are not counted, so a client that keeps trying is admitted again as its older
  // times age out. A time exactly 10 seconds old still counts: at now = 100, those from 90 on do.
  if (times.size() >= kRateLimit) return refused("rate_limited");
  times.push_back(now);
  return ok();
}

BridgeResponse fallback_answer(std::string_view status) {
  return BridgeResponse{kBridgeProtocolVersion, "", false, std::string(status), std::nullopt};
}

BridgeResponse refusal(std::string_view request_id, std::string status) {
  return BridgeResponse{kBridgeProtocolVersion, std::string(request_id), false, std::move(status), std::nullopt};
}

// The answer's text; one too large for a frame becomes "response_encode_failed" for the same
// request, so the client learns what happened instead of getting nothing.
WipedString encode_answer(const BridgeResponse& answer) {
  if (auto text = write_bridge_response_json(answer); text && text->size() <= kMaxFrameBytes) return std::move(*text);
  if (auto text = write_bridge_response_json(refusal(answer.request_id, std::string(kResponseEncodeFailed)));
      text && text->size() <= kMaxFrameBytes)
    return std::move(*text);
  // The request id itself may be what makes the text fail or grow too large, so the last attempt
  // leaves it out. If even that fails, the answer text is empty.
  if (auto text = write_bridge_response_json(fallback_answer(kResponseEncodeFailed))) return std::move(*text);
  return {};
}

// A body that does not parse has no request to record, so it returns without an event. After that
// each path records one event, and only a successful dispatch also notes the contact.
BridgeResponse answer_envelope(std::span<const std::uint8_t> body, BrowserBridgeState& state,
                               const BridgeServerEnv& env, const BridgeDispatch& dispatch) {
  auto envelope = read_bridge_envelope(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!envelope) return fallback_answer(kMessageSchemaInvalid);
  const BrowserRequest& request = envelope->request;
  const std::int64_t now = unix_now_secs(state.clock);
  if (auto admitted = admit_bridge_request(state, *envelope, now, env); !admitted) {
    record_bridge_event(state, request, false, admitted.error());
    return refusal(request.request_id, admitted.error());
  }
  auto outcome = dispatch(request);
  if (!outcome) {
    record_bridge_event(state, request, false, outcome.error());
    return refusal(request.request_id, outcome.error());
  }
  record_bridge_event(state, request, true, outcome->status);
  note_bridge_contact(state);
  return BridgeResponse{kBridgeProtocolVersion, request.request_id, true, std::move(outcome->status),
                        std::move(outcome->payload)};
}

}  // namespace

std::optional<std::string_view> extension_origin_id(std::string_view origin) {
  if (origin.size() < kMinOriginBytes || origin.size() > kMaxOriginBytes) return std::nullopt;
  if (!origin.starts_with(kOriginPrefix) || !origin.ends_with('/')) return std::nullopt;
  const std::string_view id = origin.substr(kOriginPrefix.size(), origin.size() - kOriginPrefix.size() - 1);
  if (!std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }))
    return std::nullopt;
  return id;
}

Status admit_bridge_request(BrowserBridgeState& state, const BridgeEnvelope& envelope, std::int64_t now,
                            const BridgeServerEnv& env) {
  const BrowserRequest& r = envelope.request;
  if (r.protocol_version != kBridgeProtocolVersion) return refused("protocol_version_unsupported");
  if (std::find(kAdmittedTypes.begin(), kAdmittedTypes.end(), r.message_type) == kAdmittedTypes.end())
    return refused(kMessageTypeUnknown);
  for (std::string_view text : {std::string_view(r.message_type), std::string_view(r.request_id),
                                std::string_view(r.extension_id), std::string_view(r.normalized_url),
                                std::string_view(r.nonce)})
    if (!text_in_bounds(text)) return refused("field_invalid");
  if (r.tab_id < 0 || r.frame_id < 0) return refused("context_invalid");
  if (!within_time_window(r.issued_at, r.expires_at, now)) return refused("request_expired");
  if (r.nonce.size() < kMinNonceBytes || r.nonce.size() > kMaxNonceBytes) return refused("nonce_invalid");
  const auto origin_id = extension_origin_id(envelope.origin);
  if (!origin_id) return refused("extension_origin_invalid");
  const std::string_view id = *origin_id;
  // The origin stands in the envelope and the extension id in the request. They must agree,
  // because the allow list is asked about the first and the replay and rate keys use the second.
  if (id != r.extension_id) return refused("extension_id_mismatch");
  if (!extension_allowed(id, env)) return refused("extension_not_allowed");

  // Only now the token is read and the hash computed: malformed or foreign requests cost neither.
  auto token = read_bridge_token(BridgeTokenFile{bridge_token_path(env.data_dir), &env.keys});
  if (!token) return fail(token.error());
  auto mac = compute_bridge_mac(token->span(), envelope.origin, r, envelope.bridge_nonce);
  // Cleared before the result is examined, so the failure path does not keep the token either.
  token->clear();
  if (!mac) return fail(mac.error());
  if (!bridge_mac_matches(*mac, envelope.bridge_mac)) return refused("bridge_authentication_failed");

  // Both checks follow the MAC so that unauthenticated requests cannot fill the maps or use up a
  // nonce. Replay goes first: a repeated request takes no place in the rate window, while a
  // rate-limited one has already spent its nonce and needs a new one to try again.
  if (auto st = check_replay(state, r, now); !st) return st;
  return check_rate(state, r, now);
}

void serve_bridge_connection(platform::BridgeConnection& peer, BrowserBridgeState& state, const BridgeServerEnv& env,
                             const BridgeDispatch& dispatch) {
  // A fixed point in time, not an allowance per read. The sending deadline is taken only after
  // dispatch has returned, so a slow dispatch does not shorten it.
  const auto received_by = std::chrono::steady_clock::now() + env.receive_timeout;
  auto body = read_bridge_frame(peer, received_by);
  const BridgeResponse answer =
      body ? answer_envelope(body->span(), state, env, dispatch) : fallback_answer(body.error());
  const WipedString text = encode_answer(answer);
  // Not examined: a client that went away or stopped reading has no one to tell.
  (void)write_bridge_frame(peer,
                           std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                           std::chrono::steady_clock::now() + env.send_timeout);
}

void run_bridge_server(platform::BridgeListener& listener, BrowserBridgeState& state, const BridgeServerEnv& env,
                       const BridgeDispatch& dispatch, std::chrono::milliseconds retry_pause) {
  for (;;) {
    auto peer = listener.accept();
    if (!peer) {
      // A stopped listener is the only regular way out. Other errors may persist, and the pause
      // keeps the loop from spinning on them.
      if (peer.error() == platform::kListenerStopped) return;
      std::this_thread::sleep_for(retry_pause);
      continue;
    }
    serve_bridge_connection(*peer, state, env, dispatch);
  }
}

}  // namespace tessaryn::browser_integration
