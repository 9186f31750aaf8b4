/*
 * Pins down the word list, the validation messages, the assembled phrases, the entropy figures and
 * the JSON reading of passphrase generation. Most tests run a table of cases, each of which tweaks
 * the starting configuration and names itself in the failure message. Where the phrase itself is
 * checked, a script supplies the 32-bit draws in the order the generator consumes them. Changing
 * the order or number of draws therefore breaks those expectations even if the phrases stay
 * equally random.
 */
#include "password_generator/passphrase_generator.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.hpp"
#include "password_generator/scripted_random_test_support.hpp"

namespace tessaryn::generator {
namespace {

using testing::ScriptedRandom;
using PhraseTweak = std::function<void(PassphraseGeneratorConfig&)>;

// The list exactly as it is published, comma-separated.
constexpr std::string_view kPublishedList =
    "anchor, apple, apricot, archer, arctic, arrow, atlas, autumn, bamboo, beacon, berry, birch, "
    "blossom, bluebird, bridge, breeze, brook, cactus, camera, candle, canyon, cedar, cherry, "
    "cinder, citrus, cloud, clover, comet, coral, cosmos, crystal, dahlia, dawn, delta, desert, "
    "drift, eagle, earth, ember, emerald, falcon, fern, field, firefly, fjord, forest, fountain, "
    "foxglove, frost, galaxy, garden, ginger, glacier, golden, granite, grape, harbor, hazel, heron, "
    "hickory, horizon, island, ivy, jasmine, juniper, kestrel, kiwi, lagoon, lantern, lark, laurel, "
    "lemon, lotus, lunar, maple, marble, meadow, meteor, mint, mirror, moon, moss, mountain, nectar, "
    "night, nova, oasis, ocean, olive, onyx, orchid, otter, peach, pearl, pepper, pine, planet, "
    "plum, prairie, quartz, rain, raven, reef, river, robin, rose, saffron, sage, sapphire, scarlet, "
    "shadow, shore, silver, sky, snow, solar, sparrow, spring, spruce, star, stone, storm, summit, "
    "sunrise, sunset, thistle, thunder, tiger, topaz, tulip, valley, violet, willow, wind, winter, "
    "wren, zephyr, acorn, alpine, amber, amethyst, aspen, azalea, badger, bayou, beech, bellflower, "
    "blizzard, bramble, buttercup, cardinal, celadon, chestnut, cirrus, coast, copper, cotton, "
    "crane, creek, daffodil, dove, dune, elm, evergreen, feather, finch, flame, flint, gardenia, "
    "garnet, geyser, ginkgo, glade, harvest, heather, ibis, indigo, iris, jade, lake, lavender, "
    "lichen, lilac, lily, lynx, magnolia, marine, marsh, mercury, mist, monarch, nebula, oat, opal, "
    "orange, osprey, palm, pansy, pebble, petal, pinecone, poppy, primrose, rainbow, redwood, "
    "ripple, rosemary, sand, sequoia, shell, slate, snowdrop, sorrel, starlight, sunflower, "
    "tamarind, teal, timber, trail, trillium, umber, vermilion, vine, waterfall, wheat, wildflower, "
    "woodland, yarrow, zinnia";

// Splits the published text at each comma and space, giving an independent copy of the list to
// hold against the stored one.
std::vector<std::string> published_words() {
  std::vector<std::string> words;
  std::string_view rest = kPublishedList;
  // The step skips two bytes, the comma and the space, so no word starts with a blank.
  for (std::size_t comma; (comma = rest.find(", ")) != std::string_view::npos; rest.remove_prefix(comma + 2))
    words.emplace_back(rest.substr(0, comma));
  // The last word has no comma after it, so the loop leaves it in the rest.
  words.emplace_back(rest);
  return words;
}

// Each case states only what differs from the defaults: five capitalized words, "-" between them,
// a digit and a symbol at a random end.
PassphraseGeneratorConfig phrase_config_with(const PhraseTweak& tweak) {
  PassphraseGeneratorConfig c;  // the dialog's starting values
  tweak(c);
  return c;
}

TEST(PassphraseWords, TheStoredListIsThePublishedOne) {
  const std::vector<std::string> expected = published_words();
  ASSERT_EQ(expected.size(), 229u);
  std::string text;
  // Rebuilds the stored form from the published words: 1,328 letters plus 229 line ends of two
  // bytes make 1,786.
  for (const std::string& w : expected) text += w + "\r\n";
  EXPECT_EQ(text.size(), 1786u);
  EXPECT_EQ(passphrase_word_list_text().size(), 1786u);
  EXPECT_TRUE(passphrase_word_list_text() == text);  // byte for byte: order, case and line ends

  auto loaded = load_passphrase_words("en");
  ASSERT_TRUE(loaded);
  // The loader has to keep the order too, since a drawn index selects a word by its position.
  EXPECT_EQ(std::vector<std::string>(loaded->begin(), loaded->end()), expected);
}

// The language is compared without trimming or case folding, and an empty one does not fall back
// to English.
TEST(PassphraseWords, OnlyExactlyEnglish) {
  for (const char* language : {"EN", "en ", " en", "zh", ""})
    EXPECT_EQ(load_passphrase_words(language).error(), "当前版本仅提供本地英文词库") << language;
}

// The order of the checks is part of the behaviour: a configuration with several errors reports
// the word count first. The separator limit counts characters, so eight Chinese ones pass although
// they take 24 bytes. The position is checked even when no affix is asked for.
TEST(GeneratePassphrase, ValidationAnswersTheFirstFailingRule) {
  struct Case {
    const char* what;
    PhraseTweak tweak;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"2 words", [](auto& c) { c.word_count = 2; }, "口令单词数量必须在 3 至 12 之间"},
      {"13 words", [](auto& c) { c.word_count = 13; }, "口令单词数量必须在 3 至 12 之间"},
      {"word count first", [](auto& c) { c.word_count = 0; c.language = "zh"; c.separator = "\n"; },
       "口令单词数量必须在 3 至 12 之间"},
      {"3 words", [](auto& c) { c.word_count = 3; }, ""},
      {"12 words", [](auto& c) { c.word_count = 12; }, ""},
      {"separator of 9", [](auto& c) { c.separator = "---------"; }, "分隔符超过合理长度上限"},
      {"separator of 8 Chinese characters", [](auto& c) { c.separator = "分分分分分分分分"; }, ""},
      {"separator with a line feed", [](auto& c) { c.separator = "-\n"; }, "分隔符不能包含控制字符"},
      {"empty separator", [](auto& c) { c.separator = ""; }, ""},
      {"both word shapes", [](auto& c) { c.lowercase_words = true; }, "首字母大写和全部小写不能同时启用"},
      {"Prefix", [](auto& c) { c.affix_position = "Prefix"; }, "数字或符号位置无效"},
      {"empty position without affix",
       [](auto& c) { c.affix_position = ""; c.add_number = c.add_symbol = false; }, "数字或符号位置无效"},
      {"prefix", [](auto& c) { c.affix_position = "prefix"; }, ""},
      {"suffix", [](auto& c) { c.affix_position = "suffix"; }, ""},
      {"language EN", [](auto& c) { c.language = "EN"; }, "当前版本仅提供本地英文词库"},
      {"language with a space", [](auto& c) { c.language = "en "; }, "当前版本仅提供本地英文词库"},
      {"language zh", [](auto& c) { c.language = "zh"; }, "当前版本仅提供本地英文词库"},
  };
  for (const Case& c : cases) {
    ScriptedRandom random;
    auto result = generate_passphrase_from_config(phrase_config_with(c.tweak), random);
    // Success becomes an empty string, so accepted and rejected cases go through one comparison.
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.what;
  }
}

// Follows exact draws through to the finished phrase. In the redraw case the digit draw 5 is below
// 2^32 mod 10 = 6 and is rejected, then 27 gives 7; the symbol draw 11 is below 2^32 mod 23 = 12
// and is rejected, then 35 gives 12. In the case without an affix, 457 mod 229 = 228 picks the
// last word.
TEST(GeneratePassphrase, ShapesJoinsAndPlacesTheAffix) {
  struct Case {
    const char* what;
    PhraseTweak tweak;
    std::vector<std::uint32_t> script;  // word draws, then digit, symbol, position
    std::string expected;
  };
  // Three words keep the scripts short; the other tweaks call this first and then change their own
  // option.
  const auto three = [](auto& c) { c.word_count = 3; };
  // Draws 229 + k pick word k without a redraw: 0, 1, 2 are anchor, apple, apricot; 228 is zinnia.
  // Digit 7, symbol 12 ("=").
  const std::vector<Case> cases = {
      {"random, bit 0", three, {229, 230, 231, 7, 12, 0}, "7=-Anchor-Apple-Apricot"},
      {"random, bit 1", three, {229, 230, 231, 7, 12, 1}, "Anchor-Apple-Apricot-7="},
      {"random uses the lowest bit", three, {229, 230, 231, 7, 12, 0xFFFFFFFE}, "7=-Anchor-Apple-Apricot"},
      {"random, odd draw", three, {229, 230, 231, 7, 12, 3}, "Anchor-Apple-Apricot-7="},
      {"fixed prefix draws no bit", [&](auto& c) { three(c); c.affix_position = "prefix"; }, {229, 230, 231, 7, 12, 1},
       "7=-Anchor-Apple-Apricot"},
      {"fixed suffix", [&](auto& c) { three(c); c.affix_position = "suffix"; }, {229, 230, 231, 7, 12, 0},
       "Anchor-Apple-Apricot-7="},
      {"digit and symbol redraw below 6 and 12", three, {229, 230, 231, 5, 27, 11, 35, 1}, "Anchor-Apple-Apricot-7="},
      {"symbol only", [&](auto& c) { three(c); c.add_number = false; }, {229, 230, 231, 12, 1}, "Anchor-Apple-Apricot-="},
      {"digit only", [&](auto& c) { three(c); c.add_symbol = false; }, {229, 230, 231, 7, 0}, "7-Anchor-Apple-Apricot"},
      {"no affix", [&](auto& c) { three(c); c.add_number = c.add_symbol = false; }, {229, 457, 229}, "Anchor-Zinnia-Anchor"},
      {"empty separator attaches directly", [&](auto& c) { three(c); c.separator = ""; }, {229, 230, 231, 7, 12, 1},
       "AnchorAppleApricot7="},
      {"lower case as stored",
       [&](auto& c) { three(c); c.capitalize_words = false; c.lowercase_words = true; c.separator = "分"; },
       {229, 230, 231, 7, 12, 1}, "anchor分apple分apricot分7="},
      {"kept as stored", [&](auto& c) { three(c); c.capitalize_words = false; c.add_number = c.add_symbol = false; },
       {232, 233, 234}, "archer-arctic-arrow"},
  };
  for (const Case& c : cases) {
    ScriptedRandom random(c.script);
    // The source belongs to this one case, so no draw carries over into the next.
    auto r = generate_passphrase_from_config(phrase_config_with(c.tweak), random);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->value.view(), c.expected) << c.what;
  }
}

// Checks the figure and its label together. Three words give 3 * 7.839 = 23.5 bits; a digit adds
// 3.32, a symbol 4.52 and a random position 1. Capitals and the separator are fixed by the
// configuration, not drawn, so they add nothing.
TEST(GeneratePassphrase, EntropyAndStrength) {
  struct Case {
    const char* what;
    PhraseTweak tweak;
    double entropy;
    std::string strength;
  };
  // The count is captured by value because the returned tweak is called after this lambda has
  // returned.
  const auto words_only = [](std::uint64_t n) {
    return [n](PassphraseGeneratorConfig& c) { c.word_count = n; c.add_number = c.add_symbol = false; };
  };
  const std::vector<Case> cases = {
      {"starting values", [](auto&) {}, 48.0, "fair"},
      {"3 words", words_only(3), 23.5, "weak"},
      {"5 words", words_only(5), 39.2, "weak"},
      {"5 words, random position but no affix", words_only(5), 39.2, "weak"},
      {"4 words, digit and symbol fixed", [](auto& c) { c.word_count = 4; c.affix_position = "suffix"; }, 39.2, "weak"},
      {"8 words", words_only(8), 62.7, "strong"},
      {"11 words", words_only(11), 86.2, "very_strong"},
      {"12 words, digit, symbol, random", [](auto& c) { c.word_count = 12; }, 102.9, "very_strong"},
      {"shape and separator add nothing",
       [](auto& c) { c.capitalize_words = false; c.separator = ""; c.affix_position = "prefix"; }, 47.0, "fair"},
  };
  for (const Case& c : cases) {
    // No script is needed: the figure depends on the configuration and the list size, not on which
    // words come up.
    ScriptedRandom random;
    auto r = generate_passphrase_from_config(phrase_config_with(c.tweak), random);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    // Exact comparison of doubles works here because the generator rounds to tenths by dividing a
    // whole number by 10: 392 / 10.0 is the same double as the literal 39.2.
    EXPECT_EQ(r->entropy_bits, c.entropy) << c.what;
    EXPECT_EQ(r->strength, c.strength) << c.what;
  }
}

// Every value in the text except the language differs from its default, so a key that was read but
// not stored would show up in the comparison.
TEST(PassphraseGeneratorConfigJson, EveryKeyIsRequiredAndOthersAreIgnored) {
  const std::string full =
      R"({"wordCount":4,"separator":"_","capitalizeWords":false,"lowercaseWords":true,"addNumber":false,)"
      R"("addSymbol":true,"affixPosition":"suffix","language":"en"})";
  // Cutting off the closing brace lets another key be appended to the complete object; an unknown
  // key must not make reading fail.
  auto c = json::read_json_text<PassphraseGeneratorConfig>(full.substr(0, full.size() - 1) + R"(,"other":1})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, (PassphraseGeneratorConfig{4, "_", false, true, false, true, "suffix", "en"}));
  // The language is left out here. The member's default "en" must not stand in for the missing
  // key.
  EXPECT_FALSE(json::read_json_text<PassphraseGeneratorConfig>(
      R"({"wordCount":4,"separator":"_","capitalizeWords":false,"lowercaseWords":true,"addNumber":false,)"
      R"("addSymbol":true,"affixPosition":"suffix"})"));
  // A repeated key is refused even though both values are 4.
  EXPECT_FALSE(json::read_json_text<PassphraseGeneratorConfig>(full.substr(0, full.size() - 1) + R"(,"wordCount":4})"));
}

}  // namespace
}  // namespace tessaryn::generator
