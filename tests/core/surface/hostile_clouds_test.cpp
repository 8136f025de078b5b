// Clouds that once made the neighbour grid quadratic or endless: many
// copies of one position, and a few coordinates so far out that their
// squares overflow a float. Normals, smoothing and the triangulation end on
// them, and a cancel from another thread stops each soon.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "core/error.h"
#include "core/geometry/normals.h"
#include "core/geometry/smoothing.h"
#include "core/job.h"
#include "core/surface/triangulation.h"
#include "support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

// A side x side grid at 1 cm in the plane z = 1, after `copies` copies of copyAt.
core::Cloud::Ptr gridWithCopies(int side, std::size_t copies, pcl::PointXYZ copyAt) {
  core::Cloud::Ptr cloud(new core::Cloud);
  cloud->points.assign(copies, copyAt);
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j)
      cloud->points.emplace_back(0.5f + i * 0.01f, 0.5f + j * 0.01f, 1 + 0.001f * ((i * j) % 3));
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  return cloud;
}

core::Cloud::Ptr withFarPoints(core::Cloud::Ptr cloud) {
  cloud->points.emplace_back(3e19f, 0, 0);
  cloud->points.emplace_back(-3e19f, 3e19f, -3e38f);
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  return cloud;
}

struct Hostile {
  const char* name;
  core::Cloud::Ptr cloud;
};

std::vector<Hostile> hostileClouds() {
  auto interleaved = gridWithCopies(100, 0, {});
  for (int c = 0; c < 100000; ++c)  // copies of two grid points, alternating
    interleaved->points.push_back(interleaved->points[c % 2]);
  interleaved->width = static_cast<std::uint32_t>(interleaved->points.size());
  return {
      {"300k copies of the origin and a grid", gridWithCopies(100, 300000, {0, 0, 0})},
      {"300k copies of a grid point", gridWithCopies(100, 300000, {0.5f, 0.5f, 1})},
      {"copies of two grid points interleaved", interleaved},
      {"a grid and points at 3e19 and 3e38", withFarPoints(gridWithCopies(300, 0, {}))},
      {"copies and far points", withFarPoints(gridWithCopies(100, 100000, {0, 0, 0}))},
  };
}

struct Step {
  const char* name;
  std::function<void(const core::Cloud&, const core::Progress&)> run;
};

std::vector<Step> steps() {
  return {
      {"normals",
       [](const core::Cloud& c, const core::Progress& p) {
         core::geometry::estimateNormals(c, core::NormalParams{20, 2}, p);
       }},
      {"smoothing",
       [](const core::Cloud& c, const core::Progress& p) {
         core::SmoothingParams params;
         params.searchRadius = 0.03;
         params.threads = 2;
         core::geometry::smoothCloud(c, params, p);
       }},
      {"triangulation",
       [](const core::Cloud& c, const core::Progress& p) {
         core::TriangulationParams params;
         params.searchRadius = 0.05;
         params.threads = 2;
         core::surface::triangulate(c, params, p);
       }},
  };
}

TEST(HostileClouds, EveryStepEnds) {
  for (const auto& cloud : hostileClouds())
    for (const auto& step : steps()) {
      SCOPED_TRACE(std::string(cloud.name) + ": " + step.name);
      const auto started = Clock::now();
      EXPECT_NO_THROW(step.run(*cloud.cloud, core::Progress()));
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
    }
}

// Cancelled a little after the start, in the middle of the work on the
// crowded position.
TEST(HostileClouds, ACancelFromAnotherThreadStopsEveryStepSoon) {
  for (const auto& cloud : hostileClouds())
    for (const auto& step : steps()) {
      SCOPED_TRACE(std::string(cloud.name) + ": " + step.name);
      core::Job job;
      core::Error::Kind kind = core::Error::Kind::Input;
      bool ended = false;
      Clock::time_point stopped;
      std::thread running([&] {
        try {
          for (int i = 0; i < 1000; ++i) step.run(*cloud.cloud, core::Progress(job));
          ended = true;
        } catch (const core::Error& e) {
          kind = e.kind();
        }
        stopped = Clock::now();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto asked = Clock::now();
      job.requestCancel();
      running.join();
      EXPECT_FALSE(ended);
      EXPECT_EQ(kind, core::Error::Kind::Cancelled);
      EXPECT_LT(stopped - asked, std::chrono::seconds(3));
    }
}

}  // namespace
