#include "server/main/services.hpp"

#include <utility>

namespace tessaryn::server::cli {

http::HttpRoute health_route() {
  return {"GET", "/health", [](const Request&) {
            Response r;
            r.body = R"({"status":"ok"})";
            return r;
          }};
}

// The services' state, kept for as long as their routes may run.
struct Services::Parts {
  SecretString sync_token;
  SecretBytes server_key;
  std::vector<http::HttpRoute> routes;
};

Services::Services(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Services::~Services() = default;

Result<std::unique_ptr<Services>> Services::open(const ServerSettings& settings, SecretString sync_token,
                                                 SecretBytes server_key) {
  auto parts = std::make_unique<Parts>();
  parts->sync_token = std::move(sync_token);
  parts->server_key = std::move(server_key);
  parts->routes.push_back(health_route());
  return std::unique_ptr<Services>(new Services(std::move(parts)));
}

std::vector<http::HttpRoute> Services::routes() const { return parts_->routes; }

Result<std::unique_ptr<Store>> open_configured_store(std::string_view url) {
  return fail("此构建尚未接入存储");
}

Status restore_configured_store(std::string_view url, const std::string& backup_path) {
  return fail("此构建尚未接入存储");
}

}  // namespace tessaryn::server::cli
