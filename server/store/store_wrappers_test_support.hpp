#pragma once
// Stores for the tests of what the handlers do when the store behaves as a busy database does: a
// writer's work run again after a serialization failure, a transaction that fails.
#include <string>
#include <utility>

#include "server/store/store.hpp"

namespace tessaryn::server::testing {

// Every call goes on to `inner`.
class ForwardingStore : public Store {
 public:
  explicit ForwardingStore(Store& inner) : inner_(inner) {}
  Result<int> schema_version() override { return inner_.schema_version(); }
  Status export_rows(std::string_view table, std::size_t batch,
                     const std::function<Status(const TableRows&)>& sink) override {
    return inner_.export_rows(table, batch, sink);
  }
  Status import_rows(const TableRows& rows) override { return inner_.import_rows(rows); }
  Result<std::vector<AccountSummary>> list_accounts() override { return inner_.list_accounts(); }
  Result<std::vector<VaultSummary>> list_vaults(std::string_view account_id) override {
    return inner_.list_vaults(account_id);
  }
  Result<std::vector<DeviceSummary>> list_devices(std::string_view account_id) override {
    return inner_.list_devices(account_id);
  }
  Status revoke_device(std::string_view account_id, std::string_view device_id) override {
    return inner_.revoke_device(account_id, device_id);
  }
  Status delete_account(std::string_view account_id) override { return inner_.delete_account(account_id); }
  Result<std::uint64_t> prune_backups(std::uint64_t keep) override { return inner_.prune_backups(keep); }
  Status backup_to(const std::string& path) override { return inner_.backup_to(path); }
  Status in_transaction(Mode mode, const std::function<Status(Transaction&)>& work) override {
    return inner_.in_transaction(mode, work);
  }

 protected:
  Store& inner_;
};

// A writer's work runs twice, as a database runs it again when the commit met another writer's: the
// first run's writes rolled back, the second's committed. Work that did something outside the store
// did it twice.
class RerunningStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Status in_transaction(Mode mode, const std::function<Status(Transaction&)>& work) override {
    if (mode == Mode::write) {
      bool ran = false;
      auto first = inner_.in_transaction(mode, [&](Transaction& tx) -> Status {
        if (auto st = work(tx); !st) return st;
        ran = true;
        return fail(std::string(kRetryableStorageError) + "could not serialize access");
      });
      if (!ran) return first;
      ++reruns;
    }
    return inner_.in_transaction(mode, work);
  }
  int reruns = 0;
};

// Every transaction fails with `error` before its work runs.
class FailingStore final : public ForwardingStore {
 public:
  FailingStore(Store& inner, std::string error) : ForwardingStore(inner), error_(std::move(error)) {}
  Status in_transaction(Mode, const std::function<Status(Transaction&)>&) override { return fail(error_); }

 private:
  std::string error_;
};

}  // namespace tessaryn::server::testing
