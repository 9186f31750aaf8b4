/*
 * Answers the update host's requests from the release shelf. Both version paths lead to
 * `version_document`, which joins the checked release with the manifest's texts; a download goes
 * through `Shelf::open`, and the checked reader it returns feeds the response's stream. The
 * settings are shared by the route handlers, which keep them alive.
 */
#include "server/updates/update_host.hpp"

#include "common/secret.hpp"
#include "json/schema.hpp"
#include "release/version_document.hpp"
#include "server/core/answer.hpp"

namespace tessaryn::server::updates {

Response version_document(const UpdateHostSettings& s) {
  auto manifest = s.shelf->manifest();
  // `release()` also checks the file, so a manifest whose release file has changed gives the same
  // 404 as an empty shelf.
  auto release = manifest ? s.shelf->release() : std::nullopt;
  if (!release) return error_response(404, "no_release");
  std::string base = s.public_url ? s.public_url() : std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Reached without a `public_url` callback, or when its text is empty or only slashes. A document
  // without a usable download address is not sent.
  if (base.empty()) return error_response(503, "update_host_address_unknown");
  update::TessarynVersionInfo info;
  info.app = s.app;
  info.platform = s.platform;
  info.latest_version = release->version;
  info.min_supported_version = manifest->min_supported_version;
  info.download_url = base + "/downloads/" + release->name;
  info.sha256 = release->sha256;
  info.release_notes_url = manifest->release_notes_url;
  info.force_update = manifest->force_update;
  info.message = manifest->message;
  Response answer;
  const WipedString text = json::to_json_text(info);
  answer.body.assign(text.data(), text.size());
  // A new publish shows at once: a cache in front asks again every time.
  answer.headers.emplace_back("Cache-Control", "no-cache");
  return answer;
}

Response download(const UpdateHostSettings& s, const Request& request) {
  // The name is only compared with the manifest's names; it never becomes a path.
  std::shared_ptr<ShelfReader> reader = s.shelf->open(request.param("name"));
  if (!reader) return error_response(404, "not_found");
  const ShelfFile& file = reader->file();
  const std::string etag = "\"" + file.sha256 + "\"";
  Response answer;
  answer.content_type = file.name.ends_with(".zip") ? "application/zip" : "application/octet-stream";
  answer.headers.emplace_back("ETag", etag);
  answer.headers.emplace_back("Cache-Control", "no-cache");
  // A range is not offered: every answer is the whole file, whose digest the program checks.
  answer.headers.emplace_back("Accept-Ranges", "none");
  // Compared as a whole: a list of tags or a weak tag does not match, and the full file is sent.
  if (auto match = request.header("if-none-match"); match && *match == etag) {
    answer.status = 304;
    answer.content_type.clear();
    return answer;
  }
  auto body = std::make_shared<StreamedBody>();
  body->size = file.size;
  // The lambda shares ownership of the reader, so the file stays open as long as the body exists.
  body->read = [reader](std::uint64_t offset, std::span<char> out) {
    if (offset >= reader->file().size) return std::size_t{0};
    const std::uint64_t left = reader->file().size - offset;
    // Never reads past the announced size, even if the file has grown: with 7000 bytes, offset
    // 6990 and a buffer of 64, it asks for 10.
    return reader->read(offset, out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left))));
  };
  answer.stream = std::move(body);
  return answer;
}

std::vector<Route> update_routes(std::shared_ptr<const UpdateHostSettings> settings) {
  std::vector<Route> routes;
  for (const char* path : {"/keys/version", "/sync/version"})
    routes.push_back(Route{"GET", path, [settings](const Request&, Context&) { return version_document(*settings); }, 0});
  routes.push_back(Route{"GET", std::string(kDownloadsPattern),
                         [settings](const Request& r, Context&) { return download(*settings, r); }, 0});
  return routes;
}

}  // namespace tessaryn::server::updates
