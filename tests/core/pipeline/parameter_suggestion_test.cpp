/*
 * Checks the suggested parameters and the run forecasts against what the library then does on made
 * spheres and flat grids whose right answer is known beforehand. The suggestion tests measure a
 * cloud's spacing, derive parameters from it and run the real smoothing or triangulation with
 * them. The forecast tests ask for a prediction first, then mostly run the same cloud and
 * parameters to see whether it holds. Where no run follows, only the forecast's own fields and the
 * wording of its advice are compared.
 */
#include "core/pipeline/parameter_suggestion.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/geometry/point_spacing.h"
#include "core/geometry/smoothing.h"
#include "core/pipeline/run_forecast.h"
#include "core/surface/mesh_report.h"
#include "core/surface/triangulation.h"
#include "support/fixtures.h"

namespace {

// Root mean square of the points' radial distance from a sphere of radius 1 round the origin, so
// it suits only clouds made that way: points at 1.1 and 0.9 from the origin give 0.1. An empty
// cloud gives 0/0, a NaN, which fails every less-than check made on the result.
double rmsFromUnitSphere(const core::Cloud& cloud) {
  double sum = 0;
  for (const auto& p : cloud.points) {
    const double d = p.getVector3fMap().norm() - 1.0;
    sum += d * d;
  }
  return std::sqrt(sum / cloud.points.size());
}

}  // namespace

TEST(ParameterSuggestion, AnEvenSphereGetsAClosedSurfaceInOnePiece) {
  auto cloud = fixtures::makeSphere(3000, 1.0f);
  const core::geometry::PointSpacing spacing = core::geometry::measurePointSpacing(*cloud);
  const core::TriangulationParams params =
      core::pipeline::suggestTriangulation(core::TriangulationParams{}, spacing);
  const core::surface::MeshReport report =
      core::surface::reportMesh(core::surface::triangulate(*cloud, params).polygons, cloud->size());
  // A closed triangle mesh of sphere shape over n vertices has 2n - 4 faces: 5996 for these 3000
  // points. The bound of 5700 leaves room for a few small gaps.
  EXPECT_GE(report.triangles, 1.9 * cloud->size());
  EXPECT_EQ(report.pieces, 1u);
  // The defaults are made for another scale: they leave this sphere in shreds.
  const core::surface::MeshReport defaults = core::surface::reportMesh(
      core::surface::triangulate(*cloud, core::TriangulationParams{}).polygons, cloud->size());
  // Fewer than 1500 triangles, about a quarter of a closed sphere's.
  EXPECT_LT(defaults.triangles, cloud->size() / 2);
}

TEST(ParameterSuggestion, SmoothingRadiusKeepsEveryPointAndHalvesTheNoise) {
  auto cloud = fixtures::makeSphere(3000, 1.0f, 0.02f);
  const core::SmoothingParams params = core::pipeline::suggestSmoothing(
      core::SmoothingParams{}, core::geometry::measurePointSpacing(*cloud));
  auto smoothed = core::geometry::smoothCloud(*cloud, params);
  // Checked beside the noise because dropping the worst points would also lower the mean distance.
  EXPECT_EQ(smoothed->size(), cloud->size());
  EXPECT_LT(rmsFromUnitSphere(*smoothed), rmsFromUnitSphere(*cloud) / 2);
}

TEST(ParameterSuggestion, ChangesOnlyTheValuesThatDependOnTheSpacing) {
  core::TriangulationParams mine;
  mine.maximumNearestNeighbors = 150;
  mine.maximumSurfaceAngle = 0.5;
  mine.minimumAngle = 0.2;
  mine.maximumAngle = 2.5;
  mine.normalConsistency = true;
  mine.threads = 1;
  core::geometry::PointSpacing spacing;
  spacing.median = 0.01;
  spacing.upper = 0.018;
  const core::TriangulationParams suggested = core::pipeline::suggestTriangulation(mine, spacing);
  // Above the upper spacing and not just the median, so that points in the sparser places still
  // reach a neighbour.
  EXPECT_GT(suggested.searchRadius, spacing.upper);
  EXPECT_GT(suggested.mu, mine.mu);  // a random sampling's spread asks for more
  EXPECT_EQ(suggested.maximumNearestNeighbors, 150);
  EXPECT_EQ(suggested.maximumSurfaceAngle, 0.5);
  EXPECT_EQ(suggested.minimumAngle, 0.2);
  EXPECT_EQ(suggested.maximumAngle, 2.5);
  EXPECT_TRUE(suggested.normalConsistency);
  EXPECT_EQ(suggested.threads, 1u);
  mine.maximumNearestNeighbors = 5;  // too few: raised
  EXPECT_GT(core::pipeline::suggestTriangulation(mine, spacing).maximumNearestNeighbors, 5);

  const core::SmoothingParams smoothing =
      core::pipeline::suggestSmoothing(core::SmoothingParams{0.5, 1}, spacing);
  // The 0.5 passed in is fifty times the median spacing of 0.01, so a radius fitted to the spacing
  // has to come out smaller.
  EXPECT_LT(smoothing.searchRadius, 0.5);
  EXPECT_EQ(smoothing.threads, 1u);

  // No spacing known: nothing changes.
  for (double unknown : {0.0, std::nan("")}) {
    core::geometry::PointSpacing none;
    // NaN needs its own case: every ordered comparison with it is false, so a test for zero or
    // less would let it through.
    none.median = unknown;
    EXPECT_EQ(core::pipeline::suggestTriangulation(mine, none).searchRadius, mine.searchRadius);
    EXPECT_EQ(core::pipeline::suggestTriangulation(mine, none).mu, mine.mu);
    EXPECT_EQ(core::pipeline::suggestSmoothing(core::SmoothingParams{0.5, 1}, none).searchRadius,
              0.5);
  }
}

// The foresight against what the library then does on the same cloud.
TEST(RunForecast, SaysWhenARunWillComeOutEmpty) {
  const float pitch = 0.01f;
  auto grid = fixtures::makeFlatPatch(40, pitch);

  const auto tooSmall =
      core::pipeline::forecastSmoothing(*grid, core::SmoothingParams{0.5 * pitch, 0});
  EXPECT_TRUE(tooSmall.empty);
  EXPECT_EQ(tooSmall.shareLost, 1.0);
  EXPECT_FALSE(tooSmall.advice.empty());
  EXPECT_TRUE(core::geometry::smoothCloud(*grid, core::SmoothingParams{0.5 * pitch, 0})->empty());

  // Itself and its four nearest: kept, but on a plane.
  const auto planeOnly =
      core::pipeline::forecastSmoothing(*grid, core::SmoothingParams{1.2 * pitch, 0});
  EXPECT_FALSE(planeOnly.empty);
  // The diagonal neighbours lie 1.41 pitches away, outside the radius of 1.2. The 38 x 38 inner
  // points of the 1600 have all four near ones, so the border points don't move the median.
  EXPECT_EQ(planeOnly.medianNeighbours, 5);
  EXPECT_GT(planeOnly.sharePlaneOnly, 0.9);
  EXPECT_NE(planeOnly.advice.find("plane"), std::string::npos) << planeOnly.advice;

  const auto enough =
      core::pipeline::forecastSmoothing(*grid, core::SmoothingParams{2.5 * pitch, 0});
  EXPECT_FALSE(enough.empty);
  // Grid offsets within 2.5 pitches: the point itself, 4 at distance 1, 4 at 1.41, 4 at 2 and 8 at
  // 2.24, which makes 21. The next ring, at 2.83, is out of reach.
  EXPECT_EQ(enough.medianNeighbours, 21);
  EXPECT_EQ(enough.shareLost, 0);
  EXPECT_TRUE(enough.advice.empty()) << enough.advice;
  EXPECT_EQ(core::geometry::smoothCloud(*grid, core::SmoothingParams{2.5 * pitch, 0})->size(),
            grid->size());

  // Values the library cannot use: said at once, as the run would say.
  EXPECT_TRUE(core::pipeline::forecastSmoothing(*grid, core::SmoothingParams{0, 0}).empty);
  core::TriangulationParams zero;
  zero.searchRadius = 0;
  const auto refused = core::pipeline::forecastTriangulation(*grid, zero);
  EXPECT_TRUE(refused.empty);
  EXPECT_EQ(refused.advice, zero.validate());

  core::TriangulationParams narrow;
  // Half a pitch reaches no other point, so no triangle can form.
  narrow.searchRadius = 0.5 * pitch;
  core::TriangulationParams few;  // the library makes no triangle from two neighbours
  few.searchRadius = 3 * pitch;
  few.maximumNearestNeighbors = 2;
  core::TriangulationParams one = few;
  one.maximumNearestNeighbors = 1;
  for (const auto& params : {narrow, few, one}) {
    const auto forecast = core::pipeline::forecastTriangulation(*grid, params);
    EXPECT_TRUE(forecast.empty);
    EXPECT_FALSE(forecast.advice.empty());
    EXPECT_TRUE(core::surface::triangulate(*grid, params).polygons.empty());
  }
  core::TriangulationParams wide;
  wide.searchRadius = 3 * pitch;
  const auto forecast = core::pipeline::forecastTriangulation(*grid, wide);
  EXPECT_FALSE(forecast.empty);
  EXPECT_EQ(forecast.shareLost, 0);
  // The whole grid would give 2 x 39 x 39 = 3042 triangles, so more than 1600 means over half of
  // it is covered.
  EXPECT_GT(core::surface::triangulate(*grid, wide).polygons.size(), grid->size());
}

TEST(RunForecast, WarnsOfALongRun) {
  // About 1250 neighbours a point: seconds on a small grid, minutes on a
  // large one.
  const core::SmoothingParams params{0.2, 2};
  const auto quick =
      core::pipeline::forecastSmoothing(*fixtures::makeFlatPatch(100, 0.01f), params);
  // 640000 points against 10000 at the same pitch and radius: the work per point is about the
  // same, and their number makes the run long. Only the forecast is made here, so the test itself
  // never smooths the large grid.
  const auto slow = core::pipeline::forecastSmoothing(*fixtures::makeFlatPatch(800, 0.01f), params);
  EXPECT_FALSE(quick.slow);
  EXPECT_TRUE(quick.advice.empty()) << quick.advice;
  EXPECT_TRUE(slow.slow);
  EXPECT_GT(slow.seconds, core::pipeline::kSlowRunSeconds);
  EXPECT_NE(slow.advice.find("take about"), std::string::npos) << slow.advice;
}

// The same sampling of a sphere, clean and with a scatter of about twice its
// spacing: only the noisy one draws the advice to smooth first, and the
// smoothing radius it names brings the scatter off the true sphere below the
// spacing.
TEST(RunForecast, SaysWhenTheCloudIsTooNoisyForTheTriangulation) {
  const auto clean = fixtures::makeSphere(20000, 1.0f);
  const auto noisy = fixtures::makeSphere(20000, 1.0f, 0.08f);
  // Measured on the clean sphere, since scatter changes the distances between neighbours. Both
  // forecasts get this one value and the same radius, which leaves the noise as their only
  // difference.
  const double spacing = core::geometry::measurePointSpacing(*clean).median;
  core::TriangulationParams params;
  params.searchRadius = 3 * spacing;

  const auto quiet = core::pipeline::forecastTriangulation(*clean, params, spacing);
  EXPECT_FALSE(quiet.noisy);
  EXPECT_LT(quiet.noise, 0.2 * spacing);
  EXPECT_EQ(quiet.advice.find("scatter"), std::string::npos) << quiet.advice;

  const auto loud = core::pipeline::forecastTriangulation(*noisy, params, spacing);
  EXPECT_TRUE(loud.noisy);
  EXPECT_GT(loud.noise, spacing);
  EXPECT_NE(loud.advice.find("Smooth the cloud first"), std::string::npos) << loud.advice;
  EXPECT_NE(loud.advice.find("closed surface"), std::string::npos) << loud.advice;
  // An assertion that ends the test, because the radius is used for a real smoothing below.
  ASSERT_GT(loud.smoothingRadius, spacing);

  // Shows that the scatter starts above the spacing, so the check after smoothing can't pass on a
  // cloud that was already below it.
  EXPECT_GT(rmsFromUnitSphere(*noisy), spacing);
  const auto smoothed =
      core::geometry::smoothCloud(*noisy, core::SmoothingParams{loud.smoothingRadius, 0});
  EXPECT_LT(rmsFromUnitSphere(*smoothed), spacing) << "radius " << loud.smoothingRadius;
}
