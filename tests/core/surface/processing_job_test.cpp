// Progress and cancel of the processing steps, through a real Job.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/geometry/normals.h"
#include "core/geometry/smoothing.h"
#include "core/job.h"
#include "core/surface/triangulation.h"
#include "support/fixtures.h"

namespace {

struct Step {
  const char* name;
  const char* stage;  // the stage in which a cancel is asked for
  std::function<void(const core::Cloud&, const core::Progress&)> run;
};

// Big enough for several blocks in every step.
core::Cloud::Ptr manyPoints() {
  return fixtures::makeSphere(30000, 1.0f, 0.002f, 7);
}

std::vector<Step> steps() {
  core::TriangulationParams triangulation;
  triangulation.searchRadius = 0.05;
  return {
      {"normals", "Normals",
       [](const core::Cloud& c, const core::Progress& p) {
         core::geometry::estimateNormals(c, core::NormalParams{20, 2}, p);
       }},
      {"smoothing", "Smoothing",
       [](const core::Cloud& c, const core::Progress& p) {
         core::geometry::smoothCloud(c, core::SmoothingParams{0.04, 2}, p);
       }},
      {"triangulation", "Triangulating",
       [triangulation](const core::Cloud& c, const core::Progress& p) {
         core::surface::triangulate(c, triangulation, p);
       }},
  };
}

}  // namespace

TEST(ProcessingJob, ProgressOnlyGrowsAndEndsAtOne) {
  auto cloud = manyPoints();
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.name);
    std::vector<std::pair<double, std::string>> reports;
    core::Job job(
        [&](double fraction, const std::string& stage) { reports.emplace_back(fraction, stage); });
    step.run(*cloud, core::Progress(job));
    ASSERT_GT(reports.size(), 5u) << "progress should be reported along the way";
    for (std::size_t i = 1; i < reports.size(); ++i)
      ASSERT_GE(reports[i].first, reports[i - 1].first) << i;
    EXPECT_EQ(reports.back().first, 1.0);
    EXPECT_EQ(reports.back().second, step.stage);
  }
}

// A cancel asked for once the step is under way ends the run soon with the
// cancelled outcome, and the input stays as it was.
TEST(ProcessingJob, ACancelEndsTheRunAndLeavesTheInputAlone) {
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.name);
    auto cloud = manyPoints();
    const core::Cloud before = *cloud;
    double last = 0;
    core::Job* self = nullptr;
    core::Job job([&](double fraction, const std::string& stage) {
      last = fraction;
      if (stage == step.stage && fraction > 0) self->requestCancel();
    });
    self = &job;
    try {
      step.run(*cloud, core::Progress(job));
      ADD_FAILURE() << "ran to the end";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled) << e.what();
    }
    EXPECT_LT(last, 0.9) << "the run should stop soon after the cancel";
    ASSERT_EQ(cloud->points.size(), before.points.size());
    for (std::size_t i = 0; i < before.points.size(); ++i)
      ASSERT_TRUE(cloud->points[i].x == before.points[i].x &&
                  cloud->points[i].y == before.points[i].y &&
                  cloud->points[i].z == before.points[i].z)
          << i;
    EXPECT_EQ(cloud->width, before.width);
  }
}

// At a large radius one fit takes long: a cancel ends the smoothing within a
// few points rather than at the end of a block of them. Progress is reported
// every few fitted points, so the reports after the request bound what was
// fitted after it.
TEST(ProcessingJob, SmoothingStopsWithinAFewPointsOfACancel) {
  auto cloud = manyPoints();
  const core::SmoothingParams wide{0.2, 2};  // about 300 neighbours a point
  double atCancel = -1, highest = 0;
  core::Job* self = nullptr;
  core::Job job([&](double fraction, const std::string& stage) {
    if (stage != std::string("Smoothing")) return;
    if (atCancel < 0 && fraction > 0) {
      atCancel = fraction;
      self->requestCancel();
    }
    highest = std::max(highest, fraction);
  });
  self = &job;
  try {
    core::geometry::smoothCloud(*cloud, wide, core::Progress(job));
    ADD_FAILURE() << "ran to the end";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled) << e.what();
  }
  ASSERT_GT(atCancel, 0);
  EXPECT_LT(atCancel * cloud->size(), 200) << "cancelled after the first points";
  EXPECT_LE((highest - atCancel) * cloud->size(), 100) << "points fitted after the cancel";
}
