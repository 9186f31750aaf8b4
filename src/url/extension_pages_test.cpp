// The browser extension sends page addresses in the form it makes from the browser's own URL
// parser (extension/src/background/pageUrl.ts, tested on the same table). This side checks that
// the desktop takes each such text as canonical, with the same origin, and that it agrees with the
// extension on the addresses neither of them takes.
#include <gtest/gtest.h>

#include "url/page_url.hpp"
#include "url/url_test_support.hpp"

namespace tessaryn::url {
namespace {

TEST(ExtensionPageAddresses, TheDesktopTakesWhatTheExtensionSends) {
  const auto table = nlohmann::json::parse(test::read_file_text(test::fixture_path("extension_pages.json")));
  const auto& rows = table.at("rows");
  ASSERT_GT(rows.size(), 10u);
  for (const auto& row : rows) {
    const std::string input = row.at("input");
    SCOPED_TRACE(test::quoted(input));
    const auto own = normalize_page_url(input, test::pinned_suffixes());
    if (row.at("sent").is_null()) {
      EXPECT_FALSE(own) << "the desktop takes what the extension refuses: " << own->normalized;
      continue;
    }
    const std::string sent = row.at("sent");
    const std::string origin = row.at("origin");
    const nlohmann::json frames = {{"frameOrigin", origin}, {"topOrigin", origin}};
    const auto page = check_frame_context(sent, 0, frames, test::pinned_suffixes());
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->normalized, sent);
    EXPECT_EQ(page->origin, origin);
    // A sub-frame of another top origin is refused with the same payload keys.
    const nlohmann::json other_top = {{"frameOrigin", origin}, {"topOrigin", "https://top.example.net"}};
    const auto framed = check_frame_context(sent, 3, other_top, test::pinned_suffixes());
    EXPECT_EQ(framed ? "accepted" : framed.error(), "cross_origin_frame_blocked");
    if (row.at("desktop") == "same") {
      ASSERT_TRUE(own) << own.error();
      EXPECT_EQ(own->normalized, sent);
    } else {
      EXPECT_EQ(own ? "accepted" : own.error(), "url_scheme_not_allowed");
    }
  }
}

}  // namespace
}  // namespace tessaryn::url
