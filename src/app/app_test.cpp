// The application as build_app assembles it, with what the process hands it.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include "support/queued_user_presence.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::app {
namespace {

using ::tessaryn::testing::QueuedUserPresence;

TEST(BuildApp, TheStoreCommandsAskThePresenceCheckTheProcessGave) {
  auto presence = std::make_shared<QueuedUserPresence>();
  const auto app = build_app({presence});
  ASSERT_NE(app->store, nullptr);
  for (const auto answer : {QueuedUserPresence::Answer::confirm, QueuedUserPresence::Answer::cancel,
                            QueuedUserPresence::Answer::fail})
    presence->queue(answer);
  // The confirmation the store's device commands go through.
  platform::UserPresence& check = *app->store->presence;
  EXPECT_TRUE(vault::confirm_with_windows_security(check));
  EXPECT_EQ(vault::confirm_with_windows_security(check).error(), platform::kConfirmationCanceled);
  EXPECT_EQ(vault::confirm_with_windows_security(check).error(), platform::kConfirmationFailed);
  EXPECT_EQ(presence->asked(), 3u);

  // Without one, the PAM check, which fails closed while the shell gives it no prompt.
  const auto plain = build_app();
  EXPECT_NE(dynamic_cast<platform::PamUserPresence*>(plain->store->presence.get()), nullptr);
  EXPECT_EQ(vault::confirm_with_windows_security(*plain->store->presence).error(),
            platform::kConfirmationUnavailable);
  EXPECT_EQ(presence->asked(), 3u);
}

}  // namespace
}  // namespace tessaryn::app
