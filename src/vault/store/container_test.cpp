/*
 * Pins the vault container from the bottom up: the cipher and key derivations against fixed
 * answers, then a whole envelope against hand-written JSON, then envelopes with a member changed
 * to see which failure comes back. Most envelopes are built with cheap key-derivation costs,
 * counting randomness and a clock the test moves, so keys, nonces and times repeat from run to
 * run. Where a round trip would pass even if sealing and opening shared a mistake, the expected
 * bytes come from outside the container code. The tables compare error kinds, so they also fix the
 * order of the checks: header members fail before any decryption, and a wrong password before
 * undecodable data.
 */
#include "vault/store/container.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "vault/store/store_test_support.hpp"

namespace tessaryn::vault {
namespace {

using K = VaultFileErrorKind;

// For hex literals written in this file: value() is taken without a look at the result, so there
// is no error path for bad digits.
std::vector<std::uint8_t> unhex(std::string_view text) { return hex_decode(text).value(); }


// Copies the secret into an ordinary string so that EXPECT_EQ can compare and print it. That copy
// is not wiped, which suits test documents and nothing else.
std::string str(const SecretString& s) { return std::string(s.view()); }

constexpr std::string_view kPassword = "correct horse";
// The id inside differs from kVaultId and the envelope still builds and opens: the container
// handles the document as text and takes the envelope's id from its argument.
constexpr std::string_view kDocument = R"({"vault_id":"doc-id","records":[]})";
constexpr std::string_view kVaultId = "11111111-2222-4333-8444-555555555555";

// ---- known answers ----

TEST(ContainerKnownAnswers, XChaCha20Poly1305DraftA31) {
  // These 114 bytes are no multiple of the cipher's 64-byte block, so the answer also covers a
  // partly used last block.
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // Twenty-four bytes, the extended nonce of XChaCha20, where the IETF form of ChaCha20 takes
  // twelve. A nonce this long can be drawn at random for each sealing with a negligible chance of
  // a repeat.
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  // The ciphertext is as long as the plaintext and the 16-byte tag follows it, here the last
  // literal: 114 + 16 = 130 bytes, or 260 hex digits. Code that put the tag first would still pass
  // a round trip but not this comparison.
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  auto sealed = xchacha_encrypt(bytes_of(plaintext), key, nonce, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_encode(*sealed), expected);
  auto opened = xchacha_decrypt(*sealed, key, nonce, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), plaintext);
}

// A cut-off input, other associated data and a changed ciphertext byte all give the same kind, so
// a caller can't tell from the error which of them it met.
TEST(ContainerKnownAnswers, XChaChaRefusesShortAndTampered) {
  const auto key = counting(0, 32);
  const auto nonce = counting(1, 24);
  auto sealed = xchacha_encrypt(bytes_of("hello"), key, nonce, bytes_of("ad")).value();
  // Fifteen bytes is one less than a tag, so there is nothing to authenticate. The length has to
  // be checked before 16 is subtracted from it, or the unsigned result would wrap round.
  EXPECT_EQ(xchacha_decrypt(std::span(sealed).first(15), key, nonce, bytes_of("ad")).error().kind,
            K::DecryptionFailed);
  EXPECT_EQ(xchacha_decrypt(sealed, key, nonce, bytes_of("ae")).error().kind, K::DecryptionFailed);
  // Changes the buffer in place, so this has to stay the last case: after it, the cases above
  // would fail for the wrong reason.
  sealed[0] ^= 1;
  EXPECT_EQ(xchacha_decrypt(sealed, key, nonce, bytes_of("ad")).error().kind, K::DecryptionFailed);
}

// Oracle: Debian's argon2 command,
//   echo -n "correct horse battery staple" | argon2 somesaltsomesaltsomesaltsomesalt -id -t 3 -k 262144 -p 2 -l 32 -r
TEST(ContainerKnownAnswers, Argon2idAtTheRealCost) {
  // Uses the constant for new envelopes rather than copied numbers. If those costs change, this
  // test fails and the answer has to be made again. At 262144 KiB it takes 256 MiB, 4096 times the
  // 64 KiB of the cheap costs used elsewhere.
  auto key = derive_argon2_key(bytes_of("correct horse battery staple"), bytes_of("somesaltsomesaltsomesaltsomesalt"),
                               kNewEnvelopeKdfParams);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_encode(key->span()), "f7b9ebf0b5ef6fce89196cbcd15342ffd64389e253db216592959340a4fed8bc");
}

// Oracles: `argon2 saltsaltsaltsaltsaltsaltsaltsalt -id -t 1 -k 64 -p 1 -l 32 -r` for A, and HKDF
// computed with Python's hmac module from the labels as the format defines them.
TEST(ContainerKnownAnswers, HkdfLabels) {
  const auto password = bytes_of("pw");
  const auto salt = bytes_of("saltsaltsaltsaltsaltsaltsaltsalt");
  const auto share = counting(0x40, 32);
  // The KEK and the final key below come from identical password, salt, costs, share and id, yet
  // have different answers, because each derivation has its own label. Swapped or merged labels
  // would break at least one of the two comparisons.
  auto kek = derive_remote_kek(password, salt, kCheapKdf, share, "vault-1");
  ASSERT_TRUE(kek);
  EXPECT_EQ(hex_encode(kek->span()), "cfaf686f653235da2f9ea407a955c92d8c2e06f4b9ef09884f6b6f0b34478372");
  // The vault id is the HKDF salt exactly as passed: a trailing space gives another key.
  auto kek_space = derive_remote_kek(password, salt, kCheapKdf, share, "vault-1 ");
  ASSERT_TRUE(kek_space);
  EXPECT_EQ(hex_encode(kek_space->span()), "183d5551242e1e16bac025558c736e6d66bbeb95cf9d0acd8000ed41efc316b5");
  auto final_key = derive_remote_final_key(password, salt, kCheapKdf, share, "vault-1");
  ASSERT_TRUE(final_key);
  EXPECT_EQ(hex_encode(final_key->span()), "5570de08e3b5610eba9aa5efd8917cffec00c35d26f41d0508d77096edf1b9d2");
  // Depends on the vault key alone: password, share and vault id don't enter into it. The input
  // here is the bytes 00 to 1f.
  auto data_key = derive_data_key(counting(0, 32));
  ASSERT_TRUE(data_key);
  EXPECT_EQ(hex_encode(data_key->span()), "8adecd413676adb9a327e373dad75761dfc388908763f30f7ef63c4a999553c5");
}

// ---- key-derivation parameters ----

TEST(ContainerKdf, ParameterRuleAndCeilings) {
  struct Case {
    KdfParams params;
    bool valid;
  };
  // Each limit has a row on it and a row just past it. Memory must be at least 8 KiB for each
  // lane, so with two lanes 16 passes and 15 doesn't. The ceilings are 2,097,152 KiB (2 GiB), 32
  // passes and 64 lanes, and all three may be reached together.
  const Case cases[] = {
      {{8, 1, 1}, true},
      {{7, 1, 1}, false},          // memory below 8 KiB
      {{15, 1, 2}, false},         // memory below 8 × lanes
      {{16, 1, 2}, true},
      {{64, 0, 1}, false},         // no pass
      {{64, 1, 0}, false},         // no lane
      {{2'097'152, 32, 64}, true},  // every ceiling exactly
      {{2'097'153, 1, 1}, false},  // hostile memory
      {{64, 33, 1}, false},        // hostile passes
      {{1024, 1, 65}, false},      // hostile lanes
      {{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), 0xFFFFFF}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.params.memory_cost_kib << "/" << c.params.time_cost << "/"
                                    << c.params.parallelism);
    EXPECT_EQ(kdf_params_valid(c.params), c.valid);
    // Only refused parameters go to the derivation, where they must fail without doing the work.
    // Running the valid rows too would include the one with every ceiling, which asks for 2 GiB
    // and 32 passes.
    if (!c.valid) {
      EXPECT_EQ(derive_argon2_key(bytes_of("pw"), counting(0, 32), c.params).error().kind, K::KeyDerivationFailed);
    }
  }
}

TEST(ContainerKdf, HostileCostInAFileFailsBeforeAnyDerivation) {
  TestEnv t;
  auto built = create_local_envelope(kDocument, bytes_of(kPassword), kVaultId, t.env).value();
  // Each row breaks one limit: memory is twice the ceiling, passes are 1,000,000 against 32, lanes
  // are 1024 against 64. The last has 8192 KiB, exactly 8 for each of its 1024 lanes, so the lane
  // ceiling alone refuses it.
  for (KdfParams hostile : {KdfParams{4'194'304, 3, 2}, KdfParams{64, 1'000'000, 1}, KdfParams{8192, 1, 1024}}) {
    VaultFile f = built.envelope;
    f.kdf_params = hostile;
    // The kind is the proof here. Had the derivation run with these changed costs, the wrapped key
    // would not have opened and the result would be DecryptionFailed.
    EXPECT_EQ(open_vault_with_password(f, bytes_of(kPassword)).error().kind, K::KeyDerivationFailed);
  }
}

TEST(ContainerKdf, RemoteDerivationsRefuseBlankVaultIdAndShortShare) {
  const auto salt = counting(0, 32);
  // An id of nothing but white space counts as blank and is refused, though white space in an id
  // that isn't blank is kept as part of the salt, as HkdfLabels shows.
  EXPECT_EQ(derive_remote_kek(bytes_of("pw"), salt, kCheapKdf, counting(0, 32), " \t").error().kind,
            K::KeyDerivationFailed);
  EXPECT_EQ(derive_remote_final_key(bytes_of("pw"), salt, kCheapKdf, counting(0, 32), "").error().kind,
            K::KeyDerivationFailed);
  // One byte short of the 32-byte share. HKDF itself would accept a key of this length, so the
  // refusal has to come from an explicit check.
  EXPECT_EQ(derive_remote_kek(bytes_of("pw"), salt, kCheapKdf, counting(0, 31), "v").error().kind,
            K::KeyDerivationFailed);
}

// ---- the golden envelope ----

// Counting randomness draws, in order: salt 00..1f, vault key 20..3f, wrapping nonce 40..57,
// data nonce 58..6f. The associated data below is written out by hand from the format, and
// the wrapped key and document are opened with the primitives directly.
TEST(ContainerGolden, LocalEnvelopeIsByteExact) {
  // A fresh environment starts the counter at zero. Any extra draw, or two draws in another order,
  // shifts every later value and so changes the expected text below.
  TestEnv t;
  auto built = create_local_envelope(kDocument, bytes_of(kPassword), kVaultId, t.env);
  ASSERT_TRUE(built);
  const std::string text = write_vault_file_json(built->envelope);
  // Compared as text, so member order, the two-space indent and the lack of a final newline are
  // all fixed. The lengths can be checked by hand: the wrapped key is 32 + 16 = 48 bytes, 64
  // Base64 characters, and the 34-byte document becomes 50 bytes, 68 characters with one padding
  // sign.
  const std::string golden = R"({
  "format": "corvelune-vault",
  "version": 2,
  "kdf": "argon2id",
  "kdf_params": {
    "memory_cost_kib": 64,
    "time_cost": 1,
    "parallelism": 1
  },
  "cipher": "xchacha20poly1305",
  "salt": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
  "nonce": "",
  "ciphertext": "",
  "created_at": "2025-01-01T09:30:00.250+00:00",
  "updated_at": "2025-01-01T09:30:00.250+00:00",
  "format_version": 2,
  "key_mode": "local",
  "vault_id": "11111111-2222-4333-8444-555555555555",
  "generation": 1,
  "data_schema_version": 1,
  "kdf_algorithm_version": 19,
  "kdf_output_length": 32,
  "wrapping_algorithm": "xchacha20poly1305",
  "wrapping_nonce": "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZX",
  "wrapped_vault_key": "FaX0ZVKRRLaWy4KV1Osx+ui/vFTXI+pUNh+/JwVocwjtHsnHLqZ9iVokhBk6yMqM",
  "wrapping_context_version": 1,
  "data_cipher_algorithm": "xchacha20poly1305",
  "data_nonce": "WFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5v",
  "data_ciphertext": "HjNU269zgQfGTNe0Qc6qXGRf5YcfrkyhATygxxS7VdYh8TrZcBFeufmCf1Ib8wtxqFk=",
  "data_key_derivation_version": 1
})";
  EXPECT_EQ(text, golden);
  // The key handed back is the vault key as drawn, not the data key derived from it, so the caller
  // can reseal later without the password.
  EXPECT_EQ(hex_encode(built->vault_key.span()), hex_encode(counting(0x20, 32)));

  // Associated data for the wrapped key: compact JSON whose members must stand in this order. A
  // local envelope writes server_share_version as null rather than leaving it out. The generation
  // is absent, which is why a reseal can raise it and keep the wrapped key as it is.
  const std::string key_aad =
      R"({"format":"corvelune-vault","format_version":2,"vault_id":"11111111-2222-4333-8444-555555555555",)"
      R"("key_mode":"local","kdf":"argon2id","kdf_algorithm_version":19,)"
      R"("kdf_params":{"memory_cost_kib":64,"time_cost":1,"parallelism":1},"kdf_output_length":32,)"
      R"("salt":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","wrapping_algorithm":"xchacha20poly1305",)"
      R"("wrapping_nonce":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZX","wrapping_context_version":1,)"
      R"("server_share_version":null})";
  // Associated data for the document. It holds the generation and the data nonce but neither salt
  // nor costs, which are bound on the wrapping side. The vault id and key mode appear in both, so
  // neither half can be moved to another vault's envelope.
  const std::string data_aad_text =
      R"({"format":"corvelune-vault","format_version":2,"vault_id":"11111111-2222-4333-8444-555555555555",)"
      R"("key_mode":"local","generation":1,"data_schema_version":1,"data_cipher_algorithm":"xchacha20poly1305",)"
      R"("data_nonce":"WFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5v","data_key_derivation_version":1})";
  auto kek = argon2id_hash_raw(bytes_of(kPassword), counting(0, 32), 64, 1, 1).value();
  // The primitive takes key, nonce, ciphertext, associated data, while xchacha_decrypt above takes
  // the ciphertext first. Keep the two orders apart when copying lines between tests.
  auto vault_key = xchacha20poly1305_decrypt(kek.span(), counting(0x40, 24),
                                             base64_decode(built->envelope.wrapped_vault_key).value(),
                                             bytes_of(key_aad));
  ASSERT_TRUE(vault_key);
  EXPECT_EQ(hex_encode(vault_key->span()), hex_encode(counting(0x20, 32)));
  // The chain has three links: the password key opens the vault key, HKDF turns that into the data
  // key, and the data key opens the document. Using the vault key on the document directly would
  // fail to authenticate.
  auto data_key = hkdf_sha256({}, vault_key->span(), bytes_of("tessaryn/v2/vault-data-key"), 32).value();
  auto plain = xchacha20poly1305_decrypt(data_key.span(), counting(0x58, 24),
                                         base64_decode(built->envelope.data_ciphertext).value(),
                                         bytes_of(data_aad_text));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->span().begin(), plain->span().end()), kDocument);
}

// ---- envelope checks ----

VaultFile good_v2() {
  // Each call makes its own environment, so two calls give the same bytes. The envelope is
  // returned by value and needs nothing from the environment once this function ends.
  TestEnv t;
  return create_local_envelope(kDocument, bytes_of(kPassword), kVaultId, t.env).value().envelope;
}

// A header that passes the envelope check and no more: salt, nonce and ciphertext are not set, so
// it can't be opened. make_v1_file fills in the rest.
VaultFile good_v1() {
  VaultFile f;
  f.format = "corvelune-vault";
  f.version = 1;
  f.kdf = "argon2id";
  f.kdf_params = kCheapKdf;
  f.cipher = "xchacha20poly1305";
  return f;
}

TEST(ContainerCheck, EnvelopeTable) {
  struct Case {
    const char* name;
    std::function<VaultFile()> make;
    std::optional<K> expected;  // nothing: passes
  };
  // Turns an edit into a maker that builds a fresh envelope and applies the edit. The edit is
  // captured by copy, because the returned lambda runs in the loop below, long after this call has
  // ended.
  auto v2 = [](auto change) {
    return [change] {
      VaultFile f = good_v2();
      change(f);
      return f;
    };
  };
  auto v1 = [](auto change) {
    return [change] {
      VaultFile f = good_v1();
      change(f);
      return f;
    };
  };
  // Where two version members disagree, the result is InvalidFormat; a lone version 3 is
  // UnsupportedVersion, so a caller can tell a newer file from a damaged one. Algorithm names are
  // compared by exact case, and each of the two second-generation cipher names is checked
  // separately.
  const Case cases[] = {
      {"v2 as built", v2([](VaultFile&) {}), std::nullopt},
      {"v1 header", v1([](VaultFile&) {}), std::nullopt},
      {"format one longer", v2([](VaultFile& f) { f.format += "x"; }), K::InvalidFormat},
      {"format in capitals", v1([](VaultFile& f) { f.format = "CORVELUNE-VAULT"; }), K::InvalidFormat},
      {"version 2 with format_version 1", v2([](VaultFile& f) { f.format_version = 1; }), K::InvalidFormat},
      {"version 3 alone", v1([](VaultFile& f) { f.version = 3; }), K::UnsupportedVersion},
      {"version 1 with format_version 2", v2([](VaultFile& f) { f.version = 1; }), K::InvalidFormat},
      {"v1 kdf in capitals", v1([](VaultFile& f) { f.kdf = "Argon2id"; }), K::UnsupportedKdf},
      {"v1 other cipher", v1([](VaultFile& f) { f.cipher = "aes-256-gcm"; }), K::UnsupportedCipher},
      {"v2 kdf in capitals", v2([](VaultFile& f) { f.kdf = "ARGON2ID"; }), K::UnsupportedKdf},
      {"v2 data cipher alone wrong", v2([](VaultFile& f) { f.data_cipher_algorithm = "chacha20poly1305"; }),
       K::UnsupportedCipher},
      {"v2 wrapping cipher wrong", v2([](VaultFile& f) { f.wrapping_algorithm = ""; }), K::UnsupportedCipher},
      {"blank vault id", v2([](VaultFile& f) { f.vault_id = "   "; }), K::InvalidFormat},
      {"generation 0", v2([](VaultFile& f) { f.generation = 0; }), K::InvalidFormat},
      {"no key mode", v2([](VaultFile& f) { f.key_mode.reset(); }), K::InvalidFormat},
      {"kdf version 16", v2([](VaultFile& f) { f.kdf_algorithm_version = 16; }), K::InvalidFormat},
      {"output length 64", v2([](VaultFile& f) { f.kdf_output_length = 64; }), K::InvalidFormat},
      {"wrapping context 2", v2([](VaultFile& f) { f.wrapping_context_version = 2; }), K::InvalidFormat},
      {"data derivation 0", v2([](VaultFile& f) { f.data_key_derivation_version = 0; }), K::InvalidFormat},
      {"local with share version", v2([](VaultFile& f) { f.server_share_version = 1; }), K::InvalidFormat},
      {"remote without share version", v2([](VaultFile& f) { f.key_mode = KeyMode::remote_assisted; }),
       K::InvalidFormat},
      {"remote with share version 0",
       v2([](VaultFile& f) {
         // The mode and the share version go together: local must have none, remote must have one
         // and it must be at least 1. Here 0 is refused, and 3 in the next row passes.
         f.key_mode = KeyMode::remote_assisted;
         f.server_share_version = 0;
       }),
       K::InvalidFormat},
      {"remote with share version 3",
       v2([](VaultFile& f) {
         // Passes the header check although the key was wrapped in local mode. That check reads
         // members only; the mismatch would show up when the key is unwrapped, as the key_mode row
         // of TamperTable shows.
         f.key_mode = KeyMode::remote_assisted;
         f.server_share_version = 3;
       }),
       std::nullopt},
      {"any data schema version", v2([](VaultFile& f) { f.data_schema_version = 77; }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = check_vault_envelope(c.make());
    if (c.expected) {
      ASSERT_FALSE(st);
      // Names are compared rather than enum values so that a failing row prints words.
      EXPECT_EQ(vault_error_kind_name(st.error().kind), vault_error_kind_name(*c.expected));
    } else {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << vault_error_kind_name(st.error().kind);
    }
  }
}

TEST(ContainerCheck, StrictBase64) {
  const VaultFile base = good_v2();
  struct Case {
    const char* name;
    std::function<void(VaultFile&)> change;
  };
  // Correct Base64 of the wrong length. It separates the length check from the check of the
  // characters, which the other rows cover.
  const std::string salt31 = base64_encode(counting(0, 31));
  const Case cases[] = {
      {"salt of 31 bytes", [&](VaultFile& f) { f.salt = salt31; }},
      {"wrapping nonce without padding is not Base64 of 24",
       [](VaultFile& f) { f.wrapping_nonce = f.wrapping_nonce.substr(0, 31); }},
      {"data nonce with white space", [](VaultFile& f) { f.data_nonce = " " + f.data_nonce; }},
      // "AB==" decodes; "AF==" carries non-zero trailing bits.
      {"wrapped key with non-zero trailing bits", [](VaultFile& f) { f.wrapped_vault_key = "AF=="; }},
      {"ciphertext not Base64", [](VaultFile& f) { f.data_ciphertext = "%%%%"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFile f = base;
    c.change(f);
    // The password is right in every row, so the damaged encoding is the one thing that can fail.
    auto opened = open_vault_with_password(f, bytes_of(kPassword));
    ASSERT_FALSE(opened);
    EXPECT_EQ(vault_error_kind_name(opened.error().kind), "InvalidEncoding");
  }
  // The data's ciphertext is decoded while the key is derived, yet a wrong password is still the
  // failure reported before it.
  VaultFile undecodable = base;
  undecodable.data_ciphertext = "%%%%";
  EXPECT_EQ(vault_error_kind_name(open_vault_with_password(undecodable, bytes_of("wrong")).error().kind),
            "DecryptionFailed");
  EXPECT_TRUE(decode_vault_salt(base.salt));
  EXPECT_EQ(decode_vault_salt(base.salt).value().size(), 32u);
  // The helper for the salt alone reports a text code instead of an error kind, and gives the same
  // code for empty, short and unpadded input.
  EXPECT_EQ(decode_vault_salt("").error(), "vault_salt_invalid");
  EXPECT_EQ(decode_vault_salt(salt31).error(), "vault_salt_invalid");
  // Thirty-two bytes encode to 44 characters, the last of them a padding sign. The first 43 still
  // hold all the data, so this shows that missing padding is refused.
  EXPECT_EQ(decode_vault_salt(base.salt.substr(0, 43)).error(), "vault_salt_invalid");
}

// ---- opening and tampering ----

TEST(ContainerOpen, LocalRoundTripAndWrongPassword) {
  TestEnv t;
  auto built = create_local_envelope(kDocument, bytes_of(kPassword), kVaultId, t.env).value();
  EXPECT_EQ(built.envelope.generation, 1u);
  // Both times come out equal on creation. A clock read twice could put them apart, so a
  // difference can be taken to mean a later reseal.
  EXPECT_EQ(built.envelope.created_at, built.envelope.updated_at);
  auto opened = open_vault_with_password(built.envelope, bytes_of(kPassword));
  ASSERT_TRUE(opened);
  EXPECT_EQ(str(opened->document), kDocument);
  EXPECT_TRUE(opened->key.equals(built.vault_key.span()));
  // Opens from the vault key alone, with no password and no key derivation. This is the way in for
  // a caller that already holds the key.
  EXPECT_EQ(str(open_vault_with_key(built.envelope, built.vault_key.span()).value()), kDocument);
  EXPECT_EQ(open_vault_with_password(built.envelope, bytes_of("correct horsf")).error().kind, K::DecryptionFailed);
  // A local envelope taken down the remote path fails just as a wrong password does, with no kind
  // of its own.
  EXPECT_EQ(open_remote_assisted_vault(built.envelope, bytes_of(kPassword), counting(0, 32)).error().kind,
            K::DecryptionFailed);
}

TEST(ContainerOpen, BlankVaultIdAndFailingRandomRefuseToBuild) {
  TestEnv t;
  EXPECT_EQ(create_local_envelope(kDocument, bytes_of(kPassword), " ", t.env).error().kind, K::InvalidFormat);
  // The environment holds a plain pointer, so this object has to live until the call is over. When
  // randomness fails there must be no envelope at all, since a salt, key or nonce from any other
  // source would be predictable.
  testing::FailingRandom none("no entropy");
  t.env.random = &none;
  EXPECT_FALSE(create_local_envelope(kDocument, bytes_of(kPassword), kVaultId, t.env));
}

TEST(ContainerOpen, RemoteAssistedRoundTrip) {
  TestEnv t;
  const auto share = counting(0x80, 32);
  // The 7 is the share version: it is recorded in the envelope so that a caller can tell which
  // share to ask for, and it is bound by the associated data.
  auto built = create_remote_assisted_envelope(kDocument, bytes_of(kPassword), share, kVaultId, 7, t.env).value();
  EXPECT_EQ(built.envelope.key_mode, KeyMode::remote_assisted);
  EXPECT_EQ(built.envelope.server_share_version, 7u);
  auto opened = open_remote_assisted_vault(built.envelope, bytes_of(kPassword), share);
  ASSERT_TRUE(opened);
  EXPECT_EQ(str(opened->document), kDocument);
  // This share starts one higher, at 0x81, so every byte differs by one. The line after it leaves
  // the share out: neither half of the pair opens the vault without the other.
  EXPECT_EQ(open_remote_assisted_vault(built.envelope, bytes_of(kPassword), counting(0x81, 32)).error().kind,
            K::DecryptionFailed);
  EXPECT_EQ(open_vault_with_password(built.envelope, bytes_of(kPassword)).error().kind, K::DecryptionFailed);
}

// Every member the associated data covers is bound: opening with the right KEK (so only the
// associated data differs) fails once any of them changes.
TEST(ContainerOpen, TamperTable) {
  TestEnv t;
  auto built = create_local_envelope(kDocument, bytes_of(kPassword), kVaultId, t.env).value();
  const VaultFile base = built.envelope;
  // Derived once from the untouched envelope and used for every row. If each row derived its own
  // key, a changed salt or cost would fail merely because the key differs, and would say nothing
  // about the associated data.
  auto kek = derive_argon2_key(bytes_of(kPassword), decode_vault_salt(base.salt).value(), base.kdf_params).value();
  // The control: the unchanged envelope opens with this key, so a failure below comes from the
  // change made in that row.
  ASSERT_TRUE(unwrap_with_kek(base, kek.span()));

  // Flips one bit and encodes again, so the text stays valid Base64 of the same length and gets
  // past the encoding checks. For the salt, the middle of 32 bytes is byte 16, which turns from
  // 0x10 into 0x11.
  auto flip_b64 = [](std::string& b64) {
    auto bytes = base64_decode(b64).value();
    bytes[bytes.size() / 2] ^= 0x01;
    b64 = base64_encode(bytes);
  };
  struct Case {
    const char* name;
    std::function<void(VaultFile&)> change;
    K expected;
  };
  // The generation, the data schema version and the data members are bound on the document's side,
  // so for those rows the vault key unwraps and the second decryption fails. The other
  // DecryptionFailed rows stop at the wrapped key.
  const Case cases[] = {
      {"vault_id", [](VaultFile& f) { f.vault_id = "11111111-2222-4333-8444-555555555556"; }, K::DecryptionFailed},
      {"kdf_params", [](VaultFile& f) { f.kdf_params.time_cost = 2; }, K::DecryptionFailed},
      {"salt", [&](VaultFile& f) { flip_b64(f.salt); }, K::DecryptionFailed},
      {"wrapping_nonce", [&](VaultFile& f) { flip_b64(f.wrapping_nonce); }, K::DecryptionFailed},
      {"wrapped_vault_key", [&](VaultFile& f) { flip_b64(f.wrapped_vault_key); }, K::DecryptionFailed},
      {"key_mode", [](VaultFile& f) {
         // The share version is set along with the mode because the header check refuses remote
         // mode without one, and the row would then end in InvalidFormat before reaching the
         // decryption.
         f.key_mode = KeyMode::remote_assisted;
         f.server_share_version = 1;
       }, K::DecryptionFailed},
      {"generation", [](VaultFile& f) { f.generation = 2; }, K::DecryptionFailed},
      {"data_schema_version", [](VaultFile& f) { f.data_schema_version = 2; }, K::DecryptionFailed},
      {"data_nonce", [&](VaultFile& f) { flip_b64(f.data_nonce); }, K::DecryptionFailed},
      {"data_ciphertext", [&](VaultFile& f) { flip_b64(f.data_ciphertext); }, K::DecryptionFailed},
      // Members pinned by the header check fail it before any decryption.
      {"format_version", [](VaultFile& f) { f.format_version = 3; }, K::InvalidFormat},
      {"wrapping_context_version", [](VaultFile& f) { f.wrapping_context_version = 2; }, K::InvalidFormat},
      {"kdf_output_length", [](VaultFile& f) { f.kdf_output_length = 31; }, K::InvalidFormat},
      {"data_key_derivation_version", [](VaultFile& f) { f.data_key_derivation_version = 2; }, K::InvalidFormat},
      {"data_cipher_algorithm", [](VaultFile& f) { f.data_cipher_algorithm = "xchacha20"; }, K::UnsupportedCipher},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFile f = base;
    c.change(f);
    auto opened = unwrap_with_kek(f, kek.span());
    ASSERT_FALSE(opened);
    EXPECT_EQ(vault_error_kind_name(opened.error().kind), vault_error_kind_name(c.expected));
  }
  // Not covered: the times and the unused first-generation members.
  VaultFile f = base;
  // In this format the times are outside both sets of associated data. In a first-generation file
  // the same two members are bound, as a later test shows.
  f.updated_at = "2030-01-01T00:00:00+00:00";
  f.created_at = "2000-01-01T00:00:00+00:00";
  EXPECT_TRUE(unwrap_with_kek(f, kek.span()));
  EXPECT_TRUE(open_vault_with_password(f, bytes_of(kPassword)));
}

TEST(ContainerOpen, UnwrappedKeyOfWrongLengthAndNonUtf8Document) {
  TestEnv t;
  auto built = create_local_envelope(kDocument, bytes_of(kPassword), kVaultId, t.env).value();
  auto kek = derive_argon2_key(bytes_of(kPassword), decode_vault_salt(built.envelope.salt).value(),
                               built.envelope.kdf_params)
                 .value();
  VaultFile short_key = built.envelope;
  // Wrapping accepts 31 bytes and authenticates them correctly. The length is therefore checked
  // after a successful unwrap, where this must fail.
  ASSERT_TRUE(wrap_vault_key(short_key, kek.span(), counting(0, 31), t.env));
  EXPECT_EQ(unwrap_with_kek(short_key, kek.span()).error().kind, K::DecryptionFailed);

  VaultFile binary = built.envelope;
  // These two bytes can't occur in UTF-8. Encryption takes the document as bytes, so the encoding
  // is judged only after decryption, and a failure there is reported as DecryptionFailed too.
  ASSERT_TRUE(encrypt_vault_data(binary, built.vault_key.span(), "\xff\xfe", t.env));
  EXPECT_EQ(decrypt_vault_data(binary, built.vault_key.span()).error().kind, K::DecryptionFailed);
}

// The hook for the caller's side work runs once per derivation, after it: with a wrong password
// too (the derivation was done), never when no key was derived.
TEST(ContainerOpen, KeyDerivedRunsOnceAfterEachDerivation) {
  TestEnv t;
  auto built = create_local_envelope(kDocument, bytes_of(kPassword), kVaultId, t.env).value();
  int calls = 0;
  const std::function<void()> count = [&calls] { ++calls; };
  auto opened = open_vault_with_password(built.envelope, bytes_of(kPassword), count);
  ASSERT_TRUE(opened);
  EXPECT_EQ(str(opened->document), kDocument);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(open_vault_with_password(built.envelope, bytes_of("wrong"), count).error().kind, K::DecryptionFailed);
  EXPECT_EQ(calls, 2);
  VaultFile hostile = built.envelope;
  // One KiB above the ceiling, the smallest excess there is, so the count below stays at 2.
  hostile.kdf_params.memory_cost_kib = kMaxKdfMemoryKib + 1;
  EXPECT_EQ(open_vault_with_password(hostile, bytes_of(kPassword), count).error().kind, K::KeyDerivationFailed);
  EXPECT_EQ(calls, 2);
}

// A first-generation file, made here from the format's description rather than by the code
// under test: Argon2id key, compact header as associated data.
VaultFile make_v1_file(std::string_view document, std::string_view password, const std::string& created_at) {
  // This format has no wrapped vault key: the key derived from the password encrypts the document
  // directly. The environment's random source and clock are not used, so the caller has to supply
  // the time.
  VaultFile f = good_v1();
  f.salt = base64_encode(counting(0x10, 32));
  f.nonce = base64_encode(counting(0x90, 24));
  f.created_at = created_at;
  f.updated_at = created_at;
  // Must match byte for byte what the opening code rebuilds from the members: no spaces, this
  // order, and the salt and nonce in their Base64 form. One differing character makes the file
  // fail to open.
  const std::string header = R"({"format":"corvelune-vault","version":1,"kdf":"argon2id",)"
                             R"("kdf_params":{"memory_cost_kib":64,"time_cost":1,"parallelism":1},)"
                             R"("cipher":"xchacha20poly1305","salt":")" +
                             f.salt + R"(","nonce":")" + f.nonce + R"(","created_at":")" + created_at +
                             R"(","updated_at":")" + created_at + R"("})";
  // The same counting bytes as the encoded salt above, and likewise the nonce below. Change one
  // place and the other has to follow, or the file won't open.
  auto key = argon2id_hash_raw(bytes_of(password), counting(0x10, 32), 64, 1, 1).value();
  f.ciphertext = base64_encode(
      xchacha20poly1305_encrypt(key.span(), counting(0x90, 24), bytes_of(document), bytes_of(header)).value());
  return f;
}

TEST(ContainerOpen, FirstGenerationOpensAndItsHeaderIsBound) {
  const VaultFile v1 = make_v1_file(kDocument, kPassword, "2024-05-01T10:00:00+00:00");
  auto opened = open_vault_with_password(v1, bytes_of(kPassword));
  ASSERT_TRUE(opened);
  EXPECT_EQ(str(opened->document), kDocument);
  // For this format the key returned is the password key itself, which open_vault_with_key accepts
  // in the place of a vault key.
  EXPECT_EQ(str(open_vault_with_key(v1, opened->key.span()).value()), kDocument);
  EXPECT_EQ(open_vault_with_password(v1, bytes_of("wrong")).error().kind, K::DecryptionFailed);
  // Opening with the key skips the derivation, so these failures come from the header. The changed
  // nonce counts twice, as cipher input and as a header member.
  for (auto change : std::initializer_list<std::function<void(VaultFile&)>>{
           [](VaultFile& f) { f.created_at = "2024-05-01T10:00:01+00:00"; },
           [](VaultFile& f) { f.updated_at = "2024-05-01T10:00:01+00:00"; },
           [](VaultFile& f) { f.nonce = base64_encode(counting(0x91, 24)); }}) {
    VaultFile f = v1;
    change(f);
    EXPECT_EQ(open_vault_with_key(f, opened->key.span()).error().kind, K::DecryptionFailed);
  }
}

// ---- sealing ----

TEST(ContainerSeal, WrappedKeyGenerationsAndTimes) {
  TestEnv t;
  auto built = create_local_envelope(kDocument, bytes_of(kPassword), kVaultId, t.env).value();
  // Moves the clock on from 09:30:00.250 to 09:30:05.250, which has to show up in updated_at while
  // created_at stays.
  t.clock.advance(std::chrono::seconds(5));
  auto sealed = reseal_vault_envelope(built.envelope, built.vault_key.span(), R"({"n":2})", t.env);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->generation, 2u);
  EXPECT_EQ(sealed->created_at, built.envelope.created_at);
  EXPECT_EQ(sealed->updated_at, "2025-01-01T09:30:05.250+00:00");
  // The data key is the same before and after, so reusing the nonce would encrypt two documents
  // with one keystream and give away their difference.
  EXPECT_NE(sealed->data_nonce, built.envelope.data_nonce);
  // The wrapped key is carried over unchanged, so a reseal needs the vault key but not the
  // password, and the old password still opens the result.
  EXPECT_EQ(sealed->wrapped_vault_key, built.envelope.wrapped_vault_key);
  EXPECT_EQ(sealed->salt, built.envelope.salt);
  EXPECT_EQ(str(open_vault_with_password(*sealed, bytes_of(kPassword)).value().document), R"({"n":2})");

  VaultFile last = built.envelope;
  // Adding one to the largest 64-bit value would wrap to 0, a generation the header check refuses.
  // The reseal has to stop instead.
  last.generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(reseal_vault_envelope(last, built.vault_key.span(), "{}", t.env).error().kind, K::InvalidFormat);
}

TEST(ContainerSeal, FirstGenerationKeepsSaltAndCosts) {
  TestEnv t;
  const VaultFile v1 = make_v1_file(kDocument, kPassword, "2024-05-01T10:00:00+00:00");
  // The result is a temporary that is gone at the end of this statement, so the key is cloned out
  // of it first.
  auto key = open_vault_with_password(v1, bytes_of(kPassword)).value().key.clone();
  auto sealed = reseal_vault_envelope(v1, key.span(), R"({"n":3})", t.env);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->version, 1u);
  // First-generation files don't count generations, so a reseal leaves this at 0 where the newer
  // format would go up by one.
  EXPECT_EQ(sealed->generation, 0u);
  // The salt and costs have to stay, because the key in hand was derived from them. A new salt
  // would make the password yield another key and the file would no longer open.
  EXPECT_EQ(sealed->salt, v1.salt);
  EXPECT_NE(sealed->nonce, v1.nonce);
  EXPECT_EQ(sealed->updated_at, "2025-01-01T09:30:00.250+00:00");
  EXPECT_EQ(str(open_vault_with_password(*sealed, bytes_of(kPassword)).value().document), R"({"n":3})");
}

// ---- format inspection ----

TEST(ContainerInspect, Table) {
  struct Case {
    const char* text;
    std::optional<VaultFormatInfo> expected;
  };
  // The expected pair is version and generation. Version 1 may lack a generation, and a negative
  // one is dropped; version 2 must have one of at least 1. When both version members are present
  // format_version wins, so 1 with 2 reads as 2, although the full envelope check refuses that
  // pair.
  const Case cases[] = {
      {R"({"format":"corvelune-vault","version":1})", VaultFormatInfo{1, std::nullopt}},
      {R"({"format":"corvelune-vault","version":1,"generation":4})", VaultFormatInfo{1, 4}},
      {R"({"format":"corvelune-vault","version":1,"generation":-4})", VaultFormatInfo{1, std::nullopt}},
      {R"({"format":"corvelune-vault","version":2,"generation":9})", VaultFormatInfo{2, 9}},
      {R"({"format":"corvelune-vault","version":1,"format_version":2,"generation":9})", VaultFormatInfo{2, 9}},
      {R"({"format":"corvelune-vault","version":2,"generation":0})", std::nullopt},
      {R"({"format":"corvelune-vault","version":2})", std::nullopt},
      {R"({"format":"corvelune-vault","version":"2","generation":9})", std::nullopt},
      {R"({"format":"corvelune-vaultx","version":1})", std::nullopt},
      {R"({"format":"corvelune-vault","version":3,"generation":9})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"format":"corvelune-vault","version":1)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto info = inspect_vault_format(c.text);
    if (c.expected) {
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(*info, *c.expected);
    } else {
      ASSERT_FALSE(info);
      // Every refusal gives this one message, whether the text is broken JSON, another format or
      // an unsupported version.
      EXPECT_EQ(info.error(), "保险箱格式不可用");
    }
  }
}

TEST(ContainerDigest, HexDigest32) {
  // The SHA-256 of three bytes, written as 64 lower-case hex digits.
  EXPECT_EQ(hex_digest32(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tessaryn::vault
