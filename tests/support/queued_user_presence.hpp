#pragma once
// A user-presence check answered from a queue the test fills (the test host's
// POST /__test/presence): each check takes the next answer; with none queued it answers
// unavailable, as the real check does when no prompt can be shown.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/user_presence.hpp"

namespace tessaryn::testing {

class QueuedUserPresence final : public platform::UserPresence {
 public:
  // confirm: the user confirmed; cancel: closed the prompt; fail: a wrong password.
  enum class Answer { confirm, cancel, fail };
  static std::optional<Answer> parse(std::string_view name);  // "confirm", "cancel", "fail"
  static std::string_view name(Answer answer);

  void queue(Answer answer);
  Status confirm() override;

  std::vector<Answer> queued() const;  // not yet taken, in order
  std::size_t asked() const;           // checks made so far

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> queue_;
  std::size_t asked_ = 0;
};

}  // namespace tessaryn::testing
