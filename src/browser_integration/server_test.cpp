// The bridge server over the real socket, with an in-process client that holds the token.
#include "browser_integration/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "browser_integration/registration.hpp"
#include "browser_integration/token.hpp"
#include "vault/store/session_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::browser_integration {
namespace {

using vault::testing::TempDir;

// The fixture's clock starts at this second, which is 2023-11-14T22:13:20 UTC, the time the event
// checks expect. The issue and expiry times are offsets from it because the server judges them by
// the fixture's clock, not by the real one.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kServerExtensionId = kDefaultExtensionId;

// The trailing slash belongs to the origin: the row that pops it off expects
// extension_origin_invalid.
std::string origin_of(std::string_view id) { return "chrome-extension://" + std::string(id) + "/"; }

class BridgeServerTest : public ::testing::Test {
 protected:
  // Member order matters here. The paths and key store are built from dir, state keeps a reference
  // to clock, and env takes data and keys, so each must be declared after what it uses.
  TempDir dir;
  std::filesystem::path run = dir / "run";
  std::filesystem::path data = dir / "data";
  platform::UserKeyStore keys{dir / "config"};
  FixedClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  BrowserBridgeState state{clock};
  // Tests may change env before a connection is served; the silent-client test shortens
  // receive_timeout this way.
  BridgeServerEnv env{data, keys, std::chrono::seconds(10), std::chrono::seconds(10)};
  vault::VaultState vault;
  // Held as a member so that a test can swap in another handler before serving. The vault is never
  // created in this fixture, so a status request that gets this far answers vault_locked.
  BridgeDispatch dispatch = [this](const BrowserRequest& request) {
    return dispatch_bridge_request(BridgeDispatchContext{.vault = &vault, .state = &state}, request);
  };
  std::optional<platform::BridgeListener> listener;
  int sequence = 0;

  void SetUp() override {
    // The mode must be exactly 0700, or connect_bridge refuses the folder and no test could reach
    // the listener.
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    auto made = platform::BridgeListener::listen(run);
    ASSERT_TRUE(made) << made.error();
    listener.emplace(std::move(*made));
  }

  void register_token() {
    // Calling this a second time replaces the token, so envelopes signed earlier stop verifying.
    ASSERT_TRUE(create_bridge_token(BridgeTokenFile{bridge_token_path(data), &keys}));
  }

  // A request that passes every check at kNow; each call has its own id and nonce.
  BridgeEnvelope valid() {
    // The counter keeps ids and nonces distinct within a test. The first nonce is the 24-character
    // prefix plus "1001", 28 characters, inside the accepted 24 to 128.
    ++sequence;
    BridgeEnvelope e;
    e.origin = origin_of(kServerExtensionId);
    e.request.protocol_version = 1;
    e.request.message_type = "status";
    e.request.request_id = "r-" + std::to_string(sequence);
    e.request.extension_id = std::string(kServerExtensionId);
    e.request.browser = BrowserKind::edge;
    e.request.tab_id = 1;
    e.request.frame_id = 0;
    e.request.normalized_url = "https://example.com/";
    e.request.issued_at = kNow;
    // A 20 s lifetime stays under the 30 s maximum. A test that advances the clock past it must
    // set both times anew.
    e.request.expires_at = kNow + 20;
    e.request.nonce = "nonce-nonce-nonce-nonce-" + std::to_string(1000 + sequence);
    e.bridge_nonce = std::string(32, 'N');
    return e;
  }

  // The MAC under the registered token (a placeholder when there is none).
  BridgeEnvelope& sign(BridgeEnvelope& e) {
    // The token is read from disk on each call, so the MAC follows the latest registration. It
    // covers the origin, the request and the bridge nonce, so sign after the last change to any of
    // them.
    auto token = read_bridge_token(BridgeTokenFile{bridge_token_path(data), &keys});
    if (!token) {
      e.bridge_mac = std::string(64, '0');
      return e;
    }
    e.bridge_mac = *compute_bridge_mac(token->span(), e.origin, e.request, e.bridge_nonce);
    return e;
  }

  static std::string frame(std::string_view body) {
    // A frame is a four-byte length, lowest byte first, then the body. A body of 300 bytes (0x12C)
    // starts with 2C 01 00 00.
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                    static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    return out + std::string(body);
  }

  // Serves the next client on a thread of its own while `client` runs here.
  void serve_while(const std::function<void()>& client) {
    // An ASSERT in either lambda returns from that lambda alone, so a failed client check still
    // reaches the join below. Once this method returns, the server thread has finished, and tests
    // can read the state it left.
    std::thread server([this] {
      auto peer = listener->accept();
      ASSERT_TRUE(peer) << peer.error();
      serve_bridge_connection(*peer, state, env, dispatch);
    });
    client();
    server.join();
  }

  // Sends raw bytes and answers the body of the answer frame ("" when none came).
  std::string exchange_raw(const std::string& bytes) {
    // Stays empty when no frame arrives, which ask() turns into a null Json that equals no
    // expected answer.
    std::string answer;
    serve_while([&] {
      auto peer = platform::connect_bridge(run);
      ASSERT_TRUE(peer) << peer.error();
      ASSERT_TRUE(peer->write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                  std::chrono::steady_clock::now() + std::chrono::seconds(10)));
      // The client waits longer than the server's own 10 s limits, so a server that times out can
      // still deliver its answer.
      auto body = read_bridge_frame(*peer, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      if (body) answer.assign(reinterpret_cast<const char*>(body->data()), body->size());
    });
    return answer;
  }

  // One full round trip: the envelope becomes JSON, is framed, sent over a new connection, and the
  // answer is parsed. Changing e after this call has no effect on what was sent, so the same
  // envelope can be asked twice to make a replay.
  Json ask(const BridgeEnvelope& e) {
    auto text = write_bridge_envelope_json(e);
    EXPECT_TRUE(text);
    const std::string answer = exchange_raw(frame(std::string_view(text->data(), text->size())));
    return answer.empty() ? Json() : Json::parse(answer);
  }

  // New events are pushed to the front, so front() is the newest. It returns a copy, because the
  // lock is released on return.
  std::optional<BridgeEvent> latest_event() {
    auto events = state.recent_events.lock();
    if ((*events)->empty()) return std::nullopt;
    return (*events)->front();
  }
  std::size_t event_count() { return (*state.recent_events.lock())->size(); }
};

// Refusals carry no payload, and the whole object is compared, so an extra field in an answer
// fails the test. Only the request id is taken from the envelope; signing does not change it, so
// the order in which EXPECT_EQ evaluates its arguments does not matter.
Json refusal(const BridgeEnvelope& e, std::string_view code) {
  return Json{{"protocol_version", 1}, {"request_id", e.request.request_id}, {"ok", false}, {"status", code}};
}

// Each row spoils an otherwise valid envelope; the change runs before signing, and what labels a
// failure.
struct AdmissionRow {
  const char* what;
  std::function<void(BridgeEnvelope&)> change;
  const char* code;
};

// The checks before the token, each failing alone; answered without any token file.
const AdmissionRow kUntokenedRows[] = {
    {"protocol 2", [](BridgeEnvelope& e) { e.request.protocol_version = 2; }, "protocol_version_unsupported"},
    {"an unknown type", [](BridgeEnvelope& e) { e.request.message_type = "Status"; }, "message_type_unknown"},
    {"an empty request id", [](BridgeEnvelope& e) { e.request.request_id = ""; }, "field_invalid"},
    {"a 4097-byte url", [](BridgeEnvelope& e) { e.request.normalized_url = std::string(4097, 'u'); }, "field_invalid"},
    {"DEL in the url", [](BridgeEnvelope& e) { e.request.normalized_url += "\x7f"; }, "field_invalid"},
    {"U+0085 in the id", [](BridgeEnvelope& e) { e.request.request_id += "\xC2\x85"; }, "field_invalid"},
    {"a tab in a 30-byte nonce", [](BridgeEnvelope& e) { e.request.nonce = std::string(29, 'n') + "\t"; },
     "field_invalid"},
    {"a negative tab", [](BridgeEnvelope& e) { e.request.tab_id = -1; }, "context_invalid"},
    {"a negative frame", [](BridgeEnvelope& e) { e.request.frame_id = -1; }, "context_invalid"},
    {"issued 31 s ahead",
     [](BridgeEnvelope& e) {
       // One second past the 30 s of clock skew that is accepted. The expiry moves too, leaving a
       // 9 s lifetime, so only the issue time is at fault.
       e.request.issued_at = kNow + 31;
       e.request.expires_at = kNow + 40;
     },
     "request_expired"},
    {"expired a second ago",
     [](BridgeEnvelope& e) {
       // The lifetime is a valid 9 s; only the expiry, one second before now, is wrong.
       e.request.issued_at = kNow - 10;
       e.request.expires_at = kNow - 1;
     },
     "request_expired"},
    {"expires when issued", [](BridgeEnvelope& e) { e.request.expires_at = e.request.issued_at; }, "request_expired"},
    {"a 31 s lifetime",
     [](BridgeEnvelope& e) {
       // Neither end is out of range by itself: issued a second ago, expiring 30 s ahead. Together
       // they make 31 s, one more than allowed.
       e.request.issued_at = kNow - 1;
       e.request.expires_at = kNow + 30;
     },
     "request_expired"},
    // Their signed difference overflows: refused, and without undefined behaviour.
    {"the widest lifetime",
     [](BridgeEnvelope& e) {
       e.request.issued_at = INT64_MIN;
       e.request.expires_at = INT64_MAX;
     },
     "request_expired"},
    {"a 23-byte nonce", [](BridgeEnvelope& e) { e.request.nonce = std::string(23, 'n'); }, "nonce_invalid"},
    {"a 129-byte nonce", [](BridgeEnvelope& e) { e.request.nonce = std::string(129, 'n'); }, "nonce_invalid"},
    {"an upper-case origin", [](BridgeEnvelope& e) { e.origin = origin_of("Kpdmehjcgbnlfoiaadmkhojlnfgpeceb"); },
     "extension_origin_invalid"},
    {"a 15-letter id", [](BridgeEnvelope& e) { e.origin = origin_of("abcdefghijklmno"); }, "extension_origin_invalid"},
    {"an origin without its slash", [](BridgeEnvelope& e) { e.origin.pop_back(); }, "extension_origin_invalid"},
    {"another extension's origin", [](BridgeEnvelope& e) { e.origin = origin_of(std::string(32, 'a')); },
     "extension_id_mismatch"},
    {"a 16-letter id",
     [](BridgeEnvelope& e) {
       // Both places get the same id, otherwise extension_id_mismatch would be answered before the
       // allow list is consulted.
       e.origin = origin_of("abcdefghijklmnop");
       e.request.extension_id = "abcdefghijklmnop";
     },
     "extension_not_allowed"},
    {"a registered-looking id of letters past p",
     [](BridgeEnvelope& e) {
       // Letters past p still pass the origin's form check, so it is the allow list that turns
       // this id away.
       e.origin = origin_of(std::string(32, 'z'));
       e.request.extension_id = std::string(32, 'z');
     },
     "extension_not_allowed"},
};

TEST_F(BridgeServerTest, EachCheckBeforeTheTokenRefusesAloneWithItsCodeAndAnEvent) {
  for (const auto& row : kUntokenedRows) {
    BridgeEnvelope e = valid();
    row.change(e);
    // No token exists in this test, so this only fills in the placeholder. Getting the row's own
    // code back, not browser_integration_not_registered, shows that the check ran before the token
    // was looked up.
    sign(e);
    EXPECT_EQ(ask(e), refusal(e, row.code)) << row.what;
    auto event = latest_event();
    ASSERT_TRUE(event) << row.what;
    EXPECT_FALSE(event->success) << row.what;
    EXPECT_EQ(event->reason, row.code) << row.what;
    // The event keeps the message type as it was sent, even the unknown "Status".
    EXPECT_EQ(event->operation, e.request.message_type) << row.what;
  }
  EXPECT_FALSE(std::filesystem::exists(bridge_token_path(data))) << "no row needed a token";
  EXPECT_EQ(**state.last_connected_at.lock(), std::nullopt) << "refusals are no contact";
}

TEST_F(BridgeServerTest, TheTokenAndTheMacDecideAfterTheCheapChecks) {
  BridgeEnvelope e = valid();
  // This envelope passes every earlier check, so the missing token is the first thing that can
  // stop it.
  EXPECT_EQ(ask(sign(e)), refusal(e, "browser_integration_not_registered"));

  // A registered extension id is allowed as well as the built-in one.
  std::filesystem::create_directories(browser_integration_dir(data));
  const std::string edge_id(32, 'c');
  ASSERT_TRUE(save_browser_registration(browser_registration_path(data), RegistrationConfig{"", edge_id, {}}));
  register_token();

  BridgeEnvelope wrong = valid();
  sign(wrong);
  // Changes one digit to a value that surely differs while keeping the length and the lower-case
  // hex form, so only the comparison can fail.
  wrong.bridge_mac[5] = wrong.bridge_mac[5] == '0' ? '1' : '0';
  EXPECT_EQ(ask(wrong), refusal(wrong, "bridge_authentication_failed"));

  BridgeEnvelope upper = valid();
  sign(upper);
  // The same MAC in capitals must not match: the comparison is case-sensitive. The cast is needed
  // because toupper is undefined for negative char values.
  for (char& c : upper.bridge_mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ask(upper), refusal(upper, "bridge_authentication_failed"));

  // Uses the id saved in the registration above, in both the origin and the request. Reaching
  // vault_locked means that it passed admission and was dispatched.
  BridgeEnvelope edge = valid();
  edge.origin = origin_of(edge_id);
  edge.request.extension_id = edge_id;
  EXPECT_EQ(ask(sign(edge))["status"], "vault_locked");

  // After registering again, envelopes made with the old token fail.
  BridgeEnvelope old = valid();
  // Signing must come before the second registration; afterwards sign() would read the new token
  // and the envelope would pass.
  sign(old);
  register_token();
  EXPECT_EQ(ask(old), refusal(old, "bridge_authentication_failed"));
}

TEST_F(BridgeServerTest, TheEdgesOfTheWindowsPass) {
  register_token();
  // The last accepted value on each side, against the refusals in the table: issued 30 s ahead
  // passes and 31 fails, expiring exactly now passes and a second ago fails, a 30 s lifetime
  // passes and 31 fails. Nonces of 24 and 128 characters and an id of 4096 bytes pass too.
  const std::function<void(BridgeEnvelope&)> passing[] = {
      [](BridgeEnvelope& e) {
        e.request.issued_at = kNow + 30;
        e.request.expires_at = kNow + 31;
      },
      [](BridgeEnvelope& e) {
        e.request.issued_at = kNow - 10;
        e.request.expires_at = kNow;
      },
      [](BridgeEnvelope& e) {
        e.request.issued_at = kNow;
        e.request.expires_at = kNow + 30;
      },
      [](BridgeEnvelope& e) { e.request.nonce = std::string(23, 'a') + "0"; },
      [](BridgeEnvelope& e) { e.request.nonce = std::string(127, 'b') + "1"; },
      [](BridgeEnvelope& e) { e.request.request_id = std::string(4096, 'i'); },
  };
  for (const auto& change : passing) {
    BridgeEnvelope e = valid();
    change(e);
    const Json answer = ask(sign(e));
    // A locked vault is a successful answer: ok is true and the status carries the news.
    EXPECT_EQ(answer, (Json{{"protocol_version", 1},
                            {"request_id", e.request.request_id},
                            {"ok", true},
                            {"status", "vault_locked"},
                            {"payload", {{"hostVersion", "0.1.85"}}}}));
  }
  auto event = latest_event();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->success);
  EXPECT_EQ(event->reason, "vault_locked");
  EXPECT_EQ(event->browser, "Edge");
  EXPECT_EQ(event->extension_id, kServerExtensionId);
  // The event digests the whole normalized URL, whereas the rate window's key digests only the
  // page's origin.
  EXPECT_EQ(event->origin_digest, origin_digest("https://example.com/"));
  EXPECT_EQ(event->occurred_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(**state.last_connected_at.lock(), std::optional<std::string>("2023-11-14T22:13:20+00:00"));
}

TEST_F(BridgeServerTest, AReplayIsRefusedAlsoAfterTheBridgeStateWasCleared) {
  register_token();
  BridgeEnvelope e = valid();
  sign(e);
  // Acceptance enters the nonce, so sending the very same signed envelope again is what makes the
  // replay.
  EXPECT_EQ(ask(e)["ok"], true);
  EXPECT_EQ(ask(e), refusal(e, "nonce_replayed"));
  // Clearing drops grants and proposals but keeps the nonces; otherwise locking the vault would
  // let a captured envelope be used again.
  clear_bridge_state(state);
  EXPECT_EQ(ask(e), refusal(e, "nonce_replayed"));
  // Once its expiry has passed, the entry is swept by the next request.
  clock.advance(std::chrono::seconds(21));
  BridgeEnvelope later = valid();
  // valid() stamps times from kNow, but the clock now stands at kNow + 21, so the new request is
  // stamped to match. The first one expired at kNow + 20, which is why its nonce can go.
  later.request.issued_at = kNow + 21;
  later.request.expires_at = kNow + 41;
  EXPECT_EQ(ask(sign(later))["ok"], true);
  EXPECT_EQ((*state.replay_nonces.lock())->count(std::string(kServerExtensionId) + ":" + e.request.nonce), 0u);
}

// The caller picks the tab id and the page's path, so neither may open a fresh window: thirty
// requests of one extension on one site, each from another tab and path, use the site's window up.
TEST_F(BridgeServerTest, TheThirtyFirstRequestOfAnExtensionOnASiteInTenSecondsIsRateLimited) {
  register_token();
  // The clock stands still, so all thirty admissions share one second and fill the window exactly.
  for (int i = 0; i < 30; ++i) {
    BridgeEnvelope e = valid();
    e.request.tab_id = i;
    e.request.frame_id = i % 3;
    e.request.normalized_url = "https://example.com/p" + std::to_string(i);
    ASSERT_EQ(ask(sign(e))["ok"], true) << i;
  }
  // A tab used before, an unused tab, and an unused tab with a new path and query: none of them
  // gets a fresh window.
  for (const auto& [tab, url] : std::vector<std::pair<std::int64_t, std::string>>{
           {1, "https://example.com/"}, {31, "https://example.com/"}, {9000, "https://example.com/new?q=1"}}) {
    BridgeEnvelope limited = valid();
    limited.request.tab_id = tab;
    limited.request.normalized_url = url;
    EXPECT_EQ(ask(sign(limited)), refusal(limited, "rate_limited")) << tab << " " << url;
  }
  // Another site is another window; so is another port or scheme of the same host.
  for (const char* url : {"https://example.org/", "https://example.com:8443/", "http://example.com/"}) {
    BridgeEnvelope other_site = valid();
    other_site.request.normalized_url = url;
    EXPECT_EQ(ask(sign(other_site))["ok"], true) << url;
  }

  // Ten seconds on the window has moved past all of them, and the emptied queues are dropped.
  clock.advance(std::chrono::seconds(11));
  BridgeEnvelope again = valid();
  // Issue and expiry move along with the clock, keeping the 20 s lifetime.
  again.request.issued_at = kNow + 11;
  again.request.expires_at = kNow + 31;
  EXPECT_EQ(ask(sign(again))["ok"], true);
  auto windows = state.rate_windows.lock();
  // Four windows existed before the clock moved: the full one and three for the other sites. One
  // request for the first site removes the other three as well and leaves a single admission in
  // its own.
  ASSERT_EQ((*windows)->size(), 1u);
  EXPECT_EQ((*windows)->begin()->second.size(), 1u);
  EXPECT_EQ((*windows)->begin()->first, std::string(kServerExtensionId) + ":" + origin_digest("https://example.com"));
}

TEST_F(BridgeServerTest, PoisonedReplayOrRateMemoryAnswersUnavailableAndTheThreadServesOn) {
  register_token();
  // Poison stays on the guarded value, so the second round of the loop gets the same refusal,
  // answered over a new connection.
  state.replay_nonces.lock()->poison();
  for (int i = 0; i < 2; ++i) {
    BridgeEnvelope e = valid();
    EXPECT_EQ(ask(sign(e)), refusal(e, kBridgeStateUnavailable));
  }
  // The fixture's nonce memory is already poisoned and would cause the same answer, so the rate
  // windows need a state of their own. serve_while always passes the fixture's state, hence the
  // server thread written out here.
  BrowserBridgeState fresh(clock);
  fresh.rate_windows.lock()->poison();
  BridgeEnvelope e = valid();
  std::thread server([&] {
    auto peer = listener->accept();
    ASSERT_TRUE(peer);
    serve_bridge_connection(*peer, fresh, env, dispatch);
  });
  auto peer = platform::connect_bridge(run);
  ASSERT_TRUE(peer);
  auto text = write_bridge_envelope_json(sign(e));
  ASSERT_TRUE(write_bridge_frame(*peer, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()},
                                 std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  auto body = read_bridge_frame(*peer, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Joined before the body is asserted: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  server.join();
  ASSERT_TRUE(body);
  EXPECT_EQ(Json::parse(std::string(reinterpret_cast<const char*>(body->data()), body->size())),
            refusal(e, kBridgeStateUnavailable));
}

TEST_F(BridgeServerTest, FramesAndEnvelopesThatDoNotReadGetFallbackAnswersAndNoEvent) {
  register_token();
  const Json size_invalid = {{"protocol_version", 1}, {"request_id", ""}, {"ok", false}, {"status", "message_size_invalid"}};
  // Four zero bytes announce an empty body, which is refused as a size. The fallback's request_id
  // is empty because no request was read to take one from.
  EXPECT_EQ(Json::parse(exchange_raw(std::string(4, '\0'))), size_invalid);

  const Json schema_invalid = {
      {"protocol_version", 1}, {"request_id", ""}, {"ok", false}, {"status", "message_schema_invalid"}};
  // 200,000 unclosed brackets: nesting this deep must end in a schema refusal, not in an exhausted
  // stack.
  std::string deep = R"({"origin":"o","request":{"payload":)" + std::string(200'000, '[');
  EXPECT_EQ(Json::parse(exchange_raw(frame(deep))), schema_invalid);

  BridgeEnvelope e = valid();
  auto text = write_bridge_envelope_json(sign(e));
  std::string extra_in_request(text->data(), text->size());
  // Puts an unknown field inside the request object, where it is refused.
  extra_in_request.insert(extra_in_request.find("\"payload\""), R"("extra":1,)");
  EXPECT_EQ(Json::parse(exchange_raw(frame(extra_in_request))), schema_invalid);
  // None of the three unreadable messages so far left an event, as there was no request to
  // describe.
  EXPECT_EQ(event_count(), 0u);

  std::string extra_in_envelope(text->data(), text->size());
  // Position 1 is just after the opening brace, so this field lands in the envelope, where unknown
  // fields are tolerated. The MAC still matches because it covers the origin, the request and the
  // nonce, and the refused frame before did not use up the nonce.
  extra_in_envelope.insert(1, R"("later":[1,2],)");
  EXPECT_EQ(Json::parse(exchange_raw(frame(extra_in_envelope)))["ok"], true) << "the next client is served";
}

TEST_F(BridgeServerTest, ASilentClientIsDroppedAtTheDeadlineAndTheNextIsServed) {
  register_token();
  // Shortened so that the test does not sit through the usual 10 s. The follow-up request uses the
  // same limit but sends its frame at once.
  env.receive_timeout = std::chrono::milliseconds(200);
  std::string silent_answer;
  serve_while([&] {
    auto peer = platform::connect_bridge(run);
    ASSERT_TRUE(peer);
    // The client only reads: nothing was sent, yet the server still answers before it closes.
    auto body = read_bridge_frame(*peer, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(body);
    silent_answer.assign(reinterpret_cast<const char*>(body->data()), body->size());
  });
  EXPECT_EQ(Json::parse(silent_answer)["status"], "bridge_disconnected");
  BridgeEnvelope e = valid();
  EXPECT_EQ(ask(sign(e))["ok"], true);
}

// SIGPIPE keeps its default action in this binary: answering a client that has gone must not end it.
TEST_F(BridgeServerTest, AClientGoneBeforeItsAnswerCostsNothing) {
  register_token();
  std::promise<void> closed;
  // Shared because std::function needs a copyable callable, and a plain future cannot be copied.
  auto closed_future = closed.get_future().share();
  // Holds the answer back until the client has closed, so the server's write is sure to meet a
  // closed peer.
  dispatch = [this, closed_future](const BrowserRequest& request) {
    closed_future.wait();
    return dispatch_bridge_request(BridgeDispatchContext{.vault = &vault, .state = &state}, request);
  };
  BridgeEnvelope e = valid();
  auto text = write_bridge_envelope_json(sign(e));
  serve_while([&] {
    auto peer = platform::connect_bridge(run);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(write_bridge_frame(*peer, {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()},
                                   std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    { platform::BridgeConnection gone = std::move(*peer); }
    // The block above moves the connection into a local that is destroyed at its closing brace;
    // only then is the handler released.
    closed.set_value();
  });
  // The event tells how the request was handled, not whether its answer arrived.
  EXPECT_TRUE(latest_event()->success);
}

TEST_F(BridgeServerTest, AnAnswerTooLargeForAFrameBecomesAnEncodeFailureOfThatRequest) {
  register_token();
  dispatch = [](const BrowserRequest&) -> Result<BridgeOutcome> {
    // The value alone is as long as the largest frame, so the JSON around it pushes the answer
    // over the limit.
    return BridgeOutcome{"matches_found", Json{{"value", std::string(kMaxFrameBytes, 'v')}}};
  };
  BridgeEnvelope e = valid();
  EXPECT_EQ(ask(sign(e)), refusal(e, kResponseEncodeFailed));
}

TEST_F(BridgeServerTest, TheCaptureTypesReachTheirHandlers) {
  register_token();
  // valid() sets no payload: dismiss_capture succeeds without a capture id and answers an empty
  // object, while confirm_capture below demands one.
  BridgeEnvelope dismiss = valid();
  dismiss.request.message_type = "dismiss_capture";
  EXPECT_EQ(ask(sign(dismiss)), (Json{{"protocol_version", 1}, {"request_id", dismiss.request.request_id}, {"ok", true},
                                      {"status", "capture_dismissed"}, {"payload", Json::object()}}));
  BridgeEnvelope confirm = valid();
  confirm.request.message_type = "confirm_capture";
  EXPECT_EQ(ask(sign(confirm)), refusal(confirm, "capture_id_missing"));
  EXPECT_EQ(latest_event()->reason, "capture_id_missing");
}

// A peer of another user is closed unanswered and unrecorded, and the next one is served. The
// listener's folder and socket are opened up so that user can reach them at all.
TEST_F(BridgeServerTest, APeerOfAnotherUserIsClosedUnanswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  register_token();
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(run.c_str(), 0711), 0);
  ASSERT_EQ(chmod(listener->path().c_str(), 0777), 0);
  // Correctly signed and valid in every field, so the peer's user is the only reason left for
  // giving no answer.
  BridgeEnvelope foreign = valid();
  auto foreign_text = write_bridge_envelope_json(sign(foreign));
  // The frame and the path are built before the fork, because the child must not allocate memory.
  const std::string foreign_frame = frame(std::string_view(foreign_text->data(), foreign_text->size()));
  const std::string socket_path = listener->path().string();

  std::thread server([this] {
    auto peer = listener->accept();  // passes over the foreign peer
    ASSERT_TRUE(peer);
    serve_bridge_connection(*peer, state, env, dispatch);
  });

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The group must be dropped before the user: after setuid gives up root, setgid would be denied.
  if (child == 0) {
    // Only async-signal-safe calls here: this process was forked from a threaded one.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero of the path.
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    // The server may have closed already, failing the send; either way no answer may come: an
    // end of stream, or a reset for the bytes it left unread.
    (void)!send(fd, foreign_frame.data(), foreign_frame.size(), MSG_NOSIGNAL);
    // The exit code carries the result to the parent: 10 when the user could not be changed, 11
    // when the connection failed, 13 when a byte of an answer came, and 0 for an end of stream or
    // an error.
    char byte;
    const ssize_t n = recv(fd, &byte, 1, 0);
    _exit(n <= 0 ? 0 : 13);
  }
  int status = 0;
  // Waiting for the child first ensures that the foreign peer has come and gone before the
  // legitimate client connects.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(event_count(), 0u) << "nothing recorded for the foreign peer";

  BridgeEnvelope own = valid();
  auto own_text = write_bridge_envelope_json(sign(own));
  auto peer = platform::connect_bridge(run);
  // The folder is still 0711 from the setup above. The refusal is the client's own, so the server
  // thread goes on waiting until the mode is restored.
  EXPECT_FALSE(peer) << "a runtime folder that is not 0700 is no desktop to trust";
  ASSERT_EQ(chmod(run.c_str(), 0700), 0);
  peer = platform::connect_bridge(run);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(write_bridge_frame(*peer, {reinterpret_cast<const std::uint8_t*>(own_text->data()), own_text->size()},
                                 std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  auto body = read_bridge_frame(*peer, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  server.join();
  ASSERT_TRUE(body);
  EXPECT_EQ(Json::parse(std::string(reinterpret_cast<const char*>(body->data()), body->size()))["ok"], true);
  // The nonce of the foreign envelope was never entered.
  EXPECT_EQ((*state.replay_nonces.lock())->count(std::string(kServerExtensionId) + ":" + foreign.request.nonce), 0u);
}

TEST_F(BridgeServerTest, TheClientRefusesAFolderOrListenerItCannotTrust) {
  EXPECT_EQ(platform::connect_bridge(dir / "absent").error(), platform::kDesktopNotRunning);
  // This folder has the right owner and mode, so the refusal comes from having no listener in it.
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0700), 0);
  EXPECT_EQ(platform::connect_bridge(dir / "empty").error(), platform::kDesktopNotRunning) << "nobody listens";
  // The link's target is a folder the client accepts, which leaves the link itself as the reason.
  std::filesystem::create_directory_symlink(run, dir / "link");
  EXPECT_EQ(platform::connect_bridge(dir / "link").error(), platform::kDesktopNotRunning);
  ASSERT_EQ(chmod(run.c_str(), 0755), 0);
  EXPECT_EQ(platform::connect_bridge(run).error(), platform::kDesktopNotRunning);
  // The mode is put back so that the next refusal can come only from the owner.
  ASSERT_EQ(chmod(run.c_str(), 0700), 0);
  if (geteuid() == 0) {
    // Root could still enter this folder, so the error comes from the ownership check and not from
    // a denied access.
    ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0);
    EXPECT_EQ(platform::connect_bridge(run).error(), platform::kDesktopNotRunning) << "another user's folder";
    ASSERT_EQ(chown(run.c_str(), 0, 0), 0);
  }
}

// Calls the dispatcher directly, with no socket, token or admission checks in between, to test how
// the vault's state maps to a status.
class BridgeStatusTest : public ::testing::Test {
 protected:
  vault::testing::SessionWorld world;
  BrowserRequest request() {
    BrowserRequest r;
    r.message_type = "status";
    return r;
  }
  std::string status() {
    // Only the vault is set in the context; a status request gets its answer without the bridge
    // state.
    auto outcome = dispatch_bridge_request(BridgeDispatchContext{.vault = &world.state}, request());
    EXPECT_TRUE(outcome);
    EXPECT_EQ(outcome->payload, (Json{{"hostVersion", "0.1.85"}}));
    return outcome->status;
  }
};

TEST_F(BridgeStatusTest, FollowsTheVaultAndTheApplicationLock) {
  EXPECT_EQ(status(), "vault_locked");
  ASSERT_TRUE(world.create());
  ASSERT_TRUE(world.unlock());
  EXPECT_EQ(status(), "vault_unlocked");
  // The session stays open under the application lock, so the status is screen_locked, not
  // vault_locked.
  world.with_session([](vault::VaultSession& s) { s.interface_locked = true; });
  EXPECT_EQ(status(), "screen_locked");
  world.with_session([](vault::VaultSession& s) { s.interface_locked = false; });
  EXPECT_EQ(status(), "vault_unlocked");
  // A poisoned session cannot be read, and it is reported as locked rather than as an error.
  world.state.session.lock()->poison();
  EXPECT_EQ(status(), "vault_locked");
}

}  // namespace
}  // namespace tessaryn::browser_integration
