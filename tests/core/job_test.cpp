#include "core/job.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/error.h"

TEST(Job, ProgressOnlyGrowsMapsPartsAndEndsAtOne) {
  std::vector<std::pair<double, std::string>> heard;
  core::Job job([&](double f, const std::string& stage) { heard.emplace_back(f, stage); });
  const core::Progress whole(job);
  whole.report(0.0, "First");
  whole.part(0.0, 0.5).report(0.5, "First");                  // 0.25 of the whole
  whole.part(0.0, 0.5).report(0.1, "First");                  // would go back: kept at 0.25
  whole.part(0.0, 0.5).report(0.1001, "First");               // too small a step to pass on
  whole.part(0.5, 1.0).part(0.5, 1.0).report(0.0, "Second");  // 0.75, a new stage
  whole.report(2.0, "Second");                                // clamped to 1
  ASSERT_EQ(heard.size(), 3u + 1u);
  EXPECT_EQ(heard[0], std::make_pair(0.0, std::string("First")));
  EXPECT_EQ(heard[1], std::make_pair(0.25, std::string("First")));
  EXPECT_EQ(heard[2], std::make_pair(0.75, std::string("Second")));
  EXPECT_EQ(heard[3], std::make_pair(1.0, std::string("Second")));
}

TEST(Job, ACancelIsSeenFromOtherThreadsAndEndsInItsOwnKind) {
  core::Job job;
  const core::Progress progress(job);
  EXPECT_NO_THROW(progress.throwIfCancelled());
  std::thread([&] { job.requestCancel(); }).join();
  EXPECT_TRUE(progress.part(0.2, 0.4).cancelRequested());
  try {
    progress.throwIfCancelled();
    ADD_FAILURE() << "no throw";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled);
  }
  // A Progress that watches no job is never cancelled and reports nowhere.
  EXPECT_NO_THROW(core::Progress().throwIfCancelled());
  core::Progress().report(0.5, "Nothing");
}
