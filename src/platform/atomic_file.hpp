#pragma once
// Whole-file replacement on Linux: a new temporary file in the target's folder (O_CREAT|O_EXCL,
// 0600), written and fsynced, read back and checked, then the old target hard-linked aside as
// "{name}.previous" and the temporary file renamed over the target, and the folder fsynced.
// At every moment the target is either the complete old file or the complete new one.
//
// File systems without hard links or RENAME_NOREPLACE (vfat, exFAT, some FUSE, SMB and NFS
// mounts) answer those calls "not supported"; there the old target is copied aside (flushed)
// instead of linked, and a no-replace install first claims the target with O_CREAT|O_EXCL.
//
// A no-replace install can instead write an unnamed temporary file (O_TMPFILE) and link it into
// place, which refuses an existing target too and leaves nothing behind after a crash; where the
// folder's file system has no unnamed files, the named temporary file serves.
//
// Every system call goes through FileOps, so tests can fail any single step. What is read back
// is held in wiping buffers: the files written here may be plaintext exports.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn::platform {

// A failed system call: its errno and the "<step> <path>: <strerror>" text.
struct OsFailure {
  int code = 0;
  std::string text;
};
using OsStatus = tl::expected<void, OsFailure>;

// Whether a system call's errno says the file system lacks the operation: EPERM, EINVAL, ENOSYS,
// EOPNOTSUPP or ENOTSUP, as vfat, exFAT and some network mounts answer link(2) and renameat2.
bool is_unsupported_error(int code);

// The file operations of the atomic writer. Errors are "<step> <path>: <strerror>" texts.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // mkdir -p with 0700 for the folders it creates.
  virtual Status make_folders(const std::string& path);
  // A new file for writing only: O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode 0600.
  virtual Result<int> create_new(const std::string& path);
  virtual Status write_all(int fd, std::span<const std::uint8_t> bytes);
  virtual Status sync(int fd);
  virtual Status close(int fd);
  // An unnamed file in `folder` for reading and writing (O_TMPFILE, mode 0600); the code
  // tells a file system without unnamed files apart.
  virtual tl::expected<int, OsFailure> create_unnamed(const std::string& folder);
  // Gives the unnamed file open as `fd` the name `to` (linkat); EEXIST when something is there.
  virtual OsStatus link_unnamed(int fd, const std::string& to);
  // The whole file, refused when it holds more than max_bytes.
  virtual Result<WipedBytes> read_file(const std::string& path, std::size_t max_bytes);
  // Whether anything (a dangling link included) is at the path.
  virtual bool exists(const std::string& path);
  virtual OsStatus link(const std::string& from, const std::string& to);
  virtual Status rename(const std::string& from, const std::string& to);
  // renameat2(RENAME_NOREPLACE): fails with EEXIST instead of replacing.
  virtual OsStatus rename_no_replace(const std::string& from, const std::string& to);
  virtual Status remove(const std::string& path);
  // Best effort: fsync of a folder so a rename in it is durable.
  virtual Status sync_folder(const std::string& path);
};

// The real system calls.
FileOps& system_file_ops();

// The target's folder ("" for a bare file name) and its last component.
std::string parent_folder(const std::string& path);
std::string file_name(const std::string& path);
// The last component when it is valid UTF-8 text, else `fallback`.
std::string file_name_or(const std::string& path, std::string_view fallback);

// ".{name}.{tag}-{uuid}.tmp" and "{name}.previous" in the target's folder; `fallback_name` stands
// in for a missing file name or one that is not valid UTF-8.
inline constexpr std::string_view kAtomicTempTag = "txn";
std::string temp_path_for(const std::string& target, std::string_view fallback_name, RandomSource& random,
                          std::string_view tag = kAtomicTempTag);
std::string previous_path_for(const std::string& target, std::string_view fallback_name);

// Gives `from` the new name `to` as well: a hard link, or, where the file system has no hard
// links, a flushed copy with the same mode. Something already at `to` fails.
Status link_or_copy(const std::string& from, const std::string& to, FileOps& ops = system_file_ops());

// Files a replacement let go of, held open until this goes. A replaced backup of megabytes gives
// its space back when its last name and handle go; held here, that freeing (milliseconds, and a
// journal commit the next flush would wait on) happens on a thread beside once the caller's whole
// write, its later flushes included, is done.
class ReplacedFiles {
 public:
  ReplacedFiles() = default;
  ReplacedFiles(const ReplacedFiles&) = delete;
  ReplacedFiles& operator=(const ReplacedFiles&) = delete;
  ~ReplacedFiles();
  // Holds the file at `path` open, when there is one on a local file system (ext4, XFS, Btrfs,
  // tmpfs); elsewhere (FUSE, NFS) an open file that lost its name stays beside as a hidden one.
  void hold(const std::string& path);

 private:
  std::vector<int> fds_;
};

// Moves `source` over `target`, keeping the old target at `backup` (replaced if present).
// With no target yet the source is simply renamed into place and no backup is made.
// The old target is hard-linked to a fresh name first (copied there and flushed where the file
// system has no hard links) and that name renamed over `backup` only after the target was
// replaced: a failure before the replacement leaves target and backup as they were. Once the
// target holds the new content the call succeeds; if the backup cannot be refreshed then, the
// older backup stays and the extra name is removed.
// The backup it replaces is held in `replaced` when given, else until the call returns.
Status replace_file_with_backup(const std::string& target, const std::string& source, const std::string& backup,
                                FileOps& ops = system_file_ops(), RandomSource& random = system_random(),
                                ReplacedFiles* replaced = nullptr);

// Moves `source` to `target` only where nothing is there yet: renameat2(RENAME_NOREPLACE), or,
// where the file system lacks it, `target` claimed as a new empty file (O_CREAT|O_EXCL) and
// then replaced by the rename (a failed rename removes the claim again). Something already at
// `target` fails with the code EEXIST and leaves both names alone.
OsStatus install_no_replace(const std::string& source, const std::string& target, FileOps& ops = system_file_ops());

// Removes the temporary files our writers leave behind when they are stopped between creating
// and renaming them: in `folder`, every ".{name}.txn-{uuid}.tmp" whose {name} `owned` accepts
// (a target's name, or its "{name}.previous"). Nothing else is touched; best effort.
void remove_leftover_temp_files(const std::string& folder, const std::function<bool(std::string_view name)>& owned,
                                FileOps& ops = system_file_ops());
// replace_file_with_backup gives the old target a second name, then replaces the target, then
// moves that second name over "{name}.previous". Stopped before the last step, the second name is
// the only copy of the replaced content: this moves it into place as the previous file (one that
// is still the target itself, stopped before the replace, is left to the clean-up below).
void finish_interrupted_previous_move(const std::string& target, std::string_view fallback_name,
                                      FileOps& ops = system_file_ops());
// Those of one target: its own and its ".previous" one, named as temp_path_for names them.
void remove_leftover_temp_files_of(const std::string& target, std::string_view fallback_name,
                                   FileOps& ops = system_file_ops());

// Best effort, outcome never reported; an empty path does nothing.
void flush_file_at_path(const std::string& path, FileOps& ops = system_file_ops());

// Tells a check failure of the read-back, and a target that is already there, apart from a
// failing file operation.
struct AtomicWriteError {
  bool check_failed = false;   // the read-back differed from what was written, or `check` refused it
  bool target_exists = false;  // no_replace: something was at the target when it was to be installed
  std::string text;
};

struct AtomicWriteOptions {
  std::string_view fallback_name = "vault.enc";
  // The {tag} of the temporary file's name ".{name}.{tag}-{uuid}.tmp".
  std::string_view temp_tag = kAtomicTempTag;
  // Runs on the bytes read back from the temporary file (already known equal to those written).
  std::function<Status(std::span<const std::uint8_t>)> check;
  // Install only where nothing exists yet (install_no_replace); no previous copy.
  bool no_replace = false;
  // Keep the replaced file as "{name}.previous"; off for files nothing ever reads an older copy of.
  bool keep_previous = true;
  // With no_replace: write an unnamed file and link it into place where the folder's file system
  // allows, so no temporary name ever exists; the named temporary file elsewhere.
  bool unnamed_temp = false;
  FileOps* ops = &system_file_ops();
  RandomSource* random = &system_random();
  // Where the replaced "{name}.previous" is held; none: until the write returns.
  ReplacedFiles* replaced = nullptr;
};

// Creates the target's missing folders, writes the temporary file, fsyncs and closes it, reads
// it back and compares, runs `check`, installs it with replace_file_with_backup (or
// install_no_replace, or the link of an unnamed file) and flushes the folder. Whatever happens
// after the temporary file was created, it is removed before returning if still there. The target
// is touched only by the final install step.
tl::expected<void, AtomicWriteError> write_file_atomic(const std::string& target, std::span<const std::uint8_t> bytes,
                                                       const AtomicWriteOptions& options = {});

// The same in two steps, for a file whose writing can go on while the caller still decides
// whether to install it: the named temporary file written, flushed, read back and checked, then
// installed by install(), which runs the install step and flushes the folder. A staged file that
// is not installed is removed when it goes. Not for unnamed temporary files (`unnamed_temp`).
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  // Once; the temporary file is gone afterwards, installed or (on a failure) removed.
  tl::expected<void, AtomicWriteError> install();

 private:
  friend tl::expected<StagedFile, AtomicWriteError> stage_in_folder(const std::string&, std::span<const std::uint8_t>,
                                                                    const AtomicWriteOptions&);
  StagedFile(std::string target, std::string temp, const AtomicWriteOptions& options);
  void discard();
  std::string target_;
  std::string temp_;  // empty once installed or removed
  std::string previous_;
  bool no_replace_;
  bool keep_previous_;
  FileOps* ops_;
  RandomSource* random_;
  ReplacedFiles* replaced_;
};
tl::expected<StagedFile, AtomicWriteError> stage_file_atomic(const std::string& target,
                                                             std::span<const std::uint8_t> bytes,
                                                             const AtomicWriteOptions& options = {});

// A whole file, at most max_bytes ("<path>: file too large" beyond).
Result<WipedBytes> read_file_capped(const std::string& path, std::size_t max_bytes, FileOps& ops = system_file_ops());

// A file read for import: opened without following a final symbolic link (and without waiting on
// a pipe), checked and read through that one descriptor, so what is checked is what is read even
// while the name is swapped or the file grows. `size` is fstat's length; at most max_bytes + 1
// bytes are read, into wiped memory.
enum class RegularReadFault {
  unavailable,  // the file cannot be opened (but is there), examined or read
  not_regular,  // a folder, a symbolic link, a device or a pipe, or nothing is in it
  too_large,    // longer than max_bytes, by its metadata or by what was read
};
struct RegularFileRead {
  WipedBytes bytes;
  std::uint64_t size = 0;
};
tl::expected<RegularFileRead, RegularReadFault> read_regular_file(const std::string& path, std::uint64_t max_bytes);

// A new file created exclusively (0600), written, fsynced, closed, read back and compared; for
// copies that must never overwrite anything. A failure after creation leaves the file there:
// it is the caller's to keep or remove.
enum class ExclusiveWriteStep { create, write, verify };
struct ExclusiveWriteError {
  ExclusiveWriteStep step;
  std::string text;
};
tl::expected<void, ExclusiveWriteError> write_new_file_verified(const std::string& path,
                                                                std::span<const std::uint8_t> bytes,
                                                                FileOps& ops = system_file_ops());

// True when the path names a regular file (links followed: a link to a folder is not one).
bool is_regular_file(const std::string& path);

}  // namespace tessaryn::platform
