#pragma once
// The sync service behind the fakes' /sync prefix (the program's base rule appends "/api", so its
// routes live under /sync/api/v1/…): the server's own handlers (server/sync) over an in-memory
// store, with what tests need on top. README.md beside this file says what it models; in short,
// per account: the authenticator secret, and per vault the current encrypted file (bytes, digest,
// size, version tag, time, generation), the file before it, the backups, the registered devices,
// the tokens handed out, the rollout switches and the upload operation ids. Faults can be set per
// endpoint for a number of calls, and holds keep an answer back until a test releases it. The
// seeding calls and the views go through the store.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_services.hpp"
#include "server/store/store.hpp"
#include "server/sync/sync_service.hpp"

namespace tessaryn::fakes {

// The endpoints, as faults and holds name them.
namespace sync_endpoint {
inline constexpr std::string_view vault_get = "vault_get";
inline constexpr std::string_view vault_post = "vault_post";
inline constexpr std::string_view backups_post = "backups_post";
inline constexpr std::string_view backups_get = "backups_get";
inline constexpr std::string_view backup_get = "backup_get";
inline constexpr std::string_view backups_delete_old = "backups_delete_old";
inline constexpr std::string_view backup_credential = "backup_credential";
inline constexpr std::string_view device_sync_credential = "device_sync_credential";
inline constexpr std::string_view totp = "totp";
inline constexpr std::string_view bootstrap = "bootstrap";
inline constexpr std::string_view vault_list = "vault_list";
}  // namespace sync_endpoint

// What a fault does to the next `times` calls of its endpoint:
//   status        answer `status` with `body` instead (nothing is stored)
//   malformed_json, trailing_value, duplicate_key, size_float, size_text   the answer's text is
//                 spoiled so (the download's and the summary's size_bytes for the two size kinds)
//   wrong_size, wrong_hash, bad_base64   the download's size_bytes, sha256_hash or
//                 ciphertext_base64 do not fit the file
//   foreign_file  the download carries `file_base64` (another vault's file, another key mode)
//   older_generation  the download carries the file stored before the current one
//   late_status   `delay_ms` before the status line (the work is done first)
//   stalled_body  the status line and headers, then nothing until the fakes stop
//   drop          the status line and headers, then the connection closes: nothing is stored
//   drop_after_store  the same after the upload or backup was stored
//   hold          the answer waits (the work not yet done) until release_hold(endpoint)
struct SyncFault {
  std::string kind;
  int times = 1;
  int status = 500;
  std::string body;
  int delay_ms = 0;
  std::string file_base64;
};

struct SyncFakeDevice {
  std::string device_id;
  std::string device_name;
  std::string device_public_key;
  std::string platform;
  bool revoked = false;
};

struct SyncFakeFile {
  std::string bytes;
  std::string sha256_hash;  // lower-case hex
  std::string version_tag;
  std::string updated_at;
  std::uint64_t generation = 0;
};

struct SyncFakeBackup {
  std::string id;
  SyncFakeFile file;
  std::string created_at;
  bool schema_rollout_waiting = false;
};

struct SyncFakeVault {
  std::optional<SyncFakeFile> current;
  std::optional<SyncFakeFile> previous;
  std::vector<SyncFakeBackup> backups;
  std::vector<SyncFakeDevice> devices;
  std::vector<std::string> operation_ids;
  // Rollout: sync schema 1 accepted (else 426 "sync_schema_v1_rollout_not_enabled"); a non-zero
  // required schema refuses lower ones with 409 "sync_schema_upgrade_required".
  bool schema_v1_enabled = true;
  std::uint32_t required_schema = 0;
};

struct SyncFakeAccount {
  std::vector<std::uint8_t> totp_secret;  // empty: no authenticator bound
  std::map<std::string, SyncFakeVault> vaults;
};

class SyncFake {
 public:
  SyncFake();
  ~SyncFake();

  // The x-sync-token every call must carry; tessaryn-fakes hands it out as TESSARYN_SYNC_TOKEN.
  static constexpr std::string_view kDefaultSyncToken =
      "5c1f0e2d3b4a59687766554433221100ffeeddccbbaa99887766554433221100";

  // Seeds an account's authenticator (Base64 of the secret bytes).
  void seed_totp_secret(const std::string& account_id, const std::vector<std::uint8_t>& secret);
  // Seeds a vault's current file (its generation as given; the time is the fake clock's).
  void seed_file(const std::string& account_id, const std::string& vault_id, std::string bytes,
                 std::string version_tag, std::uint64_t generation, std::int64_t now_ms);
  // Registers a device and hands it both tokens ("v2.{device_id}.…"); answers them.
  std::pair<std::string, std::string> seed_device(const std::string& account_id, const std::string& vault_id,
                                                  const SyncFakeDevice& device);
  void revoke_device(const std::string& account_id, const std::string& vault_id, const std::string& device_id);
  void set_rollout(const std::string& account_id, const std::string& vault_id, bool schema_v1_enabled,
                   std::uint32_t required_schema);
  // Every bootstrap answers 200 (a later one normally gets 409).
  void set_bootstrap_open(bool open);
  void set_sync_token(std::string token);

  void add_fault(std::string endpoint, SyncFault fault);
  void clear_faults();
  void release_hold(std::string_view endpoint);
  // How many calls of the endpoint are waiting on a hold.
  int held(std::string_view endpoint) const;

  // A copy of the account, if there is one.
  std::optional<SyncFakeAccount> account(const std::string& account_id) const;
  // The whole state as JSON, for the control route (secrets as Base64).
  nlohmann::json state_json() const;

  // For FakeServices: answers a request under /sync/api/.
  struct Reply {
    FakeAnswer answer;
    bool drop = false;  // headers, then close
  };
  Reply handle(const RecordedRequest& request, std::int64_t now_ms, const std::function<bool()>& stopping);
  // Wakes every hold; from then on holds do not wait.
  void stop();

  // The store the handlers keep their state in (the key service's device side shares it).
  server::Store& store() { return *store_; }
  // The service's rules as the fakes run them: the server's (wrong codes limited per account and
  // address), except that a code may serve a kind of request again, since the fakes' clock
  // stands still and tests type the same code many times.
  static server::CodeRules code_rules();

 private:
  std::optional<SyncFault> take_fault(std::string_view endpoint);
  std::shared_ptr<const std::vector<server::Route>> make_routes(std::string token);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::unique_ptr<server::Store> store_;
  std::shared_ptr<const std::vector<server::Route>> routes_;
  std::map<std::string, std::vector<SyncFault>, std::less<>> faults_;
  std::map<std::string, int, std::less<>> releases_, held_;
  std::atomic<bool> bootstrap_open_{false};
  bool stopped_ = false;
};

}  // namespace tessaryn::fakes
