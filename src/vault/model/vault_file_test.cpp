/*
 * Pins the exact bytes of the vault texts, because hashes and associated data are taken over them.
 * Three fixtures build on each other: a first-generation record, a local wrapped-key record made
 * from it, and a remote-assisted one made from that. The tests compare their pretty text, header
 * and associated data with literal strings, then check equality, the schema tables and the JSON
 * value form.
 */
#include "vault/model/vault_file.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

namespace tessaryn::vault {
namespace {

// The ten envelope members are set and all others keep their unset values, so the writer should
// give ten keys and no key mode exists for associated data.
VaultFile first_generation() {
  VaultFile f;
  f.format = "corvelune-vault";
  f.version = 1;
  f.kdf = "argon2id";
  // Filled by position: memory cost, time cost, parallelism.
  f.kdf_params = {262144, 3, 2};
  f.cipher = "xchacha20poly1305";
  f.salt = "c2FsdA==";
  f.nonce = "bm9uY2U=";
  f.ciphertext = "Y2lwaGVy";
  f.created_at = "2024-05-01T08:00:00+00:00";
  f.updated_at = "2024-05-02T09:30:00.500+00:00";
  return f;
}

VaultFile local_wrapped_key() {
  VaultFile f = first_generation();
  f.version = 2;
  // The wrapped-key fixture carries its payload in the data_ members, so the old nonce and
  // ciphertext are emptied. They are still among the keys that are always written.
  f.nonce.clear();
  f.ciphertext.clear();
  f.format_version = 2;
  f.key_mode = KeyMode::local;
  f.vault_id = "v-1";
  f.generation = 1;
  f.data_schema_version = 1;
  f.kdf_algorithm_version = 19;
  f.kdf_output_length = 32;
  f.wrapping_algorithm = "xchacha20poly1305";
  f.wrapping_nonce = "d25vbmNl";
  f.wrapped_vault_key = "a2V5";
  f.wrapping_context_version = 1;
  f.data_cipher_algorithm = "xchacha20poly1305";
  f.data_nonce = "ZG5vbmNl";
  f.data_ciphertext = "ZGF0YQ==";
  f.data_key_derivation_version = 1;
  return f;
}

// Differs from the local fixture in two members only, the key mode and the share version, which
// makes it the one fixture with all 26 members written.
VaultFile remote_assisted() {
  VaultFile f = local_wrapped_key();
  f.key_mode = KeyMode::remote_assisted;
  f.server_share_version = 1;
  return f;
}

std::vector<std::string> top_level_keys(const std::string& text) {
  // An ordered_json keeps the keys in the order of the text. A plain json object would sort them
  // and hide a member written in the wrong place.
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

const std::vector<std::string> kFirstTen = {"format", "version",    "kdf",        "kdf_params", "cipher",
                                            "salt",   "nonce",      "ciphertext", "created_at", "updated_at"};

TEST(VaultFileText, FirstGenerationHasExactlyTenKeysInThePrettyLayout) {
  EXPECT_EQ(write_vault_file_json(first_generation()),
            "{\n"
            "  \"format\": \"corvelune-vault\",\n"
            "  \"version\": 1,\n"
            "  \"kdf\": \"argon2id\",\n"
            "  \"kdf_params\": {\n"
            "    \"memory_cost_kib\": 262144,\n"
            "    \"time_cost\": 3,\n"
            "    \"parallelism\": 2\n"
            "  },\n"
            "  \"cipher\": \"xchacha20poly1305\",\n"
            "  \"salt\": \"c2FsdA==\",\n"
            "  \"nonce\": \"bm9uY2U=\",\n"
            "  \"ciphertext\": \"Y2lwaGVy\",\n"
            "  \"created_at\": \"2024-05-01T08:00:00+00:00\",\n"
            "  \"updated_at\": \"2024-05-02T09:30:00.500+00:00\"\n"
            "}");
}

// Compares key order and not only presence, since a moved member changes the bytes and with them
// every hash of the file.
TEST(VaultFileText, WrappedKeyEnvelopesWriteTheirSetMembersInTableOrder) {
  std::vector<std::string> local = kFirstTen;
  for (const char* k : {"format_version", "key_mode", "vault_id", "generation", "data_schema_version",
                        "kdf_algorithm_version", "kdf_output_length", "wrapping_algorithm", "wrapping_nonce",
                        "wrapped_vault_key", "wrapping_context_version", "data_cipher_algorithm", "data_nonce",
                        "data_ciphertext", "data_key_derivation_version"})
    local.push_back(k);
  EXPECT_EQ(top_level_keys(write_vault_file_json(local_wrapped_key())), local);

  std::vector<std::string> remote = local;
  // Index 21 is the place right after wrapping_context_version: ten first keys at 0 to 9, then
  // eleven more at 10 to 20. The 25 local keys become 26.
  remote.insert(remote.begin() + 21, "server_share_version");
  EXPECT_EQ(remote.size(), 26u);
  EXPECT_EQ(top_level_keys(write_vault_file_json(remote_assisted())), remote);

  const std::string text = write_vault_file_json(remote_assisted());
  EXPECT_NE(text.find("  \"key_mode\": \"remote_assisted\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"server_share_version\": 1,\n"), std::string::npos);
  // Empty text is written here because both keys belong to the first ten.
  EXPECT_NE(text.find("  \"nonce\": \"\",\n  \"ciphertext\": \"\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"data_key_derivation_version\": 1\n}"), std::string::npos);
}

// For an optional, unset means absent, so a present 0 is written; for a plain number, unset means
// 0 itself. The two cases are checked side by side.
TEST(VaultFileText, UnsetValuesAreLeftOutOnlyAfterTheFirstTen) {
  VaultFile share_zero = local_wrapped_key();
  share_zero.server_share_version = 0;  // present, so written
  EXPECT_NE(write_vault_file_json(share_zero).find("\n  \"server_share_version\": 0,\n"), std::string::npos);
  EXPECT_EQ(write_vault_file_json(local_wrapped_key()).find("server_share_version"), std::string::npos);

  VaultFile gen = first_generation();
  gen.generation = 0;
  EXPECT_EQ(write_vault_file_json(gen).find("generation"), std::string::npos);
  gen.generation = 1;
  // With generation 1 as the only set member after the first ten, it is the last one written, so
  // the closing brace follows without a comma.
  EXPECT_NE(write_vault_file_json(gen).find("\n  \"generation\": 1\n}"), std::string::npos);

  VaultFile empty;  // even an all-unset record gives the ten keys
  const std::string text = write_vault_file_json(empty);
  EXPECT_EQ(top_level_keys(text), kFirstTen);
  EXPECT_NE(text.find("  \"salt\": \"\",\n  \"nonce\": \"\",\n  \"ciphertext\": \"\",\n"), std::string::npos);
  EXPECT_NE(text.find("\"kdf_params\": {\n    \"memory_cost_kib\": 0,\n    \"time_cost\": 0,\n    \"parallelism\": 0\n  },"),
            std::string::npos);
}

TEST(VaultFileText, LayoutIsTwoSpacesPerLevelWithNothingAfterTheClosingBrace) {
  const std::string text = write_vault_file_json(remote_assisted());
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  ASSERT_EQ(text.rfind("{\n", 0), 0u);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");

  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> body;
  while (std::getline(lines, line)) body.push_back(line);
  // That makes 32 lines; the line that opens kdf_params is already counted among the 26 members.
  ASSERT_EQ(body.size(), 26u + 2 + 4);  // braces, 26 members, three nested members and their closing brace
  bool in_params = false;
  // Starts at 1 and stops before the last line to leave out the outer braces, which have no
  // indent.
  for (std::size_t i = 1; i + 1 < body.size(); ++i) {
    const std::string& l = body[i];
    // This line closes kdf_params and begins with a brace instead of a quote, so it is taken out
    // before the indent check.
    if (l == "  },") {
      in_params = false;
      continue;
    }
    const std::string indent = in_params ? "    \"" : "  \"";
    EXPECT_EQ(l.rfind(indent, 0), 0u) << l;
    // Set after the check, because the opening line itself still has the outer indent; the deeper
    // one applies from the next line on.
    if (l == "  \"kdf_params\": {") in_params = true;
  }
}

TEST(VaultFileText, TextsAreEscapedOnlyWhereJsonNeedsIt) {
  VaultFile f = first_generation();
  // Holds a quote, a backslash followed by the letter t, a real tab, the control character 0x1f, a
  // non-ASCII letter and a slash. The first four must come out escaped; the letter and the slash
  // must pass unchanged.
  f.created_at = "q\"b\\t\tu\x1f" "é/";
  EXPECT_NE(write_vault_file_json(f).find(R"(  "created_at": "q\"b\\t\tu\u001fé/",)"), std::string::npos);

  LegacyVaultHeader h;
  h.salt = "a\"b\n";
  EXPECT_NE(write_legacy_vault_file_json(h).find(R"("salt":"a\"b\n")"), std::string::npos);
}

// Filled by position in the order the header declares its members. Most are strings, so two
// swapped ones would still compile and only the literal text below would show it.
LegacyVaultHeader header_of(const VaultFile& f) {
  return {f.format, f.version, f.kdf, f.kdf_params, f.cipher, f.salt, f.nonce, f.created_at, f.updated_at};
}

TEST(LegacyHeader, CompactNineMembersWithoutCiphertext) {
  const std::string text = write_legacy_vault_file_json(header_of(first_generation()));
  EXPECT_EQ(text,
            R"({"format":"corvelune-vault","version":1,"kdf":"argon2id",)"
            R"("kdf_params":{"memory_cost_kib":262144,"time_cost":3,"parallelism":2},"cipher":"xchacha20poly1305",)"
            R"("salt":"c2FsdA==","nonce":"bm9uY2U=","created_at":"2024-05-01T08:00:00+00:00",)"
            R"("updated_at":"2024-05-02T09:30:00.500+00:00"})");
  // The header is associated data for the encryption that yields the ciphertext, so it cannot
  // contain that ciphertext.
  EXPECT_EQ(text.find("ciphertext"), std::string::npos);

  // Unlike the file text, the header leaves nothing out: empty strings and zeros appear, so the
  // text has the same nine keys for any record.
  EXPECT_EQ(write_legacy_vault_file_json(LegacyVaultHeader{}),
            R"({"format":"","version":0,"kdf":"","kdf_params":{"memory_cost_kib":0,"time_cost":0,"parallelism":0},)"
            R"("cipher":"","salt":"","nonce":"","created_at":"","updated_at":""})");
}

TEST(AssociatedData, KeyEnvelopeAndDataTexts) {
  EXPECT_EQ(write_key_envelope_aad(local_wrapped_key()),
            R"({"format":"corvelune-vault","format_version":2,"vault_id":"v-1","key_mode":"local","kdf":"argon2id",)"
            R"("kdf_algorithm_version":19,"kdf_params":{"memory_cost_kib":262144,"time_cost":3,"parallelism":2},)"
            R"("kdf_output_length":32,"salt":"c2FsdA==","wrapping_algorithm":"xchacha20poly1305",)"
            R"("wrapping_nonce":"d25vbmNl","wrapping_context_version":1,"server_share_version":null})");
  const std::optional<std::string> remote = write_key_envelope_aad(remote_assisted());
  ASSERT_TRUE(remote);
  EXPECT_NE(remote->find(R"("key_mode":"remote_assisted","kdf":)"), std::string::npos);
  // The last 26 characters are the comma, the quoted key of 22, the colon, the digit and the
  // closing brace, which proves the share version is the final member.
  EXPECT_EQ(remote->substr(remote->size() - 26), R"(,"server_share_version":1})");

  EXPECT_EQ(write_data_aad(remote_assisted()),
            R"({"format":"corvelune-vault","format_version":2,"vault_id":"v-1","key_mode":"remote_assisted",)"
            R"("generation":1,"data_schema_version":1,"data_cipher_algorithm":"xchacha20poly1305",)"
            R"("data_nonce":"ZG5vbmNl","data_key_derivation_version":1})");

  // Unset members are still bound, with their unset values.
  VaultFile bare;
  // Only the key mode is needed to get a text; without it the result would be none, as the last
  // two checks show for a first-generation record.
  bare.key_mode = KeyMode::local;
  EXPECT_EQ(write_data_aad(bare),
            R"({"format":"","format_version":0,"vault_id":"","key_mode":"local","generation":0,)"
            R"("data_schema_version":0,"data_cipher_algorithm":"","data_nonce":"","data_key_derivation_version":0})");

  EXPECT_EQ(write_key_envelope_aad(first_generation()), std::nullopt);
  EXPECT_EQ(write_data_aad(first_generation()), std::nullopt);
}

// The member is written once as the first in its object and once after another, as the comma must
// appear only in the second case.
TEST(AssociatedData, KeyModeMemberTakesTheCommaItNeeds) {
  json::JsonOut first;
  first.begin_object();
  write_key_mode(first, KeyMode::local);
  first.end_object();
  EXPECT_EQ(first.str(), R"({"key_mode":"local"})");

  json::JsonOut later;
  later.begin_object();
  later.key("a");
  later.u64(1);
  write_key_mode(later, KeyMode::remote_assisted);
  later.end_object();
  EXPECT_EQ(later.str(), R"({"a":1,"key_mode":"remote_assisted"})");
}

TEST(VaultFileEquality, ComparesAllMembers) {
  const VaultFile base = local_wrapped_key();
  VaultFile other_nonce = base;
  other_nonce.data_nonce = "b3RoZXI=";
  VaultFile share_zero = base;
  // A present 0 and an absent value are different records, just as they give different file texts.
  share_zero.server_share_version = 0;
  VaultFile other_params = base;
  other_params.kdf_params.parallelism = 1;
  VaultFile no_mode = base;
  no_mode.key_mode.reset();

  // The members are references, so the records must outlive the table. The clone is a temporary,
  // but binding it in the braces of an aggregate keeps it alive as long as the array.
  struct Case {
    const char* why;
    const VaultFile& a;
    const VaultFile& b;
    bool equal;
  };
  const Case cases[] = {
      {"a copy", base, clone_vault_file(base), true},
      {"only data_nonce differs", base, other_nonce, false},
      {"server_share_version 0 against absent", share_zero, base, false},
      {"a kdf_params member differs", base, other_params, false},
      {"key_mode absent on one side", base, no_mode, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vault_file_equals(c.a, c.b), c.equal) << c.why;
    // Each pair is also compared the other way round, so equality must not depend on the order of
    // the arguments.
    EXPECT_EQ(vault_file_equals(c.b, c.a), c.equal) << c.why;
  }
  // Both lack server_share_version.
  EXPECT_TRUE(vault_file_equals(local_wrapped_key(), local_wrapped_key()));
}

TEST(VaultFileSchema, RequiredKeysAreTheTenEnvelopeKeysAndTheThreeCosts) {
  std::vector<std::string> required;
  // Visits the fields in table order, so the collected keys can be compared with the expected list
  // as a sequence.
  json::for_each_field<VaultFile>([&](const auto& f) {
    const bool is_required = f.missing == json::Missing::Required;
    if (is_required) required.emplace_back(f.key);
    // What the reader may miss, the writer may leave out, and the other way round.
    EXPECT_EQ(is_required, f.emit == json::Emit::Always) << f.key;
  });
  EXPECT_EQ(required, kFirstTen);
  EXPECT_EQ(json::field_count<VaultFile>(), 26u);

  std::vector<std::string> params;
  json::for_each_field<KdfParams>([&](const auto& f) {
    if (f.missing == json::Missing::Required) params.emplace_back(f.key);
  });
  EXPECT_EQ(params, (std::vector<std::string>{"memory_cost_kib", "time_cost", "parallelism"}));
  // A tenth header field would change the associated data of first-generation files, so the count
  // is pinned too.
  EXPECT_EQ(json::field_count<LegacyVaultHeader>(), 9u);
}

TEST(VaultFileValue, SortedKeysAndUnsetMembersLeftOut) {
  // This form sorts its keys, so parallelism comes before time_cost here, while the written text
  // keeps the order of the table.
  EXPECT_EQ(json::to_value(first_generation()).dump(),
            R"({"cipher":"xchacha20poly1305","ciphertext":"Y2lwaGVy","created_at":"2024-05-01T08:00:00+00:00",)"
            R"("format":"corvelune-vault","kdf":"argon2id",)"
            R"("kdf_params":{"memory_cost_kib":262144,"parallelism":2,"time_cost":3},"nonce":"bm9uY2U=",)"
            R"("salt":"c2FsdA==","updated_at":"2024-05-02T09:30:00.500+00:00","version":1})");
  const nlohmann::json remote = json::to_value(remote_assisted());
  EXPECT_EQ(remote.size(), 26u);
  EXPECT_EQ(remote["key_mode"], "remote_assisted");
  // The parsed file text and the direct value must agree, so both routes leave out and write the
  // same members. Sorted keys make order irrelevant to this comparison.
  EXPECT_EQ(nlohmann::json::parse(write_vault_file_json(remote_assisted())), remote);
}

}  // namespace
}  // namespace tessaryn::vault
