#pragma once
// The installer and smoke-test roles of the program, the outcome the next start reports once,
// and the start-up housekeeping.
//
// The release file, saved as `Tessaryn-update.exe` in the folder `updates` of the data folder D,
// runs as the new `tessaryn` with "--tessaryn-apply-update": it proves its own file (digest,
// signature, a version newer than the installed one), opened once and also the file the new
// programs are copied from, and the installed pair; waits for the old application to end, writes
// both new programs beside the old ones, gives both old ones a second name as their backups,
// renames the new ones over them (so neither name is ever missing), and tries both new programs
// ("--tessaryn-update-smoke-exit", exit 0 each) before the update counts as done; any failure
// after the swap puts both old programs back. The
// outcome goes to a result file in `updates`; the backups stay until the next normal start's
// housekeeping, so a new program that fails later can still be put back by hand.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/result.hpp"
#include "platform/atomic_file.hpp"
#include "platform/launcher.hpp"

namespace tessaryn::update {

inline constexpr std::string_view kApplyUpdateSwitch = "--tessaryn-apply-update";
inline constexpr std::string_view kSmokeSwitch = "--tessaryn-update-smoke";
inline constexpr std::string_view kSmokeExitSwitch = "--tessaryn-update-smoke-exit";

inline constexpr std::string_view kStatusFileName = "update-status.txt";
inline constexpr std::string_view kErrorFileName = "update-error.txt";
inline constexpr std::string_view kStatusUpdated = "updated";

inline constexpr std::string_view kTargetMissing = "更新目标路径缺失";
inline constexpr std::string_view kPidInvalid = "旧进程编号无效";
inline constexpr std::string_view kDigestMissing = "更新校验值缺失";
inline constexpr std::string_view kDataRootMissing = "更新数据目录缺失";
inline constexpr std::string_view kHelperUnknown = "无法定位更新助手";
inline constexpr std::string_view kHelperMisplaced = "更新助手位置无效";
inline constexpr std::string_view kTargetFolderInvalid = "更新目标目录无效";
inline constexpr std::string_view kCannotReadUpdate = "无法读取更新文件";
inline constexpr std::string_view kUpdateDigestMismatch = "更新文件校验失败";
inline constexpr std::string_view kOldProcessTimedOut = "等待旧版本退出超时";
inline constexpr std::string_view kCannotClearBackup = "无法清理旧更新备份";
inline constexpr std::string_view kFolderNotWritable = "当前程序目录不可写，无法自动更新";
inline constexpr std::string_view kReplaceFailed = "替换程序失败，已恢复原版本";
inline constexpr std::string_view kStartFailed = "新版启动失败，已恢复原版本";
// Follows the failure's own text when a program could not be put back.
inline constexpr std::string_view kRestoreFailed = "；原程序未能恢复，备份位于：";

inline constexpr std::string_view kLastUpdateFailed = "上次自动更新失败，已恢复原版本：";
inline constexpr std::string_view kLastUpdateDone = "Tessaryn 已自动更新并重新启动";

struct InstallerContext {
  // The key the files must be signed with (the build's; the tests' probe has its own).
  std::optional<Ed25519PublicKey> key;
  // The installer's own file.
  std::function<std::filesystem::path()> running_program;
  std::function<Result<platform::LaunchedProcess>(const platform::LaunchRequest&)> launch = platform::launch;
  std::chrono::milliseconds old_process_limit{60'000};
  // How long each new program's smoke run may take.
  std::chrono::milliseconds smoke_limit{30'000};
  // Every file operation of the swap and its restore.
  platform::FileOps* ops = &platform::system_file_ops();
};

// The context of the program itself: the build's key, /proc/self/exe.
InstallerContext program_installer_context();

// False when no argument is kApplyUpdateSwitch. Otherwise the whole installation, its outcome
// recorded in a result file; true.
bool run_update_helper(const std::vector<std::string>& args, const InstallerContext& ctx);

// Whether any argument is kSmokeExitSwitch.
bool update_smoke_exit(const std::vector<std::string>& args);

// The outcome of the last update, once: the error file first (which then goes), else the status
// file (which then goes); nullopt when there is neither.
std::optional<std::string> take_tessaryn_update_status(const std::filesystem::path& data_dir);

// The housekeeping of a normal start. Beside `running_program` it first settles a swap that was
// cut off: a program missing beside its backup is put back from it, and when only one program
// of the pair differs from its backup (a swap or a restore stopped half way) that one is put
// back too, so the pair is the old one or the new one; then the backups whose programs are in
// place and the installer's temporary files go. Every "*.download", "*.exe" and "*.old" file in
// `updates` of `data_dir` goes. Failures are ignored.
void cleanup_old_update_files(const std::filesystem::path& data_dir, const std::filesystem::path& running_program);

}  // namespace tessaryn::update
