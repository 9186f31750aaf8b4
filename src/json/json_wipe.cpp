#include "json/json_wipe.hpp"

#include <vector>

#include "common/secret.hpp"

namespace tessaryn::json {

void wipe_json_tree(nlohmann::json& tree) {
  std::vector<nlohmann::json> pending;
  pending.push_back(std::move(tree));
  tree = nullptr;
  while (!pending.empty()) {
    nlohmann::json value = std::move(pending.back());
    pending.pop_back();
    if (value.is_string()) {
      wipe_string(value.get_ref<std::string&>());
    } else if (value.is_array()) {
      for (nlohmann::json& element : value) pending.push_back(std::move(element));
    } else if (value.is_object()) {
      // Keys are const inside the map; an extracted node gives them back to be wiped.
      auto& members = value.get_ref<nlohmann::json::object_t&>();
      while (!members.empty()) {
        auto node = members.extract(members.begin());
        wipe_string(node.key());
        pending.push_back(std::move(node.mapped()));
      }
    }
  }
}

}  // namespace tessaryn::json
