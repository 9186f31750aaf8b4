#pragma once
// Passphrases of random words from the word list the program carries, optionally with one digit
// and one symbol attached at the front or the back; rated like passwords.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/random.hpp"
#include "common/result.hpp"
#include "json/schema.hpp"
#include "password_generator/password_generator.hpp"

namespace tessaryn::generator {

inline constexpr std::uint64_t kMinPassphraseWords = 3;
inline constexpr std::uint64_t kMaxPassphraseWords = 12;
inline constexpr std::size_t kMaxSeparatorChars = 8;

// Every key is required when read; the defaults are the generator dialog's starting values.
struct PassphraseGeneratorConfig {
  std::uint64_t word_count = 5;
  std::string separator = "-";
  bool capitalize_words = true;
  bool lowercase_words = false;
  bool add_number = true;
  bool add_symbol = true;
  std::string affix_position = "random";  // "prefix", "suffix" or "random"
  std::string language = "en";
  bool operator==(const PassphraseGeneratorConfig&) const = default;
};

// The English word list as stored: one word per line, each line ending in CR LF.
std::string_view passphrase_word_list_text();

// The words of the list for `language` (only "en" exists), as views into the stored text.
Result<std::vector<std::string_view>> load_passphrase_words(std::string_view language);

Result<GeneratedSecret> generate_passphrase_from_config(const PassphraseGeneratorConfig& config,
                                                        RandomSource& random = system_random());

}  // namespace tessaryn::generator

namespace tessaryn::json {

template <>
struct Schema<generator::PassphraseGeneratorConfig> {
  using C = generator::PassphraseGeneratorConfig;
  static constexpr std::string_view name = "PassphraseGeneratorConfig";
  static constexpr auto fields = std::make_tuple(
      required("wordCount", &C::word_count), required("separator", &C::separator),
      required("capitalizeWords", &C::capitalize_words), required("lowercaseWords", &C::lowercase_words),
      required("addNumber", &C::add_number), required("addSymbol", &C::add_symbol),
      required("affixPosition", &C::affix_position), required("language", &C::language));
  static C make_default() { return {}; }
};

}  // namespace tessaryn::json
