#pragma once
// Where the store's files live: the data folder and its sub-folders, the two places older
// versions kept vault files, and how a vault path from the front end (a bare name from a vault
// profile, or a full path from a file dialog) becomes the vault file that is opened or written.
//
// Nothing here keeps state: DataLocations is read from the environment by each caller.
//
// On Linux the older versions' LOCALAPPDATA and APPDATA are the XDG data and config homes:
// $XDG_DATA_HOME (else ~/.local/share) and $XDG_CONFIG_HOME (else ~/.config). A path is absolute
// when it starts with "/"; in a relative path "\" separates components as well as "/", so a
// path typed for the other platform still yields its last name.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/device.hpp"
#include "common/random.hpp"
#include "common/result.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kDefaultVaultFileName = "vault.enc";
inline constexpr std::string_view kVaultDataDirCreateFailed = "vault_data_dir_create_failed";
inline constexpr std::string_view kVaultFileMigrateFailed = "vault_file_migrate_failed";
inline constexpr std::string_view kDefaultVaultDirCreateFailed = "无法创建本机保险箱目录";

struct DataLocations {
  std::filesystem::path data_dir;                     // the application data folder
  std::optional<std::filesystem::path> local_root;    // LOCALAPPDATA's counterpart, when known
  std::optional<std::filesystem::path> roaming_root;  // APPDATA's counterpart, when known
  std::filesystem::path current_dir;                  // base of the relative paths of older versions
};

// The XDG data and config homes: the variable when it holds an absolute path, else below an
// absolute $HOME, else none.
std::optional<std::filesystem::path> xdg_data_home(const EnvLookup& env);
std::optional<std::filesystem::path> xdg_config_home(const EnvLookup& env);

// The process's data folder, XDG homes and current folder, read now.
DataLocations data_locations();

// Sub-folders of the data folder.
std::filesystem::path vaults_dir(const DataLocations& at);
std::filesystem::path legacy_local_vaults_dir(const DataLocations& at);    // vaults/legacy-local
std::filesystem::path legacy_roaming_vaults_dir(const DataLocations& at);  // vaults/legacy-roaming

// The old vault folders the path mapping recognises: {local}/Tessaryn/vaults and
// {roaming}/com.tessaryn.vault.
std::optional<std::filesystem::path> old_local_vaults_dir(const DataLocations& at);
std::optional<std::filesystem::path> old_roaming_vaults_dir(const DataLocations& at);

// The vault file a path text stands for. Never fails; touches no file.
std::filesystem::path resolve_vault_path(std::string_view text, const DataLocations& at);

// Whether a vault file is there: at the resolved path, or (for a bare file name) at that name in
// the current folder. Links are followed; a folder does not count; a text holding U+0000 has none.
bool vault_file_exists(std::string_view text, const DataLocations& at);

// The resolved path, after copying a vault file from its old relative place when the resolved
// path has none yet. Only a bare file name (no "/" or "\\", not "." or "..") has an old place:
// the current folder. The old file stays. Failures: kVaultDataDirCreateFailed, kVaultFileMigrateFailed.
Result<std::filesystem::path> migrate_legacy_vault_file(std::string_view text, const DataLocations& at);

// Creates the folder that will hold a new vault file. Failure: kVaultDataDirCreateFailed.
Status create_vault_data_dir(const std::filesystem::path& vault_path);

// Command resolved_vault_path: the resolved path as text, bytes that are not UTF-8 as U+FFFD.
std::string resolved_vault_path(std::string_view vault_path, const DataLocations& at);
// Command default_vault_path: creates `vaults` and answers {vaults}/vault.enc.
// Failure: kDefaultVaultDirCreateFailed.
Result<std::string> default_vault_path(const DataLocations& at);

// ---- helpers shared by the store's file code ----

// Whether a path text holds U+0000: the system would end the path there, so such a text is
// refused by every command that takes a path.
bool holds_nul(std::string_view text);

// The name's extension is "enc" in any ASCII case; a name whose only "." is its first character
// has no extension.
bool has_enc_extension(std::string_view name);

// The private work copy of a background sync beside the vault file: ".tessaryn-sync-{uuid}.tmp".
std::string sync_work_copy_name(std::string_view uuid);
// That name, or the ".previous" an install into such a copy leaves beside it.
bool is_sync_work_copy_name(std::string_view name);

// Copies a regular file through a temporary sibling ".{name}.txn-{uuid}.tmp" (0600, fsynced) that
// is then renamed into place, so the target is never seen half-written. With `replace` false an
// existing target is left alone and the answer is false; otherwise true once the copy is in
// place. `follow_links` false refuses a source that is a symbolic link. Errors: the system's text.
Result<bool> copy_file_via_temp(const std::filesystem::path& source, const std::filesystem::path& target,
                                bool replace, bool follow_links, RandomSource& random = system_random());

}  // namespace tessaryn::vault
