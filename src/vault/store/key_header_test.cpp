/*
 * Tests the digest, the comparison with the held entry and the recording directly, then whole
 * unlocks after a master-password change, and last the key derivation cost of re-wrapped
 * envelopes. The direct tests build envelopes with header() and decrypt nothing, so made-up field
 * values are enough. The unlock tests use a fixture that keeps the vault file's text from before
 * and after the change; they put a chosen text in place and expect a refusal that leaves the files
 * as they were.
 */
#include "vault/store/key_header.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vault/store/anchors.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/rekey.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::vault {
namespace {

namespace fs = std::filesystem;

// The vault id is the same for each envelope, so they meet in one store entry, and the two
// arguments alone decide whether two digests differ. One of the version fields has to be 2, or the
// check and record functions return ok at once.
VaultFile header(std::string salt, std::string wrapped) {
  VaultFile f;
  f.format = std::string(kVaultFormatName);
  f.version = 2;
  f.format_version = 2;
  f.key_mode = KeyMode::local;
  f.vault_id = "vault-k";
  f.kdf = std::string(kKdfArgon2id);
  f.kdf_params = kCheapKdf;
  f.kdf_algorithm_version = 19;
  f.kdf_output_length = 32;
  f.salt = std::move(salt);
  f.wrapping_algorithm = std::string(kCipherXChaCha);
  f.wrapping_nonce = "bm9uY2U=";
  f.wrapped_vault_key = std::move(wrapped);
  f.wrapping_context_version = 1;
  return f;
}

TEST(KeyHeader, EveryFieldThatWrapsTheKeyChangesTheDigestAndNothingElseDoes) {
  const VaultFile base = header("c2FsdA==", "a2V5");
  const std::string digest = key_header_digest(base);
  struct Change {
    const char* what;
    void (*apply)(VaultFile&);
    bool changes;
  };
  // The last three rows are the counter-check: if the digest covered such members, a mere change
  // of the document would look like another header. In the boundary row the salt's length prefix
  // goes from 8 to 9 and the wrapped key's from 4 to 3.
  const Change changes[] = {
      {"salt", [](VaultFile& f) { f.salt = "b3RoZXI="; }, true},
      {"wrapped key", [](VaultFile& f) { f.wrapped_vault_key = "b3RoZXI="; }, true},
      {"wrapping nonce", [](VaultFile& f) { f.wrapping_nonce = "b3RoZXI="; }, true},
      {"memory cost", [](VaultFile& f) { f.kdf_params.memory_cost_kib += 8; }, true},
      {"time cost", [](VaultFile& f) { f.kdf_params.time_cost += 1; }, true},
      {"lanes", [](VaultFile& f) { f.kdf_params.parallelism += 1; }, true},
      {"key mode", [](VaultFile& f) { f.key_mode = KeyMode::remote_assisted; }, true},
      {"server share version", [](VaultFile& f) { f.server_share_version = 1; }, true},
      // Lengths are part of the text: moving a character from one field to the next is a change.
      {"field boundary", [](VaultFile& f) { f.salt += "a"; f.wrapped_vault_key.erase(0, 1); }, true},
      {"generation", [](VaultFile& f) { f.generation += 7; }, false},
      {"document", [](VaultFile& f) { f.data_ciphertext = "ZG9j"; f.data_nonce = "bg=="; }, false},
      {"updated_at", [](VaultFile& f) { f.updated_at = "2030-01-01T00:00:00+00:00"; }, false},
  };
  for (const Change& c : changes) {
    VaultFile f = base;
    c.apply(f);
    EXPECT_EQ(key_header_digest(f) != digest, c.changes) << c.what;
  }
}

TEST(KeyHeader, FitAgainstTheHeldHeader) {
  const VaultFile old_header = header("b2xk", "b2xka2V5");
  const VaultFile held_header = header("aGVsZA==", "aGVsZGtleQ==");
  const VaultFile other = header("b3RoZXI=", "b3RoZXJrZXk=");
  const HeldKeyHeader held{"vault-k", 2, key_header_digest(held_header), {key_header_digest(old_header)}};
  struct Case {
    const char* what;
    const VaultFile* file;
    std::uint64_t epoch;
    KeyHeaderFit fit;
  };
  const Case cases[] = {
      {"the held header at its epoch", &held_header, 2, KeyHeaderFit::held},
      {"the held header, epoch raised", &held_header, 3, KeyHeaderFit::newer},
      {"the held header below its epoch", &held_header, 1, KeyHeaderFit::older},
      {"another header at the same epoch", &other, 2, KeyHeaderFit::older},
      {"another header below", &other, 1, KeyHeaderFit::older},
      {"another header above", &other, 3, KeyHeaderFit::newer},
      {"a replaced header at its old epoch", &old_header, 1, KeyHeaderFit::older},
      {"a replaced header claiming a higher epoch", &old_header, 9, KeyHeaderFit::older},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_key_header(held, *c.file, c.epoch), c.fit) << c.what;
  EXPECT_EQ(fit_key_header(std::nullopt, other, 1), KeyHeaderFit::none_held);
  // A stored epoch of 0 reads as 1.
  const HeldKeyHeader at_zero{"vault-k", 0, key_header_digest(held_header), {}};
  // The zero is on the held side and is lifted to 1, equal to the file's epoch. Compared raw, 1
  // against 0 would give newer.
  EXPECT_EQ(fit_key_header(at_zero, held_header, 1), KeyHeaderFit::held);
}

TEST(KeyHeader, RecordingNeverLowersAndRemembersWhatItReplaced) {
  testing::TempDir dir;
  const DeviceStore store(fs::path(dir.path()) / "data",
                          platform::UserKeyStore(fs::path(dir.path()) / "config-home", system_random()));
  const VaultFile first = header("Zmlyc3Q=", "a2V5MQ==");
  const VaultFile second = header("c2Vjb25k", "a2V5Mg==");
  // The order sets up all that follows: this call creates the entry, the next one moves `first` to
  // the replaced list and leaves epoch 2 held.
  ASSERT_TRUE(record_key_header(store, first, 1));
  ASSERT_TRUE(record_key_header(store, second, 2));
  auto held = load_held_key_header(store, "vault-k");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->security_epoch, 2u);
  EXPECT_EQ((*held)->header_digest, key_header_digest(second));
  EXPECT_EQ((*held)->replaced, std::vector<std::string>{key_header_digest(first)});

  // Neither an older epoch nor a replaced header is recorded over it.
  ASSERT_TRUE(record_key_header(store, header("dGhpcmQ=", "a2V5Mw=="), 1));
  // This call and the one before it report ok although neither stores anything: epoch 1 is below
  // 2, and `first` is on the replaced list whatever epoch it claims. Only comparing the whole
  // entry afterwards shows that nothing moved.
  ASSERT_TRUE(record_key_header(store, first, 5));
  EXPECT_EQ(**load_held_key_header(store, "vault-k"), **held);

  const std::string refusal = "refused";
  EXPECT_TRUE(check_key_header(store, second, 2, refusal));
  EXPECT_EQ(check_key_header(store, first, 5, refusal).error(), refusal);
  // One epoch below, while this device's own re-key waits: another device's copy from just
  // before it, under the header it replaced; two below is refused all the same.
  EXPECT_TRUE(check_key_header(store, first, 1, refusal, true));
  EXPECT_FALSE(check_key_header(store, first, 1, refusal, false));
  // Without the key: only the held header itself.
  EXPECT_TRUE(check_unopened_key_header(store, second, "older", "other"));
  EXPECT_EQ(check_unopened_key_header(store, first, "older", "other").error(), "older");
  // This header was turned away when it was recorded, so it is not on the replaced list and counts
  // as unknown, not as older.
  EXPECT_EQ(check_unopened_key_header(store, header("dGhpcmQ=", "a2V5Mw=="), "older", "other").error(), "other");
  // Same header, higher epoch: only the held epoch moves, to 3. The copy at 1 is now two below,
  // and the flag no longer lets it through.
  ASSERT_TRUE(record_key_header(store, second, 3));
  EXPECT_FALSE(check_key_header(store, first, 1, refusal, true));
  // Another vault holds nothing yet.
  VaultFile elsewhere = first;
  // The digest leaves the vault id out, so this copy still has a digest from vault-k's replaced
  // list. It passes because entries are looked up by vault id.
  elsewhere.vault_id = "vault-other";
  EXPECT_TRUE(check_key_header(store, elsewhere, 1, refusal));
}

// ---- the unlock ----

// The members of an envelope that wrap the vault key.
constexpr const char* kHeaderMembers[] = {"salt", "kdf_params", "wrapping_nonce", "wrapped_vault_key"};

// Takes a vault through create, unlock, save, password change and lock, keeping the file's text
// from both sides of the change. Tests therefore start locked, on a device that already holds the
// new header.
class OldKeyHeaderAtUnlock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.create());
    ASSERT_TRUE(w.unlock());
    ASSERT_TRUE(save_vault(w.state, *w.ctx));
    before_change = read_text(w.file()).value();
    ASSERT_TRUE(change_master_password(w.state, SecretString(testing::kStrongPassword),
                                       SecretString(testing::kOtherStrongPassword), std::nullopt, *w.ctx));
    after_change = read_text(w.file()).value();
    ASSERT_TRUE(lock_vault(w.state));
  }

  // `text` in place of the vault file, with an anchor that accepts it: someone who can write the
  // vault's folder and whose copy the anchor does not stop.
  void put_in_place(const std::string& text) {
    testing::write_file_text(w.file(), text);
    auto envelope = read_vault_file(text);
    ASSERT_TRUE(envelope);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with
    // whatever is in place.
    ASSERT_TRUE(write_rollback_anchor(w.file(), *envelope, w.ctx->env));
  }

  testing::SessionWorld w;
  std::string before_change, after_change;
};

// Gives one file the wrapping of another: the listed members come from `header_from`, while the
// rest, generation and document included, stays as in `onto`.
std::string spliced(const std::string& onto, const std::string& header_from) {
  nlohmann::json file = nlohmann::json::parse(onto);
  const nlohmann::json old = nlohmann::json::parse(header_from);
  for (const char* member : kHeaderMembers) file[member] = old[member];
  return file.dump(2);
}

TEST_F(OldKeyHeaderAtUnlock, AFileUnderTheReplacedPasswordsHeaderIsRefusedAndSaysWhy) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"the old header spliced onto the newest file", spliced(after_change, before_change)},
      {"the whole file from before the change", before_change},
  };
  // The rows share one vault, so the second also shows that the first refusal left the held entry
  // in force.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_in_place(c.text);
    // The replaced password is the one that fits this header, so the exact error text matters: a
    // wrong-password error would mean that something other than the header check stopped the
    // unlock.
    auto opened = w.unlock(testing::kStrongPassword);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kOlderKeyHeaderAtUnlock);
    EXPECT_FALSE(w.has_session());
    EXPECT_EQ(read_text(w.file()), c.text) << "nothing was written";
  }
  // The newest file still opens with the new password.
  put_in_place(after_change);
  EXPECT_FALSE(w.unlock(testing::kStrongPassword));
  EXPECT_TRUE(w.unlock(testing::kOtherStrongPassword));
}

// A damaged file in place and the old file as the copy kept beside it: the unlock's put-back
// would open the old file with the replaced password, so it is not put back.
TEST_F(OldKeyHeaderAtUnlock, TheCopyBesideADamagedFileIsNotPutBackUnderTheReplacedHeader) {
  nlohmann::json damaged = nlohmann::json::parse(before_change);
  damaged["generation"] = damaged["generation"].get<std::uint64_t>() + 10;  // no longer authenticates
  const std::string damaged_text = damaged.dump(2);
  put_in_place(damaged_text);
  testing::write_file_text(w.file() + ".previous", before_change);

  // Which error comes back is left open; what counts is that no session opens and both files keep
  // their text. A put-back would show in the first comparison, since the generation in
  // `before_change` is 10 lower.
  EXPECT_FALSE(w.unlock(testing::kStrongPassword));
  EXPECT_FALSE(w.has_session());
  EXPECT_EQ(read_text(w.file()), damaged_text);
  EXPECT_EQ(read_text(w.file() + ".previous"), before_change);
}

// ---- the cost of a re-wrapped envelope ----

TEST(KeyHeaderCost, ARewrapNeverKeepsAKeyDerivationCheaperThanNewVaultsGet) {
  struct Case {
    KdfParams file, floor, expected;
  };
  // Each value is the larger of the file's and the floor's, taken separately: in the third row 64
  // and 128 give 128, 4 and 2 give 4, 1 and 2 give 2. Picking one whole set would lose either the
  // 4 or the 128.
  const Case cases[] = {
      {{64, 1, 1}, {128, 2, 1}, {128, 2, 1}},  // lower in every value: raised
      {{256, 3, 2}, {128, 2, 1}, {256, 3, 2}},  // higher: kept
      {{64, 4, 1}, {128, 2, 2}, {128, 4, 2}},  // each value on its own
  };
  const std::vector<std::uint8_t> share(kServerShareBytes, 7);
  constexpr std::string_view kDoc = R"({"vault_id":"v","records":[]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file.memory_cost_kib) + "/" + std::to_string(c.file.time_cost));
    // Two environments, because the same setting plays both roles: it fixes the cost of a newly
    // created envelope and is the floor for a re-wrap.
    testing::TestEnv old_env, new_env;
    old_env.env.new_kdf_params = c.file;
    new_env.env.new_kdf_params = c.floor;
    auto local = create_local_envelope(kDoc, bytes_of("old"), "vault-c", old_env.env).value();
    auto remote = create_remote_assisted_envelope(kDoc, bytes_of("old"), share, "vault-c", 1, old_env.env).value();
    ASSERT_EQ(local.envelope.kdf_params, c.file);

    auto rewrapped = rewrap_for_new_password(local.envelope, bytes_of("old"), bytes_of("new"), new_env.env);
    ASSERT_TRUE(rewrapped);
    EXPECT_EQ(rewrapped->envelope.kdf_params, c.expected);
    // Opening again shows that the stored cost is the one the wrapping really used; a raised
    // number beside a key still wrapped at the old cost would fail here.
    EXPECT_TRUE(open_vault_with_password(rewrapped->envelope, bytes_of("new")));

    auto remote_rewrapped =
        rewrap_remote_for_new_password(remote.envelope, bytes_of("old"), bytes_of("new"), share, new_env.env);
    ASSERT_TRUE(remote_rewrapped);
    EXPECT_EQ(remote_rewrapped->envelope.kdf_params, c.expected);
    EXPECT_TRUE(open_remote_assisted_vault(remote_rewrapped->envelope, bytes_of("new"), share));

    // No new password is given, so the old one opens the result, yet the floor applies all the
    // same.
    auto converted = convert_to_remote_assisted(local.envelope, bytes_of("old"), share, 1, kDoc, new_env.env);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->envelope.kdf_params, c.expected);
    EXPECT_TRUE(open_remote_assisted_vault(converted->envelope, bytes_of("old"), share));
  }
}

}  // namespace
}  // namespace tessaryn::vault
