#pragma once
// The sync service's rules, as handlers under /sync/api/v1/: the authenticator binding, the two
// credentials, the vault's encrypted file (download, upload with its generation check and the
// schema rollout), the backups and the account's vault list, and the first device's bootstrap
// (served under the key service's path too, over the same state).
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secret.hpp"
#include "server/core/exchange.hpp"
#include "server/store/store.hpp"
#include "server/sync/accounts.hpp"
#include "server/sync/answer_cache.hpp"

namespace tessaryn::server {

struct SyncSettings {
  // The deployment's token every call but the bootstrap and the vault list carries (x-sync-token).
  SecretString sync_token;
  // 32 bytes: the key the authenticator secrets and other secrets at rest are sealed under.
  SecretBytes server_key;
  CodeRules codes{};
  // The largest upload body (a vault file as Base64 in JSON), and every other body's cap.
  std::size_t upload_cap = std::size_t{256} << 20;
  std::size_t small_cap = 64 * 1024;
  // The vault GET's answers of the vaults read lately (none: every GET reads and encodes the file).
  std::shared_ptr<AnswerCache> answers;
  // For tests: a later bootstrap of a vault that has devices is let through when this answers true.
  std::function<bool()> repeat_bootstrap_allowed;
};

std::vector<Route> sync_routes(std::shared_ptr<const SyncSettings> settings);

// The records the service writes (the program's sync client reads them).
nlohmann::json file_summary_json(const StoredFile& file);
nlohmann::json file_download_json(const StoredFile& file);
// file_download_json's dump, written without building the tree (the vault GET's answer).
std::string file_download_text(const StoredFile& file);
nlohmann::json backup_json(const StoredBackup& backup);
// Lower-case hex of the bytes' SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace tessaryn::server
