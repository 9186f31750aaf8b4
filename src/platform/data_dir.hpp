#pragma once
// The data folder's one-time hardening: the folder and everything below it restricted to the
// current user (folders 0700, files 0600), without ever following a symbolic link, and the marker
// that records that it has been done.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace tessaryn::platform {

inline constexpr std::string_view kHardeningMarkerName = ".acl-hardened-v1";
inline constexpr std::string_view kHardeningMarkerContent = "acl-hardened-v1\n";

inline constexpr std::string_view kSecureDataDirFailed = "unable to secure the Tessaryn data directory";
inline constexpr std::string_view kPropagatePermissionsFailed =
    "unable to propagate the Tessaryn data directory permissions";

// Restricts `dir` and its whole tree to the current user. The folder itself must be a real folder
// owned by the current user ("unable to secure …" otherwise, or when its mode cannot be set); an
// entry below it that belongs to someone else or whose mode cannot be set fails with
// "unable to propagate …". Symbolic links are left alone, their targets never touched. Opening or
// listing failures answer the operating-system error.
Status secure_data_directory(const std::filesystem::path& dir);

// What every start checks, the marker present or not: `dir` itself is a real folder (not a link)
// owned by the current user, and is left 0700 ("unable to secure …" when it is someone else's or
// its mode cannot be set). The tree below is the one-time pass's (secure_data_directory).
Status check_data_directory(const std::filesystem::path& dir);

// Whether the marker is present as a regular file (a link counts by its target).
bool hardening_marker_present(const std::filesystem::path& dir);

// Writes the marker atomically: a temporary file in the folder, synced, renamed over the marker,
// the folder synced. A folder at the marker's path makes the rename, and so this, fail.
Status write_hardening_marker(const std::filesystem::path& dir);

}  // namespace tessaryn::platform
