// The embedded table, request paths, answer headers, and the build-folder scan that makes the table.
#include "shell/assets.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/asset_scan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tessaryn::shell;

TEST(EmbeddedAssets, SortedWithThePageAndItsScriptAndStyles) {
  const auto table = embedded_assets();
  ASSERT_FALSE(table.empty());
  // Strictly ascending, which rules out duplicate keys as well; `find_asset` depends on this
  // order.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].key, table[i].key);
  const Asset* page = find_asset(table, "/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  // Built from pointer and length, because the table's bytes are a span with no promise of a
  // closing NUL.
  const std::string html(reinterpret_cast<const char*>(page->bytes.data()), page->bytes.size());
  EXPECT_NE(html.find("<div id=\"root\">"), std::string::npos);
  bool script = false, style = false;
  for (const auto& a : table) {
    EXPECT_FALSE(a.key.ends_with(".map")) << a.key;
    script = script || (a.key.starts_with("/assets/") && a.content_type == "text/javascript; charset=utf-8");
    style = style || (a.key.starts_with("/assets/") && a.content_type == "text/css; charset=utf-8");
  }
  EXPECT_TRUE(script);
  EXPECT_TRUE(style);
  EXPECT_EQ(find_asset(table, "/missing.js"), nullptr);
  // A prefix of a real key: the binary search can land on "/index.html", and the equality check
  // has to reject it.
  EXPECT_EQ(find_asset(table, "/index.htm"), nullptr);
}

TEST(AssetPaths, NameOnlyTableKeys) {
  EXPECT_EQ(asset_key_for_path("/"), "/index.html");
  EXPECT_EQ(asset_key_for_path(""), "/index.html");
  EXPECT_EQ(asset_key_for_path("/assets/a.js"), "/assets/a.js");
  // Covers dot segments at the start and in the middle, empty segments, a backslash and a path
  // without its leading slash.
  for (const char* bad : {"/../etc/passwd", "/assets/../index.html", "/./index.html", "//index.html", "/a\\b",
                          "index.html", "/a//b"})
    EXPECT_EQ(asset_key_for_path(bad), "") << bad;
}

TEST(AssetHeaders, CarryTheTypeAndThePolicy) {
  const Asset css{"/assets/x.css", "text/css; charset=utf-8", {}};
  const auto headers = asset_response_headers(css);
  // Gives an empty string for a missing header, so its absence fails the comparison.
  auto value = [&](const std::string& name) {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::string();
  };
  EXPECT_EQ(value("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(value("X-Content-Type-Options"), "nosniff");
  // Written out in full and not taken from the constant, so that a change to the policy has to be
  // made here too.
  EXPECT_EQ(value("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data: blob:; style-src 'self' "
            "'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "frame-src 'none'; frame-ancestors 'none'");
}

TEST(PageProblems, InlineScriptsAndHandlersAreFound) {
  EXPECT_TRUE(page_problems(R"(<script type="module" crossorigin src="./assets/a.js"></script>)").empty());
  EXPECT_FALSE(page_problems("<script>alert(1)</script>").empty());
  // Upper case must not hide a script, and a src attribute does not excuse a body.
  EXPECT_FALSE(page_problems(R"(<SCRIPT src="a.js">x()</SCRIPT>)").empty());
  // The `x` delimiter is needed because the text contains `)"`, which would end a plain raw string
  // early.
  EXPECT_FALSE(page_problems(R"x(<body onload="go()">)x").empty());
  EXPECT_FALSE(page_problems(R"x(<a href="javascript:go()">)x").empty());
}

// Each test starts from a small folder that passes the scan, then adds or changes what it wants
// refused.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-assets-XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, so `pattern` holds the real folder name only
    // after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    write("index.html", R"(<script type="module" src="./assets/b.js"></script>)");
    write("assets/b.js", "console.log(1)");
    write("assets/a.css", "body{}");
  }
  void TearDown() override { fs::remove_all(root); }
  // Creates missing parent folders and replaces the content of an existing file, which lets a test
  // spoil a file and restore it.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  fs::path root;
};

TEST_F(ScanTest, ReadsEveryFileSortedByKey) {
  std::vector<LoadedAsset> out;
  std::string error;
  ASSERT_TRUE(scan_asset_folder(root, out, error)) << error;
  ASSERT_EQ(out.size(), 3u);
  // Keys compare bytewise as whole paths, so "/assets/..." comes before "/index.html", whatever
  // order the folder was listed in.
  EXPECT_EQ(out[0].key, "/assets/a.css");
  EXPECT_EQ(out[1].key, "/assets/b.js");
  EXPECT_EQ(out[1].bytes, "console.log(1)");
  EXPECT_EQ(out[2].key, "/index.html");
}

// Each step undoes its change before the next one, so that every refusal has a single cause; the
// error text shows which check answered.
TEST_F(ScanTest, RefusesSourceMapsInlineScriptsAndAMissingPage) {
  std::vector<LoadedAsset> out;
  std::string error;
  write("assets/b.js.map", "{}");
  EXPECT_FALSE(scan_asset_folder(root, out, error));
  EXPECT_NE(error.find("source map"), std::string::npos) << error;
  fs::remove(root / "assets/b.js.map");

  // The script names a map that no longer exists: the reference alone is enough for a refusal.
  write("assets/b.js", "x()\n//# sourceMappingURL=b.js.map\n");
  EXPECT_FALSE(scan_asset_folder(root, out, error));
  EXPECT_NE(error.find("source map"), std::string::npos) << error;
  write("assets/b.js", "x()");

  write("index.html", "<script>boot()</script>");
  EXPECT_FALSE(scan_asset_folder(root, out, error));
  EXPECT_NE(error.find("inline script"), std::string::npos) << error;
  fs::remove(root / "index.html");

  EXPECT_FALSE(scan_asset_folder(root, out, error));
  EXPECT_NE(error.find("index.html"), std::string::npos) << error;
}

TEST_F(ScanTest, RefusesLinks) {
  // The link has an extension that would otherwise be accepted, so it is refused for being a link.
  // Cleaning up the folder removes the link and not its target.
  fs::create_symlink("/etc/passwd", root / "assets/link.txt");
  std::vector<LoadedAsset> out;
  std::string error;
  EXPECT_FALSE(scan_asset_folder(root, out, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
