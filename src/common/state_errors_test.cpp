#include "common/state_errors.hpp"

#include <gtest/gtest.h>

#include "common/guarded.hpp"

namespace tessaryn {
namespace {

TEST(StateErrors, FixedTexts) {
  EXPECT_EQ(vault_not_unlocked_error(), "保险库未解锁");
  EXPECT_EQ(v1_migration_read_only_error("disk on fire: /home/u/vault.dat"), "v1_migration_failed_read_only");
}

// Each helper must let go of the poisoned lock: otherwise the next lock() blocks forever.
TEST(StateErrors, HelpersReleaseThePoisonedLock) {
  Guarded<int> state(0);
  state.lock()->poison();
  struct Case {
    Error (*answer)(std::optional<Guarded<int>::Poisoned>&);
    std::string_view text;
  };
  const Case cases[] = {
      {&vault_state_unavailable_error<std::optional<Guarded<int>::Poisoned>>, "保险库状态不可用"},
      {&unlock_state_unavailable_error<std::optional<Guarded<int>::Poisoned>>, "解锁状态不可用"},
      {&app_lock_state_unavailable_error<std::optional<Guarded<int>::Poisoned>>, "应用锁状态不可用"},
  };
  for (const Case& c : cases) {
    std::optional<Guarded<int>::Poisoned> poisoned;
    ASSERT_FALSE(state.lock(&poisoned));
    ASSERT_TRUE(poisoned.has_value());
    EXPECT_EQ(c.answer(poisoned), c.text);
  }
  // Also with the Poisoned itself.
  std::optional<Guarded<int>::Poisoned> poisoned;
  ASSERT_FALSE(state.lock(&poisoned));
  EXPECT_EQ(vault_state_unavailable_error(*poisoned), kVaultStateUnavailable);
  EXPECT_TRUE(state.is_poisoned());  // takes the mutex: would hang if still held
}

}  // namespace
}  // namespace tessaryn
