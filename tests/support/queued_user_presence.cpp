/*
 * Hands out scripted answers to presence checks: a test queues them, confirm() takes them from the
 * front and turns each into success or one of the platform's errors. One mutex guards the queue
 * and the count, so a test may fill or inspect them while another thread asks.
 */
#include "support/queued_user_presence.hpp"

namespace tessaryn::testing {
namespace {

struct Named {
  QueuedUserPresence::Answer answer;
  std::string_view name;
};
constexpr Named kNames[] = {
    {QueuedUserPresence::Answer::confirm, "confirm"},
    {QueuedUserPresence::Answer::cancel, "cancel"},
    {QueuedUserPresence::Answer::fail, "fail"},
};

}  // namespace

std::optional<QueuedUserPresence::Answer> QueuedUserPresence::parse(std::string_view name) {
  for (const auto& n : kNames)
    if (n.name == name) return n.answer;
  return std::nullopt;
}

std::string_view QueuedUserPresence::name(Answer answer) {
  for (const auto& n : kNames)
    if (n.answer == answer) return n.name;
  return {};
}

void QueuedUserPresence::queue(Answer answer) {
  std::lock_guard lock(mutex_);
  queue_.push_back(answer);
}

Status QueuedUserPresence::confirm() {
  std::optional<Answer> answer;
  {
    std::lock_guard lock(mutex_);
    // Counted before the queue is looked at, so a check that finds it empty counts too.
    ++asked_;
    if (!queue_.empty()) {
      answer = queue_.front();
      queue_.pop_front();
    }
  }
  if (!answer) return fail(Error(platform::kConfirmationUnavailable));
  switch (*answer) {
    case Answer::confirm:
      return ok();
    case Answer::cancel:
      return fail(Error(platform::kConfirmationCanceled));
    case Answer::fail:
      // Leaves the switch for the last return, so a value outside the enum would also end as a
      // failure, not a success.
      break;
  }
  return fail(Error(platform::kConfirmationFailed));
}

std::vector<QueuedUserPresence::Answer> QueuedUserPresence::queued() const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

std::size_t QueuedUserPresence::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace tessaryn::testing
