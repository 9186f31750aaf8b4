// The fake services driven from C++: scripted answers on every service prefix, generated bodies,
// delays and stalls, the request log, the fake clock and the control routes, over HTTP and HTTPS.
#include "fakes/fake_services.hpp"
#include "fakes/server_routes.hpp"
#include "fakes/sync_fake.hpp"
#include "fakes/totp.hpp"

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "release/signature.hpp"
#include "server/updates/shelf.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessaryn::fakes {
namespace {

using namespace std::chrono_literals;

int port_of(const FakeServices& fakes) { return std::stoi(fakes.origin().substr(fakes.origin().rfind(':') + 1)); }

// A plain-HTTP exchange on a raw socket, so a test sees exactly what the server sent and when.
class RawConnection {
 public:
  // A failed connect is recorded with EXPECT because an ASSERT needs to return from a void
  // function, which a constructor cannot do. The test then goes on and fails again at its first
  // send or read.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address go into the structure in network byte order. INADDR_LOOPBACK is a
    // host-order constant, so it needs htonl just as the port needs htons.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // The object owns the descriptor. Copying is deleted below because two copies would both close
  // the same number, which might by then belong to another connection.
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // One write must take the whole text, and a short write counts as a failure. The ASSERT leaves
  // only this method, not the test that called it.
  void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Reads until the blank line after the headers (or the end); answers the head, keeps the rest.
  std::string read_head() {
    // The whole buffer is searched after each read, so a blank line split between two reads is
    // still found. The last read may also bring the first body bytes along.
    while (received_.find("\r\n\r\n") == std::string::npos && read_some()) {
    }
    const auto end = received_.find("\r\n\r\n");
    // The four added characters keep the blank line with the head. For "HTTP/1.1 200 OK\r\n\r\nab"
    // the search gives 15, the head takes 19 bytes and "ab" stays for the next read. If the
    // connection ended before a blank line, everything received is the head.
    std::string head = received_.substr(0, end == std::string::npos ? received_.size() : end + 4);
    received_.erase(0, head.size());
    return head;
  }
  // The next `n` bytes after the head (fewer only when the connection ends first).
  std::string read_count(std::size_t n) {
    // Bytes left over from an earlier call count first, so this reads from the socket only when
    // the buffer is too short. A read may bring more than was asked for, and the surplus stays
    // buffered.
    while (received_.size() < n && read_some()) {
    }
    std::string bytes = received_.substr(0, n);
    received_.erase(0, bytes.size());
    return bytes;
  }
  // Everything after the head until the server closes the connection.
  std::string read_rest() {
    // A close, a read error and the poll's time limit all end this loop alike, so the caller
    // learns what arrived but not why it stopped. Bytes that read_count left in the buffer are
    // part of the result.
    while (read_some()) {
    }
    return std::exchange(received_, {});
  }

 private:
  // Appends at most one read's worth to the buffer, waiting for it if need be. False means that
  // nothing more will come: the three loops above rely on this to end.
  bool read_some() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;  // only so that a fault cannot hang the test
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // Zero is the peer's orderly close and a negative count is an error such as a reset. Both are
    // taken as the end of the stream, since stopping the server may produce either.
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string received_;
};

// Serves both schemes: ca_file() is empty in plain HTTP, so the CA is set only for HTTPS, where
// verification would otherwise reject the throw-away certificate. The 60-second read timeout
// leaves room for scripted delays.
std::unique_ptr<httplib::Client> client_of(const FakeServices& fakes) {
  auto client = std::make_unique<httplib::Client>(fakes.origin());
  if (!fakes.ca_file().empty()) client->set_ca_cert_path(fakes.ca_file().c_str());
  client->enable_server_certificate_verification(true);
  client->set_read_timeout(60, 0);
  return client;
}

// Sends one request to a control route and returns the parsed answer. Any method but GET goes out
// as a POST with the JSON body. The answer is parsed whatever its status, so the routes' refusals
// have to be JSON too, and a caller expecting one passes its status.
Json control(httplib::Client& client, const std::string& method, const std::string& route, const Json& body = nullptr,
             int expected_status = 200) {
  const std::string path = std::string(kControlPrefix) + route;
  httplib::Result r = method == "GET" ? client.Get(path.c_str())
                                      : client.Post(path.c_str(), body.dump(), "application/json");
  EXPECT_TRUE(r) << route;
  if (!r) return nullptr;
  EXPECT_EQ(r->status, expected_status) << route << ": " << r->body;
  return Json::parse(r->body);
}

// Each case scripts one answer, sends a request that fits it, compares the answer and the log
// entry, then repeats the request to see what lies behind the script.
TEST(FakeServices, EveryServicePrefixAnswersWhatWasScriptedAndLogsTheRequest) {
  FakeServices fakes;
  auto client = client_of(fakes);
  struct Case {
    const char* service;
    const char* method;
    const char* path;  // under the service's prefix
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"keys", "POST", "/api/v1/release", 201, R"({"share":"x"})"},
      {"sync", "PUT", "/api/v1/vault", 409, R"({"error":"conflict"})"},
      {"range", "GET", "/ABCDE", 200, "0123456789ABCDEF0123456789ABCDEF012:3\r\n"},
      {"breach", "GET", "/api/v3/breachedaccount/a%40b.test", 429, ""},
      {"updates", "GET", "/version.json", 503, "down"},
      {"telegram", "POST", "/botT0K/sendMessage", 400, R"({"ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const std::string prefix = fakes.service_url(c.service).substr(fakes.origin().size());
    const std::string path = prefix + c.path;
    FakeAnswer answer{c.status, c.body, "text/x-fake"};
    // X-Twice is given two times on purpose: headers have to be kept as a list of pairs, since a
    // map from name to value would lose one of them.
    answer.headers = {{"Retry-After", "7"}, {"X-Twice", "1"}, {"X-Twice", "2"}};
    fakes.script(c.method, path, answer);

    httplib::Headers sent{{"X-Probe", std::string("probe ") + c.service}};
    const std::string body = std::string("sent to ") + c.service;
    // Only the GET carries a query, and the answer was scripted without one. Getting the scripted
    // answer shows that the query plays no part in the matching.
    httplib::Result r = std::string(c.method) == "GET"    ? client->Get((path + "?q=1&r=%20").c_str(), sent)
                        : std::string(c.method) == "PUT" ? client->Put(path.c_str(), sent, body, "text/plain")
                                                          : client->Post(path.c_str(), sent, body, "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/x-fake");
    EXPECT_EQ(r->get_header_value("Retry-After"), "7");
    EXPECT_EQ(r->get_header_value_count("X-Twice"), 2u);

    const RecordedRequest seen = fakes.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, path);
    EXPECT_EQ(seen.header("x-probe"), std::string("probe ") + c.service);
    EXPECT_EQ(seen.header("REMOTE_ADDR"), "");  // what the client sent, not the server's additions
    // The query is logged without the question mark and undecoded, so "%20" stays as it is.
    EXPECT_EQ(seen.query, std::string(c.method) == "GET" ? "q=1&r=%20" : "");
    EXPECT_EQ(seen.body, std::string(c.method) == "GET" ? "" : body);

    // Answered once: the same request again finds nothing scripted.
    httplib::Result again = std::string(c.method) == "GET" ? client->Get(path.c_str())
                            : std::string(c.method) == "PUT" ? client->Put(path.c_str(), "", "text/plain")
                                                              : client->Post(path.c_str(), "", "text/plain");
    ASSERT_TRUE(again);
    // With the script used up, the request falls through to what the service itself answers.
    // Telegram and range have a default of their own for these paths, and the other four cases
    // reach the general 404.
    if (std::string(c.service) == "telegram") {
      EXPECT_EQ(again->status, 200);  // the Telegram fake's own default answer
      EXPECT_EQ(fakes.telegram().send_message.requests().size(), 1u);  // the scripted one bypassed it
    } else if (std::string(c.service) == "range") {
      EXPECT_EQ(again->status, 200);  // the range fake's own answer: an empty table, no padding asked
      EXPECT_EQ(again->body, "");
    } else {
      EXPECT_EQ(again->status, 404);
      EXPECT_EQ(again->body, R"({"error":"no fake answer"})");
    }
  }
  // The scripted request and its repeat are both logged, whoever answered them: 6 cases give 12
  // entries.
  EXPECT_EQ(fakes.requests().size(), 2 * std::size(cases));
}

// The scripted answers form one queue, and a request takes the first entry that fits its method
// and path. Here the queue is 201 twice for POST, 202 for any method, 203 for POST. The GET skips
// the POST entries and takes the 202, so the POSTs then see 201, 201, 203 and at last 404.
TEST(FakeServices, ScriptedAnswersMatchTheirMethodAndPathAndRunOutInOrder) {
  FakeServices fakes;
  auto client = client_of(fakes);
  fakes.script("POST", "/sync/a", {201, "first"}, 2);
  fakes.script("*", "/sync/a", {202, "any method"});
  fakes.script("POST", "/sync/a", {203, "last"});

  // A request without an answer becomes -1, which matches no expected status, so a lost connection
  // shows as a failed comparison instead of a crash.
  const auto status_of = [&](httplib::Result r) { return r ? r->status : -1; };
  EXPECT_EQ(status_of(client->Get("/sync/a")), 202);  // the first answer that fits a GET
  EXPECT_EQ(status_of(client->Post("/sync/a", "", "text/plain")), 201);
  EXPECT_EQ(status_of(client->Get("/sync/a/b")), 404);  // the path is matched whole
  EXPECT_EQ(status_of(client->Post("/sync/a", "", "text/plain")), 201);
  EXPECT_EQ(status_of(client->Post("/sync/a", "", "text/plain")), 203);
  EXPECT_EQ(status_of(client->Post("/sync/a", "", "text/plain")), 404);
  // An answer to be given zero times could never be taken, so it is refused when scripted and not
  // silently dropped.
  EXPECT_THROW(fakes.script("GET", "/sync/a", {}, 0), std::invalid_argument);
}

// A large scripted body is sent from the one answer every request shares: each request gets it
// whole, with its headers, and a HEAD its length alone.
TEST(FakeServices, ALargeScriptedBodyAnswersEachOfItsRequestsWhole) {
  FakeServices fakes;
  auto client = client_of(fakes);
  // 1 MiB plus 12,345 makes 1,060,921 bytes, a size that is no multiple of a round buffer size, so
  // the last piece is a partial one.
  std::string body((std::size_t{1} << 20) + 12'345, '\0');
  // The first term repeats every 256 bytes, and the second shifts that pattern by one every 977.
  // Byte 0 and byte 256 are both 0, but byte 1024 is 1, so a piece that is repeated, lost or taken
  // from a wrong offset is likely to show.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  FakeAnswer answer{206, body, "application/octet-stream"};
  answer.headers = {{"X-Release", "9.0.0"}};
  // The three uses are two GETs and one HEAD. The method has to be "*" so that the HEAD can take
  // from the same entry.
  fakes.script("*", "/updates/big.run", answer, 3);
  for (int round = 0; round < 2; ++round) {
    httplib::Result r = client->Get("/updates/big.run");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->get_header_value("X-Release"), "9.0.0");
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(body.size()));
    // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would print both bodies, about a
    // megabyte each, when they differ.
    EXPECT_TRUE(r->body == body) << "round " << round;
  }
  httplib::Result head = client->Head("/updates/big.run");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(client->Get("/updates/big.run")->status, 404);  // three answers, all taken
}

TEST(FakeServices, GeneratedBodiesHaveExactlyTheirSize) {
  FakeServices fakes;
  auto client = client_of(fakes);
  // The sizes cover the empty body, a single byte, the values just below, at and just above 64
  // KiB, where an off-by-one in a loop over pieces would show, and one large odd size.
  for (const std::uint64_t n : {0ull, 1ull, 26ull, 65'535ull, 65'536ull, 65'537ull, 3'000'001ull}) {
    SCOPED_TRACE(n);
    httplib::Result r = client->Get(("/probe/bytes?n=" + std::to_string(n)).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(r->body.size(), n);
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(n));
    // Checking each 997th byte keeps the largest body to 3,010 comparisons. As 997 is prime, the
    // samples do not fall in step with a repeating pattern or with power-of-two pieces.
    for (std::uint64_t i = 0; i < n; i += 997) ASSERT_EQ(r->body[i], generated_body_byte(i)) << i;
    // The steps of 997 can miss the last byte, so it is compared separately. The guard is needed
    // because back() on an empty string is undefined.
    if (n > 0) {
      EXPECT_EQ(r->body.back(), generated_body_byte(n - 1));
    }
  }
  // Both a body and a body_size are given, and the size wins: the answer is 100,000 generated
  // bytes starting with "abc", and the text "ignored" is not sent.
  FakeAnswer big{200, "ignored", "application/octet-stream"};
  big.body_size = 100'000;
  fakes.script("GET", "/updates/Tessaryn-update.bin", big);
  httplib::Result scripted = client->Get("/updates/Tessaryn-update.bin");
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->body.size(), 100'000u);
  EXPECT_EQ(scripted->body.substr(0, 3), "abc");
  // The count must be a whole, plain decimal number. These are an empty one, a negative one, one
  // with a letter after its digits, and one of 23 digits, which does not fit in 64 bits.
  for (const char* bad : {"", "-1", "12x", "99999999999999999999999"})
    EXPECT_EQ(client->Get((std::string("/probe/bytes?n=") + bad).c_str())->status, 400) << bad;
}

TEST(FakeServices, ADelayedAnswerComesNoEarlierThanItsDelay) {
  FakeServices fakes;
  auto client = client_of(fakes);
  FakeAnswer slow{200, "late"};
  slow.delay_ms = 300;
  fakes.script("GET", "/range/12345", slow);
  // The time is taken before the request is sent, so the measured span surely contains the whole
  // delay. The delay runs in real time, not on the fakes' own clock, which nothing moves here.
  const auto start = std::chrono::steady_clock::now();
  httplib::Result r = client->Get("/range/12345");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  EXPECT_GE(waited, 300ms);  // a lower bound only, which no slow machine can break
}

// Uses a raw connection because an HTTP client would wait for the body and report only an error,
// whereas here the headers that did arrive must be examined.
TEST(FakeServices, AStallSendsTheHeadersAndNoBodyUntilTheFakesStop) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* length_header;  // what announces the body
  };
  FakeAnswer sized{200, std::string(5000, 'x'), "application/octet-stream"};
  sized.stall_after_headers = true;
  FakeAnswer generated{206, "", "application/octet-stream"};
  generated.body_size = 1 << 20;
  generated.stall_after_headers = true;
  // With no body there is no useful length to announce: "Content-Length: 0" would tell the client
  // that the answer is complete and there would be no stall. The headers therefore announce a
  // chunked body that does not come.
  FakeAnswer empty{200, "", "text/plain"};
  empty.stall_after_headers = true;
  const Case cases[] = {
      {"a body", sized, "Content-Length: 5000"},
      {"a generated body", generated, "Content-Length: 1048576"},
      {"no body", empty, "Transfer-Encoding: chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes live on the heap so that the test can stop them while the connection, declared
    // later, is still open to watch what happens.
    auto fakes = std::make_unique<FakeServices>();
    fakes->script("GET", "/updates/file", c.answer);
    RawConnection connection(port_of(*fakes));
    connection.send("GET /updates/file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string head = connection.read_head();
    // A search backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.answer.status), 0), 0u) << head;
    EXPECT_NE(head.find(c.length_header), std::string::npos) << head;
    // Stopping ends the stall: the connection closes with none of the body sent.
    fakes.reset();
    // For the chunked case an empty rest also means that no closing "0" chunk was sent, so a
    // client sees a broken-off answer and not a finished empty one.
    EXPECT_EQ(connection.read_rest(), "");
  }
}

TEST(FakeServices, AChunkedBodyAnnouncesNoLengthAndABreakOffSendsOnlyItsFirstBytes) {
  {
    FakeServices fakes;
    auto client = client_of(fakes);
    // The body is 70,003 bytes, and its different last three make a lost or reordered tail
    // visible.
    FakeAnswer given{200, std::string(70'000, 'z') + "end", "application/zip"};
    given.chunked = true;
    FakeAnswer generated{200, "", "application/zip"};
    generated.body_size = 200'001;
    generated.chunked = true;
    for (const FakeAnswer& answer : {given, generated}) {
      fakes.script("GET", "/updates/file", answer);
      httplib::Result r = client->Get("/updates/file");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(r->has_header("Content-Length"));
      // One loop checks both kinds: the generated answer has a body_size of 200,001, and the given
      // one has none, so its body's own 70,003 bytes are expected.
      ASSERT_EQ(r->body.size(), answer.body_size.value_or(answer.body.size()));
      if (answer.body_size) {
        EXPECT_EQ(r->body.back(), generated_body_byte(*answer.body_size - 1));
      } else {
        EXPECT_EQ(r->body, answer.body);
      }
    }
  }
  // The headers still announce all 100,000 bytes, so a client that has received the 70,000 knows
  // that 30,000 are missing and keeps waiting.
  FakeAnswer cut{200, std::string(100'000, 'y'), "application/zip"};
  cut.stall_after_body_bytes = 70'000;  // beyond one piece
  auto fakes = std::make_unique<FakeServices>();
  fakes->script("GET", "/updates/file", cut);
  RawConnection connection(port_of(*fakes));
  connection.send("GET /updates/file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string head = connection.read_head();
  EXPECT_NE(head.find("Content-Length: 100000"), std::string::npos) << head;
  // read_count stops at 70,000 even if more arrived. It is the empty read_rest below, which would
  // also return such a surplus, that proves nothing was sent beyond the limit.
  EXPECT_EQ(connection.read_count(70'000), std::string(70'000, 'y'));
  // The stall holds the rest back until the fakes stop, which closes the connection.
  fakes.reset();
  EXPECT_EQ(connection.read_rest(), "");
}

TEST(FakeServices, TheUpdateHostServesTheExtensionPackageItIsGiven) {
  FakeServices fakes(FakeServices::Scheme::https);
  auto client = client_of(fakes);
  const char* path = "/updates/downloads/Tessaryn-browser-extension.zip";
  httplib::Result none = client->Get(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  // The endpoint's own script differs from fakes.script() used further down: a request answered
  // from it reaches the endpoint and is in its log.
  fakes.update_host().extension_package.script({200, std::string("PK\x03\x04rest", 8), "application/zip"});
  httplib::Result served = client->Get(path);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, std::string("PK\x03\x04rest", 8));
  // The endpoint saw the request that got the 404 and the one that got the package. The number
  // stays at two after the 503 below, because that answer is given before the endpoint is asked.
  EXPECT_EQ(fakes.update_host().extension_package.requests().size(), 2u);
  // A scripted answer for the path still comes first.
  fakes.script("GET", path, {503, "busy", "text/plain"});
  EXPECT_EQ(client->Get(path)->status, 503);
  EXPECT_EQ(fakes.update_host().extension_package.requests().size(), 2u);
}

// A release signed with a key of this test, packed as tessaryn-sign-update packs one.
std::string signed_release(std::span<const std::uint8_t> seed, std::string_view version) {
  // The program comes in by value because it is changed: the trailer is computed over the bare
  // program and only then appended, so it does not cover itself.
  auto sign = [&](std::vector<std::uint8_t> program) {
    auto trailer = update::make_trailer(program, version, seed);
    EXPECT_TRUE(trailer);
    program.insert(program.end(), trailer->begin(), trailer->end());
    return program;
  };
  // The two programs differ in length and content, so neither can pass for the other. The same
  // seed and version go into both trailers and into the package around them.
  auto packed = update::pack_release(sign(std::vector<std::uint8_t>(3000, 1)), sign(std::vector<std::uint8_t>(2000, 2)),
                                     version, seed);
  EXPECT_TRUE(packed);
  return std::string(packed->begin(), packed->end());
}

TEST(FakeServices, TheUpdateHostServesWhatIsPublishedOnItsShelfThroughTheServersHandlers) {
  FakeServices fakes(FakeServices::Scheme::https);
  auto client = client_of(fakes);
  // Nothing published: both version addresses answer 404.
  EXPECT_EQ(client->Get("/keys/version")->status, 404);
  EXPECT_EQ(client->Get("/sync/version")->status, 404);

  // An Ed25519 seed is 32 bytes. A fixed one gives the same key pair in each run, and publishing
  // below is given only the public half.
  const std::vector<std::uint8_t> seed(32, 0x5a);
  const Ed25519PublicKey key = *ed25519_public_key_from_seed(seed);
  const std::string release = signed_release(seed, "0.1.86");
  const std::string zip = std::string("PK\x03\x04", 4) + std::string(200, 'z');
  // The folder lies beside the shelf and not in it, so these files are not on the shelf before
  // they are published. The process id keeps test processes running at the same time apart.
  const std::filesystem::path incoming = std::filesystem::path(fakes.update_host().shelf_folder()).parent_path() /
                                         ("incoming-" + std::to_string(::getpid()));
  std::filesystem::create_directories(incoming);
  testing::write_file_text(incoming / "r.run", release);
  testing::write_file_text(incoming / "e.zip", zip);
  server::updates::PublishRequest request;
  request.release_file = (incoming / "r.run").string();
  request.extension_file = (incoming / "e.zip").string();
  auto published = fakes.update_host().publish(request, key);
  // The source files go before the result is checked, so they are removed even when publishing
  // fails. It also means that what is downloaded below can come only from the shelf.
  std::filesystem::remove_all(incoming);
  ASSERT_TRUE(published) << published.error();

  const httplib::Result document = client->Get("/keys/version");
  ASSERT_TRUE(document);
  ASSERT_EQ(document->status, 200) << document->body;
  const nlohmann::json info = nlohmann::json::parse(document->body);
  EXPECT_EQ(info["latest_version"], "0.1.86");
  // The address is built from the fakes' own origin and the published version: 0.1.86 becomes
  // Tessaryn_0.1.86_portable.run.
  EXPECT_EQ(info["download_url"], fakes.origin() + "/updates/downloads/Tessaryn_0.1.86_portable.run");
  const httplib::Result file = client->Get("/updates/downloads/Tessaryn_0.1.86_portable.run");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, release);
  // An ETag is written in double quotes. Skipping the first character and taking 64 gives the
  // hexadecimal SHA-256, which has to agree with the one in the version document.
  EXPECT_EQ(info["sha256"], file->get_header_value("ETag").substr(1, 64));
  // The package from the shelf, until a test scripts one; names off the shelf are not found.
  EXPECT_EQ(client->Get("/updates/downloads/Tessaryn-browser-extension.zip")->body, zip);
  // The scripted answer covers the shelf's package for one request, and the next request gets the
  // zip again.
  fakes.update_host().extension_package.script({503, "busy", "text/plain"});
  EXPECT_EQ(client->Get("/updates/downloads/Tessaryn-browser-extension.zip")->status, 503);
  EXPECT_EQ(client->Get("/updates/downloads/Tessaryn-browser-extension.zip")->body, zip);
  // The shelf's own index must not be downloadable, neither by its name nor through an escaped
  // slash leading out of the folder. Dividing by 100 accepts any 4xx, as 400 and 404 both give 4.
  for (const char* path : {"/updates/downloads/shelf.json", "/updates/downloads/..%2Fshelf.json", "/updates/downloads/other.run"})
    EXPECT_EQ(client->Get(path)->status / 100, 4) << path;
}

// Time stands still between the calls: the first request is stamped with the start, the second
// with the start plus 90,000 ms, and the third with 5 after the clock was set outright. Moves made
// over HTTP and from C++ act on the same clock.
TEST(FakeServices, TheClockMovesOnlyWhenToldAndStampsEveryRequest) {
  FakeServices fakes;
  auto client = client_of(fakes);
  EXPECT_EQ(control(*client, "GET", "/clock")["now_ms"], FakeClock::kStartMs);
  client->Get("/keys/client-context");
  EXPECT_EQ(control(*client, "POST", "/clock", {{"advance_ms", 90'000}})["now_ms"], FakeClock::kStartMs + 90'000);
  client->Get("/keys/client-context");
  EXPECT_EQ(fakes.clock().advance_ms(10), FakeClock::kStartMs + 90'010);
  // advance_ms is relative and now_ms absolute. Setting the time may take the clock backwards,
  // whereas a negative advance is refused below.
  EXPECT_EQ(control(*client, "POST", "/clock", {{"now_ms", 5}})["now_ms"], 5);
  client->Get("/sync/x");

  const auto log = fakes.requests();
  ASSERT_EQ(log.size(), 3u);  // the control routes are not logged
  EXPECT_EQ(log[0].at_ms, FakeClock::kStartMs);
  EXPECT_EQ(log[1].at_ms, FakeClock::kStartMs + 90'000);
  EXPECT_EQ(log[2].at_ms, 5);
  // The key service's endpoint keeps its own log and answers its default.
  EXPECT_EQ(fakes.key_service().client_context.requests().size(), 2u);
  EXPECT_EQ(fakes.key_service().client_context.requests()[1].at_ms, FakeClock::kStartMs + 90'000);

  control(*client, "POST", "/clock", {{"advance_ms", -1}}, 400);
  control(*client, "POST", "/clock", Json::object(), 400);
  // Neither refused request, the negative advance and the one naming no field, has moved the
  // clock.
  EXPECT_EQ(fakes.clock().now_ms(), 5);
}

TEST(FakeServices, TheControlRoutesScriptAndReadWhatTheCppSideDoes) {
  FakeServices fakes;
  auto client = client_of(fakes);
  // The headers are given as a list of pairs because a JSON object would hold X-A only once.
  control(*client, "POST", "/script",
          {{"method", "POST"},
           {"path", "/breach/api/check"},
           {"times", 2},
           {"answer",
            {{"status", 418},
             {"body", "teapot"},
             {"content_type", "text/plain"},
             {"headers", Json::array({{"X-A", "1"}, {"X-A", "2"}})}}}});
  // This script names no method and no number of times. The two POSTs take the earlier entry, so
  // this one is left for the GET that follows. Its headers use the object form, which is enough
  // when no name repeats.
  control(*client, "POST", "/script",
          {{"path", "/breach/api/check"}, {"answer", {{"body_size", 40}, {"headers", {{"Content-Type", "x/y"}}}}}});
  for (int i = 0; i < 2; ++i) {
    httplib::Result r = client->Post("/breach/api/check", httplib::Headers{{"X-In", "in"}}, "{\"k\":1}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 418);
    EXPECT_EQ(r->body, "teapot");
    EXPECT_EQ(r->get_header_value_count("X-A"), 2u);
  }
  httplib::Result generated = client->Get("/breach/api/check");
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->status, 200);
  EXPECT_EQ(generated->body.size(), 40u);
  EXPECT_EQ(generated->get_header_value("Content-Type"), "x/y");
  // A Content-Type among the headers replaces the answer's own type. Sent beside it, the client
  // would see two.
  EXPECT_EQ(generated->get_header_value_count("Content-Type"), 1u);
  control(*client, "POST", "/script", {{"path", "/updates/chunked"}, {"answer", {{"body", "abc"}, {"chunked", true}}}});
  httplib::Result chunked = client->Get("/updates/chunked");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "abc");
  EXPECT_EQ(chunked->get_header_value("Transfer-Encoding"), "chunked");

  const Json log = control(*client, "GET", "/requests");
  // Two POSTs and two GETs were made to the services. The control requests between them leave no
  // entries.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/breach/api/check");
  EXPECT_EQ(log[0]["body"], "{\"k\":1}");
  EXPECT_EQ(log[0]["at_ms"], FakeClock::kStartMs);
  // The client adds headers of its own, so the one that was sent is searched for among the pairs
  // and not expected at a fixed place.
  bool found = false;
  for (const Json& h : log[0]["headers"]) found = found || (h[0] == "X-In" && h[1] == "in");
  EXPECT_TRUE(found) << log[0]["headers"].dump();

  // Refused scripts change nothing.
  const Json refused[] = {
      "not an object",
      {{"answer", {{"status", 200}}}},  // no path
      {{"path", "/sync/x"}, {"answer", {{"headers", {{"X-Bad", "a\r\nInjected: 1"}}}}}},
      {{"path", "/sync/x"}, {"answer", {{"headers", {{"Bad Name", "v"}}}}}},
      {{"path", "/sync/x"}, {"answer", {{"status", 42}}}},
      {{"path", "/sync/x"}, {"answer", {{"delay_ms", -5}}}},
      {{"path", "/sync/x"}, {"answer", {{"stall_after_body_bytes", -1}}}},
      {{"path", "/sync/x"}, {"times", 0}},
  };
  // Each script breaks one rule: it is no object, lacks a path, has a line break in a header value
  // or a space in a header name, a status outside the valid range, a negative delay or limit, or
  // zero times. A line break would let the value start a header of its own.
  for (const Json& body : refused) control(*client, "POST", "/script", body, 400);
  // control() can only send well-formed JSON, so the unfinished document is posted directly.
  httplib::Result bad_json = client->Post((std::string(kControlPrefix) + "/script").c_str(), "{", "application/json");
  ASSERT_TRUE(bad_json);
  EXPECT_EQ(bad_json->status, 400);
  // Had any refused script been kept, this request would have taken it.
  EXPECT_EQ(client->Get("/sync/x")->status, 404);
  // The C++ side applies the same header rule, by exception instead of status 400, both for the
  // general script and for a single endpoint's.
  FakeAnswer injected;
  injected.headers = {{"X-Bad", "a\nb"}};
  EXPECT_THROW(fakes.script("GET", "/sync/x", injected), std::invalid_argument);
  EXPECT_THROW(fakes.telegram().send_message.script(injected), std::invalid_argument);
  EXPECT_EQ(client->Get((std::string(kControlPrefix) + "/nothing").c_str())->status, 404);
}

TEST(FakeServices, HttpsServesEveryServiceUnderTheTestCa) {
  FakeServices fakes(FakeServices::Scheme::https);
  ASSERT_EQ(fakes.origin().rfind("https://127.0.0.1:", 0), 0u);
  auto client = client_of(fakes);
  fakes.script("GET", "/sync/api/health", {200, "ok", "text/plain"});
  httplib::Result r = client->Get("/sync/api/health");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(client->Get("/probe/bytes?n=70000")->body.size(), 70'000u);
  EXPECT_EQ(control(*client, "GET", "/clock")["now_ms"], FakeClock::kStartMs);

  // Another CA's client refuses the server.
  TestTls stranger;
  httplib::Client untrusting(fakes.origin());
  untrusting.set_ca_cert_path(stranger.ca_file().c_str());
  untrusting.enable_server_certificate_verification(true);
  // The result holds no answer at all, not even the 404 that a request without a script would get,
  // so the client gave up before HTTP began.
  EXPECT_FALSE(untrusting.Get("/sync/api/health"));
}

TEST(FakeServices, TheEnvironmentPointsEveryVariableAtItsPrefix) {
  FakeServices plain;
  FakeServices tls(FakeServices::Scheme::https);
  // The range entry is empty because its variable holds the bare origin, although the fake answers
  // under "/range".
  const std::map<std::string, std::string> expected{
      {"TESSARYN_BREACH_URL", "/breach"}, {"TESSARYN_KEY_SERVICE_URL", "/keys"}, {"TESSARYN_RANGE_URL", ""},
      {"TESSARYN_SYNC_URL", "/sync"},     {"TESSARYN_TELEGRAM_URL", "/telegram"}, {"TESSARYN_UPDATE_URL", "/updates"},
  };
  for (FakeServices* fakes : {&plain, &tls}) {
    auto env = fakes->environment();
    // Only HTTPS has a CA file. If plain HTTP set the variable too, it would stay in the map and
    // fail the check that each value starts with the origin.
    if (fakes == &tls) {
      EXPECT_EQ(env["TESSARYN_CA_FILE"], fakes->ca_file());
      env.erase("TESSARYN_CA_FILE");
    }
    // Not an address: the sync service's token, which the program must send.
    EXPECT_EQ(env["TESSARYN_SYNC_TOKEN"], SyncFake::kDefaultSyncToken);
    env.erase("TESSARYN_SYNC_TOKEN");
    std::map<std::string, std::string> relative;
    for (const auto& [name, url] : env) {
      ASSERT_EQ(url.rfind(fakes->origin(), 0), 0u) << name;
      relative[name] = url.substr(fakes->origin().size());
    }
    // Comparing whole maps also catches a variable that is missing or one too many.
    EXPECT_EQ(relative, expected);
  }
  EXPECT_EQ(plain.telegram_url(), plain.origin() + "/telegram");
  EXPECT_EQ(plain.control_url(), plain.origin() + "/__fakes");
  EXPECT_THROW(plain.service_url("nope"), std::invalid_argument);
}


}  // namespace
}  // namespace tessaryn::fakes

namespace tessaryn::fakes {
namespace {

// The table is asked for by the first 5 digits of a SHA-1, and each line answers with the other 35
// and a count. Padding lines have the count 0, so a real entry can be told from them.
TEST(RangeFake, AnswersTheTableUnderThePrefixWithPaddingAndScriptsFirst) {
  FakeServices fakes;
  fakes.range().add_breached("password", 42);
  fakes.range().add_breached("pass:word", 7);  // another prefix
  httplib::Client client(fakes.origin());
  const std::string suffix = sha1_upper_hex("password").substr(5);
  ASSERT_EQ(sha1_upper_hex("password").substr(0, 5), "5BAA6");

  struct Case {
    std::string path;
    bool padding;
    int status;
    std::size_t lines;
    bool has_match;
  };
  // The password's prefix gives one match, with kPaddingLines more when padding is asked for, and
  // lower case finds the same entry. The prefix of zeros has padding at most. Four digits, or a G
  // among five, are refused.
  for (const Case& c : std::vector<Case>{{"/range/5BAA6", true, 200, 1 + RangeFake::kPaddingLines, true},
                                         {"/range/5baa6", false, 200, 1, true},
                                         {"/range/00000", true, 200, RangeFake::kPaddingLines, false},
                                         {"/range/00000", false, 200, 0, false},
                                         {"/range/5BAA", true, 400, 0, false},
                                         {"/range/5BAAG", true, 400, 0, false}}) {
    SCOPED_TRACE(c.path + (c.padding ? " padded" : ""));
    httplib::Headers headers;
    if (c.padding) headers.emplace("Add-Padding", "true");
    auto res = client.Get(c.path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status != 200) continue;
    std::size_t lines = 0;
    bool matched = false;
    // Walks the body line by line and requires a CRLF after each, the last included. An empty body
    // runs the loop zero times, which is right for an unknown prefix without padding.
    for (std::size_t at = 0; at < res->body.size();) {
      const std::size_t end = res->body.find("\r\n", at);
      ASSERT_NE(end, std::string::npos) << "every line ends with CRLF";
      const std::string line = res->body.substr(at, end - at);
      // SHA-1 has 40 hexadecimal digits, so after the 5 of the prefix the colon must stand at
      // index 35, in padding lines too.
      ASSERT_EQ(line.find(':'), 35u) << line;
      if (line == suffix + ":42") matched = true;
      else EXPECT_TRUE(line.ends_with(":0")) << line;
      ++lines;
      at = end + 2;
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(matched, c.has_match);
  }
  fakes.script("GET", "/range/5BAA6", {429, "", "text/plain", {{"Retry-After", "3"}}});
  auto limited = client.Get("/range/5BAA6");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->get_header_value("Retry-After"), "3");
  EXPECT_EQ(client.Get("/range/5BAA6")->status, 200);
  // The six table cases and the two requests after them make eight.
  EXPECT_EQ(fakes.requests().size(), 8u);  // every request is logged, the refused ones too
}


}  // namespace
}  // namespace tessaryn::fakes

namespace tessaryn::fakes {
namespace {

// The same tables answer under two bases, and only the public one asks for a key: without it the
// account lookup gives 401 there and 200 under the other.
TEST(ExposureFake, ServesTheTablesUnderBothBasesAndTheKeyOnlyOnThePublicOne) {
  FakeServices fakes;
  fakes.exposure().add_account("alice@example.com", {"Adobe", "Canva"});
  // Canva appears in the account's list but gets no details, so looking it up by name gives 404
  // while the account still lists it.
  fakes.exposure().add_breach("Adobe", "Adobe title");
  httplib::Client client(fakes.origin());
  const std::string digest = sha1_upper_hex("alice@example.com");
  // An account is looked up by the first 6 digits of its SHA-1, and the answer carries the other
  // 34 as hashSuffix. A prefix of 5 digits is refused.
  const std::string prefix = digest.substr(0, 6);
  const httplib::Headers key{{"hibp-api-key", "k"}};

  struct Case {
    std::string path;
    bool with_key;
    int status;
  };
  for (const std::string base : {"/breach/v3", "/keys/v1/exposure"}) {
    const bool needs_key = base == "/breach/v3";
    for (const Case& c : std::vector<Case>{{"/breachedaccount/range/" + prefix, true, 200},
                                           {"/breachedaccount/range/" + prefix, false, needs_key ? 401 : 200},
                                           {"/breachedaccount/range/" + prefix.substr(0, 5), true, 400},
                                           {"/breach/Adobe", true, 200},
                                           {"/breach/Canva", true, 404}}) {
      SCOPED_TRACE(base + c.path + (c.with_key ? " with key" : ""));
      auto res = c.with_key ? client.Get(base + c.path, key) : client.Get(base + c.path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
      if (c.status != 200) continue;
      const auto body = nlohmann::json::parse(res->body);
      // The closing slash matters: without it "/breachedaccount" would match as well and be
      // checked as the details of a breach.
      if (c.path.starts_with("/breach/")) {
        EXPECT_EQ(body["Name"], "Adobe");
        EXPECT_EQ(body["Title"], "Adobe title");
        EXPECT_TRUE(body.contains("IsStealerLog"));
      } else {
        ASSERT_EQ(body.size(), 1u);
        EXPECT_EQ(body[0]["hashSuffix"], digest.substr(6));
        EXPECT_EQ(body[0]["websites"], nlohmann::json::array({"Adobe", "Canva"}));
      }
    }
  }
  // Lower-case prefixes are the same prefix; an unknown one has no entries.
  std::string lower = prefix;
  // tolower takes the value of an unsigned char, and a negative char would be undefined, hence the
  // inner cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(nlohmann::json::parse(client.Get("/keys/v1/exposure/breachedaccount/range/" + lower)->body).size(), 1u);
  // Picks a prefix that surely differs from the account's, so the empty list cannot fail by
  // chance.
  const std::string other = prefix == "000000" ? "FFFFFF" : "000000";
  EXPECT_EQ(client.Get("/keys/v1/exposure/breachedaccount/range/" + other)->body, "[]");
  fakes.script("GET", "/keys/v1/exposure/breach/Adobe", {302, "", "text/plain", {{"Location", "/keys/v1/exposure/x"}}});
  // The client does not follow redirects unless told to, so the scripted 302 itself arrives.
  EXPECT_EQ(client.Get("/keys/v1/exposure/breach/Adobe")->status, 302);
}


// The maker's endpoints are the server's proxy: each lookup goes on to the public API's stand-in
// with the fakes' key, kept out of the program's request log; what is scripted for the proxy's
// path still goes first, and what is scripted for the stand-in comes back through the proxy.
TEST(ExposureFake, TheMakersEndpointsAreTheServersProxyInFrontOfThePublicStandIn) {
  for (const auto scheme : {FakeServices::Scheme::http, FakeServices::Scheme::https}) {
    FakeServices fakes(scheme);
    SCOPED_TRACE(fakes.origin());
    fakes.exposure().add_account("alice@example.com", {"Adobe"});
    auto client = client_of(fakes);
    const std::string prefix = sha1_upper_hex("alice@example.com").substr(0, 6);
    std::string lower = prefix;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    // The request carries a key and a cookie of the program's own. Neither may go on: the checks
    // below find the proxy's key in place of the first and nothing in place of the second.
    auto found = client->Get("/keys/v1/exposure/breachedaccount/range/" + lower,
                             {{"hibp-api-key", "the-programs-own"}, {"Cookie", "c=1"}});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, 200);
    EXPECT_EQ(nlohmann::json::parse(found->body).size(), 1u);
    const auto upstream = fakes.upstream_requests();
    ASSERT_EQ(upstream.size(), 1u);
    EXPECT_EQ(upstream[0].path, "/breach/v3/breachedaccount/range/" + prefix);  // upper-cased on the way
    EXPECT_EQ(upstream[0].header("hibp-api-key"), ExposureFake::kProxyKey);
    EXPECT_EQ(upstream[0].header("Cookie"), "");
    EXPECT_EQ(upstream[0].header("User-Agent"), "tessaryn-server exposure-proxy");
    // The program's log holds only what the program sent, with the prefix still in lower case. The
    // proxy's onward request is in the upstream log alone.
    const auto logged = fakes.requests();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].path, "/keys/v1/exposure/breachedaccount/range/" + lower);

    // Scripted for the stand-in: passed back through the proxy as the program expects it.
    fakes.script("GET", "/breach/v3/breach/Adobe", {429, "", "text/plain", {{"Retry-After", "7"}}});
    auto limited = client->Get("/keys/v1/exposure/breach/Adobe");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->get_header_value("Retry-After"), "7");
    // Scripted for the proxy's path: answered before the proxy, nothing goes on.
    fakes.script("GET", "/keys/v1/exposure/breach/Adobe", {500, "scripted"});
    auto scripted = client->Get("/keys/v1/exposure/breach/Adobe");
    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->status, 500);
    EXPECT_EQ(scripted->body, "scripted");
    // A hostile name never leaves the proxy.
    auto hostile = client->Get("/keys/v1/exposure/breach/a%2F..%2Fadmin");
    ASSERT_TRUE(hostile);
    EXPECT_EQ(hostile->status, 400);
    // Two of the four requests went on: the account lookup and the one that met the scripted 429.
    // The scripted 500 and the refused name ended at or before the proxy.
    EXPECT_EQ(fakes.upstream_requests().size(), 2u);
    EXPECT_EQ(fakes.requests().size(), 4u);
  }
}

TEST(FakeServices, AKeyVaultSeededThroughTheControlRouteTakesItsName) {
  FakeServices fakes;
  auto client = client_of(fakes);
  // The account name is not ASCII, so the test also shows that it comes through JSON and the store
  // unchanged. The vault is then read from C++ and its name checked over HTTP.
  control(*client, "POST", "/keys/vaults",
          {{"account_id", "家"}, {"vault_id", "v-1"}, {"devices", {{"dev-1", "PUB="}}}, {"server_share_version", 4}});
  const auto kept = fakes.key_service().vault("家");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->vault_id, "v-1");
  EXPECT_EQ(kept->server_share_version, 4u);
  EXPECT_EQ(kept->devices.at("dev-1"), "PUB=");
  const auto taken = client->Post("/keys/api/v1/vaults/name/check", Json{{"account_id", "家"}}.dump(), "application/json");
  ASSERT_TRUE(taken);
  EXPECT_EQ(Json::parse(taken->body), (Json{{"available", false}, {"occupied", true}}));
  control(*client, "POST", "/keys/vaults", {{"vault_id", "no account"}}, 400);
  EXPECT_EQ(client->Get("/keys/health")->status, 200);
}

TEST(KeyServiceFake, TheRemoteUnlockIsTheServersOwnOverTheOneStore) {
  FakeServices fakes;
  KeyServiceFake& keys = fakes.key_service();
  const std::vector<std::uint8_t> seed(32, 7), secret(20, 0x42), share(32, 0x19);
  FakeKeyVault vault;
  vault.account_id = "acct-1";
  vault.vault_id = "v-1";
  vault.server_key_share = base64_encode(share);
  vault.totp_secret = base64_encode(secret);
  vault.devices["dev-A"] = base64_encode(*ed25519_public_key_from_seed(seed));
  keys.put_vault(vault);
  auto client = client_of(fakes);
  const auto post = [&](const std::string& path, const Json& body) {
    return client->Post("/keys/api/v1/vaults" + path, body.dump(), "application/json");
  };
  // Builds a complete release request around a new challenge each time. The signature is over the
  // decoded challenge bytes, not their base64 text, and the code is computed for the fakes' clock,
  // not the real time.
  const auto signed_release = [&] {
    const auto challenge = post("/unlock/challenge", {{"account_id", "acct-1"}, {"device_id", "dev-A"}, {"vault_id", "v-1"}});
    EXPECT_EQ(challenge->status, 200) << challenge->body;
    const Json issued = Json::parse(challenge->body);
    const auto signature = ed25519_sign(seed, *base64_decode(issued["challenge"].get<std::string>()));
    return Json{{"account_id", "acct-1"},
                {"vault_id", "v-1"},
                {"totp_code", totp_code_at_ms(secret, fakes.clock().now_ms())},
                {"device_id", "dev-A"},
                {"challenge_id", issued["challenge_id"]},
                {"device_signature", base64_encode(*signature)},
                {"recovery_device", nullptr}};
  };
  const auto released = post("/unlock/release", signed_release());
  ASSERT_EQ(released->status, 200) << released->body;
  EXPECT_EQ(released->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(Json::parse(released->body)["server_key_share"], base64_encode(share));
  // The release is in the store's audit, which the sync service shares.
  std::vector<server::AuditEntry> audit;
  // The store is read inside a transaction, and the entries are moved out to a variable of the
  // test because they are compared after it has ended.
  seed_store(fakes.sync().store(), [&](server::Transaction& tx) -> Status {
    auto entries = tx.audit_entries("acct-1", 10);
    if (!entries) return fail(entries.error());
    audit = std::move(*entries);
    return ok();
  });
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].event, "release");
  EXPECT_EQ(audit[0].device_id, "dev-A");
  // A release naming no device gets nothing; a revoked device gets no challenge.
  Json unbound = signed_release();
  unbound["device_id"] = nullptr;
  EXPECT_EQ(post("/unlock/release", unbound)->status, 403);
  keys.revoke_device("acct-1", "dev-A");
  // The vault is fetched again after the change, to see the revocation in the store and not only
  // in the answer below.
  EXPECT_TRUE(keys.vault("acct-1")->revoked_devices.count("dev-A"));
  EXPECT_EQ(post("/unlock/challenge", {{"account_id", "acct-1"}, {"device_id", "dev-A"}, {"vault_id", "v-1"}})->status, 403);
}

// A signed device request of `device` (seed `seed`) for one operation of the vault, as the handler takes it.
FakeAnswer signed_key_operation(KeyServiceFake& keys, const std::string& operation, Json payload,
                                const std::vector<std::uint8_t>& seed, std::int64_t now_ms) {
  // The account, vault and device are fixed here, so the test must first put a vault with these
  // names and with the public key of the given seed. Calls go straight to the fake's methods,
  // without HTTP, and use one time for the challenge and the operation.
  const FakeAnswer challenge =
      keys.device_challenge("acct-1", "v-1", Json{{"device_id", "dev-A"}}.dump(), now_ms);
  EXPECT_EQ(challenge.status, 200) << challenge.body;
  const Json issued = Json::parse(challenge.body);
  const auto message = base64_decode(issued["challenge"].get<std::string>());
  const auto signature = ed25519_sign(seed, *message);
  // The proof joins the caller's fields in the same object. As the payload came by value, the
  // caller's own is unchanged.
  payload["proof"] = {{"device_id", "dev-A"},
                      {"challenge_id", issued["challenge_id"]},
                      {"device_signature", base64_encode(*signature)}};
  return keys.device_operation("acct-1", "v-1", operation, payload.dump(), now_ms);
}

// Three requests are followed from start to end: one approved with the right number, one rejected
// by a wrong one and one left to expire. The asking device polls over HTTP with its secret, and
// the trusted device acts through signed operations.
TEST(KeyServiceFake, AuthorisationRequestsAreFollowedWithTheirSecretAndDecidedByATrustedDevice) {
  FakeServices fakes;
  KeyServiceFake& keys = fakes.key_service();
  const std::vector<std::uint8_t> seed(32, 7);
  FakeKeyVault vault;
  vault.account_id = "acct-1";
  vault.vault_id = "v-1";
  vault.devices["dev-A"] = base64_encode(*ed25519_public_key_from_seed(seed));
  keys.put_vault(vault);
  auto client = client_of(fakes);

  const auto begin = [&](const std::string& device) {
    const Json body = {{"account_id", "acct-1"}, {"vault_id", "v-1"}, {"device_id", device},
                       {"device_public_key", "PUB-" + device}, {"device_name", "laptop"}, {"platform", "Linux"},
                       {"device_model", "x86_64"}, {"app_version", "0.1.85"}};
    auto answer = client->Post("/keys/api/v1/device-authorization/requests", body.dump(), "application/json");
    EXPECT_EQ(answer->status, 200) << answer->body;
    return Json::parse(answer->body);
  };
  const auto status = [&](const std::string& id, const std::string& secret) {
    return client->Get("/keys/api/v1/device-authorization/requests/" + id + "/status",
                       httplib::Headers{{"x-device-request-secret", secret}});
  };

  const Json started = begin("dev-B");
  const std::string id = started["request_id"], secret = started["request_secret"];
  const std::string number = started["matching_number"];
  ASSERT_EQ(number.size(), 2u);
  // A wrong or empty secret gives 403 for a request that exists, and an unknown request gives 404
  // even with a secret that is valid elsewhere.
  EXPECT_EQ(status(id, secret + "x")->status, 403);
  EXPECT_EQ(status(id, "")->status, 403);
  EXPECT_EQ(status("request-none", secret)->status, 404);
  EXPECT_EQ(Json::parse(status(id, secret)->body)["status"], "waiting_for_trusted_device");
  EXPECT_EQ(client->Post("/keys/api/v1/device-authorization/requests",
                         Json{{"account_id", "other"}, {"vault_id", "v-1"}, {"device_id", "d"}, {"device_public_key", "k"}}
                             .dump(),
                         "application/json")
                ->status,
            404);

  // The trusted device sees it with its three choices, the number among them.
  const FakeAnswer listed = signed_key_operation(keys, "pending", Json::object(), seed, fakes.clock().now_ms());
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json pending = Json::parse(listed.body);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["device_name"], "laptop");
  ASSERT_EQ(pending[0]["choices"].size(), 3u);
  // The trusted device gets three numbers without being told which is right; its user has to
  // compare them with the one the new device received.
  EXPECT_NE(std::find(pending[0]["choices"].begin(), pending[0]["choices"].end(), number), pending[0]["choices"].end());

  // The right number approves: the tokens come with the status, the device joins the vault.
  const std::string decide = "requests/" + id + "/decision";
  EXPECT_EQ(signed_key_operation(keys, decide, {{"decision", "approve"}, {"selected_number", number}}, seed,
                                 fakes.clock().now_ms()).status,
            200);
  const Json approved = Json::parse(status(id, secret)->body);
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_TRUE(approved["device_sync_token"].get<std::string>().starts_with("v2.dev-B."));
  EXPECT_TRUE(approved["backup_upload_token"].get<std::string>().starts_with("v2.dev-B."));
  EXPECT_EQ(keys.vault("acct-1")->devices.count("dev-B"), 1u);
  // A request can be decided only once: repeating the same approval, with a new valid proof, gives
  // 409.
  EXPECT_EQ(signed_key_operation(keys, decide, {{"decision", "approve"}, {"selected_number", number}}, seed,
                                 fakes.clock().now_ms()).status,
            409);

  // A wrong number rejects; an unanswered request expires with the clock.
  const Json second = begin("dev-C");
  // Chooses a two-digit number that surely differs: "11" if the right one is "10", otherwise "10".
  const std::string wrong = second["matching_number"] == "10" ? "11" : "10";
  // The decision says approve, but the number is wrong, and that alone rejects the request. The
  // result is read from the status below, as the asking device would see it.
  signed_key_operation(keys, "requests/" + second["request_id"].get<std::string>() + "/decision",
                       {{"decision", "approve"}, {"selected_number", wrong}}, seed, fakes.clock().now_ms());
  const Json rejected =
      Json::parse(status(second["request_id"].get<std::string>(), second["request_secret"].get<std::string>())->body);
  EXPECT_EQ(rejected["status"], "rejected");
  EXPECT_FALSE(rejected.contains("device_sync_token"));
  const Json third = begin("dev-D");
  // One millisecond beyond the lifetime puts the request past its end without waiting in real
  // time.
  fakes.clock().advance_ms(KeyServiceFake::kRequestLifeMs + 1);
  EXPECT_EQ(Json::parse(status(third["request_id"].get<std::string>(), third["request_secret"].get<std::string>())->body)["status"],
            "expired");
  // Once expired, a request can no longer be decided, not even rejected. The new challenge is made
  // at the advanced time, so the 410 concerns the request and not the proof.
  EXPECT_EQ(signed_key_operation(keys, "requests/" + third["request_id"].get<std::string>() + "/decision",
                                 {{"decision", "reject"}, {"selected_number", ""}}, seed, fakes.clock().now_ms())
                .status,
            410);
  // The approved, the rejected and the expired request have all left the pending list.
  EXPECT_EQ(Json::parse(signed_key_operation(keys, "pending", Json::object(), seed, fakes.clock().now_ms()).body),
            Json::array());
}

}  // namespace
}  // namespace tessaryn::fakes
