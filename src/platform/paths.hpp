#pragma once
// Where the program keeps its files on Linux.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace tessaryn::platform {

// The application data folder: $TESSARYN_DATA_ROOT when set, else the folder TessarynData beside
// the running program when there is one (a portable install), else $XDG_DATA_HOME/TessarynData
// (an absolute XDG_DATA_HOME only, as the XDG rules say), else ~/.local/share/TessarynData.
// Never fails; the folder is not created here.
std::filesystem::path resolve_app_data_dir();

inline constexpr std::string_view kPortableDataFolderName = "TessarynData";

// The per-user runtime folder (instance lock, activation socket, bridge socket):
// $XDG_RUNTIME_DIR/tessaryn, or, when XDG_RUNTIME_DIR is not usable, tessaryn/run in the user's
// cache folder ($XDG_CACHE_HOME, else ~/.cache; never a shared folder another user could claim
// first). Created 0700 (with tessaryn/ too) and checked to be a real folder owned by this user;
// anything else is refused, because whoever controls this folder could impersonate the running
// instance.
Result<std::filesystem::path> prepare_runtime_dir();
// The same folder's path, neither created nor checked (the browser host only connects there).
std::filesystem::path runtime_dir_path();

// The running program's file (/proc/self/exe); empty when its path cannot be read.
std::filesystem::path running_executable();

// The program without the window libraries, in the same folder as the window program: the one the
// browser host starts and the one installed as the host, so that a host start loads no GUI library.
inline constexpr std::string_view kProgramFileName = "tessaryn";

// Creates `dir` (its parent must exist) or accepts an existing one, provided it is a folder and
// not a symbolic link, owned by the current user; its mode is then set to 0700.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tessaryn::platform
