/*
 * Publishes signed releases and extension packages into a temporary folder and checks what a
 * `Shelf`, and the update host's handlers over it, then hand out. `Signer` makes the input from
 * the build's test key pair, `drop` writes it beside the shelf, `publish` copies it onto the
 * shelf, and a `Shelf` on the same folder reads it back. Log lines of each `Shelf` land in the
 * fixture's `log_`, so a test can match a refusal with its reason. `UpdateHostTest` reuses the
 * fixture and calls the handlers with requests it fills itself. Tests that change a file by hand
 * do so after publishing, since the manifest records the state they depart from.
 */
#include "server/updates/shelf.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "json/answer.hpp"
#include "release/signature.hpp"
#include "release/version_document.hpp"
#include "server/core/exchange.hpp"
#include "server/updates/update_host.hpp"
#include "support/files.hpp"

namespace tessaryn::server::updates {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::read_file_text;
using testing::write_file_text;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The update tests' signer (the key pair the build made), and another one.
struct Signer {
  Bytes seed = bytes_of(read_file_text(TESSARYN_TEST_SEED_FILE));
  // Only the first 64 characters are parsed, so a line end after the key does no harm. The result
  // is dereferenced at once: the file must hold a key that parses.
  Ed25519PublicKey key = *update::parse_update_key(read_file_text(TESSARYN_TEST_PUBLIC_KEY_FILE).substr(0, 64));

  // The trailer is computed over the bare program and only then appended, so the signature covers
  // the bytes before it together with `version`. `program` is taken by value because it grows
  // here.
  Bytes sign(Bytes program, std::string_view version) const {
    auto trailer = update::make_trailer(program, version, seed);
    // An `EXPECT`, since an `ASSERT` needs a function that returns nothing; after a failure the
    // next line still uses the trailer.
    EXPECT_TRUE(trailer) << trailer.error();
    program.insert(program.end(), trailer->begin(), trailer->end());
    return program;
  }
  // The two programs differ in length and content, so a mix-up of the pair would show: the default
  // fill gives 4000 times "a" and 3000 times "b". Another `fill` makes a release whose programs
  // differ from the default one's.
  Bytes release(std::string_view version, char fill = 'a') const {
    const Bytes first(4000, static_cast<std::uint8_t>(fill)), second(3000, static_cast<std::uint8_t>(fill + 1));
    auto packed = update::pack_release(sign(first, version), sign(second, version), version, seed);
    EXPECT_TRUE(packed) << packed.error();
    return *packed;
  }
};

std::string digest_of(const Bytes& bytes) {
  std::string text = hex_encode(sha256(bytes));
  // The manifest holds digests in upper case, so the hexadecimal text is raised before it is
  // compared. The cast to `unsigned char` is needed because `std::toupper` is undefined for
  // negative values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Only the first four bytes and the length matter to these tests; the rest is filler and no real
// archive. `size` must be at least 4, as the four bytes are written without a check.
Bytes zip_package(std::size_t size = 600) {
  Bytes zip(size, 0x11);
  zip[0] = 0x50, zip[1] = 0x4B, zip[2] = 0x03, zip[3] = 0x04;
  return zip;
}

class ShelfTest : public ::testing::Test {
 protected:
  ShelfTest() {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-shelf-XXXXXX").string();
    // `mkdtemp` replaces the X characters inside `pattern` itself, so `root_` can be taken from it
    // only after this call.
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only the name is set. The folder is not made here, so the first publish of a test starts
    // without one.
    shelf_dir_ = (root_ / "shelf").string();
  }
  ~ShelfTest() override {
    std::error_code ec;
    // The overload with an error code does not throw for a file system error, which matters in a
    // destructor.
    fs::remove_all(root_, ec);
  }

  // Writes into `root_` and not into the shelf, so a file gets onto the shelf only if `publish`
  // copies it. The same name used again overwrites the earlier file.
  std::string drop(std::string_view name, const Bytes& bytes) {
    const fs::path path = root_ / name;
    write_file_text(path, text_of(bytes));
    return path.string();
  }
  // A missing `key` stands for the signer's own key, so this helper cannot publish without one;
  // the keyless case calls `publish` itself.
  Result<ShelfManifest> publish_release(const Bytes& release, const Bytes* extension = nullptr,
                                        const std::optional<Ed25519PublicKey>& key = std::nullopt) {
    PublishRequest request;
    request.release_file = drop("incoming.run", release);
    // A null `extension` leaves the path empty, which asks to keep the shelf's package. A pointer
    // to empty bytes is different: it drops an empty file, which is offered as a package and
    // refused.
    if (extension) request.extension_file = drop("incoming.zip", *extension);
    return publish(shelf_dir_, key ? key : std::optional(signer_.key), request);
  }
  // Each call makes a `Shelf` that remembers nothing yet. It holds a mutex and can be neither
  // copied nor moved, so it has to be returned as built here. The log callback keeps `this`, so
  // the result must not outlive the fixture.
  Shelf shelf() {
    return Shelf(shelf_dir_, signer_.key, [this](std::string_view line) { log_.emplace_back(line); });
  }
  // Returns the file's content, or a marker in parentheses that no test file has as its content,
  // so one comparison covers content and refusal alike. The length expected is the one the
  // manifest gave.
  std::string served(Shelf& shelf, std::string_view name) {
    auto reader = shelf.open(name);
    if (!reader) return "(not served)";
    std::string out(reader->file().size, '\0');
    std::uint64_t at = 0;
    while (at < out.size()) {
      const std::size_t n = reader->read(at, std::span(out).subspan(at));
      // `read` may return fewer bytes than asked for, hence the loop; a 0 before the expected
      // length means the file ended early or could not be read, and without this exit the loop
      // would not end.
      if (n == 0) return "(short)";
      at += n;
    }
    return out;
  }
  std::vector<std::string> shelf_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(shelf_dir_)) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before a test compares
    // them. Names starting with a dot are listed too, which is how a leftover temporary file would
    // show.
    std::sort(names.begin(), names.end());
    return names;
  }

  Signer signer_;
  fs::path root_;
  std::string shelf_dir_;
  std::vector<std::string> log_;
};

TEST_F(ShelfTest, PublishedReleaseIsListedAndServedAsItWasSigned) {
  const Bytes release = signer_.release("0.1.86");
  const Bytes zip = zip_package();
  auto published = publish_release(release, &zip);
  ASSERT_TRUE(published) << published.error();
  // The whole listing is compared, so a temporary file left by the publish would fail here as
  // well. "-" sorts before "_", which puts the package first.
  EXPECT_EQ(shelf_entries(), (std::vector<std::string>{"Tessaryn-browser-extension.zip", "Tessaryn_0.1.86_portable.run",
                                                       "shelf.json"}));

  // This one object lives across both publishes, so the second half also shows that it notices a
  // manifest replaced under it.
  Shelf s = shelf();
  auto listed = s.release();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->name, "Tessaryn_0.1.86_portable.run");
  EXPECT_EQ(listed->version, "0.1.86");
  EXPECT_EQ(listed->size, release.size());
  EXPECT_EQ(listed->sha256, digest_of(release));
  EXPECT_EQ(served(s, "Tessaryn_0.1.86_portable.run"), text_of(release));
  EXPECT_EQ(served(s, "Tessaryn-browser-extension.zip"), text_of(zip));
  EXPECT_EQ(s.manifest()->extension->sha256, digest_of(zip));
  EXPECT_TRUE(log_.empty());

  // A later publish without a package keeps the package, and the shelf sees the new manifest.
  const Bytes newer = signer_.release("0.1.87", 'k');
  ASSERT_TRUE(publish_release(newer));
  EXPECT_EQ(s.release()->version, "0.1.87");
  EXPECT_EQ(served(s, "Tessaryn_0.1.87_portable.run"), text_of(newer));
  EXPECT_EQ(served(s, "Tessaryn-browser-extension.zip"), text_of(zip));
  // The older release is no longer on the shelf, though its file is still in the folder.
  EXPECT_EQ(served(s, "Tessaryn_0.1.86_portable.run"), "(not served)");
}

TEST_F(ShelfTest, OnlyTheManifestsNamesAreServed) {
  ASSERT_TRUE(publish_release(signer_.release("0.1.86")));
  // Files in the folder the manifest does not name: dropped by hand, or a publish still copying.
  write_file_text(fs::path(shelf_dir_) / "dropped.run", text_of(signer_.release("0.1.90")));
  // Named with a leading dot like a publish's temporary file, and with content that is no release.
  write_file_text(fs::path(shelf_dir_) / ".release.0011223344556677.publishing", "half");
  write_file_text(root_ / "secret.txt", "outside the shelf");
  Shelf s = shelf();
  // Several of these would reach a real file if the text were normalised as a path, decoded from
  // percent form or compared without regard to case. An exact comparison with the manifest's names
  // refuses them all, the manifest's own name included.
  for (const char* name : {"shelf.json", "dropped.run", ".release.0011223344556677.publishing", "../secret.txt",
                           "../shelf/Tessaryn_0.1.86_portable.run", "./Tessaryn_0.1.86_portable.run",
                           "Tessaryn_0.1.86_portable.run/", "tessaryn_0.1.86_portable.run", "", ".", "..",
                           "%2e%2e%2fsecret.txt"})
    EXPECT_EQ(served(s, name), "(not served)") << name;
  // Guards the loop above, which would also pass on a shelf that serves nothing at all.
  EXPECT_NE(served(s, "Tessaryn_0.1.86_portable.run"), "(not served)");
}

TEST_F(ShelfTest, ReleasesThatDoNotVerifyAreNotPublished) {
  Bytes byte_changed = signer_.release("0.1.86");
  // Flipping one bit makes sure the byte really differs, whatever it was.
  byte_changed[100] ^= 1;
  Bytes foreign_seed(32, 0x42);
  auto foreign_program = [&](std::string_view version) {
    Bytes p(4000, 7);
    auto t = update::make_trailer(p, version, foreign_seed);
    p.insert(p.end(), t->begin(), t->end());
    return p;
  };
  // The programs and the pack are signed consistently with the other seed, so the release fails
  // only because its key is not the signer's.
  const Bytes foreign = *update::pack_release(foreign_program("0.1.86"), foreign_program("0.1.86"), "0.1.86", foreign_seed);
  // Carries a good trailer under the right key, so it gets past the signature check and is refused
  // for its form, with another message than the other rows.
  const Bytes single_program = signer_.sign(Bytes(4000, 9), "0.1.86");
  const struct {
    const char* what;
    Bytes bytes;
    const char* says;
  } rows[] = {
      {"a byte changed", byte_changed, "签名无效"},
      {"another key", foreign, "签名无效"},
      {"unsigned", bytes_of("not a release at all"), "签名无效"},
      {"one signed program, not a pair", single_program, "不是发布文件"},
      {"empty", Bytes(), "签名无效"},
  };
  for (const auto& row : rows) {
    auto published = publish_release(row.bytes);
    ASSERT_FALSE(published) << row.what;
    // Only a part of the message is looked for, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(published.error().find(row.says), std::string::npos) << row.what << ": " << published.error();
    // Nothing is left behind: no manifest, no release, no temporary file.
    EXPECT_EQ(shelf_entries(), std::vector<std::string>{}) << row.what;
  }
  // Without a key nothing can be checked, so nothing is published.
  PublishRequest request;
  // The release is good, so the missing key is the only ground for refusal; the error has to name
  // the setting `update_public_key`.
  request.release_file = drop("good.run", signer_.release("0.1.86"));
  auto keyless = publish(shelf_dir_, std::nullopt, request);
  ASSERT_FALSE(keyless);
  EXPECT_NE(keyless.error().find("update_public_key"), std::string::npos);
}

TEST_F(ShelfTest, APackageThatIsNoZipUnderTheLimitIsRefusedAndTheShelfKept) {
  const Bytes release = signer_.release("0.1.86");
  ASSERT_TRUE(publish_release(release));
  // The manifest's text is kept to compare it byte for byte after each refused publish.
  const std::string before = read_file_text(fs::path(shelf_dir_) / "shelf.json");
  // The three are a wrong start, a length one byte over the limit (10485761 against 10485760) and
  // an empty file. Each comes with a valid newer release, so the refusal is due to the package,
  // and the release must not go through without it.
  for (const Bytes& package : {bytes_of("no zip here"), zip_package(kExtensionMaxBytes + 1), Bytes()}) {
    auto published = publish_release(signer_.release("0.1.87"), &package);
    ASSERT_FALSE(published);
    EXPECT_NE(published.error().find("浏览器扩展包"), std::string::npos) << published.error();
    EXPECT_EQ(read_file_text(fs::path(shelf_dir_) / "shelf.json"), before);
  }
  Shelf s = shelf();
  EXPECT_EQ(s.release()->version, "0.1.86");
  // A package of exactly the limit is accepted.
  const Bytes largest = zip_package(kExtensionMaxBytes);
  // Publishes a version the shelf already has, this time with a package; that is allowed, and `s`,
  // made before, sees the new manifest.
  ASSERT_TRUE(publish_release(release, &largest));
  EXPECT_EQ(s.manifest()->extension->size, kExtensionMaxBytes);
}

TEST_F(ShelfTest, AFileChangedAfterItWasPublishedIsNotServedAndTheLogSaysWhy) {
  const Bytes release = signer_.release("0.1.86");
  ASSERT_TRUE(publish_release(release));
  Shelf s = shelf();
  // The shelf sees the file in its published state first, so the refusals below must come from
  // noticing the change.
  ASSERT_TRUE(s.release());
  const fs::path file = fs::path(shelf_dir_) / "Tessaryn_0.1.86_portable.run";

  struct Case {
    const char* what;
    Bytes bytes;
    const char* logged;
  };
  Bytes byte_changed = release;
  byte_changed[10] ^= 0x20;
  const Bytes half(release.begin(), release.begin() + static_cast<long>(release.size() / 2));
  // Signed under the same key, so its signature holds. Its digest differs from the published one
  // as well, but the log is expected to name the version.
  const Bytes other_version = signer_.release("0.1.85");
  for (const Case& c : {Case{"a byte changed", byte_changed, "签名无效"}, Case{"half written", half, "签名无效"},
                        Case{"a valid release of another version", other_version, "签名的版本 0.1.85 与发布时的 0.1.86 不同"}}) {
    // Emptied for each case, so that lines of the case before cannot satisfy the checks.
    log_.clear();
    write_file_text(file, text_of(c.bytes));
    EXPECT_FALSE(s.release()) << c.what;
    EXPECT_EQ(served(s, "Tessaryn_0.1.86_portable.run"), "(not served)") << c.what;
    // Only asks for at least one line: `release()` and `open` meet the same file state, and a
    // refusal is logged once per state, not per call.
    ASSERT_FALSE(log_.empty()) << c.what;
    for (const std::string& line : log_) {
      EXPECT_NE(line.find("Tessaryn_0.1.86_portable.run 不提供下载"), std::string::npos) << line;
      EXPECT_NE(line.find(c.logged), std::string::npos) << c.what << ": " << line;
    }
  }
  // Put back as it was published, it is served again.
  write_file_text(file, text_of(release));
  // A refusal does not stick to the name: the rewritten file is a new state and is checked afresh.
  EXPECT_EQ(served(s, "Tessaryn_0.1.86_portable.run"), text_of(release));
}

TEST_F(ShelfTest, ManifestsOfAnotherFormAreRefused) {
  // A digest of valid form, so that rows using it are refused for their other values.
  const std::string digest(64, 'A');
  const std::string rows[] = {
      "",
      "[]",
      R"({"format":2})",
      R"({"format":1,"release":{"name":"../x.run","size":1,"sha256":")" + digest + R"(","version":"1"}})",
      R"({"format":1,"release":{"name":"a/b.run","size":1,"sha256":")" + digest + R"(","version":"1"}})",
      R"({"format":1,"release":{"name":".hidden","size":1,"sha256":")" + digest + R"(","version":"1"}})",
      R"({"format":1,"release":{"name":"r.run","size":-1,"sha256":")" + digest + R"(","version":"1"}})",
      R"({"format":1,"release":{"name":"r.run","size":1,"sha256":"abc","version":"1"}})",
      R"({"format":1,"release":{"name":"r.run","size":1,"sha256":")" + std::string(64, 'a') + R"(","version":"1"}})",
      R"({"format":1,"release":{"name":"r.run","size":1,"sha256":")" + digest + R"("}})",
      R"({"format":1,"extension":{"name":"other.zip","size":1,"sha256":")" + digest + R"("}})",
      R"({"format":1,"format":1})",
      R"({"format":1,"force_update":"true"})",
  };
  // Besides bad names, the rows cover a negative size, a short and a lower-case digest, a release
  // without a version, an extension under another name, a repeated key and a flag given as text.
  for (const std::string& text : rows) EXPECT_FALSE(parse_manifest(text)) << text;
  ShelfManifest m;
  m.release = ShelfFile{"Tessaryn_1_portable.run", 5, digest, "1"};
  // A message of several lines, as `admin publish --message` may be given one.
  m.message = "新版本\n修复了若干问题";
  // The line break in the message has to be escaped on writing and restored on reading.
  auto again = parse_manifest(manifest_text(m));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->release->name, m.release->name);
  EXPECT_EQ(again->message, "新版本\n修复了若干问题");
}

// Ties the seed files to the parser: if a change to the accepted form makes a good seed
// unreadable, or the refused one readable, it shows here.
TEST(ShelfManifestSeeds, TheFuzzSeedsAreReadAsTheyMeanToBe) {
  const fs::path seeds(TESSARYN_SHELF_SEEDS);
  auto published = parse_manifest(read_file_text(seeds / "published.json"));
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(published->release->version, "0.1.86");
  EXPECT_EQ(published->extension->size, 600u);
  EXPECT_TRUE(parse_manifest(read_file_text(seeds / "empty_shelf.json")));
  EXPECT_FALSE(parse_manifest(read_file_text(seeds / "traversal.json")));
}

// The routes over the shelf, as the listener calls them.
class UpdateHostTest : public ShelfTest {
 protected:
  // Calls the handlers directly and does no route matching: `path` only picks the handler, so a
  // download passes the pattern itself and gives the name in `params`. Each call builds new
  // settings and a new `Shelf`, so nothing remembered carries over between requests.
  Response get(const std::string& path, std::map<std::string, std::string, std::less<>> params = {},
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto settings = std::make_shared<UpdateHostSettings>();
    settings->shelf = std::make_shared<Shelf>(shelf_dir_, signer_.key, [this](std::string_view l) { log_.emplace_back(l); });
    // Ends with a slash on purpose: the download address built from it must not contain two in a
    // row.
    settings->public_url = [] { return std::string("https://updates.example/updates/"); };
    const std::vector<Route> routes = update_routes(settings);
    EXPECT_EQ(routes.size(), 3u);
    for (const Route& r : routes) EXPECT_EQ(r.method, "GET") << r.pattern;
    Request request;
    request.method = "GET";
    request.path = path;
    request.params = std::move(params);
    request.headers = std::move(headers);
    if (path == "/keys/version" || path == "/sync/version") return version_document(*settings);
    EXPECT_EQ(path, kDownloadsPattern);
    return download(*settings, request);
  }
  // Gives the body whichever way the response carries it, reading a stream piece by piece as a
  // listener would.
  static std::string body_of(const Response& r) {
    if (!r.stream) return r.body;
    std::string out(r.stream->size, '\0');
    std::uint64_t at = 0;
    while (at < out.size()) {
      const std::size_t n = r.stream->read(at, std::span(out).subspan(at));
      if (n == 0) return "(short)";
      at += n;
    }
    return out;
  }
};

TEST_F(UpdateHostTest, TheVersionDocumentNamesThePublishedReleaseInTheProgramsForm) {
  for (const char* path : {"/keys/version", "/sync/version"}) {
    // Nothing has been published yet, not even the shelf's folder exists, and the answer is still
    // a plain 404.
    const Response none = get(path);
    EXPECT_EQ(none.status, 404) << path;
  }
  const Bytes release = signer_.release("0.1.86");
  // Filled by hand, because `publish_release` sets neither the notes address nor the message.
  PublishRequest request;
  request.release_file = drop("in.run", release);
  request.release_notes_url = "https://updates.example/notes/0.1.86";
  request.message = "修复了若干问题";
  ASSERT_TRUE(publish(shelf_dir_, signer_.key, request));
  for (const char* path : {"/keys/version", "/sync/version"}) {
    const Response answer = get(path);
    ASSERT_EQ(answer.status, 200) << path;
    auto info = json::read_answer<update::TessarynVersionInfo>(answer.body, "invalid");
    ASSERT_TRUE(info) << info.error() << " " << answer.body;
    EXPECT_EQ(info->latest_version, "0.1.86");
    EXPECT_EQ(info->download_url, "https://updates.example/updates/downloads/Tessaryn_0.1.86_portable.run");
    EXPECT_EQ(info->sha256, digest_of(release));
    EXPECT_EQ(info->release_notes_url, "https://updates.example/notes/0.1.86");
    EXPECT_EQ(info->message, "修复了若干问题");
    // The request left this empty; the handler copies the manifest's value, so the default is
    // already in the manifest as read.
    EXPECT_EQ(info->min_supported_version, "0.0.0");
    EXPECT_FALSE(info->force_update);
    // The keys in the document's order.
    EXPECT_TRUE(answer.body.starts_with(R"({"app":"Tessaryn","platform":"linux-x64","latest_version":"0.1.86",)")) << answer.body;
  }
  // A release no longer as published takes the document away with it.
  write_file_text(fs::path(shelf_dir_) / "Tessaryn_0.1.86_portable.run", "tampered");
  // The manifest still names the release, but its file no longer checks, so the document is
  // withheld too.
  EXPECT_EQ(get("/keys/version").status, 404);
}

TEST_F(UpdateHostTest, FilesAreStreamedWholeWithTheirDigestAsETag) {
  const Bytes release = signer_.release("0.1.86");
  const Bytes zip = zip_package();
  ASSERT_TRUE(publish_release(release, &zip));
  // The range header must have no effect: the status stays 200 and the body is the whole file.
  const Response answer = get(std::string(kDownloadsPattern), {{"name", "Tessaryn_0.1.86_portable.run"}},
                              {{"range", "bytes=0-9"}});
  ASSERT_EQ(answer.status, 200);
  ASSERT_TRUE(answer.stream);
  EXPECT_EQ(answer.stream->size, release.size());
  EXPECT_EQ(body_of(answer), text_of(release));
  EXPECT_EQ(answer.content_type, "application/octet-stream");
  const std::string etag = "\"" + digest_of(release) + "\"";
  EXPECT_NE(std::find(answer.headers.begin(), answer.headers.end(), std::pair<std::string, std::string>{"ETag", etag}),
            answer.headers.end());
  const Response package = get(std::string(kDownloadsPattern), {{"name", "Tessaryn-browser-extension.zip"}});
  EXPECT_EQ(package.status, 200);
  EXPECT_EQ(package.content_type, "application/zip");
  EXPECT_EQ(body_of(package), text_of(zip));
  const Response same = get(std::string(kDownloadsPattern), {{"name", "Tessaryn_0.1.86_portable.run"}}, {{"if-none-match", etag}});
  EXPECT_EQ(same.status, 304);
  // A 304 carries no body, so no stream may be attached.
  EXPECT_FALSE(same.stream);
  for (const char* name : {"shelf.json", "../shelf.json", "Tessaryn_0.1.85_portable.run", "a/../shelf.json"})
    EXPECT_EQ(get(std::string(kDownloadsPattern), {{"name", name}}).status, 404) << name;
}

}  // namespace
}  // namespace tessaryn::server::updates
