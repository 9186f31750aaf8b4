#pragma once
// A small blocking HTTP(S) client over libcurl, shared by every network user of the program.
//
// Fixed for every request: TLS peers and host names are always verified (the system roots, or the
// bundle named by ClientOptions::ca_file, or by TESSARYN_CA_FILE in the builds tests use); redirects
// are never followed; no cookies; no proxy taken from the environment; only https, and plain http
// only to a loopback host. Header names must be HTTP
// tokens and header values may not hold CR, LF or NUL: such a request is refused before anything
// is sent, so no caller's input can add a header or split the request.
//
// Time-outs: connecting (DNS, TCP, TLS), then the wait for the answer's headers, then each later
// wait for body data are limited one by one (30 s each by default), not the transfer as a whole,
// so a long download that keeps moving is never cut off. A caller may add a limit on the whole
// request (`total_timeout`) where its contract asks for one.
//
// Every call takes a cancellation token; cancelling it ends the call within a few tens of
// milliseconds wherever it waits (kCancelled), so a lock never waits on the network.
//
// Error texts name only what went wrong, never the address, a header value or a token: URLs can
// carry tokens. They begin with "network: " and are one of the constants below, so callers can
// map them. Failures of the exchange tell whether the answer had begun (its status line arrived).
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"

namespace tessaryn::http {

inline constexpr std::string_view kConnectionRefused = "network: connection refused";
inline constexpr std::string_view kConnectTimedOut = "network: timed out connecting";
inline constexpr std::string_view kTimedOutBeforeAnswer = "network: timed out before the answer";
inline constexpr std::string_view kTimedOutDuringBody = "network: timed out during the body";
inline constexpr std::string_view kConnectionLostBeforeAnswer = "network: connection lost before the answer";
inline constexpr std::string_view kConnectionLostDuringBody = "network: connection lost during the body";
inline constexpr std::string_view kBodyTooLarge = "network: answer too large";
inline constexpr std::string_view kCancelled = "network: cancelled";
inline constexpr std::string_view kTlsFailure = "network: TLS failure";
inline constexpr std::string_view kHostNotFound = "network: host not found";
inline constexpr std::string_view kInvalidAddress = "network: invalid address";
inline constexpr std::string_view kInvalidMethod = "network: invalid method";
inline constexpr std::string_view kInvalidHeader = "network: invalid header";
inline constexpr std::string_view kCaBundleUnavailable = "network: CA bundle unavailable";
inline constexpr std::string_view kClientUnavailable = "network: client unavailable";
// The address is a path without a host: the service's base address is a build setting left
// empty ("not configured") and no TESSARYN_*_URL variable sets it.
inline constexpr std::string_view kServiceNotConfigured = "network: service address not configured";
inline constexpr std::string_view kHttpsRequired = "network: https required (plain http only to this computer)";
// Any other failure: "network: request failed (curl <code>)".

// Whether a failed exchange broke off after its answer had begun (the status line arrived): a
// download tells an interrupted transfer from a server that never answered.
bool broke_off_during_body(std::string_view error);

// Whether a request may go to `url`: https to any host, http only to a loopback host (localhost,
// 127.0.0.0/8, 0.0.0.0, ::1), since anything else on the way could read or change a plain exchange. The
// address is read as libcurl reads it, so the host checked is the host contacted.
bool https_or_loopback(std::string_view url);

// Whether this build takes a CA bundle from TESSARYN_CA_FILE (the builds tests use: the fakes'
// own certificate authority). A build for users trusts the system's certificates alone.
bool ca_file_override_built() noexcept;
// The CA bundle TESSARYN_CA_FILE names when `honoured` and it is set and not empty.
std::optional<std::string> ca_file_from_environment(const EnvLookup& env, bool honoured = ca_file_override_built());

// The answer body a call takes unless it says otherwise.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;

struct Header {
  std::string name;
  WipedString value;  // may be a credential (an authorisation header)
};

struct Request {
  std::string method = "GET";
  SecretString url;  // may carry a token in its path
  std::vector<Header> headers;
  WipedString body;  // sent as is when non-empty, or always for POST/PUT/PATCH
  // The longest answer body taken. A longer one ends the call with kBodyTooLarge as soon as it
  // shows: at its announced length before any of it is read, else at the first byte beyond.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

// A status as a download's error reports it: "404 Not Found", the code and its standard reason
// phrase; a code without one is given alone ("599").
std::string status_text(long status);

// A POST of a JSON text with "Content-Type: application/json".
Request json_post(SecretString url, std::string_view json);

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // the final answer's, in order
  WipedString body;

  std::string_view body_text() const noexcept { return {body.data(), body.size()}; }
  // The first header of this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The body length the answer announces (Content-Length), when it gives one as a number.
  std::optional<std::uint64_t> content_length() const;
  bool success() const noexcept { return status >= 200 && status <= 299; }
};

// Makes room in `body` for the length `head` announces, when that is at most `cap`: the body
// is then taken without growing piece by piece.
void reserve_announced(WipedString& body, const Response& head, std::size_t cap);

// Where a streamed answer goes: first its status and headers (once, as soon as the final answer's
// header block is in: before the body cap looks at an announced length and before any body data),
// then the body piece by piece. An error from either ends the call, which then fails with that
// error, so a caller that refuses a status is never told about the size of that answer's body.
struct BodySink {
  std::function<Status(const Response& head)> head;  // may be left empty
  std::function<Status(std::string_view piece)> piece;
};

struct ClientOptions {
  // Connecting: DNS, TCP and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{30'000};
  // From the connection (or the last byte of the request sent) to the first header line.
  std::chrono::milliseconds header_timeout{30'000};
  // After the headers began: the longest wait for the next piece of data.
  std::chrono::milliseconds body_timeout{30'000};
  // Zero: no limit on the whole request.
  std::chrono::milliseconds total_timeout{0};
  // The CA bundle to trust instead of the system roots; unset: ca_file_from_environment.
  std::optional<std::string> ca_file;
};

class Client {
 public:
  // Fails with kCaBundleUnavailable when the chosen CA bundle cannot be read, kClientUnavailable
  // when libcurl cannot be initialised.
  static Result<Client> create(ClientOptions options = {}, const EnvLookup& env = process_environment);

  // One blocking exchange on a fresh connection, the whole body kept. Any status is an answer;
  // only a transport failure, a refused request, a cancel or a body over the cap is an error.
  Result<Response> send(const Request& request, const CancelToken& cancel) const;

  // The same with the body handed to `sink` as it arrives (downloads); the answer returned has
  // the status and headers and an empty body.
  Result<Response> send_streaming(const Request& request, const BodySink& sink, const CancelToken& cancel) const;

  const ClientOptions& options() const noexcept { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

// The client of the file downloads (update and extension packages): blocking, the default waits.
// The house rule of timing waits rather than the whole transfer holds here too, so large packages
// on slow links still arrive. A client that cannot be built ends the process. Tests pass shorter
// waits and their own environment (TESSARYN_CA_FILE).
Client build_http_client(ClientOptions options = {}, const EnvLookup& env = process_environment);

}  // namespace tessaryn::http
