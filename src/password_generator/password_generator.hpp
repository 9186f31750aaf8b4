#pragma once
// Random passwords under character-class rules, with an entropy estimate and a strength label.
// Every routine takes its random source so tests can script the draws; callers pass
// system_random(). Nothing here keeps state between calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/random.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"

namespace tessaryn::generator {

inline constexpr std::uint64_t kMinPasswordLength = 8;
inline constexpr std::uint64_t kMaxPasswordLength = 256;
inline constexpr std::uint64_t kMaxClassMinimum = 256;
inline constexpr std::size_t kMaxCustomSymbolChars = 64;
inline constexpr int kMaxPasswordAttempts = 512;

inline constexpr std::string_view kDefaultSymbols = "!@#$%^&*()-_=+[]{};:,.?";

// Every key is required when read; the defaults are the generator dialog's starting values.
struct PasswordGeneratorConfig {
  std::uint64_t length = 24;
  bool uppercase = true;
  bool lowercase = true;
  bool digits = true;
  bool symbols = true;
  bool exclude_ambiguous = true;
  bool use_custom_symbols = false;
  std::string custom_symbols = std::string(kDefaultSymbols);
  std::uint64_t min_uppercase = 1;
  std::uint64_t min_lowercase = 1;
  std::uint64_t min_digits = 1;
  std::uint64_t min_symbols = 1;
  bool prevent_repeated = true;
  bool prevent_sequential = true;
  bool operator==(const PasswordGeneratorConfig&) const = default;
};

// The result of both generators. Its JSON form ("value", "entropyBits", "strength") is written by
// the command layer's responder; `value` is a secret and stays in a wiping buffer until then.
struct GeneratedSecret {
  SecretString value;
  double entropy_bits = 0;  // rounded to one decimal place
  std::string strength;     // "weak", "fair", "strong" or "very_strong"
};

// The position of `key` among the configuration's fourteen keys (declaration order), by exact,
// case-sensitive comparison; nullopt for a key that is to be ignored.
std::optional<std::size_t> match_generator_option_key(std::string_view key);

// A uniformly chosen index in [0, n): 32-bit draws with rejection below 2^32 mod n. A failing
// random source ends the process; it is never replaced by a weaker one.
Result<std::uint64_t> random_index_below(std::uint64_t n, RandomSource& random);

// The distinct bytes of `text` in 33..126, ascending; without the ten ambiguous characters when
// `exclude_ambiguous` is set.
std::string build_char_pool(std::string_view text, bool exclude_ambiguous);

// Appends `count` characters drawn from `pool` with replacement.
Status draw_from_pool(SecretString& out, std::string_view pool, std::uint64_t count, RandomSource& random);

// User-supplied option text: at most `max_chars` Unicode scalar values and no control characters.
Status check_text_option(std::string_view text, std::size_t max_chars, std::string_view label);

Result<GeneratedSecret> generate_password_from_config(const PasswordGeneratorConfig& config,
                                                      RandomSource& random = system_random());

// The rounded figure and the label, the label taken from the unrounded entropy.
GeneratedSecret rate_secret(SecretString value, double entropy_bits);

}  // namespace tessaryn::generator

namespace tessaryn::json {

template <>
struct Schema<generator::PasswordGeneratorConfig> {
  using C = generator::PasswordGeneratorConfig;
  static constexpr std::string_view name = "PasswordGeneratorConfig";
  static constexpr auto fields = std::make_tuple(
      required("length", &C::length), required("uppercase", &C::uppercase),
      required("lowercase", &C::lowercase), required("digits", &C::digits), required("symbols", &C::symbols),
      required("excludeAmbiguous", &C::exclude_ambiguous), required("useCustomSymbols", &C::use_custom_symbols),
      required("customSymbols", &C::custom_symbols), required("minUppercase", &C::min_uppercase),
      required("minLowercase", &C::min_lowercase), required("minDigits", &C::min_digits),
      required("minSymbols", &C::min_symbols), required("preventRepeated", &C::prevent_repeated),
      required("preventSequential", &C::prevent_sequential));
  static C make_default() { return {}; }
};

}  // namespace tessaryn::json
