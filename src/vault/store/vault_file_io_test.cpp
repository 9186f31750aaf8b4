/*
 * Tests reading and installing vault files against real files in temporary folders. make_versions
 * seals a short chain of documents under one key, and the tests write these versions and compare
 * the target, its previous copy and the folder's names with the expected texts. File operations
 * are swapped through the environment to record calls, fail a chosen step, corrupt a read-back or
 * stop a child process part of the way through a write. What must hold throughout is that the
 * target is one complete version.
 */
#include "vault/store/vault_file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "vault/store/store_test_support.hpp"

namespace tessaryn::vault {
namespace {

using K = VaultFileErrorKind;
using Step = FailingFileOps::Step;

constexpr std::string_view kIoPassword = "pw";

// A vault and a few sealed versions of it, each holding {"n":i}.
struct Versions {
  // The one key that all the versions are sealed under, so it opens whichever of them is found on
  // disk.
  SecretBytes key;
  std::vector<VaultFile> files;
  // texts[i] is the exact text of files[i], so a file on disk can be matched to its version byte
  // for byte.
  std::vector<std::string> texts;
};

Versions make_versions(std::size_t n) {
  TestEnv t;
  auto built = create_local_envelope(R"({"n":0})", bytes_of(kIoPassword), "vault-a", t.env).value();
  Versions v{std::move(built.vault_key), {built.envelope}, {}};
  for (std::size_t i = 1; i < n; ++i) {
    const std::string doc = R"({"n":)" + std::to_string(i) + "}";
    // Each version is resealed from the one before it, which raises the generation: files[2]
    // carries generation 3, as the synced install test relies on.
    v.files.push_back(reseal_vault_envelope(v.files.back(), v.key.span(), doc, t.env).value());
  }
  for (const auto& f : v.files) v.texts.push_back(write_vault_file_json(f));
  return v;
}

TEST(VaultFileIo, FirstWriteHasNoPreviousLaterWritesKeepTheOldFile) {
  TempDir dir;
  const auto v = make_versions(3);
  // Neither folder exists yet, so the first write has to create both.
  const std::string target = dir / "sub/deeper/vault.enc";
  ASSERT_TRUE(write_vault_file_atomic(target, v.files[0]));
  EXPECT_EQ(read_text(target), v.texts[0]);
  EXPECT_EQ(folder_names(dir / "sub/deeper"), std::set<std::string>{"vault.enc"});

  ASSERT_TRUE(write_vault_file_atomic(target, v.files[1]));
  ASSERT_TRUE(write_vault_file_atomic(target, v.files[2]));
  EXPECT_EQ(read_text(target), v.texts[2]);
  // Only the file replaced last is kept: after versions 0, 1 and 2 the previous copy holds 1, and
  // 0 is gone.
  EXPECT_EQ(read_text(previous_file_path(target)), v.texts[1]);
  EXPECT_EQ(folder_names(dir / "sub/deeper"), (std::set<std::string>{"vault.enc", "vault.enc.previous"}));

  auto loaded = load_vault_envelope(target);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(vault_file_equals(*loaded, v.files[2]));
  EXPECT_EQ(read_vault_file_with_hash(target).value(), hex_digest32(bytes_of(v.texts[2])));
  EXPECT_EQ(read_vault_file_with_hash(dir / "missing").error(), "无法读取加密保险库文件");
}

TEST(VaultFileIo, EnvelopeFailingItsCheckLeavesTheTargetAlone) {
  TempDir dir;
  const auto v = make_versions(1);
  const std::string target = dir / "vault.enc";
  ASSERT_TRUE(write_vault_file_atomic(target, v.files[0]));
  VaultFile bad = v.files[0];
  bad.data_cipher_algorithm = "aes";
  auto st = write_vault_file_atomic(target, bad);
  ASSERT_FALSE(st);
  // The kind comes from the envelope check and must pass through the install unchanged, not as
  // InvalidFormat or Io.
  EXPECT_EQ(st.error().kind, K::UnsupportedCipher);
  EXPECT_EQ(read_text(target), v.texts[0]);
  // The refused write leaves no temporary file, and no previous copy either, since nothing was
  // replaced.
  EXPECT_EQ(folder_names(dir.path()), std::set<std::string>{"vault.enc"});
}

// Every step before the target is replaced can fail without touching the target or its
// previous copy and without leaving a temporary file; the steps after it (refreshing the
// previous copy, flushing the folder) cannot undo a complete replacement.
TEST(VaultFileIo, FaultAtEveryWriteStep) {
  const auto v = make_versions(3);
  struct Case {
    Step step;
    int nth;
    bool succeeds;
    std::size_t previous;  // the version in the previous copy afterwards
  };
  // The first rename puts the new file in place and the second refreshes the previous copy, so
  // failing call 1 or call 2 gives opposite results. A failed folder flush comes after both, hence
  // previous version 1 there.
  const Case cases[] = {
      {Step::make_folders, 1, false, 0}, {Step::create_new, 1, false, 0}, {Step::write_all, 1, false, 0},
      {Step::sync, 1, false, 0},         {Step::close, 1, false, 0},      {Step::read_file, 1, false, 0},
      {Step::link, 1, false, 0},         {Step::rename, 1, false, 0},
      // After the replacement: a previous copy that cannot be refreshed keeps the older one.
      {Step::rename, 2, true, 0},        {Step::sync_folder, 1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step) << " call " << c.nth);
    TempDir dir;
    const std::string target = dir / "vault.enc";
    ASSERT_TRUE(write_vault_file_atomic(target, v.files[0]));
    ASSERT_TRUE(write_vault_file_atomic(target, v.files[1]));  // previous = version 0

    // Made after the two setup writes, which use the system's operations, so `nth` counts calls of
    // the write under test alone.
    FailingFileOps ops(c.step, c.nth);
    TestEnv t(&ops);
    auto st = write_vault_file_atomic(target, v.files[2], t.env);
    // Without this, a case whose step is never reached could pass or fail for the wrong reason.
    EXPECT_TRUE(ops.fired());
    EXPECT_EQ(read_text(previous_file_path(target)), v.texts[c.previous]);
    EXPECT_FALSE(has_temp_file(dir.path()));
    EXPECT_EQ(folder_names(dir.path()), (std::set<std::string>{"vault.enc", "vault.enc.previous"}));
    if (c.succeeds) {
      EXPECT_TRUE(st);
      EXPECT_EQ(read_text(target), v.texts[2]);
    } else {
      ASSERT_FALSE(st);
      // A read-back that cannot be read at all is a failed file step, so it is Io like the others;
      // InvalidFormat is for one that was read but differs.
      EXPECT_EQ(st.error().kind, K::Io);
      EXPECT_EQ(read_text(target), v.texts[1]);
    }
  }
}

TEST(VaultFileIo, CreatedFilesAreOwnerOnly) {
  TempDir dir;
  const auto v = make_versions(1);
  const std::string target = dir / "new/vault.enc";
  ASSERT_TRUE(write_vault_file_atomic(target, v.files[0]));
  struct stat file_st {}, folder_st {};
  ASSERT_EQ(::stat(target.c_str(), &file_st), 0);
  ASSERT_EQ(::stat((dir / "new").c_str(), &folder_st), 0);
  // Exact modes, because a plain create with 0666 under the common umask 022 would give 0644 and
  // let others read the file.
  EXPECT_EQ(file_st.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_st.st_mode & 0777, 0700u);
}

// Records the temporary files created and the folders flushed.
class RecordingOps final : public platform::FileOps {
 public:
  std::vector<std::string> created, flushed;
  Result<int> create_new(const std::string& p) override {
    created.push_back(p);
    return FileOps::create_new(p);
  }
  Status sync_folder(const std::string& p) override {
    flushed.push_back(p);
    return FileOps::sync_folder(p);
  }
};

TEST(VaultFileIo, NamesBesideTheTarget) {
  TempDir dir;
  const auto v = make_versions(2);
  RecordingOps ops;
  TestEnv t(&ops);
  // These bytes are not valid UTF-8, so the temporary and previous names are built from
  // "vault.enc" while the target keeps its own name.
  const std::string odd = dir / "\xff\xfe.enc";
  ASSERT_TRUE(write_vault_file_atomic(odd, v.files[0], t.env));
  ASSERT_TRUE(write_vault_file_atomic(odd, v.files[1], t.env));
  ASSERT_EQ(ops.created.size(), 2u);
  // The test randomness counts up from 00, and the UUID format sets two places: byte 6 turns from
  // 06 into 46 for version 4, and byte 8 from 08 into 88 for the variant.
  EXPECT_EQ(ops.created[0], dir / ".vault.enc.txn-00010203-0405-4607-8809-0a0b0c0d0e0f.tmp");
  EXPECT_EQ(folder_names(dir.path()), (std::set<std::string>{"\xff\xfe.enc", "vault.enc.previous"}));
  EXPECT_EQ(read_text(dir / "vault.enc.previous"), v.texts[0]);
  // One flush of the target's folder for each of the two writes.
  EXPECT_EQ(ops.flushed, (std::vector<std::string>{dir.path(), dir.path()}));

  // A bare file name: temporary file in the current folder, no folder flushed.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ops.created.clear();
  ops.flushed.clear();
  const auto st = write_vault_file_atomic("bare.enc", v.files[0], t.env);
  // The working folder belongs to the whole process, so it is put back before `st` is asserted; a
  // failed write would otherwise leave later tests inside a removed folder.
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  ASSERT_TRUE(st);
  ASSERT_EQ(ops.created.size(), 1u);
  // Only the start of the name is compared, as the random part has moved on since the first write.
  EXPECT_EQ(ops.created[0].rfind(".bare.enc.txn-", 0), 0u) << ops.created[0];
  EXPECT_TRUE(ops.flushed.empty());
  EXPECT_EQ(read_text(dir / "bare.enc"), v.texts[0]);
}

// Flips one byte of every temporary file read back.
class CorruptingReadOps final : public platform::FileOps {
 public:
  Result<WipedBytes> read_file(const std::string& p, std::size_t max) override {
    auto bytes = FileOps::read_file(p, max);
    // Only names holding ".txn-" are touched, so the target itself still reads correctly. Flipping
    // the lowest bit of the middle byte keeps the length the same, which leaves a comparison of
    // the contents to notice it.
    if (bytes && p.find(".txn-") != std::string::npos && !bytes->empty()) (*bytes)[bytes->size() / 2] ^= 1;
    return bytes;
  }
};

TEST(VaultFileIo, SyncedInstallChecksBytesAndIdentity) {
  TempDir dir;
  const auto v = make_versions(3);
  const std::string target = dir / "vault.enc";
  ASSERT_TRUE(write_vault_file_atomic(target, v.files[0]));
  struct Case {
    const char* name;
    std::string_view vault_id;
    std::uint64_t generation;
    bool corrupt_read_back;
    // Empty when the install must succeed.
    std::optional<K> expected;
  };
  // The matching case stays last: it replaces the target, and the refused cases before it expect
  // version 0 to be there still.
  const Case cases[] = {
      {"other vault id", "vault-b", 3, false, K::InvalidFormat},
      {"generation one lower", "vault-a", 4, false, K::InvalidFormat},
      {"read-back differs", "vault-a", 3, true, K::InvalidFormat},
      {"matching", "vault-a", 3, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CorruptingReadOps corrupting;
    TestEnv t(c.corrupt_read_back ? static_cast<platform::FileOps*>(&corrupting) : &platform::system_file_ops());
    auto st = install_synced_vault_file(target, bytes_of(v.texts[2]), c.vault_id, c.generation, t.env);
    EXPECT_FALSE(has_temp_file(dir.path()));
    if (c.expected) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind, *c.expected);
      EXPECT_EQ(read_text(target), v.texts[0]);
    } else {
      EXPECT_TRUE(st);
      EXPECT_EQ(read_text(target), v.texts[2]);
    }
  }
  // Imported bytes are checked as an envelope.
  auto st = install_imported_vault_file(target, bytes_of("{\"format\":1}"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, K::Json);
  // Version 1 goes over version 2, as an import does not compare generations.
  EXPECT_TRUE(install_imported_vault_file(target, bytes_of(v.texts[1])));
  EXPECT_EQ(read_text(target), v.texts[1]);
}

TEST(VaultFileIo, ReadingRefusesOversizedFilesAndTrailingText) {
  TempDir dir;
  const std::string big = dir / "big.enc";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the limit: 512 MiB is 536870912 bytes and the file is 536870913 long, without
    // taking that space on disk.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxVaultFileBytes) + 1), 0);  // sparse
    ::close(fd);
  }
  auto loaded = load_vault_envelope(big);
  ASSERT_FALSE(loaded);
  // Io and not Json shows that the size was refused before any parsing.
  EXPECT_EQ(loaded.error().kind, K::Io);
  EXPECT_FALSE(read_vault_file_with_hash(big));

  const auto v = make_versions(1);
  write_file_text(dir / "trailing.enc", v.texts[0] + "\n x");
  EXPECT_EQ(load_vault_envelope(dir / "trailing.enc").error().kind, K::Json);
  // White space after the envelope is allowed; the "x" above is what made the other file fail.
  write_file_text(dir / "spaces.enc", v.texts[0] + "\n  ");
  EXPECT_TRUE(load_vault_envelope(dir / "spaces.enc"));
  EXPECT_EQ(load_vault_envelope(dir / "missing.enc").error().kind, K::Io);
}

// A child process rewrites the vault over and over and is killed at a point drawn from a fixed
// list of seeds (a file operation of one of its writes, before or after it, or part of the way
// through a write); whatever the point, the file in place is one complete version that opens.
TEST(VaultFileIo, KillLoopAlwaysLeavesOneCompleteVersion) {
  TempDir dir;
  const auto v = make_versions(6);
  const std::string target = dir / "vault.enc";
  ASSERT_TRUE(write_vault_file_atomic(target, v.files[0]));
  StoppingFileOps recorder;
  TestEnv recording(&recorder);
  // Recorded over an existing target, so the count covers a replacing write like those the
  // children do.
  ASSERT_TRUE(write_vault_file_atomic(target, v.files[1], recording.env));
  const int per_write = static_cast<int>(recorder.kinds.size());
  constexpr int kWrites = 5;
  std::set<std::string> seen;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    StoppingFileOps stopping;
    // Picks one operation out of all five writes. With ten operations a write, for example, 23
    // would be the third operation of the third write.
    stopping.stop_at = std::uniform_int_distribution<int>(1, per_write * kWrites)(rng);
    stopping.after = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    stopping.partial = std::uniform_int_distribution<std::size_t>(0, v.texts[0].size())(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": op " + std::to_string(stopping.stop_at));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Temporary names must stay fresh across children, so the system's randomness here.
      VaultEnv env = system_vault_env();
      env.files = &stopping;
      // Starts at a different version for each seed: seed 1 writes versions 1 to 5, seed 5 writes
      // 5, 0, 1, 2, 3.
      for (int i = 0; i < kWrites; ++i) (void)write_vault_file_atomic(target, v.files[(seed + i) % v.files.size()], env);
      ::_exit(0);
    }
    int status = 0;
    // WUNTRACED makes waitpid return when the child stops, not only when it ends.
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    // A child that got through all its writes would have exited instead, so this proves the chosen
    // point was reached.
    ASSERT_TRUE(WIFSTOPPED(status));
    ::kill(child, SIGKILL);
    // Collects the killed child, so that nothing is still writing when the files are read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    auto text = read_text(target);
    ASSERT_TRUE(text);
    const auto it = std::find(v.texts.begin(), v.texts.end(), *text);
    ASSERT_NE(it, v.texts.end()) << "not a complete version";
    auto loaded = load_vault_envelope(target);
    ASSERT_TRUE(loaded);
    auto doc = open_vault_with_key(*loaded, v.key.span());
    ASSERT_TRUE(doc);
    // The position in `texts` is also the number inside the document, so this ties the decrypted
    // content to the version found.
    EXPECT_EQ(doc->view(), R"({"n":)" + std::to_string(it - v.texts.begin()) + "}");
    seen.insert(*text);
    // The previous copy must be a complete version too, though which one depends on where the
    // child stopped.
    if (auto previous = read_text(previous_file_path(target))) {
      EXPECT_NE(std::find(v.texts.begin(), v.texts.end(), *previous), v.texts.end());
    }
  }
  EXPECT_GT(seen.size(), 1u);  // the children did replace the file
}

}  // namespace
}  // namespace tessaryn::vault
