#pragma once
// The browser-extension package download: one GET of the package from the update host, proven to
// be exactly the package this build accepts (its SHA-256), then saved at the path the user chose.
// The package is held in memory (at most 10 MiB, refused as soon as more shows) and checked there
// before anything is written; it is then written to "<name>.zip.download" beside the target
// (created exclusively, 0600, fsynced) and renamed over the target in one step, so the target is
// at every moment either the old file or the whole new one. No state lock is taken.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "common/device.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "json/schema.hpp"
#include "platform/atomic_file.hpp"

namespace tessaryn::app {

// The answer of a package download (the update download answers the same).
struct DownloadedFile {
  std::string path;       // the trimmed target path
  std::string file_name;  // its last component
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 upper-case hexadecimal characters
};

inline constexpr std::string_view kExtensionPackagePath = "/downloads/Tessaryn-browser-extension.zip";
inline constexpr std::size_t kExtensionPackageMaxBytes = 10'485'760;

inline constexpr std::string_view kExtensionTargetNotZip = "请选择以 .zip 结尾的保存位置";
inline constexpr std::string_view kExtensionFolderMissing = "选择的保存目录不存在";
inline constexpr std::string_view kExtensionAddressInvalid = "浏览器扩展下载地址无效";
inline constexpr std::string_view kExtensionAddressNotOfficial = "浏览器扩展只能从 Tessaryn 官方 HTTPS 地址下载";
inline constexpr std::string_view kExtensionNoAnswer = "下载浏览器扩展包失败，请检查网络";
inline constexpr std::string_view kExtensionServerStatus = "扩展下载服务器返回错误：";
inline constexpr std::string_view kExtensionSizeInvalid = "浏览器扩展包大小异常";
inline constexpr std::string_view kExtensionInterrupted = "下载浏览器扩展包中断";
inline constexpr std::string_view kExtensionNotZip = "下载内容不是有效的浏览器扩展 ZIP";
inline constexpr std::string_view kExtensionDigestMismatch = "浏览器扩展包完整性校验失败，已停止保存";
inline constexpr std::string_view kExtensionCannotCreate = "无法写入扩展包";
inline constexpr std::string_view kExtensionWriteFailed = "写入浏览器扩展包失败";
inline constexpr std::string_view kExtensionSaveFailed = "保存浏览器扩展包失败";
inline constexpr std::string_view kExtensionCannotReplace = "无法替换已有扩展包，请关闭占用该文件的程序";

// The digest of the package this build accepts (the build setting TESSARYN_EXTENSION_PACKAGE_SHA256).
std::string_view built_in_extension_package_digest();

// The whole request, from connecting to the body's last byte: a server that answers late and
// then stalls, or trickles, ends here rather than after the per-wait limits add up.
inline constexpr std::chrono::milliseconds kExtensionDownloadTotal{30'000};

inline http::ClientOptions extension_download_client_options() {
  http::ClientOptions options;
  options.total_timeout = kExtensionDownloadTotal;
  return options;
}

struct ExtensionDownloadContext {
  // TESSARYN_UPDATE_URL (the package's host is that setting's host) and TESSARYN_CA_FILE.
  EnvLookup env = process_environment;
  // The download client's waits, and the limit on the whole request.
  http::ClientOptions client = extension_download_client_options();
  // Only a test or the test host replaces it, through the context; never the environment.
  std::string expected_digest = std::string(built_in_extension_package_digest());
  platform::FileOps* ops = &platform::system_file_ops();
};

// The package's digest text when it is a ZIP of 1 byte to 10 MiB whose SHA-256 is exactly
// `expected`; else the error text.
Result<std::string> verify_extension_package_digest(std::span<const std::uint8_t> bytes, std::string_view expected);

Result<DownloadedFile> download_browser_extension(std::string_view target_path, const ExtensionDownloadContext& ctx);

void register_extension_download_commands(CommandRegistry& commands,
                                          std::shared_ptr<const ExtensionDownloadContext> ctx);

}  // namespace tessaryn::app

namespace tessaryn::json {

template <>
struct Schema<app::DownloadedFile> {
  using T = app::DownloadedFile;
  static constexpr std::string_view name = "DownloadedFile";
  static constexpr auto fields = std::make_tuple(field("path", &T::path), field("file_name", &T::file_name),
                                                 field("size_bytes", &T::size_bytes), field("sha256", &T::sha256));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
