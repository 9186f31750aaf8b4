/*
 * Runs the transport check and both vault installs against real files in a temporary world, and
 * pins the error text for each refusal. A case builds a candidate from the world's own vault,
 * takes a snapshot, installs, then compares the file, its anchor and the session's envelope with
 * that snapshot. Candidates have to be built before the snapshot or the failing file operations
 * are set up, so that only the install itself can account for a difference. Installs leave the
 * session alone, which is why its envelope still stands for the replaced version afterwards.
 */
#include "sync/install.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "common/encoding.hpp"
#include "sync/sync_test_support.hpp"
#include "support/files.hpp"
#include "vault/store/anchors.hpp"

namespace tessaryn::sync {
namespace {

using vault::VaultSession;

std::span<const std::uint8_t> install_bytes(const std::string& text) { return text_bytes(text); }

// The state a refused install must leave alone.
struct InstallSnapshot {
  std::string file;
  std::string anchor;
  // The envelope held in memory, compared along with the two files: a refused install must not
  // reach the open session either.
  vault::VaultFile session_file;
  bool operator==(const InstallSnapshot&) const = default;
};

// A sync world with the two installs behind one call, so a case can run the same bytes through
// both.
struct InstallWorld : SyncWorld {
  std::string anchor_path() { return vault::rollback_anchor_path(file(), vault_id()); }
  InstallSnapshot snapshot() {
    InstallSnapshot s{read_file_text(file()), read_file_text(anchor_path()), {}};
    with_session([&](VaultSession& v) { s.session_file = v.file; });
    return s;
  }
  vault::VaultFile current() { return snapshot().session_file; }
  // A copy taken inside the session callback, so the key can be used after the callback has
  // returned.
  SecretBytes key() {
    SecretBytes k;
    with_session([&](VaultSession& v) { k = v.vault_key.bytes_copy(); });
    return k;
  }
  // The world's own vault with one more deleted template type, sealed again as text; the local
  // file is not replaced by it.
  std::string newer_text() {
    return sealed_copy_text([](vault::VaultData& d) { d.deleted_system_template_types.push_back("来自别处"); });
  }
  // `older` picks the entry point: true takes a chosen backup, false refuses a generation below
  // the session's. `k` owns the key bytes while the install reads its span.
  Result<CheckedCandidate> install(const std::string& bytes, bool older) {
    const auto k = key();
    const auto target = InstallTarget::vault_file;
    return older ? install_server_vault(file(), install_bytes(bytes), current(), k.span(), target, *ctx)
                 : install_current_server_vault(file(), install_bytes(bytes), current(), k.span(), target, *ctx);
  }
};

// A download whose size and hash agree with its bytes, so a row that changes one field breaks just
// that check.
ServerEncryptedVaultDownload download_of(const std::string& bytes) {
  ServerEncryptedVaultDownload d;
  d.ciphertext_base64 = base64_encode(text_bytes(bytes));
  d.sha256_hash = vault::hex_digest32(text_bytes(bytes));
  d.size_bytes = static_cast<std::int64_t>(bytes.size());
  d.version_tag = "v1";
  return d;
}

TEST(ServerCiphertext, TransportChecks) {
  const std::string body = R"({"format":"x"})";
  struct Row {
    const char* name;
    std::function<void(ServerEncryptedVaultDownload&)> change;
    std::string_view error;  // empty: accepted
  };
  // The body is 14 bytes, so "size + 1" announces 15 and is refused although text and hash are
  // intact. "other hash" swaps the first digit for a different one whatever it was, and "short
  // hash" leaves 63 digits.
  const Row rows[] = {
      {"as sent", [](auto&) {}, ""},
      {"white space around the text", [](auto& d) { d.ciphertext_base64 = "\n " + d.ciphertext_base64 + " \n"; }, ""},
      {"upper-case hash", [](auto& d) { for (char& c : d.sha256_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }, ""},
      {"not Base64", [](auto& d) { d.ciphertext_base64 = "%%%"; }, kCiphertextNotBase64},
      {"size + 1", [](auto& d) { d.size_bytes += 1; }, kCiphertextSizeMismatch},
      {"negative size", [](auto& d) { d.size_bytes = -1; }, kCiphertextSizeMismatch},
      {"other hash", [](auto& d) { d.sha256_hash[0] = d.sha256_hash[0] == '0' ? '1' : '0'; }, kCiphertextHashMismatch},
      {"short hash", [](auto& d) { d.sha256_hash.pop_back(); }, kCiphertextHashMismatch},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto d = download_of(body);
    row.change(d);
    auto got = verify_server_ciphertext(d);
    if (row.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), body);
      // Holds for the upper-case row too: the digest returned is worked out from the bytes, not
      // copied from the download.
      EXPECT_EQ(got->digest, vault::hex_digest32(text_bytes(body)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
    }
  }
}

TEST(ServerVaultInstall, InstallsANewerVersionWithItsAnchor) {
  InstallWorld w;
  const std::string newer = w.newer_text();
  const std::string before = read_file_text(w.file());
  auto got = w.install(newer, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file_text(w.file()), newer);
  EXPECT_EQ(read_file_text(vault::previous_file_path(w.file())), before);
  EXPECT_EQ(got->data.deleted_system_template_types.back(), "来自别处");
  // `current()` still gives the replaced envelope here, because the install does not update the
  // session.
  EXPECT_GT(got->file.generation, w.current().generation);
  // The anchor follows: the installed file passes, the one before it is a rollback now.
  EXPECT_TRUE(vault::verify_rollback_anchor(w.file(), got->file, w.ctx->env));
  EXPECT_FALSE(vault::verify_rollback_anchor(w.file(), w.current(), w.ctx->env));
  EXPECT_FALSE(tessaryn::vault::testing::has_temp_file(std::filesystem::path(w.file()).parent_path().string()));
}

TEST(ServerVaultInstall, BadCandidatesChangeNothing) {
  using Edit = std::function<std::string(InstallWorld&)>;
  // Edits the envelope of a newer copy without sealing it again, so the generation cannot be what
  // gets the candidate refused.
  const auto edited = [](std::function<void(vault::VaultFile&)> edit) -> Edit {
    return [edit](InstallWorld& w) {
      auto f = *vault::read_vault_file(w.newer_text());
      edit(f);
      const WipedString t = vault::write_vault_file_text(f);
      return std::string(t.data(), t.size());
    };
  };
  struct Row {
    const char* name;
    Edit candidate;
    bool older_allowed;
  };
  const Row rows[] = {
      {"another vault id", edited([](vault::VaultFile& f) { f.vault_id = "other-vault"; }), true},
      {"another key mode", edited([](vault::VaultFile& f) { f.key_mode = vault::KeyMode::remote_assisted; }), true},
      {"undecryptable", edited([](vault::VaultFile& f) { f.data_ciphertext[5] = f.data_ciphertext[5] == 'A' ? 'B' : 'A'; }),
       true},
      {"not an envelope", [](InstallWorld&) { return std::string("{\"format\":1}"); }, true},
      {"another vault's file", [](InstallWorld&) {
         InstallWorld other;
         return read_file_text(other.file());
       }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InstallWorld w;
    const std::string bytes = row.candidate(w);
    const auto before = w.snapshot();
    // Both entry points must refuse: permission to go back a generation does not relax the checks
    // on id, key mode or decryption.
    for (bool older : {false, row.older_allowed}) {
      auto got = w.install(bytes, older);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), kCandidateRejected);
      EXPECT_EQ(w.snapshot(), before);
    }
  }
}

TEST(ServerVaultInstall, AnOlderGenerationIsOnlyTakenAsABackup) {
  InstallWorld w;
  const std::string older = read_file_text(w.file());
  // Saving another entry moves the local vault past the copy held in `older`.
  w.add("再写一条");
  const auto before = w.snapshot();
  auto refused = w.install(older, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCandidateRejected);
  EXPECT_EQ(w.snapshot(), before);

  auto taken = w.install(older, true);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(read_file_text(w.file()), older);
  // The anchor has to move back with the file, or the backup just installed would itself count as
  // a rollback.
  EXPECT_TRUE(vault::verify_rollback_anchor(w.file(), taken->file, w.ctx->env));
}

TEST(ServerVaultInstall, AFailedAnchorPutsTheOriginalBack) {
  InstallWorld w;
  const std::string newer = w.newer_text();
  const auto before = w.snapshot();
  // One failure hits the anchor write of the install; the anchor write that goes with putting the
  // original back then succeeds, so the error names the update and not the restore.
  FailingAnchorOps ops(1);
  // The context keeps a plain pointer, so `ops` must live through the install and the anchor check
  // below.
  w.ctx->env.files = &ops;
  auto got = w.install(newer, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kAnchorUpdateFailed);
  EXPECT_EQ(read_file_text(w.file()), before.file);
  EXPECT_TRUE(vault::verify_rollback_anchor(w.file(), before.session_file, w.ctx->env));
}

TEST(ServerVaultInstall, AnAnchorThatNeverFollowsIsReported) {
  InstallWorld w;
  const std::string newer = w.newer_text();
  const auto before = w.snapshot();
  // With two failures the anchor write during the restore fails as well, and that later error is
  // the one reported.
  FailingAnchorOps ops(2);
  w.ctx->env.files = &ops;
  auto got = w.install(newer, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kRestoreAnchorFailed);
  // The original is back in place and its old anchor still describes it.
  EXPECT_EQ(read_file_text(w.file()), before.file);
  // Compared as text, since no anchor write got through.
  EXPECT_EQ(read_file_text(w.anchor_path()), before.anchor);
}

}  // namespace
}  // namespace tessaryn::sync
