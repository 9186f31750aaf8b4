#pragma once
// The update host's routes over the release shelf: the version document where the program asks
// for it (GET {key service}/version, then {sync service}/version: /keys/version and
// /sync/version), and the shelf's files by name under /updates/downloads/ (the release the
// document names, and the browser extension's package). A file goes out streamed with its exact
// length and its SHA-256 as the ETag; the shelf decides what may be served.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/core/exchange.hpp"
#include "server/updates/shelf.hpp"

namespace tessaryn::server::updates {

inline constexpr std::string_view kDownloadsPattern = "/updates/downloads/{name}";

struct UpdateHostSettings {
  std::shared_ptr<Shelf> shelf;
  // The address the programs reach this host at (their TESSARYN_UPDATE_URL, such as
  // "https://tessaryn.example.org/updates"): the document's download address is it followed by
  // "/downloads/" and the release's name. Asked per request, since a listener on port 0 learns
  // its address only once it is bound.
  std::function<std::string()> public_url;
  std::string app = "Tessaryn";
  std::string platform = "linux-x64";
};

// GET /keys/version and /sync/version answer version_document(); GET kDownloadsPattern answers
// download() with the name as the route's parameter "name". Neither uses the store.
std::vector<Route> update_routes(std::shared_ptr<const UpdateHostSettings> settings);
Response version_document(const UpdateHostSettings& settings);
Response download(const UpdateHostSettings& settings, const Request& request);

}  // namespace tessaryn::server::updates
