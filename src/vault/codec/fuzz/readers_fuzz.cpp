// Any bytes: each text reader gives a value or an error, and a tree that parses is read by the
// value readers both ways (looked at and consumed) with the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/parse_tree.hpp"
#include "json/read.hpp"
#include "vault/codec/readers.hpp"

namespace {

using namespace tessaryn;

template <typename T>
void read_tree_both_ways(const nlohmann::json& tree) {
  auto looked = json::read_json_value<T>(tree);
  auto consumed = json::read_json_value_consuming<T>(nlohmann::json(tree));
  if (looked.has_value() != consumed.has_value()) std::abort();
  if (!looked && looked.error() != consumed.error()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = vault::read_vault_data_b(bytes);
  if (!doc && doc.error().empty()) std::abort();
  auto file = vault::read_vault_file(bytes);
  if (!file && file.error().empty()) std::abort();
  (void)vault::read_vault_draft_json(bytes);

  auto tree = json::parse_json_tree(bytes);
  if (!tree) return 0;
  read_tree_both_ways<vault::VaultData>(*tree);
  read_tree_both_ways<vault::Record>(*tree);
  read_tree_both_ways<vault::VaultDraft>(*tree);
  read_tree_both_ways<vault::BackupAutomationSettings>(*tree);
  read_tree_both_ways<vault::VaultFile>(*tree);
  return 0;
}
