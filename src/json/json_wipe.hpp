#pragma once
// Value trees parsed from an import file or a service's answer hold secrets in plain strings:
// they are wiped, keys included, before the tree is released.
#include <nlohmann/json.hpp>

namespace tessaryn::json {

// Wipes every string of the tree and empties it. Walked with a list, not recursion.
void wipe_json_tree(nlohmann::json& tree);

// Wipes a tree when it goes out of scope.
class JsonWipe {
 public:
  explicit JsonWipe(nlohmann::json& tree) : tree_(tree) {}
  JsonWipe(const JsonWipe&) = delete;
  JsonWipe& operator=(const JsonWipe&) = delete;
  ~JsonWipe() { wipe_json_tree(tree_); }

 private:
  nlohmann::json& tree_;
};

}  // namespace tessaryn::json
