// The contract of every long operation, through a real Job: progress only
// grows and ends at 1; a cancel ends the run with the cancelled outcome and
// leaves its inputs as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/geometry/normals.h"
#include "core/geometry/smoothing.h"
#include "core/job.h"
#include "core/pipeline/steps.h"
#include "core/surface/hole_filling.h"
#include "core/surface/mesh_report.h"
#include "core/surface/poisson_surface.h"
#include "core/surface/triangulation.h"
#include "support/fixtures.h"

namespace {

struct Step {
  const char* name;
  const char* stage;      // the stage in which a cancel is asked for
  const char* lastStage;  // the stage of the last report
  std::function<void(const core::Cloud&, const pcl::PolygonMesh&, const core::Progress&)> run;
  std::size_t leastReports = 6;  // progress is reported along the way
};

// Big enough for several blocks in every step.
core::Cloud::Ptr manyPoints() {
  return fixtures::makeSphere(30000, 1.0f, 0.002f, 7);
}

core::TriangulationParams triangulation() {
  core::TriangulationParams params;
  params.searchRadius = 0.05;
  return params;
}

// The surface the surface steps start from: the points' triangulation, with
// the gaps a greedy triangulation leaves.
const pcl::PolygonMesh& surfaceOfManyPoints() {
  static const pcl::PolygonMesh mesh = core::surface::triangulate(*manyPoints(), triangulation());
  return mesh;
}

// Every long operation of the core, and the run path's steps over them.
std::vector<Step> steps() {
  namespace pipeline = core::pipeline;
  using Mesh = pcl::PolygonMesh;
  const core::geometry::PointSpacing spacing{0.02};
  pipeline::SurfacePlan filled;
  filled.triangulation = triangulation();
  filled.holeFilling = core::HoleFillingParams{};
  pipeline::SurfacePlan closed;
  closed.method = pipeline::SurfacePlan::Method::Poisson;
  closed.poisson.depth = 6;
  return {
      {"normals", "Normals", "Normals",
       [](const core::Cloud& c, const Mesh&, const core::Progress& p) {
         core::geometry::estimateNormals(c, core::NormalParams{20, 2}, p);
       }},
      {"smoothing", "Smoothing", "Smoothing",
       [](const core::Cloud& c, const Mesh&, const core::Progress& p) {
         core::geometry::smoothCloud(c, core::SmoothingParams{0.04, 2}, p);
       }},
      {"triangulation", "Triangulating", "Triangulating",
       [](const core::Cloud& c, const Mesh&, const core::Progress& p) {
         core::surface::triangulate(c, triangulation(), p);
       }},
      {"closed surface", "Reconstructing", "Reconstructing",
       [](const core::Cloud& c, const Mesh&, const core::Progress& p) {
         core::PoissonParams params;
         params.depth = 6;
         core::surface::reconstructPoisson(c, params, p);
       }},
      {"hole filling", "Filling holes", "Filling holes",
       [](const core::Cloud&, const Mesh& m, const core::Progress& p) {
         core::surface::fillHoles(m, core::HoleFillingParams{}, p);
       }},
      {"report", "Checking the mesh", "Checking the mesh",
       [](const core::Cloud&, const Mesh& m, const core::Progress& p) {
         core::surface::reportMesh(m.polygons, m.cloud.width * m.cloud.height, p);
       },
       4},  // one report a stage
      {"run path: smoothing", "Smoothing", "Smoothing",
       [spacing](const core::Cloud& c, const Mesh&, const core::Progress& p) {
         pipeline::smooth(c, {}, spacing, core::SmoothingParams{0.04, 2}, p);
       }},
      {"run path: triangulated and filled surface", "Filling holes", "Borders",
       [spacing, filled](const core::Cloud& c, const Mesh&, const core::Progress& p) {
         pipeline::makeSurface(c, {}, spacing, filled, p);
       }},
      {"run path: closed surface", "Normals", "Borders",
       [spacing, closed](const core::Cloud& c, const Mesh&, const core::Progress& p) {
         pipeline::makeSurface(c, {}, spacing, closed, p);
       }},
      {"run path: hole filling", "Filling holes", "Borders",
       [spacing](const core::Cloud&, const Mesh& m, const core::Progress& p) {
         pipeline::fillSurfaceHoles(pipeline::describeSurface(m, spacing.median, 0.05),
                                    core::HoleFillingParams{}, p);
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
    step.run(*cloud, surfaceOfManyPoints(), core::Progress(job));
    ASSERT_GE(reports.size(), step.leastReports) << "progress should be reported along the way";
    for (std::size_t i = 1; i < reports.size(); ++i)
      ASSERT_GE(reports[i].first, reports[i - 1].first) << i;
    EXPECT_EQ(reports.back().first, 1.0);
    EXPECT_EQ(reports.back().second, step.lastStage);
  }
}

// A cancel asked for once the step is under way ends the run soon with the
// cancelled outcome, and the input stays as it was.
TEST(ProcessingJob, ACancelEndsTheRunAndLeavesTheInputAlone) {
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.name);
    auto cloud = manyPoints();
    const core::Cloud before = *cloud;
    pcl::PolygonMesh mesh = surfaceOfManyPoints();
    double last = 0, asked = -1;
    core::Job* self = nullptr;
    core::Job job([&](double fraction, const std::string& stage) {
      last = fraction;
      if (stage == step.stage && fraction > 0 && asked < 0) {
        asked = fraction;
        self->requestCancel();
      }
    });
    self = &job;
    try {
      step.run(*cloud, mesh, core::Progress(job));
      ADD_FAILURE() << "ran to the end";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled) << e.what();
    }
    ASSERT_GE(asked, 0) << "the stage was reached";
    EXPECT_LT(last - asked, 0.1) << "the run should stop soon after the cancel";
    ASSERT_EQ(cloud->points.size(), before.points.size());
    for (std::size_t i = 0; i < before.points.size(); ++i)
      ASSERT_TRUE(cloud->points[i].x == before.points[i].x &&
                  cloud->points[i].y == before.points[i].y &&
                  cloud->points[i].z == before.points[i].z)
          << i;
    EXPECT_EQ(cloud->width, before.width);
    EXPECT_EQ(mesh.cloud.data, surfaceOfManyPoints().cloud.data);
    ASSERT_EQ(mesh.polygons.size(), surfaceOfManyPoints().polygons.size());
    for (std::size_t i = 0; i < mesh.polygons.size(); ++i)
      ASSERT_EQ(mesh.polygons[i].vertices, surfaceOfManyPoints().polygons[i].vertices) << i;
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
