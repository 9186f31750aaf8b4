#include "server/main/services.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "release/signature.hpp"

#include "server/core/answer.hpp"
#include "server/exposure/exposure_service.hpp"
#include "server/http/outbound_client.hpp"
#include "server/keys/key_service.hpp"
#include "server/keys/recovery.hpp"
#include "server/main/offset_clock.hpp"
#include "server/sync/accounts.hpp"
#include "server/sync/sync_service.hpp"
#include "server/updates/update_host.hpp"

namespace tessaryn::server::cli {

http::HttpRoute health_route() {
  return {"GET", "/health", [](const Request&) { return json_response(200, {{"status", "ok"}}); }};
}

std::string server_key_mismatch_text(const std::string& key_file) {
  return fmt::format(
      "服务器密钥与数据库不符：数据库中的密文是用另一个服务器密钥加密的，服务器密钥文件 {} 中的密钥打不开它们，"
      "服务器没有启动。同一个数据库的所有服务器必须使用同一个服务器密钥文件：请把最先使用这个数据库的服务器的"
      "密钥文件复制过来，或把设置 server_key_file（--{}、{}）指向它",
      key_file, flag_of_setting("server_key_file"), environment_variable("server_key_file"));
}

// The services' state, kept for as long as their routes may run: the store, the context every
// handler is called with, and the routes bound to it.
struct Services::Parts {
  std::unique_ptr<Store> store;
  // The test setting's clock, when it is set.
  std::unique_ptr<Clock> clock;
  std::unique_ptr<Context> context;
  std::vector<http::HttpRoute> routes;
  // The listener's own address, once it is bound: the update host's default public address.
  std::mutex listener_mutex;
  std::string listener_url;
};

Services::Services(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Services::~Services() = default;

Result<std::unique_ptr<Services>> Services::open(const ServerSettings& settings, SecretString sync_token,
                                                 SecretBytes server_key) {
  auto parts = std::make_unique<Parts>();
  auto store = open_store(settings.database_url);
  if (!store) return fail(store.error());
  parts->store = std::move(*store);
  // Before a route is bound: a server whose key is not the deployment's would fail every sealed
  // value (authenticators, shares, approved devices' tokens) one request at a time.
  auto key_check = check_server_key(*parts->store, server_key, system_random());
  if (!key_check) return fail(fmt::format("无法在数据库中核对服务器密钥：{}", key_check.error()));
  if (*key_check == ServerKeyCheck::other_key) return fail(server_key_mismatch_text(settings.server_key_file));
  if (!settings.clock_offset_file.empty()) parts->clock = std::make_unique<OffsetFileClock>(settings.clock_offset_file);
  parts->context = std::make_unique<Context>(
      Context{*parts->store, parts->clock ? *parts->clock : system_clock(), system_random()});

  auto sync = std::make_shared<SyncSettings>();
  sync->sync_token = std::move(sync_token);
  sync->server_key = server_key.clone();
  // The answers of the vaults devices read most (each checked against the database per request).
  sync->answers = std::make_shared<AnswerCache>(std::size_t{128} << 20);
  auto keys = std::make_shared<KeySettings>();
  keys->server_key = std::move(server_key);
  // One client for every handler that reaches another service.
  const std::shared_ptr<Outbound> outbound = http::make_outbound_client();
  auto recovery = std::make_shared<RecoverySettings>();
  recovery->keys = keys;
  recovery->bot_token = settings.telegram_bot_token.clone();
  recovery->telegram_url = settings.telegram_url;
  recovery->outbound = outbound;

  // The exposure proxy is served either way: without a key it answers that it is off.
  auto exposure = std::make_shared<ExposureSettings>();
  if (settings.breach_api_key) {
    exposure->api_key = settings.breach_api_key->clone();
    exposure->outbound = outbound;
  }
  exposure->breach_url = settings.breach_url;

  std::vector<Route> routes = sync_routes(sync);
  for (Route& r : key_routes(keys)) routes.push_back(std::move(r));
  for (Route& r : exposure_routes(exposure)) routes.push_back(std::move(r));
  for (Route& r : recovery_routes(recovery)) routes.push_back(std::move(r));
  auto updates = std::make_shared<updates::UpdateHostSettings>();
  const auto key = settings.update_public_key.empty() ? update::built_in_update_key()
                                                      : update::parse_update_key(settings.update_public_key);
  // Why a file is not served is a warning: kept unless only errors are logged.
  updates::Shelf::Log shelf_log;
  if (settings.log_level < LogLevel::warn) shelf_log = [](std::string_view) {};
  updates->shelf = std::make_shared<updates::Shelf>(settings.updates_dir, key, std::move(shelf_log));
  if (!settings.updates_url.empty()) {
    updates->public_url = [url = settings.updates_url] { return url; };
  } else {
    updates->public_url = [p = parts.get()] {
      std::lock_guard lock(p->listener_mutex);
      return p->listener_url.empty() ? std::string() : p->listener_url + "/updates";
    };
  }
  for (Route& r : updates::update_routes(updates)) routes.push_back(std::move(r));
  parts->routes = http::bind_routes(routes, *parts->context);
  parts->routes.push_back(health_route());
  return std::unique_ptr<Services>(new Services(std::move(parts)));
}

std::vector<http::HttpRoute> Services::routes() const { return parts_->routes; }

void Services::listening_at(std::string url) {
  std::lock_guard lock(parts_->listener_mutex);
  parts_->listener_url = std::move(url);
}

Result<std::unique_ptr<Store>> open_configured_store(std::string_view url) { return open_store(url); }

Status restore_configured_store(std::string_view url, const std::string& backup_path) {
  return restore_store(url, backup_path);
}

}  // namespace tessaryn::server::cli
