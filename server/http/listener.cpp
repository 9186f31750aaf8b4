#include "server/http/listener.hpp"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "server/core/answer.hpp"

namespace tessaryn::server::http {
namespace {

using Clock = std::chrono::steady_clock;

// What the log line needs of the request being answered on this thread. httplib calls the
// routing, the handler and the logger for one request on one thread, in that order; the logger
// resets it, so a request httplib refuses before routing logs "-".
struct RequestTrace {
  std::string_view route = "-";
  Clock::time_point started{};
};
thread_local RequestTrace t_trace;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool pseudo_header(std::string_view name) {
  // httplib adds the connection's addresses as headers; they are not the client's.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// The kept text this thread is writing into its connection just now. httplib hands a plain
// connection's stream only a pointer; one within this text is sent from the text's file.
thread_local const KeptText* t_sending = nullptr;
struct SendingKeptText {
  explicit SendingKeptText(const KeptText& text) : before(t_sending) { t_sending = &text; }
  ~SendingKeptText() { t_sending = before; }
  SendingKeptText(const SendingKeptText&) = delete;
  SendingKeptText& operator=(const SendingKeptText&) = delete;
  const KeptText* before;
};

// Writes the answer. With `close`, the connection ends after it: the body goes out through a
// content provider that reports failure once it has written everything, which is how httplib is
// told to stop reading from the connection (an answer's "Connection: close" alone is not).
void write_answer(httplib::Response& res, Response&& answer, bool close) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
  if (answer.stream && !close) {
    // Sent as it is read, one piece at a time: a release is never held whole.
    std::shared_ptr<const StreamedBody> stream = std::move(answer.stream);
    res.set_content_provider(stream->size, answer.content_type.c_str(),
                             [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::array<char, 64 * 1024> piece;
                               const std::size_t want = std::min(length, piece.size());
                               const std::size_t got = stream->read(offset, std::span(piece).first(want));
                               if (got == 0) return false;  // the connection ends short of its length
                               return sink.write(piece.data(), got);
                             });
    return;
  }
  if (answer.shared_body && !close) {
    std::shared_ptr<const KeptText> body = std::move(answer.shared_body);
    res.set_content_provider(body->size(), answer.content_type.c_str(),
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               const SendingKeptText sending(*body);
                               return sink.write(body->view().data() + offset, length);
                             });
    return;
  }
  if (!close) {
    // The body (a vault's megabytes for a GET) is moved in, not copied.
    res.set_content("", 0, answer.content_type.c_str());
    res.body = std::move(answer.body);
    return;
  }
  res.set_header("Connection", "close");
  std::shared_ptr<const KeptText> body = answer.shared_body;
  // A provider needs a byte to write before it can fail.
  if (!body) body = KeptText::in_memory(answer.body.empty() ? std::string(" ") : std::move(answer.body));
  res.set_content_provider(body->size(), answer.content_type.c_str(),
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(body->view().data() + offset, length);
                             return false;
                           });
}

bool body_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// httplib keeps an idle connection waiting for its next request until the keep-alive time runs
// out, and its stop() waits for every connection: the stop would wait that long. So the reading
// side of each connection this listener accepted is shut once it no longer accepts: an idle one
// ends at once, a request being answered still gets its answer. Its connections are the sockets
// of this process whose own port is the listening port (a client's own port never is).
void end_idle_connections(int port) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (!folder) return;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    struct stat st {};
    if (fd == own || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    int local_port = -1;
    if (local.ss_family == AF_INET) local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    else if (local.ss_family == AF_INET6) local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (local_port == port) ::shutdown(fd, SHUT_RD);
  }
  ::closedir(folder);
}

// A plain connection read through a buffer of its own. httplib's reads a body 4 KiB at a time,
// each chunk a poll and a recv: an upload's megabyte and a half took hundreds of each. This one
// asks the socket for as much as it holds, and keeps what it read past a request for the next one
// on the connection.
class BufferedSocketStream final : public httplib::Stream {
 public:
  BufferedSocketStream(int sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms), buffer_(kSize) {}

  std::size_t pending() const { return end_ - at_; }
  // Whether bytes are there (or the peer closed) within `timeout_ms`.
  bool wait_readable(int timeout_ms) const { return pending() > 0 || wait(POLLIN, timeout_ms); }

  bool is_readable() const override { return wait_readable(read_timeout_ms_); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_); }
  ssize_t read(char* ptr, std::size_t size) override {
    if (pending() == 0) {
      if (!wait(POLLIN, read_timeout_ms_)) return -1;
      ssize_t n;
      do n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, pending());
    std::memcpy(ptr, buffer_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    if (const KeptText* kept = t_sending; kept && kept->holds(ptr, size)) {
      // From the kept text's own pages, without copying them into the socket.
      off_t at = ptr - kept->view().data();
      do n = ::sendfile(sock_, kept->fd(), &at, size);
      while (n < 0 && errno == EINTR);
      return n;
    }
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  static constexpr std::size_t kSize = 256 * 1024;

  bool wait(short events, int timeout_ms) const {
    pollfd p{sock_, events, 0};
    int n;
    do n = ::poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
  // The numeric address as httplib writes it.
  void address_of(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (name(sock_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return;
    if (a.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    else if (a.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    else return;
    std::array<char, NI_MAXHOST> text{};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), length, text.data(), static_cast<socklen_t>(text.size()),
                      nullptr, 0, NI_NUMERICHOST) == 0)
      ip = text.data();
  }

  int sock_;
  int read_timeout_ms_, write_timeout_ms_;
  std::vector<char> buffer_;
  std::size_t at_ = 0, end_ = 0;
};

// The plain server, its connections read through BufferedSocketStream; otherwise as httplib runs
// a connection: up to the keep-alive count of requests, each next one waited for up to the
// keep-alive time, the last answered with "Connection: close".
class PlainServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto ms = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
    BufferedSocketStream stream(sock, ms(read_timeout_sec_, read_timeout_usec_),
                                ms(write_timeout_sec_, write_timeout_usec_));
    bool served = false;
    for (std::size_t left = keep_alive_max_count_;
         svr_sock_ != INVALID_SOCKET && left > 0 &&
         stream.wait_readable(static_cast<int>(keep_alive_timeout_sec_ * 1000));
         --left) {
      bool closed = false;
      served = process_request(stream, left == 1, closed, nullptr);
      if (!served || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }
};

// httplib listens with a backlog of 5. Sixteen devices connecting at once overflowed it on a busy
// machine, and the kernel drops a connection over the backlog: its client sends again only after
// a second (the first SYN retransmission), which was the 99th percentile of 16 concurrent uploads.
// httplib keeps the listening socket to itself; a class of its own may name it.
struct ListeningSocket : httplib::Server {
  static void widen_backlog(httplib::Server& server) {
    const int sock = (server.*(&ListeningSocket::svr_sock_)).load();
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);  // a listening socket takes a new backlog
  }
};

}  // namespace

std::string request_log_line(std::string_view method, std::string_view route, int status, Clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  return fmt::format("tessaryn-server: request {} {} {} {} ms", method, route, status, ms);
}

struct Listener::State {
  RouteTable routes;
  ListenerOptions options;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  bool tls = false;
  std::thread thread;
  std::atomic<bool> stopped{false};

  void log(std::string_view line) const {
    if (options.log) return options.log(line);
    std::string text(line);
    text.push_back('\n');
    // One write per line, so lines of concurrent requests never interleave.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  }

  Request build(const httplib::Request& req, Match& match, std::string body) const {
    Request r;
    r.method = req.method;
    const std::size_t q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    std::vector<std::string_view> forwarded;
    for (const auto& [name, value] : req.headers) {
      if (pseudo_header(name)) continue;
      r.headers.emplace_back(lower(name), value);
    }
    for (const auto& [name, value] : r.headers)
      if (name == "x-forwarded-for") forwarded.push_back(value);
    r.client_address = client_address(req.remote_addr, forwarded, options.trusted_proxies);
    r.body = std::move(body);
    r.params = std::move(match.params);
    return r;
  }

  void dispatch(const httplib::Request& req, httplib::Response& res, Match& match, std::string body) const {
    const Request request = build(req, match, std::move(body));
    Response answer;
    try {
      answer = match.route->handler(request);
    } catch (...) {
      // Whatever the handler knew stays here: the client learns only that it failed.
      answer = error_response(500, "internal_error");
    }
    write_answer(res, std::move(answer), false);
  }

  httplib::Server::HandlerResponse route(const httplib::Request& req, httplib::Response& res) const {
    using Handled = httplib::Server::HandlerResponse;
    t_trace.started = Clock::now();
    // Every answer is whole: a client that asks for a range gets the full body, whose length
    // and digest it can check (httplib would otherwise cut the answer to the range after the
    // handler). Clearing the parsed ranges here is the only way httplib offers to opt out.
    const_cast<httplib::Request&>(req).ranges.clear();
    t_trace.route = "-";
    const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));

    // What the body is, before any of it is read. Framing httplib would read differently from a
    // proxy in front (two lengths, a length and chunks, a coding besides chunked) is refused.
    const std::size_t lengths = req.get_header_value_count("Content-Length");
    const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
    std::optional<std::uint64_t> length = 0;
    if (lengths == 1) length = parse_length(req.get_header_value("Content-Length"));
    const bool chunked = codings == 1 && lower(req.get_header_value("Transfer-Encoding")) == "chunked";
    if (lengths > 1 || !length || codings > 1 || (codings == 1 && !chunked) || (chunked && lengths)) {
      write_answer(res, error_response(400, "bad_request"), true);
      return Handled::Handled;
    }
    const bool has_body = chunked || *length > 0;
    // httplib reads no body for these methods: what follows the headers would be taken for the
    // next request.
    if (has_body && !body_method(req.method)) {
      write_answer(res, error_response(400, "bad_request"), true);
      return Handled::Handled;
    }

    Match match = routes.match(req.method, path);
    switch (match.kind) {
      case MatchKind::found:
        break;
      case MatchKind::no_route:
        write_answer(res, error_response(404, "not_found"), has_body);
        return Handled::Handled;
      case MatchKind::wrong_method: {
        Response answer = error_response(405, "method_not_allowed");
        answer.headers.emplace_back("Allow", match.allow);
        write_answer(res, std::move(answer), has_body);
        return Handled::Handled;
      }
      case MatchKind::bad_segment:
        write_answer(res, error_response(400, "invalid_path"), has_body);
        return Handled::Handled;
    }
    t_trace.route = match.route->pattern;
    if (!has_body) {
      dispatch(req, res, match, {});
      return Handled::Handled;
    }
    if (!chunked && *length > match.route->body_cap) {
      write_answer(res, error_response(413, "payload_too_large"), true);
      return Handled::Handled;
    }
    return Handled::Unhandled;  // read_body() reads it
  }

  void read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) const {
    const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
    Match match = routes.match(req.method, path);
    if (match.kind != MatchKind::found) {  // route() answered every other kind
      write_answer(res, error_response(404, "not_found"), true);
      return;
    }
    const std::size_t cap = match.route->body_cap;
    std::string body;
    // Room for the whole body at once when its length is known (route() refused one past the cap),
    // rather than growing by copies as its chunks come.
    if (const auto length = parse_length(req.get_header_value("Content-Length")); length && *length <= cap)
      body.reserve(static_cast<std::size_t>(*length));
    bool over = false;
    const bool read = reader([&](const char* data, std::size_t size) {
      if (size > cap - body.size()) {
        over = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (over) return write_answer(res, error_response(413, "payload_too_large"), true);
    if (!read) return write_answer(res, error_response(400, "bad_request"), true);
    dispatch(req, res, match, std::move(body));
  }
};

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { stop(); }

Result<std::unique_ptr<Listener>> Listener::start(RouteTable routes, ListenerOptions options) {
  std::unique_ptr<State> state(new State{std::move(routes), std::move(options), nullptr, 0, false, {}, {}});
  State& s = *state;
  const bool cert = !s.options.tls_cert_file.empty(), key = !s.options.tls_key_file.empty();
  if (cert != key) return fail("TLS 需要同时给出证书文件和私钥文件");
  if (s.options.threads < 1) return fail("线程数至少为 1");
  if (cert) {
    std::string problem;
    auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
      if (SSL_CTX_use_certificate_chain_file(&ctx, s.options.tls_cert_file.c_str()) != 1)
        problem = fmt::format("无法读取 TLS 证书文件 {}", s.options.tls_cert_file);
      else if (SSL_CTX_use_PrivateKey_file(&ctx, s.options.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        problem = fmt::format("无法读取 TLS 私钥文件 {}", s.options.tls_key_file);
      else if (SSL_CTX_check_private_key(&ctx) != 1)
        problem = "TLS 私钥与证书不匹配";
      return problem.empty();
    });
    if (!problem.empty() || !server->is_valid()) return fail(problem.empty() ? "TLS 设置失败" : problem);
    s.server = std::move(server);
    s.tls = true;
  } else {
    s.server = std::make_unique<PlainServer>();
  }
  httplib::Server& server = *s.server;
  const int threads = s.options.threads;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server.set_tcp_nodelay(true);
  // httplib's default sets SO_REUSEPORT, which lets a second server bind the same port and take
  // half of its connections: only SO_REUSEADDR, so a restart need not wait for old connections.
  server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(std::max(1, s.options.keep_alive_seconds));
  server.set_payload_max_length(std::max<std::size_t>(s.routes.largest_body_cap(), 1));
  server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) { return s.route(req, res); });
  const auto reader = [&s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
    s.read_body(req, res, content);
  };
  // route() answers every request without a body itself and passes on only those of these
  // methods whose route it found; the pattern is any path (newlines included).
  server.Post("[\\s\\S]*", reader);
  server.Put("[\\s\\S]*", reader);
  server.Patch("[\\s\\S]*", reader);
  server.Delete("[\\s\\S]*", reader);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(R"({"error":"internal_error"})", "application/json");
  });
  server.set_logger([&s](const httplib::Request& req, const httplib::Response& res) {
    const Clock::duration took = t_trace.started == Clock::time_point{} ? Clock::duration{} : Clock::now() - t_trace.started;
    if (s.options.log_requests) s.log(request_log_line(req.method, t_trace.route, res.status, took));
    t_trace = {};
  });

  if (s.options.port == 0) {
    s.port = server.bind_to_any_port(s.options.host);
  } else if (server.bind_to_port(s.options.host, s.options.port)) {
    s.port = s.options.port;
  }
  if (s.port <= 0) return fail(fmt::format("无法在 {} 端口 {} 上监听", s.options.host, s.options.port));
  ListeningSocket::widen_backlog(server);
  s.thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() ends the loop only once it runs.
  while (!server.is_running()) std::this_thread::yield();
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

int Listener::port() const { return state_->port; }

std::string Listener::url() const {
  const std::string& host = state_->options.host;
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}://{}{}{}:{}", state_->tls ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "", state_->port);
}

void Listener::stop() {
  if (!state_ || state_->stopped.exchange(true)) return;
  state_->server->stop();
  end_idle_connections(state_->port);
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace tessaryn::server::http
