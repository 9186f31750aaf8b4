/*
 * Runs a real listener on a free loopback port and checks, from the client's side, its answers,
 * connection handling, log lines, TLS and shutdown. Served owns the routes and the listener and
 * records what the handlers and the log callback see, behind one mutex because they run on the
 * listener's threads while the test reads. Ordinary requests go through httplib; Raw writes the
 * bytes itself where framing, several requests in one write or the closing of a connection is the
 * point. A test takes the answer first and then asks Served what was recorded, and has to wait for
 * log lines.
 */
#include "server/http/listener.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fakes/test_tls.hpp"

namespace tessaryn::server::http {
namespace {

Response answer(int status, std::string type, std::string body) {
  Response r;
  r.status = status;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

// A text whose every offset tells where it stands.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  // The factor 7 shares no divisor with 26, so 26 neighbouring bytes are all different, and i /
  // 4096 shifts the pattern by one letter per 4096-byte block. Offset 0 gives 'a', offset 1 'h';
  // offset 4096 gives 'v' where the factor alone would give 'u'.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

// The listener under test with a few routes of its own and every log line kept.
class Served {
 public:
  // Builds the routes, overrides part of the options and starts the listener; any failure is
  // thrown, so a test never goes on with a half-built object. The handlers and the log callback
  // keep `this`, so the object must stay where it is while the listener runs.
  explicit Served(ListenerOptions options = {}) {
    std::vector<HttpRoute> routes;
    // Does not go through seen(), so requests to this route leave calls() and last() as they were.
    routes.push_back({"GET", "/health", [](const Request&) { return answer(200, "application/json", R"({"status":"ok"})"); }});
    routes.push_back({"GET", "/items/{item_id}", [this](const Request& r) {
                        seen(r);
                        return answer(200, "text/plain", "item " + std::string(r.param("item_id")));
                      }});
    HttpRoute upload{"POST", "/items/{item_id}", [this](const Request& r) {
                       seen(r);
                       return answer(201, "application/json", R"({"size":)" + std::to_string(r.body.size()) + "}");
                     }};
    // The cap is set before the route is copied into the list. Its 16 bytes are the limit that the
    // body tests meet exactly and pass by one.
    upload.body_cap = 16;
    routes.push_back(upload);
    // The text thrown here is what the test for throwing handlers looks for in the answer's
    // headers and in the log.
    routes.push_back({"GET", "/throws", [](const Request&) -> Response { throw std::runtime_error("secret detail 42"); }});
    // 200,000 bytes read piece by piece, as a release is; each read asks for what it gets.
    routes.push_back({"GET", "/streamed", [this](const Request&) {
                        Response r = answer(200, "application/octet-stream", "");
                        auto body = std::make_shared<StreamedBody>();
                        body->size = 200'000;
                        body->read = [this](std::uint64_t offset, std::span<char> out) {
                          largest_read_ = std::max<std::size_t>(largest_read_, out.size());
                          // Cuts the last piece to what is left: a 65,536-byte span at offset
                          // 196,608 gets 200,000 - 196,608 = 3,392 bytes. The letters follow the
                          // absolute offset, so a piece read from the wrong place changes the
                          // body.
                          const std::size_t n = std::min<std::uint64_t>(out.size(), 200'000 - offset);
                          for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
                          return n;
                        };
                        r.stream = std::move(body);
                        return r;
                      }});
    // A kept text, answered to every request from the one copy.
    routes.push_back({"GET", "/shared", [this](const Request&) {
                        Response r = answer(200, "application/json", "");
                        // Hands out another reference to the same text, not a copy, so a change
                        // made while answering one request would show in the next.
                        r.shared_body = shared_;
                        return r;
                      }});
    auto table = RouteTable::make(std::move(routes));
    if (!table) throw std::runtime_error(table.error());
    // Host, port and log are replaced whatever the caller passed. Port 0 lets the kernel choose,
    // so tests running side by side do not compete for a port; port() tells which one it was.
    options.host = "127.0.0.1";
    options.port = 0;
    options.log = [this](std::string_view line) {
      {
        // The lock ends before notify_all, so a waiter in log() that wakes up does not run
        // straight into a mutex still held here.
        std::lock_guard lock(mutex_);
        log_.emplace_back(line);
      }
      logged_.notify_all();
    };
    auto started = Listener::start(std::move(*table), std::move(options));
    if (!started) throw std::runtime_error(started.error());
    listener_ = std::move(*started);
  }

  int port() const { return listener_->port(); }
  Listener& listener() { return *listener_; }
  // Each call makes a new client with a connection of its own. A test that wants to reuse a
  // connection has to keep the client it got.
  httplib::Client client() const { return httplib::Client("127.0.0.1", port()); }
  int calls() const { return calls_; }
  std::size_t largest_read() const { return largest_read_; }
  std::string shared() const { return std::string(shared_->view()); }
  Request last() const {
    // Returns a copy made under the lock, since a handler on another thread may be writing last_.
    std::lock_guard lock(mutex_);
    return last_;
  }
  // The log once it has `lines` lines: the line of a request is written after its answer went
  // out, so a client can have its answer before the line is there.
  std::vector<std::string> log(std::size_t lines) const {
    // There is no time limit: asking for more lines than there were requests blocks for good. More
    // lines than asked for may come back, so a test that needs an exact count checks the size
    // itself.
    std::unique_lock lock(mutex_);
    logged_.wait(lock, [&] { return log_.size() >= lines; });
    return log_;
  }

 private:
  void seen(const Request& r) {
    // Count and request change together under the lock. calls() reads the counter without it,
    // which is why calls_ is atomic as well.
    std::lock_guard lock(mutex_);
    ++calls_;
    last_ = r;
  }
  // Guards log_ and last_. It is mutable, like the condition variable, so that the const readers
  // can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::atomic<std::size_t> largest_read_{0};
  // Kept in a sealed file (a plain connection sends it from there), larger than a socket takes at
  // once, and different at every offset, so a piece sent from the wrong place shows.
  std::shared_ptr<const KeptText> shared_ = KeptText::make(patterned(3'000'000));
  std::atomic<int> calls_{0
};
  Request last_;
  std::vector<std::string> log_;
  // Declared last and so destroyed first: the listener ends while the mutex, the log and the
  // shared text that its threads use still exist.
  std::unique_ptr<Listener> listener_;
};

// A raw connection, for requests no client library would send.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // Address and port go to the kernel in network byte order, hence htonl here and htons above.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Raw() { ::close(fd_); }
  // false once the server has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a write to a closed connection into an error; without it SIGPIPE would end the whole
      // test program.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes the sending direction only. The server sees the end of the input, and its answers can
  // still be read.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // One answer: its head and exactly Content-Length bytes of body.
  std::string answer() {
    std::string head;
    // Reads the head one byte at a time so as to stop right after the blank line. A larger read
    // could swallow the start of the body or of the next answer on the connection.
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) return head;
      head.push_back(c);
    }
    const auto at = head.find("Content-Length: ");
    // The 16 skips "Content-Length: ", and stoul stops at the line's end. Without the header the
    // body counts as empty. The name is matched with exactly this spelling.
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    std::string body(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::recv(fd_, body.data() + got, length - got, 0);
      // A connection that ends early gives back the part that came, so the comparison in the test
      // fails instead of the read hanging.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return head + body.substr(0, got);
  }
  // Everything until the server closes.
  std::string rest() {
    std::string out;
    char block[4096];
    for (;;) {
      // Blocks until the server closes or the connection fails; on one that the server keeps open
      // it would not return.
      const ssize_t n = ::recv(fd_, block, sizeof block, 0);
      if (n <= 0) return out;
      out.append(block, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// An answer that never came is an empty string and gives an empty status line, which no expected
// one equals.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(ServerListener, AnswersRoutesWithTheirParametersHeadersAndTypes) {
  Served s;
  auto client = s.client();
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(health->get_header_value("Content-Length"), "15");

  // The escaped %2F stays inside one segment: the route matches first, and the parameter arrives
  // decoded as "a b/c", while path keeps the escapes as they were sent and query comes without its
  // question mark.
  auto item = client.Get("/items/a%20b%2Fc?x=1", {{"X-Custom-Header", "Value"}});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, 200);
  EXPECT_EQ(item->body, "item a b/c");
  const Request seen = s.last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/items/a%20b%2Fc");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.header("x-custom-header"), "Value");
  // The lookup is by exact name, and names are stored in lower case, so a handler that asks with
  // capitals finds nothing.
  EXPECT_FALSE(seen.header("X-Custom-Header").has_value());
  for (const auto& [name, value] : seen.headers) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
    // The peer's address must reach handlers in client_address alone, not as an extra entry among
    // the headers the client sent.
    EXPECT_NE(name, "remote_addr");
  }
  EXPECT_EQ(seen.client_address, "127.0.0.1");
}

TEST(ServerListener, AStreamedBodyGoesOutWholeInPiecesWhateverRangeIsAsked) {
  Served served;
  auto client = served.client();
  std::string expected(200'000, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
  // The first entry sends no Range header. The others ask for a start, a tail and two separate
  // parts, and each must still get status 200 and all 200,000 bytes.
  for (const char* range : {"", "bytes=0-9", "bytes=-5", "bytes=10-19,30-39"}) {
    httplib::Headers headers;
    if (*range) headers.emplace("Range", range);
    httplib::Result res = client.Get("/streamed", headers);
    ASSERT_TRUE(res) << range;
    EXPECT_EQ(res->status, 200) << range;
    EXPECT_EQ(res->get_header_value("Content-Length"), "200000") << range;
    EXPECT_EQ(res->body, expected) << range;
  }
  // Never more than one piece held at a time.
  EXPECT_LE(served.largest_read(), 64u * 1024);
  // Shows that the read callback ran at all; with a count of zero the upper bound above would hold
  // without proving anything.
  EXPECT_GT(served.largest_read(), 0u);
}

TEST(ServerListener, ASharedBodyGoesOutWholeToEveryRequestAndStaysAsItWas) {
  Served served;
  auto client = served.client();
  for (int i = 0; i < 3; ++i) {
    // Three requests over the same text, each asking for ten bytes and each getting all 3,000,000.
    httplib::Result res = client.Get("/shared", {{"Range", "bytes=0-9"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(served.shared().size()));
    EXPECT_EQ(res->body, served.shared());
  }
  // Compares with a freshly built pattern. The checks in the loop compare the answer with the kept
  // text itself, so they would not notice if both had changed.
  EXPECT_EQ(served.shared(), patterned(3'000'000));
}

TEST(ServerListener, RefusesUnknownRoutesMethodsAndBadSegments) {
  Served s;
  auto client = s.client();
  // An empty or an extra segment matches no route (404). A broken escape (%2G) and one that
  // decodes to ".." match the route's shape but are refused as a parameter (400).
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/nothing", 404, R"({"error":"not_found"})"},
      {"GET", "/items/", 404, R"({"error":"not_found"})"},
      {"GET", "/items/a/b", 404, R"({"error":"not_found"})"},
      {"GET", "/items/a%2G", 400, R"({"error":"invalid_path"})"},
      {"GET", "/items/%2e%2e", 400, R"({"error":"invalid_path"})"},
      {"DELETE", "/items/x", 405, R"({"error":"method_not_allowed"})"},
  };
  for (const Case& c : cases) {
    // Knows two methods only: any entry that is not GET is sent as DELETE.
    auto res = std::string_view(c.method) == "GET" ? client.Get(c.path) : client.Delete(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.path;
  }
  auto wrong = client.Delete("/items/x");
  // The path has two routes, so Allow must name both methods. No refusal in this test may have
  // reached a handler.
  EXPECT_EQ(wrong->get_header_value("Allow"), "GET, POST");
  EXPECT_EQ(s.calls(), 0);
}

TEST(ServerListener, AHandlerThatThrowsAnswers500WithoutDetail) {
  Served s;
  auto res = s.client().Get("/throws");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"error":"internal_error"})");
  for (const auto& [name, value] : res->headers) EXPECT_EQ(value.find("secret detail"), std::string::npos) << name;
  // log(1) waits for the request's line; a look at the log without waiting could find it empty and
  // pass.
  for (const std::string& line : s.log(1)) EXPECT_EQ(line.find("secret detail"), std::string::npos);
}

TEST(ServerListener, BodyCapsAreKeptBeforeTheHandlerRuns) {
  Served s;
  auto client = s.client();
  auto fits = client.Post("/items/x", std::string(16, 'a'), "application/octet-stream");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 201);
  EXPECT_EQ(fits->body, R"({"size":16})");
  // One byte over the cap. The call count stays at 1, from the body of 16 that fitted, so the
  // handler never saw this one.
  auto over = client.Post("/items/x", std::string(17, 'a'), "application/octet-stream");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, R"({"error":"payload_too_large"})");
  EXPECT_EQ(s.calls(), 1);

  // Chunked: counted as it arrives.
  Raw chunked(s.port());
  // Chunk sizes are hexadecimal: two chunks of a, ten bytes each, make 20 and pass the cap of 16.
  // No length is announced, so only counting the arriving bytes can find this out.
  ASSERT_TRUE(chunked.send("POST /items/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"));
  EXPECT_EQ(status_line(chunked.answer()), "HTTP/1.1 413 Payload Too Large");
  Raw small(s.port());
  ASSERT_TRUE(small.send("POST /items/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  const std::string answer = small.answer();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 201 Created");
  EXPECT_NE(answer.find(R"({"size":5})"), std::string::npos);
  EXPECT_EQ(s.calls(), 2);
}

TEST(ServerListener, ARefusedBodyIsNeverReadAsTheNextRequest) {
  Served s;
  // This text is 41 bytes long, and the first four requests announce exactly that as their body. A
  // server that left the body unread and kept the connection would find a complete, valid request
  // in its place.
  const std::string smuggled = "GET /items/smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string requests[] = {
      // Over the cap by its length.
      "POST /items/x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n",
      // A body where httplib reads none.
      "GET /health HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n",
      // Unknown route, and wrong method, with a body.
      "POST /nothing HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n",
      "PUT /items/x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n",
      // Framing two readers could disagree on.
      "POST /items/x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 40\r\n\r\n",
      "POST /items/x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /items/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
  };
  // In the same order as the requests above; a new request needs its status at the same position.
  const int expected[] = {413, 400, 404, 405, 400, 400, 400};
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    Raw raw(s.port());
    ASSERT_TRUE(raw.send(requests[i]));
    const std::string first = raw.answer();
    // "HTTP/1.1 " takes nine characters, so the status is the three that follow.
    EXPECT_EQ(status_line(first).substr(9, 3), std::to_string(expected[i])) << requests[i];
    EXPECT_NE(first.find("Connection: close"), std::string::npos) << requests[i];
    // Sent only once the answer is there: a server still reading this connection would take it
    // for a request of its own.
    raw.send(smuggled);
    // The result of the send before this is ignored, because the server may have closed already.
    // Ending the input lets a server that still reads finish, so rest() returns either way and
    // would hold its second answer.
    raw.finish_sending();
    EXPECT_EQ(raw.rest(), "") << requests[i];
  }
  // The text above asks for a route that counts its calls, so zero shows that it was never
  // handled, even if its answer had been lost.
  EXPECT_EQ(s.calls(), 0);
}

TEST(ServerListener, KeepsTheConnectionAfterAnAnswerItReadWhole) {
  Served s;
  Raw raw(s.port());
  // A refusal does not close the connection by itself: this request has no body left unread, so
  // the next ones go over the same socket. One that was closed would give an empty status line
  // further down.
  ASSERT_TRUE(raw.send("GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 404 Not Found");
  ASSERT_TRUE(raw.send("POST /items/k HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab"));
  EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 201 Created");
  ASSERT_TRUE(raw.send("DELETE /items/k HTTP/1.1\r\nHost: h\r\n\r\n"));  // no length: no body
  EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 405 Method Not Allowed");
  ASSERT_TRUE(raw.send("GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 200 OK");
  // Only the POST reaches a counting handler; the 404, the 405 and /health leave the count alone.
  EXPECT_EQ(s.calls(), 1);
}

// Requests sent in one write are each answered: what the listener read past one request is
// the start of the next, never dropped.
TEST(ServerListener, AnswersEveryRequestSentInOneWriteInTurn) {
  Served s;
  Raw raw(s.port());
  const std::string body(16, 'b');  // the route's cap
  ASSERT_TRUE(raw.send("GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n"
                       "POST /items/k HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab"
                       "POST /items/big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body + "GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  // With the input ended, the server closes after the last answer, which lets rest() below return
  // and show that nothing more was sent.
  raw.finish_sending();
  EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 404 Not Found");
  // The handler answers the size of the body it got.
  const std::string small = raw.answer(), big = raw.answer();
  EXPECT_EQ(status_line(small), "HTTP/1.1 201 Created");
  EXPECT_TRUE(small.ends_with(R"({"size":2})")) << small;
  EXPECT_EQ(status_line(big), "HTTP/1.1 201 Created");
  EXPECT_TRUE(big.ends_with(R"({"size":16})")) << big;
  EXPECT_EQ(status_line(raw.answer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(raw.rest(), "");
  EXPECT_EQ(s.calls(), 2);
}

TEST(ServerListener, LogsOneLinePerRequestWithTheTemplateOnly) {
  Served s;
  auto client = s.client();
  // Each request once the one before it is in the log, so the lines come in this order.
  client.Get("/items/vault-7f3a?token=hunter2", {{"Authorization", "Bearer sekrit-header"}, {"X-Sync-Token", "abc123tok"}});
  s.log(1);
  client.Post("/items/id-in-path", "body-bytes-here", "text/plain");
  s.log(2);
  client.Get("/nothing/id-9");
  s.log(3);
  // Forty bytes are over the cap, yet the refused request is still logged with its route's
  // template, because the route was known before the body was refused.
  client.Post("/items/x", std::string(40, 'z'), "text/plain");
  const std::vector<std::string> log = s.log(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with("tessaryn-server: request GET /items/{item_id} 200 ")) << log[0];
  EXPECT_TRUE(log[0].ends_with(" ms")) << log[0];
  EXPECT_TRUE(log[1].starts_with("tessaryn-server: request POST /items/{item_id} 201 ")) << log[1];
  // No route matched, so a dash stands in for the template and the path asked for does not appear.
  EXPECT_TRUE(log[2].starts_with("tessaryn-server: request GET - 404 ")) << log[2];
  EXPECT_TRUE(log[3].starts_with("tessaryn-server: request POST /items/{item_id} 413 ")) << log[3];
  for (const std::string& line : log)
    for (const char* secret : {"vault-7f3a", "hunter2", "token", "sekrit", "abc123tok", "id-in-path", "body-bytes", "id-9", "zzz"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(ServerListener, TheClientAddressComesFromATrustedProxyOnly) {
  {
    ListenerOptions options;
    options.trusted_proxies = *TrustedProxies::parse("127.0.0.1");
    Served s(std::move(options));
    s.client().Get("/items/a", {{"X-Forwarded-For", "1.2.3.4, 198.51.100.7"}});
    EXPECT_EQ(s.last().client_address, "198.51.100.7");
  }
  Served s;
  s.client().Get("/items/a", {{"X-Forwarded-For", "198.51.100.7"}});
  // No proxy is trusted here, so the header is ignored and the address of the connection counts.
  EXPECT_EQ(s.last().client_address, "127.0.0.1");
}

TEST(ServerListener, ServesHttpsWithACertificateAndKey) {
  fakes::TestTls tls;
  ListenerOptions options;
  options.tls_cert_file = tls.cert_file();
  options.tls_key_file = tls.key_file();
  Served s(std::move(options));
  EXPECT_EQ(s.listener().url(), "https://127.0.0.1:" + std::to_string(s.port()));
  httplib::SSLClient client("127.0.0.1", s.port());
  // Trusts only the CA made for this test, so a successful answer also shows that the listener
  // sent a certificate which this CA vouches for.
  client.set_ca_cert_path(tls.ca_file().c_str());
  client.enable_server_certificate_verification(true);
  auto res = client.Get("/health");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"status":"ok"})");
  // A kept text goes through the encryption, not around it from its file.
  auto shared = client.Get("/shared");
  ASSERT_TRUE(shared) << httplib::to_string(shared.error());
  EXPECT_EQ(shared->body, s.shared());
  // Another CA's client does not trust it.
  fakes::TestTls other;
  httplib::SSLClient stranger("127.0.0.1", s.port());
  stranger.set_ca_cert_path(other.ca_file().c_str());
  stranger.enable_server_certificate_verification(true);
  // The same server and the same request fail when the client trusts a different CA, so the
  // success above did not come from a check that was switched off.
  EXPECT_FALSE(stranger.Get("/health"));
}

TEST(ServerListener, RefusesTlsFilesThatDoNotServe) {
  fakes::TestTls tls, other;
  auto table = [] { return *RouteTable::make({}); };
  // In turn: no key, no certificate, a missing certificate file, a missing key file, and a key
  // that belongs to another certificate. Port 0 keeps a port in use from being the reason for a
  // failure.
  struct Case {
    std::string cert, key;
  } cases[] = {{tls.cert_file(), ""}, {"", tls.key_file()}, {tls.folder() + "/missing.pem", tls.key_file()},
               {tls.cert_file(), tls.folder() + "/missing.pem"}, {tls.cert_file(), other.key_file()}};
  for (const Case& c : cases) {
    ListenerOptions options;
    options.port = 0;
    options.tls_cert_file = c.cert;
    options.tls_key_file = c.key;
    EXPECT_FALSE(Listener::start(table(), std::move(options)).has_value()) << c.cert << " " << c.key;
  }
}

// The backlog the kernel keeps for the loopback listening socket of `port` (what `ss -ltn` shows
// as its Send-Q), asked over the socket diagnostics interface; -1 when none is found.
long listen_backlog_of(int port) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } ask{};
  // The length covers header and body, which lie together in the struct and go out in one send.
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // A dump returns every socket that fits the filter, here IPv4 TCP sockets in the listening
  // state, so the port is picked out from the replies below.
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.body.sdiag_family = AF_INET;
  ask.body.sdiag_protocol = IPPROTO_TCP;
  ask.body.idiag_states = 1u << TCP_LISTEN;
  long found = -1;
  if (::send(nl, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    // The bytes are read in place as nlmsghdr, so the buffer needs that type's alignment.
    alignas(nlmsghdr) char block[16384];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(nl, block, sizeof block, 0);
      if (n <= 0) break;
      int left = static_cast<int>(n);
      // One datagram can hold several messages and a dump can take several datagrams. NLMSG_NEXT
      // moves on and lowers left; the outer loop reads again until a done or error message, or a
      // failed read.
      for (auto* h = reinterpret_cast<nlmsghdr*>(block); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The port comes in network byte order. For a listening socket the kernel reports the
        // backlog limit in this field, not queued bytes.
        if (ntohs(m->id.idiag_sport) == port) found = static_cast<long>(m->idiag_wqueue);
      }
    }
  }
  ::close(nl);
  return found;
}

// Devices that connect at once all wait in the kernel's queue rather than have their connections
// dropped (a dropped one is tried again only a second later).
TEST(ServerListener, ListensWithTheSystemsFullBacklog) {
  Served s;
  const long backlog = listen_backlog_of(s.port());
  // Keeps a failed lookup (-1) apart from a backlog that is too small.
  ASSERT_NE(backlog, -1) << "no listening socket of the port";
  // A lower bound and not an exact number, because Linux cuts the requested backlog down to a
  // limit set on the machine.
  EXPECT_GE(backlog, 128);
}

TEST(ServerListener, StopsWithoutWaitingForIdleConnections) {
  ListenerOptions options;
  options.keep_alive_seconds = 24 * 3600;  // a stop that waited for it would never end the test
  Served s(std::move(options));
  Raw idle(s.port());
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(status_line(idle.answer()), "HTTP/1.1 200 OK");
  Raw half(s.port());
  ASSERT_TRUE(half.send("GET /health HTTP/1.1\r\n"));  // a request whose head never ends
  // A third kind of open connection, after an idle raw one and one stuck in the middle of its
  // head: a library client that keeps its connection for reuse.
  httplib::Client client = s.client();
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Get("/health"));
  s.listener().stop();
  // The server closed the idle connection without sending anything more on it.
  EXPECT_EQ(idle.rest(), "");
}

TEST(ServerListener, StopsAndReportsAPortInUse) {
  Served s;
  ListenerOptions options;
  // The default host is the address that Served listens on, so the second listener asks for
  // exactly the same one and must fail, with the port named in its error.
  options.port = s.port();
  auto second = Listener::start(*RouteTable::make({}), std::move(options));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find(std::to_string(s.port())), std::string::npos);
  s.listener().stop();
  s.listener().stop();  // twice is harmless
  EXPECT_FALSE(s.client().Get("/health"));
}

}  // namespace
}  // namespace tessaryn::server::http
