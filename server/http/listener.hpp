#pragma once
// The server's HTTP(S) listener over a route table. What it guarantees before a handler runs:
// the route is known (404 JSON otherwise; 405 with Allow for another method; 400 for a parameter
// that is no valid segment), the body is within the route's cap (413), read whole, and the
// headers are in lower case with the client address worked out (client_address.hpp). A handler
// that throws answers 500 without detail. Every refusal made before the body was read closes the
// connection: the unread body must never be taken for the next request on it.
//
// One line per request goes to the log: method, route template (never the path, which carries
// ids), status and duration. Never a header, the query or a body.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server/http/client_address.hpp"
#include "server/http/routes.hpp"

namespace tessaryn::server::http {

struct ListenerOptions {
  std::string host = "127.0.0.1";
  int port = 8443;  // 0: a free port the kernel picks
  // Both or neither: HTTPS with this certificate chain and private key (PEM files).
  std::string tls_cert_file;
  std::string tls_key_file;
  TrustedProxies trusted_proxies;
  int threads = 8;
  // How long an idle connection is kept open for the client's next request.
  int keep_alive_seconds = 5;
  bool log_requests = true;
  // Where the request lines go; standard error when empty.
  std::function<void(std::string_view line)> log;
};

// "tessaryn-server: request GET /sync/api/v1/vaults/{vault_id} 200 3 ms"; the route is "-" when
// none matched.
std::string request_log_line(std::string_view method, std::string_view route, int status,
                             std::chrono::steady_clock::duration took);

class Listener {
 public:
  // Binds and starts serving on a thread of its own. The error says what could not be done
  // (address, certificate or key), never a secret.
  static Result<std::unique_ptr<Listener>> start(RouteTable routes, ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const;
  // "https://127.0.0.1:8443", with brackets for an IPv6 host.
  std::string url() const;
  // Stops accepting, lets the running requests finish, closes the idle connections, and returns
  // once every connection has ended.
  void stop();

  struct State;

 private:
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessaryn::server::http
