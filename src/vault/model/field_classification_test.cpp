/*
 * Exercises field classification, the account-field lookup, metadata stamping and the filter for
 * exposure ignore rules. Several tests run a table of cases through one function and print the
 * case on failure, so a broken rule can be traced to its row. Many rows come in near-identical
 * pairs that differ in one property, which shows which rule decided. Changing the order of the
 * rules in the classifier or the lookup should therefore be checked against these tables first.
 */
#include "vault/model/field_classification.hpp"

#include <gtest/gtest.h>

#include "vault/model/model_test_support.hpp"

namespace tessaryn::vault {
namespace {

using testing::field;
using Kind = SensitiveFieldKind;

// The two "pin" rows differ only in the sensitive flag, which is the last thing asked, so neither
// key, label nor type may match a keyword there. The two "notes" rows likewise differ only in the
// letter case of the type.
TEST(ClassifySensitiveField, KeywordGroupsInOrderThenTypeThenFlag) {
  const struct {
    TemplateField f;
    Kind kind;
  } cases[] = {
      {field("totp_secret", "验证器"), Kind::OtpSecret},  // before the generic "secret"
      {field("private_key_password", "Key"), Kind::PrivateKey},  // before "password"
      {field("recovery_email", "恢复邮箱", "email"), Kind::RecoveryCode},  // any "recovery"
      {field("note", "WiFi 密码", "text", false), Kind::Password},
      {field("notes", "备注", "password"), Kind::Password},  // the type alone decides
      {field("notes", "备注", "Password"), Kind::NotSensitive},  // the type is compared as stored
      {field("pin", "PIN", "text", true), Kind::OtherSensitive},
      {field("pin", "PIN", "text", false), Kind::NotSensitive},
      {field("seed", "Seed Phrase"), Kind::Mnemonic},  // the label is lowered too
      {field("cvc2", "安全码"), Kind::PaymentCard},
      {field("passport", "证件号码"), Kind::IdentityDocument},
      {field("client", "Client_Secret"), Kind::ApiSecret},
      {field("wallet", "私钥"), Kind::PrivateKey},
      {field("PASSPHRASE", ""), Kind::Password},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_sensitive_field(c.f), c.kind) << c.f.key << " " << c.f.label;
}

// The key "mail" is not a listed account key, so in those rows the label and the type decide.
// "users" fails because keys are compared whole, not by a prefix such as "user".
TEST(IsUsernameField, KeysTrimmedAndLoweredLabelsByType) {
  const struct {
    TemplateField f;
    bool username;
  } cases[] = {
      {field(" Email ", "", "textarea"), true},  // a listed key whatever its type
      {field("LOGIN_ID", "x", "number"), true},
      {field("mail", "联系邮箱", "text"), false},
      {field("mail", "账号邮箱", "text"), true},
      {field("mail", "  E-Mail 地址 ", "email"), true},
      {field("mail", "E-Mail", "textarea"), false},  // labels count only for url, text and email
      {field("contact", "用户名", "url"), true},
      {field("users", "", "text"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_username_field(c.f), c.username) << c.f.key << " " << c.f.label;
}

TEST(FindUsernameField, RecordKeysThenTemplateFieldsThenFallbacks) {
  // Neither key is a well-known account key, so a record holding only these gets past the key
  // lookup and reaches the template fields.
  const std::vector<TemplateField> with_mail = {field("mail", "账号邮箱"), field("handle", "用户名")};
  const struct {
    const char* what;
    // The map has no order of its own, so the preference for "login" over "account" comes from the
    // list of account keys.
    FieldMap values;
    std::vector<TemplateField> fields;
    KeyedValue expected;
  } cases[] = {
      {"blank username gives the e-mail", {{"username", "   "}, {"email", " a@b.c "}}, {}, {"email", " a@b.c "}},
      {"listed keys in their order", {{"account", "acc"}, {"login", "lg"}}, {}, {"login", "lg"}},
      {"first filled template field", {{"mail", " "}, {"handle", "h"}}, with_mail, {"handle", "h"}},
      {"no value: the first one, empty", {{"other", "x"}}, with_mail, {"mail", ""}},
      {"no fields at all", {}, with_mail, {"mail", ""}},
      {"nothing", {}, {field("title", "标题")}, {"username", ""}},
  };
  for (const auto& c : cases) {
    Record r;
    r.fields = c.values;
    EXPECT_EQ(find_username_field(r, c.fields), c.expected) << c.what;
  }
}

TEST(StampFieldSecurityMetadata, StampsEveryFilledSecretAndNothingElse) {
  // Only "password" and "api" should be stamped: a single blank is still a non-empty value, "pin"
  // has no entry in the record, "note" is not a secret, and "empty" holds an empty text.
  testing::OneRecordVault v("website",
                            {field("password", "密码", "password"), field("api", "API Secret"), field("pin", "PIN", "text", true),
                             field("note", "备注"), field("empty", "密码")},
                            {{"password", " "}, {"api", "k"}, {"note", "n"}, {"empty", ""}});
  Record& r = v.record();
  // An older entry is planted so that the comparison below fails if any of its times or its source
  // survives the stamping.
  r.field_security_metadata["api"] = {"old", "old", "", "manual"};
  stamp_field_security_metadata(v.vault.templates, r, "2025-01-01T00:00:00Z", "import", "2024-12-31T00:00:00Z");
  const FieldSecurityMetadata stamped{"2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", "2024-12-31T00:00:00Z",
                                             "import"};
  // Comparing the whole map also catches entries that should not have been added.
  EXPECT_EQ(r.field_security_metadata,
            (std::unordered_map<std::string, FieldSecurityMetadata>{{"password", stamped}, {"api", stamped}}));

  r.template_id = "gone";  // no template: nothing changes
  r.field_security_metadata.clear();
  stamp_field_security_metadata(v.vault.templates, r, "t", "manual");
  EXPECT_TRUE(r.field_security_metadata.empty());
}

TEST(ChangedUsernameFields, YieldsChangedAccountFieldsInTemplateOrder) {
  const std::vector<TemplateField> fields = {field("email", "邮箱"), field("password", "密码", "password"),
                                                    field("username", "用户名"), field("login", "登录")};
  Record stored;
  stored.fields = {{"email", "a@x"}, {"username", "u"}, {"login", "l"}};
  // "password" changes but names no account, and "login" is equal on both sides, so neither is
  // reported. The missing "username" reads as empty against the stored "u" and counts as a change.
  const FieldMap incoming = {{"email", "b@x"}, {"password", "new"}, {"login", "l"}};  // username removed
  TemplateFieldCursor cursor{fields};
  std::vector<std::string> keys;
  while (auto key = next_changed_username_field(cursor, stored, incoming)) keys.push_back(*key);
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "username"}));
  // A cursor that has reached the end stays there, so asking again gives none instead of starting
  // over.
  EXPECT_FALSE(next_changed_username_field(cursor, stored, incoming));
}

TEST(KeepUnrelatedExposureIgnoreRule, DropsOnlyTheFieldsFourExposureRules) {
  // Each type is tried on the matching field, on another field of the same record, and on the same
  // field key in another record; only the first may be dropped.
  for (const char* type : {"account_in_breach", "stealer_log_domain_match", "account_in_password_breach",
                           "account_and_domain_correlated"}) {
    EXPECT_FALSE(keep_unrelated_exposure_ignore_rule("r", "email", {"r", "email", type})) << type;
    EXPECT_TRUE(keep_unrelated_exposure_ignore_rule("r", "email", {"r", "login", type})) << type;
    EXPECT_TRUE(keep_unrelated_exposure_ignore_rule("r", "email", {"s", "email", type})) << type;
  }
  // Record and field both match here, so the rule's type alone is what keeps it.
  EXPECT_TRUE(keep_unrelated_exposure_ignore_rule("r", "email", {"r", "email", "weak_password"}));
}

}  // namespace
}  // namespace tessaryn::vault
