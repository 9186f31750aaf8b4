#pragma once
// A created and unlocked vault (cheap key derivation, fixed clock) whose working document the
// tests edit directly and whose stored file they read back.
#include <gtest/gtest.h>

#include <string>

#include "vault/store/session_test_support.hpp"

namespace tessaryn::vault::testing {

struct UnlockedWorld : SessionWorld {
  UnlockedWorld() {
    EXPECT_TRUE(create());
    EXPECT_TRUE(unlock());
  }
  // The session's working document (tests run one thread at a time here).
  VaultData& doc() {
    auto guard = state.session.lock();
    return (***guard).data;
  }
  void lock_interface() {
    with_session([](VaultSession& s) { s.interface_locked = true; });
  }
  void end_session() {
    auto guard = state.session.lock();
    discard_session(**guard);
  }
  // Makes every following commit fail with the sync refusal.
  void refuse_commits() {
    ctx->hooks.sync.record_changes = [](VaultSession&, const EntityTexts*) -> Status { return fail("sync_schema_read_only"); };
  }
};

inline Record record_using(std::string category_id, std::string project_id, std::string template_id) {
  Record r;
  r.id = "rec-" + category_id + project_id + template_id;
  r.category_id = std::move(category_id);
  r.project_id = std::move(project_id);
  r.template_id = std::move(template_id);
  return r;
}

}  // namespace tessaryn::vault::testing
