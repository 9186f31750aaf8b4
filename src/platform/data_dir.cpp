#include "platform/data_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace tessaryn::platform {

namespace {

constexpr const char* kMarkerTempName = ".acl-hardened-v1.tmp";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

Status fail_errno() { return fail(os_error_text(errno)); }

// Hardens every entry of the open folder `dir_fd`, recursively; the folder itself is done.
Status secure_entries(int dir_fd, uid_t uid) {
  const int list_fd = dup(dir_fd);
  if (list_fd < 0) return fail_errno();
  DIR* listing = fdopendir(list_fd);
  if (listing == nullptr) {
    close(list_fd);
    return fail_errno();
  }
  Status result = ok();
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = fail_errno();
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = fail_errno();
      break;
    }
    if (S_ISLNK(st.st_mode)) continue;  // neither the link nor what it points to is ours to change
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != uid) {
      result = fail(std::string(kPropagatePermissionsFailed));
      break;
    }
    if (S_ISREG(st.st_mode)) {
      // AT_SYMLINK_NOFOLLOW: should the entry have been swapped for a link meanwhile, this fails
      // instead of changing the link's target.
      if (fchmodat(dir_fd, name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
        result = fail(std::string(kPropagatePermissionsFailed));
        break;
      }
      continue;
    }
    // A folder: make it ours first (so it can be opened even from mode 0000), then descend
    // through a descriptor opened without following links and checked to be the same folder.
    if (fchmodat(dir_fd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
      result = fail(std::string(kPropagatePermissionsFailed));
      break;
    }
    Fd child(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
      result = fail_errno();
      break;
    }
    struct stat opened {};
    if (fstat(child.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      result = fail(std::string(kPropagatePermissionsFailed));
      break;
    }
    if (result = secure_entries(child.get(), uid); !result) break;
  }
  closedir(listing);
  return result;
}

// Opens the folder itself (never through a link), checks that it is the current user's and
// leaves it 0700. Answers the open folder.
Result<int> secure_folder_itself(const std::filesystem::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const Status failed = fail_errno();
    close(fd);
    return fail(failed.error());
  }
  if (st.st_uid != getuid() || ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)) {
    close(fd);
    return fail(std::string(kSecureDataDirFailed));
  }
  return fd;
}

}  // namespace

Status secure_data_directory(const std::filesystem::path& dir) {
  Result<int> opened = secure_folder_itself(dir);
  if (!opened) return fail(opened.error());
  const Fd fd(*opened);
  return secure_entries(fd.get(), getuid());
}

Status check_data_directory(const std::filesystem::path& dir) {
  Result<int> opened = secure_folder_itself(dir);
  if (!opened) return fail(opened.error());
  close(*opened);
  return ok();
}

bool hardening_marker_present(const std::filesystem::path& dir) {
  struct stat st {};
  const auto marker = dir / kHardeningMarkerName;
  return stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status write_hardening_marker(const std::filesystem::path& dir) {
  Fd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return fail_errno();
  {
    Fd file(openat(dir_fd.get(), kMarkerTempName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return fail_errno();
    std::string_view rest = kHardeningMarkerContent;
    while (!rest.empty()) {
      const ssize_t n = write(file.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fsync(file.get()) != 0) return fail_errno();
  }
  const std::string marker(kHardeningMarkerName);
  if (renameat(dir_fd.get(), kMarkerTempName, dir_fd.get(), marker.c_str()) != 0) return fail_errno();
  if (fsync(dir_fd.get()) != 0) return fail_errno();
  return ok();
}

}  // namespace tessaryn::platform
