#pragma once
// The update download and hand-over: the release named by the version document is streamed into
// the folder `updates` of the data folder, proven to be the expected file (the caller's SHA-256,
// then the signature of the pair and a version newer than the running one), started in its
// installer role with a command line naming the program to replace, and the application is asked
// to quit 0.7 s after the answer so the installer can replace the pair.
//
// It refuses before any network access what could never be installed: another host or scheme, a
// bad digest, and a copy outside the portable layout (the program in a folder P beside P's
// `TessarynData`, the data folder in use).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/device.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "json/schema.hpp"
#include "platform/atomic_file.hpp"
#include "platform/launcher.hpp"
#include "update/version.hpp"

namespace tessaryn::update {

inline constexpr std::string_view kProgressEvent = "tessaryn://download-progress";
inline constexpr std::string_view kDownloadFileName = "Tessaryn-update.download";
inline constexpr std::string_view kInstallerFileName = "Tessaryn-update.exe";
inline constexpr std::string_view kDefaultDisplayName = "Tessaryn_latest_x64_portable.run";
inline constexpr std::size_t kReleaseMaxBytes = std::size_t{512} << 20;

inline constexpr std::string_view kUrlInvalid = "下载地址无效";
inline constexpr std::string_view kUrlNotOfficial = "更新只能从 Tessaryn 官方 HTTPS 地址下载";
inline constexpr std::string_view kDigestNotGiven = "服务器未提供有效的更新校验值";
inline constexpr std::string_view kTargetOutsideLayout = "更新目标不属于当前 Tessaryn 目录";
inline constexpr std::string_view kUpdatedBySystem =
    "此版本由系统的软件包管理器更新（如“软件更新”或 apt），Tessaryn 不会自行下载更新。";
inline constexpr std::string_view kCannotMakeFolder = "无法创建更新临时目录";
inline constexpr std::string_view kNoAnswer = "下载安装包失败，请检查网络";
inline constexpr std::string_view kServerStatus = "下载服务器返回错误：";
inline constexpr std::string_view kCannotCreate = "无法写入下载文件";
inline constexpr std::string_view kInterrupted = "下载安装包中断";
inline constexpr std::string_view kWriteFailed = "写入下载文件失败";
inline constexpr std::string_view kDigestMismatch = "更新文件校验失败，已停止替换";
inline constexpr std::string_view kSaveFailed = "保存更新文件失败";
inline constexpr std::string_view kVersionNotNewer = "更新文件版本不高于当前版本";
inline constexpr std::string_view kProgramUnknown = "无法定位当前程序";
inline constexpr std::string_view kHelperDigestInvalid = "更新校验值无效";
inline constexpr std::string_view kHelperNotStarted = "无法启动更新助手";

inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusVerifying = "verifying";
inline constexpr std::string_view kStatusRestarting = "restarting";

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint8_t> percent;
  std::string file_name;
  std::string status;
};

// null without a length or with 0; else downloaded × 100 / total (saturating), at most 100.
std::optional<std::uint8_t> progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// The shown name from the address's last path segment: control characters and `"*/:<>?\|`
// become "_", white space and then "." are trimmed at both ends; nothing left: the default.
std::string portable_update_file_name(std::string_view segment);

struct DownloadedRelease {
  std::string path;
  std::string file_name;
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 upper-case hexadecimal characters
};

struct UpdateDownloadContext {
  // TESSARYN_UPDATE_URL (the official host is its host) and TESSARYN_CA_FILE.
  EnvLookup env = process_environment;
  // A build for the package system (the program's: packaged_build()); it never downloads.
  bool packaged = false;
  http::ClientOptions client;
  // The build's key; tests give theirs.
  std::optional<Ed25519PublicKey> key;
  // The running program's version, which the release must exceed.
  std::string current_version;
  // The running program (/proc/self/exe: in the window program, `tessaryn-desktop`) and the data
  // folder in use.
  std::function<std::filesystem::path()> running_program;
  std::function<std::filesystem::path()> data_dir;
  std::function<Result<platform::LaunchedProcess>(const platform::LaunchRequest&)> launch = platform::launch;
  // Each progress event.
  std::function<void(const DownloadProgress&)> progress;
  // Asked on a thread of its own, `quit_delay` after a successful hand-over.
  std::function<void()> quit;
  std::chrono::milliseconds quit_delay{700};
  std::uint32_t process_id = 0;  // 0: this process's
  platform::FileOps* ops = &platform::system_file_ops();
};

// The default context of the program: the build's key and version, the real paths.
UpdateDownloadContext program_download_context();

// Whether `running_program` sits in a portable install whose data folder is `data_dir`: the
// program in a folder P beside P's `TessarynData`, the data folder in use.
bool is_portable_layout(const std::filesystem::path& running_program, const std::filesystem::path& data_dir);

// The channel of the copy `ctx` describes: kStoreChannel when packaged, kPortableChannel in a
// portable install, else kUnmanagedChannel.
std::string_view distribution_channel(const UpdateDownloadContext& ctx);

Result<DownloadedRelease> download_tessaryn_update(std::string_view download_url, std::string_view expected_sha256,
                                                   const UpdateDownloadContext& ctx);

// The installer's command line for `installer`, replacing `program`, as the download starts it.
Result<platform::LaunchRequest> update_helper_request(const std::string& installer, const std::string& program,
                                                      std::string_view digest, const std::string& data_dir,
                                                      std::uint32_t process_id);

}  // namespace tessaryn::update

namespace tessaryn::json {

template <>
struct Schema<update::DownloadProgress> {
  using T = update::DownloadProgress;
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields =
      std::make_tuple(field("downloaded_bytes", &T::downloaded_bytes), field("total_bytes", &T::total_bytes),
                      field("percent", &T::percent), field("file_name", &T::file_name), field("status", &T::status));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
