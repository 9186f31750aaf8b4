#include "vault/model/read_instances.hpp"

// The one place the vault types' readers are compiled.
#define TESSARYN_VAULT_READERS_DEFINE(T) TESSARYN_VAULT_READERS(, T)
namespace tessaryn::json {
TESSARYN_VAULT_READ_TYPES(TESSARYN_VAULT_READERS_DEFINE)
}  // namespace tessaryn::json
