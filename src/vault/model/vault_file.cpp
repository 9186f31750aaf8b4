/*
 * Turns vault records into JSON text, pretty for the vault file and compact for the rest. The file
 * text and the first-generation header go through the schema tables; the two associated-data texts
 * are written member by member, so the calls here fix their order. Both start with the same
 * identity members and give nothing when the record has no key mode.
 */
#include "vault/model/vault_file.hpp"

namespace tessaryn::vault {

WipedString write_vault_file_text(const VaultFile& file) {
  json::JsonOut out(/*pretty=*/true);
  // The two ciphertexts make up nearly all of a large file; the extra 1024 is room for keys and
  // short members.
  out.reserve(file.ciphertext.size() + file.data_ciphertext.size() + 1024);
  json::write_value(out, file);
  return out.take();
}

std::string write_vault_file_json(const VaultFile& file) {
  const WipedString text = write_vault_file_text(file);
  return std::string(text.data(), text.size());
}

std::string write_legacy_vault_file_json(const LegacyVaultHeader& header) {
  json::JsonOut out;
  json::write_value(out, header);
  return out.str();
}

void write_kdf_params(json::JsonOut& out, const KdfParams& params) { json::write_value(out, params); }

void write_key_mode(json::JsonOut& out, KeyMode mode) {
  out.key("key_mode");
  out.string(json::enum_name(mode));
}

namespace {

// The members both associated-data texts begin with.
void write_aad_identity(json::JsonOut& out, const VaultFile& file, KeyMode mode) {
  // The order and the keys are part of the authenticated bytes: a change here alters both texts,
  // and envelopes sealed under the old ones would no longer open.
  out.key("format");
  out.string(file.format);
  out.key("format_version");
  out.u64(file.format_version);
  out.key("vault_id");
  out.string(file.vault_id);
  write_key_mode(out, mode);
}

}  // namespace

std::optional<std::string> write_key_envelope_aad(const VaultFile& file) {
  if (!file.key_mode) return std::nullopt;
  json::JsonOut out;
  out.begin_object();
  write_aad_identity(out, file, *file.key_mode);
  out.key("kdf");
  out.string(file.kdf);
  out.key("kdf_algorithm_version");
  out.u64(file.kdf_algorithm_version);
  out.key("kdf_params");
  write_kdf_params(out, file.kdf_params);
  out.key("kdf_output_length");
  out.u64(file.kdf_output_length);
  out.key("salt");
  out.string(file.salt);
  out.key("wrapping_algorithm");
  out.string(file.wrapping_algorithm);
  out.key("wrapping_nonce");
  out.string(file.wrapping_nonce);
  out.key("wrapping_context_version");
  out.u64(file.wrapping_context_version);
  // Always bound: a local envelope binds null here.
  out.key("server_share_version");
  json::write_value(out, file.server_share_version);
  out.end_object();
  return out.str();
}

std::optional<std::string> write_data_aad(const VaultFile& file) {
  if (!file.key_mode) return std::nullopt;
  json::JsonOut out;
  out.begin_object();
  write_aad_identity(out, file, *file.key_mode);
  out.key("generation");
  // The generation is bound here but not in the key envelope's text, so raising it leaves the key
  // wrap's associated data as it was.
  out.u64(file.generation);
  out.key("data_schema_version");
  out.u64(file.data_schema_version);
  out.key("data_cipher_algorithm");
  out.string(file.data_cipher_algorithm);
  out.key("data_nonce");
  out.string(file.data_nonce);
  out.key("data_key_derivation_version");
  out.u64(file.data_key_derivation_version);
  out.end_object();
  return out.str();
}

VaultFile clone_vault_file(const VaultFile& file) { return file; }

bool vault_file_equals(const VaultFile& a, const VaultFile& b) { return a == b; }

}  // namespace tessaryn::vault
