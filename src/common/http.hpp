#pragma once
// A small blocking HTTP(S) client over libcurl, shared by every network user of the program.
//
// Fixed for every request: TLS peers and host names are always verified (the system roots, or the
// bundle named by TESSARYN_CA_FILE / ClientOptions::ca_file); redirects are never followed; no
// cookies; no proxy taken from the environment; only http and https.
//
// Time-outs: the wait for the answer's headers and each later wait for body data are limited
// (30 s each by default), not the transfer as a whole, so a long download that keeps moving is
// never cut off. A caller may add a limit on the whole request (`total_timeout`) where its
// contract asks for one.
//
// Error texts name only what went wrong, never the address: URLs can carry tokens. They begin
// with "network: " and are one of the constants below, so callers can map them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn::http {

inline constexpr std::string_view kConnectionRefused = "network: connection refused";
inline constexpr std::string_view kTimedOut = "network: timed out";
inline constexpr std::string_view kTlsFailure = "network: TLS failure";
inline constexpr std::string_view kHostNotFound = "network: host not found";
inline constexpr std::string_view kConnectionLost = "network: connection lost";
inline constexpr std::string_view kInvalidAddress = "network: invalid address";
inline constexpr std::string_view kCaBundleUnavailable = "network: CA bundle unavailable";
inline constexpr std::string_view kClientUnavailable = "network: client unavailable";
// Any other failure: "network: request failed (curl <code>)".

struct Header {
  std::string name;
  WipedString value;  // may be a credential (an authorisation header)
};

struct Request {
  std::string method = "GET";
  SecretString url;  // may carry a token in its path
  std::vector<Header> headers;
  WipedString body;  // sent as is when non-empty, or always for POST/PUT/PATCH
};

// A POST of a JSON text with "Content-Type: application/json".
Request json_post(SecretString url, std::string_view json);

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // the final answer's, in order
  WipedString body;

  // The first header of this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  bool success() const noexcept { return status >= 200 && status <= 299; }
};

struct ClientOptions {
  // Connecting (DNS, TCP, TLS) and then waiting for the first header line: together at most this.
  std::chrono::milliseconds header_timeout{30'000};
  // After the headers began: the longest wait for the next piece of data.
  std::chrono::milliseconds body_timeout{30'000};
  // Zero: no limit on the whole request.
  std::chrono::milliseconds total_timeout{0};
  // The CA bundle to trust instead of the system roots; unset: TESSARYN_CA_FILE when set.
  std::optional<std::string> ca_file;
};

class Client {
 public:
  // Fails with kCaBundleUnavailable when the chosen CA bundle cannot be read, kClientUnavailable
  // when libcurl cannot be initialised.
  static Result<Client> create(ClientOptions options = {}, const EnvLookup& env = process_environment);

  // One blocking exchange on a fresh connection. Any status is an answer; only a transport
  // failure is an error.
  Result<Response> send(const Request& request) const;

  const ClientOptions& options() const noexcept { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

// The client of the file downloads (update and extension packages): blocking, the default waits.
// The house rule of timing waits rather than the whole transfer holds here too, so large packages
// on slow links still arrive. A client that cannot be built ends the process.
Client build_http_client();

}  // namespace tessaryn::http
