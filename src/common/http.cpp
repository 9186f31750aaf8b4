#include "common/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace tessaryn::http {
namespace {

using Steady = std::chrono::steady_clock;

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool readable_file(const std::string& path) { return !path.empty() && ::access(path.c_str(), R_OK) == 0; }

// What one transfer needs inside libcurl's callbacks.
struct Transfer {
  const ClientOptions* options = nullptr;
  Response response;
  Steady::time_point last_activity = Steady::now();
  bool headers_started = false;
  bool stalled = false;
  curl_off_t last_dlnow = 0;
  curl_off_t last_ulnow = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->headers_started = true;
  t->last_activity = Steady::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer (100 Continue) came before; keep the final one only.
    t->response.headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->last_activity = Steady::now();
  t->response.body.append(data, n);
  return n;
}

// libcurl calls this at least about once a second, also while nothing arrives. Any byte moved in
// either direction restarts the wait; a wait longer than its limit aborts the transfer. This
// times each wait in milliseconds and tells the header wait from the body waits, which the
// low-speed options (whole seconds, an averaged rate) cannot.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Steady::now();
  if (dlnow != t->last_dlnow || ulnow != t->last_ulnow) {
    t->last_dlnow = dlnow;
    t->last_ulnow = ulnow;
    t->last_activity = now;
    return 0;
  }
  const auto limit = t->headers_started ? t->options->body_timeout : t->options->header_timeout;
  if (now - t->last_activity > limit) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// The failure's meaning in our own words. curl_easy_strerror and the error buffer are never used:
// their texts can quote the host or the whole URL.
Error describe(CURLcode code, bool stalled) {
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      if (stalled) return Error(kTimedOut);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      return Error(kTimedOut);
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
      return Error(kConnectionLost);
    default:
      break;
  }
  return fmt::format("network: request failed (curl {})", static_cast<int>(code));
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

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

Result<Client> Client::create(ClientOptions options, const EnvLookup& env) {
  if (!curl_ready()) return fail(Error(kClientUnavailable));
  if (!options.ca_file) {
    std::optional<std::string> from_env = env("TESSARYN_CA_FILE");
    if (from_env && !from_env->empty()) options.ca_file = std::move(from_env);
  }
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

Result<Response> Client::send(const Request& request) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Error(kClientUnavailable));
  CURL* c = easy.get();
  Transfer transfer;
  transfer.options = &options_;

  // libcurl keeps its own copy of the URL (and of the header lines), which it frees unwiped;
  // ours stay in wiping buffers.
  curl_easy_setopt(c, CURLOPT_URL, request.url.data());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy from the environment
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());

  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.header_timeout.count()));
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const std::string& method = request.method;
  const bool sends_body = method == "POST" || method == "PUT" || method == "PATCH" || !request.body.empty();
  if (method == "HEAD") {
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
    std::string line = h.name + ": " + std::string(h.value.data(), h.value.size());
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
  const CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return fail(describe(code, transfer.stalled));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

Client build_http_client() {
  Result<Client> client = Client::create();
  if (!client) {
    std::fprintf(stderr, "cannot build the download HTTP client: %s\n", client.error().c_str());
    std::abort();
  }
  return std::move(*client);
}

}  // namespace tessaryn::http
