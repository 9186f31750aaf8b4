/*
 * Builds a passphrase by validating the options, loading the word list, drawing words and then
 * attaching an optional digit and symbol. The validation happens before any random byte is read,
 * so a rejected configuration costs no draws. All draws share one buffered source and come in a
 * fixed order: words, digit, symbol, position. The entropy is added up from the same choices and
 * passed on unrounded to be rated.
 */
#include "password_generator/passphrase_generator.hpp"

#include <cmath>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "password_generator/buffered_random.hpp"

namespace tessaryn::generator {
namespace {

constexpr std::string_view kDigits = "0123456789";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

char pick(std::string_view set, RandomSource& random) {
  auto index = random_index_below(set.size(), random);
  return set[*index];  // the sets are small and non-empty: cannot fail
}

}  // namespace

Result<std::vector<std::string_view>> load_passphrase_words(std::string_view language) {
  if (language != "en") return fail("当前版本仅提供本地英文词库");
  std::vector<std::string_view> words;
  // The words pushed below are views into this static text, so nothing is copied and they outlive
  // the call.
  std::string_view rest = passphrase_word_list_text();
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A last line without LF is taken whole, and the empty rest then ends the loop.
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    // Blank lines and lines with anything but ASCII letters are skipped without an error. That
    // lowers the word count, and the entropy figure with it.
    bool letters_only = !line.empty();
    for (char c : line) letters_only = letters_only && is_ascii_letter(c);
    if (letters_only) words.push_back(line);
  }
  if (words.empty()) return fail("本地口令词库为空");
  return words;
}

Result<GeneratedSecret> generate_passphrase_from_config(const PassphraseGeneratorConfig& config,
                                                        RandomSource& system) {
  if (config.word_count < kMinPassphraseWords || config.word_count > kMaxPassphraseWords)
    return fail(fmt::format("口令单词数量必须在 3 至 {} 之间", kMaxPassphraseWords));
  if (auto st = check_text_option(config.separator, kMaxSeparatorChars, "分隔符"); !st) return fail(st.error());
  if (config.capitalize_words && config.lowercase_words) return fail("首字母大写和全部小写不能同时启用");
  const std::string& position = config.affix_position;
  if (position != "prefix" && position != "suffix" && position != "random") return fail("数字或符号位置无效");
  auto words = load_passphrase_words(config.language);
  if (!words) return fail(words.error());

  BufferedRandom random(system);
  SecretString phrase;
  for (std::uint64_t k = 0; k < config.word_count; ++k) {
    if (k > 0) phrase.append(config.separator);
    // The dereference relies on the loader refusing an empty list.
    const std::string_view word = (*words)[*random_index_below(words->size(), random)];
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (config.lowercase_words)
        c = ascii_lower(c);
      else if (config.capitalize_words)
        c = i == 0 ? to_upper(c) : ascii_lower(c);
      phrase.push_back(c);
    }
  }

  SecretString affix;
  if (config.add_number) affix.push_back(pick(kDigits, random));
  if (config.add_symbol) affix.push_back(pick(kDefaultSymbols, random));

  // The position is a random choice only when there is something to place, so without an affix no
  // bit is drawn and none is counted.
  bool random_position_used = false;
  if (!affix.empty()) {
    bool as_prefix = position == "prefix";
    if (position == "random") {
      // Two choices: the lowest bit of one 32-bit draw, which is what an index below 2 gives.
      as_prefix = *random_index_below(2, random) == 0;
      random_position_used = true;
    }
    SecretString joined;
    joined.append(as_prefix ? affix.view() : phrase.view());
    joined.append(config.separator);
    joined.append(as_prefix ? phrase.view() : affix.view());
    phrase = std::move(joined);
  }

  // With the starting values: 5 * log2(229) = 39.2, digit 3.3, symbol 4.5 and position 1, about
  // 48.0 bits.
  double entropy = static_cast<double>(config.word_count) * std::log2(static_cast<double>(words->size()));
  if (config.add_number) entropy += std::log2(static_cast<double>(kDigits.size()));
  if (config.add_symbol) entropy += std::log2(static_cast<double>(kDefaultSymbols.size()));
  if (random_position_used) entropy += 1.0;
  return rate_secret(std::move(phrase), entropy);
}

}  // namespace tessaryn::generator
