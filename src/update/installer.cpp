#include "update/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "update/download.hpp"
#include "update/files.hpp"
#include "release/signature.hpp"

namespace tessaryn::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBlock = 1 << 20;
// Where each new program of the pair is written before it is renamed over the old one.
constexpr std::array<std::string_view, 2> kNewProgramTemporaries{".tessaryn.update-new",
                                                                 ".tessaryn-desktop.update-new"};

struct Options {
  std::optional<std::string> target, pid, sha256, data_root;
  bool smoke = false;
};

// A value option takes the argument after its first occurrence; as the last argument it is missing.
Options read_options(const std::vector<std::string>& args) {
  Options options;
  auto take = [&](std::string_view name, std::optional<std::string>& out) {
    const auto it = std::find(args.begin(), args.end(), name);
    if (it != args.end() && it + 1 != args.end()) out = *(it + 1);
  };
  take("--target", options.target);
  take("--pid", options.pid);
  take("--sha256", options.sha256);
  take("--data-root", options.data_root);
  options.smoke = std::find(args.begin(), args.end(), kSmokeSwitch) != args.end();
  return options;
}

// A decimal number of 32 bits without sign, an optional "+" before it.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

void write_update_status(const fs::path& root, std::string_view name, std::string_view text) {
  std::error_code ec;
  fs::create_directories(root / "updates", ec);
  if (ec) return;
  const fs::path file = root / "updates" / std::string(name);
  // A link planted at the name is not followed: nothing is written through it.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Anything at the path, a dangling link included.
bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Where a backup is made before it gets its name.
std::string partial_backup_of(const std::string& backup) { return backup + ".partial"; }

// One program of the pair during the swap.
struct Slot {
  std::string program;    // in P
  std::string backup;     // program + ".tessaryn.old"
  std::string temporary;  // the new program before it is renamed into place
  ReleaseMember member;
  bool backed_up = false;  // the backup is a second name (or copy) of the old program
  bool replaced = false;   // the new program has been renamed over the old one
};

// Writes the member of the release to the slot's temporary file: fsynced, 0755.
bool write_member(int release_fd, const Slot& slot, platform::FileOps& ops) {
  (void)ops.remove(slot.temporary);
  Result<int> fd = ops.create_new(slot.temporary);
  if (!fd) return false;
  std::vector<std::uint8_t> block(kCopyBlock);
  bool good = true;
  for (std::uint64_t at = 0; good && at < slot.member.size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), slot.member.size - at));
    good = read_at(release_fd, slot.member.offset + at, std::span(block).first(n)) &&
           ops.write_all(*fd, std::span(block).first(n));
    at += n;
  }
  good = good && ::fchmod(*fd, 0755) == 0 && ops.sync(*fd);
  good = ops.close(*fd) && good;
  if (!good) (void)ops.remove(slot.temporary);
  return good;
}

// Puts the old program back from its backup by renaming it over whatever is at the program's
// name (so the name is never missing), once more when the first try failed. True when the
// backup is back in place.
bool restore_program_file(const Slot& slot, platform::FileOps& ops) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ops.exists(slot.backup)) (void)ops.rename(slot.backup, slot.program);
    if (ops.exists(slot.program) && !ops.exists(slot.backup)) return true;
  }
  return false;
}

class Installer {
 public:
  Installer(const std::vector<std::string>& args, const InstallerContext& ctx) : args_(args), ctx_(ctx) {}

  void run() {
    const Options options = read_options(args_);
    // Checks of the command line: nothing is restarted, as nothing is known to be ours. Nor is
    // any folder: the fault goes to standard error only (a file at a fixed place under /tmp
    // could be a link another user planted there).
    Error early;
    std::optional<std::uint32_t> pid;
    if (!options.target) early = Error(kTargetMissing);
    else if (!options.pid || !is_valid_utf8(*options.pid) || !(pid = parse_pid(*options.pid))) early = Error(kPidInvalid);
    else if (!options.sha256 || !is_valid_utf8(*options.sha256)) early = Error(kDigestMissing);
    else if (!options.data_root) early = Error(kDataRootMissing);
    else if (!check_update_target_path(*options.target)) early = Error(kHelperPathInvalid);
    else if (!is_hex_digest(*options.sha256)) early = Error(kHelperDigestInvalid);
    if (!early.empty()) {
      std::fprintf(stderr, "tessaryn: %.*s\n", static_cast<int>(early.size()), early.data());
      return;
    }

    target_ = *options.target;
    data_root_ = *options.data_root;
    smoke_ = options.smoke;
    slots_ = {Slot{target_, backup_path_of(target_), "", {}}, Slot{pair_program_path(target_), "", "", {}}};
    slots_[1].backup = backup_path_of(slots_[1].program);
    const std::string folder = fs::path(target_).parent_path().string();
    slots_[0].temporary = folder + "/" + std::string(kNewProgramTemporaries[0]);
    slots_[1].temporary = folder + "/" + std::string(kNewProgramTemporaries[1]);

    if (Status done = install(*options.sha256, *pid); !done) return record(data_root_, done.error(), true);
  }

 private:
  Status install(const std::string& expected, std::uint32_t pid) {
    const fs::path self = ctx_.running_program ? ctx_.running_program() : fs::path();
    if (self.empty()) return fail(Error(kHelperUnknown));
    if (!self.has_parent_path() || !same_path(self.parent_path(), data_root_ / "updates"))
      return fail(Error(kHelperMisplaced));
    const fs::path folder = fs::path(target_).parent_path();
    if (folder.empty()) return fail(Error(kTargetFolderInvalid));
    if (!same_path(folder / platform::kPortableDataFolderName, data_root_)) return fail(Error(kTargetOutsideLayout));
    // Opened once: the digest, the signature and the copies of the new programs all come from
    // this open file, whatever its name points to meanwhile.
    const OpenFile release_file = open_for_reading(self.string());
    const std::optional<std::string> digest = file_digest(release_file.get());
    if (!digest) return fail(Error(kCannotReadUpdate));
    if (*digest != ascii_upper(expected)) return fail(Error(kUpdateDigestMismatch));
    Result<SignedFile> release = verify_update_signature(release_file.get(), ctx_.key);
    if (!release) return fail(release.error());
    if (!release->members) return fail(Error(kSignatureMissing));

    if (!platform::wait_for_process_end(static_cast<pid_t>(pid), {slots_[0].program, slots_[1].program},
                                        ctx_.old_process_limit))
      return fail(Error(kOldProcessTimedOut));

    Result<SignedFile> installed = verify_update_signature(slots_[0].program, ctx_.key);
    if (!installed) return fail(installed.error());
    Result<SignedFile> installed_pair = verify_update_signature(slots_[1].program, ctx_.key);
    if (!installed_pair) return fail(installed_pair.error());
    if (installed->members || installed_pair->members) return fail(Error(kSignatureMissing));
    if (!version_newer(release->version, installed->version)) {
      (void)::unlink(self.c_str());
      return fail(Error(kVersionNotNewer));
    }
    slots_[0].member = (*release->members)[0];
    slots_[1].member = (*release->members)[1];

    if (Status swapped = replace_programs(release_file.get()); !swapped) return swapped;
    if (Status tried = smoke_test(); !tried) return tried;
    write_update_status(data_root_, kStatusFileName, kStatusUpdated);
    std::vector<std::string> argv{target_};
    if (smoke_) argv.emplace_back(kSmokeExitSwitch);
    if (!ctx_.launch({argv, platform::inherited_environment()})) return restored(Error(kStartFailed));
    return ok();
  }

  // Both old programs get a second name (their backups) before either is replaced, and each new
  // one is renamed over its old one: at every moment both names hold a runnable program, and
  // housekeeping can tell from the backups how far a swap that was cut off got.
  Status replace_programs(int release_fd) {
    platform::FileOps& ops = *ctx_.ops;
    const std::string folder = fs::path(target_).parent_path().string();
    for (const Slot& slot : slots_)
      if (ops.exists(slot.backup) && !ops.remove(slot.backup)) return fail(Error(kCannotClearBackup));
    bool written = true;
    for (const Slot& slot : slots_) written = written && write_member(release_fd, slot, ops);
    for (Slot& slot : slots_) {
      if (!written) break;
      // Under its own name only once complete (a copy takes a while where links are missing).
      const std::string partial = partial_backup_of(slot.backup);
      (void)ops.remove(partial);
      written = platform::link_or_copy(slot.program, partial, ops) && ops.rename(partial, slot.backup);
      if (!written) (void)ops.remove(partial);
      slot.backed_up = written;
    }
    if (!written) {
      for (Slot& slot : slots_) {
        (void)ops.remove(slot.temporary);
        if (slot.backed_up) (void)ops.remove(slot.backup);
        slot.backed_up = false;
      }
      return fail(Error(kFolderNotWritable));
    }
    (void)ops.sync_folder(folder);
    for (Slot& slot : slots_) {
      if (!ops.rename(slot.temporary, slot.program)) return restored(Error(kReplaceFailed));
      slot.replaced = true;
    }
    (void)ops.sync_folder(folder);
    return ok();
  }

  // Each new program must start and end at once with exit code 0.
  Status smoke_test() {
    for (const Slot& slot : slots_) {
      Result<platform::LaunchedProcess> child =
          ctx_.launch({{slot.program, std::string(kSmokeExitSwitch)}, platform::inherited_environment()});
      if (!child) return restored(Error(kStartFailed));
      const std::optional<int> code = child->wait_for(ctx_.smoke_limit);
      if (!code) child->kill();
      if (code != 0) return restored(Error(kStartFailed));
    }
    return ok();
  }

  // Puts both old programs back; the failure `message`, with the backups named when a program
  // could not be put back.
  Status restored(Error message) {
    platform::FileOps& ops = *ctx_.ops;
    std::vector<std::string> stranded;
    for (const Slot& slot : slots_) {
      (void)ops.remove(slot.temporary);
      if (slot.replaced) {
        if (!restore_program_file(slot, ops)) stranded.push_back(slot.backup);
      } else if (slot.backed_up) {
        (void)ops.remove(slot.backup);  // a second name of the program that is still there
      }
    }
    (void)ops.sync_folder(fs::path(target_).parent_path().string());
    if (!stranded.empty()) {
      message += kRestoreFailed;
      for (std::size_t i = 0; i < stranded.size(); ++i) message += (i ? "、" : "") + stranded[i];
    }
    return fail(std::move(message));
  }

  void record(const fs::path& root, std::string_view message, bool restart) {
    std::error_code ec;
    fs::remove(root / "updates" / std::string(kStatusFileName), ec);
    write_update_status(root, kErrorFileName, message);
    // The old program, never replaced or put back, runs again.
    if (restart && regular_file_at(target_)) (void)ctx_.launch({{target_}, platform::inherited_environment()});
  }

  const std::vector<std::string>& args_;
  const InstallerContext& ctx_;
  std::string target_;
  fs::path data_root_;
  bool smoke_ = false;
  std::array<Slot, 2> slots_;
};

bool has_extension(std::string_view name, std::string_view extension) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_iequals(name.substr(dot + 1), extension);
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Whether the two names hold the same program: one file under two names, or (where the backup had
// to be a copy) the same bytes.
bool same_program(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  if (sa.st_size != sb.st_size) return false;
  const OpenFile fa = open_for_reading(a), fb = open_for_reading(b);
  if (!fa || !fb) return false;
  std::vector<std::uint8_t> ba(kCopyBlock), bb(kCopyBlock);
  for (std::uint64_t at = 0; at < static_cast<std::uint64_t>(sa.st_size);) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, sa.st_size - at));
    if (!read_at(fa.get(), at, std::span(ba).first(n)) || !read_at(fb.get(), at, std::span(bb).first(n)) ||
        !std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(n), bb.begin()))
      return false;
    at += n;
  }
  return true;
}

// The pair beside the running program after an update that may have been cut off anywhere: every
// backup that is the only copy of its program, or the one half of a pair that was replaced
// alone, is renamed back over its program first; only then does anything go.
void settle_program_pair(const fs::path& folder) {
  struct Kept {
    std::string program, backup;
    bool differs = false;
  };
  std::array<Kept, 2> pair{};
  const std::array<std::string_view, 2> names{kProgramName, kDesktopProgramName};
  for (std::size_t i = 0; i < pair.size(); ++i) {
    Kept& k = pair[i];
    k.program = (folder / std::string(names[i])).string();
    k.backup = backup_path_of(k.program);
    if (!regular_file_at(k.backup)) continue;
    if (!anything_at(k.program)) (void)::rename(k.backup.c_str(), k.program.c_str());
    else k.differs = !same_program(k.program, k.backup);
  }
  // Both replaced is the new pair, neither the old one; one alone goes back to what it was.
  if (pair[0].differs != pair[1].differs)
    for (Kept& k : pair)
      if (k.differs && ::rename(k.backup.c_str(), k.program.c_str()) == 0) k.differs = false;
  const std::string folder_text = folder.string();
  if (const int fd = ::open(folder_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  for (const Kept& k : pair) {
    if (anything_at(k.program)) (void)::unlink(k.backup.c_str());
    (void)::unlink(partial_backup_of(k.backup).c_str());
  }
  for (std::string_view temporary : kNewProgramTemporaries)
    (void)::unlink((folder / std::string(temporary)).c_str());
}

}  // namespace

InstallerContext program_installer_context() {
  InstallerContext ctx;
  ctx.key = built_in_update_key();
  ctx.running_program = platform::running_executable;
  return ctx;
}

bool run_update_helper(const std::vector<std::string>& args, const InstallerContext& ctx) {
  if (std::find(args.begin(), args.end(), kApplyUpdateSwitch) == args.end()) return false;
  Installer(args, ctx).run();
  return true;
}

bool update_smoke_exit(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kSmokeExitSwitch) != args.end();
}

std::optional<std::string> take_tessaryn_update_status(const fs::path& data_dir) {
  const fs::path folder = data_dir / "updates";
  std::error_code ec;
  if (const fs::path error = folder / std::string(kErrorFileName); regular_file_at(error)) {
    std::string text = read_small_file(error).value_or("");
    fs::remove(error, ec);
    if (!is_valid_utf8(text)) text = lossy_utf8(text);
    return std::string(kLastUpdateFailed) + std::string(trim_white_space(text));
  }
  if (const fs::path status = folder / std::string(kStatusFileName); regular_file_at(status)) {
    fs::remove(status, ec);
    return std::string(kLastUpdateDone);
  }
  return std::nullopt;
}

void cleanup_old_update_files(const fs::path& data_dir, const fs::path& running_program) {
  if (!running_program.empty()) settle_program_pair(running_program.parent_path());
  const fs::path updates = data_dir / "updates";
  DIR* dir = ::opendir(updates.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> doomed;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (has_extension(name, "download") || has_extension(name, "exe") || has_extension(name, "old"))
      doomed.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : doomed) (void)::unlink((updates / name).c_str());
}

}  // namespace tessaryn::update
