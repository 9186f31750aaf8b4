#pragma once
// In-process fakes of the outside services, for tests. One loopback server (127.0.0.1, an
// ephemeral port, plain HTTP or HTTPS with a throw-away CA) carries every fake, each under its own
// path prefix; a new fake is one more handler set installed in the constructor, not a new server.
//
//   /telegram/bot<token>/sendMessage   Telegram Bot API sendMessage
//   /keys/client-context               the key service's client context
//   /probe/...                         behaviours for testing the HTTP client itself
//
// Every endpoint records the requests it received and answers scripted answers in order, then its
// default answer.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "fakes/test_tls.hpp"

namespace tessaryn::fakes {

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct RecordedRequest {
  std::string method;
  std::string path;  // without the query
  std::string body;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string header(const std::string& name) const;  // first of that name (any case), or ""
};

class ScriptedEndpoint {
 public:
  explicit ScriptedEndpoint(FakeAnswer default_answer) : default_(std::move(default_answer)) {}

  void script(FakeAnswer answer);  // answered once, after the ones scripted before
  void set_default(FakeAnswer answer);
  std::vector<RecordedRequest> requests() const;

  // Records the request and writes the next answer; for the fakes' handlers.
  void serve(const httplib::Request& request, httplib::Response& response);

 private:
  mutable std::mutex mutex_;
  FakeAnswer default_;
  std::deque<FakeAnswer> script_;
  std::vector<RecordedRequest> requests_;
};

struct TelegramFake {
  // POST /telegram/bot<token>/sendMessage; by default {"ok":true,...} with status 200.
  ScriptedEndpoint send_message{{200, R"({"ok":true,"result":{"message_id":1}})"}};
};

struct KeyServiceFake {
  // GET /keys/client-context.
  ScriptedEndpoint client_context{{200, R"({"public_ip":"203.0.113.9"})"}};
};

// For the HTTP client's own tests:
//   any method /probe/record    a scripted endpoint (200, empty body, by default)
//   GET /probe/redirect         302 to /probe/record
//   GET /probe/stall-headers    never answers (until the fakes stop)
//   GET /probe/stall-body       headers and "partial", then nothing more
//   GET /probe/slow-body?chunks=N&gap_ms=M   N chunks of "chunk\n", M ms apart
struct ProbeFake {
  ScriptedEndpoint record{{200, ""}};
};

class FakeServices {
 public:
  enum class Scheme { http, https };
  explicit FakeServices(Scheme scheme = Scheme::http);
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  std::string origin() const;  // "http://127.0.0.1:<port>" or "https://…"
  std::string telegram_url() const { return origin() + "/telegram"; }
  std::string key_service_url() const { return origin() + "/keys"; }
  std::string probe_url() const { return origin() + "/probe"; }
  // The CA that signed the server's certificate; empty in plain HTTP.
  std::string ca_file() const { return tls_ ? tls_->ca_file() : std::string(); }

  // The TESSARYN_* variables that point the program at these fakes.
  std::map<std::string, std::string> environment() const;

  TelegramFake& telegram() { return telegram_; }
  KeyServiceFake& key_service() { return key_service_; }
  ProbeFake& probe() { return probe_; }

 private:
  void install_telegram();
  void install_key_service();
  void install_probe();
  // Waits until the fakes stop or `ms` pass; true when stopping.
  bool wait_for_stop(int ms);

  std::unique_ptr<TestTls> tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  Scheme scheme_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;

  TelegramFake telegram_;
  KeyServiceFake key_service_;
  ProbeFake probe_;
};

// A loopback port nothing listens on (bound once and released).
int closed_loopback_port();

}  // namespace tessaryn::fakes
