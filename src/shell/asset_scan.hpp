#pragma once
// Reading the front end's build folder into assets: shared by the build-time table generator and
// the test host's --assets option. Depends on the standard library only, because the generator
// is built before every other library.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::shell {

struct LoadedAsset {
  std::string key;           // URL path under the page's origin, e.g. "/assets/index-x.js"
  std::string content_type;  // with the charset for text types
  std::string bytes;
};

// The media type served for a key, by its extension (ASCII case ignored).
std::string_view content_type_for(std::string_view key);

// Why a built page cannot be served under the policy: inline scripts and inline event handlers.
// Empty when it can.
std::vector<std::string> page_problems(std::string_view html);

// Every regular file under `root`, keyed by its path below it and sorted by key (bytewise).
// Refuses source maps (.map files or a sourceMappingURL comment), pages with inline scripts, a
// missing /index.html and anything that is not a regular file or folder. False with `error` set
// on refusal.
bool scan_asset_folder(const std::filesystem::path& root, std::vector<LoadedAsset>& out, std::string& error);

}  // namespace tessaryn::shell
