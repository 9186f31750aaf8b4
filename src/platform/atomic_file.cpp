/*
 * Writes files by staging them: the bytes go to a temporary file in the target's folder, are
 * flushed, read back and compared, and only then get the target's name through a link or a rename.
 * write_file_atomic runs the whole path; stage_file_atomic stops before the last step and returns
 * a StagedFile, which removes its temporary file unless install has moved it into place. When the
 * old content is kept, it gets a second name before the replacement and becomes the ".previous"
 * file after it. After an interruption, finish_interrupted_previous_move has to run before
 * remove_leftover_temp_files_of, which deletes the very links the former would still move. Errors
 * carry the errno wherever a caller must choose between giving up and falling back.
 */
#include "platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "platform/os_error.hpp"

namespace tessaryn::platform {
namespace {

// The default argument reads errno at the moment of the call, so this has to come straight after
// the failed system call. Where a close comes in between, callers save the code first and pass it
// in.
tl::unexpected<Error> os_error(std::string_view step, const std::string& path, int err = errno) {
  return fail(fmt::format("{} {}: {}", step, path, os_error_text(err)));
}

// Keeps the number beside the text, so that callers can test it with is_unsupported_error or
// compare it with EEXIST.
tl::unexpected<OsFailure> os_failure(std::string_view step, const std::string& path, int err = errno) {
  return tl::unexpected(OsFailure{err, fmt::format("{} {}: {}", step, path, os_error_text(err))});
}

// An empty folder stands for the current directory, as parent_folder returns it. "/" and "a" give
// "/a" rather than "//a".
std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  if (folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace

// Creates each missing level from the top down. For "/a/b" the search starts at index 1, past the
// leading slash, so the prefixes tried are "/a" and then "/a/b"; the last one comes from substr
// with npos, which also ends the loop.
Status FileOps::make_folders(const std::string& path) {
  if (path.empty()) return ok();
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return os_error("mkdir", prefix);
  }
  // EEXIST was accepted above, yet it is also what mkdir reports when a plain file has the name.
  // Only this check proves that the full path is a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error("stat", path);
  if (!S_ISDIR(st.st_mode)) return os_error("mkdir", path, ENOTDIR);
  return ok();
}

// O_EXCL makes an existing name an error, even if it is a dangling symbolic link, so success means
// this call made the file. The caller owns the descriptor and has to close it.
Result<int> FileOps::create_new(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("create", path);
  return fd;
}

Status FileOps::write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One write may take fewer bytes than asked for; `done` moves on by what was taken and the
    // loop offers the rest.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("write: {}", os_error_text(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Status FileOps::sync(int fd) {
  if (::fsync(fd) != 0) return fail(fmt::format("fsync: {}", os_error_text(errno)));
  return ok();
}

Status FileOps::close(int fd) {
  // Linux releases the descriptor even when close reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return fail(fmt::format("close: {}", os_error_text(errno)));
  return ok();
}

namespace {

// `done` means the end of the file was reached within the limit; with `failed` the errno is handed
// back through `err`.
enum class ReadStop { done, too_large, failed };

// Reads `fd` to its end into `out`, stopping once more than max_bytes came. The bounce buffer
// holds file content too, so it is wiped before it goes.
ReadStop read_descriptor(int fd, std::size_t max_bytes, WipedBytes& out, int& err) {
  std::uint8_t buf[65536];
  ReadStop stop = ReadStop::done;
  for (;;) {
    // Never more than one byte beyond the limit.
    const std::size_t room = max_bytes - out.size();
    // The extra byte tells a file of exactly the limit from a longer one. With a limit of 10 and
    // 10 bytes held, room is 0 and one byte is asked for: getting none means the end, getting one
    // means too large. `room` cannot wrap below zero, because `out` never grows past the limit,
    // and room + 1 is computed only for a small room, so a limit of the largest size_t does not
    // overflow.
    const ssize_t n = ::read(fd, buf, room >= sizeof buf ? sizeof buf : room + 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, since later calls may overwrite errno.
      err = errno;
      stop = ReadStop::failed;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      stop = ReadStop::too_large;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  secure_wipe(buf, sizeof buf);
  return stop;
}

}  // namespace

// The file has no name, so the kernel drops it when its last descriptor closes unless link_unnamed
// has named it by then. O_EXCL is left out because with O_TMPFILE it would forbid that later link.
tl::expected<int, OsFailure> FileOps::create_unnamed(const std::string& folder) {
  const std::string at = folder.empty() ? "." : folder;
  const int fd = ::open(at.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure("create", at);
  return fd;
}

OsStatus FileOps::link_unnamed(int fd, const std::string& to) {
  // Through /proc rather than AT_EMPTY_PATH, which needs a capability ordinary users lack.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  // The /proc entry is itself a symbolic link; AT_SYMLINK_FOLLOW makes the open file behind it the
  // source. An existing target gives EEXIST and is left untouched.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) return os_failure("link", to);
  return {};
}

Result<WipedBytes> FileOps::read_file(const std::string& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The text is built before the close, which could change errno.
    auto e = os_error("stat", path);
    ::close(fd);
    return e;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return os_error("read", path, EISDIR);
  }
  // An early refusal that saves reading. The reported size is not the last word, as the file may
  // grow and /proc files report 0, so read_descriptor enforces the limit again on the bytes that
  // really arrive.
  if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(fmt::format("{}: file too large", path));
  }
  WipedBytes out;
  out.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
  int err = 0;
  const ReadStop stop = read_descriptor(fd, max_bytes, out, err);
  ::close(fd);
  if (stop == ReadStop::failed) return os_error("read", path, err);
  if (stop == ReadStop::too_large) return fail(fmt::format("{}: file too large", path));
  return out;
}

// lstat does not follow links, so a dangling symbolic link counts as existing. Any error, not just
// a missing name, reads as absent.
bool FileOps::exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

OsStatus FileOps::link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return os_failure("link", to);
  return {};
}

// An existing `to` is replaced in one step: other processes find the old file or the new one under
// that name, never a gap. Both paths have to be on one file system.
Status FileOps::rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error("rename", to);
  return ok();
}

// The kernel checks and renames in a single operation, so no other process can slip a file in
// between. The error code is kept because install_no_replace falls back when the file system lacks
// the flag.
OsStatus FileOps::rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return os_failure("rename", to);
  return {};
}

Status FileOps::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return os_error("unlink", path);
  return ok();
}

// Flushing a file does not flush the folder entry that names it; this makes a finished rename or
// link last through a power loss.
Status FileOps::sync_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("open", path);
  const int rc = ::fsync(fd);
  // Taken before the close, which may overwrite it; it means something only when rc is not 0.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return os_error("fsync", path, err);
  return ok();
}

// Tells "this file system or kernel cannot do that" from a real failure. Callers answer the first
// with another method and report the second, so a code added here turns an error into a fallback.
bool is_unsupported_error(int code) {
  return code == EPERM || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == ENOTSUP;
}

// One shared instance, built on first use; C++ makes that construction happen once even when
// threads race for it.
FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

// "a" gives an empty string, "/a" gives "/" and "/a/b" gives "/a". The root is a case of its own,
// since cutting at index 0 would turn it into the current directory.
std::string parent_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path ending in a slash has an empty name and takes the fallback, as does a name that is not
// valid UTF-8. Writing and later cleanup both build names through here, so they have to be given
// the same fallback or leftovers will not be recognised.
std::string file_name_or(const std::string& path, std::string_view fallback) {
  std::string name = file_name(path);
  if (name.empty() || !is_valid_utf8(name)) return std::string(fallback);
  return name;
}

// The temporary file sits beside the target because rename and link cannot cross file systems.
// "/v/a" with the tag "txn" becomes "/v/.a.txn-{uuid}.tmp", the form temp_target_name looks for;
// files written with another tag are not found by the cleanup.
std::string temp_path_for(const std::string& target, std::string_view fallback_name, RandomSource& random,
                          std::string_view tag) {
  return join(parent_folder(target),
              fmt::format(".{}.{}-{}.tmp", file_name_or(target, fallback_name), tag, new_uuid_v4(random)));
}

std::string previous_path_for(const std::string& target, std::string_view fallback_name) {
  return join(parent_folder(target), file_name_or(target, fallback_name) + ".previous");
}

// A hard link costs no copying and shares the content. Only when links are unsupported are the
// bytes copied; any other link error, such as an existing `to`, is returned as it is.
Status link_or_copy(const std::string& from, const std::string& to, FileOps& ops) {
  auto linked = ops.link(from, to);
  if (linked) return ok();
  if (!is_unsupported_error(linked.error().code)) return fail(std::move(linked.error().text));
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return os_error("stat", from);
  // No limit here: the second name has to hold the old file whole, whatever its size.
  auto bytes = ops.read_file(from, std::numeric_limits<std::size_t>::max());
  if (!bytes) return fail(bytes.error());
  auto fd = ops.create_new(to);
  if (!fd) return fail(fd.error());
  // The copy keeps the mode of the original (a program stays runnable) where the file system
  // keeps modes at all (vfat refuses: its mount decides).
  (void)::fchmod(*fd, st.st_mode & 07777);
  // The descriptor is closed whether or not the write worked, and the first error wins over a
  // later close error. After any failure the partial copy is removed, so `to` exists only when it
  // is complete.
  Status done = ops.write_all(*fd, *bytes);
  if (done) done = ops.sync(*fd);
  const Status closed = ops.close(*fd);
  if (done && !closed) done = closed;
  if (!done) (void)ops.remove(to);
  return done;
}

namespace {

#if defined(__SANITIZE_THREAD__)
#define TESSARYN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSARYN_THREAD_SANITIZER 1
#endif
#endif
#if defined(TESSARYN_THREAD_SANITIZER)
// ThreadSanitizer stops a child that starts a thread after a fork beside another thread (the kill
// tests fork savers): there the handles are closed where they are let go.
constexpr bool kReleaseBeside = false;
#else
constexpr bool kReleaseBeside = true;
#endif

// One thread for the process's life closes the handles it is given. It never allocates once
// running, so a fork (a test's child) never inherits a lock it held; a child, which has no such
// thread, closes its handles itself.
class Releaser {
 public:
  static Releaser& instance() {
    static Releaser releaser;
    return releaser;
  }
  // Whether the thread took `fd`.
  bool take(int fd) const {
    // A forked child inherits running_ and the pipe but not the thread. Without the pid check it
    // would send its descriptor number to the parent, whose thread would then close whatever has
    // that number there.
    if (!kReleaseBeside || !running_ || ::getpid() != owner_) return false;
    for (;;) {
      const ssize_t n = ::write(pipe_[1], &fd, sizeof fd);  // one write of under PIPE_BUF: whole or not at all
      // From here the thread owns the descriptor and the caller must not touch it. On false it
      // still belongs to the caller, who closes it.
      if (n == sizeof fd) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

 private:
  Releaser() {
    if (!kReleaseBeside || ::pipe2(pipe_, O_CLOEXEC) != 0) return;
    try {
      std::thread([from = pipe_[0]] {
        for (;;) {
          int fd = -1;
          const ssize_t n = ::read(from, &fd, sizeof fd);
          // A full read is one descriptor, as each write sends exactly one int. An end of input or
          // an error other than EINTR ends the thread.
          if (n == sizeof fd) ::close(fd);
          else if (n >= 0 || errno != EINTR) return;
        }
      }).detach();
      // Set only once the thread exists. If the pipe or the thread cannot be made, running_ stays
      // false and take refuses every handle.
      owner_ = ::getpid();
      running_ = true;
    } catch (...) {
      ::close(pipe_[0]);
      ::close(pipe_[1]);
    }
  }
  // The thread reads from pipe_[0] and take writes to pipe_[1]. These members change only in the
  // constructor, which finishes before instance() hands out the object, so take needs no lock.
  int pipe_[2] = {-1, -1};
  pid_t owner_ = 0;
  bool running_ = false;
};

}  // namespace

// Closing the last handle of a file without a name is what makes the kernel free its blocks, which
// can take a while for a large file. The Releaser does that beside the caller; a handle it refuses
// is closed here.
ReplacedFiles::~ReplacedFiles() {
  for (const int fd : fds_)
    if (!Releaser::instance().take(fd)) ::close(fd);
}

// Keeps a file open that is about to lose its name, so that the replacing rename does not have to
// free it. This is best effort: when the open fails or the file system is not listed, nothing is
// held and the caller is not told.
void ReplacedFiles::hold(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  // Only where an unnamed open file is simply kept: FUSE and NFS rename it to a hidden name
  // beside the vault instead, for as long as it is open.
  struct statfs fs {};
  constexpr std::array<decltype(fs.f_type), 4> kLocal = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                                         TMPFS_MAGIC};
  if (::fstatfs(fd, &fs) != 0 || std::find(kLocal.begin(), kLocal.end(), fs.f_type) == kLocal.end()) {
    ::close(fd);
    return;
  }
  try {
    fds_.push_back(fd);
  } catch (...) {
    ::close(fd);
  }
}

// Say target holds A, backup holds B and source holds S. A gets the extra name old_link, S is
// renamed over target, then old_link is renamed over backup: target is S, backup is A and B has no
// name left. With no target there is nothing to back up, and an existing backup stays as it is.
Status replace_file_with_backup(const std::string& target, const std::string& source, const std::string& backup,
                                FileOps& ops, RandomSource& random, ReplacedFiles* replaced) {
  if (!ops.exists(target)) return ops.rename(source, target);
  // A second name for the old target, made before it is replaced and moved over the backup only
  // afterwards, so no failure before the replacement loses the older backup.
  const std::string old_link = temp_path_for(backup, "vault.enc.previous", random);
  if (auto named = link_or_copy(target, old_link, ops); !named) return named;
  if (auto st = ops.rename(source, target); !st) {
    (void)ops.remove(old_link);
    return st;
  }
  // Without a place from the caller, the handle is let go when this function returns. The hold
  // comes before the rename below, because afterwards `backup` names a different file.
  ReplacedFiles held_here;
  (replaced != nullptr ? *replaced : held_here).hold(backup);
  // The target already has its new content, so a failure here is not reported as one: the extra
  // name is removed and the older backup stays.
  if (!ops.rename(old_link, backup)) (void)ops.remove(old_link);
  return ok();
}

OsStatus install_no_replace(const std::string& source, const std::string& target, FileOps& ops) {
  auto renamed = ops.rename_no_replace(source, target);
  if (renamed || !is_unsupported_error(renamed.error().code)) return renamed;
  // The claim is what refuses an existing target; the rename then only replaces our empty file.
  auto claim = ops.create_new(target);
  if (!claim) {
    // create_new returns text without a code, so a look at the target decides whether the claim
    // failed because the name was taken. Other causes are passed on as EIO, which install_error
    // does not count as an existing target.
    if (ops.exists(target)) return os_failure("rename", target, EEXIST);
    return tl::unexpected(OsFailure{EIO, std::move(claim.error())});
  }
  if (auto closed = ops.close(*claim); !closed) {
    (void)ops.remove(target);
    return tl::unexpected(OsFailure{EIO, std::move(closed.error())});
  }
  // The empty file at `target` is ours by now. It is removed when the rename fails, since
  // otherwise a later attempt would be refused because of it.
  if (auto st = ops.rename(source, target); !st) {
    (void)ops.remove(target);
    return tl::unexpected(OsFailure{EIO, std::move(st.error())});
  }
  return {};
}

namespace {

// These have to match the format string in temp_path_for; a change on one side alone leaves
// temporary files that no cleanup recognises.
constexpr std::string_view kTempInfix = ".txn-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;

// A UUID as new_uuid_v4 writes it: lower-case hex in 8-4-4-4-12 groups.
bool is_uuid_text(std::string_view s) {
  if (s.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The {name} of ".{name}.txn-{uuid}.tmp", or nothing for any other file name.
std::optional<std::string_view> temp_target_name(std::string_view file) {
  // The tail is 5 + 36 + 4 = 45 characters, measured from the end, so a name that contains ".txn-"
  // itself still parses. ".a.txn-{uuid}.tmp" has 47 characters, which leaves 47 - 1 - 45 = 1 for
  // the name "a"; 46 or fewer would leave it empty.
  const std::size_t tail = kTempInfix.size() + kUuidLength + kTempSuffix.size();
  if (file.size() <= 1 + tail || file.front() != '.' || !file.ends_with(kTempSuffix)) return std::nullopt;
  const std::string_view infix = file.substr(file.size() - tail, kTempInfix.size());
  const std::string_view uuid = file.substr(file.size() - kUuidLength - kTempSuffix.size(), kUuidLength);
  if (infix != kTempInfix || !is_uuid_text(uuid)) return std::nullopt;
  // The result points into `file` and is valid only as long as that text is.
  return file.substr(1, file.size() - 1 - tail);
}

}  // namespace

void remove_leftover_temp_files(const std::string& folder, const std::function<bool(std::string_view name)>& owned,
                                FileOps& ops) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  // Names are copied because a dirent lasts only until the next readdir. Removal waits until the
  // folder has been read through, so the listing does not change while it is being walked.
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (auto name = temp_target_name(file); name && owned(*name)) found.emplace_back(file);
  }
  ::closedir(dir);
  for (const std::string& file : found) {
    const std::string path = join(folder, file);
    struct stat st {};
    // Only files our writers made: a folder or a link of that name is left alone.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)ops.remove(path);
  }
}

namespace {

// Whether the two regular files are one file (linked) or hold the same bytes (a copy).
bool same_file_or_bytes(const std::string& a, const std::string& b, FileOps& ops) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Device and inode together identify a file, so two links to it match without reading any
  // content.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  const auto size = static_cast<std::size_t>(sa.st_size);
  // One byte above the reported size lets a file that has just grown show up as different. A
  // failed read also counts as different.
  auto da = ops.read_file(a, size + 1);
  auto db = ops.read_file(b, size + 1);
  return da && db && da->size() == db->size() && std::equal(da->begin(), da->end(), db->begin());
}

}  // namespace

// Completes a replace_file_with_backup that stopped between its last two renames. For a target "a"
// it looks for ".a.previous.txn-{uuid}.tmp", the extra name given to the old target, and moves it
// to "a.previous". At most one file is moved, since a second would overwrite the first.
void finish_interrupted_previous_move(const std::string& target, std::string_view fallback_name, FileOps& ops) {
  const std::string name = file_name_or(target, fallback_name);
  const std::string folder = parent_folder(target);
  const std::string previous = std::string(name) + ".previous";
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (auto owner = temp_target_name(file); owner && *owner == previous) found.emplace_back(file);
  }
  ::closedir(dir);
  for (const std::string& file : found) {
    const std::string path = join(folder, file);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Equal content means the stop came before the target was replaced: the extra name holds
    // nothing the target lacks, and moving it would cost the older backup. It is left for
    // remove_leftover_temp_files_of.
    if (same_file_or_bytes(path, target, ops)) continue;
    if (ops.rename(path, join(folder, previous))) {
      (void)ops.sync_folder(folder);
      return;
    }
  }
}

// Covers both kinds of leftover: staged content, named after the target, and the extra link to the
// old target, named after its ".previous" file.
void remove_leftover_temp_files_of(const std::string& target, std::string_view fallback_name, FileOps& ops) {
  const std::string name = file_name_or(target, fallback_name);
  const std::string previous = name + ".previous";
  remove_leftover_temp_files(
      parent_folder(target), [&](std::string_view n) { return n == name || n == previous; }, ops);
}

void flush_file_at_path(const std::string& path, FileOps& ops) {
  if (!path.empty()) (void)ops.sync_folder(path);
}

namespace {

using WriteOutcome = tl::expected<void, AtomicWriteError>;

// The first flag is set when the read-back differs or the caller's check refuses it, the second
// when the target already exists. Plain input and output errors have neither.
WriteOutcome io_error(std::string text) { return tl::unexpected(AtomicWriteError{false, false, std::move(text)}); }

WriteOutcome install_error(OsFailure failure) {
  return tl::unexpected(AtomicWriteError{false, failure.code == EEXIST, std::move(failure.text)});
}

// The read-back of what `fd` (or the file at `path`) now holds, compared and checked.
WriteOutcome check_read_back(const std::string& path, std::span<const std::uint8_t> bytes,
                             const AtomicWriteOptions& options) {
  auto back = options.ops->read_file(path, bytes.size() + 1);  // one more, so a longer file shows as different
  if (!back) return io_error(back.error());
  if (back->size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), back->begin()))
    return tl::unexpected(AtomicWriteError{true, false, "read-back differs from the bytes written"});
  if (options.check) {
    // The caller's check sees the bytes as read from the file, and only after they matched what
    // was written.
    if (auto st = options.check(*back); !st) return tl::unexpected(AtomicWriteError{true, false, st.error()});
  }
  return {};
}

// Writes and flushes the open file; closes it on failure.
WriteOutcome write_and_flush(int fd, std::span<const std::uint8_t> bytes, FileOps& ops) {
  // On success the descriptor stays open and remains the caller's to close.
  if (auto st = ops.write_all(fd, bytes); !st) {
    (void)ops.close(fd);
    return io_error(st.error());
  }
  if (auto st = ops.sync(fd); !st) {
    (void)ops.close(fd);
    return io_error(st.error());
  }
  return {};
}

// The unnamed road: nothing carries a name until the link, which refuses an existing target.
// Nothing when the folder's file system has no unnamed files, so the named road runs instead.
std::optional<WriteOutcome> write_unnamed(const std::string& target, std::span<const std::uint8_t> bytes,
                                          const AtomicWriteOptions& options) {
  FileOps& ops = *options.ops;
  const std::string folder = parent_folder(target);
  auto fd = ops.create_unnamed(folder);
  if (!fd) {
    // EISDIR is what kernels without O_TMPFILE answer, as they see an attempt to open a folder for
    // writing.
    if (is_unsupported_error(fd.error().code) || fd.error().code == EISDIR) return std::nullopt;
    return io_error(std::move(fd.error().text));
  }
  if (auto written = write_and_flush(*fd, bytes, ops); !written) return written;
  // Without a name the file can be reached only through /proc. Opening it there starts at offset
  // 0, whatever the position of the writing descriptor. This runs before the link, so bytes that
  // fail the check never appear at the target.
  WriteOutcome result = check_read_back(fmt::format("/proc/self/fd/{}", *fd), bytes, options);
  if (result) {
    if (auto linked = ops.link_unnamed(*fd, target); !linked) result = install_error(std::move(linked.error()));
  }
  // Closed on success and failure alike; if the link was not made, this is also what deletes the
  // file.
  const Status closed = ops.close(*fd);
  if (!result) return result;
  // Linked and flushed, the file is complete; a close error cannot change that.
  (void)closed;
  flush_file_at_path(folder, ops);
  return WriteOutcome{};
}

}  // namespace

// previous_ is built from the member target_, because the parameter of that purpose has already
// been moved from. The file operations, random source and replaced-file holder are kept as
// pointers, so they have to outlive this object.
StagedFile::StagedFile(std::string target, std::string temp, const AtomicWriteOptions& options)
    : target_(std::move(target)),
      temp_(std::move(temp)),
      previous_(previous_path_for(target_, options.fallback_name)),
      no_replace_(options.no_replace),
      keep_previous_(options.keep_previous),
      ops_(options.ops),
      random_(options.random),
      replaced_(options.replaced) {}

// exchange leaves the other temp_ empty for certain, which a plain string move does not promise.
// Otherwise the moved-from object's destructor could delete the file this one now owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      previous_(std::move(other.previous_)),
      no_replace_(other.no_replace_),
      keep_previous_(other.keep_previous_),
      ops_(other.ops_),
      random_(other.random_),
      replaced_(other.replaced_) {}

StagedFile::~StagedFile() { discard(); }

// An empty temp_ means there is nothing to clean up, so repeated calls do no harm. The existence
// test covers a successful install, after which the temporary name is already gone.
void StagedFile::discard() {
  if (!temp_.empty() && ops_->exists(temp_)) (void)ops_->remove(temp_);
  temp_.clear();
}

// Works once per object: whatever the result, discard clears temp_, and a second call returns the
// "nothing staged" error. After a failure the content has to be staged anew.
WriteOutcome StagedFile::install() {
  if (temp_.empty()) return io_error("nothing staged to install");
  FileOps& ops = *ops_;
  // The lambda lets every branch return early and still pass through discard below.
  auto result = [&]() -> WriteOutcome {
    if (no_replace_) {
      if (auto installed = install_no_replace(temp_, target_, ops); !installed)
        return install_error(std::move(installed.error()));
    } else if (!keep_previous_) {
      if (auto renamed = ops.rename(temp_, target_); !renamed) return io_error(renamed.error());
    } else if (auto installed = replace_file_with_backup(target_, temp_, previous_, ops, *random_, replaced_);
               !installed) {
      return io_error(installed.error());
    }
    flush_file_at_path(parent_folder(target_), ops);
    return {};
  }();
  discard();
  return result;
}

namespace {

using StageOutcome = tl::expected<StagedFile, AtomicWriteError>;
StageOutcome stage_failure(WriteOutcome failed) { return tl::unexpected(std::move(failed.error())); }

}  // namespace

// The named road into a folder that exists.
StageOutcome stage_in_folder(const std::string& target, std::span<const std::uint8_t> bytes,
                             const AtomicWriteOptions& options) {
  FileOps& ops = *options.ops;
  const std::string temp = temp_path_for(target, options.fallback_name, *options.random, options.temp_tag);
  // The guard object is made only after this succeeds; if the name were taken, a guard made
  // earlier would delete a file that is not ours.
  auto fd = ops.create_new(temp);
  if (!fd) return stage_failure(io_error(fd.error()));
  StagedFile staged(target, temp, options);  // from here on the temporary file goes unless installed
  if (auto written = write_and_flush(*fd, bytes, ops); !written) return stage_failure(std::move(written));
  if (auto st = ops.close(*fd); !st) return stage_failure(io_error(st.error()));
  if (auto checked = check_read_back(temp, bytes, options); !checked) return stage_failure(std::move(checked));
  return staged;
}

// The target itself is not touched here, though missing folders are created. Nothing reaches the
// target until the caller runs install on the result.
StageOutcome stage_file_atomic(const std::string& target, std::span<const std::uint8_t> bytes,
                               const AtomicWriteOptions& options) {
  if (auto st = options.ops->make_folders(parent_folder(target)); !st) return stage_failure(io_error(st.error()));
  return stage_in_folder(target, bytes, options);
}

WriteOutcome write_file_atomic(const std::string& target, std::span<const std::uint8_t> bytes,
                               const AtomicWriteOptions& options) {
  if (auto st = options.ops->make_folders(parent_folder(target)); !st) return io_error(st.error());
  // The unnamed road needs no_replace because a link can create a name but cannot replace one.
  if (options.no_replace && options.unnamed_temp) {
    // Only an empty optional leads on to the named road. An error inside it is final and is
    // returned.
    if (auto unnamed = write_unnamed(target, bytes, options)) return std::move(*unnamed);
  }
  auto staged = stage_in_folder(target, bytes, options);
  if (!staged) return tl::unexpected(std::move(staged.error()));
  return staged->install();
}

Result<WipedBytes> read_file_capped(const std::string& path, std::size_t max_bytes, FileOps& ops) {
  return ops.read_file(path, max_bytes);
}

tl::expected<RegularFileRead, RegularReadFault> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW turns a symbolic link at the end of the path into ELOOP, and opening a socket
    // gives ENXIO; both mean that something other than a regular file is there.
    if (errno == ELOOP || errno == ENXIO) return tl::unexpected(RegularReadFault::not_regular);
    return tl::unexpected(RegularReadFault::unavailable);
  }
  // Closes the descriptor and passes the outcome through, so each return below releases it exactly
  // once.
  auto done = [fd](auto outcome) {
    ::close(fd);
    return outcome;
  };
  using Outcome = tl::expected<RegularFileRead, RegularReadFault>;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return done(Outcome(tl::unexpected(RegularReadFault::unavailable)));
  // An empty file is reported as not_regular too, so a successful result has at least one byte.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return done(Outcome(tl::unexpected(RegularReadFault::not_regular)));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return done(Outcome(tl::unexpected(RegularReadFault::too_large)));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return done(Outcome(tl::unexpected(RegularReadFault::unavailable)));
  RegularFileRead read;
  // The size when examined. The byte count may differ if the file changes during the read, though
  // it stays within max_bytes.
  read.size = static_cast<std::uint64_t>(st.st_size);
  read.bytes.reserve(static_cast<std::size_t>(st.st_size));
  int err = 0;
  switch (read_descriptor(fd, static_cast<std::size_t>(max_bytes), read.bytes, err)) {
    case ReadStop::failed:
      return done(Outcome(tl::unexpected(RegularReadFault::unavailable)));
    case ReadStop::too_large:
      return done(Outcome(tl::unexpected(RegularReadFault::too_large)));
    case ReadStop::done:
      break;
  }
  // Cut to nothing since it was examined.
  if (read.bytes.empty()) return done(Outcome(tl::unexpected(RegularReadFault::not_regular)));
  return done(Outcome(std::move(read)));
}

// Writes straight under the final name, with no temporary file. The step in the error tells how
// far it got: after `create` this call made nothing, while after `write` or `verify` the new file
// exists and is left at `path`.
tl::expected<void, ExclusiveWriteError> write_new_file_verified(const std::string& path,
                                                                std::span<const std::uint8_t> bytes, FileOps& ops) {
  auto fd = ops.create_new(path);
  if (!fd) return tl::unexpected(ExclusiveWriteError{ExclusiveWriteStep::create, fd.error()});
  auto write_error = [](std::string text) {
    return tl::unexpected(ExclusiveWriteError{ExclusiveWriteStep::write, std::move(text)});
  };
  if (auto st = ops.write_all(*fd, bytes); !st) {
    (void)ops.close(*fd);
    return write_error(st.error());
  }
  if (auto st = ops.sync(*fd); !st) {
    (void)ops.close(*fd);
    return write_error(st.error());
  }
  if (auto st = ops.close(*fd); !st) return write_error(st.error());
  // One byte more than was written, so that a longer file is seen as different.
  auto back = ops.read_file(path, bytes.size() + 1);
  if (!back) return tl::unexpected(ExclusiveWriteError{ExclusiveWriteStep::verify, back.error()});
  if (back->size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), back->begin()))
    return tl::unexpected(ExclusiveWriteError{ExclusiveWriteStep::verify, "read-back differs from the bytes written"});
  return {};
}

// stat follows symbolic links, so a link to a regular file counts here, whereas read_regular_file
// refuses it.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tessaryn::platform
