#include "vault/model/read_instances.hpp"

// The one place the vault types' readers over the text source are compiled; the other source's
// are in a file of their own, so the two largest compile jobs of the library run side by side.
#define TESSARYN_VAULT_TEXT_READER_DEFINE(T) TESSARYN_VAULT_READER(, TextSource, T)
namespace tessaryn::json {
TESSARYN_VAULT_READ_TYPES(TESSARYN_VAULT_TEXT_READER_DEFINE)
}  // namespace tessaryn::json
