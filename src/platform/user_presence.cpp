/*
 * Decides whether the person at the prompt knows the current account's password. confirm() asks
 * the injected prompt, turns a cancel or an unavailable prompt into its own error, and gives only
 * a non-empty password to the injected checker. The default checker runs a PAM transaction for the
 * account of the real uid; PAM calls back into the conversation function, which reaches the
 * password through a pointer and copies it into the replies.
 */
#include "platform/user_presence.hpp"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace tessaryn::platform {

namespace {

// Answers every hidden-input question with the password; anything else ends the conversation,
// since the user name is fixed and nothing else was asked for.
int answer_password(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* password = static_cast<const SecretString*>(data);
  // Zeroed, so messages that need no reply keep a null resp, which the cleanup below tests for.
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        // PAM frees the reply itself; the modules wipe it before they do.
        char* copy = static_cast<char*>(std::malloc(password->size() + 1));
        // Leaves only the switch and so reaches the cleanup below, while continue goes on to the
        // next message.
        if (copy == nullptr) break;
        std::memcpy(copy, password->data(), password->size());
        copy[password->size()] = '\0';
        replies[i].resp = copy;
        continue;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        continue;
      default:
        break;
    }
    // With a failure at i = 2, replies 0 and 1 are wiped and freed here, because *responses is
    // still unset and PAM never receives them.
    for (int j = 0; j < i; ++j) {
      if (replies[j].resp != nullptr) {
        secure_wipe(replies[j].resp, std::strlen(replies[j].resp));
        std::free(replies[j].resp);
      }
    }
    std::free(replies);
    return PAM_CONV_ERR;
  }
  *responses = replies;
  return PAM_SUCCESS;
}

std::string current_user_name() {
  // pw_name points into this buffer, so the return value copies the name before the buffer is
  // destroyed.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

}  // namespace

bool pam_check_current_user(const SecretString& password, std::string_view service) {
  const std::string user = current_user_name();
  if (user.empty() || password.empty()) return false;
  const pam_conv conversation{answer_password, const_cast<SecretString*>(&password)};
  pam_handle_t* handle = nullptr;
  const std::string service_name(service);
  int rc = ::pam_start(service_name.c_str(), user.c_str(), &conversation, &handle);
  if (rc != PAM_SUCCESS) return false;
  rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // Runs only after the password was accepted; a right password on an expired account still ends
  // in false.
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  ::pam_end(handle, rc);
  return rc == PAM_SUCCESS;
}

PamUserPresence::PamUserPresence(PasswordPrompt prompt, PasswordChecker check)
    : prompt_(std::move(prompt)), check_(std::move(check)) {
  // The lambda fills in the default service name, which a one-parameter std::function cannot do.
  if (!check_) check_ = [](const SecretString& password) { return pam_check_current_user(password); };
}

Status PamUserPresence::confirm() {
  if (!prompt_) return fail(Error(kConfirmationUnavailable));
  PasswordPromptResult answer = prompt_(kConfirmationCaption, kConfirmationMessage);
  switch (answer.outcome) {
    case PasswordPromptResult::Outcome::canceled:
      return fail(Error(kConfirmationCanceled));
    case PasswordPromptResult::Outcome::unavailable:
      return fail(Error(kConfirmationUnavailable));
    case PasswordPromptResult::Outcome::entered:
      break;
  }
  if (answer.password.empty() || !check_(answer.password)) return fail(Error(kConfirmationFailed));
  return ok();
}

}  // namespace tessaryn::platform
