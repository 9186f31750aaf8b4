#include "vault/store/paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "platform/atomic_file.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"

namespace tessaryn::vault {
namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_failure(std::string_view step, const fs::path& path, int error) {
  return fmt::format("{} {}: {}", step, path.string(), platform::os_error_text(error));
}

// Path components without empty and "." ones; ".." stays, as it changes what a path means.
std::vector<std::string_view> components(std::string_view path, bool backslash_separates) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const bool separator = i == path.size() || path[i] == '/' || (backslash_separates && path[i] == '\\');
    if (!separator) continue;
    const std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = i + 1;
  }
  return out;
}

std::optional<fs::path> absolute_env(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> xdg_home(const EnvLookup& env, const char* variable, const char* below_home) {
  if (auto value = absolute_env(env, variable)) return value;
  if (auto home = absolute_env(env, "HOME")) return *home / below_home;
  return std::nullopt;
}

bool is_forbidden_name_char(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// The file name a relative path text gives inside `vaults`.
std::string vault_file_name_from(std::string_view text) {
  const auto parts = components(text, true);
  if (parts.empty() || parts.back() == "..") return std::string(kDefaultVaultFileName);
  const auto code_points = utf8_code_points(parts.back());
  if (!code_points) return std::string(kDefaultVaultFileName);
  std::string name;
  for (char32_t cp : *code_points) append_utf8(name, is_forbidden_name_char(cp) ? U'_' : cp);
  std::string_view trimmed = trim_white_space(name);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  return trimmed.empty() ? std::string(kDefaultVaultFileName) : std::string(trimmed);
}

bool same_folder(const std::vector<std::string_view>& parent, const fs::path& base) {
  return parent == components(base.native(), false);
}

bool names_regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool made_folders(const fs::path& dir) { return platform::system_file_ops().make_folders(dir.string()).has_value(); }

// Where older versions kept a vault given by a relative text: only a bare file name (no
// separator of either kind, not "." or "..") in the current folder, so a text such as
// "../../etc/passwd" never reaches outside it.
std::optional<fs::path> old_relative_place(std::string_view given, const DataLocations& at) {
  if (given.empty() || given == "." || given == ".." || holds_nul(given)) return std::nullopt;
  if (given.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return at.current_dir / given;
}

}  // namespace

std::optional<fs::path> xdg_data_home(const EnvLookup& env) { return xdg_home(env, "XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> xdg_config_home(const EnvLookup& env) { return xdg_home(env, "XDG_CONFIG_HOME", ".config"); }

DataLocations data_locations() {
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) current = ".";
  return DataLocations{platform::resolve_app_data_dir(), xdg_data_home(process_environment),
                       xdg_config_home(process_environment), current};
}

fs::path vaults_dir(const DataLocations& at) { return at.data_dir / "vaults"; }
fs::path legacy_local_vaults_dir(const DataLocations& at) { return vaults_dir(at) / "legacy-local"; }
fs::path legacy_roaming_vaults_dir(const DataLocations& at) { return vaults_dir(at) / "legacy-roaming"; }

std::optional<fs::path> old_local_vaults_dir(const DataLocations& at) {
  if (!at.local_root) return std::nullopt;
  return *at.local_root / "Tessaryn" / "vaults";
}

std::optional<fs::path> old_roaming_vaults_dir(const DataLocations& at) {
  if (!at.roaming_root) return std::nullopt;
  return *at.roaming_root / "com.tessaryn.vault";
}

fs::path resolve_vault_path(std::string_view text, const DataLocations& at) {
  const std::string_view given = trim_white_space(text);
  if (given.empty() || given.front() != '/') return vaults_dir(at) / vault_file_name_from(given);

  auto parts = components(given, false);
  if (parts.empty() || parts.back() == ".." || !has_enc_extension(parts.back())) return fs::path(given);
  const std::string_view name = parts.back();
  parts.pop_back();
  if (auto roaming = old_roaming_vaults_dir(at); roaming && same_folder(parts, *roaming)) {
    return legacy_roaming_vaults_dir(at) / name;
  }
  if (auto local = old_local_vaults_dir(at); local && same_folder(parts, *local)) {
    return legacy_local_vaults_dir(at) / name;
  }
  return fs::path(given);
}

bool vault_file_exists(std::string_view text, const DataLocations& at) {
  if (holds_nul(text)) return false;
  if (names_regular_file(resolve_vault_path(text, at))) return true;
  const auto old_place = old_relative_place(trim_white_space(text), at);
  return old_place && names_regular_file(*old_place);
}

Result<fs::path> migrate_legacy_vault_file(std::string_view text, const DataLocations& at) {
  fs::path resolved = resolve_vault_path(text, at);
  if (names_regular_file(resolved)) return resolved;
  const auto old_place = old_relative_place(trim_white_space(text), at);
  if (!old_place || !names_regular_file(*old_place)) return resolved;
  if (!made_folders(resolved.parent_path())) return fail(Error(kVaultDataDirCreateFailed));
  auto copied = copy_file_via_temp(*old_place, resolved, false, true);
  // Not copied because something arrived there meanwhile: fine only if it is a vault file.
  if (!copied || (!*copied && !names_regular_file(resolved))) return fail(Error(kVaultFileMigrateFailed));
  return resolved;
}

Status create_vault_data_dir(const fs::path& vault_path) {
  const fs::path parent = vault_path.parent_path();
  if (parent.empty()) return ok();
  if (!made_folders(parent)) return fail(Error(kVaultDataDirCreateFailed));
  return ok();
}

std::string resolved_vault_path(std::string_view vault_path, const DataLocations& at) {
  return lossy_utf8(resolve_vault_path(vault_path, at).native());
}

Result<std::string> default_vault_path(const DataLocations& at) {
  const fs::path dir = vaults_dir(at);
  if (!made_folders(dir)) return fail(Error(kDefaultVaultDirCreateFailed));
  return lossy_utf8((dir / kDefaultVaultFileName).native());
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool has_enc_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ascii_iequals(ext, "enc");
}

Result<bool> copy_file_via_temp(const fs::path& source, const fs::path& target, bool replace, bool follow_links,
                                RandomSource& random) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW))};
  if (in.fd < 0) return fail(os_failure("open", source, errno));
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return fail(os_failure("stat", source, errno));
  if (!S_ISREG(info.st_mode)) return fail(os_failure("open", source, EINVAL));

  const fs::path temp = platform::temp_path_for(target.string(), kDefaultVaultFileName, random);
  auto failed = [&](std::string_view step, const fs::path& path, int error) {
    ::unlink(temp.c_str());
    return fail(os_failure(step, path, error));
  };
  {
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return fail(os_failure("create", temp, errno));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("read", source, errno);
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return failed("write", temp, w < 0 ? errno : EIO);
        done += w;
      }
    }
    if (::fsync(out.fd) != 0) return failed("fsync", temp, errno);
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return failed("close", temp, errno);
  }
  if (replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return failed("rename", target, errno);
  } else if (auto moved = platform::install_no_replace(temp.string(), target.string()); !moved) {
    ::unlink(temp.c_str());
    if (moved.error().code == EEXIST) return false;
    return fail(std::move(moved.error().text));
  }
  platform::flush_file_at_path(target.parent_path().string());
  return true;
}

namespace {
constexpr std::string_view kSyncWorkCopyPrefix = ".tessaryn-sync-";
constexpr std::string_view kSyncWorkCopySuffix = ".tmp";
}  // namespace

std::string sync_work_copy_name(std::string_view uuid) {
  return fmt::format("{}{}{}", kSyncWorkCopyPrefix, uuid, kSyncWorkCopySuffix);
}

bool is_sync_work_copy_name(std::string_view name) {
  // The copy an install into the work copy kept beside it goes with it.
  if (name.ends_with(".previous")) name.remove_suffix(std::string_view(".previous").size());
  if (!name.starts_with(kSyncWorkCopyPrefix) || !name.ends_with(kSyncWorkCopySuffix)) return false;
  name.remove_prefix(kSyncWorkCopyPrefix.size());
  name.remove_suffix(kSyncWorkCopySuffix.size());
  return is_uuid_text(name);
}

}  // namespace tessaryn::vault
