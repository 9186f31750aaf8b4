/*
 * Runs the package download end to end against a scripted HTTPS fake and a fresh temporary folder,
 * and calls the digest check directly for its own rules. Each download test scripts the fake's
 * answer first, then downloads through a context whose environment, expected digest and file
 * operations belong to the fixture. The outcome is judged from three sides: the exact error text
 * or answer, what is left in the folder, and which requests and file creations were recorded. The
 * file operations do real work unless a step is set to fail, so leftovers and replacements are
 * those of a real file system.
 */
#include "app/extension_download.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_test_support.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "fakes/fake_services.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace tessaryn::app {
namespace {

using tessaryn::testing::read_file_text;
using tessaryn::testing::write_file_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeServices;

// Serves only as the Location of the redirect row. It leads back to a route the fake answers, so a
// client that followed it would show up as one more recorded request.
constexpr const char* kPackageRoute = "/updates/downloads/Tessaryn-browser-extension.zip";

using tessaryn::testing::bytes_of;

// The digest as the download must report it. Upper case matters because the check compares texts
// exactly, so a lower-case expectation would be refused.
std::string digest_of(std::string_view bytes) {
  std::string text = hex_encode(sha256(bytes_of(bytes)));
  // The cast to unsigned char keeps the argument within what std::toupper accepts; digits pass
  // through unchanged.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A ZIP-looking package of `size` bytes; `seed` makes packages of one size differ.
std::string package_of(std::size_t size, char seed = 'a') {
  std::string bytes(size, '\0');
  const std::string_view header("PK\x03\x04", 4);
  // The first four bytes are the signature, the rest cycle through 23 values from the seed: with
  // 'a', byte 4 is 'e' and byte 23 is 'a' again. A size below 4 gives only a cut-off signature.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = i < header.size() ? header[i] : static_cast<char>(seed + static_cast<char>(i % 23));
  return bytes;
}

// The file operations with a record of the files created and an optional failing step.
class WatchedFileOps final : public platform::FileOps {
 public:
  enum class Fail { none, create, write, sync, rename };
  // Hides the namespace's fail() inside this class, which is why the overrides call tessaryn::fail
  // by its full name.
  Fail fail = Fail::none;
  std::vector<std::string> created;

  Result<int> create_new(const std::string& path) override {
    // Recorded before the injected failure, so a refused creation counts too. An empty list
    // therefore proves that the download never got as far as creating a file.
    created.push_back(path);
    if (fail == Fail::create) return tessaryn::fail("create: injected");
    return FileOps::create_new(path);
  }
  Status write_all(int fd, std::span<const std::uint8_t> bytes) override {
    // Fails after the file was created but before a byte is written, so an empty temporary file
    // stays behind.
    if (fail == Fail::write) return tessaryn::fail("write: injected");
    return FileOps::write_all(fd, bytes);
  }
  Status sync(int fd) override {
    // By now the whole package is written. save_package still closes the descriptor, then gives up
    // without renaming or removing the temporary file.
    if (fail == Fail::sync) return tessaryn::fail("fsync: injected");
    return FileOps::sync(fd);
  }
  Status rename(const std::string& from, const std::string& to) override {
    // Returns before either path is touched, so the target keeps its content and the caller has a
    // temporary file to remove.
    if (fail == Fail::rename) return tessaryn::fail("rename: injected");
    return FileOps::rename(from, to);
  }
};

// The HTTPS fakes of the update host, a folder to save into and the context pointed at both.
class ExtensionDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a mutable
    // string, and it holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tessaryn-extension-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  ExtensionDownloadContext context(std::map<std::string, std::string> settings, std::string digest) {
    ExtensionDownloadContext ctx;
    // The lambda owns its copy of the settings, so the context can outlive the caller's map. A
    // name that is not in the map reads as unset and never falls back to the process environment.
    ctx.env = [settings = std::move(settings)](const char* name) -> std::optional<std::string> {
      const auto found = settings.find(name);
      if (found == settings.end()) return std::nullopt;
      return found->second;
    };
    ctx.expected_digest = std::move(digest);
    // Points into the fixture: the context must not be used after the test ends, and a failure set
    // on ops_ later takes effect in contexts already built.
    ctx.ops = &ops_;
    return ctx;
  }
  ExtensionDownloadContext context(std::string digest) { return context(fakes_.environment(), std::move(digest)); }

  std::string target(std::string_view name = "extension.zip") const { return (folder_ / name).string(); }
  // Everything in the folder but the target itself.
  std::vector<std::string> others(std::string_view name = "extension.zip") const {
    std::vector<std::string> found;
    // Looks at this level only and in no fixed order, so a subfolder counts as one name and its
    // content is not seen.
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().filename() != name) found.push_back(entry.path().filename().string());
    return found;
  }

  // Has to be HTTPS, since package_address refuses other schemes before a request is made.
  FakeServices fakes_{FakeServices::Scheme::https};
  WatchedFileOps ops_;
  fs::path folder_;
};

TEST_F(ExtensionDownloadTest, APackageOfExactlyTheLimitIsSavedAndAnsweredInOrder) {
  // Exactly 10,485,760 bytes, the largest size that both the request's body limit and the digest
  // check let through.
  const std::string package = package_of(kExtensionPackageMaxBytes);
  const std::string digest = digest_of(package);
  FakeAnswer chunked{200, package, "application/zip"};
  // A chunked answer gives no total length up front, so the limit can be applied only by counting
  // the bytes as they arrive.
  chunked.chunked = true;
  const FakeAnswer announced{200, package, "application/zip"};
  testing::CommandRig rig;
  register_extension_download_commands(rig.registry, std::make_shared<const ExtensionDownloadContext>(context(digest)));

  // The second pass saves over the file of the first, so replacing an existing target is covered
  // here as well.
  for (const FakeAnswer& answer : {announced, chunked}) {
    SCOPED_TRACE(answer.chunked ? "chunked" : "announced");
    fakes_.update_host().extension_package.script(answer);
    const testing::Reply reply = testing::send_command(
        rig.dispatcher, "download_browser_extension", nlohmann::json{{"targetPath", target()}}.dump());
    ASSERT_TRUE(reply.resolved) << reply.text;
    // Compared as text, not as parsed JSON, so the order of the fields is fixed too: path,
    // file_name, size_bytes, sha256.
    EXPECT_EQ(reply.text, R"({"path":")" + target() + R"(","file_name":"extension.zip","size_bytes":10485760,"sha256":")" +
                              digest + R"("})");
    EXPECT_EQ(read_file_text(target()), package);
    struct stat st {};
    ASSERT_EQ(::stat(target().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits. The mode is that of
    // the temporary file, which the rename carries over to the target.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(others().empty());
  }
  const std::vector<fakes::RecordedRequest> requests = fakes_.update_host().extension_package.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/zip, application/octet-stream");
  // The reply was already found to contain this very text, so the answered digest has no
  // lower-case letters either.
  for (char c : digest) EXPECT_FALSE(c >= 'a' && c <= 'f') << digest;
}

TEST_F(ExtensionDownloadTest, AnAnswerThatIsNotThePackageWritesNothingAndKeepsTheOldFile) {
  const std::string package = package_of(4096);
  const std::string digest = digest_of(package);
  std::string flipped = package;
  // Byte 2000 lies far behind the signature and the length stays 4096, so size and ZIP checks pass
  // and only the digest can refuse it.
  flipped[2000] = static_cast<char>(flipped[2000] ^ 0x01);
  FakeAnswer too_long{200, "", "application/zip"};
  // The announced length alone is one byte over the limit, so the refusal has to come from the
  // headers.
  too_long.body_size = kExtensionPackageMaxBytes + 1;
  // Nothing but the headers is ever sent: a client that began to read the body would stall.
  too_long.stall_after_body_bytes = 0;
  // Here the excess shows only once 10,485,761 bytes have been counted.
  FakeAnswer chunked_one_over{200, package_of(kExtensionPackageMaxBytes + 1), "application/zip"};
  chunked_one_over.chunked = true;
  FakeAnswer redirect{302, "", "text/plain", {{"Location", kPackageRoute}}};
  FakeAnswer broken_off{200, package, "application/zip"};
  // Stops after 1000 of 4096 bytes. The break falls inside the body, so the interruption text is
  // due and not the one for no answer.
  broken_off.stall_after_body_bytes = 1000;
  struct Row {
    std::string label;
    FakeAnswer answer;
    std::string error;
    bool stalls = false;  // waited for briefly
  };
  const Row rows[] = {
      {"announced one byte over", too_long, std::string(kExtensionSizeInvalid)},
      {"chunked one byte over", chunked_one_over, std::string(kExtensionSizeInvalid)},
      {"one bit changed", {200, flipped, "application/zip"}, std::string(kExtensionDigestMismatch)},
      {"not a ZIP", {200, "<html>maintenance</html>", "text/html"}, std::string(kExtensionNotZip)},
      {"three bytes of a ZIP", {200, std::string("PK\x03", 3), "application/zip"}, std::string(kExtensionNotZip)},
      {"empty", {200, "", "application/zip"}, std::string(kExtensionSizeInvalid)},
      {"not found", {404, R"({"error":"gone"})"}, "扩展下载服务器返回错误：404 Not Found"},
      {"redirect, not followed", redirect, "扩展下载服务器返回错误：302 Found"},
      {"server error", {503, "busy", "text/plain"}, "扩展下载服务器返回错误：503 Service Unavailable"},
      {"stalled mid-body", broken_off, std::string(kExtensionInterrupted), true},
  };
  const std::string old = "the copy saved last time";
  write_file_text(target(), old);
  const ExtensionDownloadContext ctx = context(digest);
  // Only the stalling row gets the short wait. The others keep the normal limits, so a slow
  // machine cannot turn their expected error into a timeout.
  ExtensionDownloadContext impatient = context(digest);
  impatient.client.body_timeout = 300ms;
  std::size_t requests = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ops_.created.clear();
    fakes_.update_host().extension_package.script(row.answer);
    Result<DownloadedFile> saved = download_browser_extension(target(), row.stalls ? impatient : ctx);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), row.error);
    EXPECT_EQ(read_file_text(target()), old);
    EXPECT_TRUE(others().empty());
    // Stronger than finding the folder unchanged: a temporary file that was created and then
    // removed would still be in this list.
    EXPECT_TRUE(ops_.created.empty()) << "a file was written";
    // The record grows across the rows, so each row must add exactly one request: no retry and no
    // second fetch.
    EXPECT_EQ(fakes_.update_host().extension_package.requests().size(), ++requests);
  }
  EXPECT_EQ(fakes_.requests().size(), requests);  // nothing followed the redirect
}

// The whole request has a limit, not only each wait: a server that keeps sending one byte at a
// time never meets a per-wait limit, and ends at the total one with the interruption text.
TEST_F(ExtensionDownloadTest, ATricklingServerEndsAtTheWholeRequestLimit) {
  // The default is checked on an untouched context because the download below runs with a
  // shortened limit.
  EXPECT_EQ(ExtensionDownloadContext{}.client.total_timeout, kExtensionDownloadTotal);
  EXPECT_EQ(kExtensionDownloadTotal, std::chrono::seconds(30));
  const std::string package = package_of(4096);
  FakeAnswer trickle{200, package, "application/zip"};
  // At one byte every 20 ms, two seconds let through roughly 100 of the 4096 bytes, so the limit
  // strikes in the middle of the body.
  trickle.trickle_ms = 20;
  fakes_.update_host().extension_package.script(trickle);
  const std::string old = "the copy saved last time";
  write_file_text(target(), old);
  ExtensionDownloadContext ctx = context(digest_of(package));
  // The per-wait limits stay far above the pace of the bytes; only the whole-request one is short,
  // yet long enough for the connection and headers on a loaded machine (the bytes take 80 s).
  ctx.client.total_timeout = 2s;
  Result<DownloadedFile> saved = download_browser_extension(target(), ctx);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kExtensionInterrupted);
  EXPECT_EQ(read_file_text(target()), old);
  EXPECT_TRUE(ops_.created.empty());
}

TEST_F(ExtensionDownloadTest, OnlyTheHttpsUpdateHostIsAskedAndSilenceIsANetworkFailure) {
  // This address passes the scheme and host checks, so the failure comes from the connection
  // itself and maps to the text for no answer.
  const std::string closed = "https://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()) + "/updates";
  FakeServices plain;
  std::map<std::string, std::string> http_setting = plain.environment();
  struct Row {
    std::string label;
    std::map<std::string, std::string> settings;
    std::string_view error;
  };
  const Row rows[] = {
      {"an http setting", http_setting, kExtensionAddressNotOfficial},
      {"an unparsable setting", {{"TESSARYN_UPDATE_URL", "https://exa mple.com"}}, kExtensionAddressInvalid},
      {"nobody listening", {{"TESSARYN_UPDATE_URL", closed}, {"TESSARYN_CA_FILE", fakes_.ca_file()}}, kExtensionNoAnswer},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The digest is arbitrary: no row receives a package, so it is never compared.
    Result<DownloadedFile> saved = download_browser_extension(target(), context(row.settings, digest_of("x")));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), row.error);
    EXPECT_TRUE(others().empty());
  }
  EXPECT_TRUE(plain.requests().empty()) << "the http host was asked";
}

TEST_F(ExtensionDownloadTest, TheTargetsNameAndFolderAreCheckedBeforeAnyRequest) {
  fs::create_directory(folder_ / "sub");
  // An existing path that is not a folder, to show that the folder check asks for the type and not
  // just for existence.
  write_file_text(folder_ / "plain-file", "x");
  struct Row {
    std::string path;
    std::string_view error;
  };
  // The name is judged before the folder. With "a.zip/" the last component is empty and has no
  // extension, while a bare "a.zip" passes the name check and then fails for want of a folder.
  const Row rows[] = {
      {"", kExtensionTargetNotZip},
      {" \t\u3000 ", kExtensionTargetNotZip},
      {target(".zip"), kExtensionTargetNotZip},
      {target("a.zip.bak"), kExtensionTargetNotZip},
      {target("a.zipx"), kExtensionTargetNotZip},
      {target("azip"), kExtensionTargetNotZip},
      {target("a.zip") + "/", kExtensionTargetNotZip},
      {"a.zip", kExtensionFolderMissing},
      {(folder_ / "missing" / "a.zip").string(), kExtensionFolderMissing},
      {(folder_ / "plain-file" / "a.zip").string(), kExtensionFolderMissing},
  };
  const ExtensionDownloadContext ctx = context(digest_of("x"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Result<DownloadedFile> saved = download_browser_extension(row.path, ctx);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), row.error);
  }
  // Checked once after all rows: none of the refused paths led to a request.
  EXPECT_TRUE(fakes_.requests().empty());

  // Accepted: an upper-case extension (the temporary name's in lower case) and a padded path,
  // saved and answered trimmed.
  const std::string package = package_of(100);
  const ExtensionDownloadContext accepting = context(digest_of(package));
  struct Accepted {
    std::string given, saved, file_name, temporary;
  };
  // In "..zip" the last dot is at index 1, not 0, so it counts as having an extension. The
  // temporary name replaces the target's last three characters, turning "Upper.ZIP" into
  // "Upper.zip.download".
  const Accepted accepted[] = {
      {target("Upper.ZIP"), target("Upper.ZIP"), "Upper.ZIP", target("Upper.zip.download")},
      {"  " + target("padded.Zip") + "\u3000\n", target("padded.Zip"), "padded.Zip", target("padded.zip.download")},
      {target("..zip"), target("..zip"), "..zip", target("..zip.download")},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.given);
    ops_.created.clear();
    fakes_.update_host().extension_package.script({200, package, "application/zip"});
    Result<DownloadedFile> saved = download_browser_extension(a.given, accepting);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->path, a.saved);
    EXPECT_EQ(saved->file_name, a.file_name);
    EXPECT_EQ(saved->size_bytes, package.size());
    EXPECT_EQ(read_file_text(a.saved), package);
    // Exactly one file is created, under the temporary name; the target itself appears only
    // through the rename.
    EXPECT_EQ(ops_.created, std::vector<std::string>{a.temporary});
    EXPECT_FALSE(fs::exists(a.temporary));
  }
}

TEST_F(ExtensionDownloadTest, ASecondDownloadReplacesTheFirstAndNoSideFileRemains) {
  const std::string first = package_of(3000, 'a');
  const std::string second = package_of(5000, 'k');
  // A leftover of an earlier failed write, here a link to a file elsewhere: removed, never
  // followed.
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directory(elsewhere);
  write_file_text(elsewhere / "victim", "untouched");
  // The link sits on the temporary name, where save_package removes whatever it finds before
  // creating its own file. Writing through it would change the victim checked at the end.
  fs::create_symlink(elsewhere / "victim", target("extension.zip.download"));

  fakes_.update_host().extension_package.script({200, first, "application/zip"});
  ASSERT_TRUE(download_browser_extension(target(), context(digest_of(first))));
  EXPECT_EQ(read_file_text(target()), first);
  fakes_.update_host().extension_package.script({200, second, "application/zip"});
  // The expected digest changes along with the package, since each context accepts just one.
  Result<DownloadedFile> again = download_browser_extension(target(), context(digest_of(second)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->sha256, digest_of(second));
  EXPECT_EQ(read_file_text(target()), second);
  EXPECT_EQ(others(), std::vector<std::string>{"elsewhere"});
  EXPECT_FALSE(fs::exists(target("extension.zip.previous")));
  EXPECT_EQ(read_file_text(elsewhere / "victim"), "untouched");
}

TEST_F(ExtensionDownloadTest, AFailingFileStepNamesItselfAndNeverHarmsTheTarget) {
  const std::string package = package_of(2048);
  const std::string old = "old package";
  struct Row {
    WatchedFileOps::Fail fail;
    std::string_view error;
    bool temporary_left;  // a failed write leaves it for the next download to remove
  };
  // The order matters. The write and sync rows each leave a temporary file, which the next
  // download must remove first, or its exclusive creation would fail with the wrong error.
  const Row rows[] = {
      {WatchedFileOps::Fail::create, kExtensionCannotCreate, false},
      {WatchedFileOps::Fail::write, kExtensionWriteFailed, true},
      {WatchedFileOps::Fail::sync, kExtensionSaveFailed, true},
      {WatchedFileOps::Fail::rename, kExtensionCannotReplace, false},
  };
  const ExtensionDownloadContext ctx = context(digest_of(package));
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.fail));
    // Puts the old file in place for each row. In the rename row its presence is what selects the
    // "cannot replace" text.
    write_file_text(target(), old);
    // The context was built once, but it holds a pointer to ops_, so each row's failure reaches
    // it.
    ops_.fail = row.fail;
    fakes_.update_host().extension_package.script({200, package, "application/zip"});
    Result<DownloadedFile> saved = download_browser_extension(target(), ctx);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), row.error);
    EXPECT_EQ(read_file_text(target()), old);
    EXPECT_EQ(fs::exists(target("extension.zip.download")), row.temporary_left);
  }
  // With no target yet, a failed rename is a failed save.
  fs::remove(target());
  // The rename failure of the last row is still set here.
  fakes_.update_host().extension_package.script({200, package, "application/zip"});
  Result<DownloadedFile> saved = download_browser_extension(target(), ctx);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kExtensionSaveFailed);
  EXPECT_TRUE(others().empty());
}

TEST_F(ExtensionDownloadTest, AFolderAtTheTargetCannotBeReplacedAndStaysAsItWas) {
  const std::string package = package_of(2048);
  // No failure is injected in this test: the system itself refuses to rename a file over a folder.
  fs::create_directory(target());
  write_file_text(fs::path(target()) / "inside", "kept");
  fakes_.update_host().extension_package.script({200, package, "application/zip"});
  Result<DownloadedFile> saved = download_browser_extension(target(), context(digest_of(package)));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), kExtensionCannotReplace);
  EXPECT_EQ(read_file_text(fs::path(target()) / "inside"), "kept");
  // The folder at the target is left out of this list, so empty means the temporary file was
  // removed after the refused rename.
  EXPECT_TRUE(others().empty());
}

TEST(VerifyExtensionPackageDigest, SizeThenZipThenTheExactDigestText) {
  const std::string package = package_of(64);
  const std::string digest = digest_of(package);
  std::string lower = digest;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Its row expects its own digest, so size is the only possible ground for refusal.
  const std::string oversized = package_of(kExtensionPackageMaxBytes + 1);
  struct Row {
    std::string label;
    // A view only, so the package strings have to outlive the rows.
    std::string_view bytes;
    std::string expected;
    Result<std::string> outcome;
  };
  const Row rows[] = {
      {"the package", package, digest, digest},
      {"a lower-case expectation", package, lower, tl::unexpected(std::string(kExtensionDigestMismatch))},
      {"empty", "", digest, tl::unexpected(std::string(kExtensionSizeInvalid))},
      {"over the limit, even a ZIP", oversized, digest_of(oversized), tl::unexpected(std::string(kExtensionSizeInvalid))},
      {"no ZIP signature", "PK\x05\x06 end of central directory", digest, tl::unexpected(std::string(kExtensionNotZip))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(verify_extension_package_digest(bytes_of(row.bytes), row.expected), row.outcome);
  }
  // A SHA-256 is 32 bytes, two hexadecimal characters each; a build setting of another length
  // could never match.
  EXPECT_EQ(built_in_extension_package_digest().size(), 64u);
}

// A build configured beside the extension's package pins that package, byte for byte.
TEST(ExtensionPackageDigest, TheBuildPinsThePackageTheExtensionBuildMade) {
#ifdef TESSARYN_TEST_EXTENSION_PACKAGE
  // Binary mode keeps the bytes untranslated, as the digest covers each one.
  std::ifstream in(TESSARYN_TEST_EXTENSION_PACKAGE, std::ios::binary);
  ASSERT_TRUE(in) << TESSARYN_TEST_EXTENSION_PACKAGE;
  const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(built_in_extension_package_digest(), digest_of(package));
  // Goes beyond comparing digests: the real package must also pass the size limit and the ZIP
  // signature check.
  EXPECT_EQ(verify_extension_package_digest(bytes_of(package), built_in_extension_package_digest()), digest_of(package));
#else
  // Reported as skipped and not as passed, so a build without the package does not look as if it
  // had been compared.
  GTEST_SKIP() << "configured without the extension's package";
#endif
}

}  // namespace
}  // namespace tessaryn::app
