#pragma once
// The composition of `serve`: the store the settings name, the services' routes over it, and the
// server's own /health. The one place that knows which services this program serves.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "server/http/routes.hpp"
#include "server/main/settings.hpp"
#include "server/store/store.hpp"

namespace tessaryn::server::cli {

// GET /health: 200 {"status":"ok"} whenever the listener answers at all.
http::HttpRoute health_route();

class Services {
 public:
  // Opens the store and binds the services' routes to it; the secrets are the deployment's.
  static Result<std::unique_ptr<Services>> open(const ServerSettings& settings, SecretString sync_token,
                                                SecretBytes server_key);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Every route the listener serves, /health among them.
  std::vector<http::HttpRoute> routes() const;
  // The listener's address once it is bound ("https://127.0.0.1:8443"), for the answers that
  // name this server when the settings give no public address.
  void listening_at(std::string url);

  struct Parts;

 private:
  explicit Services(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Why `serve` does not start when the database's server key check does not open under the key
// of `key_file`: what happened, and the setting that names the key file.
std::string server_key_mismatch_text(const std::string& key_file);

// The store at the settings' database URL, for the admin commands.
Result<std::unique_ptr<Store>> open_configured_store(std::string_view url);
Status restore_configured_store(std::string_view url, const std::string& backup_path);

}  // namespace tessaryn::server::cli
