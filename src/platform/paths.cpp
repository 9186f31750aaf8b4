#include "platform/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace tessaryn::platform {

namespace {

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::filesystem::path home_dir() {
  if (const char* home = env_value("HOME")) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return found->pw_dir;
  return "/";
}

}  // namespace

std::filesystem::path resolve_app_data_dir() {
  if (const char* root = env_value("TESSARYN_DATA_ROOT")) return root;
  // A portable install keeps its data beside the program (the only layout self-update replaces).
  if (const std::filesystem::path exe = running_executable(); !exe.empty()) {
    std::filesystem::path portable = exe.parent_path() / kPortableDataFolderName;
    struct stat st {};
    if (::stat(portable.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return portable;
  }
  if (const char* xdg = env_value("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
    return std::filesystem::path(xdg) / "TessarynData";
  return home_dir() / ".local" / "share" / "TessarynData";
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
  // O_NOFOLLOW: a symbolic link planted at the path is refused, not followed.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
  struct stat st {};
  Status result = ok();
  if (fstat(fd, &st) != 0) {
    result = fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
  } else if (st.st_uid != getuid()) {
    result = fail(fmt::format("{}: the folder belongs to another user", dir.string()));
  } else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    result = fail(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
  }
  close(fd);
  return result;
}

namespace {

const char* runtime_env() {
  const char* xdg = env_value("XDG_RUNTIME_DIR");
  return xdg != nullptr && xdg[0] == '/' ? xdg : nullptr;
}

std::filesystem::path cache_home() {
  if (const char* xdg = env_value("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  return home_dir() / ".cache";
}

// Creates the folders of `dir` that are missing, each 0700; existing ones are left as they are
// (they are the user's, such as ~/.cache).
Status make_missing_parents(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const std::filesystem::path& part : dir) {
    built /= part;
    if (mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("{}: {}", built.string(), os_error_text(errno)));
  }
  return ok();
}

}  // namespace

std::filesystem::path runtime_dir_path() {
  if (const char* xdg = runtime_env()) return std::filesystem::path(xdg) / "tessaryn";
  // Never a shared folder such as /tmp, where another local user could claim the name first.
  return cache_home() / "tessaryn" / "run";
}

Result<std::filesystem::path> prepare_runtime_dir() {
  const std::filesystem::path dir = runtime_dir_path();
  Status st = ok();
  if (runtime_env() == nullptr) {
    // Both folders of ours are checked: whoever could swap the outer one could swap the inner.
    const std::filesystem::path ours = dir.parent_path();
    st = make_missing_parents(ours.parent_path());
    if (st) st = ensure_private_dir(ours);
  }
  if (st) st = ensure_private_dir(dir);
  if (!st) return fail(fmt::format("unable to prepare the Tessaryn runtime folder {}", st.error()));
  return dir;
}

std::filesystem::path running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe.clear();
  return exe;
}

}  // namespace tessaryn::platform
