/*
 * Runs the HTTP client against loopback servers and checks both what the caller gets back and what
 * reached the server. FakeServices gives well-formed answers and records requests, RawServer sends
 * fixed bytes for broken or withheld answers, and SilentListener leaves a TLS handshake hanging.
 * Clients from make_client see an empty environment, and patient() makes the waits long, so a test
 * shortens just the limit it examines. Streamed calls write into a SinkLog, whose event order
 * shows when the head and the body were handed over. The last tests check the address rule, the CA
 * override and the lookups of service addresses and sync tokens without a server or with
 * FakeServices alone.
 */
#include "common/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "common/services.hpp"
#include "fakes/fake_services.hpp"
#include "support/text.hpp"

namespace tessaryn::http {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeServices;

// Answers each lookup as unset, so a TESSARYN_CA_FILE in the shell that runs the suite cannot
// change which certificates a test client trusts.
std::optional<std::string> no_env(const char*) { return std::nullopt; }

// With no_env behind it, the client's CA choice comes from `options` alone: an unset ca_file means
// the system roots.
Client make_client(ClientOptions options = {}) {
  Result<Client> client = Client::create(std::move(options), no_env);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// Relies on the defaults of Request: method GET, no headers, an empty body and the 16 MiB cap.
// Tests change single fields afterwards.
Request get(const std::string& url) {
  Request request;
  request.url = SecretString(url);
  return request;
}

using tessaryn::testing::text;

// Every wait long: a call that ends early in these tests ended for the reason under test.
ClientOptions patient() {
  ClientOptions options;
  options.connect_timeout = 60s;
  options.header_timeout = 60s;
  options.body_timeout = 60s;
  return options;
}

// A loopback socket that listens on an ephemeral port.
int listening_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port passed to bind is 0 and the kernel picks a free one. Tests
  // running side by side therefore do not compete for a fixed port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The order matters: the port exists once bind has succeeded, and getsockname then writes it
  // back into `addr`. After listen the kernel completes handshakes by itself, up to the backlog,
  // even if nobody calls accept.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("listening_socket");
  port = ntohs(addr.sin_port);
  return fd;
}

// Listens and never accepts: the kernel completes the TCP handshake, and nothing ever answers.
// Behind an https address, the TLS handshake never ends.
class SilentListener {
 public:
  SilentListener() : fd_(listening_socket(port_)) {}
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // The scheme decides where a client gets stuck: with https it waits in the TLS handshake, which
  // belongs to connecting.
  std::string origin(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // Blocks until a connection stands in the queue.
  void wait_for_connection() const {
    // A listening socket polls as readable once a completed connection waits to be accepted, so
    // this detects the client without accepting it.
    pollfd p{fd_, POLLIN, 0};
    // The wait has no time limit; a signal that interrupts poll just starts it again.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }

 private:
  // Must stay declared before fd_. Members are initialised in declaration order, and
  // listening_socket(port_) writes the port while fd_ is initialised; the other way round, the `=
  // 0` would then overwrite it.
  int port_ = 0;
  int fd_;
};

// A loopback server that answers each connection with fixed bytes once the request's head has
// arrived, then closes it or holds it open until the client goes. For what a well-behaved server
// cannot do: an answer cut short, a request that is never answered, and telling the test that a
// request has arrived.
class RawServer {
 public:
  // The socket listens before the thread exists, so a client may connect as soon as the
  // constructor returns. The thread starts last because serve() reads listener_ and stop_ at once.
  RawServer(std::string reply, bool hold_open) : reply_(std::move(reply)), hold_open_(hold_open) {
    listener_ = listening_socket(port_);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("RawServer: pipe");
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // One byte is enough to stop the server wherever it waits. Nobody reads it from the pipe, so
    // the read end stays readable and each later wait_readable() reports the stop as well.
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    // Joining comes before the descriptors are closed; otherwise the thread could poll a closed
    // descriptor, or one whose number has been reused.
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Blocks until a request's head has arrived.
  void wait_for_request() {
    std::unique_lock lock(mutex_);
    // The predicate looks at the stored heads, so a request that arrived before this call is not
    // missed and the wait returns at once.
    arrived_.wait(lock, [this] { return !heads_.empty(); });
  }
  // The heads (request line and header lines) of the requests received so far, as sent.
  std::vector<std::string> heads() {
    // The copy is made under the lock, so the caller can inspect it while the server thread goes
    // on adding heads.
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // False when the server is stopping.
  bool wait_readable(int fd) {
    // Watches the given descriptor and the stop pipe together, so no wait of the server thread can
    // outlast the destructor's signal.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // Looks at the stop pipe alone, so a stop wins when both are ready. A hang-up or error on `fd`
    // also returns true and shows up in the read or accept that follows.
    return (fds[1].revents & POLLIN) == 0;
  }
  void serve() {
    // Connections are served one after another on this thread. With hold_open_ set, the next one
    // is accepted after the current client has gone.
    while (wait_readable(listener_)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, for instance because the client has already left, drops that connection
      // and goes back to waiting.
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }
  void answer(int connection) {
    std::string head;
    char buffer[4096];
    // Searches everything received so far, since the blank line that ends the head may be split
    // between two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(connection)) return;
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      // The client closed or the read failed before the head was complete: nothing is recorded and
      // no reply is sent.
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // The +2 keeps the line end of the last header and drops the blank line: "GET /
      // HTTP/1.1\r\nX-Empty:\r\n\r\n" is stored up to "X-Empty:\r\n". A test can thus search for a
      // header with its CR LF even when it comes last.
      heads_.push_back(head.substr(0, head.find("\r\n\r\n") + 2));
    }
    // The head is stored and announced before the reply goes out, so once a client call has
    // returned with an answer, heads() already contains its request.
    arrived_.notify_all();
    (void)!::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    // Returning makes serve() close the connection. The client then sees a loss before the answer
    // if the reply was empty, or during the body if it was cut short.
    if (!hold_open_) return;
    // Reads and discards until the client closes, where read gives 0, or until the server is
    // stopped.
    while (wait_readable(connection) && ::read(connection, buffer, sizeof buffer) > 0) {
    }
  }

  // Set before the thread starts and not changed afterwards, as is hold_open_, so the server
  // thread reads both without the lock.
  std::string reply_;
  bool hold_open_;
  int port_ = 0;
  int listener_ = -1;
  // The thread polls the read end [0]; the destructor writes to the write end [1].
  int stop_[2] = {-1, -1};
  // Guards heads_, which the server thread fills and the test thread reads.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Announces 100 bytes and delivers the 7 of "partial". If the connection closes, 93 bytes are
// missing; if it is held open, the client waits for them.
constexpr std::string_view kCutShort = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";

// What a streamed call handed to its sink, in order: "head <status>" and the pieces' bytes.
struct SinkLog {
  // A run of consecutive pieces counts as one "piece", because how the network splits a body is
  // not predictable.
  std::vector<std::string> events;
  std::string body;
  // Both functions capture `this`, so the log must stay in place and outlive the call that uses
  // the sink.
  BodySink sink() {
    return {[this](const Response& head) -> Status {
              events.push_back("head " + std::to_string(head.status));
              return ok();
            },
            [this](std::string_view piece) -> Status {
              if (events.empty() || events.back() != "piece") events.push_back("piece");
              // Copies the bytes, since the piece is a view that is not relied on after the
              // callback returns.
              body.append(piece);
              return ok();
            }};
  }
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheWholeAnswer) {
  FakeServices fakes;
  const std::string url = fakes.probe_url() + "/record";
  // The explicit length of 5 is needed because the first byte is NUL, at which a plain C string
  // constructor would stop. It checks that the body travels as raw bytes and not as text.
  const std::string bytes("\x00\x01\xff{}", 5);
  struct Case {
    std::string method;
    std::string body;
    bool json;
    // The Content-Type the server should see. For the POST it comes from json_post; the test
    // itself adds none.
    std::string content_type;
  };
  const Case cases[] = {
      {"GET", "", false, ""},
      {"POST", R"({"a":"ü"})", true, "application/json"},
      {"PUT", bytes, false, "application/octet-stream"},
      {"PATCH", "", false, ""},
      {"DELETE", "", false, ""},
  };
  const Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    fakes.probe().record.script({201, "answer body", "text/x-test"});
    Request request = c.json ? json_post(SecretString(url), c.body) : get(url);
    // Set after the request is built, because get() leaves GET as the method. The empty PATCH body
    // also covers a method whose body is sent even when it is empty.
    request.method = c.method;
    if (!c.json) request.body.assign(c.body.data(), c.body.size());
    request.headers.push_back({"X-Probe", WipedString("probe value")});
    Result<Response> answer = client.send(request, CancelToken{});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(text(answer->body), "answer body");
    EXPECT_EQ(answer->header("content-type").value_or(""), "text/x-test");
    EXPECT_TRUE(answer->success());

    // The latest recorded request is the one just sent, as the loop sends one request per case.
    const auto seen = fakes.probe().record.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("X-Probe"), "probe value");
    EXPECT_EQ(seen.header("Content-Type"), c.content_type);
    EXPECT_EQ(seen.header("Cookie"), "");
  }
}

// Dot segments are the caller's business: the path reaches the server exactly as built.
TEST(HttpClient, SendsThePathAsBuiltWithItsDotSegments) {
  FakeServices fakes;
  const Client client = make_client();
  // The same detour in three spellings: a parent segment, a current-directory segment and a
  // percent-encoded parent segment.
  for (const std::string path : {"/probe/x/../record", "/probe/./record", "/probe/x/%2E%2E/record"}) {
    SCOPED_TRACE(path);
    Result<Response> answer = client.send(get(fakes.origin() + path), CancelToken{});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(fakes.requests().back().path, path);
  }
  // Resolving the dots would turn each of these paths into /probe/record. That endpoint having
  // seen no request shows that neither side did so.
  EXPECT_TRUE(fakes.probe().record.requests().empty());
}

TEST(HttpClient, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  FakeServices fakes;
  const Client client = make_client();
  fakes.probe().record.script({503, R"({"error":"busy"})"});
  Result<Response> busy = client.send(get(fakes.probe_url() + "/record"), CancelToken{});
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(busy->status, 503);
  EXPECT_FALSE(busy->success());
  EXPECT_EQ(text(busy->body), R"({"error":"busy"})");

  // The redirect points to the record endpoint used above, so following it would raise that
  // endpoint's count from 1 to 2 and return its status instead of 302.
  Result<Response> moved = client.send(get(fakes.probe_url() + "/redirect"), CancelToken{});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("Location").value_or(""), "/probe/record");
  EXPECT_EQ(fakes.probe().record.requests().size(), 1u);  // only the first request reached it
}

TEST(HttpClient, TimesTheWaitForHeadersAndEachWaitForBodyData) {
  FakeServices fakes;
  // Only the wait under test is short, so a slow machine cannot move a stall into the other wait.
  struct Case {
    std::string path;
    std::chrono::milliseconds header, body;
    std::optional<std::string_view> error;  // none: the whole answer arrives
  };
  // In the last case twelve gaps of 150 ms add up to about 1.8 s, well past the 1 s body limit,
  // while each single wait stays far below it. A limit on the whole body would fail here.
  const Case cases[] = {
      // A stall before the status line and one after the headers tell themselves apart.
      {"/stall-headers", 300ms, 60s, kTimedOutBeforeAnswer},
      {"/stall-body", 60s, 300ms, kTimedOutDuringBody},
      // Twelve chunks 150 ms apart take longer than the body limit; the transfer keeps moving,
      // so it is not cut off.
      {"/slow-body?chunks=12&gap_ms=150", 60s, 1000ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ClientOptions options = patient();
    options.header_timeout = c.header;
    options.body_timeout = c.body;
    Result<Response> answer = make_client(options).send(get(fakes.probe_url() + c.path), CancelToken{});
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
      // Twelve chunks of six bytes, 72 in all, so no chunk was lost along the way.
      EXPECT_EQ(answer->body.size(), 12u * 6u);
    }
  }
}

TEST(HttpClient, AWholeRequestLimitCutsAMovingTransfer) {
  FakeServices fakes;
  ClientOptions options = patient();
  // The fake would need about 20 s (200 chunks, 100 ms apart) and the separate waits are 60 s
  // each, so nothing but the total limit can end this call so early.
  options.total_timeout = 300ms;
  Result<Response> slow =
      make_client(options).send(get(fakes.probe_url() + "/slow-body?chunks=200&gap_ms=100"), CancelToken{});
  ASSERT_FALSE(slow);
  // Which wait the limit falls in depends on how soon the fake answers.
  EXPECT_TRUE(slow.error() == kTimedOutDuringBody || slow.error() == kTimedOutBeforeAnswer) << slow.error();
}

TEST(HttpClient, ConnectingHasItsOwnLimitApartFromTheHeaderWait) {
  SilentListener silent;
  // Reads the request, sends an empty reply and keeps the connection open, so the client is
  // connected and waits for a status line that does not come.
  RawServer unanswered("", /*hold_open=*/true);
  struct Case {
    std::string label;
    std::string url;
    // In each case the limit that must not apply is 60 s and the expected one 300 ms. If the
    // client mixed them up, the error would differ or the call would take a minute.
    std::chrono::milliseconds connect, header;
    std::string_view error;
  };
  const Case cases[] = {
      // The TLS handshake is part of connecting; the long header wait must not apply to it.
      {"handshake never answered", silent.origin("https") + "/", 300ms, 60s, kConnectTimedOut},
      // Connected at once; the long connect limit must not apply to the wait for the answer.
      {"request never answered", unanswered.url(), 60s, 300ms, kTimedOutBeforeAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClientOptions options = patient();
    options.connect_timeout = c.connect;
    options.header_timeout = c.header;
    Result<Response> answer = make_client(options).send(get(c.url), CancelToken{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

TEST(HttpClient, ALostConnectionSaysWhetherTheAnswerHadBegun) {
  struct Case {
    std::string reply;
    std::string_view error;
  };
  const Case cases[] = {
      {"", kConnectionLostBeforeAnswer},
      {std::string(kCutShort), kConnectionLostDuringBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Closes right after its reply, so the client meets a lost connection and not a time-out. A
    // new server per case keeps the replies apart.
    RawServer server(c.reply, /*hold_open=*/false);
    Result<Response> answer = make_client(patient()).send(get(server.url()), CancelToken{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(broke_off_during_body(answer.error()), c.error == kConnectionLostDuringBody);
  }
}

TEST(HttpClient, TheBodyCapTakesCapBytesAndRefusesOneMore) {
  FakeServices fakes;
  const Client client = make_client();
  struct Case {
    std::string path;
    std::size_t cap;
    bool fits;
    bool announced;  // the length is in the headers, so nothing of a refused body is read
  };
  // The cap is inclusive: 1000 bytes fit a cap of 1000 and 1001 do not, and a cap of 0 still takes
  // an empty body. Without an announced length the same edge is checked on 8 x 6 = 48 bytes,
  // against caps of 48 and 47.
  const Case cases[] = {
      {"/bytes?n=1000", 1000, true, true},
      {"/bytes?n=1001", 1000, false, true},
      {"/bytes?n=0", 0, true, true},
      {"/bytes?n=1", 0, false, true},
      {"/bytes?n=300000", 300000, true, true},  // many pieces
      {"/bytes?n=300001", 300000, false, true},
      // Eight chunks of six bytes, no length announced.
      {"/slow-body?chunks=8&gap_ms=0", 48, true, false},
      {"/slow-body?chunks=8&gap_ms=0", 47, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    Request request = get(fakes.probe_url() + c.path);
    request.max_body_bytes = c.cap;

    // The same request goes out twice, kept whole and streamed, because both ways must apply the
    // cap alike.
    Result<Response> kept = client.send(request, CancelToken{});
    SinkLog streamed;
    Result<Response> passed = client.send_streaming(request, streamed.sink(), CancelToken{});
    if (c.fits) {
      ASSERT_TRUE(kept) << kept.error();
      ASSERT_TRUE(passed) << passed.error();
      // Each case that fits has a body of exactly `cap` bytes, so the cap doubles as the expected
      // size.
      EXPECT_EQ(kept->body.size(), c.cap);
      EXPECT_EQ(streamed.body, text(kept->body));
      EXPECT_TRUE(passed->body.empty());
    } else {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error(), kBodyTooLarge);
      ASSERT_FALSE(passed);
      EXPECT_EQ(passed.error(), kBodyTooLarge);
      // Without an announced length the sink may already hold some of the body when the cap is
      // passed, but no more than the cap: at most 47 of the 48 bytes.
      EXPECT_LE(streamed.body.size(), c.cap);
      if (c.announced) {
        // With an announced length the head is still handed over, and the call then ends before
        // any piece.
        EXPECT_EQ(streamed.events, std::vector<std::string>{"head 200"});
      }
    }
  }
}

TEST(HttpClient, RefusesARequestThatCouldSplitOrCutItselfBeforeSendingAnything) {
  FakeServices fakes;
  const std::string url = fakes.probe_url() + "/record";
  // Placed in the header names' and values' cases so that the check below can show that the error
  // text does not repeat what the caller passed in.
  const std::string marker = "secret-value";
  struct Case {
    std::string label;
    std::string method;
    std::string url;
    std::string header_name;
    std::string header_value;
    std::string_view error;
  };
  // Each case spoils one part of the request and keeps the others valid, so the error tells which
  // check refused it. Values containing NUL are built with an explicit length, as the text after
  // the NUL would otherwise be lost before it reached the client.
  const Case cases[] = {
      {"CR LF in a value", "GET", url, "X-Probe", marker + "\r\nX-Injected: 1", kInvalidHeader},
      {"LF in a value", "GET", url, "X-Probe", marker + "\nX-Injected: 1", kInvalidHeader},
      {"CR in a value", "GET", url, "X-Probe", marker + "\rX", kInvalidHeader},
      {"NUL in a value", "GET", url, "X-Probe", marker + std::string("\0tail", 5), kInvalidHeader},
      {"SOH in a value", "GET", url, "X-Probe", marker + "\x01", kInvalidHeader},
      {"backspace in a value", "GET", url, "X-Probe", marker + "\b", kInvalidHeader},
      {"escape in a value", "GET", url, "X-Probe", marker + "\x1b[2J", kInvalidHeader},
      {"unit separator in a value", "GET", url, "X-Probe", marker + "\x1f", kInvalidHeader},
      {"DEL in a value", "GET", url, "X-Probe", marker + "\x7f", kInvalidHeader},
      {"CR LF in a name", "GET", url, "X-Probe\r\nX-Injected", marker, kInvalidHeader},
      {"NUL in a name", "GET", url, std::string("X-Pro\0be", 8), marker, kInvalidHeader},
      {"colon in a name", "GET", url, "X-Injected: 1\r\nX-Probe", marker, kInvalidHeader},
      {"space in a name", "GET", url, "X Probe", marker, kInvalidHeader},
      {"empty name", "GET", url, "", marker, kInvalidHeader},
      {"request line in a method", "GET /probe/record HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", url, "X-Probe", marker,
       kInvalidMethod},
      {"empty method", "", url, "X-Probe", marker, kInvalidMethod},
      {"NUL in the address", "GET", url + std::string("\0/../other", 10), "X-Probe", marker, kInvalidAddress},
      {"CR LF in the address", "GET", url + "\r\nX-Injected: 1", "X-Probe", marker, kInvalidAddress},
      {"space in the address", "GET", url + " HTTP/1.1", "X-Probe", marker, kInvalidAddress},
  };
  const Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Request request = get(c.url);
    request.method = c.method;
    request.headers.push_back({c.header_name, WipedString(c.header_value.data(), c.header_value.size())});
    SinkLog streamed;
    // Both calls have finished before the loop body runs, as the list is built first. The whole
    // and the streamed call must refuse with the same error.
    for (Result<Response> answer : {client.send(request, CancelToken{}),
                                    client.send_streaming(request, streamed.sink(), CancelToken{})}) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_EQ(answer.error().find(marker), std::string::npos);
    }
    // A refusal comes before the exchange, so not even the head callback has run.
    EXPECT_TRUE(streamed.events.empty());
  }
  EXPECT_TRUE(fakes.probe().record.requests().empty());

  // An empty value is a header like any other, not an instruction to drop one (the fakes' server
  // drops empty headers itself, so a raw one reads what was sent).
  RawServer raw("HTTP/1.1 204 No Content\r\n\r\n", /*hold_open=*/false);
  Request empty_value = get(raw.url());
  empty_value.headers.push_back({"X-Empty", WipedString()});
  ASSERT_TRUE(client.send(empty_value, CancelToken{}));
  // The client returned with an answer, so the server has stored the head and there is no need to
  // wait for it.
  const std::vector<std::string> heads = raw.heads();
  ASSERT_EQ(heads.size(), 1u);
  // The CR LF in front ties the match to the start of a line, and the one right after the colon
  // shows that the value is empty.
  EXPECT_NE(heads[0].find("\r\nX-Empty:\r\n"), std::string::npos) << heads[0];

  // A tab and bytes from 128 up are no controls: the value goes out as it is.
  RawServer raw_tab("HTTP/1.1 204 No Content\r\n\r\n", /*hold_open=*/false);
  Request tabbed = get(raw_tab.url());
  // A tab, a two-byte UTF-8 letter and a lone 0xff that is not valid UTF-8: the value must pass
  // byte for byte, without any check of its encoding.
  const std::string tabbed_value = "a\tb \xc3\xa9\xff";
  tabbed.headers.push_back({"X-Tabbed", WipedString(tabbed_value.data(), tabbed_value.size())});
  ASSERT_TRUE(client.send(tabbed, CancelToken{}));
  const std::vector<std::string> tab_heads = raw_tab.heads();
  ASSERT_EQ(tab_heads.size(), 1u);
  EXPECT_NE(tab_heads[0].find("\r\nX-Tabbed: " + tabbed_value + "\r\n"), std::string::npos) << tab_heads[0];
}

TEST(HttpClient, StreamsTheHeadFirstThenTheBodyAndStopsAtTheSinksError) {
  FakeServices fakes;
  const Client client = make_client();

  SinkLog large;
  Result<Response> download = client.send_streaming(get(fakes.probe_url() + "/bytes?n=300000"), large.sink(), CancelToken{});
  ASSERT_TRUE(download) << download.error();
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->header("Content-Length").value_or(""), "300000");
  // One head, then one unbroken run of pieces. A head handed over late or twice would add or move
  // an entry.
  EXPECT_EQ(large.events, (std::vector<std::string>{"head 200", "piece"}));
  ASSERT_EQ(large.body.size(), 300000u);
  // Compares each byte with the fake's generator, which finds lost, repeated or swapped pieces
  // even when the total length is right.
  for (std::size_t i = 0; i < large.body.size(); ++i)
    if (large.body[i] != fakes::generated_body_byte(i)) FAIL() << "byte " << i << " differs";

  // No body: the head still comes, once, at the end.
  fakes.probe().record.script({204, "", "text/plain"});
  SinkLog empty;
  Result<Response> no_content = client.send_streaming(get(fakes.probe_url() + "/record"), empty.sink(), CancelToken{});
  ASSERT_TRUE(no_content) << no_content.error();
  EXPECT_EQ(empty.events, std::vector<std::string>{"head 204"});

  struct Case {
    std::string label;
    BodySink sink;
    // The sink's own text must come back unchanged, without the "network: " prefix of the client's
    // errors.
    std::string error;
  };
  const Case cases[] = {
      {"head refused", {[](const Response&) -> Status { return fail("disk quota"); }, [](std::string_view) -> Status {
                          // The head was refused, so this function must not run; a call to it is
                          // recorded as a test failure.
                          ADD_FAILURE() << "a piece after the head was refused";
                          return ok();
                        }},
       "disk quota"},
      {"piece refused", {{}, [](std::string_view) -> Status { return fail("disk full"); }}, "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<Response> answer = client.send_streaming(get(fakes.probe_url() + "/bytes?n=300000"), c.sink, CancelToken{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
}

// A caller judges the status before the cap judges an announced length: an error page that
// announces a huge body is refused for its status, not for its size.
TEST(HttpClient, TheHeadIsJudgedBeforeTheCapRefusesAnAnnouncedLength) {
  FakeServices fakes;
  const Client client = make_client();
  // The two answers are taken in this order by the two calls below. Both bodies are 5000 bytes
  // against a cap of 100, so the status alone decides which error comes out.
  fakes.probe().record.script({404, std::string(5000, 'x'), "text/plain"});
  fakes.probe().record.script({200, std::string(5000, 'x'), "text/plain"});
  // Refuses any status outside 200 to 299, as a download would.
  const BodySink refuse_errors{[](const Response& head) -> Status {
                                 if (!head.success()) return fail("status " + std::to_string(head.status));
                                 return ok();
                               },
                               [](std::string_view) -> Status { return ok(); }};
  Request request = get(fakes.probe_url() + "/record");
  request.max_body_bytes = 100;
  Result<Response> error_page = client.send_streaming(request, refuse_errors, CancelToken{});
  ASSERT_FALSE(error_page);
  EXPECT_EQ(error_page.error(), "status 404");
  Result<Response> too_large = client.send_streaming(request, refuse_errors, CancelToken{});
  ASSERT_FALSE(too_large);
  // The sink accepted the 200, so now the announced length is judged and the cap refuses it.
  EXPECT_EQ(too_large.error(), kBodyTooLarge);
}

TEST(HttpClient, ACancelEndsTheCallAtOnceWhereverItWaits) {
  FakeServices fakes;
  const Client client = make_client(patient());

  // Cancelled before the call: nothing is sent.
  const CancelToken cancelled = CancelToken::make();
  cancelled.cancel();
  Result<Response> early = client.send(get(fakes.probe_url() + "/record"), cancelled);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), kCancelled);
  EXPECT_TRUE(fakes.probe().record.requests().empty());

  // Cancelled from another thread while the call waits; every wait of the client is 60 s, so
  // only the cancel can end these calls.
  SilentListener silent;
  RawServer unanswered("", /*hold_open=*/true);
  // Delivers the status line and 7 of 100 bytes, then stays open, so the client is left waiting in
  // the middle of the body.
  RawServer cut_short(std::string(kCutShort), /*hold_open=*/true);
  // Names the point the call must have reached before it is cancelled; each value has its own
  // signal to wait for in the switch below.
  enum class Stage { connecting, before_answer, during_body };
  struct Case {
    std::string label;
    std::string url;
    Stage stage;
  };
  const Case cases[] = {
      {"during the TLS handshake", silent.origin("https") + "/", Stage::connecting},
      {"before the answer", unanswered.url(), Stage::before_answer},
      {"during the body", cut_short.url(), Stage::during_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CancelToken token = CancelToken::make();
    // Tells this thread that the client has the head. Setting a promise twice throws, so this also
    // relies on the head being handed over once per call.
    std::promise<void> head_seen;
    const BodySink sink{[&head_seen](const Response&) -> Status {
                          head_seen.set_value();
                          return ok();
                        },
                        [](std::string_view) -> Status { return ok(); }};
    std::future<Result<Response>> call =
        std::async(std::launch::async, [&] { return client.send_streaming(get(c.url), sink, token); });
    switch (c.stage) {
      case Stage::connecting:
        silent.wait_for_connection();
        break;
      case Stage::before_answer:
        unanswered.wait_for_request();
        break;
      case Stage::during_body:
        head_seen.get_future().wait();
        break;
    }
    // By now the call is known to be at the stage under test, so no sleep is needed to hit the
    // right moment.
    token.cancel();
    // Waits for the call to end before the promise, the token and the sink it refers to go out of
    // scope.
    Result<Response> answer = call.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kCancelled);
  }
}

TEST(HttpClient, VerifiesTlsAgainstTheChosenCa) {
  FakeServices fakes(FakeServices::Scheme::https);
  const std::string url = fakes.probe_url() + "/record";
  // A second certificate authority that did not issue the fakes' certificate.
  fakes::TestTls stranger;

  ClientOptions trusted;
  trusted.ca_file = fakes.ca_file();
  Result<Response> ok_answer = make_client(trusted).send(get(url), CancelToken{});
  ASSERT_TRUE(ok_answer) << ok_answer.error();
  EXPECT_EQ(ok_answer->status, 200);

  // The same through TESSARYN_CA_FILE.
  const std::string ca = fakes.ca_file();
  // The options leave ca_file unset, so the lookup decides. This works in a build that honours
  // TESSARYN_CA_FILE, as the suite's does.
  Result<Client> from_env = Client::create({}, [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TESSARYN_CA_FILE") return ca;
    return std::nullopt;
  });
  ASSERT_TRUE(from_env);
  EXPECT_TRUE(from_env->send(get(url), CancelToken{}));

  ClientOptions other_ca;
  other_ca.ca_file = stranger.ca_file();
  Result<Response> refused = make_client(other_ca).send(get(url), CancelToken{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTlsFailure);

  // The system roots do not know the test CA either.
  Result<Response> system_roots = make_client().send(get(url), CancelToken{});
  ASSERT_FALSE(system_roots);
  EXPECT_EQ(system_roots.error(), kTlsFailure);
  // Two requests arrived, from the client with the chosen file and the one with the variable. The
  // two refused calls failed in the handshake, before any request was sent.
  EXPECT_TRUE(fakes.probe().record.requests().size() == 2u);
}

TEST(HttpClient, AnUnreadableCaBundleRefusesTheClient) {
  ClientOptions options;
  // The bundle is checked when the client is created, so a wrong path shows up there and not at
  // the first request.
  options.ca_file = "/nonexistent/tessaryn-ca.pem";
  Result<Client> client = Client::create(options, no_env);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), kCaBundleUnavailable);
}

TEST(HttpClient, ErrorsNameTheFailureButNeverTheAddress) {
  const int closed = fakes::closed_loopback_port();
  const std::string secret = "123456:secret-token";
  struct Case {
    std::string url;
    std::string_view error;
  };
  // One address fails when connecting, the others are refused beforehand: an unclosed bracket in
  // the host, and schemes other than http and https. Each carries the secret, so each error path
  // is checked for leaking it.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed) + "/bot" + secret + "/x", kConnectionRefused},
      {"http://[::1/bot" + secret, kInvalidAddress},
      {"file:///etc/passwd?" + secret, kInvalidAddress},
      {"ftp://127.0.0.1:" + std::to_string(closed) + "/" + secret, kInvalidAddress},
  };
  const Client client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<Response> answer = client.send(get(c.url), CancelToken{});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    // Looks for the word "secret" and not the full token, so that a shortened or partly masked
    // address would be caught too.
    EXPECT_EQ(answer.error().find("secret"), std::string::npos);
    EXPECT_EQ(answer.error().find("127.0.0.1"), std::string::npos);
  }
}

TEST(HttpClient, IgnoresProxiesFromTheEnvironment) {
  FakeServices fakes;
  // Nothing listens on this port, so a client that used the proxy would fail to connect instead of
  // getting its 200.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port());
  // Both spellings are set, since libcurl reads such variables in lower case and for some also in
  // upper case.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, dead_proxy.c_str(), 1);
  Result<Response> answer = make_client().send(get(fakes.probe_url() + "/record"), CancelToken{});
  // Removed before the assertion, which leaves the test when it fails; the variables hold for the
  // whole process and would otherwise reach later tests.
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
}

TEST(HttpClient, TheDownloadClientTimesWaitsNotTheTransfer) {
  const Client client = build_http_client();
  EXPECT_EQ(client.options().header_timeout, 30s);
  EXPECT_EQ(client.options().body_timeout, 30s);
  // Zero means no limit on the whole request, so a large package may take as long as it needs
  // while data keeps coming.
  EXPECT_EQ(client.options().total_timeout, 0ms);
}

TEST(HttpClientDeathTest, TheDownloadClientEndsTheProcessWhenItCannotBeBuilt) {
  // EXPECT_DEATH runs the block in a child process, so the changed variable does not reach the
  // other tests. The text is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        ::setenv("TESSARYN_CA_FILE", "/nonexistent/tessaryn-ca.pem", 1);
        build_http_client();
      },
      "cannot build the download HTTP client");
}

TEST(HttpStatusText, TheCodeAndItsStandardReasonPhraseOrTheCodeAlone) {
  // 299 and 599 have no standard reason phrase, so the number must stand alone, without a trailing
  // space.
  const std::pair<long, std::string_view> cases[] = {
      {200, "200 OK"}, {302, "302 Found"}, {404, "404 Not Found"}, {418, "418 I'm a teapot"},
      {503, "503 Service Unavailable"}, {299, "299"}, {599, "599"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

// The public services answer out of the box; the maker's own are empty ("not configured") in a
// build that sets no address, as the suite's does.
TEST(ServiceAddresses, PublicDefaultsTheMakersEmptyAndEnvironmentOverrides) {
  using Lookup = std::string (*)(const EnvLookup&);
  struct Case {
    Lookup lookup;
    const char* variable;
    // What the lookup returns when its variable is unset or blank; empty for the services that
    // count as not configured.
    const char* fallback;
  };
  const Case cases[] = {
      {services::telegram_api_url, "TESSARYN_TELEGRAM_URL", "https://api.telegram.org"},
      {services::key_service_url, "TESSARYN_KEY_SERVICE_URL", ""},
      {services::sync_service_url, "TESSARYN_SYNC_URL", ""},
      {services::range_service_url, "TESSARYN_RANGE_URL", "https://api.pwnedpasswords.com"},
      {services::breach_api_url, "TESSARYN_BREACH_URL", "https://haveibeenpwned.com/api"},
      {services::update_host_url, "TESSARYN_UPDATE_URL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    auto env_with = [&](std::optional<std::string> value) {
      // Answers for this case's variable alone, so a lookup that asked for a different name would
      // fall back and fail the override check.
      return [&c, value](const char* name) { return std::string_view(name) == c.variable ? value : std::nullopt; };
    };
    EXPECT_EQ(c.lookup(env_with(std::nullopt)), c.fallback);
    EXPECT_EQ(c.lookup(env_with(" ")), c.fallback);
    // All trailing slashes go, so callers can append a path that begins with one: "/base//"
    // becomes "/base", and "/version" after it gives "/base/version".
    EXPECT_EQ(c.lookup(env_with("http://127.0.0.1:8080/base//")), "http://127.0.0.1:8080/base");
  }
}

// A request below an unconfigured base address is refused before anything is sent, and says why.
TEST(ServiceAddresses, AnUnconfiguredServiceIsRefusedAsNotConfigured) {
  const Client client = make_client();
  const EnvLookup none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  // The base addresses are empty here, so the client is given "/version", "/x" and an empty
  // address. A bare path and no address at all must both be reported as not configured and not as
  // invalid.
  for (const std::string& url : {services::sync_service_url(none) + "/version", services::key_service_url(none) + "/x",
                                 services::update_host_url(none)}) {
    SCOPED_TRACE(url);
    Result<Response> refused = client.send(get(url), CancelToken{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kServiceNotConfigured);
  }
}

TEST(HttpAddress, HttpsEverywherePlainHttpOnlyToALoopbackHost) {
  const std::pair<const char*, bool> cases[] = {
      {"https://sync.example.com/api", true},
      {"https://203.0.113.7:8443/x", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.8.9.10/x", true},
      {"http://localhost:1/x", true},
      {"http://LOCALHOST/x", true},
      {"http://[::1]:9/x", true},
      {"http://0.0.0.0:8080/x", true},
      {"HTTP://127.0.0.1/x", true},
      {"http://example.com/api", false},
      {"http://203.0.113.7/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://localhost.example.com/x", false},
      {"http://127.0.0.1@example.com/x", false},
      {"http://[::2]/x", false},
      {"http://[::ffff:203.0.113.7]/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://127.0.0.1/x", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(https_or_loopback(url), allowed) << url;
}

// Every service's address goes through the one client: plain http to a host elsewhere is refused
// before anything is sent, with an error that says why; loopback http still reaches the fakes.
TEST(HttpAddress, EachServiceRefusesPlainHttpToAnotherHost) {
  using Lookup = std::string (*)(const EnvLookup&);
  const std::pair<Lookup, const char*> services_table[] = {
      {services::telegram_api_url, "TESSARYN_TELEGRAM_URL"}, {services::key_service_url, "TESSARYN_KEY_SERVICE_URL"},
      {services::sync_service_url, "TESSARYN_SYNC_URL"},     {services::range_service_url, "TESSARYN_RANGE_URL"},
      {services::breach_api_url, "TESSARYN_BREACH_URL"},     {services::update_host_url, "TESSARYN_UPDATE_URL"},
  };
  FakeServices fakes;
  const Client client = make_client();
  for (const auto& [lookup, variable] : services_table) {
    SCOPED_TRACE(variable);
    // The init-capture copies the name because a structured binding cannot be captured directly in
    // C++17.
    auto env_with = [variable = variable](std::string value) {
      return [variable, value](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == variable) return value;
        return std::nullopt;
      };
    };
    Result<Response> refused = client.send(get(lookup(env_with("http://203.0.113.7/base")) + "/x"), CancelToken{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kHttpsRequired);
    // The same lookup with a loopback address must succeed, which shows that the refusal above was
    // about the host and not about plain http as such.
    Result<Response> local = client.send(get(lookup(env_with(fakes.probe_url())) + "/record"), CancelToken{});
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(local->status, 200);
  }
}

TEST(HttpCaOverride, TakenFromTheEnvironmentOnlyInABuildThatHasIt) {
  const EnvLookup env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TESSARYN_CA_FILE") return "/tmp/test-ca.pem";
    return std::nullopt;
  };
  // The variable is set here but not honoured, as in a build for users, so it must have no effect.
  EXPECT_EQ(ca_file_from_environment(env, false), std::nullopt);
  EXPECT_EQ(ca_file_from_environment(env, true), "/tmp/test-ca.pem");
  // An empty value counts as unset; it must not be taken for a path, which would make creating the
  // client fail.
  EXPECT_EQ(ca_file_from_environment([](const char*) -> std::optional<std::string> { return ""; }, true), std::nullopt);
  EXPECT_EQ(ca_file_from_environment(no_env, true), std::nullopt);
  // The tests' build has it (the e2e suite runs the program against the fakes' own authority).
  EXPECT_TRUE(ca_file_override_built());
}

TEST(ServiceAddresses, DefaultSyncTokenTakesOnlySixtyFourLowerCaseHexCharacters) {
  const std::string good(64, 'a');
  // Surrounding white space is trimmed before the check. Upper-case letters, 63 characters, a "g"
  // and an empty value each fail it and give kPlaceholderSyncToken.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, std::string(services::kPlaceholderSyncToken)},
      {good, good},
      {" " + good + "\n", good},
      {std::string(64, 'A'), std::string(services::kPlaceholderSyncToken)},
      {std::string(63, 'a'), std::string(services::kPlaceholderSyncToken)},
      {std::string(63, 'a') + "g", std::string(services::kPlaceholderSyncToken)},
      {"", std::string(services::kPlaceholderSyncToken)},
  };
  for (const auto& [value, expected] : cases) {
    const EnvLookup env = [v = value](const char* name) {
      return std::string_view(name) == "TESSARYN_SYNC_TOKEN" ? v : std::nullopt;
    };
    EXPECT_EQ(services::default_sync_token(env), expected) << value.value_or("(unset)");
  }
}

TEST(ServiceAddresses, TheBuildsTokenServesWhenTheEnvironmentGivesNoValidOne) {
  const std::string built(64, 'b');
  const std::string given(64, 'c');
  const std::string placeholder(services::kPlaceholderSyncToken);
  // The order is environment, then build, then kPlaceholderSyncToken, and each candidate must pass
  // the check to be used: a 63-character environment value gives way to the build's token, and an
  // upper-case or 10-character build token gives way to the last choice.
  const std::tuple<std::optional<std::string>, std::string, std::string> cases[] = {
      {std::nullopt, built, built},
      {given, built, given},
      {std::string(63, 'c'), built, built},
      {std::nullopt, "", placeholder},
      {std::nullopt, std::string(64, 'B'), placeholder},
      {std::nullopt, std::string(10, 'b'), placeholder},
  };
  for (const auto& [environment, build, expected] : cases)
    EXPECT_EQ(services::pick_sync_token(environment, build), expected) << environment.value_or("(unset)") << " / " << build;
}

}  // namespace
}  // namespace tessaryn::http
