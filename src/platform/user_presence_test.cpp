/*
 * Drives PamUserPresence with scripted prompts and counting checkers, so that the resulting error
 * and the number of password checks can be compared without a desktop or PAM. The last test
 * instead calls pam_check_current_user against the machine's own PAM configuration and expects
 * refusals.
 */
#include "platform/user_presence.hpp"

#include <gtest/gtest.h>

namespace tessaryn::platform {
namespace {

using Outcome = PasswordPromptResult::Outcome;

// "" for success, else the error text.
std::string text(const Status& st) { return st ? std::string() : st.error(); }

// The lambda captures the string_view, not a copy of its text, so the typed text must outlive the
// prompt; the literals in the cases below do.
PasswordPrompt answering(Outcome outcome, std::string_view password = {}) {
  return [=](std::string_view, std::string_view) {
    return PasswordPromptResult{outcome, SecretString(password)};
  };
}

TEST(UserPresence, PromptOutcomesAndTheCheckDecide) {
  struct Case {
    Outcome outcome;
    std::string_view typed;
    std::string_view expected;
  };
  const Case cases[] = {
      {Outcome::entered, "right", ""},
      {Outcome::entered, "wrong", kConfirmationFailed},
      {Outcome::entered, "", kConfirmationFailed},
      {Outcome::canceled, "", kConfirmationCanceled},
      {Outcome::unavailable, "", kConfirmationUnavailable},
  };
  for (const auto& c : cases) {
    int checks = 0;
    PamUserPresence presence(answering(c.outcome, c.typed), [&](const SecretString& password) {
      ++checks;
      return password.view() == "right";
    });
    EXPECT_EQ(text(presence.confirm()), c.expected) << c.typed;
    // The check runs only on a typed, non-empty password.
    EXPECT_EQ(checks, c.outcome == Outcome::entered && !c.typed.empty() ? 1 : 0);
  }
}

TEST(UserPresence, FailsClosedWithoutAPrompt) {
  int checks = 0;
  // ++checks is already 1 on a first call, so this checker would accept any password and only the
  // missing prompt can cause the refusal.
  PamUserPresence presence({}, [&](const SecretString&) { return ++checks > 0; });
  EXPECT_EQ(text(presence.confirm()), kConfirmationUnavailable);
  EXPECT_EQ(checks, 0);
}

TEST(UserPresence, PromptSeesTheLinuxTexts) {
  std::string caption, message;
  PamUserPresence presence([&](std::string_view c, std::string_view m) {
    caption = c;
    message = m;
    return PasswordPromptResult{Outcome::canceled, {}};
  });
  (void)presence.confirm();
  EXPECT_EQ(caption, "Tessaryn 设备安全确认");
  EXPECT_EQ(message, "请验证当前 Linux 账户，以继续 Tessaryn 设备安全操作");
}

TEST(UserPresence, RealPamRefusesAWrongPassword) {
  // No account here has this password; whatever PAM is configured with must say no.
  EXPECT_FALSE(pam_check_current_user(SecretString("not-the-password-3f9c1d"), "tessaryn-test"));
  // Refused before pam_start, since an empty password returns false first.
  EXPECT_FALSE(pam_check_current_user(SecretString(""), "tessaryn-test"));
}

}  // namespace
}  // namespace tessaryn::platform
