#pragma once
// What the content commands take from outside the content library: the store's environment and
// hooks into the features built beside it (server sync, password health). An empty hook falls back
// to the behaviour written next to it.
#include <functional>

#include "common/result.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::vault {

struct ContentContext {
  const StoreContext* store = nullptr;
  // Server sync: copies the document's sync settings into this device's sync state after a
  // record change was committed; empty: nothing to refresh.
  std::function<Status(const VaultData& document)> current_device_sync_state;
  // Password health: whether a template field holds some kind of secret; empty: its own
  // `sensitive` flag or the secret-key rule.
  std::function<bool(const TemplateField& field)> classify_secret_field;

  DeviceStore device_store() const { return store->device_store(store->locations()); }
};

}  // namespace tessaryn::vault
