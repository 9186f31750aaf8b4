/*
 * Fills a store, turns what it answers into comparable text, and then adds more rows to see how
 * they are numbered. The fill is one write transaction that stops at its first failed write. The
 * reading goes through the store's lists and then a write transaction that it ends with an error
 * on purpose, so looking changes nothing. The numbering check does commit, so it has to run after
 * the last comparison. All three lean on the same literal ids, such as "acct-1", "ch-1" and the
 * token digests, so a row added to the fill is compared only if the reading asks for it too.
 */
#pragma once
// For the tests of moving a deployment between stores: a store holding a row of every kind (as a
// deployment in use holds them), everything a store answers read back as one text to compare, and
// the check that a store's ids go on past the rows a copy brought.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "server/store/store.hpp"

namespace tessaryn::server::testing {

// The rows fill_every_kind_of_row leaves in `contents`: more than one batch of a copy.
inline constexpr std::uint64_t kFilledContents = 6;

// A 32-byte digest made of one repeated byte, so different fills cannot collide and the reading
// can rebuild the key of a token the fill stored.
inline std::vector<std::uint8_t> digest_of(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

// 200 kB of every byte value, zeros among them.
inline std::string large_envelope() {
  std::string out(200'000, '\0');
  // 131 is odd and so shares no factor with 256: each run of 256 positions passes through all byte
  // values once, starting 0, 131, 6.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 131) % 256);
  return out;
}

// The order of writes matters, because putting a file turns the current one into the previous, and
// a backup of the current file takes whatever is current at that moment. A failure ends this
// function only; the calling test goes on, with the transaction's error reported.
inline void fill_every_kind_of_row(Store& store) {
  auto st = store.in_transaction(Store::Mode::write, [](Transaction& tx) -> Status {
    // An id with a space and a slash, so that a copy which treated ids as paths or split them
    // would show.
    const std::string v = "Vault 01/Home";
    // Comes before the account's other rows: it makes the account as well as the vault.
    if (auto s = tx.ensure_vault("acct-1", v, "2026-01-01T00:00:00Z"); !s) return s;
    // The zero in the middle would cut the secret short if it were ever handled as a C string.
    // Other sealed values below carry one for the same check.
    if (auto s = tx.set_sealed_totp_secret("acct-1", std::vector<std::uint8_t>{1, 0, 3}); !s) return s;
    if (auto s = tx.set_rollout("acct-1", v, false, 2); !s) return s;
    // Put first, backed up as b1, then pushed to previous by the small file. The large bytes thus
    // serve two rows, the previous file and the backup, but count once in `contents`.
    if (auto s = tx.put_file("acct-1", v, {large_envelope(), "h-large", "t1", "u1", 1}); !s) return s;
    if (auto s = tx.add_current_as_backup("acct-1", v, "b1", "c1", true); !s) return s;
    // The explicit length is needed: the literal starts with a zero byte, and without the 3 the
    // string would be empty.
    if (auto s = tx.put_file("acct-1", v, {std::string("\0\xff\x01", 3), "h-small", "t2", "u2", 2}); !s) return s;
    // Bytes that no vault file ever held, so this content is reached through a backup alone.
    if (auto s = tx.add_backup("acct-1", v, {"b2", {"backup only", "h-b2", "t9", "u9", 9}, "c2", false}); !s) return s;
    for (const char* op : {"op-1", "op-2"})
      if (auto s = tx.add_operation_id("acct-1", v, op); !s) return s;
    // Three files through a second vault: the first one's bytes go, two stay.
    if (auto s = tx.ensure_vault("acct-1", "w", "2026-01-01T00:00:00Z"); !s) return s;
    // The three share the hash "h-w" but not their bytes, so contents matched by hash alone would
    // read back wrong. The sum for kFilledContents is large, small, b2's own, w2, w3 and x1, which
    // makes 6; b1 and b3 reuse bytes already there.
    for (std::uint64_t g = 1; g <= 3; ++g)
      if (auto s = tx.put_file("acct-1", "w", {"w" + std::to_string(g), "h-w", "t", "u", g}); !s) return s;
    if (auto s = tx.ensure_vault("acct-2", "x", "2026-01-02T00:00:00Z"); !s) return s;
    if (auto s = tx.put_file("acct-2", "x", {"x1", "h-x1", "tx", "ux", 7}); !s) return s;
    // Shares x1 with the vault's current file. The numbering check later replaces that file and
    // expects this backup to keep x1.
    if (auto s = tx.add_current_as_backup("acct-2", "x", "b3", "c3", false); !s) return s;

    StoredDevice laptop{"dev-1", "Laptop", "a2V5", "linux", "T14", "1.0", "2026-01-01T00:00:00Z",
                        std::string("2026-01-05T00:00:00Z"), false, "198.51.100.7"};
    // Has no last-seen time, where the laptop has one, so both a null and a value pass through
    // that column.
    StoredDevice phone{"dev-2", "Phone", "a2V6", "android", "", "", "2026-01-02T00:00:00Z", std::nullopt, false, ""};
    if (auto s = tx.put_device("acct-1", v, laptop); !s) return s;
    if (auto s = tx.put_device("acct-1", v, phone); !s) return s;
    // Revoked by its own call after being stored as not revoked, the state a used deployment would
    // hold.
    if (auto s = tx.set_device_revoked("acct-1", v, "dev-2"); !s) return s;
    if (auto s = tx.put_device("acct-2", "x", {"dev-3", "Desk", "a2V7", "linux", "", "", "t", std::nullopt, false, ""});
        !s)
      return s;
    // One token bound to a device and one backup token with no device. The reading looks tokens up
    // by digest fills 1 and 2, so a third would need adding to its loop.
    if (auto s = tx.add_token(digest_of(1), {"acct-1", v, "dev-1", false}); !s) return s;
    if (auto s = tx.add_token(digest_of(2), {"acct-1", v, "", true}); !s) return s;

    // This request has its optional times set; `bare` below sets neither handled_ms nor
    // recovery_available_ms, so a copy that turned null into 0 would be caught.
    StoredAuthorization full;
    full.request_id = "req-1";
    full.secret_digest = digest_of(3);
    full.matching_number = "42";
    full.choices = {"17", "42", "93"};
    full.account_id = "acct-1";
    full.vault_id = v;
    full.device_id = "dev-9";
    full.device_public_key = "a2V4";
    full.device_name = "New";
    full.platform = "linux";
    full.device_model = "X1";
    full.app_version = "1.1";
    full.public_ip = "203.0.113.9";
    full.status = "cooling_down";
    full.created_ms = 1000;
    full.expires_ms = 2000;
    full.handled_ms = 1500;
    full.sealed_tokens = {5, 0, 5};
    full.recovery_method = "delayed_48h";
    full.recovery_available_ms = 9000;
    full.sealed_recovery_code = {6, 6};
    if (auto s = tx.put_authorization(full); !s) return s;
    StoredAuthorization bare;
    bare.request_id = "req-2";
    bare.account_id = "acct-1";
    bare.vault_id = v;
    bare.status = "waiting_for_trusted_device";
    if (auto s = tx.put_authorization(bare); !s) return s;

    if (auto s = tx.put_challenge("ch-1", {"acct-1", v, "dev-1", {0, 1, 2}, 5000}); !s) return s;
    // Uses up step 100, so the reading's second try at the same step gets its answer from this
    // row. The call returns a value and not a plain Status, hence the error is wrapped anew.
    if (auto s = tx.accept_code_step("acct-1", "vault_get", 100, 0); !s) return fail(s.error());
    if (auto s = tx.set_rate_window("account:acct-1", {1000, 3}); !s) return s;
    if (auto s = tx.set_rate_window("address:198.51.100.7", {2000, 1}); !s) return s;
    // Given to acct-2 only, so the reading meets an account with a remote vault and one without.
    if (auto s = tx.put_remote_vault({"acct-2", "x", {9, 0, 9}, 2, "2026-01-03T00:00:00Z"}); !s) return s;
    if (auto s = tx.set_sealed_recovery_chat("acct-1", v, std::vector<std::uint8_t>{4, 0, 4}); !s) return s;
    // "gone" is not an account in this store: audit rows must be copied even when no account
    // matches them. The leading 0 stands where the store puts its own seq.
    for (const auto& [event, account] : {std::pair{"release", "acct-2"}, {"revoke", "gone"}, {"approve", "acct-1"}})
      if (auto s = tx.add_audit({0, 1'700'000'000'000, event, "ok", account, "v", "dev", "127.0.0.1", "d"}); !s)
        return s;
    // The check a server wrote under the deployment's key, which a moved deployment must keep.
    return tx.put_server_key_check(std::vector<std::uint8_t>{0x4b, 0, 0xff, 0x43});
  });
  ASSERT_TRUE(st) << st.error();
}

// Base64 keeps zero and non-text bytes visible in the compared text: {1, 0, 3} becomes AQAD.
inline std::string blob_text(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}
// A missing file prints as "none" and an empty one still prints its brackets, so the two cannot be
// confused.
inline std::string file_text(const std::optional<StoredFile>& f) {
  if (!f) return "none";
  return fmt::format("[{} {} {} {} {}]", base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(f->bytes.data()),
                                                                  f->bytes.size())),
                     f->sha256_hash, f->version_tag, f->updated_at, f->generation);
}

// Everything the store answers of the rows fill_every_kind_of_row writes, as one text: equal texts
// mean the handlers and the operator would see the same deployment.
inline std::string everything_read(Store& store) {
  std::string out;
  auto accounts = store.list_accounts();
  auto vaults = store.list_vaults("");
  auto devices = store.list_devices("");
  EXPECT_TRUE(accounts && vaults && devices);
  // EXPECT does not stop the function, so this return is what keeps the loops from reading a
  // failed result.
  if (!accounts || !vaults || !devices) return "unreadable";
  for (const AccountSummary& a : *accounts) out += fmt::format("account {} {} {} {}\n", a.account_id, a.created_at, a.vaults, a.devices);
  for (const VaultSummary& v : *vaults)
    out += fmt::format("vault {} {} {} {} {} {}\n", v.account_id, v.vault_id, v.generation, v.size_bytes, v.updated_at,
                       v.backups);
  for (const DeviceSummary& d : *devices)
    out += fmt::format("device {} {} {} {} {} {}\n", d.account_id, d.device_id, d.device_name, d.platform,
                       d.last_seen_at, d.revoked);
  // The error the reading ends with on purpose. Any other text at the end means that a read failed
  // partway.
  static constexpr std::string_view kLookOnly = "only looked";
  // A write transaction rolled back: taking a challenge and accepting a step are looks that write.
  auto st = store.in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
    // Walks the accounts listed above, then the vaults of each, so rows are found by the same ids
    // a handler would pass.
    for (const AccountSummary& a : *accounts) {
      auto secret = tx.sealed_totp_secret(a.account_id);
      auto ids = tx.vault_ids(a.account_id);
      auto current = tx.current_files(a.account_id);
      auto remote = tx.remote_vault(a.account_id);
      if (!secret || !ids || !current || !remote) return fail("unreadable account");
      out += fmt::format("secret {} {}\n", a.account_id, blob_text(*secret));
      for (const auto& [id, file] : *current) out += fmt::format("current {} {}\n", id, file_text(file));
      if (*remote)
        out += fmt::format("remote {} {} {} {}\n", (*remote)->vault_id, blob_text((*remote)->sealed_share),
                           (*remote)->share_version, (*remote)->created_at);
      for (const std::string& vault_id : *ids) {
        auto vault = tx.vault(a.account_id, vault_id);
        auto ops = tx.operation_ids(a.account_id, vault_id);
        auto backups = tx.backups(a.account_id, vault_id);
        auto devs = tx.devices(a.account_id, vault_id);
        auto requests = tx.authorizations(a.account_id, vault_id);
        auto chat = tx.sealed_recovery_chat(a.account_id, vault_id);
        // Two different misses: `!vault` is a failed read, `!*vault` a vault that is listed but
        // has no row. Either one ends the reading.
        if (!vault || !*vault || !ops || !backups || !devs || !requests || !chat) return fail("unreadable vault");
        out += fmt::format("in {} {}: {} {} {} {}\n", a.account_id, vault_id, file_text((*vault)->current),
                           file_text((*vault)->previous), (*vault)->schema_v1_enabled, (*vault)->required_schema);
        for (const std::string& op : *ops) out += "op " + op + "\n";
        for (const StoredBackup& b : *backups) {
          // Each backup is read from the list and again by its id, and both files go into the
          // line, so a copy that broke one of the two ways would differ.
          auto one = tx.backup(a.account_id, vault_id, b.id);
          if (!one || !*one) return fail("unreadable backup");
          out += fmt::format("backup {} {} {} {} {}\n", b.id, file_text(b.file), b.created_at, b.schema_rollout_waiting,
                             file_text((*one)->file));
        }
        for (const StoredDevice& d : *devs)
          out += fmt::format("dev {} {} {} {} {} {} {} {} {} {}\n", d.device_id, d.device_name, d.device_public_key,
                             d.platform, d.device_model, d.app_version, d.created_at, d.last_seen_at.value_or("null"),
                             d.revoked, d.last_public_ip);
        for (const StoredAuthorization& r : *requests) {
          auto one = tx.authorization(r.request_id);
          if (!one || !*one) return fail("unreadable request");
          // Prints the request found by id; the list entry supplies only that id. An unset time
          // prints as -1, so `full` shows delayed_48h/9000 while `bare` ends that field in /-1.
          const StoredAuthorization& q = **one;
          out += fmt::format("request {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n", q.request_id,
                             blob_text(q.secret_digest), q.matching_number, fmt::join(q.choices, ","), q.account_id,
                             q.vault_id, q.device_id, q.device_public_key, q.device_name, q.platform, q.device_model,
                             q.app_version, q.public_ip, q.status, q.created_ms, q.expires_ms,
                             q.handled_ms.value_or(-1), blob_text(q.sealed_tokens),
                             q.recovery_method + "/" + std::to_string(q.recovery_available_ms.value_or(-1)),
                             blob_text(q.sealed_recovery_code));
        }
        out += fmt::format("chat {}\n", blob_text(*chat));
      }
    }
    for (std::uint8_t fill : {1, 2}) {
      auto token = tx.token(digest_of(fill));
      if (!token) return fail(token.error());
      // An absent token adds no line. That is not an error here, because targets holding a single
      // row are read with this function too.
      if (*token)
        out += fmt::format("token {} {} {} {} {}\n", fill, (*token)->account_id, (*token)->vault_id,
                           (*token)->device_id, (*token)->backup);
    }
    // Taking a challenge removes it. The source is read before it is copied, so without the
    // rollback the copy would lack this row.
    auto challenge = tx.take_challenge("ch-1");
    if (!challenge) return fail(challenge.error());
    if (*challenge)
      out += fmt::format("challenge {} {} {} {} {}\n", (*challenge)->account_id, (*challenge)->vault_id,
                         (*challenge)->device_id, blob_text((*challenge)->bytes), (*challenge)->expires_ms);
    // The fill already passed step 100, so a target that lost the row would call it fresh and its
    // text would differ.
    auto fresh = tx.accept_code_step("acct-1", "vault_get", 100, 0);
    if (!fresh) return fail(fresh.error());
    out += fmt::format("step 100 fresh {}\n", *fresh);
    for (const char* key : {"account:acct-1", "address:198.51.100.7"}) {
      auto window = tx.rate_window(key);
      if (!window) return fail(window.error());
      if (*window) out += fmt::format("window {} {} {}\n", key, (*window)->window_start_ms, (*window)->failures);
    }
    auto key_check = tx.server_key_check();
    if (!key_check) return fail(key_check.error());
    out += fmt::format("key check {}\n", blob_text(*key_check));
    // The limit of 100 leaves ample room for the fill's three entries; entries beyond it would go
    // uncompared. Printing seq means a copy must keep the old numbers and not hand out new ones.
    auto audit = tx.audit_entries("", 100);
    if (!audit) return fail(audit.error());
    for (const AuditEntry& e : *audit)
      out += fmt::format("audit {} {} {} {} {} {} {} {} {}\n", e.seq, e.at_ms, e.event, e.outcome, e.account_id,
                         e.vault_id, e.device_id, e.client_address, e.detail);
    // Reached only when all the reads worked. Returning an error is what makes the store undo the
    // taken challenge and the tried step.
    return fail(std::string(kLookOnly));
  });
  // A read that failed midway returns its own error, which is reported here, beside the shortened
  // text.
  EXPECT_EQ(st.error(), kLookOnly);
  return out;
}

// New rows in a store that took a copy come after the copied ones, and new bytes take ids of their
// own.
inline void expect_numbering_goes_on(Store& store) {
  // The store must already hold the fill's rows, and the call works once per store: its new ids
  // are fixed and the transaction commits.
  const std::string v = "Vault 01/Home";
  auto st = store.in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
    // The newest entry, noted before the new one is added, to compare their numbers below.
    auto before = tx.audit_entries("", 1);
    if (!before) return fail(before.error());
    // Backs up the vault's current file, the three bytes put second by the fill, so the new backup
    // points at contents that came with the copy.
    if (auto s = tx.add_current_as_backup("acct-1", v, "b-new", "c-new", false); !s) return s;
    if (auto s = tx.add_audit({0, 5, "register", "ok", "acct-1", v, "", "127.0.0.1", ""}); !s) return s;
    // x1 moves to previous, while b3 still refers to it. Were x2 given the id of a copied content,
    // one of the reads below would return the wrong bytes.
    if (auto s = tx.put_file("acct-2", "x", {"x2", "h-x2", "tx2", "ux2", 8}); !s) return s;
    if (auto s = tx.ensure_vault("acct-1", "new", "now"); !s) return s;
    if (auto s = tx.put_file("acct-1", "new", {"n1", "h-n1", "tn", "un", 1}); !s) return s;
    if (auto s = tx.put_device("acct-1", v, {"dev-new", "N", "a2V8", "linux", "", "", "t", std::nullopt, false, ""}); !s)
      return s;
    if (auto s = tx.add_operation_id("acct-1", v, "op-new"); !s) return s;
    StoredAuthorization later;
    later.request_id = "req-new";
    later.account_id = "acct-1";
    later.vault_id = v;
    later.status = "waiting_for_trusted_device";
    if (auto s = tx.put_authorization(later); !s) return s;

    // Read inside the same transaction, which sees its own writes before they are committed.
    auto backups = tx.backups("acct-1", v);
    auto audit = tx.audit_entries("", 1);
    auto x = tx.vault("acct-2", "x");
    auto fresh = tx.vault("acct-1", "new");
    auto backup_x = tx.backup("acct-2", "x", "b3");
    auto devs = tx.devices("acct-1", v);
    auto ops = tx.operation_ids("acct-1", v);
    auto requests = tx.authorizations("acct-1", v);
    if (!backups || !audit || !x || !fresh || !backup_x || !devs || !ops || !requests) return fail("unreadable");
    // Backups, devices, operation ids and requests list the newest last, while the audit lists it
    // first. Numbering that started over would place the new row among the copied ones, or clash
    // with one.
    EXPECT_EQ(backups->back().id, "b-new");
    EXPECT_EQ(backups->back().file.bytes, std::string("\0\xff\x01", 3));
    EXPECT_EQ(audit->front().event, "register");
    // Compared with the entry noted at the start, so the copied numbers must have moved the
    // target's counter forward.
    EXPECT_GT(audit->front().seq, before->front().seq);
    EXPECT_EQ((*x)->current->bytes, "x2");
    EXPECT_EQ((*x)->previous->bytes, "x1");
    EXPECT_EQ((*fresh)->current->bytes, "n1");
    EXPECT_EQ((*backup_x)->file.bytes, "x1");
    EXPECT_EQ(devs->back().device_id, "dev-new");
    EXPECT_EQ(ops->back(), "op-new");
    EXPECT_EQ(requests->back().request_id, "req-new");
    return ok();
  });
  EXPECT_TRUE(st) << st.error();
}

}  // namespace tessaryn::server::testing
