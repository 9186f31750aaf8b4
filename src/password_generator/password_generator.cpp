/*
 * Generates passwords by rejection: it draws a full candidate, shuffles it, and starts again if it
 * breaks a repeat or sequence rule. Validation runs first, and the later steps lean on it for a
 * non-negative remainder and non-empty pools. Each enabled class first supplies its minimum from
 * its own pool, then the union of the pools fills the rest. The unbiased index draw, the option
 * text check and the rating are shared with the passphrase generator.
 */
#include "password_generator/password_generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "password_generator/buffered_random.hpp"

namespace tessaryn::generator {
namespace {

constexpr std::string_view kAmbiguous = "Il1O0o|`'\"";

// The source of the symbol class may be a view of the configuration's own string, so the
// configuration must outlive these entries.
struct CharClass {
  std::string_view label;
  bool enabled;
  std::uint64_t minimum;
  std::string_view source;
};

// The four classes in their fixed order, which validation, the minimum draws and the union
// pool all follow.
std::array<CharClass, 4> char_classes(const PasswordGeneratorConfig& c) {
  const std::string_view symbols = c.use_custom_symbols ? std::string_view(c.custom_symbols) : kDefaultSymbols;
  return {{
      {"大写字母", c.uppercase, c.min_uppercase, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"小写字母", c.lowercase, c.min_lowercase, "abcdefghijklmnopqrstuvwxyz"},
      {"数字", c.digits, c.min_digits, "0123456789"},
      {"特殊符号", c.symbols, c.min_symbols, symbols},
  }};
}

[[noreturn]] void random_source_failed(const Error& reason) {
  // Generating from anything weaker would hand out guessable secrets; stopping is the only
  // safe answer.
  std::fprintf(stderr, "tessaryn: the system random generator failed: %s\n", reason.c_str());
  std::abort();
}

// Assembles the bytes lowest first on every platform, so scripted draws give the same results
// everywhere: 01 02 00 00 is 513.
std::uint32_t draw_u32(RandomSource& random) {
  std::array<std::uint8_t, 4> bytes{};
  if (auto st = random.fill(bytes); !st) random_source_failed(st.error());
  const std::uint32_t r = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                          std::uint32_t{bytes[3]} << 24;
  bytes.fill(0);
  return r;
}

bool has_repeat(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s[i] == s[i - 1]) return true;
  return false;
}

// Compares byte values, rising or falling: "abc" and "321" count, and so does "()*" (40, 41, 42),
// but "aBc" does not.
bool has_run_of_three(std::string_view s) {
  for (std::size_t i = 2; i < s.size(); ++i) {
    const int a = static_cast<unsigned char>(s[i - 2]);
    const int b = static_cast<unsigned char>(s[i - 1]);
    const int c = static_cast<unsigned char>(s[i]);
    if ((b == a + 1 && c == b + 1) || (b == a - 1 && c == b - 1)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::size_t> match_generator_option_key(std::string_view key) {
  std::optional<std::size_t> found;
  std::size_t i = 0;
  json::for_each_field<PasswordGeneratorConfig>([&](const auto& f) {
    if (!found && f.key == key) found = i;
    ++i;
  });
  return found;
}

// For n = 10 the threshold is 6: draws 0 to 5 are repeated, which leaves a multiple of ten values
// and so equal chances. For a power of two the threshold is 0 and no draw is repeated.
Result<std::uint64_t> random_index_below(std::uint64_t n, RandomSource& random) {
  if (n > 0xFFFFFFFFu) return fail("随机选择范围过大");
  if (n == 0) return fail("随机选择范围不能为空");
  const auto n32 = static_cast<std::uint32_t>(n);
  // 2^32 mod n: values below it would make the low indices more likely.
  const std::uint32_t threshold = (0u - n32) % n32;
  std::uint32_t r = draw_u32(random);
  while (r < threshold) r = draw_u32(random);
  return r % n32;
}

std::string build_char_pool(std::string_view text, bool exclude_ambiguous) {
  std::string pool;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // Drops spaces, controls and every byte of a multi-byte UTF-8 character.
    if (b < 33 || b > 126) continue;
    if (exclude_ambiguous && kAmbiguous.find(ch) != std::string_view::npos) continue;
    pool.push_back(ch);
  }
  // std::unique removes only neighbouring duplicates, hence the sort. "b!!a" becomes "!ab", so
  // typing a symbol twice does not make it likelier.
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  return pool;
}

Status draw_from_pool(SecretString& out, std::string_view pool, std::uint64_t count, RandomSource& random) {
  // This must come before the empty-pool check: a disabled class has an empty pool and a count of
  // 0, which is not an error.
  if (count == 0) return ok();
  if (pool.empty()) return fail("启用的字符类型没有可用字符");
  for (std::uint64_t k = 0; k < count; ++k) {
    auto index = random_index_below(pool.size(), random);
    if (!index) return fail(index.error());
    out.push_back(pool[*index]);
  }
  return ok();
}

Status check_text_option(std::string_view text, std::size_t max_chars, std::string_view label) {
  // Texts arrive as UTF-8.
  if (utf8_code_point_count(text) > max_chars) return fail(fmt::format("{}超过合理长度上限", label));
  // U+0085 (C2 85) is refused, while U+00A0 (C2 A0) passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL are single bytes; the C1 controls U+0080..U+009F are C2 80..C2 9F.
    const bool c1 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80;
    if (b < 0x20 || b == 0x7F || c1) return fail(fmt::format("{}不能包含控制字符", label));
  }
  return ok();
}

GeneratedSecret rate_secret(SecretString value, double entropy_bits) {
  GeneratedSecret result;
  result.value = std::move(value);
  // An entropy of 39.96 shows as 40.0 but is still labelled "weak".
  result.entropy_bits = std::round(entropy_bits * 10.0) / 10.0;
  result.strength = entropy_bits < 40 ? "weak" : entropy_bits < 60 ? "fair" : entropy_bits < 80 ? "strong" : "very_strong";
  return result;
}

Result<GeneratedSecret> generate_password_from_config(const PasswordGeneratorConfig& config,
                                                      RandomSource& system) {
  if (config.length < kMinPasswordLength || config.length > kMaxPasswordLength)
    return fail(fmt::format("密码长度必须在 8 至 {} 之间", kMaxPasswordLength));
  if (!config.uppercase && !config.lowercase && !config.digits && !config.symbols)
    return fail("请至少启用一种字符类型");
  // The custom symbols are checked even when they are not in use.
  if (auto st = check_text_option(config.custom_symbols, kMaxCustomSymbolChars, "自定义符号"); !st) return fail(st.error());
  if (config.symbols && config.use_custom_symbols && config.custom_symbols.empty())
    return fail("启用自定义符号时，符号内容不能为空");

  const auto classes = char_classes(config);
  std::uint64_t minimum_sum = 0;
  for (const CharClass& c : classes) {
    if (!c.enabled && c.minimum > 0) return fail(fmt::format("{}未启用，最少数量必须为 0", c.label));
    // Capping each minimum before adding it keeps the sum at 1,024 or less, so it cannot wrap
    // around and slip past the length check.
    if (c.minimum > kMaxClassMinimum) return fail(fmt::format("{}最少数量超过合理上限", c.label));
    minimum_sum += c.minimum;
  }
  if (minimum_sum > config.length) return fail("密码长度不能小于各类字符最少数量之和");

  std::array<std::string, 4> pools;
  std::string union_pool;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (!classes[i].enabled) continue;
    pools[i] = build_char_pool(classes[i].source, config.exclude_ambiguous);
    if (pools[i].empty()) return fail("排除混淆字符后，可用字符为空");
    union_pool += pools[i];
  }
  // Custom symbols may repeat letters or digits of other classes. Merging duplicates gives each
  // character equal weight in the union draws and keeps the pool size used for the entropy
  // correct.
  std::sort(union_pool.begin(), union_pool.end());
  union_pool.erase(std::unique(union_pool.begin(), union_pool.end()), union_pool.end());

  BufferedRandom random(system);
  SecretString password;
  for (int attempt = 0; attempt < kMaxPasswordAttempts; ++attempt) {
    password.clear();
    for (std::size_t i = 0; i < classes.size(); ++i)
      if (auto st = draw_from_pool(password, pools[i], classes[i].minimum, random); !st) return fail(st.error());
    if (auto st = draw_from_pool(password, union_pool, config.length - minimum_sum, random); !st)
      return fail(st.error());

    // Fisher–Yates from the end, so the minimum draws do not sit at the front.
    char* p = password.data();
    // The length is at least 8 here, so the subtraction cannot wrap. Swapping only reorders, so
    // the class minimums still hold.
    for (std::size_t i = password.size() - 1; i > 0; --i) {
      auto j = random_index_below(i + 1, random);
      if (!j) return fail(j.error());
      std::swap(p[i], p[*j]);
    }

    // A failing candidate is dropped whole and redrawn, not patched.
    if (config.prevent_repeated && has_repeat(password.view())) continue;
    if (config.prevent_sequential && has_run_of_three(password.view())) continue;
    // With the starting values the union has 24 + 24 + 8 + 23 = 79 characters, giving 24 *
    // log2(79), about 151.3 bits.
    const double entropy = static_cast<double>(config.length) * std::log2(static_cast<double>(union_pool.size()));
    return rate_secret(std::move(password), entropy);
  }
  // Some settings can never succeed, such as a single custom symbol as the whole pool with repeats
  // forbidden; the attempt limit turns that into an error instead of an endless loop.
  return fail("当前限制组合过严，无法生成密码，请增加长度或关闭连续限制");
}

}  // namespace tessaryn::generator
