#include "common/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/secret.hpp"
#include "common/utf8.hpp"

namespace tessaryn::http {
namespace {

using Steady = std::chrono::steady_clock;

bool curl_ready() {
  // libcurl's buffers hold the services' answers (tokens, key shares): they are zeroed when freed.
  static const bool ready =
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wiping_free, wiping_realloc, strdup, std::calloc) == CURLE_OK;
  return ready;
}

bool readable_file(const std::string& path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }

// How often a quiet transfer looks at its cancellation token and its waits. libcurl on its own
// only wakes about once a second when nothing arrives; a cancel must not wait that long.
constexpr int kWakeMs = 25;

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A method or header name: an HTTP token (no space, colon, control or separator).
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

// A header value: any byte but the controls (0-31 and 127); a tab is allowed and bytes from 128 up
// pass as they are. Refusing every control keeps a stored secret from bending the request.
bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// libcurl parses the URL itself, but reads it as a C string: a NUL would silently cut it short.
// Controls and spaces never belong in a URL we build.
bool is_plain_url(std::string_view url) {
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool loopback_host(const std::string& host) {
  if (ascii_iequals(host, "localhost")) return true;
  in_addr v4{};
  // 0.0.0.0 as a destination is this computer too (the sync settings take it as loopback).
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127 || v4.s_addr == 0;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inner = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

std::optional<long> status_of(std::string_view status_line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  const std::size_t space = status_line.find(' ');
  if (space == std::string_view::npos || status_line.size() < space + 4) return std::nullopt;
  long code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// What one transfer needs inside libcurl's callbacks. Every callback runs on the calling thread.
struct Transfer {
  const ClientOptions* options = nullptr;
  const Request* request = nullptr;
  const BodySink* sink = nullptr;
  const CancelToken* cancel = nullptr;
  bool head_request = false;

  Response head;  // status and headers; the body goes to the sink
  bool connected = false;
  bool headers_started = false;  // the final answer's status line (or an interim one) arrived
  bool head_delivered = false;
  std::size_t body_bytes = 0;
  Steady::time_point last_activity = Steady::now();
  curl_off_t last_dlnow = 0;
  curl_off_t last_ulnow = 0;

  // Why we ended the transfer ourselves.
  enum class Stop { none, cancelled, stalled, too_large, sink };
  Stop stop = Stop::none;
  Error sink_error;

  bool stopped() const noexcept { return stop != Stop::none; }

  void end_by_sink(Error error) {
    stop = Stop::sink;
    sink_error = std::move(error);
  }

  bool deliver_head() {
    head_delivered = true;
    if (!sink->head) return true;
    Status accepted = sink->head(head);
    if (!accepted) end_by_sink(std::move(accepted.error()));
    return static_cast<bool>(accepted);
  }

  // A cancel, or a wait longer than its limit, ends the transfer. Before the connection stands,
  // libcurl's own connect limit applies.
  bool should_stop() {
    if (stopped()) return true;
    if (cancel->cancelled()) {
      stop = Stop::cancelled;
      return true;
    }
    if (!connected) return false;
    const auto limit = headers_started ? options->body_timeout : options->header_timeout;
    if (Steady::now() - last_activity > limit) {
      stop = Stop::stalled;
      return true;
    }
    return false;
  }
};

int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Steady::now();
  return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->headers_started = true;
  t->last_activity = Steady::now();
  // Trailers after a chunked body are not part of the answer's head.
  if (t->head_delivered) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) came before; keep the final one only.
    t->head.headers.clear();
    t->head.status = status_of(line).value_or(0);
    return n;
  }
  if (line.empty()) {
    // The end of a header block. The final answer's head goes to the sink at once, so a caller
    // judges the status before anything else; then an answer announcing more than the cap is
    // refused before any of its body is read.
    const bool final_answer = t->head.status >= 200;
    if (!final_answer) return n;
    if (!t->deliver_head()) return 0;
    if (!t->head_request) {
      const std::optional<std::uint64_t> announced = t->head.content_length();
      if (announced && *announced > t->request->max_body_bytes) {
        t->stop = Transfer::Stop::too_large;
        return 0;
      }
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->stopped()) return 0;
  t->last_activity = Steady::now();
  if (!t->head_delivered && !t->deliver_head()) return 0;
  // body_bytes never exceeds the cap, so this cannot overflow.
  if (n > t->request->max_body_bytes - t->body_bytes) {
    t->stop = Transfer::Stop::too_large;
    return 0;
  }
  t->body_bytes += n;
  Status taken = t->sink->piece(std::string_view(data, n));
  if (!taken) {
    t->end_by_sink(std::move(taken.error()));
    return 0;
  }
  return n;
}

// libcurl calls this on every turn of the transfer, also while nothing arrives. Any byte moved in
// either direction restarts the wait. This times each wait in milliseconds and tells the header
// wait from the body waits, which the low-speed options (whole seconds, an averaged rate) cannot.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_dlnow || ulnow != t->last_ulnow) {
    t->last_dlnow = dlnow;
    t->last_ulnow = ulnow;
    t->last_activity = Steady::now();
  }
  return t->should_stop() ? 1 : 0;
}

// The failure's meaning in our own words. curl_easy_strerror and the error buffer are never used:
// their texts can quote the host or the whole URL.
Error describe(CURLcode code, const Transfer& t) {
  switch (t.stop) {
    case Transfer::Stop::cancelled:
      return Error(kCancelled);
    case Transfer::Stop::stalled:
      return Error(t.headers_started ? kTimedOutDuringBody : kTimedOutBeforeAnswer);
    case Transfer::Stop::too_large:
      return Error(kBodyTooLarge);
    case Transfer::Stop::sink:
      return t.sink_error;
    case Transfer::Stop::none:
      break;
  }
  const bool answered = t.headers_started;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.connected) return Error(kConnectTimedOut);
      return Error(answered ? kTimedOutDuringBody : kTimedOutBeforeAnswer);
    case CURLE_COULDNT_CONNECT:
      return Error(kConnectionRefused);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(kHostNotFound);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return Error(kTlsFailure);
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return Error(kCaBundleUnavailable);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(kInvalidAddress);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Error(answered ? kConnectionLostDuringBody : kConnectionLostBeforeAnswer);
    default:
      break;
  }
  return fmt::format("network: request failed (curl {})", static_cast<int>(code));
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Holds the easy handle in the multi handle for one transfer; removed before either is freed.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy), ok_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  bool ok() const noexcept { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_;
};

// Runs the transfer to its end, or until the transfer's own checks end it. Driving the multi
// interface ourselves (instead of curl_easy_perform) lets a quiet transfer wake every kWakeMs to
// look at its token.
CURLcode run(CURL* easy, Transfer& t) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  Attached attached(multi.get(), easy);
  if (!attached.ok()) return CURLE_OUT_OF_MEMORY;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
      if (message->msg == CURLMSG_DONE) return message->data.result;
    if (t.should_stop()) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_poll(multi.get(), nullptr, 0, kWakeMs, nullptr) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace

std::string status_text(long status) {
  // The reason phrases of RFC 9110 and the other codes in the IANA registry.
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", status, phrase);
  return std::to_string(status);
}

bool broke_off_during_body(std::string_view error) {
  return error == kConnectionLostDuringBody || error == kTimedOutDuringBody;
}

Request json_post(SecretString url, std::string_view json) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", WipedString("application/json")});
  request.body.assign(json.data(), json.size());
  return request;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  const std::optional<std::string_view> length = header("Content-Length");
  return length ? decimal(*length) : std::nullopt;
}

void reserve_announced(WipedString& body, const Response& head, std::size_t cap) {
  // Room for the whole body at once: growing a wiping buffer piece by piece copies and wipes it
  // again at every step. Never more than the call takes.
  if (const std::optional<std::uint64_t> length = head.content_length(); length && *length <= cap)
    body.reserve(static_cast<std::size_t>(*length));
}

namespace {

// Where a request's address stands: no error, kInvalidAddress (not a URL, or a scheme other than
// http and https), kServiceNotConfigured (a path alone: an empty base address) or kHttpsRequired.
std::optional<std::string_view> address_fault(std::string_view url) {
  if (url.empty() || url.front() == '/') return kServiceNotConfigured;
  if (!is_plain_url(url) || !curl_ready()) return kInvalidAddress;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return kInvalidAddress;
  // The address can carry a token (the Telegram bot's): our copy wipes itself; libcurl's own,
  // as for the request itself, is freed unwiped.
  const WipedString text(url.data(), url.size());
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return kInvalidAddress;
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<std::string_view> fault = kInvalidAddress;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view s(scheme);
    if (s == "https") fault = std::nullopt;
    else if (s == "http") fault = loopback_host(host) ? std::nullopt : std::optional<std::string_view>(kHttpsRequired);
  }
  curl_free(scheme);
  curl_free(host);
  return fault;
}

}  // namespace

bool https_or_loopback(std::string_view url) { return !address_fault(url); }

bool ca_file_override_built() noexcept {
#ifdef TESSARYN_CA_FILE_OVERRIDE
  return true;
#else
  return false;
#endif
}

std::optional<std::string> ca_file_from_environment(const EnvLookup& env, bool honoured) {
  if (!honoured) return std::nullopt;
  std::optional<std::string> from_env = env("TESSARYN_CA_FILE");
  if (!from_env || from_env->empty()) return std::nullopt;
  return from_env;
}

Result<Client> Client::create(ClientOptions options, const EnvLookup& env) {
  if (!curl_ready()) return fail(Error(kClientUnavailable));
  if (!options.ca_file) options.ca_file = ca_file_from_environment(env);
  if (options.ca_file) {
    if (!readable_file(*options.ca_file)) return fail(Error(kCaBundleUnavailable));
  } else {
    // The system roots: libcurl's compiled-in bundle or folder must be there to be loaded.
    std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
    if (!probe) return fail(Error(kClientUnavailable));
    char* bundle = nullptr;
    char* folder = nullptr;
    curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder);
    const bool have_bundle = bundle && readable_file(bundle);
    const bool have_folder = folder && ::access(folder, R_OK | X_OK) == 0;
    if (!have_bundle && !have_folder) return fail(Error(kCaBundleUnavailable));
  }
  return Client(std::move(options));
}

Result<Response> Client::send(const Request& request, const CancelToken& cancel) const {
  WipedString body;
  const BodySink keep{[&](const Response& head) -> Status {
                        reserve_announced(body, head, request.max_body_bytes);
                        return ok();
                      },
                      [&body](std::string_view piece) -> Status {
                        body.append(piece.data(), piece.size());
                        return ok();
                      }};
  Result<Response> answer = send_streaming(request, keep, cancel);
  if (answer) answer->body = std::move(body);
  return answer;
}

Result<Response> Client::send_streaming(const Request& request, const BodySink& sink, const CancelToken& cancel) const {
  // Everything the request is made of is checked before a connection is opened.
  if (!is_token(request.method)) return fail(Error(kInvalidMethod));
  for (const Header& h : request.headers)
    if (!is_token(h.name) || !is_header_value(std::string_view(h.value.data(), h.value.size())))
      return fail(Error(kInvalidHeader));
  if (const std::optional<std::string_view> fault = address_fault(request.url.view())) return fail(Error(*fault));
  if (cancel.cancelled()) return fail(Error(kCancelled));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Error(kClientUnavailable));
  CURL* c = easy.get();
  Transfer transfer;
  transfer.options = &options_;
  transfer.request = &request;
  transfer.sink = &sink;
  transfer.cancel = &cancel;
  transfer.head_request = request.method == "HEAD";

  // libcurl keeps its own copy of the URL (and of the header lines), which it frees unwiped;
  // ours stay in wiping buffers.
  curl_easy_setopt(c, CURLOPT_URL, request.url.data());
  // The path goes as built: removing "." and ".." segments would let a value placed in one
  // segment reach another resource of the service.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy from the environment
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());

  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // A body arrives in pieces of up to 64 KiB: a large download takes fewer calls and writes.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 65536L);

  const std::string& method = request.method;
  const bool sends_body = method == "POST" || method == "PUT" || method == "PATCH" || !request.body.empty();
  if (transfer.head_request) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!sends_body) {
    if (method == "GET")
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    else
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* raw_list = nullptr;
  bool has_content_type = false;
  auto add_header = [&raw_list](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (!next) return false;
    raw_list = next;
    return true;
  };
  bool headers_ok = true;
  for (const Header& h : request.headers) {
    if (ascii_iequals(h.name, "Content-Type")) has_content_type = true;
    // "Name:" would make libcurl drop the header; "Name;" is its spelling of an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + std::string(h.value.data(), h.value.size());
    headers_ok &= add_header(line);
    wipe_string(line);
  }
  // libcurl would label a body as a form; bytes without a stated type are just bytes, and an
  // empty body has no type.
  if (sends_body && !has_content_type)
    headers_ok &= add_header(request.body.empty() ? "Content-Type:" : "Content-Type: application/octet-stream");
  // No 100-continue round trip before large bodies.
  headers_ok &= add_header("Expect:");
  std::unique_ptr<curl_slist, ListDeleter> list(raw_list);
  if (!headers_ok) return fail(Error(kClientUnavailable));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  transfer.last_activity = Steady::now();
  const CURLcode code = run(c, transfer);
  if (code != CURLE_OK || transfer.stopped()) return fail(describe(code, transfer));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.head.status);
  if (!transfer.head_delivered && !transfer.deliver_head()) return fail(transfer.sink_error);
  return std::move(transfer.head);
}

Client build_http_client(ClientOptions options, const EnvLookup& env) {
  Result<Client> client = Client::create(std::move(options), env);
  if (!client) {
    std::fprintf(stderr, "cannot build the download HTTP client: %s\n", client.error().c_str());
    std::abort();
  }
  return std::move(*client);
}

}  // namespace tessaryn::http
