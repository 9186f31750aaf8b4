/*
 * Sends one HTTP or HTTPS request per call over cpp-httplib and gives the answer back, or an error
 * text when there is none. A call takes its URL apart with parse_url, sets up a new client for
 * that target, collects the body up to a cap and copies status and headers into the answer.
 * Nothing but the settings is kept between calls.
 */
#include "server/http/outbound_client.hpp"

#include <httplib.h>

#include <cctype>

namespace tessaryn::server::http {
namespace {

// Filled by parse_url, which on success leaves a non-empty host, without the brackets of an IPv6
// address, and a port from 1 to 65535.
struct Target {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string path;  // with the query
};

// Only the scheme, host, port and path of an absolute URL; user info and fragments are refused.
std::optional<Target> parse_url(std::string_view url) {
  Target t;
  if (url.starts_with("https://")) {
    t.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos || t.path.find('#') != std::string::npos)
    return std::nullopt;
  t.port = t.tls ? 443 : 80;
  std::string_view host = authority;
  // The colons inside an IPv6 address are no port separators, so the brackets are handled first:
  // "[::1]:8443" gives the host "::1" and leaves ":8443".
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    authority.remove_prefix(colon);
  } else {
    authority = {};
  }
  // By now authority is either empty, which keeps the scheme's default port, or starts with the
  // colon.
  if (!authority.empty()) {
    const std::string_view digits = authority.substr(1);
    // Five digits at most keep the sum below 100,000, so it cannot overflow before the range
    // check. A colon without digits is refused.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    t.port = port;
  }
  if (host.empty()) return std::nullopt;
  t.host = std::string(host);
  return t;
}

class HttplibOutbound final : public Outbound {
 public:
  explicit HttplibOutbound(OutboundSettings settings) : settings_(std::move(settings)) {}

  Result<OutboundAnswer> send(const OutboundRequest& request) override {
    const auto target = parse_url(request.url);
    if (!target) return fail("outbound: not an http or https URL");
    std::unique_ptr<httplib::ClientImpl> client;
    if (target->tls) {
      auto tls = std::make_unique<httplib::SSLClient>(target->host, target->port);
      // Checks the chain and that the certificate names the host.
      tls->enable_server_certificate_verification(true);
      if (!settings_.ca_file.empty()) tls->set_ca_cert_path(settings_.ca_file);
      client = std::move(tls);
    } else {
      client = std::make_unique<httplib::ClientImpl>(target->host, target->port);
    }
    // A redirect goes back to the caller as the answer, so the request and its headers are not
    // sent on to another address.
    client->set_follow_location(false);
    client->set_keep_alive(false);
    client->set_connection_timeout(settings_.connect_timeout);
    client->set_read_timeout(settings_.read_timeout);
    client->set_write_timeout(settings_.read_timeout);

    httplib::Request req;
    req.method = request.method;
    req.path = target->path;
    for (const auto& [name, value] : request.headers) req.set_header(name, value);
    // POST and PUT get a content type even when their body is empty; other methods only when they
    // have one.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      req.body = request.body;
      req.set_header("Content-Type", request.content_type.empty() ? "application/octet-stream" : request.content_type);
    }
    std::string body;
    bool too_large = false;
    req.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
      // Checked before appending, so the body held never exceeds the cap. With a cap of 1024 and
      // 1000 bytes held, 24 more fit and 25 end the transfer.
      if (body.size() + n > settings_.answer_cap) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client->send(req, res, error);
    // Must come before the test of sent: stopping the receiver makes the send fail too, and the
    // caller would get a general error instead of the reason. Both texts name the host only, not
    // the path or query.
    if (too_large) return fail("outbound: the answer of " + target->host + " is larger than allowed");
    if (!sent) return fail("outbound: no answer from " + target->host + ": " + httplib::to_string(error));
    OutboundAnswer answer;
    answer.status = res.status;
    answer.body = std::move(body);
    for (const auto& [name, value] : res.headers) {
      // Names are put in lower case so that callers can look them up in one spelling. A header
      // sent several times stays several entries.
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      answer.headers.emplace_back(std::move(lower), value);
    }
    return answer;
  }

 private:
  OutboundSettings settings_;
};

}  // namespace

std::unique_ptr<Outbound> make_outbound_client(OutboundSettings settings) {
  return std::make_unique<HttplibOutbound>(std::move(settings));
}

}  // namespace tessaryn::server::http
