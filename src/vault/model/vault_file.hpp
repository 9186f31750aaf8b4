#pragma once
// The JSON envelope of the vault file: one record type for first-generation (version 1, one key)
// and wrapped-key (version 2) envelopes, its pretty text, the compact first-generation header
// and the compact associated-data texts of wrapped-key envelopes.
//
// Digests elsewhere (rollback anchor, sync hashes) are taken over the written bytes, so equal
// records must always give byte-identical text. The writers check no value.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/json_out.hpp"
#include "json/schema.hpp"

namespace tessaryn::vault {

enum class KeyMode { local, remote_assisted };

struct KdfParams {
  std::uint32_t memory_cost_kib = 0;
  std::uint32_t time_cost = 0;
  std::uint32_t parallelism = 0;
  bool operator==(const KdfParams&) const = default;
};

// The unset value of members 11 to 26 (empty text, 0, absent) is what a first-generation envelope
// holds and what the writer leaves out; the first ten members are always written.
struct VaultFile {
  std::string format;
  std::uint32_t version = 0;
  std::string kdf;
  KdfParams kdf_params;
  std::string cipher;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
  std::string created_at;
  std::string updated_at;
  std::uint32_t format_version = 0;
  std::optional<KeyMode> key_mode;
  std::string vault_id;
  std::uint64_t generation = 0;
  std::uint32_t data_schema_version = 0;
  std::uint32_t kdf_algorithm_version = 0;
  std::uint32_t kdf_output_length = 0;
  std::string wrapping_algorithm;
  std::string wrapping_nonce;
  std::string wrapped_vault_key;
  std::uint32_t wrapping_context_version = 0;
  std::optional<std::uint32_t> server_share_version;  // present exactly in remote-assisted envelopes
  std::string data_cipher_algorithm;
  std::string data_nonce;
  std::string data_ciphertext;
  std::uint32_t data_key_derivation_version = 0;
  bool operator==(const VaultFile&) const = default;
};

// The first-generation header: the associated data of a version-1 document encryption. Built
// from an envelope's own values, so it can be rebuilt from the stored file when it is opened.
// Short-lived; it holds copies for simplicity.
struct LegacyVaultHeader {
  std::string format;
  std::uint32_t version = 0;
  std::string kdf;
  KdfParams kdf_params;
  std::string cipher;
  std::string salt;
  std::string nonce;
  std::string created_at;
  std::string updated_at;
  bool operator==(const LegacyVaultHeader&) const = default;
};

// The pretty text of the vault file: two spaces per level, ": " after keys, no final line feed.
std::string write_vault_file_json(const VaultFile& file);
// The same text in the writer's own buffer, for writing it out without a copy of its megabytes.
WipedString write_vault_file_text(const VaultFile& file);

// The compact header text, all nine members always written.
std::string write_legacy_vault_file_json(const LegacyVaultHeader& header);

// Appends the compact kdf_params object (as a value).
void write_kdf_params(json::JsonOut& out, const KdfParams& params);

// Appends the member `"key_mode":"local"` / `"key_mode":"remote_assisted"`, with the comma the
// object needs.
void write_key_mode(json::JsonOut& out, KeyMode mode);

// The associated data of the key wrap; none when the envelope names no key mode.
std::optional<std::string> write_key_envelope_aad(const VaultFile& file);

// The associated data of the document encryption of a wrapped-key envelope; none when the
// envelope names no key mode.
std::optional<std::string> write_data_aad(const VaultFile& file);

VaultFile clone_vault_file(const VaultFile& file);

// All 26 members equal: texts byte for byte, numbers by value, optionals both absent or both
// present and equal.
bool vault_file_equals(const VaultFile& a, const VaultFile& b);

}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct EnumNames<vault::KeyMode> {
  static constexpr std::array names = {std::pair{vault::KeyMode::local, std::string_view("local")},
                                       std::pair{vault::KeyMode::remote_assisted, std::string_view("remote_assisted")}};
};

template <>
struct Schema<vault::KdfParams> {
  using T = vault::KdfParams;
  static constexpr std::string_view name = "KdfParams";
  static constexpr auto fields = std::make_tuple(required("memory_cost_kib", &T::memory_cost_kib),
                                                 required("time_cost", &T::time_cost),
                                                 required("parallelism", &T::parallelism));
  static T make_default() { return T{}; }
};

// The ten first keys are required by the reader and always written; the rest are written only
// when set, so a reader that gives a missing key its unset value gets back an equal record.
template <>
struct Schema<vault::VaultFile> {
  using T = vault::VaultFile;
  static constexpr std::string_view name = "VaultFile";
  static constexpr auto fields = std::make_tuple(
      required("format", &T::format), required("version", &T::version), required("kdf", &T::kdf),
      required("kdf_params", &T::kdf_params), required("cipher", &T::cipher), required("salt", &T::salt),
      required("nonce", &T::nonce), required("ciphertext", &T::ciphertext), required("created_at", &T::created_at),
      required("updated_at", &T::updated_at),
      field("format_version", &T::format_version, Emit::UnlessUnset),
      field("key_mode", &T::key_mode, Emit::UnlessUnset), field("vault_id", &T::vault_id, Emit::UnlessUnset),
      field("generation", &T::generation, Emit::UnlessUnset),
      field("data_schema_version", &T::data_schema_version, Emit::UnlessUnset),
      field("kdf_algorithm_version", &T::kdf_algorithm_version, Emit::UnlessUnset),
      field("kdf_output_length", &T::kdf_output_length, Emit::UnlessUnset),
      field("wrapping_algorithm", &T::wrapping_algorithm, Emit::UnlessUnset),
      field("wrapping_nonce", &T::wrapping_nonce, Emit::UnlessUnset),
      field("wrapped_vault_key", &T::wrapped_vault_key, Emit::UnlessUnset),
      field("wrapping_context_version", &T::wrapping_context_version, Emit::UnlessUnset),
      field("server_share_version", &T::server_share_version, Emit::UnlessUnset),
      field("data_cipher_algorithm", &T::data_cipher_algorithm, Emit::UnlessUnset),
      field("data_nonce", &T::data_nonce, Emit::UnlessUnset),
      field("data_ciphertext", &T::data_ciphertext, Emit::UnlessUnset),
      field("data_key_derivation_version", &T::data_key_derivation_version, Emit::UnlessUnset));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::LegacyVaultHeader> {
  using T = vault::LegacyVaultHeader;
  static constexpr std::string_view name = "LegacyVaultHeader";
  static constexpr auto fields = std::make_tuple(
      field("format", &T::format), field("version", &T::version), field("kdf", &T::kdf),
      field("kdf_params", &T::kdf_params), field("cipher", &T::cipher), field("salt", &T::salt),
      field("nonce", &T::nonce), field("created_at", &T::created_at), field("updated_at", &T::updated_at));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
