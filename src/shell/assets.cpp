/*
 * Maps a request path to a table key, finds the key's entry by binary search in the sorted table,
 * and builds the headers sent with it.
 */
#include "shell/assets.hpp"

#include <algorithm>

namespace tessaryn::shell {

std::string asset_key_for_path(std::string_view path) {
  if (path.empty() || path == "/") return "/index.html";
  if (path.front() != '/') return {};
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return {};
  std::size_t start = 1;
  while (start <= path.size()) {
    // Without a further slash `find` gives npos, which `min` turns into the end of the path.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    // An empty segment is accepted at the very end: "/assets/" comes back unchanged, while "/a//b"
    // names nothing.
    if (segment == "." || segment == ".." || (segment.empty() && end != path.size())) return {};
    start = end + 1;
  }
  return std::string(path);
}

const Asset* find_asset(std::span<const Asset> table, std::string_view key) {
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const Asset& a, std::string_view k) { return a.key < k; });
  // The search stops at the first key not below the wanted one, so equality still has to be
  // checked.
  return it != table.end() && it->key == key ? &*it : nullptr;
}

std::vector<std::pair<std::string, std::string>> asset_response_headers(const Asset& asset) {
  return {
      {"Content-Type", std::string(asset.content_type)},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
  };
}

}  // namespace tessaryn::shell
