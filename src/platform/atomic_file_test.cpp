/*
 * Runs the atomic writer against real files in a fresh temporary folder for each test and judges
 * it by what is left on disk: the contents of the target and its ".previous" copy, and the number
 * of entries, which gives away a forgotten temporary file. Failures are brought about by FileOps
 * subclasses that are handed in through the options, answer chosen calls with an error and pass
 * the rest on to the real system calls. One of them also calls an observer after each call it
 * overrides, so the target can be checked between the steps of a write. The last part repeats the
 * saves on a mounted FAT image, where the file system's own answers take the place of injected
 * ones.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Passed on by run_quietly, so the mount tools get the test's own environment. It has to stand at
// global scope: declared inside the namespace below, it would name a different variable.
extern char** environ;

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// Each test owns an empty folder, which is what makes the exact entry counts in the tests
// meaningful.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Reached only when the folder was made: a failing ASSERT_NE returns from SetUp and leaves
    // dir_ empty.
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A missing file reads as "" here, just like an empty one; content_at below is for tests that
  // must tell the two apart.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The span borrows the characters without copying them. The callers pass string literals, which
  // outlive even a staged write.
  static std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, NoReplaceInstallsOnlyWhereNothingIs) {
  AtomicWriteOptions options;
  options.no_replace = true;
  ASSERT_TRUE(write_file_atomic(path("restored.enc"), bytes("first"), options));
  // Same options, but now the name is taken. The refusal must not be reported as a failed check,
  // because the bytes read back were fine and only the install step was refused.
  auto again = write_file_atomic(path("restored.enc"), bytes("second"), options);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().check_failed);
  EXPECT_EQ(read(path("restored.enc")), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temp, no previous
}

TEST_F(AtomicFileTest, WithoutPreviousTheOldFileIsReplacedAndNoCopyKept) {
  AtomicWriteOptions options;
  options.keep_previous = false;
  ASSERT_TRUE(write_file_atomic(path("registration.json"), bytes("first"), options));
  ASSERT_TRUE(write_file_atomic(path("registration.json"), bytes("second"), options));
  EXPECT_EQ(read(path("registration.json")), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temp, no previous
}

// A staged file is written, flushed and checked beside the target, which only install() replaces
// (keeping the old one as ".previous"); one that is dropped, or whose install fails, leaves no
// temporary file and the target as it was.
class FailingRename final : public FileOps {
 public:
  Status rename(const std::string& from, const std::string& to) override {
    // Hits just the step that puts the new content over the target. A rename to
    // "vault.enc.previous" or to a ".tmp" name does not end in "vault.enc" and goes through, so
    // the install fails after the old target may already have been given a second name, and that
    // name must be cleaned up too.
    if (to.ends_with("vault.enc")) return fail("rename " + to + ": injected");
    return FileOps::rename(from, to);
  }
};

TEST_F(AtomicFileTest, AStagedFileReplacesTheTargetOnlyWhenInstalled) {
  const std::string target = path("vault.enc");
  ASSERT_TRUE(write_file_atomic(target, bytes("current")));
  // Counts afresh at each call, so one lambda serves before and after each step.
  const auto entries = [&] { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); };
  {
    // Never installed: leaving this block destroys the staged file, which must take its temporary
    // file along and bring the count from 2 back to 1.
    auto staged = stage_file_atomic(target, bytes("dropped"));
    ASSERT_TRUE(staged);
    EXPECT_EQ(read(target), "current");
    EXPECT_EQ(entries(), 2);  // the target and the staged file
  }
  EXPECT_EQ(read(target), "current");
  EXPECT_EQ(entries(), 1);

  auto staged = stage_file_atomic(target, bytes("next"));
  ASSERT_TRUE(staged);
  StagedFile moved = std::move(*staged);  // the staged file goes with its owner
  ASSERT_TRUE(moved.install());
  EXPECT_EQ(read(target), "next");
  EXPECT_EQ(read(target + ".previous"), "current");
  // The target and its ".previous" copy; the temporary file became the target by the rename.
  EXPECT_EQ(entries(), 2);
  EXPECT_FALSE(moved.install());  // once

  // Declared before `refused`, which keeps a pointer to it; locals are destroyed in reverse order,
  // so the operations outlive the staged file.
  FailingRename ops;
  AtomicWriteOptions options;
  options.ops = &ops;
  auto refused = stage_file_atomic(target, bytes("never"), options);
  // Staging succeeds with these operations because it renames nothing; the injected error shows up
  // in install().
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->install());
  EXPECT_EQ(read(target), "next");
  EXPECT_EQ(read(target + ".previous"), "current");
  EXPECT_EQ(entries(), 2);

  // Back to the system's file operations, so the failure that follows can come from `check` alone.
  options = {};
  options.check = [](std::span<const std::uint8_t>) -> Status { return fail("refused"); };
  auto unchecked = stage_file_atomic(target, bytes("bad"), options);
  // The check runs while staging, so a refusal arrives here as the error of stage_file_atomic and
  // there is no staged file to install.
  ASSERT_FALSE(unchecked);
  EXPECT_TRUE(unchecked.error().check_failed);
  EXPECT_EQ(entries(), 2);
}

// The road for plaintext: an unnamed file linked into place, so no name of it ever exists; where
// the file system has no unnamed files, the named temporary file with the caller's tag.
class NoUnnamedFiles : public FileOps {
 public:
  tl::expected<int, OsFailure> create_unnamed(const std::string&) override {
    ++unnamed_tries;
    // The code is what matters: EOPNOTSUPP says that the file system lacks unnamed files, which
    // sends the writer to create_new instead of failing the write.
    return tl::unexpected(OsFailure{EOPNOTSUPP, "create: unsupported"});
  }
  Result<int> create_new(const std::string& p) override {
    // The name is noted down because the file itself is gone by the time the test can look at it.
    created.push_back(p);
    return FileOps::create_new(p);
  }
  int unnamed_tries = 0;
  std::vector<std::string> created;
};

TEST_F(AtomicFileTest, UnnamedTemporaryFilesAreLinkedInPlaceAndRefuseAnExistingTarget) {
  NoUnnamedFiles named;
  // The cast gives both list entries the type FileOps*, which the braced list needs. If the
  // temporary folder's file system has no O_TMPFILE, the first pass takes the named road as well,
  // and the same expectations hold.
  for (FileOps* ops : {&system_file_ops(), static_cast<FileOps*>(&named)}) {
    SCOPED_TRACE(ops == &named ? "named fallback" : "unnamed");
    // The second pass needs an empty folder again: the first one's "out.csv" would make its
    // no-replace install fail.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    AtomicWriteOptions options;
    options.no_replace = true;
    options.unnamed_temp = true;
    options.temp_tag = "tessaryn-export";
    options.ops = ops;
    std::vector<std::string> checked;
    options.check = [&](std::span<const std::uint8_t> back) {
      checked.emplace_back(back.begin(), back.end());
      return ok();
    };
    ASSERT_TRUE(write_file_atomic(path("out.csv"), bytes("plain"), options));
    EXPECT_EQ(read(path("out.csv")), "plain");
    // One entry means that the check ran exactly once for this write, on the bytes that were read
    // back.
    EXPECT_EQ(checked, std::vector<std::string>{"plain"});
    // Linking and renaming both leave a file's mode alone, so the target ends up with the 0600 its
    // temporary file was created with.
    EXPECT_EQ(fs::status(path("out.csv")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto again = write_file_atomic(path("out.csv"), bytes("other"), options);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().target_exists);
    EXPECT_FALSE(again.error().check_failed);
    EXPECT_EQ(read(path("out.csv")), "plain");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
  // One try for each of the two writes: the writer asks for an unnamed file every time and does
  // not remember the earlier refusal.
  EXPECT_EQ(named.unnamed_tries, 2);
  // Two as well, so the refused write also created its temporary file; the existing target is
  // noticed at the install step, not before.
  ASSERT_EQ(named.created.size(), 2u);
  EXPECT_TRUE(fs::path(named.created[0]).filename().string().starts_with(".out.csv.tessaryn-export-"))
      << named.created[0];
  EXPECT_TRUE(named.created[0].ends_with(".tmp"));
}

TEST_F(AtomicFileTest, ReadRegularFileChecksAndReadsThroughOneDescriptor) {
  std::ofstream(path("ten")) << "0123456789";
  // Opening creates the file and nothing is written, so its length stays 0.
  std::ofstream(path("empty")).flush();
  fs::create_directory(path("folder"));
  fs::create_symlink(path("ten"), path("link"));
  // Nobody opens the pipe for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // The limit is inclusive: 10 bytes pass with a limit of 10, and the same file is too large with
  // 9 below.
  auto ten = read_regular_file(path("ten"), 10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(std::string(ten->bytes.begin(), ten->bytes.end()), "0123456789");
  EXPECT_EQ(ten->size, 10u);
  // "link" leads to a file that would pass if the link were followed, so its refusal shows that
  // the link itself is judged. "missing" is the one case where there is nothing to examine, hence
  // the different fault.
  const std::pair<std::string, RegularReadFault> refused[] = {
      {"missing", RegularReadFault::unavailable}, {"empty", RegularReadFault::not_regular},
      {"folder", RegularReadFault::not_regular},  {"link", RegularReadFault::not_regular},
      {"pipe", RegularReadFault::not_regular},
  };
  for (const auto& [name, fault] : refused) {
    auto read = read_regular_file(path(name), 10);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error(), fault) << name;
  }
  auto big = read_regular_file(path("ten"), 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), RegularReadFault::too_large);
}

TEST_F(AtomicFileTest, CheckSeesTheBytesReadBackAndCanRefuse) {
  AtomicWriteOptions options;
  std::string seen;
  options.check = [&](std::span<const std::uint8_t> back) -> Status {
    seen.assign(back.begin(), back.end());
    return fail("not acceptable");
  };
  auto st = write_file_atomic(path("f"), bytes("payload"), options);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().check_failed);
  EXPECT_EQ(st.error().text, "not acceptable");
  EXPECT_EQ(seen, "payload");
  // Neither the target nor a temporary file: a refusal comes before the install and still cleans
  // up.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(AtomicFileTest, ReplaceWithBackupKeepsTheOldTarget) {
  std::ofstream(path("t")) << "old";
  std::ofstream(path("b")) << "older";
  std::ofstream(path("s")) << "new";
  // The three contents move up by one: "new" becomes the target, "old" the backup, and "older" is
  // dropped, as a single generation is kept.
  ASSERT_TRUE(replace_file_with_backup(path("t"), path("s"), path("b")));
  EXPECT_EQ(read(path("t")), "new");
  EXPECT_EQ(read(path("b")), "old");
  EXPECT_FALSE(fs::exists(path("s")));
  // No target yet: a plain rename and no backup.
  std::ofstream(path("s2")) << "fresh";
  ASSERT_TRUE(replace_file_with_backup(path("t2"), path("s2"), path("b2")));
  EXPECT_EQ(read(path("t2")), "fresh");
  EXPECT_FALSE(fs::exists(path("b2")));
}

TEST_F(AtomicFileTest, ReadCapAndNames) {
  std::ofstream(path("ten")) << "0123456789";
  EXPECT_TRUE(read_file_capped(path("ten"), 10));
  EXPECT_FALSE(read_file_capped(path("ten"), 9));
  EXPECT_FALSE(read_file_capped(dir_, 100));  // a folder is not a file

  EXPECT_EQ(parent_folder("/a/b/vault.enc"), "/a/b");
  EXPECT_EQ(parent_folder("vault.enc"), "");
  // The root keeps its slash; "" would mean a bare name in the current folder.
  EXPECT_EQ(parent_folder("/vault.enc"), "/");
  EXPECT_EQ(previous_path_for("/a/vault.enc", "vault.enc"), "/a/vault.enc.previous");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so the name is invalid and
  // the fallback takes its place in the same folder.
  EXPECT_EQ(previous_path_for("/a/\xc3\x28", "vault.enc"), "/a/vault.enc.previous");
  // A bare name stays bare, with no "/" put in front, and a valid name is not exchanged for the
  // fallback.
  EXPECT_EQ(previous_path_for("x.anchor", "vault.enc"), "x.anchor.previous");
}

// The system's file operations, except that link(2) and renameat2 answer the given errno, and
// that after every call `observe` looks at the files.
class NoLinkFileOps final : public FileOps {
 public:
  // 0 lets the real link(2) answer; any other value is returned as the errno without touching the
  // disk. rename_no_replace_error works the same way.
  int link_error = 0;
  int rename_no_replace_error = 0;
  int fail_write = 0;  // the n-th write (from 1) fails
  // Called after each operation overridden here, failed ones included, before the writer sees the
  // result. May be left empty.
  std::function<void()> observe;
  int links = 0, no_replace_renames = 0;

  OsStatus link(const std::string& from, const std::string& to) override {
    // Counted before the error is injected, so `links` is the number of attempts, not of links
    // made.
    ++links;
    if (link_error != 0) return seen(tl::unexpected(OsFailure{link_error, "link: injected"}));
    return seen(FileOps::link(from, to));
  }
  OsStatus rename_no_replace(const std::string& from, const std::string& to) override {
    ++no_replace_renames;
    if (rename_no_replace_error != 0) return seen(tl::unexpected(OsFailure{rename_no_replace_error, "injected"}));
    return seen(FileOps::rename_no_replace(from, to));
  }
  Result<int> create_new(const std::string& p) override { return seen(FileOps::create_new(p)); }
  Status write_all(int fd, std::span<const std::uint8_t> b) override {
    // The counter is raised before the comparison, so it starts at 1 and a fail_write of 0 never
    // matches.
    if (++writes == fail_write) return seen(Status(fail("write: injected")));
    return seen(FileOps::write_all(fd, b));
  }
  Status sync(int fd) override { return seen(FileOps::sync(fd)); }
  Status close(int fd) override { return seen(FileOps::close(fd)); }
  Status rename(const std::string& a, const std::string& b) override { return seen(FileOps::rename(a, b)); }
  Status remove(const std::string& p) override { return seen(FileOps::remove(p)); }

 private:
  // The operation is the argument, so it has already run when `observe` looks at the files; the
  // result is then handed on unchanged. A template, because the operations return different result
  // types.
  template <typename R>
  R seen(R result) {
    if (observe) observe();
    return result;
  }
  int writes = 0;
};

std::string shown(const std::optional<std::string>& content) { return content ? *content : "(missing)"; }

// nullopt for a missing file and "" for an empty one, which sets a target that is not there yet
// apart from an empty claim.
std::optional<std::string> content_at(const std::string& p) {
  if (!fs::exists(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the file system has no hard links or RENAME_NOREPLACE, a replacement copies the old file
// aside and a no-replace install claims its target first; after every step the target is the
// whole old file or the whole new one (or, for a fresh install, absent or the empty claim).
TEST_F(AtomicFileTest, FallbacksWhereLinksAndNoReplaceRenamesAreNotSupported) {
  for (int error : {EPERM, EINVAL, ENOSYS, EOPNOTSUPP}) {  // ENOTSUP is EOPNOTSUPP on Linux
    SCOPED_TRACE(error);
    // The errno in the name gives each round a target that does not exist yet, although the rounds
    // share one folder.
    const std::string target = path("vault-" + std::to_string(error) + ".enc");
    const std::string previous = target + ".previous";
    NoLinkFileOps ops;
    ops.link_error = error;
    ops.rename_no_replace_error = error;
    AtomicWriteOptions options;
    options.ops = &ops;

    options.no_replace = true;
    ops.observe = [&] {
      // A fresh install has three allowed states: absent, the empty claim made by O_CREAT|O_EXCL,
      // and the whole new file. A part such as "fir" fails.
      const auto now = content_at(target);
      EXPECT_TRUE(!now || *now == "" || *now == "first") << shown(now);
    };
    ASSERT_TRUE(write_file_atomic(target, bytes("first"), options));
    // The no-replace rename is tried once, and its "not supported" answer leads to the claim
    // instead of another try.
    EXPECT_EQ(ops.no_replace_renames, 1);
    // From here on the target exists, so even while the second install is being refused and
    // cleaned up it must read "first" after every step.
    ops.observe = [&] { EXPECT_EQ(content_at(target), "first"); };
    auto again = write_file_atomic(target, bytes("second"), options);
    ASSERT_FALSE(again);
    EXPECT_FALSE(again.error().check_failed);

    options.no_replace = false;
    std::string expected_old = "first";
    for (const char* next : {"second", "third"}) {
      ops.observe = [&] {
        const auto now = content_at(target);
        // Stricter than for the fresh install: while a file is being replaced, a missing or empty
        // target is a failure.
        EXPECT_TRUE(now == expected_old || now == next) << shown(now);
      };
      ASSERT_TRUE(write_file_atomic(target, bytes(next), options));
      EXPECT_EQ(read(target), next);
      EXPECT_EQ(read(previous), expected_old);
      // Changed only after the write has returned, since the observer reads it by reference during
      // the write.
      expected_old = next;
    }
    // One attempt for each of the two replacements ("second" and "third"); the two no-replace
    // writes before them keep no previous copy and link nothing.
    EXPECT_EQ(ops.links, 2);
  }
  // Nothing but the targets and their previous copies: every temporary file is gone.
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".txn-"), std::string::npos) << name;
  }
}

TEST_F(AtomicFileTest, FailuresAroundTheFallbacksLeaveTargetAndPreviousAlone) {
  const std::string target = path("vault.enc");
  // Two writes, so that both the target ("current") and its previous copy ("old") exist and damage
  // to either would show.
  ASSERT_TRUE(write_file_atomic(target, bytes("old")));
  ASSERT_TRUE(write_file_atomic(target, bytes("current")));
  struct Case {
    const char* what;
    int link_error;
    int fail_write;
  };
  // EIO and EXDEV are not among the errors that mean "not supported", so no copy is tried and the
  // write fails. In the last case EPERM does lead to the copy: write 1 is the new content in the
  // temporary file, and write 2, the one that fails, is the old content being copied aside.
  const Case cases[] = {
      {"another link error is not taken for a missing feature", EIO, 0},
      {"cross-device is not either", EXDEV, 0},
      {"the copy aside cannot be written", EPERM, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoLinkFileOps ops;
    ops.link_error = c.link_error;
    ops.fail_write = c.fail_write;
    AtomicWriteOptions options;
    options.ops = &ops;
    EXPECT_FALSE(write_file_atomic(target, bytes("next"), options));
    EXPECT_EQ(read(target), "current");
    EXPECT_EQ(read(target + ".previous"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  }
  // A claim that finds something there: EEXIST, and the file stays as it was.
  NoLinkFileOps ops;
  // EINVAL counts as "not supported", so install_no_replace goes on to claim the target with
  // O_CREAT|O_EXCL, and it is this claim that meets the existing file.
  ops.rename_no_replace_error = EINVAL;
  std::ofstream(path("source")) << "new";
  auto claimed = install_no_replace(path("source"), target, ops);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code, EEXIST);
  EXPECT_EQ(read(target), "current");
  EXPECT_EQ(read(path("source")), "new");
}

TEST_F(AtomicFileTest, LeftoverTemporaryFilesOfATargetAreRemovedAndNothingElse) {
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const std::vector<std::string> ours = {".vault.enc.txn-" + uuid + ".tmp", ".vault.enc.previous.txn-" + uuid + ".tmp"};
  // Near misses, most of them wrong in a single point: another target's name, text after ".tmp",
  // no leading dot, a uuid with a space and no dashes, "g" as a hex digit, a last group of 11
  // digits instead of 12, and a name that is neither the target nor its previous copy.
  const std::vector<std::string> others = {
      "vault.enc",
      "vault.enc.previous",
      ".other.enc.txn-" + uuid + ".tmp",
      ".vault.enc.txn-" + uuid + ".tmp.1",
      "vault.enc.txn-" + uuid + ".tmp",
      ".vault.enc.txn-0f1e2d3c4b5a497886 95a4b3c2d1e0f9.tmp",
      ".vault.enc.txn-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg.tmp",
      ".vault.enc.txn-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f.tmp",
      ".vault.enc.old.txn-" + uuid + ".tmp",
  };
  for (const auto& n : ours) std::ofstream(path(n)) << "x";
  for (const auto& n : others) std::ofstream(path(n)) << "keep";
  // Both of these names match the pattern exactly; they must survive because one is a folder and
  // the other a symbolic link, not a regular file.
  fs::create_directory(path(".vault.enc.txn-11111111-2222-4333-8444-555555555555.tmp"));
  fs::create_symlink(path("vault.enc"), path(".vault.enc.txn-66666666-7777-4888-8999-aaaaaaaaaaaa.tmp"));
  remove_leftover_temp_files_of(path("vault.enc"), "vault.enc");
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(path(n))) << n;
  for (const auto& n : others) EXPECT_EQ(read(path(n)), "keep") << n;
  EXPECT_TRUE(fs::is_directory(path(".vault.enc.txn-11111111-2222-4333-8444-555555555555.tmp")));
  EXPECT_TRUE(fs::is_symlink(path(".vault.enc.txn-66666666-7777-4888-8999-aaaaaaaaaaaa.tmp")));
  // A target whose name is not UTF-8 has its temporary files under the fallback name.
  std::ofstream(path(".vault.enc.txn-" + uuid + ".tmp")) << "x";
  // The byte 0xFF never occurs in UTF-8, so the clean-up looks for files named after "vault.enc"
  // in the same folder.
  remove_leftover_temp_files_of(path("\xff.enc"), "vault.enc");
  EXPECT_FALSE(fs::exists(path(".vault.enc.txn-" + uuid + ".tmp")));
}

// Runs a program (argv only) with its output discarded; its exit status, or -1.
int run_quietly(std::vector<std::string> argv) {
  // The pointers lead into the strings of `argv`, which is taken by value because posix_spawnp
  // wants writable characters, and which lives until the child has been waited for.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // The argument list has to end with a null pointer.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Looks the program up in PATH and returns the error number itself instead of setting errno.
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A child ended by a signal has no exit status and gives -1. Callers need just one test:
  // anything but 0 means the tool did not do its work.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A small FAT image, mounted through a loop device where the kernel has vfat, else through the
// FUSE driver for FAT images; skipped where neither can be done here.
class VfatTest : public AtomicFileTest {
 protected:
  void SetUp() override {
    AtomicFileTest::SetUp();
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is; unmount_
    // is then empty and nothing gets unmounted.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a vfat image needs root";
    const std::string image = path("fat.img");
    mount_point_ = path("mnt");
    fs::create_directory(mount_point_);
    {
      // resize_file needs an existing file, so the image is created empty first and then extended
      // to 8 MiB (8,388,608 bytes) of zeros for mkfs.vfat to format.
      std::ofstream(image).close();
      fs::resize_file(image, 8 * 1024 * 1024);
    }
    if (run_quietly({"mkfs.vfat", image}) != 0) GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
    if (run_quietly({"mount", "-t", "vfat", "-o", "loop", image, mount_point_}) == 0) {
      // Set only once a mount has succeeded, so TearDown unmounts exactly what was mounted.
      unmount_ = {"umount", mount_point_};
    } else if (run_quietly({"fusefat", "-o", "rw+", image, mount_point_}) == 0) {
      unmount_ = {"umount", mount_point_};
    } else {
      GTEST_SKIP() << "neither a loop mount of vfat nor fusefat is allowed on this machine";
    }
  }
  void TearDown() override {
    // Unmounting has to come before the base class deletes the folder: a mount point in use cannot
    // be removed, and the deletion would run through the mounted image. EXPECT rather than ASSERT,
    // so that the base class's clean-up is reached even when umount fails.
    if (!unmount_.empty()) {
      EXPECT_EQ(run_quietly(unmount_), 0);
    }
    AtomicFileTest::TearDown();
  }

  std::string mount_point_;
  std::vector<std::string> unmount_;
};

TEST_F(VfatTest, SavesKeepThePreviousCopyAndNeverLoseTheTarget) {
  const std::string target = mount_point_ + "/vault.enc";
  NoLinkFileOps ops;  // the system's own answers, observed
  AtomicWriteOptions options;
  options.ops = &ops;
  std::string expected_old;
  for (const char* next : {"first", "second", "third"}) {
    ops.observe = [&] {
      const auto now = content_at(target);
      // An empty expected_old marks the first save, when the target may still be missing; later it
      // must hold the old or the new content in full.
      const bool whole = expected_old.empty() ? (!now || *now == next) : (now == expected_old || now == next);
      EXPECT_TRUE(whole) << shown(now);
    };
    ASSERT_TRUE(write_file_atomic(target, bytes(next), options));
    EXPECT_EQ(read(target), next);
    if (!expected_old.empty()) {
      EXPECT_EQ(read(target + ".previous"), expected_old);
    }
    expected_old = next;
  }

  options.no_replace = true;
  ops.observe = [&] {
    const auto now = content_at(mount_point_ + "/restored.enc");
    // The empty claim is allowed again, for a FAT driver that does not support the no-replace
    // rename.
    EXPECT_TRUE(!now || *now == "" || *now == "restored") << shown(now);
  };
  ASSERT_TRUE(write_file_atomic(mount_point_ + "/restored.enc", bytes("restored"), options));
  // The refused write is judged by its result and the content afterwards; `seen` skips an empty
  // observer.
  ops.observe = nullptr;
  EXPECT_FALSE(write_file_atomic(mount_point_ + "/restored.enc", bytes("again"), options));
  EXPECT_EQ(read(mount_point_ + "/restored.enc"), "restored");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mount_point_)) names.push_back(e.path().filename().string());
  // The order in which a folder lists its entries is unspecified, so they are sorted before
  // comparing. The exact list also shows that no temporary file stayed and that "restored.enc" got
  // no previous copy.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"restored.enc", "vault.enc", "vault.enc.previous"}));
}

}  // namespace
}  // namespace tessaryn::platform
