/*
 * Checks the bridge formats from the outside: frames over connected sockets, strict reading, the
 * exact compact text, and MACs against values from a separate tool. The frame tests work one end
 * of a socket pair, call the reader or writer on the other and then look at what is left unread.
 * Most request tests start from request_text, which gives a valid request with at most one member
 * replaced or dropped, so a refusal can be traced to that change.
 */
#include "browser_integration/messages.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace tessaryn::browser_integration {
namespace {

using platform::BridgeConnection;

// Counted afresh from each call. It bounds a hanging test and is not meant to be reached by a
// passing one.
platform::Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

std::pair<BridgeConnection, BridgeConnection> socket_pair() {
  int fds[2];
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
  // function that has one.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {BridgeConnection(fds[0]), BridgeConnection(fds[1])};
}

// Builds the prefix by shifts, independently of the machine's byte order. The list of characters
// keeps zero bytes, which a C string would cut off: 262,144 becomes 00 00 04 00.
std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 24) & 0xFF)};
}

void send_raw(BridgeConnection& to, std::string_view bytes) {
  // A fatal failure here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(to.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, soon()));
}

// Whatever the peer can still read, without waiting for more.
std::string unread(BridgeConnection& from) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(from.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    // Nothing waiting, a closed peer and an error all end the loop, so an empty result does not
    // tell them apart.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string text_of(const SecretBytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
std::string text_of(const WipedString& text) { return {text.data(), text.size()}; }

TEST(BridgeFrame, LengthsOutsideOneToTheLimitAreRefusedBeforeTheBodyIsRead) {
  // Zero, one above the limit, and the largest 32-bit value, where adding the four prefix bytes in
  // 32 bits would wrap round.
  for (const std::uint32_t n : {0u, kMaxFrameBytes + 1, 0xFFFFFFFFu}) {
    auto [host, desktop] = socket_pair();
    send_raw(host, length_prefix(n) + "body bytes");
    auto read = read_bridge_frame(desktop, soon());
    ASSERT_FALSE(read) << n;
    EXPECT_EQ(read.error(), kMessageSizeInvalid);
    EXPECT_EQ(unread(desktop), "body bytes") << "nothing past the length is taken";
  }
}

TEST(BridgeFrame, TheLargestBodyIsReadExactlyAndWhatFollowsStaysUnread) {
  auto [host, desktop] = socket_pair();
  const std::string body(kMaxFrameBytes, 'x');
  // The body can be larger than the socket's buffer. Writing it from the reading thread could
  // block before the read ever began, hence a second thread.
  std::thread writer([&, &host = host] { send_raw(host, length_prefix(kMaxFrameBytes) + body + "next frame"); });
  auto read = read_bridge_frame(desktop, soon());
  // Joined before any fatal assertion: returning with the thread still joinable would end the
  // whole program.
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(text_of(*read), body);
  EXPECT_EQ(unread(desktop), "next frame");
}

TEST(BridgeFrame, ATruncatedLengthOrBodyIsADisconnect) {
  // The first case stops after two of the four length bytes, with its size given so that the zero
  // byte is kept. The second promises ten bytes and sends five.
  for (const std::string& sent : {std::string("\x05\x00", 2), length_prefix(10) + "short"}) {
    auto [host, desktop] = socket_pair();
    send_raw(host, sent);
    // Closing the sending side makes the reader see the end of the stream. Otherwise it would wait
    // for the deadline and return the same code for another reason.
    shutdown(host.fd(), SHUT_WR);
    auto read = read_bridge_frame(desktop, soon());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), kBridgeDisconnected);
  }
}

TEST(BridgeFrame, ASilentPeerIsADisconnectOnceTheDeadlinePasses) {
  auto [host, desktop] = socket_pair();
  // Four of the ten promised bytes arrive and the socket stays open, so only the 50 ms deadline
  // can end the read.
  send_raw(host, length_prefix(10) + "half");
  auto read = read_bridge_frame(desktop, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), kBridgeDisconnected);
}

TEST(BridgeFrame, WritesRefuseEmptyAndOversizedBodiesAndReportAGonePeer) {
  auto [host, desktop] = socket_pair();
  const std::string big(kMaxFrameBytes + 1, 'y');
  // Sizes 0 and 262,145, the nearest values outside the allowed range on either side.
  for (std::string_view body : {std::string_view(), std::string_view(big)}) {
    auto st = write_bridge_frame(desktop, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, soon());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), kMessageSizeInvalid);
  }
  EXPECT_EQ(unread(host), "") << "nothing was written";

  const std::string body = "{}";
  ASSERT_TRUE(write_bridge_frame(desktop, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, soon()));
  // Six bytes in all: 02 00 00 00 and the two braces.
  EXPECT_EQ(unread(host), length_prefix(2) + "{}");

  // SIGPIPE keeps its default action in this test binary: a write without MSG_NOSIGNAL would end it.
  { BridgeConnection gone = std::move(host); }
  // The peer's descriptor went with the object that took it over, so this write has nobody to
  // receive it.
  auto st = write_bridge_frame(desktop, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, soon());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kBridgeWriteFailed);
}

constexpr std::string_view kId = "kpdmehjcgbnlfoiaadmkhojlnfgpeceb";
// The origin enters the MAC byte for byte, so the scheme and the closing slash count.
constexpr std::string_view kOrigin = "chrome-extension://kpdmehjcgbnlfoiaadmkhojlnfgpeceb/";

// The replacement is raw JSON, so a text needs its own quotes. Naming a key without a replacement
// drops that member.
std::string request_text(std::string_view replace_key = "", std::string_view with = "") {
  // The payload is deliberately not in compact form: "b" stands before "a" and 1.50 has a spare
  // zero, so a writer that merely copied it would be noticed.
  std::string members[][2] = {{"protocol_version", "1"},
                              {"message_type", R"("status")"},
                              {"request_id", R"("r-1")"},
                              {"extension_id", R"("kpdmehjcgbnlfoiaadmkhojlnfgpeceb")"},
                              {"browser", R"("chrome")"},
                              {"tab_id", "7"},
                              {"frame_id", "0"},
                              {"normalized_url", R"("https://example.com/login")"},
                              {"issued_at", "1700000000"},
                              {"expires_at", "1700000020"},
                              {"nonce", R"("n0nce-n0nce-n0nce-n0nce-1")"},
                              {"payload", R"({"b":1,"a":[1.50,2,3.0]})"}};
  std::string out = "{";
  for (auto& [key, value] : members) {
    if (key == replace_key) {
      if (with.empty()) continue;
      value = std::string(with);
    }
    // Only the opening brace is there before the first member written, so the commas stay right
    // even when a member is dropped.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

TEST(BrowserRequestReading, RefusesWhatTheTableDoesNotAllow) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Inserting at position 1 puts the text just after the opening brace. The repeated tab_id has
  // the same value as the original, so the repetition itself is what gets refused. The two large
  // numbers are one above the limits of their types.
  const Case cases[] = {
      {"an extra key", request_text().insert(1, R"("extra":1,)")},
      {"a repeated key", request_text().insert(1, R"("tab_id":7,)")},
      {"a missing key", request_text("nonce")},
      {"an upper-case browser", request_text("browser", R"("Chrome")")},
      {"another browser", request_text("browser", R"("firefox")")},
      {"an integral float tab", request_text("tab_id", "3.0")},
      {"an exponent tab", request_text("tab_id", "3e0")},
      {"a version beyond 32 bits", request_text("protocol_version", "4294967296")},
      {"a negative version", request_text("protocol_version", "-1")},
      {"a frame beyond 64 bits", request_text("frame_id", "9223372036854775808")},
      {"a text of another type", request_text("request_id", "5")},
      {"an array", "[1]"},
      {"a second value", request_text() + " {}"},
  };
  for (const auto& c : cases) {
    auto read = read_browser_request(c.text);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), kMessageSchemaInvalid) << c.what;
  }
  auto v2 = read_browser_request(request_text("protocol_version", "2"));
  ASSERT_TRUE(v2) << "version 2 reads; the server refuses it later";
  EXPECT_EQ(v2->protocol_version, 2u);
  // The lowest 64-bit value has to be read directly as negative, since its magnitude does not fit
  // the positive range.
  auto negative = read_browser_request(request_text("tab_id", "-9223372036854775808"));
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->tab_id, INT64_MIN);
}

TEST(BrowserRequestWriting, TheCompactFormSortsThePayloadAndKeepsFloatPoints) {
  // White space around the value is allowed and leaves no trace in the compact text.
  auto read = read_browser_request(" \n" + request_text() + "\t ");
  ASSERT_TRUE(read);
  auto text = write_browser_request_json(*read);
  ASSERT_TRUE(text);
  // The outer members keep their fixed order; only the payload's keys are sorted. 1.50 shrinks to
  // 1.5, 2 stays an integer and 3.0 keeps its point.
  EXPECT_EQ(text_of(*text),
            R"({"protocol_version":1,"message_type":"status","request_id":"r-1",)"
            R"("extension_id":"kpdmehjcgbnlfoiaadmkhojlnfgpeceb","browser":"chrome","tab_id":7,"frame_id":0,)"
            R"("normalized_url":"https://example.com/login","issued_at":1700000000,"expires_at":1700000020,)"
            R"("nonce":"n0nce-n0nce-n0nce-n0nce-1","payload":{"a":[1.5,2,3.0],"b":1}})");

  auto bare = read_browser_request(request_text("payload"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->payload.is_null());
  EXPECT_TRUE(text_of(*write_browser_request_json(*bare)).ends_with(R"("payload":null})"));
}

TEST(BrowserRequestWriting, TextsEscapeOnlyWhatTheFormEscapes) {
  auto read = read_browser_request(request_text("request_id", R"("页/\u001f\u007f\"\\")"));
  ASSERT_TRUE(read);
  // Of the characters sent, the control character 0x1f, the quote and the backslash come back
  // escaped. The slash, the byte 0x7f and the Chinese character come out as they are, though 0x7f
  // arrived as an escape.
  EXPECT_NE(text_of(*write_browser_request_json(*read)).find("\"request_id\":\"页/\\u001f\x7f\\\"\\\\\""),
            std::string::npos);
}

// Nesting as deep as the value trees allow still writes back as valid, equal JSON.
TEST(BrowserRequestWriting, DeepPayloadsRoundTrip) {
  std::string deep;
  for (int i = 0; i < 120; ++i) deep += "[";
  // The first round closes the innermost array; each later one adds an empty sibling and closes
  // one level more. With 3 in place of 120 the text would be [[[],[]],[]].
  for (int i = 0; i < 120; ++i) deep += i == 0 ? "]" : ",[]]";
  auto read = read_browser_request(request_text("payload", deep));
  ASSERT_TRUE(read);
  auto text = write_browser_request_json(*read);
  ASSERT_TRUE(text);
  auto again = read_browser_request(text_of(*text));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload, read->payload);
}

TEST(BridgeEnvelopeReading, SkipsUnknownKeysButNeedsItsOwnAndAStrictRequest) {
  const std::string request = request_text();
  // The extra text goes before the first member and must bring its own comma.
  auto with = [&](std::string_view extra, std::string_view req) {
    return "{" + std::string(extra) + R"("origin":")" + std::string(kOrigin) + R"(","request":)" + std::string(req) +
           R"(,"bridge_nonce":"abc","bridge_mac":"def"})";
  };
  auto read = read_bridge_envelope(with(R"("later_key":{"x":[1]},)", request));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->origin, kOrigin);
  EXPECT_EQ(read->bridge_nonce, "abc");
  EXPECT_EQ(read->request.request_id, "r-1");

  // In turn: an unknown key inside the request, a repeated origin, three members missing, a stray
  // byte after the end, and a byte order mark in front.
  for (const std::string bad : {with("", request.substr(0, request.size() - 1) + R"(,"extra":1})"),
                                with(R"("origin":"x",)", request), std::string(R"({"origin":"x"})"),
                                with("", request) + "x", std::string("\xEF\xBB\xBF") + with("", request)}) {
    auto refused = read_bridge_envelope(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), kMessageSchemaInvalid);
  }

  // The brackets are never closed, so the text is invalid anyway. The point is that such nesting
  // ends in an ordinary error and not in an exhausted stack.
  std::string deep = "{\"origin\":\"o\",\"request\":";
  for (int i = 0; i < 200'000; ++i) deep += "[";
  auto refused = read_bridge_envelope(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kMessageSchemaInvalid);
}

TEST(BridgeResponseWriting, LeavesAnAbsentPayloadOut) {
  BridgeResponse answer{1, "r-1", true, "vault_locked", nlohmann::json{{"hostVersion", "0.1.85"}}};
  EXPECT_EQ(text_of(*write_bridge_response_json(answer)),
            R"({"protocol_version":1,"request_id":"r-1","ok":true,"status":"vault_locked","payload":{"hostVersion":"0.1.85"}})");
  // Emptying the optional is not the same as storing a null: the key and its comma both disappear
  // from the text.
  answer.payload.reset();
  answer.ok = false;
  EXPECT_EQ(text_of(*write_bridge_response_json(answer)),
            R"({"protocol_version":1,"request_id":"r-1","ok":false,"status":"vault_locked"})");
}

// The goldens are `b3sum --keyed` (key: the bytes 0..31) over origin, 0x00, bridge_nonce, 0x00 and
// the request's compact form.
TEST(BridgeMac, MatchesTheReferenceKeyedHash) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto request = read_browser_request(request_text());
  ASSERT_TRUE(request);
  struct Case {
    BrowserRequest request;
    std::string nonce;
    std::string mac;
  };
  // Covers what the first request does not: a missing payload, which enters the MAC as null, the
  // other browser, a text that needs escaping, a negative time and the largest 64-bit one.
  auto other = read_browser_request(
      R"({"protocol_version":1,"message_type":"status","request_id":"页/\u001f","extension_id":"kpdmehjcgbnlfoiaadmkhojlnfgpeceb",)"
      R"("browser":"edge","tab_id":0,"frame_id":3,"normalized_url":"https://example.com/","issued_at":-5,)"
      R"("expires_at":9223372036854775807,"nonce":"n0nce-n0nce-n0nce-n0nce-2"})");
  ASSERT_TRUE(other);
  // The first two rows differ only in the nonce, the first and third only in the request, so each
  // is shown to affect the MAC.
  const Case cases[] = {
      {*request, std::string(32, 'A'), "def83dfbab9db43865465a5e727657712f497f3a059a0748dc0d29aa1c66ee4e"},
      {*request, std::string(32, 'B'), "f32fc0a955ab914b40cd668946a4a437aee89d89092c858a34feca9f0ac17fe0"},
      {*other, std::string(32, 'A'), "3aca1d47e88132ff003115cd95b33a80171a482a30064e5717081b1e716098b6"},
  };
  for (const auto& c : cases) {
    auto mac = compute_bridge_mac(key, kOrigin, c.request, c.nonce);
    ASSERT_TRUE(mac);
    EXPECT_EQ(*mac, c.mac) << c.nonce;
    EXPECT_TRUE(bridge_mac_matches(*mac, c.mac));
    // The same digits in upper case, and then the first 63 of the 64, must both be refused:
    // neither letter case nor a shared beginning is forgiven.
    std::string upper = c.mac;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(bridge_mac_matches(*mac, upper));
    EXPECT_FALSE(bridge_mac_matches(*mac, c.mac.substr(0, 63)));
  }
}

}  // namespace
}  // namespace tessaryn::browser_integration
