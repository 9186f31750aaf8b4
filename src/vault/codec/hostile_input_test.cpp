// Damaged inputs: seeded mutations of a document, an envelope and command bodies. Every read
// must end with a value or a well-formed error (sanitizers catch the rest); the loop is bounded
// so the test stays at a few seconds under ASan.
#include <gtest/gtest.h>

#include <cctype>

#include "json/parse_tree.hpp"
#include "vault/model/read_instances.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/document.hpp"
#include "vault/model/model_test_support.hpp"
#include "support/text.hpp"

namespace tessaryn::vault {
namespace {

using testing::SeededRandom;

using tessaryn::testing::text;

// The document the mutations start from. It fills lists, maps and optional fields of many model
// types, so that an edit can land in many different readers. The test asserts that the seed itself
// reads before mutating it, so a value added here must survive being written and read back.
std::string seed_document() {
  testing::TestEnv env;
  VaultData doc = new_vault_data(env);
  doc.templates.resize(2);
  Record r = default_record(env);
  r.id = "r1";
  // A quote and a backslash in the password force escape sequences into the text, which mutants
  // can then break in the middle.
  r.fields = {{"password", "p\"\\w"}, {"url", "https://x.example"}};
  r.field_security_metadata = {{"password", {"a", "b", "c", "d"}}};
  r.category = RecordCategory::api_key;
  r.reminder = ReminderInput{};
  r.reminder->advance_days = {7, -1};
  // The same record twice, with one id: reading does not refuse repeated ids.
  doc.records = {r, r};
  doc.recycle_bin = {default_recycle_bin_entry(env)};
  doc.reminders = {default_reminder(env)};
  doc.reminders[0].last_sent_at = "x";
  doc.drafts = {default_vault_draft(env)};
  doc.login_history = {default_login_history_entry(env)};
  doc.password_health.breach_results = {{"r1", "password", "", true, 3, "", "", "", "", ""}};
  doc.sync_metadata.field_versions = {{"/records/r1", {-5, 2, "设备"}}};
  doc.vault_version = 4;
  return text(write_vault_data_json(doc));
}

std::string seed_envelope() {
  VaultFile f;
  f.format = "tessaryn-vault";
  f.version = 2;
  f.kdf = "argon2id";
  f.kdf_params = {19456, 2, 1};
  f.salt = "c2FsdA==";
  f.key_mode = KeyMode::local;
  f.generation = 5;
  f.server_share_version = 1;
  f.data_ciphertext = "ZGF0YQ==";
  return write_vault_file_json(f);
}

// One object whose members are read one by one as each command type, whatever their key. Structs
// appear as objects and as positional arrays (reminder, draft, local), and view_count holds the
// largest u64, so a mutant with one more digit no longer fits.
constexpr std::string_view kCommandBody =
    R"({"record":{"id":"r","fields":{"a":"1"},"category":{"mnemonic":null},"reminder":[true,"t","",[1,2]],)"
    R"("view_count":18446744073709551615,"tags":["x"]},"draft":["d","s","c","t","p","t",{"k":"v"},true,[],false,)"
    R"({"enabled":false}],"settings":{"telegram_enabled":true,"local":[true,false,"interval",5,6,"/b","",true]},)"
    R"("fields":[{"key":"k","options":["a"],"sort_order":-3},[]]})";

// JSON-shaped bytes make mutants that get past the tokenizer and into the readers.
constexpr std::string_view kInteresting = "{}[]\",:-0123456789.eE+ntrufals\\u \n\xff\xc3\xa9";

// Applies 1 to 4 random edits, each to the result of the one before. The choices come from rng, so
// adding or reordering a draw changes the mutants that follow.
std::string mutate(std::string s, SeededRandom& rng) {
  const auto ops = 1 + rng.below(4);
  for (std::uint64_t k = 0; k < ops; ++k) {
    // An erase or a cut can leave s empty. Position 0 then still works for the insert, the erase
    // and the resize; only the overwrite needs its own check.
    const std::size_t at = s.empty() ? 0 : rng.below(s.size());
    const char byte = rng.below(4) == 0 ? static_cast<char>(rng.below(256)) : kInteresting[rng.below(kInteresting.size())];
    switch (rng.below(5)) {
      case 0:
        if (!s.empty()) s[at] = byte;
        break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      case 2: s.erase(at, 1 + rng.below(8)); break;
      case 3: {
        // The slice is copied out before it is put back, so up to 23 bytes of the text are
        // repeated, which can give duplicate keys or unbalanced brackets. A start equal to the
        // size gives an empty slice.
        const std::string slice = s.substr(rng.below(s.size() + 1), rng.below(24));
        s.insert(rng.below(s.size() + 1), slice);
        break;
      }
      case 4: s.resize(at); break;
    }
  }
  return s;
}

// "<message> at line L column C", L from 1.
bool positioned(const std::string& error) {
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos || at == 0) return false;
  std::size_t i = at + 9;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < error.size() && std::isdigit(static_cast<unsigned char>(error[i]))) ++i;
    return i - start;
  };
  // The zero check must come before digits(), which moves i on. The column has no such check: an
  // empty input is reported at column 0.
  if (i >= error.size() || error[i] == '0' || digits() == 0) return false;
  if (error.compare(i, 8, " column ") != 0) return false;
  i += 8;
  return digits() > 0 && i == error.size();
}

template <typename T>
void expect_text_outcome(const Result<T>& r) {
  if (!r) {
    EXPECT_TRUE(positioned(r.error())) << r.error();
  }
}

template <typename T>
void expect_tree_outcome(const Result<T>& r) {
  if (!r) {
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

// The looking and the consuming reader see the same tree: they agree.
template <typename T>
void read_both_ways(const nlohmann::json& tree) {
  auto looked = json::read_json_value<T>(tree);
  // The consuming reader gets its own copy, since the callers read the same tree again as other
  // types.
  auto consumed = json::read_json_value_consuming<T>(nlohmann::json(tree));
  expect_tree_outcome(looked);
  ASSERT_EQ(looked.has_value(), consumed.has_value());
  if (!looked) {
    EXPECT_EQ(looked.error(), consumed.error());
  }
}

TEST(HostileInput, MutatedDocumentsEnvelopesAndCommandBodies) {
  const std::string document = seed_document();
  const std::string envelope = seed_envelope();
  ASSERT_TRUE(read_vault_data_b(document));
  ASSERT_TRUE(read_vault_file(envelope));
  ASSERT_TRUE(json::parse_json_tree(kCommandBody));

  SeededRandom rng(20240501);
  int read_whole = 0;
  for (int i = 0; i < 800; ++i) {
    const std::string d = mutate(document, rng);
    auto doc = read_vault_data_b(d);
    expect_text_outcome(doc);
    expect_text_outcome(read_vault_data_a(d));
    if (auto tree = json::parse_json_tree(d)) read_both_ways<VaultData>(*tree);
    read_whole += doc.has_value();

    const std::string e = mutate(envelope, rng);
    expect_text_outcome(read_vault_file(e));
    expect_text_outcome(read_vault_draft_json(e));

    const std::string c = mutate(std::string(kCommandBody), rng);
    auto body = json::parse_json_tree(c);
    if (!body) {
      EXPECT_TRUE(positioned(body.error())) << body.error();
      continue;
    }
    if (!body->is_object()) continue;
    for (const auto& [key, value] : body->items()) {
      read_both_ways<Record>(value);
      read_both_ways<VaultDraft>(value);
      read_both_ways<NotificationSettings>(value);
      read_both_ways<BackupAutomationSettings>(value);
      read_both_ways<std::vector<TemplateField>>(value);
    }
  }
  // The mutations are mild enough that some documents still read.
  EXPECT_GT(read_whole, 0);
}

// 100000 open brackets under a key the model does not know: skipping an unknown value must neither
// refuse the depth nor run out of stack.
TEST(HostileInput, DeepUnknownValuesAndLongLists) {
  std::string deep_unknown = R"({"records":[{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
  EXPECT_TRUE(read_vault_data_a(deep_unknown));

  std::string wide = "[";
  for (int i = 0; i < 20000; ++i) wide += i ? ",{}" : "{}";
  wide += "]";
  auto drafts = read_vault_draft_json(wide);
  ASSERT_TRUE(drafts);
  EXPECT_EQ(drafts->size(), 20000u);
}

}  // namespace
}  // namespace tessaryn::vault
