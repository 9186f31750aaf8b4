#pragma once
// The check that the person at the keyboard is the user running the program, asked before
// sensitive device operations. On Linux: the current user's login password, typed into a modal
// prompt of the desktop shell and checked through PAM. Without a prompt it fails closed.
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn::platform {

inline constexpr std::string_view kConfirmationCanceled = "windows_security_confirmation_canceled";
inline constexpr std::string_view kConfirmationUnavailable = "windows_security_confirmation_unavailable";
inline constexpr std::string_view kConfirmationFailed = "windows_security_confirmation_failed";

inline constexpr std::string_view kConfirmationCaption = "Tessaryn 设备安全确认";
inline constexpr std::string_view kConfirmationMessage = "请验证当前 Linux 账户，以继续 Tessaryn 设备安全操作";

// What the shell's prompt answers: the typed password, a cancel, or that no prompt could be shown.
struct PasswordPromptResult {
  enum class Outcome { entered, canceled, unavailable };
  Outcome outcome = Outcome::unavailable;
  SecretString password;
};
// Blocks until the user answered; called with no vault lock held.
using PasswordPrompt = std::function<PasswordPromptResult(std::string_view caption, std::string_view message)>;

class UserPresence {
 public:
  virtual ~UserPresence() = default;
  // Nothing, or one of the three kConfirmation* texts.
  virtual Status confirm() = 0;
};

// Checks a password of the current user (getuid's account) with PAM: authenticate, then the
// account's validity. False for a wrong password and for any PAM failure.
using PasswordChecker = std::function<bool(const SecretString& password)>;
bool pam_check_current_user(const SecretString& password, std::string_view service = "tessaryn");

class PamUserPresence final : public UserPresence {
 public:
  // An empty prompt (the shell has not provided one) answers unavailable. `check` defaults to
  // pam_check_current_user.
  explicit PamUserPresence(PasswordPrompt prompt = {}, PasswordChecker check = {});
  void set_prompt(PasswordPrompt prompt) { prompt_ = std::move(prompt); }
  Status confirm() override;

 private:
  PasswordPrompt prompt_;
  PasswordChecker check_;
};

// For tests of the operations that ask for the confirmation: answers `answer` and counts.
class FakeUserPresence final : public UserPresence {
 public:
  explicit FakeUserPresence(Status answer = ok()) : answer_(std::move(answer)) {}
  Status confirm() override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  Status answer_;
};

}  // namespace tessaryn::platform
