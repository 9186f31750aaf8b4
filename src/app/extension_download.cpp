#include "app/extension_download.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/services.hpp"
#include "common/utf8.hpp"
#include "url/parser.hpp"

#ifndef TESSARYN_EXTENSION_PACKAGE_SHA256
#error "TESSARYN_EXTENSION_PACKAGE_SHA256 is set by src/app/CMakeLists.txt"
#endif

namespace tessaryn::app {
namespace {

constexpr std::uint8_t kZipLocalHeader[] = {0x50, 0x4B, 0x03, 0x04};

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string text = hex_encode(bytes);
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the package goes and where it is written first.
struct Target {
  std::string path;
  std::string folder;
  std::string file_name;
  std::string temporary;
};

// The target's last component must have the extension "zip" in any case (a name whose only "."
// comes first has none) and a folder before it that exists.
Result<Target> check_target(std::string_view target_path) {
  Target target;
  target.path = std::string(trim_white_space(target_path));
  const std::size_t slash = target.path.rfind('/');
  target.file_name = slash == std::string::npos ? target.path : target.path.substr(slash + 1);
  const std::size_t dot = target.file_name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !ascii_iequals(std::string_view(target.file_name).substr(dot + 1), "zip"))
    return fail(Error(kExtensionTargetNotZip));
  // "/a.zip" lies in "/"; a bare "a.zip" names no folder.
  if (slash == std::string::npos) return fail(Error(kExtensionFolderMissing));
  target.folder = slash == 0 ? std::string("/") : target.path.substr(0, slash);
  if (!is_folder(target.folder)) return fail(Error(kExtensionFolderMissing));
  // The extension in lower case, whatever case the target's has.
  target.temporary = target.path.substr(0, target.path.size() - 3) + "zip.download";
  return target;
}

// The package's address, on the update host's own host and over HTTPS only.
Result<std::string> package_address(const EnvLookup& env) {
  const std::string host_url = services::update_host_url(env);
  std::string address = host_url + std::string(kExtensionPackagePath);
  Result<url::ParsedUrl> parsed = url::parse_url(address);
  Result<url::ParsedUrl> official = url::parse_url(host_url);
  if (!parsed || !official) return fail(Error(kExtensionAddressInvalid));
  if (parsed->scheme != "https" || parsed->host != official->host) return fail(Error(kExtensionAddressNotOfficial));
  return address;
}

// The whole body, at most the package limit; the status is judged before anything else of the
// answer.
Result<std::vector<std::uint8_t>> fetch_package(const std::string& address, const ExtensionDownloadContext& ctx) {
  http::Request request;
  request.url = SecretString(address);
  request.headers.push_back({"accept", WipedString("application/zip, application/octet-stream")});
  request.max_body_bytes = kExtensionPackageMaxBytes;
  std::vector<std::uint8_t> body;
  const http::BodySink sink{
      [](const http::Response& head) -> Status {
        if (!head.success()) return fail(std::string(kExtensionServerStatus) + http::status_text(head.status));
        return ok();
      },
      [&body](std::string_view piece) -> Status {
        body.insert(body.end(), piece.begin(), piece.end());
        return ok();
      }};
  const http::Client client = http::build_http_client(ctx.client, ctx.env);
  Result<http::Response> answer = client.send_streaming(request, sink, CancelToken{});
  if (answer) return body;
  const Error& error = answer.error();
  if (!error.starts_with("network: ")) return fail(error);  // the status, from the sink
  if (error == http::kBodyTooLarge) return fail(Error(kExtensionSizeInvalid));
  if (http::broke_off_during_body(error)) return fail(Error(kExtensionInterrupted));
  return fail(Error(kExtensionNoAnswer));
}

// Written beside the target under the temporary name, then moved over the target by one rename.
// A failed write leaves the temporary file for the next download to remove.
Status save_package(const Target& target, std::span<const std::uint8_t> package, platform::FileOps& ops) {
  (void)ops.remove(target.temporary);
  Result<int> fd = ops.create_new(target.temporary);
  if (!fd) return fail(Error(kExtensionCannotCreate));
  if (!ops.write_all(*fd, package)) {
    (void)ops.close(*fd);
    return fail(Error(kExtensionWriteFailed));
  }
  const bool synced = static_cast<bool>(ops.sync(*fd));
  const bool closed = static_cast<bool>(ops.close(*fd));
  if (!synced || !closed) return fail(Error(kExtensionSaveFailed));
  if (!ops.rename(target.temporary, target.path)) {
    (void)ops.remove(target.temporary);
    // Something there that a file cannot replace (a folder), or no way into the folder any more.
    return fail(Error(ops.exists(target.path) ? kExtensionCannotReplace : kExtensionSaveFailed));
  }
  (void)ops.sync_folder(target.folder);
  return ok();
}

}  // namespace

std::string_view built_in_extension_package_digest() { return TESSARYN_EXTENSION_PACKAGE_SHA256; }

Result<std::string> verify_extension_package_digest(std::span<const std::uint8_t> bytes, std::string_view expected) {
  if (bytes.empty() || bytes.size() > kExtensionPackageMaxBytes) return fail(Error(kExtensionSizeInvalid));
  if (bytes.size() < sizeof kZipLocalHeader || !std::equal(std::begin(kZipLocalHeader), std::end(kZipLocalHeader), bytes.begin()))
    return fail(Error(kExtensionNotZip));
  std::string digest = upper_hex(sha256(bytes));
  if (digest != expected) return fail(Error(kExtensionDigestMismatch));
  return digest;
}

Result<DownloadedFile> download_browser_extension(std::string_view target_path, const ExtensionDownloadContext& ctx) {
  Result<Target> target = check_target(target_path);
  if (!target) return fail(target.error());
  Result<std::string> address = package_address(ctx.env);
  if (!address) return fail(address.error());
  Result<std::vector<std::uint8_t>> package = fetch_package(*address, ctx);
  if (!package) return fail(package.error());
  Result<std::string> digest = verify_extension_package_digest(*package, ctx.expected_digest);
  if (!digest) return fail(digest.error());
  if (Status saved = save_package(*target, *package, *ctx.ops); !saved) return fail(saved.error());
  return DownloadedFile{target->path, target->file_name, package->size(), std::move(*digest)};
}

void register_extension_download_commands(CommandRegistry& commands,
                                          std::shared_ptr<const ExtensionDownloadContext> ctx) {
  commands.add_sync("download_browser_extension", params(arg<std::string>("targetPath")),
                    [ctx](const std::string& target_path) -> Result<JsonText> {
                      Result<DownloadedFile> saved = download_browser_extension(target_path, *ctx);
                      if (!saved) return fail(saved.error());
                      return JsonText{json::to_json_text(*saved)};
                    });
}

}  // namespace tessaryn::app
