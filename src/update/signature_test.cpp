/*
 * Exercises update signatures end to end: bytes are signed, damaged or packed into two-member
 * releases in memory, then judged by the file check and by the streamed check, which have to
 * agree. The fixture holds the signing key, a temporary folder and two unsigned program bodies
 * that the signature tests build from. One table of damaged files, with the refusal expected for
 * each, drives both kinds of check. The signing tool is run as a separate process and its output
 * is held against the in-memory signer's. Two further groups of tests, which need no fixture,
 * cover the update path rules and version comparison.
 */
#include "release/signature.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "update/files.hpp"
#include "update/update_test_support.hpp"

namespace tessaryn::update {
namespace {

using namespace testing;

// The contents repeat every 13 bytes from `fill`: 'a' gives 'a' to 'm' and 'B' gives 'B' to 'N',
// so the two bodies share no byte value and cannot pass for each other.
Bytes program_bytes(char fill, std::size_t size = 5000) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(fill + i % 13);
  return bytes;
}

class SignatureTest : public ::testing::Test {
 protected:
  // Calls share one path in the folder, so a later call replaces the file an earlier one checked.
  // Tests that keep a file open use another name.
  Result<SignedFile> verify(const Bytes& bytes) {
    const fs::path file = folder_.path() / "file";
    write_bytes(file, bytes);
    return verify_update_signature(file.string(), signer_.key);
  }
  // The stream's verdict on the same bytes, fed in pieces of `piece` bytes.
  Result<SignedFile> verify_streamed(const Bytes& bytes, std::size_t piece, int fd = -1) {
    // With `fd` at -1 the stream has no file to go back to and must decide from the bytes it was
    // fed.
    SignatureStream stream(signer_.key);
    // `piece` must be above zero, or a non-empty input would never end. Empty input makes no
    // update call and goes straight to the digest and the verdict.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      stream.update(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    // The digest covers the whole file, trailer included, and has to be right even for files that
    // are then refused.
    EXPECT_EQ(stream.file_digest(), sha256(bytes)) << piece;
    return stream.finish(fd);
  }
  // An empty `error` marks a file that must pass; otherwise it is the exact refusal text.
  struct Case {
    const char* name;
    Bytes file;
    std::string_view error;
  };
  // Every way a file can be damaged or foreign, with the refusal it gets.
  std::vector<Case> damaged_files() const {
    const Bytes program = signer_.sign(a_, "0.2.0");
    const Bytes release = signer_.release("0.2.0", a_, b_);
    // The trailer is the file's last kTrailerBytes. The offsets used below place the magic at 0,
    // the key id at 8, the version at 16 and the signature at 32.
    const std::size_t trailer = program.size() - kTrailerBytes;
    auto flip = [](Bytes bytes, std::size_t at) {
      bytes[at] ^= 0x01;
      return bytes;
    };
    // Signs with another seed, so the trailer is well formed and its signature fits the body, but
    // the key id is not the one expected.
    auto foreign = [&](Bytes body, std::string_view version) {
      auto t = make_trailer(body, version, other_seed());
      body.insert(body.end(), t->begin(), t->end());
      return body;
    };
    // A release whose index was rewritten, then signed again as a whole.
    auto with_sizes = [&](std::uint64_t first, std::uint64_t second) {
      // Only the outer trailer is cut off. What is left ends in the index: two 64-bit member
      // sizes, low byte first, at 16 and 8 bytes from the end. Signing again makes the outer
      // signature valid, so the sizes themselves have to cause the refusal.
      Bytes body(release.begin(), release.end() - kTrailerBytes);
      for (int i = 0; i < 8; ++i) {
        body[body.size() - 16 + i] = static_cast<std::uint8_t>(first >> (8 * i));
        body[body.size() - 8 + i] = static_cast<std::uint8_t>(second >> (8 * i));
      }
      return signer_.sign(body, "0.2.0");
    };
    Bytes bad_padding = program;
    // The version field starts at trailer + 16, so this is its byte 10. "0.2.0" fills bytes 0 to 4
    // and its NUL is byte 5, which leaves the version reading the same with the 'x' behind it.
    bad_padding[trailer + 8 + 8 + 10] = 'x';  // after the version's NUL
    // With one byte gone, the last kTrailerBytes begin one byte before the real trailer, so the
    // magic is no longer where it is looked for.
    Bytes truncated(program.begin(), program.end() - 1);
    const Bytes tampered_member = signer_.sign(a_, "0.2.0");
    Bytes member_flipped = tampered_member;
    member_flipped[10] ^= 0x80;

    // The foreign refusal belongs to the outer key id alone: a foreign member inside a release
    // signed with the right key gets the missing text. Flipping the first version byte turns
    // "0.2.0" into "1.2.0", still a plausible version, so the signature has to cover that field.
    // The shifted and zero sizes still add up to the right total, so checking the sum is not
    // enough; the members' own trailers must sit where the index says.
    return {
        {"no trailer", a_, kSignatureMissing},
        {"shorter than a trailer", Bytes(kTrailerBytes, 0), kSignatureMissing},
        {"magic", flip(program, trailer), kSignatureMissing},
        {"key id", flip(program, trailer + 8), kSignatureForeign},
        {"version", flip(program, trailer + 16), kSignatureMissing},
        {"version padding", bad_padding, kSignatureMissing},
        {"signature", flip(program, trailer + 32 + 5), kSignatureMissing},
        {"body bit", flip(program, 100), kSignatureMissing},
        {"truncated", truncated, kSignatureMissing},
        {"foreign key", foreign(a_, "0.2.0"), kSignatureForeign},
        {"release body bit", flip(release, 20), kSignatureMissing},
        {"tampered member, release signed again",
         *pack_release(member_flipped, signer_.sign(b_, "0.2.0"), "0.2.0", signer_.seed), kSignatureMissing},
        {"tampered second member, release signed again",
         *pack_release(signer_.sign(a_, "0.2.0"), flip(signer_.sign(b_, "0.2.0"), 7), "0.2.0", signer_.seed),
         kSignatureMissing},
        {"member of another version",
         *pack_release(signer_.sign(a_, "0.1.99"), signer_.sign(b_, "0.2.0"), "0.2.0", signer_.seed), kSignatureMissing},
        {"member of a foreign key",
         *pack_release(signer_.sign(a_, "0.2.0"), foreign(b_, "0.2.0"), "0.2.0", signer_.seed), kSignatureMissing},
        {"sizes too long", with_sizes(a_.size() + kTrailerBytes + 1, b_.size() + kTrailerBytes), kSignatureMissing},
        {"sizes shifted", with_sizes(a_.size() + kTrailerBytes + 1, b_.size() + kTrailerBytes - 1), kSignatureMissing},
        {"sizes zero", with_sizes(0, a_.size() + b_.size() + 2 * kTrailerBytes), kSignatureMissing},
    };
  }

  TestSigner signer_;
  TempFolder folder_;
  // The lengths differ, 5000 and 7000, so swapped members or sizes show up in the offset checks.
  const Bytes a_ = program_bytes('a');
  const Bytes b_ = program_bytes('B', 7000);
};

// A plain program reports no members. A release reports two ranges lying back to back from offset
// 0, each counting its own trailer, so the second starts at 5000 + kTrailerBytes.
TEST_F(SignatureTest, SignedProgramsAndReleasesPassWithTheirVersionAndMembers) {
  Result<SignedFile> program = verify(signer_.sign(a_, "0.2.0"));
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(program->version, "0.2.0");
  EXPECT_FALSE(program->members);

  Result<SignedFile> release = verify(signer_.release("0.2.0", a_, b_));
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.2.0");
  ASSERT_TRUE(release->members);
  EXPECT_EQ((*release->members)[0].offset, 0u);
  EXPECT_EQ((*release->members)[0].size, a_.size() + kTrailerBytes);
  EXPECT_EQ((*release->members)[1].offset, a_.size() + kTrailerBytes);
  EXPECT_EQ((*release->members)[1].size, b_.size() + kTrailerBytes);
}

TEST_F(SignatureTest, EveryDamagedOrForeignFileIsRefusedWithItsText) {
  for (const Case& c : damaged_files()) {
    SCOPED_TRACE(c.name);
    Result<SignedFile> verified = verify(c.file);
    // Leaves the test at the first file wrongly accepted, because reading the error below needs a
    // failed result.
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), c.error);
  }
}

// The check made as the bytes go by (the download's) gives the file check's verdict and the
// file's digest, whatever the pieces: a trailer, the pair index or a member's trailer split
// between two of them included.
TEST_F(SignatureTest, TheStreamedCheckGivesTheFileChecksVerdictInPiecesOfAnySize) {
  std::vector<Case> files = damaged_files();
  files.push_back({"program", signer_.sign(a_, "0.2.0"), ""});
  files.push_back({"release", signer_.release("0.2.0", a_, b_), ""});
  files.push_back({"empty", Bytes{}, kSignatureMissing});
  for (const Case& c : files) {
    SCOPED_TRACE(c.name);
    const Result<SignedFile> whole = verify(c.file);
    ASSERT_EQ(static_cast<bool>(whole), c.error.empty());
    // The last size feeds the file in one go; the max keeps the step above zero for the empty
    // file.
    for (std::size_t piece : {std::size_t{1}, std::size_t{95}, std::size_t{216}, std::size_t{217}, std::size_t{4096},
                              std::max<std::size_t>(c.file.size(), 1)}) {
      SCOPED_TRACE(piece);
      const Result<SignedFile> streamed = verify_streamed(c.file, piece);
      ASSERT_EQ(static_cast<bool>(streamed), static_cast<bool>(whole));
      if (!whole) {
        EXPECT_EQ(streamed.error(), c.error);
        continue;
      }
      EXPECT_EQ(streamed->version, whole->version);
      EXPECT_EQ(streamed->size, whole->size);
      ASSERT_EQ(streamed->members.has_value(), whole->members.has_value());
      if (whole->members)
        for (std::size_t i = 0; i < 2; ++i) {
          EXPECT_EQ((*streamed->members)[i].offset, (*whole->members)[i].offset);
          EXPECT_EQ((*streamed->members)[i].size, (*whole->members)[i].size);
        }
    }
  }
  // Without a key even a correctly signed file is unverifiable, which is a different answer from a
  // bad signature.
  SignatureStream keyless(std::nullopt);
  keyless.update(signer_.sign(a_, "0.2.0"));
  EXPECT_EQ(keyless.finish(-1).error(), kSignatureUnverifiable);
}

// A first member that holds more runs of the trailer's magic and key id than the stream keeps
// places for is settled from the file: without it such a release cannot be verified, with it it
// passes, and a damaged one is still refused. A few such runs need no file.
TEST_F(SignatureTest, AReleaseFullOfTrailerMarksIsSettledFromTheFile) {
  const KeyId id = key_id_of(signer_.key);
  // One mark is the magic, the key id and a counter byte that makes each run differ from the next.
  constexpr std::size_t kMark = kTrailerMagic.size() + kKeyIdBytes + 1;
  auto with_marks = [&](std::size_t marks) {
    Bytes program = a_;
    for (std::size_t i = 0; i < marks; ++i) {
      program.insert(program.end(), kTrailerMagic.begin(), kTrailerMagic.end());
      program.insert(program.end(), id.begin(), id.end());
      program.push_back(static_cast<std::uint8_t>(i));
    }
    return signer_.release("0.2.0", program, b_);
  };
  EXPECT_TRUE(verify_streamed(with_marks(2), 4096)) << "no file needed";

  const Bytes many = with_marks(12);
  Bytes flipped = many;
  // The first member is a_, 12 marks and then its trailer; 40 bytes into that trailer is byte 8 of
  // the signature.
  flipped[a_.size() + 12 * kMark + 40] ^= 0x01;  // the first member's trailer: its signature
  // The const copy gives both pointers in the loop's braced list the same type, which the list
  // needs to compile.
  const Bytes damaged = flipped;
  const fs::path file = folder_.path() / "marked";
  for (const Bytes* bytes : {&many, &damaged}) {
    write_bytes(file, *bytes);
    const OpenFile fd = open_for_reading(file.string());
    ASSERT_TRUE(fd);
    // Without the file the answer is the same for the good and the damaged release: the stream
    // says it cannot tell, not that the signature is bad.
    EXPECT_EQ(verify_streamed(*bytes, 4096).error(), kSignatureUnverifiable);
    // The descriptor must refer to the same bytes that were streamed, hence the write and the open
    // before this.
    const Result<SignedFile> settled = verify_streamed(*bytes, 4096, fd.get());
    if (bytes == &many) {
      ASSERT_TRUE(settled) << settled.error();
      ASSERT_TRUE(settled->members);
      EXPECT_EQ((*settled->members)[1].offset, a_.size() + 12 * kMark + kTrailerBytes);
      EXPECT_TRUE(verify(*bytes));
    } else {
      EXPECT_EQ(settled.error(), kSignatureMissing);
      EXPECT_EQ(verify(*bytes).error(), kSignatureMissing);
    }
  }
}

// No key, no file and a directory in place of a file all give the unverifiable text, kept apart
// from the one for a file that was read and found wrong.
TEST_F(SignatureTest, NoKeyOrNoReadableFileCannotBeVerified) {
  const fs::path file = folder_.path() / "file";
  write_bytes(file, signer_.sign(a_, "0.2.0"));
  EXPECT_EQ(verify_update_signature(file.string(), std::nullopt).error(), kSignatureUnverifiable);
  EXPECT_EQ(verify_update_signature((folder_.path() / "missing").string(), signer_.key).error(), kSignatureUnverifiable);
  EXPECT_EQ(verify_update_signature(folder_.path().string(), signer_.key).error(), kSignatureUnverifiable);
}

// What the signing tool writes is what the installer accepts.
TEST_F(SignatureTest, TheToolSignsAndPacksWhatVerifies) {
  const fs::path dir = folder_.path();
  write_bytes(dir / "t", a_);
  write_bytes(dir / "d", b_);
  auto run = [](const std::string& args) {
    // The shell splits the arguments at spaces, so the paths must not contain them. Error output
    // is dropped because some runs below are meant to fail.
    return std::system((std::string(TESSARYN_SIGN_UPDATE) + " " + args + " 2>/dev/null").c_str());
  };
  const std::string seed = TESSARYN_TEST_SEED_FILE;
  ASSERT_EQ(run("sign " + seed + " 0.3.1 " + (dir / "t").string() + " " + (dir / "t.signed").string()), 0);
  ASSERT_EQ(run("sign " + seed + " 0.3.1 " + (dir / "d").string() + " " + (dir / "d.signed").string()), 0);
  ASSERT_EQ(run("pack " + seed + " 0.3.1 " + (dir / "t.signed").string() + " " + (dir / "d.signed").string() + " " +
                (dir / "r").string()),
            0);
  // Byte equality holds only while the seed file and the fixture's signer carry the same seed and
  // signing the same input gives the same signature.
  EXPECT_EQ(read_bytes(dir / "t.signed"), signer_.sign(a_, "0.3.1"));
  Result<SignedFile> release = verify_update_signature((dir / "r").string(), signer_.key);
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "0.3.1");
  EXPECT_TRUE(release->members);
  // A pack of a program of another version is not made; keygen never overwrites a seed.
  EXPECT_NE(run("pack " + seed + " 0.3.2 " + (dir / "t.signed").string() + " " + (dir / "d.signed").string() + " " +
                (dir / "r2").string()),
            0);
  EXPECT_NE(run("keygen " + seed + " " + (dir / "pub").string()), 0);
  EXPECT_EQ(run("keygen " + (dir / "seed").string() + " " + (dir / "pub").string()), 0);
  EXPECT_EQ(fs::file_size(dir / "seed"), 32u);
  // The new seed must be readable and writable by its owner and by nobody else.
  EXPECT_EQ(fs::status(dir / "seed").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The helper may have any file name, but its path must be absolute, with no empty, "." or ".."
// part and no trailing slash. The target's last part must be exactly "tessaryn"; the pair and
// backup paths are made by adding a suffix to it.
TEST(UpdatePaths, OnlyAbsoluteCleanPathsAndATargetNamedTessarynPass) {
  for (const char* good : {"/opt/P/tessaryn", "/a/b/Tessaryn-update.exe"}) EXPECT_TRUE(check_update_helper_path(good)) << good;
  for (const char* bad : {"tessaryn", "./tessaryn", "/opt//tessaryn", "/opt/./tessaryn", "/opt/../tessaryn", "/opt/P/",
                          ""}) {
    EXPECT_EQ(check_update_helper_path(bad).error(), kHelperPathInvalid) << bad;
  }
  EXPECT_TRUE(check_update_target_path("/opt/P/tessaryn"));
  EXPECT_FALSE(check_update_target_path("/opt/P/tessaryn-desktop"));
  EXPECT_FALSE(check_update_target_path("/opt/P/tessaryn.old"));
  EXPECT_EQ(pair_program_path("/opt/P/tessaryn"), "/opt/P/tessaryn-desktop");
  EXPECT_EQ(backup_path_of("/opt/P/tessaryn"), "/opt/P/tessaryn.tessaryn.old");
}

TEST(UpdateVersions, ComparePartByPartAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  for (const Case& c : std::vector<Case>{{"0.1.86", "0.1.85", true}, {"0.1.85", "0.1.85", false},
                                         {"0.1.9", "0.1.10", false}, {"0.2", "0.1.99", true},
                                         {"0.1.85.1", "0.1.85", true}, {"0.1.85.0", "0.1.85", false},
                                         {"1.x", "0.9", true}, {"x.5", "0.4", true}, {"0.1.85", "0.1.86", false}}) {
    EXPECT_EQ(version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tessaryn::update
