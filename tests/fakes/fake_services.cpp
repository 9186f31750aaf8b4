#include "fakes/fake_services.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/encoding.hpp"
#include "fakes/server_routes.hpp"
#include "fakes/sync_fake.hpp"
#include "fakes/totp.hpp"
#include "server/http/outbound_client.hpp"
#include "server/updates/update_host.hpp"

namespace tessaryn::fakes {
namespace {

using Json = nlohmann::json;

// HTTP header names compare without regard to case. The sizes must be equal first, because
// strncasecmp looks at a.size() characters of both views, and a shorter b would be read past its
// end.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_token(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own refusal.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// Runs when an answer is scripted, so that a bad header throws in the test that wrote it and not
// later on a server thread, while some request is being answered.
void check_headers(const FakeAnswer& answer) {
  for (const auto& [name, value] : answer.headers) {
    if (!is_token(name)) throw std::invalid_argument("fake answer: header name is not a token");
    // The explicit length 3 is what puts the NUL into the searched set. A view made from the bare
    // literal would end before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw std::invalid_argument("fake answer: header value holds CR, LF or NUL");
  }
}

// The fakes' exposure proxy marks its requests to the public API's stand-in with this header, so
// they are kept apart from what the program sent.
constexpr const char* kUpstreamMarker = "X-Fakes-Upstream";

// A decorator that owns the real client and hands its results back unchanged. The marker it adds
// is what record looks for when it picks a log.
class MarkedOutbound final : public server::Outbound {
 public:
  explicit MarkedOutbound(std::unique_ptr<server::Outbound> inner) : inner_(std::move(inner)) {}
  Result<server::OutboundAnswer> send(const server::OutboundRequest& request) override {
    // The request comes in as const and belongs to the caller, so the extra header goes on a copy.
    server::OutboundRequest marked = request;
    marked.headers.emplace_back(kUpstreamMarker, "exposure-proxy");
    return inner_->send(marked);
  }

 private:
  std::unique_ptr<server::Outbound> inner_;
};

// Patterns come in three forms: exact, a trailing "*", or one "{}" that stands for a single
// non-empty path segment or part of one. For "/telegram/bot{}/sendMessage" and the path
// "/telegram/bot123/sendMessage", before has 13 characters and after 12, the path has 28, and the
// hole is "123".
bool route_matches(std::string_view pattern, std::string_view path) {
  // A trailing "*" takes any rest.
  if (!pattern.empty() && pattern.back() == '*') return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  const auto hole = pattern.find("{}");
  if (hole == std::string_view::npos) return pattern == path;
  const std::string_view before = pattern.substr(0, hole), after = pattern.substr(hole + 2);
  // The "<=" refuses an empty hole and also keeps before and after from overlapping in a short
  // path. It has to come first, since the last substr would otherwise start beyond the end of the
  // path.
  if (path.size() <= before.size() + after.size() || path.substr(0, before.size()) != before ||
      path.substr(path.size() - after.size()) != after)
    return false;
  return path.substr(before.size(), path.size() - before.size() - after.size()).find('/') == std::string_view::npos;
}

// A missing parameter, a malformed one and one that does not fit T all come back as nullopt, so
// callers give the same 400 for each.
template <typename T>
std::optional<T> number_param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  const std::string text = req.get_param_value(name);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" would parse as 12. Asking for
  // the end of the text as well refuses it. Overflow is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void answer_json(httplib::Response& res, const Json& value, int status = 200) {
  res.status = status;
  // Recorded bodies may hold bytes that are not UTF-8, on which a plain dump throws. With the
  // replace handler they come out as replacement characters and the log can still be read.
  res.set_content(value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// An answer as the control route takes it: {status, body, content_type, headers (an object, or
// a list of [name, value]), body_size, delay_ms, stall_after_headers, chunked,
// stall_after_body_bytes, trickle_ms}, all optional.
FakeAnswer answer_from_json(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("answer must be an object");
  FakeAnswer a;
  // value() gives the default only when the key is absent. A key of the wrong type throws, which
  // control turns into a 400.
  a.status = j.value("status", 200);
  if (a.status < 100 || a.status > 999) throw std::invalid_argument("status must be 100…999");
  a.body = j.value("body", std::string());
  a.content_type = j.value("content_type", a.content_type);
  if (j.contains("headers")) {
    // Operator[] on a const object needs an existing key, so contains must be asked first. The
    // object form can name each header once, while the list form can repeat a name and keeps the
    // order.
    const Json& h = j["headers"];
    if (h.is_object()) {
      for (const auto& [name, value] : h.items()) a.headers.emplace_back(name, value.get<std::string>());
    } else if (h.is_array()) {
      for (const Json& pair : h) {
        if (!pair.is_array() || pair.size() != 2) throw std::invalid_argument("headers: [name, value] pairs");
        a.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    } else {
      throw std::invalid_argument("headers must be an object or a list of pairs");
    }
  }
  // body_size stays unset when absent, which differs from 0: unset means that body is sent, and 0
  // means an empty generated body that overrides it.
  if (j.contains("body_size")) {
    // The parser gives non-negative integers the unsigned type, so this refuses -1, 1.0 and "1"
    // alike, before get could convert a negative number into a huge length.
    if (!j["body_size"].is_number_unsigned()) throw std::invalid_argument("body_size must be a count of bytes");
    a.body_size = j["body_size"].get<std::uint64_t>();
  }
  a.delay_ms = j.value("delay_ms", 0);
  if (a.delay_ms < 0) throw std::invalid_argument("delay_ms must not be negative");
  a.stall_after_headers = j.value("stall_after_headers", false);
  a.chunked = j.value("chunked", false);
  a.trickle_ms = j.value("trickle_ms", 0);
  if (a.trickle_ms < 0) throw std::invalid_argument("trickle_ms must not be negative");
  if (j.contains("stall_after_body_bytes")) {
    if (!j["stall_after_body_bytes"].is_number_unsigned())
      throw std::invalid_argument("stall_after_body_bytes must be a count of bytes");
    a.stall_after_body_bytes = j["stall_after_body_bytes"].get<std::uint64_t>();
  }
  return a;
}

Json request_to_json(const RecordedRequest& r) {
  // Starting from an array makes a request without headers show [] and not null, and makes
  // push_back add [name, value] pairs. Pairs keep repeated header names, which an object would
  // merge.
  Json headers = Json::array();
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  return {{"method", r.method}, {"path", r.path},  {"query", r.query},
          {"headers", headers}, {"body", r.body}, {"at_ms", r.at_ms}};
}

}  // namespace

FakeAnswer json_answer(int status, const Json& body) { return {status, body.dump()}; }
FakeAnswer error_answer(int status, std::string_view error) { return json_answer(status, Json{{"error", error}}); }

// Gives the first value whose name matches in any case. An absent header and an empty one both
// give an empty string, so callers cannot tell them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return {};
}

void ScriptedEndpoint::script(FakeAnswer answer) {
  // The check stands before the lock and the push, so a refused answer leaves the queue as it was.
  check_headers(answer);
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

void ScriptedEndpoint::set_default(FakeAnswer answer) {
  check_headers(answer);
  std::lock_guard lock(mutex_);
  default_ = std::move(answer);
  default_set_ = true;
}

std::vector<RecordedRequest> ScriptedEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// For endpoints that have a real handler behind them: nullopt tells the caller to go on to it.
// Queued answers are used up one per request, in order, and then the default stands in, but only
// if set_default was called. The request is logged in each case.
std::optional<FakeAnswer> ScriptedEndpoint::scripted(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (!script_.empty()) {
    FakeAnswer next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  if (default_set_) return default_;
  return std::nullopt;
}

// Unlike scripted, this has an answer for every request: once the queue is empty it returns
// default_, whether or not a test has set it.
FakeAnswer ScriptedEndpoint::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  if (script_.empty()) return default_;
  FakeAnswer next = std::move(script_.front());
  script_.pop_front();
  return next;
}

// The order here matters. The sync fake exists before the routes, because the key service is
// attached to its store. The routes are complete before the listening thread starts, since
// dispatch reads them without a lock. The port is bound before origin() is used.
FakeServices::FakeServices(Scheme scheme) : scheme_(scheme), sync_(std::make_unique<SyncFake>()) {
  if (scheme == Scheme::https) {
    tls_ = std::make_unique<TestTls>();
    server_ = std::make_unique<httplib::SSLServer>(tls_->cert_file().c_str(), tls_->key_file().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // An SSL server whose certificate or key could not be loaded is still constructed, and only
  // is_valid tells.
  if (!server_->is_valid()) throw std::runtime_error("fake services: server setup failed");
  // One request per connection: nothing lingers in keep-alive when the fakes stop. Stalled
  // answers hold a thread each until then, so there are plenty.
  server_->set_keep_alive_max_count(1);
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // dispatch takes the first route that matches, so where patterns overlap, the order of
  // registration decides.
  install_telegram();
  install_key_service();
  install_update_host();
  install_probe();
  install_range();
  install_exposure();
  install_sync();
  // Every request comes through one dispatch, so each is logged and may be scripted before a
  // service's own handler sees it.
  const auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", all);
  server_->Post(".*", all);
  server_->Put(".*", all);
  server_->Patch(".*", all);
  server_->Delete(".*", all);
  server_->Options(".*", all);

  // The system picks a free port, so several instances can run side by side. From here on port_,
  // and with it origin(), can be used.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake services: cannot bind 127.0.0.1");
  // The proxy's road to /breach/v3 on this very server, over the same scheme and test CA.
  exposure_proxy_->breach_url = origin() + "/breach";
  // install_exposure has already passed this same settings object to the proxy's routes. It is
  // completed only now because its URL needs the bound port, and it must be complete before the
  // first request can arrive.
  server::http::OutboundSettings upstream;
  upstream.ca_file = ca_file();
  exposure_proxy_->outbound = std::make_shared<MarkedOutbound>(server::http::make_outbound_client(upstream));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is only safe once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Raising the stop flag must come before stopping the server. The listening thread ends only after
// its workers have finished, and a worker in a stalled answer finishes only when wait_for_stop
// returns; in the other order the join would hang.
FakeServices::~FakeServices() {
  {
    // Setting the flag under the mutex closes the gap between a waiter's test of stopping_ and its
    // going to sleep, in which the notification would be lost.
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  sync_->stop();
  server_->stop();
  thread_.join();
}

std::string FakeServices::origin() const {
  return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// An unknown name throws, so a misspelt service fails in the test at once and not as a 404 later.
std::string FakeServices::service_url(std::string_view name) const {
  for (const auto& s : kServicePrefixes)
    if (s.name == name) return origin() + std::string(s.prefix);
  throw std::invalid_argument("fake services: no service " + std::string(name));
}

// Builds the variables that point the program under test at these fakes. Services without a
// variable are left out, and an origin_only service gets the bare origin without its prefix. The
// CA file is named only under HTTPS, where the program has to accept the test certificate.
std::map<std::string, std::string> FakeServices::environment() const {
  std::map<std::string, std::string> env;
  for (const auto& s : kServicePrefixes)
    if (!s.variable.empty()) env[std::string(s.variable)] = origin() + std::string(s.origin_only ? "" : s.prefix);
  if (tls_) env["TESSARYN_CA_FILE"] = tls_->ca_file();
  env["TESSARYN_SYNC_TOKEN"] = std::string(SyncFake::kDefaultSyncToken);
  return env;
}

void FakeServices::script(std::string method, std::string path, FakeAnswer answer, int times) {
  // take_scripted counts down and erases an entry when it reaches exactly 0. An entry starting at
  // 0 would go to -1 and go on answering.
  if (times < 1) throw std::invalid_argument("fake services: times must be at least 1");
  check_headers(answer);
  std::lock_guard lock(mutex_);
  // The answer is held as a shared constant, so one scripted for many requests is stored once, and
  // a response still being sent keeps it alive after its entry is gone.
  scripted_.push_back(
      {std::move(method), std::move(path), std::make_shared<const FakeAnswer>(std::move(answer)), times});
}

std::vector<RecordedRequest> FakeServices::requests() const {
  // The lock covers the copy, so the caller gets a snapshot that later requests do not change.
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedRequest> FakeServices::upstream_requests() const {
  std::lock_guard lock(mutex_);
  return upstream_log_;
}

// Returns true if the fakes are stopping and false if the time ran out first. With 0 it does not
// wait and just reads the flag, which is how the sync handler is told to give up. The predicate
// also covers spurious wake-ups and a stop that came before the call.
bool FakeServices::wait_for_stop(int ms) {
  std::unique_lock lock(stop_mutex_);
  return stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Blocks until the destructor raises the flag. A handler that calls this holds one worker thread
// for all that time.
void FakeServices::wait_for_stop() {
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait(lock, [this] { return stopping_; });
}

// Takes no lock, since the install methods call it from the constructor before any request is
// served.
void FakeServices::route(std::string method, std::string path, Handler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

// Makes the test's view of a request, adds it to the right log and returns it, so that handlers
// work from the same data and the same time that the test will see.
RecordedRequest FakeServices::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  // The path as sent (percent-escapes kept), so a test sees exactly what the client wrote.
  const auto q = req.target.find('?');
  // For "/range/ABCDE?x=1" the path is "/range/ABCDE" and the query "x=1". Without a "?", q is
  // npos and substr takes the whole target.
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.body = req.body;
  // Without the pseudo headers httplib adds for the connection's addresses.
  for (const auto& [name, value] : req.headers)
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
      r.headers.emplace(name, value);
  r.at_ms = clock_.now_ms();
  // Held only for the append. The proxy's own calls, known by their marker, go to upstream_log_,
  // so a test that counts the program's requests does not count them.
  std::lock_guard lock(mutex_);
  (req.has_header(kUpstreamMarker) ? upstream_log_ : log_).push_back(r);
  return r;
}

// The oldest entry that fits wins, so answers scripted for one path are given in the order they
// were added. Paths are compared exactly, as sent and without the query; "*" works here only as a
// method.
std::shared_ptr<const FakeAnswer> FakeServices::take_scripted(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(scripted_.begin(), scripted_.end(), [&](const Scripted& s) {
    return (s.method == "*" || s.method == method) && s.path == path;
  });
  if (it == scripted_.end()) return nullptr;
  // The pointer must be copied before the erase below, which destroys the entry and its hold on
  // the answer.
  std::shared_ptr<const FakeAnswer> answer = it->answer;
  if (--it->times == 0) scripted_.erase(it);
  return answer;
}

void FakeServices::dispatch(const httplib::Request& req, httplib::Response& res) {
  // Control requests return before record, so they do not show up in the log they are used to
  // read. Asking for the slash keeps a path that merely begins with the same letters out of
  // control.
  if (req.path == kControlPrefix || req.path.rfind(std::string(kControlPrefix) + "/", 0) == 0) return control(req, res);
  const RecordedRequest recorded = record(req);
  // A HEAD is routed as the GET it stands for.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  // A scripted answer takes the place of the handler altogether, so the service's state does not
  // change for that request.
  if (auto answer = take_scripted(method, recorded.path)) return write_answer(std::move(answer), res);
  for (const Route& r : routes_)
    if ((r.method == "*" || r.method == method) && route_matches(r.path, recorded.path))
      return r.handler(req, recorded, res);
  write_answer({404, R"({"error":"no fake answer"})"}, res);
}

// The test's remote control over HTTP, for drivers outside this process. Handlers throw on bad
// input, and the one catch below makes it a 400 with the message; a path or method that fits
// nothing gives a 404.
void FakeServices::control(const httplib::Request& req, httplib::Response& res) {
  const std::string what = req.path.substr(kControlPrefix.size());
  try {
    if (what == "/requests" && req.method == "GET") {
      Json all = Json::array();
      // requests() returns a copy, so the log is not locked while the JSON is built.
      for (const RecordedRequest& r : requests()) all.push_back(request_to_json(r));
      return answer_json(res, all);
    }
    if (what == "/script" && req.method == "POST") {
      const Json body = Json::parse(req.body);
      if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
        throw std::invalid_argument("expected {method?, path, answer, times?}");
      // Only path is required. Without method the entry fits any method, without answer it is an
      // empty 200, and without times it serves one request.
      script(body.value("method", std::string("*")), body["path"].get<std::string>(),
             answer_from_json(body.value("answer", Json::object())), body.value("times", 1));
      return answer_json(res, {{"ok", true}});
    }
    if (what == "/keys/vaults" && req.method == "POST") {
      const Json body = Json::parse(req.body);
      if (!body.is_object() || !body.contains("account_id") || !body["account_id"].is_string())
        throw std::invalid_argument("expected {account_id, vault_id?, server_key_share?, totp_secret?, devices?}");
      FakeKeyVault vault;
      vault.account_id = body["account_id"].get<std::string>();
      vault.vault_id = body.value("vault_id", std::string());
      vault.server_key_share = body.value("server_key_share", std::string());
      vault.server_share_version = body.value("server_share_version", 1u);
      vault.totp_secret = body.value("totp_secret", std::string());
      // Kept in a named variable because items() refers to the object it is called on. Called on
      // the temporary in the loop header, it could outlive it.
      const Json devices = body.value("devices", Json::object());
      for (const auto& [id, key] : devices.items()) vault.devices[id] = key.get<std::string>();
      key_service_.put_vault(std::move(vault));
      return answer_json(res, {{"ok", true}});
    }
    if (what == "/keys/recovery-codes" && req.method == "GET")
      return answer_json(res, {{"codes", key_service_.recovery_codes()}});
    // Cutting 5 characters leaves the second slash in place: "/sync/state" becomes "/state", the
    // form control_sync compares with.
    if (what.rfind("/sync/", 0) == 0) return control_sync(what.substr(5), req, res);
    if (what == "/usage" && req.method == "GET") {
      rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      // Seconds and microseconds are joined into milliseconds: 2 s and 500000 µs give 2000 + 500 =
      // 2500. It is the user time of the whole process since its start, so a test takes the
      // difference of two readings.
      const double user_ms =
          static_cast<double>(usage.ru_utime.tv_sec) * 1e3 + static_cast<double>(usage.ru_utime.tv_usec) / 1e3;
      return answer_json(res, {{"user_ms", user_ms}});
    }
    if (what == "/clock" && req.method == "GET") return answer_json(res, {{"now_ms", clock_.now_ms()}});
    if (what == "/clock" && req.method == "POST") {
      const Json body = Json::parse(req.body);
      // now_ms wins if both are given. A body that is not an object contains neither key and ends
      // in the error below.
      if (body.contains("now_ms")) {
        clock_.set_ms(body["now_ms"].get<std::int64_t>());
      } else if (body.contains("advance_ms")) {
        const auto ms = body["advance_ms"].get<std::int64_t>();
        if (ms < 0) throw std::invalid_argument("the clock only moves forward");
        clock_.advance_ms(ms);
      } else {
        throw std::invalid_argument("expected {advance_ms} or {now_ms}");
      }
      return answer_json(res, {{"now_ms", clock_.now_ms()}});
    }
    answer_json(res, {{"error", "no such control route"}}, 404);
  } catch (const std::exception& e) {
    // Parse and type errors of nlohmann are std::exceptions too.
    answer_json(res, {{"error", e.what()}}, 400);
  }
}

namespace {
// A scripted header replaces the answer's own of that name (Content-Type).
void put_scripted_headers(const FakeAnswer& answer, httplib::Response& res) {
  // Clearing and adding are two separate passes. Were each header erased and added in turn, a
  // second value of the same name, such as another Set-Cookie, would wipe out the first.
  std::set<std::string> replaced;
  for (const auto& [name, value] : answer.headers)
    if (replaced.insert(name).second) res.headers.erase(name);
  for (const auto& [name, value] : answer.headers) res.headers.emplace(name, value);
}
}  // namespace

void FakeServices::write_answer(std::shared_ptr<const FakeAnswer> answer, httplib::Response& res) {
  // A plain body of a mebibyte or more (a release, a large vault) is sent from the scripted answer
  // itself: copying it for every request would put the fake's own work in every timing.
  constexpr std::size_t kSentInPlace = std::size_t{1} << 20;
  const FakeAnswer& a = *answer;
  // The direct way below knows nothing of delays, stalls, chunks or generated bodies, so each of
  // them must be ruled out here. A new behaviour added to FakeAnswer has to join this list, or
  // large bodies would ignore it.
  const bool plain = a.delay_ms == 0 && !a.drop_after_headers && !a.chunked && !a.stall_after_body_bytes &&
                     a.trickle_ms == 0 && !a.stall_after_headers && !a.body_size;
  if (!plain || a.body.size() < kSentInPlace) return write_answer(a, res);
  res.status = a.status;
  // The lambda holds the shared pointer by value. It runs after this method has returned, when the
  // script entry may already be erased.
  res.set_content_provider(a.body.size(), a.content_type,
                           [answer](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                             return sink.write(answer->body.data() + offset, std::min(want, answer->body.size() - offset));
                           });
  put_scripted_headers(a, res);
}

// The cases exclude one another and are tried in this order: drop, then chunked, body stall or
// trickle, then header stall, then a generated body, then a plain one. So stall_after_headers has
// no effect on an answer that is also chunked.
void FakeServices::write_answer(const FakeAnswer& answer, httplib::Response& res) {
  // The delay waits on the stop signal and not in a plain sleep, so a long one does not hold up
  // the destructor. If the stop comes first, the client gets a 503.
  if (answer.delay_ms > 0 && wait_for_stop(answer.delay_ms)) {
    res.status = 503;
    return;
  }
  res.status = answer.status;
  // body_size, when set, overrides the size of body, even when it is 0.
  const std::uint64_t length = answer.body_size ? *answer.body_size : answer.body.size();
  if (answer.drop_after_headers) {
    // A provider for zero bytes would not be called and the answer would end normally. Promising
    // at least one byte makes httplib ask for it, and the false then breaks the connection after
    // the headers.
    res.set_content_provider(std::max<std::uint64_t>(length, 1), answer.content_type,
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  } else if (answer.chunked || answer.stall_after_body_bytes || answer.trickle_ms > 0) {
    // Pieces of at most 64 KiB; with a stall point, nothing beyond it. The provider runs after
    // this returns, so it keeps its own copy of the body.
    const auto body = std::make_shared<const std::string>(answer.body_size ? std::string() : answer.body);
    const bool generated = answer.body_size.has_value();
    // With a length of 100000 and a stall after 70000, stop_at is 70000: the pieces are 65536 and
    // 4464 bytes, and the next call stalls. A stall point beyond the length is cut to the length.
    const std::uint64_t stop_at = std::min(length, answer.stall_after_body_bytes.value_or(length));
    const bool stalls = answer.stall_after_body_bytes.has_value();
    const int trickle_ms = answer.trickle_ms;
    auto provide = [this, body, generated, stop_at, stalls, trickle_ms](std::size_t offset, httplib::DataSink& sink) {
      // Reached once everything up to stop_at is sent. A stalling answer holds the connection open
      // until the fakes stop and then fails it, so the client does not see a proper end. Otherwise
      // done() closes the chunked body.
      if (offset >= stop_at) {
        if (stalls) {
          wait_for_stop();
          return false;
        }
        sink.done();
        return true;
      }
      // The pause comes before every byte, the first included: 5 bytes at 20 ms take at least 100
      // ms. A stop during the pause breaks the answer off.
      if (trickle_ms > 0 && wait_for_stop(trickle_ms)) return false;
      char chunk[64 * 1024];
      const std::size_t piece = trickle_ms > 0 ? 1 : sizeof chunk;
      // The minimum is taken in 64 bits, and only the result, at most 64 KiB, is narrowed.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, stop_at - offset));
      // Bytes are chosen by their position in the whole body, so the content is the same however
      // it is cut into pieces.
      for (std::size_t i = 0; i < n; ++i) chunk[i] = generated ? generated_body_byte(offset + i) : (*body)[offset + i];
      return sink.write(chunk, n);
    };
    if (answer.chunked) {
      res.set_chunked_content_provider(answer.content_type, provide);
    } else {
      // The header promises the full length even when stop_at is lower, so the client knows that
      // bytes are missing. The wrapper only drops the size argument that the chunked form does not
      // have.
      res.set_content_provider(length, answer.content_type,
                               [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    }
  } else if (answer.stall_after_headers) {
    // Takes any arguments because the two setters below call their providers with different ones.
    const auto stall = [this](auto&&...) {
      wait_for_stop();
      return false;
    };
    // With a fixed length of 0 the provider would not be asked and the answer would be complete at
    // once. The chunked form still calls it, so an empty answer can stall too.
    if (length == 0) res.set_chunked_content_provider(answer.content_type, stall);
    else res.set_content_provider(length, answer.content_type, stall);
  } else if (answer.body_size && length > 0) {
    res.set_content_provider(length, answer.content_type,
                             [](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                               char chunk[64 * 1024];
                               // httplib may ask for the whole rest at once. Sending less is fine,
                               // since it calls again with the advanced offset. That way a huge
                               // body needs only this buffer.
                               const std::size_t n = std::min(want, sizeof chunk);
                               for (std::size_t i = 0; i < n; ++i) chunk[i] = generated_body_byte(offset + i);
                               return sink.write(chunk, n);
                             });
  } else {
    // (An empty generated body too: httplib never ends an answer whose provider has no bytes.)
    res.set_content(answer.body_size ? std::string() : answer.body, answer.content_type);
  }
  // Must come after the setters above, because they add a Content-Type that a scripted one has to
  // replace.
  put_scripted_headers(answer, res);
}

// The "{}" takes any bot token, so a test reads the token used from the path of the recorded
// request.
void FakeServices::install_telegram() {
  route("POST", "/telegram/bot{}/sendMessage",
        [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
          write_answer(telegram_.send_message.answer(r), res);
        });
}

void FakeServices::install_key_service() {
  // The key service works on the sync fake's store and on this object's messenger and clock, so a
  // change made through one service is seen by the other.
  key_service_.attach(sync_->store(), telegram_, &clock_);
  // The bootstrap at the key service is the sync service's own, over the one state.
  route("POST", "/keys/api/v1/device-authorization/devices/bootstrap",
        [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
          // The sync handler is given its own path for the same operation. The change is made on a
          // copy, so the log keeps the path the client really used.
          RecordedRequest as_sync = r;
          as_sync.path = "/sync/api/v1/device-authorization/devices/bootstrap";
          const SyncFake::Reply reply = sync_->handle(as_sync, r.at_ms, [this] { return wait_for_stop(0); });
          write_answer(reply.answer, res);
        });
  route("GET", "/keys/client-context", [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
    write_answer(key_service_.client_context.answer(r), res);
  });
  route("GET", "/keys/health", [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
    write_answer(key_service_.health.answer(r), res);
  });
  // The vault handlers get the time stored in the record, so what they decide agrees with the
  // at_ms a test reads in the log.
  route("POST", "/keys/api/v1/vaults/init", [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
    write_answer(key_service_.init(r.body, r.at_ms), res);
  });
  route("POST", "/keys/api/v1/vaults/name/check",
        [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
          write_answer(key_service_.name_check(r.body, r.at_ms), res);
        });
  route("POST", "/keys/api/v1/vaults/unlock/challenge",
        [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
          write_answer(key_service_.unlock_challenge(r.body, r.at_ms), res);
        });
  route("POST", "/keys/api/v1/vaults/unlock/release",
        [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
          write_answer(key_service_.release(r.body, r.at_ms), res);
        });
  route("POST", "/keys/api/v1/vaults/totp/replace",
        [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
          write_answer(key_service_.replace_totp(r.body, r.at_ms), res);
        });
  // The rest of the device side: the server's handlers, and the recovery kept here.
  route("*", "/keys/api/v1/device-authorization/*",
        [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
          // An empty result means that this path is not handled, and it gets the same 404 body as
          // a path without a route.
          auto answer = key_service_.device_side(r);
          write_answer(answer ? *answer : FakeAnswer{404, R"({"error":"no fake answer"})"}, res);
        });
}

UpdateHostFake::UpdateHostFake() {
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable string and
  // not a constant.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaryn-fake-shelf-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake services: cannot make the shelf folder");
  folder_ = pattern;
  // No key is known before the first publish, so the shelf starts without one and is replaced
  // later.
  shelf_ = std::make_shared<server::updates::Shelf>(folder_, std::nullopt);
  auto store = server::open_store("sqlite::memory:");
  if (!store) throw std::runtime_error("fake services: " + store.error());
  store_ = std::move(*store);
}

UpdateHostFake::~UpdateHostFake() {
  // The error code form does not throw on a file that cannot be removed; an exception leaving a
  // destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

Result<server::updates::ShelfManifest> UpdateHostFake::publish(const server::updates::PublishRequest& request,
                                                               const Ed25519PublicKey& key) {
  std::lock_guard lock(mutex_);
  auto published = server::updates::publish(folder_, key, request);
  // Only a successful publish under a new key needs a new shelf. The unset key differs from any
  // real one, so the first publish gets here too. Requests that already hold the old shelf keep it
  // alive through their shared pointer.
  if (published && key_ != key) {
    key_ = key;
    shelf_ = std::make_shared<server::updates::Shelf>(folder_, key_);
  }
  return published;
}

std::vector<server::Route> UpdateHostFake::routes(std::string origin) {
  auto settings = std::make_shared<server::updates::UpdateHostSettings>();
  {
    // The lock covers just the copy of the pointer, so a publish is not blocked while a download
    // is served.
    std::lock_guard lock(mutex_);
    settings->shelf = shelf_;
  }
  settings->public_url = [origin = std::move(origin)] { return origin + "/updates"; };
  return server::updates::update_routes(settings);
}

void FakeServices::install_update_host() {
  const auto serve = [this](const RecordedRequest& r, httplib::Response& res) {
    // The routes are built anew for each request, because a publish may have replaced the shelf
    // since the last one. A path the update host does not know gives a 404.
    std::optional<FakeAnswer> answer = serve_route(update_host_.routes(origin()), r, update_host_.store(), clock_.now_ms());
    write_answer(answer ? std::move(*answer) : error_answer(404, "not_found"), res);
  };
  route("GET", "/updates/downloads/{}", [this, serve](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
    // Only the extension package can be scripted at this endpoint. Without a script or default,
    // scripted gives nullopt and the real shelf answers, but the request has been logged there all
    // the same.
    if (r.path == "/updates/downloads/" + std::string(server::updates::kExtensionFile))
      if (auto answer = update_host_.extension_package.scripted(r)) return write_answer(*answer, res);
    serve(r, res);
  });
  // serve is captured by value, since the handlers live on after this method and its local
  // variables are gone.
  for (const char* path : {"/keys/version", "/sync/version"})
    route("GET", path, [serve](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) { serve(r, res); });
}

std::string sha1_upper_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("fake services: SHA-1 failed");
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The high half of each byte comes first: 0x5B gives "5B". The 20 bytes of a SHA-1 make 40
  // characters, which the tables below cut into prefix and suffix.
  for (unsigned int i = 0; i < length; ++i) out += {kDigits[digest[i] >> 4], kDigits[digest[i] & 0xF]};
  return out;
}

// For "password" the digest is 5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8: the key is "5BAA6" and
// the remaining 35 characters are stored with the count. Adding a password twice gives two lines.
void RangeFake::add_breached(std::string_view password, std::uint64_t count) {
  const std::string digest = sha1_upper_hex(password);
  std::lock_guard lock(mutex_);
  by_prefix_[digest.substr(0, 5)].emplace_back(digest.substr(5), count);
}

void RangeFake::set_delay_ms(int ms) {
  std::lock_guard lock(mutex_);
  delay_ms_ = ms;
}

// Builds the answer for one prefix: one "SUFFIX:COUNT" line per stored password, then padding
// lines with the count 0 if asked for. An unknown prefix is a 200 without entries, not an error.
// The padding is computed from the prefix, so the same request gives the same lines again.
FakeAnswer RangeFake::answer(std::string_view prefix, bool padding) const {
  const bool hex = prefix.size() == 5 && std::all_of(prefix.begin(), prefix.end(), [](unsigned char c) {
                     return std::isxdigit(c) != 0;
                   });
  if (!hex) return {400, "The hash prefix was not in a valid format", "text/plain"};
  std::string upper(prefix);
  // The table is keyed by upper case digests, so a lower case prefix must be raised to be found.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  FakeAnswer a{200, "", "text/plain"};
  std::lock_guard lock(mutex_);
  // The delay travels in the answer and is waited for in write_answer, so mutex_ is not held
  // meanwhile and other lookups go on.
  a.delay_ms = delay_ms_;
  if (auto it = by_prefix_.find(upper); it != by_prefix_.end())
    for (const auto& [suffix, count] : it->second) a.body += suffix + ":" + std::to_string(count) + "\r\n";
  // Padding: suffixes no password of the table has, from the prefix itself.
  if (padding)
    for (int i = 0; i < kPaddingLines; ++i)
      a.body += sha1_upper_hex("padding " + upper + std::to_string(i)).substr(5) + ":0\r\n";
  return a;
}

void FakeServices::install_range() {
  route("GET", "/range/{}", [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
    // The view points into the recorded path, which outlives this call. Add-Padding counts only
    // with the exact value "true", though its name may be in any case.
    write_answer(range_.answer(std::string_view(r.path).substr(std::string_view("/range/").size()),
                               r.header("Add-Padding") == "true"),
                 res);
  });
}

// Cut after 6 characters here, which leaves a suffix of 34. The address is hashed exactly as
// given, so a test must pass the spelling that the client hashes.
void ExposureFake::add_account(std::string_view email, std::vector<std::string> breaches) {
  const std::string digest = sha1_upper_hex(email);
  std::lock_guard lock(mutex_);
  by_prefix_[digest.substr(0, 6)].emplace_back(digest.substr(6), std::move(breaches));
}

void ExposureFake::add_breach(std::string_view name, std::string_view title) {
  const Json description = {{"Name", name},
                            {"Title", title},
                            {"Domain", std::string(name) + ".example"},
                            {"BreachDate", "2021-03-04"},
                            {"AddedDate", "2021-04-05T06:07:08Z"},
                            {"ModifiedDate", "2021-04-05T06:07:08Z"},
                            {"PwnCount", 1000},
                            {"Description", "A breach of the fakes."},
                            {"DataClasses", {"Email addresses", "Passwords"}},
                            {"IsVerified", true},
                            {"IsFabricated", false},
                            {"IsSensitive", false},
                            {"IsRetired", false},
                            {"IsSpamList", false},
                            {"IsMalware", false},
                            {"IsStealerLog", false}};
  std::lock_guard lock(mutex_);
  // Stored as finished text, so that breach can send it as it is. A second call with the same name
  // replaces the first.
  breaches_[std::string(name)] = description.dump();
}

void ExposureFake::set_delay_ms(int ms) {
  std::lock_guard lock(mutex_);
  delay_ms_ = ms;
}

// A valid prefix without accounts gives 200 with an empty list; only a malformed one is refused,
// and that refusal carries no delay.
FakeAnswer ExposureFake::range(std::string_view prefix) const {
  const bool hex = prefix.size() == 6 && std::all_of(prefix.begin(), prefix.end(), [](unsigned char c) {
                     return std::isxdigit(c) != 0;
                   });
  if (!hex) return {400, R"({"message":"The hash prefix was not in a valid format"})"};
  std::string upper(prefix);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json entries = Json::array();
  std::lock_guard lock(mutex_);
  if (auto it = by_prefix_.find(upper); it != by_prefix_.end())
    for (const auto& [suffix, names] : it->second) entries.push_back({{"hashSuffix", suffix}, {"websites", names}});
  FakeAnswer a{200, entries.dump()};
  a.delay_ms = delay_ms_;
  return a;
}

// An unknown name gives a 404 with an empty body, after the same delay as a hit.
FakeAnswer ExposureFake::breach(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = breaches_.find(std::string(name));
  FakeAnswer a = it == breaches_.end() ? FakeAnswer{404, ""} : FakeAnswer{200, it->second};
  a.delay_ms = delay_ms_;
  return a;
}

// Installs both ends of a breach lookup. The program calls the proxy's endpoints, and the proxy's
// outbound client calls back into this server at the public API's paths, where the marker sends
// those requests to upstream_log_.
void FakeServices::install_exposure() {
  // The public API's stand-in.
  const std::string base(ExposureFake::kPublicBase);
  const std::string range = base + "/breachedaccount/range/";
  const std::string breach = base + "/breach/";
  route("GET", range + "{}", [this, range](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
    // Any non-empty key is accepted; its value is not compared. A test that cares about the key
    // reads it from the recorded request.
    if (r.header("hibp-api-key").empty()) return write_answer({401, R"({"statusCode":401})"}, res);
    write_answer(exposure_.range(std::string_view(r.path).substr(range.size())), res);
  });
  route("GET", breach + "{}", [this, breach](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
    if (r.header("hibp-api-key").empty()) return write_answer({401, R"({"statusCode":401})"}, res);
    write_answer(exposure_.breach(std::string_view(r.path).substr(breach.size())), res);
  });
  // The maker's endpoints: the server's proxy, with the deployment's key. The fakes' clock stands
  // still, so a request window would never end: none is kept.
  exposure_proxy_ = std::make_shared<server::ExposureSettings>();
  exposure_proxy_->api_key = SecretString(ExposureFake::kProxyKey);
  exposure_proxy_->address_requests = 0;
  exposure_routes_ = server::exposure_routes(exposure_proxy_);
  route("GET", std::string(ExposureFake::kProxyBase) + "/*",
        [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
          // The proxy's own handlers run on the sync fake's store and the recorded time. If none
          // of them fits the path, the result is empty and a 404 follows.
          auto answer = serve_route(exposure_routes_, r, sync_->store(), r.at_ms);
          write_answer(answer ? std::move(*answer) : FakeAnswer{404, R"({"error":"no fake answer"})"}, res);
        });
}

void FakeServices::install_probe() {
  route("*", "/probe/record", [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
    write_answer(probe_.record.answer(r), res);
  });

  route("GET", "/probe/redirect", [](const httplib::Request&, const RecordedRequest&, httplib::Response& res) {
    // A client that follows the redirect leaves a second request in the log, at /probe/record; one
    // that does not leaves only this one.
    res.set_redirect("/probe/record");
  });

  route("GET", "/probe/stall-headers", [this](const httplib::Request&, const RecordedRequest&, httplib::Response& res) {
    // Nothing is sent before a handler returns, so the client sees no status line until the fakes
    // stop.
    wait_for_stop();
    res.status = 200;
  });

  route("GET", "/probe/stall-body", [this](const httplib::Request&, const RecordedRequest&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
      // The first call sends 7 bytes, so the next one comes with offset 7 and blocks. The client
      // has the headers and part of the body, but no end.
      if (offset == 0) return sink.write("partial", 7);
      wait_for_stop();
      return false;
    });
  });

  route("GET", "/probe/slow-body", [this](const httplib::Request& req, const RecordedRequest&, httplib::Response& res) {
    const auto chunks = number_param<int>(req, "chunks");
    const auto gap_ms = number_param<int>(req, "gap_ms");
    if (!chunks || !gap_ms || *chunks < 0 || *gap_ms < 0) return write_answer({400, R"({"error":"chunks, gap_ms"})"}, res);
    res.set_chunked_content_provider(
        "text/plain", [this, chunks = *chunks, gap_ms = *gap_ms, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
          // Tested before the pause, so there is no gap after the last chunk, and chunks=0 ends at
          // once.
          if (sent == chunks) {
            sink.done();
            return true;
          }
          // Gaps lie only between chunks: 3 chunks with a gap of 100 ms take about 200 ms. The
          // count is kept in the lambda, so every response has its own.
          if (sent > 0 && wait_for_stop(gap_ms)) return false;
          ++sent;
          return sink.write("chunk\n", 6);
        });
  });

  route("GET", "/probe/bytes", [this](const httplib::Request& req, const RecordedRequest&, httplib::Response& res) {
    const auto n = number_param<std::uint64_t>(req, "n");
    if (!n) return write_answer({400, R"({"error":"n"})"}, res);
    FakeAnswer bytes{200, "", "application/octet-stream"};
    // Only the size is set and write_answer generates the bytes as they are sent, so a very large
    // n takes no memory for the body.
    bytes.body_size = *n;
    write_answer(bytes, res);
  });
}

void FakeServices::install_sync() {
  route("*", "/sync/api/*", [this](const httplib::Request&, const RecordedRequest& r, httplib::Response& res) {
    // The callback polls the stop flag without waiting, so that a request kept inside the sync
    // fake can be let go when the fakes shut down.
    SyncFake::Reply reply = sync_->handle(r, clock_.now_ms(), [this] { return wait_for_stop(0); });
    // The handler has already run when the connection is cut, so the client gets the headers but
    // no body and cannot tell the outcome.
    reply.answer.drop_after_headers = reply.drop;
    write_answer(reply.answer, res);
  });
}

// The sync service's control routes (README.md).
void FakeServices::control_sync(const std::string& what, const httplib::Request& req, httplib::Response& res) {
  if (what == "/state" && req.method == "GET") return answer_json(res, sync_->state_json());
  if (what == "/held" && req.method == "GET")
    return answer_json(res, {{"held", sync_->held(req.get_param_value("endpoint"))}});
  if (req.method != "POST") return answer_json(res, {{"error", "no such control route"}}, 404);
  // An empty body counts as {}, so that commands without arguments, such as /clear-faults, can be
  // posted bare. Exceptions from here on, including those of at() for a missing key, reach the
  // catch in control and become a 400.
  const Json body = Json::parse(req.body.empty() ? std::string("{}") : req.body);
  if (!body.is_object()) throw std::invalid_argument("expected an object");
  if (what == "/fault") {
    SyncFault fault;
    fault.kind = body.at("kind").get<std::string>();
    fault.times = body.value("times", 1);
    fault.status = body.value("status", 500);
    fault.body = body.value("body", std::string());
    fault.delay_ms = body.value("delay_ms", 0);
    fault.file_base64 = body.value("file_base64", std::string());
    sync_->add_fault(body.at("endpoint").get<std::string>(), std::move(fault));
    return answer_json(res, {{"ok", true}});
  }
  if (what == "/clear-faults") {
    sync_->clear_faults();
    return answer_json(res, {{"ok", true}});
  }
  if (what == "/release") {
    sync_->release_hold(body.at("endpoint").get<std::string>());
    return answer_json(res, {{"ok", true}});
  }
  if (what == "/options") {
    // The two options are independent, and one left out keeps its setting. A rollout also needs
    // vault_id; if that is missing, the 400 comes after bootstrap_open has been applied.
    if (body.contains("bootstrap_open")) sync_->set_bootstrap_open(body["bootstrap_open"].get<bool>());
    if (body.contains("account_id"))
      sync_->set_rollout(body.at("account_id").get<std::string>(), body.at("vault_id").get<std::string>(),
                         body.value("schema_v1_enabled", true), body.value("required_schema", 0u));
    return answer_json(res, {{"ok", true}});
  }
  if (what == "/seed") {
    // The secret, the file and the device are each optional and are seeded in this order. A later
    // part that throws leaves the earlier ones in place.
    const std::string account = body.at("account_id").get<std::string>();
    Json out = {{"ok", true}};
    if (body.contains("totp_secret_base64")) {
      std::vector<std::uint8_t> secret;
      if (!decode_base64(body["totp_secret_base64"].get<std::string>(), secret))
        throw std::invalid_argument("totp_secret_base64 is not Base64");
      sync_->seed_totp_secret(account, secret);
    }
    if (body.contains("file_base64")) {
      std::vector<std::uint8_t> bytes;
      if (!decode_base64(body["file_base64"].get<std::string>(), bytes))
        throw std::invalid_argument("file_base64 is not Base64");
      // The type of the default decides what value() returns, so the generation default is written
      // as a 64-bit number; a plain 1 would read it as an int.
      sync_->seed_file(account, body.at("vault_id").get<std::string>(), std::string(bytes.begin(), bytes.end()),
                       body.value("version_tag", std::string("v1")), body.value("generation", std::uint64_t{1}),
                       clock_.now_ms());
    }
    if (body.contains("device")) {
      const Json& d = body["device"];
      // The two tokens are made during seeding, so they are handed back in the answer for the test
      // to act as this device.
      auto [backup, device] = sync_->seed_device(
          account, body.at("vault_id").get<std::string>(),
          {d.at("device_id").get<std::string>(), d.value("device_name", std::string()),
           d.value("device_public_key", std::string()), d.value("platform", std::string()), false});
      out["backup_upload_token"] = backup;
      out["device_sync_token"] = device;
    }
    return answer_json(res, out);
  }
  answer_json(res, {{"error", "no such control route"}}, 404);
}

// Finds a port where a connection is refused, for tests of an unreachable service. The socket is
// bound but does not listen, and it is closed before the return, so the port is not reserved and
// should be used soon.
int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("closed_loopback_port: socket");
  // Zeroed, so the port is 0 and bind lets the system choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // getsockname runs only after a successful bind and overwrites addr with the port that was
  // chosen. The result is kept in ok so that the socket is closed on failure too, before the
  // throw.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("closed_loopback_port: bind");
  // The port is stored in network byte order and must be turned into the host's before it goes
  // into a URL.
  return ntohs(addr.sin_port);
}

}  // namespace tessaryn::fakes
