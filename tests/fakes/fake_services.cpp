#include "fakes/fake_services.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <strings.h>

namespace tessaryn::fakes {

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return {};
}

void ScriptedEndpoint::script(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

void ScriptedEndpoint::set_default(FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  default_ = std::move(answer);
}

std::vector<RecordedRequest> ScriptedEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedEndpoint::serve(const httplib::Request& request, httplib::Response& response) {
  FakeAnswer answer;
  {
    std::lock_guard lock(mutex_);
    RecordedRequest& r = requests_.emplace_back();
    r.method = request.method;
    r.path = request.path;
    r.body = request.body;
    r.headers.insert(request.headers.begin(), request.headers.end());
    if (script_.empty()) {
      answer = default_;
    } else {
      answer = std::move(script_.front());
      script_.pop_front();
    }
  }
  response.status = answer.status;
  response.set_content(answer.body, answer.content_type);
}

FakeServices::FakeServices(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::https) {
    tls_ = std::make_unique<TestTls>();
    server_ = std::make_unique<httplib::SSLServer>(tls_->cert_file().c_str(), tls_->key_file().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake services: server setup failed");
  // One request per connection: nothing lingers in keep-alive when the fakes stop.
  server_->set_keep_alive_max_count(1);
  install_telegram();
  install_key_service();
  install_probe();

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake services: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is only safe once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServices::~FakeServices() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeServices::origin() const {
  return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::map<std::string, std::string> FakeServices::environment() const {
  std::map<std::string, std::string> env{{"TESSARYN_TELEGRAM_URL", telegram_url()},
                                         {"TESSARYN_KEY_SERVICE_URL", key_service_url()}};
  if (tls_) env["TESSARYN_CA_FILE"] = tls_->ca_file();
  return env;
}

bool FakeServices::wait_for_stop(int ms) {
  std::unique_lock lock(stop_mutex_);
  return stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void FakeServices::install_telegram() {
  server_->Post(R"(/telegram/bot([^/]+)/sendMessage)", [this](const httplib::Request& req, httplib::Response& res) {
    telegram_.send_message.serve(req, res);
  });
}

void FakeServices::install_key_service() {
  server_->Get("/keys/client-context", [this](const httplib::Request& req, httplib::Response& res) {
    key_service_.client_context.serve(req, res);
  });
}

void FakeServices::install_probe() {
  auto record = [this](const httplib::Request& req, httplib::Response& res) { probe_.record.serve(req, res); };
  server_->Get("/probe/record", record);
  server_->Post("/probe/record", record);
  server_->Put("/probe/record", record);
  server_->Patch("/probe/record", record);
  server_->Delete("/probe/record", record);

  server_->Get("/probe/redirect",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/probe/record"); });

  // GET /probe/bytes?n=N: a body of exactly N bytes, with its length announced.
  server_->Get("/probe/bytes", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'b'), "application/octet-stream");
  });

  server_->Get("/probe/stall-headers", [this](const httplib::Request&, httplib::Response& res) {
    wait_for_stop(60'000);
    res.status = 200;
  });

  server_->Get("/probe/stall-body", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [this](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("partial", 7);
      wait_for_stop(60'000);
      return false;
    });
  });

  server_->Get("/probe/slow-body", [this](const httplib::Request& req, httplib::Response& res) {
    const int chunks = std::stoi(req.get_param_value("chunks"));
    const int gap_ms = std::stoi(req.get_param_value("gap_ms"));
    res.set_chunked_content_provider(
        "text/plain", [this, chunks, gap_ms, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
          if (sent == chunks) {
            sink.done();
            return true;
          }
          if (sent > 0 && wait_for_stop(gap_ms)) return false;
          ++sent;
          return sink.write("chunk\n", 6);
        });
  });
}

int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("closed_loopback_port: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("closed_loopback_port: bind");
  return ntohs(addr.sin_port);
}

}  // namespace tessaryn::fakes
