#include "server/sync/side_work.hpp"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessaryn::server {
namespace {

TEST(SideJob, EachWorkRunsExactlyOnceWhoeverDoesIt) {
  // More jobs than kept threads, finished at once from many threads: some are done by the kept
  // threads, some by those who want them; none twice, none lost.
  constexpr int kJobs = 200;
  std::vector<std::atomic<int>> runs(kJobs);
  std::vector<std::unique_ptr<SideJob>> jobs;
  for (int i = 0; i < kJobs; ++i) jobs.push_back(SideJob::start([&runs, i] { ++runs[i]; }));
  std::vector<std::thread> finishers;
  for (int t = 0; t < 4; ++t)
    finishers.emplace_back([&, t] {
      for (int i = t; i < kJobs; i += 4) jobs[i]->finish();
    });
  for (auto& f : finishers) f.join();
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  jobs[0]->finish();
  EXPECT_EQ(runs[0].load(), 1) << "finishing again runs nothing";
}

TEST(SideJob, WhatTheWorkThrewIsThrownWhereItsResultIsWanted) {
  auto job = SideJob::start([] { throw std::runtime_error("no digest"); });
  EXPECT_THROW(job->finish(), std::runtime_error);
  EXPECT_THROW(job->finish(), std::runtime_error);
}

TEST(SideJob, AnAbandonedJobThatHasBegunIsWaitedForAndOneNotBegunNeverRuns) {
  // Both kept threads held inside jobs, so the next one waits in the queue.
  std::latch begun(2), release(1);
  std::atomic<int> ran{0};
  auto busy = [&] {
    begun.count_down();
    release.wait();
    ++ran;
  };
  auto first = SideJob::start(busy), second = SideJob::start(busy);
  begun.wait();
  std::atomic<bool> queued_ran{false};
  auto queued = SideJob::start([&] { queued_ran = true; });
  queued->abandon();
  std::thread releaser([&] { release.count_down(); });
  first->abandon();  // returns only once the work it began is done
  EXPECT_GE(ran.load(), 1);
  second->abandon();
  EXPECT_EQ(ran.load(), 2);
  releaser.join();
  queued->finish();
  EXPECT_FALSE(queued_ran.load());
}

}  // namespace
}  // namespace tessaryn::server
