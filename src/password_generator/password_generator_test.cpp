/*
 * Checks the password generator through its public functions: the index draw, pool building, text
 * and config validation, generation with its rejection rules, the entropy rating, and reading a
 * config from JSON. Most generation tests feed known 32-bit values from ScriptedRandom, so the
 * exact password can be worked out by hand. The generator consumes them in a fixed order: class
 * minimums, then union-pool characters, then the shuffle, and a rejected attempt starts that
 * sequence again. Once a script runs out, the source continues with a fixed stream, so tests that
 * need only a valid password use an empty script.
 */
#include "password_generator/password_generator.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.hpp"
#include "password_generator/scripted_random_test_support.hpp"
#include "support/random.hpp"

namespace tessaryn::generator {
namespace {

using testing::ScriptedRandom;
using Tweak = std::function<void(PasswordGeneratorConfig&)>;

// The tweak edits a default config in place, so a case names only the settings it changes and
// depends on the defaults for the rest.
PasswordGeneratorConfig config_with(const Tweak& tweak) {
  PasswordGeneratorConfig c;  // the dialog's starting values
  tweak(c);
  return c;
}

// Only the given classes on, minimums 0, no rejection rules, ambiguous characters kept.
PasswordGeneratorConfig plain(std::uint64_t length, bool upper, bool lower, bool digits, bool symbols) {
  PasswordGeneratorConfig c;
  c.length = length;
  c.uppercase = upper;
  c.lowercase = lower;
  c.digits = digits;
  c.symbols = symbols;
  c.exclude_ambiguous = false;
  // Zeroing the minimums matters twice: validation refuses a positive minimum for a class that is
  // off, and script_for has no draws for minimums.
  c.min_uppercase = c.min_lowercase = c.min_digits = c.min_symbols = 0;
  c.prevent_repeated = c.prevent_sequential = false;
  return c;
}

// A draw that picks `index` below `n` at once: n + index is never below the redraw threshold
// (2^32 mod n < n).
std::uint32_t at(std::size_t index, std::size_t n) { return static_cast<std::uint32_t>(n + index); }

// The draws that make an attempt come out as `target`: union-pool indices, then a shuffle that
// leaves every position in place (j = i). Valid when every minimum is 0.
std::vector<std::uint32_t> script_for(std::string_view target, std::string_view union_pool) {
  std::vector<std::uint32_t> v;
  // For '7' in "0123456789" the draw is 10 + 7 = 17, and 17 mod 10 gives index 7 again. Each
  // character must occur in the pool: find would otherwise return npos, and the sum would wrap
  // round to n - 1.
  for (char c : target) v.push_back(at(union_pool.find(c), union_pool.size()));
  // The shuffle runs from the last position down to 1, so eight characters need 8 + 7 = 15 draws.
  // The target must not be empty, since size() - 1 would wrap to a huge start value.
  for (std::size_t i = target.size() - 1; i > 0; --i) v.push_back(at(i, i + 1));
  return v;
}

// Takes a string unit because a Chinese character is several bytes in UTF-8, which the fill
// constructor of std::string cannot repeat.
std::string repeat_text(std::string_view unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

// A value below 2^32 mod n is thrown away and drawn again, because keeping it would favour the
// small indices; the first value kept is then reduced mod n. The last row fixes the byte order:
// 0x01020304 is 16909060 and gives 60, while the same bytes read big-endian would give 985.
TEST(RandomIndexBelow, RedrawsBelowTheThresholdAndReadsLittleEndian) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint32_t> script;
    std::uint64_t expected;
    std::size_t draws;
  };
  const std::vector<Case> cases = {
      {10, {0, 5, 6}, 6, 3},                  // 2^32 mod 10 = 6: 0 and 5 redrawn
      {23, {11, 12}, 12, 2},                  // 2^32 mod 23 = 12
      {3, {0, 1}, 1, 2},                      // 2^32 mod 3 = 1
      {0xFFFFFFFF, {0, 0xFFFFFFFF}, 0, 2},    // threshold 1
      {16, {0}, 0, 1},                        // a power of two never redraws
      {1, {0xDEADBEEF}, 0, 1},
      {1000, {0x01020304}, 0x01020304 % 1000, 1},
  };
  for (const Case& c : cases) {
    ScriptedRandom random(c.script);
    auto index = random_index_below(c.n, random);
    ASSERT_TRUE(index) << c.n;
    EXPECT_EQ(*index, c.expected) << c.n;
    // The source counts bytes and each draw takes four, so this also counts the discarded draws.
    // For n = 10, three draws make 12 bytes.
    EXPECT_EQ(random.served(), 4 * c.draws) << c.n;
  }
}

// 0xFFFFFFFF is accepted in the test above and 2^32 is refused here, which pins the upper limit.
// The zero count shows that both refusals come before the source is read.
TEST(RandomIndexBelow, RefusesEmptyAndTooLargeRanges) {
  ScriptedRandom random;
  EXPECT_EQ(random_index_below(0, random).error(), "随机选择范围不能为空");
  EXPECT_EQ(random_index_below(0x100000000ull, random).error(), "随机选择范围过大");
  EXPECT_EQ(random.served(), 0u);
}

TEST(RandomIndexBelowDeathTest, AFailingSourceStopsTheProgram) {
  // The threadsafe style runs the test binary afresh for the child process instead of continuing
  // from a plain fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tessaryn::testing::FailingRandom random("Resource temporarily unavailable");
  EXPECT_DEATH((void)random_index_below(10, random), "random generator failed: Resource temporarily unavailable");
  // The default config has to pass validation for this to die; a refused config would return an
  // error without reaching the source.
  EXPECT_DEATH((void)generate_password_from_config(PasswordGeneratorConfig{}, random), "random generator failed");
}

TEST(BuildCharPool, KeepsDistinctPrintableBytesInOrder) {
  EXPECT_EQ(build_char_pool("ba a\t\x7f~!", false), "!ab~");
  EXPECT_EQ(build_char_pool("中文é", false), "");
  EXPECT_EQ(build_char_pool("Il1O0o|`'\"Ab", false), "\"'01AIO`blo|");
  EXPECT_EQ(build_char_pool("Il1O0o|`'\"Ab", true), "Ab");
  // None of the default symbols is ambiguous, so the pool keeps 23 of them even with the exclusion
  // on. The entropy figures for 79 and 85 characters below depend on this size.
  EXPECT_EQ(build_char_pool(kDefaultSymbols, true).size(), 23u);
}

TEST(DrawFromPool, AnEmptyPoolFailsOnlyWhenDrawsAreAsked) {
  ScriptedRandom random({at(2, 3), at(0, 3)});
  SecretString out;
  EXPECT_TRUE(draw_from_pool(out, "", 0, random));
  EXPECT_EQ(draw_from_pool(out, "", 1, random).error(), "启用的字符类型没有可用字符");
  // The scripted values are 5 and 3, which mod 3 give indices 2 and 0, hence "zx". That they are
  // still the next to be served shows that the two calls on the empty pool used up no randomness.
  ASSERT_TRUE(draw_from_pool(out, "xyz", 2, random));
  EXPECT_EQ(out.view(), "zx");
}

// Length is counted in characters and not in bytes, and controls include the two-byte range U+0080
// to U+009F as well as ASCII ones. The third argument is the label that opens each message, which
// lets the generator report on its own options with the same check.
TEST(CheckTextOption, CountsCharactersAndRefusesControls) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {std::string(64, '#'), 64, ""},
      {std::string(65, '#'), 64, "标签超过合理长度上限"},
      {repeat_text("符", 64), 64, ""},  // 192 bytes, 64 characters
      {repeat_text("符", 65), 64, "标签超过合理长度上限"},
      {"a\tb", 8, "标签不能包含控制字符"},
      {"a\nb", 8, "标签不能包含控制字符"},
      {"\x7f", 8, "标签不能包含控制字符"},
      {"\xc2\x85", 8, "标签不能包含控制字符"},  // U+0085
      {"\xc2\x9f", 8, "标签不能包含控制字符"},  // U+009F
      {"\xc2\xa0 ~", 8, ""},                    // U+00A0 and the space are not controls
      {"\t" + std::string(9, '#'), 8, "标签超过合理长度上限"},  // length is checked first
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    Status st = check_text_option(c.text, c.max, "标签");
    EXPECT_EQ(st ? std::string() : st.error(), c.expected) << c.text;
  }
}

// Several rows break more than one rule, so they fix the order of the checks as well as the texts.
// With length 256 and 257 digits, both the per-class limit and the sum are exceeded, and the
// per-class limit answers. The minimums 3 + 3 + 2 + 1 = 9 exceed length 8, while 3 + 2 + 2 + 1 = 8
// just fits.
TEST(GeneratePassword, ValidationAnswersTheFirstFailingRule) {
  struct Case {
    const char* what;
    Tweak tweak;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"length 7", [](auto& c) { c.length = 7; }, "密码长度必须在 8 至 256 之间"},
      {"length 257", [](auto& c) { c.length = 257; }, "密码长度必须在 8 至 256 之间"},
      {"length beats classes",
       [](auto& c) { c.length = 5; c.uppercase = c.lowercase = c.digits = c.symbols = false; },
       "密码长度必须在 8 至 256 之间"},
      {"length 8", [](auto& c) { c.length = 8; }, ""},
      {"length 256", [](auto& c) { c.length = 256; }, ""},
      {"no class", [](auto& c) { c.uppercase = c.lowercase = c.digits = c.symbols = false; }, "请至少启用一种字符类型"},
      {"custom too long though unused",
       [](auto& c) { c.symbols = false; c.min_symbols = 0; c.custom_symbols = std::string(65, '#'); },
       "自定义符号超过合理长度上限"},
      {"64 Chinese characters pass the length check",
       [](auto& c) { c.symbols = false; c.min_symbols = 0; c.custom_symbols = repeat_text("符", 64); }, ""},
      {"custom control though unused", [](auto& c) { c.custom_symbols = "#\t$"; }, "自定义符号不能包含控制字符"},
      {"custom on and empty", [](auto& c) { c.use_custom_symbols = true; c.custom_symbols = ""; },
       "启用自定义符号时，符号内容不能为空"},
      {"custom empty with symbols off",
       [](auto& c) { c.symbols = false; c.min_symbols = 0; c.use_custom_symbols = true; c.custom_symbols = ""; }, ""},
      {"minimum of a disabled class", [](auto& c) { c.uppercase = false; c.min_uppercase = 1; },
       "大写字母未启用，最少数量必须为 0"},
      {"minimum too large", [](auto& c) { c.length = 256; c.min_digits = 257; }, "数字最少数量超过合理上限"},
      {"disabled class wins over a later large minimum",
       [](auto& c) { c.lowercase = false; c.min_lowercase = 1; c.min_digits = 300; }, "小写字母未启用，最少数量必须为 0"},
      {"minimums above length",
       [](auto& c) { c.length = 8; c.min_uppercase = 3; c.min_lowercase = 3; c.min_digits = 2; c.min_symbols = 1; },
       "密码长度不能小于各类字符最少数量之和"},
      {"minimums equal length",
       [](auto& c) { c.length = 8; c.min_uppercase = 3; c.min_lowercase = 2; c.min_digits = 2; c.min_symbols = 1; },
       ""},
      {"custom spaces", [](auto& c) { c.use_custom_symbols = true; c.custom_symbols = "   "; },
       "排除混淆字符后，可用字符为空"},
      {"custom Chinese only", [](auto& c) { c.use_custom_symbols = true; c.custom_symbols = "符号"; },
       "排除混淆字符后，可用字符为空"},
      {"custom ambiguous only", [](auto& c) { c.use_custom_symbols = true; c.custom_symbols = "'|`"; },
       "排除混淆字符后，可用字符为空"},
  };
  for (const Case& c : cases) {
    // A new source for each row keeps the accepted configs deterministic and independent of the
    // rows before them.
    ScriptedRandom random;
    auto result = generate_password_from_config(config_with(c.tweak), random);
    // error() may be read only when there is no value, so success is mapped to the empty string
    // that marks an accepted row.
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.what;
  }
}

// Index 0 of the capitals gives 'A' and index 9 of the digits gives '9'. Indices 35 down to 30 of
// the 36-character union then give "ZYXWVU", so the unshuffled text is "A9ZYXWVU".
TEST(GeneratePassword, MinimumDrawsComeFirstInClassOrderThenTheUnionPool) {
  PasswordGeneratorConfig c = plain(8, true, false, true, false);
  c.min_uppercase = 1;
  c.min_digits = 1;
  // Union of digits and capitals, ascending: "0123456789ABC...Z" (36).
  const std::vector<std::uint32_t> draws = {at(0, 26),  at(9, 10),  at(35, 36), at(34, 36),
                                            at(33, 36), at(32, 36), at(31, 36), at(30, 36)};
  ScriptedRandom identity(draws);
  // Choosing j = i swaps each position with itself, which leaves the draw order visible in the
  // result.
  for (std::size_t i = 7; i > 0; --i) identity.add({at(i, i + 1)});
  auto kept = generate_password_from_config(c, identity);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->value.view(), "A9ZYXWVU");
  // Nothing left over proves that one attempt takes exactly 8 character draws and 7 shuffle draws.
  EXPECT_EQ(identity.unread(), 0u);

  // The same draws, but every shuffle step swaps with the front: a rotation by one.
  ScriptedRandom to_front(draws);
  // Swapping position 7 with 0 turns "A9ZYXWVU" into "U9ZYXWVA"; the swaps at 6 down to 1 go on
  // moving the front character back, ending in "9ZYXWVUA".
  for (std::size_t i = 7; i > 0; --i) to_front.add({at(0, i + 1)});
  auto rotated = generate_password_from_config(c, to_front);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->value.view(), "9ZYXWVUA");
}

// The minimums add up to the length, so no union draw is left to add to a class. Shuffling only
// reorders characters and a rejected attempt is rebuilt from the same minimums, so the counts must
// come out the same in each run.
TEST(GeneratePassword, MinimumsFillingTheLengthGiveExactlyThoseDraws) {
  PasswordGeneratorConfig c;  // all classes, ambiguous excluded, both rules on
  c.length = 8;
  c.min_uppercase = 3;
  c.min_lowercase = 2;
  c.min_digits = 2;
  c.min_symbols = 1;
  for (int run = 0; run < 50; ++run) {
    // Without a source argument the generator picks its own, so the result differs from run to
    // run; hence only class counts are compared, over 50 runs.
    auto r = generate_password_from_config(c);
    ASSERT_TRUE(r) << r.error();
    int upper = 0, lower = 0, digit = 0, symbol = 0;
    for (char ch : r->value.view()) {
      upper += ch >= 'A' && ch <= 'Z';
      lower += ch >= 'a' && ch <= 'z';
      digit += ch >= '0' && ch <= '9';
      symbol += kDefaultSymbols.find(ch) != std::string_view::npos;
    }
    EXPECT_EQ(std::vector<int>({upper, lower, digit, symbol}), std::vector<int>({3, 2, 2, 1}));
  }
}

// Each script spells out a whole attempt, and a rejected one is followed by a second script. The
// result shows which attempt was returned, and a rule that misfires in either direction changes
// it.
TEST(GeneratePassword, RejectsRepeatsAndRunsThenTriesAgain) {
  struct Case {
    const char* what;
    PasswordGeneratorConfig config;
    std::string pool;
    std::string first;
    bool first_rejected;
  };
  auto with_rules = [](PasswordGeneratorConfig c, bool repeated, bool sequential) {
    c.prevent_repeated = repeated;
    c.prevent_sequential = sequential;
    return c;
  };
  // ':' and ';' directly follow '9' in ASCII, so "9:;" is a rising run that spans digits and
  // symbols. It shows that runs are judged on byte values and not within one class.
  PasswordGeneratorConfig digits_colon = plain(8, false, false, true, true);
  digits_colon.use_custom_symbols = true;
  digits_colon.custom_symbols = ":;";
  const std::string digits = "0123456789";
  const std::string digits_symbols = "0123456789:;";
  // The pool strings must list characters in the generator's ascending byte order, digits before
  // capitals before small letters, or the scripted indices would pick other characters.
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string lower_digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::vector<Case> cases = {
      {"neighbours equal", with_rules(plain(8, false, false, true, false), true, false), digits, "13557913", true},
      {"repeats allowed", with_rules(plain(8, false, false, true, false), false, true), digits, "13557913", false},
      {"equal but apart", with_rules(plain(8, false, false, true, false), true, true), digits, "13571357", false},
      {"rising across classes", with_rules(digits_colon, false, true), digits_symbols, "13579:;0", true},
      {"falling", with_rules(plain(8, false, true, true, false), false, true), lower_digits, "8642acba", true},
      {"runs allowed", with_rules(plain(8, false, true, true, false), true, false), lower_digits, "8642acba", false},
      {"mixed case is no run", with_rules(plain(8, true, true, false, false), true, true), letters, "aBcDeFgH", false},
  };
  // Neighbours here differ by at least 2, so it passes both rules, and it is all digits, which
  // each pool used for a rejected case contains.
  const std::string second = "13571357";
  for (const Case& c : cases) {
    ScriptedRandom random(script_for(c.first, c.pool));
    // The second script must start where the first ends, so this also relies on a rejected attempt
    // having used all its draws, shuffle included.
    if (c.first_rejected) random.add(script_for(second, c.pool));
    auto r = generate_password_from_config(c.config, random);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->value.view(), c.first_rejected ? second : c.first) << c.what;
  }
}

// With '#' as the whole pool each attempt is "########", which the repeat rule rejects whatever is
// drawn. The call must therefore stop after a limited number of attempts and report an error
// instead of looping.
TEST(GeneratePassword, GivesUpAfterTheLastAttempt) {
  PasswordGeneratorConfig c = plain(8, false, false, false, true);
  c.use_custom_symbols = true;
  c.custom_symbols = "#";
  c.prevent_repeated = true;
  ScriptedRandom random;
  EXPECT_EQ(generate_password_from_config(c, random).error(),
            "当前限制组合过严，无法生成密码，请增加长度或关闭连续限制");
  // Only the repeat rule changes, which shows that it alone caused the failure.
  c.prevent_repeated = false;
  auto allowed = generate_password_from_config(c, random);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->value.view(), "########");
}

// Entropy is length times log2 of the union pool size, shown to one decimal: 8 digits give 8 ×
// 3.3219 = 26.6. Duplicates and characters already in another class add nothing to the pool, and
// minimums leave the figure as it is.
TEST(GeneratePassword, EntropyAndStrength) {
  struct Case {
    const char* what;
    PasswordGeneratorConfig config;
    double entropy;
    std::string strength;
  };
  auto custom = [](std::uint64_t length, std::string symbols) {
    PasswordGeneratorConfig c = plain(length, false, false, false, true);
    c.use_custom_symbols = true;
    c.custom_symbols = std::move(symbols);
    return c;
  };
  PasswordGeneratorConfig all_excluded;  // 24 characters, all classes, ambiguous excluded
  PasswordGeneratorConfig all_kept;
  all_kept.exclude_ambiguous = false;
  // 'a', 'b' and 'c' are already in the lowercase pool, so the size stays 26 and 10 × 4.70 = 47.0;
  // counting them again would make it 29 and give 48.6.
  PasswordGeneratorConfig lower_abc = plain(10, false, true, false, true);
  lower_abc.use_custom_symbols = true;
  lower_abc.custom_symbols = "abc";
  const std::vector<Case> cases = {
      {"8 digits", plain(8, false, false, true, false), 26.6, "weak"},
      {"24 of 79", all_excluded, 151.3, "very_strong"},
      {"24 of 85", all_kept, 153.8, "very_strong"},
      {"10 of 16 is exactly 40", custom(10, "!@#$%^&*()-_=+[]"), 40.0, "fair"},
      {"duplicates count once", custom(10, "!!@@#$%^&*()-_=+[]"), 40.0, "fair"},
      {"21 of 14 shows 80.0 yet is below 80", custom(21, "!@#$%^&*()-_=+"), 80.0, "strong"},
      {"custom letters join the lowercase pool", lower_abc, 47.0, "fair"},
      {"minimums change nothing",
       config_with([](auto& c) { c.min_uppercase = 5; c.min_lowercase = 5; c.min_digits = 5; c.min_symbols = 5; }),
       151.3, "very_strong"},
  };
  for (const Case& c : cases) {
    ScriptedRandom random;
    auto r = generate_password_from_config(c.config, random);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    // Exact equality on doubles is intended: the rounded figure has to be the very double that the
    // one-decimal literal denotes.
    EXPECT_EQ(r->entropy_bits, c.entropy) << c.what;
    EXPECT_EQ(r->strength, c.strength) << c.what;
    EXPECT_EQ(r->value.size(), c.config.length) << c.what;
  }
}

// The bands start at 40, 60 and 80, each bound belonging to the higher band. The rating uses the
// raw number, so 79.954 is shown as 80.0 and still rates "strong".
TEST(RateSecret, StrengthUsesTheUnroundedFigure) {
  struct Case {
    double x;
    double shown;
    std::string strength;
  };
  const std::vector<Case> cases = {
      {39.96, 40.0, "weak"},  {40.0, 40.0, "fair"},   {59.99, 60.0, "fair"},
      {60.0, 60.0, "strong"}, {79.954, 80.0, "strong"}, {80.0, 80.0, "very_strong"},
      {0.25, 0.3, "weak"},  // halves round away from zero
  };
  for (const Case& c : cases) {
    GeneratedSecret s = rate_secret(SecretString("x"), c.x);
    EXPECT_DOUBLE_EQ(s.entropy_bits, c.shown) << c.x;
    EXPECT_EQ(s.strength, c.strength) << c.x;
  }
}

// The tests below cut off its last brace and replace exact substrings, so its spacing, key
// spelling and values must change together with theirs.
constexpr std::string_view kFullConfig =
    R"({"length":20,"uppercase":true,"lowercase":true,"digits":true,"symbols":false,"excludeAmbiguous":false,)"
    R"("useCustomSymbols":true,"customSymbols":"#$","minUppercase":2,"minLowercase":0,"minDigits":3,)"
    R"("minSymbols":0,"preventRepeated":false,"preventSequential":true})";

// Unknown keys are skipped, and key names are case-sensitive: "Length":9 counts as unknown and
// length stays 20. The same config can also be read from an array whose values follow the field
// order.
TEST(PasswordGeneratorConfigJson, ReadsTheFourteenKeysAndIgnoresOthers) {
  auto c = json::read_json_text<PasswordGeneratorConfig>(
      std::string(kFullConfig.substr(0, kFullConfig.size() - 1)) + R"(,"Length":9,"extra":[1]})");
  ASSERT_TRUE(c) << c.error();
  // Aggregate initialisation follows the member order of the struct, so reordering members breaks
  // this line and shifts the meaning of the array form.
  PasswordGeneratorConfig expected{20, true, true, true, false, false, true, "#$", 2, 0, 3, 0, false, true};
  EXPECT_EQ(*c, expected);
  auto array = json::read_json_text<PasswordGeneratorConfig>(
      R"([20,true,true,true,false,false,true,"#$",2,0,3,0,false,true])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, expected);
}

TEST(PasswordGeneratorConfigJson, RefusesMissingRepeatedAndMistypedKeys) {
  const std::string full(kFullConfig);
  // Copies the full text and swaps the first match, so each row differs from a valid config in one
  // place. The substring must exist, as replace throws std::out_of_range when find returns npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = full;
    return s.replace(s.find(from), from.size(), to);
  };
  // Numbers must be whole and non-negative, booleans do not accept 1, and null is no string. A
  // repeated key is refused even with the same value, and an array of 13 values is refused for
  // lacking the last.
  const std::vector<std::string> bad = {
      with(R"(,"preventSequential":true)", ""),
      with(R"("length":20)", R"("length":-1)"),
      with(R"("length":20)", R"("length":20.5)"),
      with(R"("digits":true)", R"("digits":1)"),
      with(R"("customSymbols":"#$")", R"("customSymbols":null)"),
      full.substr(0, full.size() - 1) + R"(,"minDigits":3})",  // repeated key
      R"([20,true,true,true,false,false,true,"#$",2,0,3,0,false])",
  };
  for (const std::string& text : bad) EXPECT_FALSE(json::read_json_text<PasswordGeneratorConfig>(text)) << text;
}

// The number returned is the option's position in the field order, so it runs from 0 for "length"
// to 13 for "preventSequential". Only the camelCase JSON spelling matches, not the C++ member
// name.
TEST(MatchGeneratorOptionKey, MatchesExactNamesOnly) {
  EXPECT_EQ(match_generator_option_key("length"), 0u);
  EXPECT_EQ(match_generator_option_key("customSymbols"), 7u);
  EXPECT_EQ(match_generator_option_key("preventSequential"), 13u);
  EXPECT_EQ(match_generator_option_key("Length"), std::nullopt);
  EXPECT_EQ(match_generator_option_key("exclude_ambiguous"), std::nullopt);
  EXPECT_EQ(match_generator_option_key(""), std::nullopt);
}

}  // namespace
}  // namespace tessaryn::generator
