/*
 * Builds what a vault benchmark needs before it times anything: a temporary folder with an
 * environment that points into it, and a large document filled from seeded random numbers.
 * make_realistic_vault starts from a new document, chooses a kind for each record and takes the
 * varying values from the small helpers, which draw from the generator passed to them. The order
 * of those draws is part of the result: adding, removing or moving one shifts what later draws
 * return for the same seed.
 */
#pragma once
// A realistic vault document for the JSON benchmarks: logins, servers and databases with urls,
// user names, passwords, notes (some Chinese), tags and field provenance. Deterministic for a
// given seed. About 800 bytes of JSON per record.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/protect.hpp"
#include "timing_support.hpp"
#include "vault/store/vault_file_io.hpp"

#include "vault/model/builtin_templates.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/model_test_support.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::vault::bench {

// A fresh temporary folder for a benchmark's vault (vaults/vault.enc), with its own user key store
// and a cheap key derivation: creating the vault is not what is measured. The caller removes it.
struct BenchFolder {
  std::string folder;
  std::string vault_path;
  // Owns the store that env.user_keys points to. It sits on the heap, so the pointer stays valid
  // when the struct is moved, but env must not be used after the struct is gone.
  std::unique_ptr<platform::UserKeyStore> keys;
  VaultEnv env;
};

inline BenchFolder make_bench_folder(const char* bench) {
  BenchFolder b;
  // mkdtemp replaces the six X characters at the end in place, so the template has to be a
  // writable string and afterwards holds the real folder name.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(bench) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) timing::die_in(bench, "mkdtemp", tmpl);
  b.folder = tmpl;
  b.vault_path = b.folder + "/vaults/vault.enc";
  b.keys = std::make_unique<platform::UserKeyStore>(b.folder + "/config");
  b.env.user_keys = b.keys.get();
  b.env.device_data_dir = b.folder + "/data";
  b.env.new_kdf_params = KdfParams{64, 1, 1};
  return b;
}

inline std::string random_password(testing::SeededRandom& rng) {
  // Leaves out l, I, O, 0 and 1. It does hold a quote and a backslash, which JSON has to escape,
  // so passwords also exercise the escaping in a writer.
  static constexpr std::string_view alphabet =
      "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%^&*()-_=+[]{};:,.<>/?\"\\";
  std::string out;
  // 14 to 25 characters.
  const auto n = 14 + rng.below(12);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(alphabet[rng.below(alphabet.size())]);
  return out;
}

inline std::string pick(testing::SeededRandom& rng, std::initializer_list<std::string_view> options) {
  // The list must not be empty, since an index is drawn from its size.
  return std::string(options.begin()[rng.below(options.size())]);
}

inline FieldSecurityMetadata provenance(testing::SeededRandom& rng, std::uint64_t i) {
  FieldSecurityMetadata m;
  // The remainders keep month and day valid with fixed digits around them. For i = 12 the month is
  // 1 + 3 = 4 and the day 12, giving 2023-04-12.
  m.created_at = "2023-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T08:30:00Z";
  // Days run from 20 to 27, which exist in every month. For i = 12 this gives month 1 + 15 % 9 = 7
  // and day 24.
  m.secret_updated_at = "2024-0" + std::to_string(1 + (i + 3) % 9) + "-2" + std::to_string(i % 8) + "T19:05:11Z";
  // About one field in four counts as imported. That branch takes a second draw, so a call uses
  // one or two numbers.
  if (rng.below(4) == 0) {
    m.imported_at = "2024-02-01T10:00:00Z";
    m.source = pick(rng, {"bitwarden_json", "keepass_xml", "csv"});
  }
  return m;
}

// `records` records over the built-in website, server and database templates.
inline VaultData make_realistic_vault(std::size_t records, std::uint64_t seed = 7) {
  testing::TestEnv t;
  t.random = testing::SeededRandom(seed);
  // Separate from t's generator, so the content does not depend on how many numbers the model
  // functions take. Seed 7 gives 218 here.
  testing::SeededRandom rng(seed * 31 + 1);
  VaultData doc = new_vault_data(t);
  // The positions rely on the order of the built-in templates, and the category indexes below on
  // theirs. The references stay valid because the loop appends to doc.records and leaves
  // doc.templates alone.
  const Template& website = doc.templates[0];
  const Template& server = doc.templates[1];
  const Template& database = doc.templates[2];
  doc.records.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    Record r = default_record(t);
    r.id = new_id(t);
    r.created_at = "2023-11-0" + std::to_string(1 + i % 9) + "T12:00:00Z";
    r.updated_at = "2024-04-1" + std::to_string(i % 10) + "T09:15:42Z";
    r.favorite = rng.below(10) == 0;
    r.view_count = rng.below(500);
    // Drawn before the kind is known, so a server record uses up this number too. The index at the
    // end keeps site names distinct.
    const std::string site = pick(rng, {"example", "shop", "mail", "bank", "cloud", "forum", "news"}) + n;
    // 0 is a server, 1 a database and the other four values a website, so about two thirds are
    // logins.
    switch (rng.below(6)) {
      case 0: {
        r.category_id = doc.categories[1].id;
        r.template_id = server.id;
        r.title = "生产服务器 " + n;
        // A braced list is evaluated left to right, which fixes the order of the draws inside it.
        // The remainders keep the host a valid address: i = 1234 gives 10.234.0.35.
        r.fields = {{"title", r.title},
                    {"provider", pick(rng, {"阿里云", "AWS", "Hetzner", "腾讯云"})},
                    {"host", "10." + std::to_string(i % 250) + ".0." + std::to_string(i % 200 + 1)},
                    {"port", "22"},
                    {"protocol", "SSH"},
                    {"username", "root"},
                    {"password", random_password(rng)},
                    {"notes", "机房: 上海\n负责人: ops-" + n}};
        r.field_security_metadata = {{"password", provenance(rng, i)}};
        break;
      }
      case 1: {
        r.category_id = doc.categories[2].id;
        r.template_id = database.id;
        r.title = site + " 数据库";
        // Host, port, database name and user recur in connection_string, so a change to one of
        // them has to be made there as well.
        r.fields = {{"title", r.title},
                    {"db_type", "PostgreSQL"},
                    {"host", "db-" + n + ".internal"},
                    {"port", "5432"},
                    {"database_name", "app_" + n},
                    {"username", "app_user"},
                    {"password", random_password(rng)},
                    {"connection_string", "postgres://app_user@db-" + n + ".internal:5432/app_" + n}};
        // Two separate calls: the dates agree because i is the same, but one field may be marked
        // as imported and the other not.
        r.field_security_metadata = {{"password", provenance(rng, i)}, {"connection_string", provenance(rng, i)}};
        break;
      }
      default: {
        r.category_id = doc.categories[0].id;
        r.template_id = website.id;
        r.title = site + (rng.below(3) == 0 ? " 账号" : " login");
        // An empty otp_note or notes stays in the record as an empty field, whereas recovery_codes
        // below is absent unless drawn.
        r.fields = {{"title", r.title},
                    {"url", "https://www." + site + ".com/account/login?next=%2Fhome"},
                    {"username", "user" + n + "@" + site + ".com"},
                    {"password", random_password(rng)},
                    {"otp_note", rng.below(2) ? "Authenticator app on phone" : ""},
                    {"notes", rng.below(3) ? "Shared with the family. 备注: 每年续费一次" : ""}};
        if (rng.below(4) == 0) r.fields["recovery_codes"] = "a1b2-c3d4\ne5f6-g7h8\ni9j0-k1l2";
        r.field_security_metadata = {{"password", provenance(rng, i)}};
        break;
      }
    }
    // Zero to three tags, drawn independently, so a record can carry the same tag twice.
    const auto tags = rng.below(4);
    for (std::uint64_t k = 0; k < tags; ++k) r.tags.push_back(pick(rng, {"work", "personal", "财务", "shared", "2fa"}));
    doc.records.push_back(std::move(r));
  }
  return doc;
}

}  // namespace tessaryn::vault::bench
