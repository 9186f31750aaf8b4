#pragma once
// What the content commands take from outside the content library: the store's environment, with
// the hooks into the features built beside it (server sync, password health, backups).
#include <functional>

#include "common/result.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::vault {

struct ContentContext {
  const StoreContext* store = nullptr;

  DeviceStore device_store() const { return store->device_store(store->locations()); }
};

}  // namespace tessaryn::vault
