#include "core/geometry/point_spacing.h"

#include <gtest/gtest.h>
#include <pcl/search/kdtree.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "core/error.h"
#include "core/geometry/neighbour_sample.h"
#include "core/job.h"
#include "support/fixtures.h"

namespace {

core::Cloud::Ptr repeated(const core::Cloud::Ptr& cloud, int times) {
  core::Cloud::Ptr out(new core::Cloud);
  for (int t = 0; t < times; ++t)
    out->points.insert(out->points.end(), cloud->points.begin(), cloud->points.end());
  out->width = static_cast<std::uint32_t>(out->points.size());
  out->height = 1;
  return out;
}

core::Cloud::Ptr randomCloud(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(-1, 1);
  core::Cloud::Ptr cloud(new core::Cloud);
  for (std::size_t i = 0; i < n; ++i)
    cloud->points.emplace_back(unit(random), unit(random), 0.1f * unit(random));
  cloud->width = static_cast<std::uint32_t>(n);
  cloud->height = 1;
  return cloud;
}

// A quantile of the nearest-neighbour distances of every point, from the
// library's tree; the value at index share x count, as measured.
double treeQuantile(const core::Cloud::Ptr& cloud, double share) {
  pcl::search::KdTree<pcl::PointXYZ> tree;
  tree.setInputCloud(cloud);
  std::vector<double> nearest;
  pcl::Indices indices;
  std::vector<float> distances;
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    tree.nearestKSearch(static_cast<pcl::index_t>(i), 2, indices, distances);
    nearest.push_back(std::sqrt(distances[1]));
  }
  const auto at = nearest.begin() + static_cast<std::ptrdiff_t>(share * nearest.size());
  std::nth_element(nearest.begin(), at, nearest.end());
  return *at;
}

// The grid points of a side x side patch within `reach` pitches of point
// (i, j), itself included, counted on the lattice.
int latticeCount(int side, int i, int j, double reach) {
  int count = 0;
  for (int a = 0; a < side; ++a)
    for (int b = 0; b < side; ++b) count += (a - i) * (a - i) + (b - j) * (b - j) <= reach * reach;
  return count;
}

// A grid of side x side points of the given pitch at an offset, with
// `copies` points at `copyAt` added in front, the way a depth camera stores
// its missing returns.
core::Cloud::Ptr gridWithCopies(int side, float pitch, std::array<float, 3> offset,
                                std::size_t copies, std::array<float, 3> copyAt) {
  core::Cloud::Ptr cloud(new core::Cloud);
  cloud->points.assign(copies, pcl::PointXYZ(copyAt[0], copyAt[1], copyAt[2]));
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j)
      cloud->points.emplace_back(offset[0] + i * pitch, offset[1] + j * pitch, offset[2]);
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  return cloud;
}

// The quantile (the value at index share x count) of the nearest distances
// between the distinct positions of a cloud, one by one in double.
double distinctQuantile(const core::Cloud& cloud, double share) {
  std::set<std::array<float, 3>> seen;
  std::vector<Eigen::Vector3d> points;
  for (const auto& p : cloud.points)
    if (seen.insert({p.x + 0.0f, p.y + 0.0f, p.z + 0.0f}).second)
      points.push_back(p.getVector3fMap().cast<double>());
  if (points.size() < 2) return 0;
  std::vector<double> nearest;
  for (std::size_t i = 0; i < points.size(); ++i) {
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < points.size(); ++j)
      if (j != i) best = std::min(best, (points[i] - points[j]).norm());
    nearest.push_back(best);
  }
  const auto at = nearest.begin() + static_cast<std::ptrdiff_t>(share * nearest.size());
  std::nth_element(nearest.begin(), at, nearest.end());
  return *at;
}

}  // namespace

TEST(PointSpacing, AGridOfKnownPitchHasThatSpacingAtAnySizeAndWithCopies) {
  const float pitch = 0.01f;
  const struct {
    const char* name;
    core::Cloud::Ptr cloud;
    bool copies;
  } cases[] = {
      {"small grid, every point measured", fixtures::makeFlatPatch(40, pitch), false},
      {"large grid, sampled", fixtures::makeFlatPatch(300, pitch), false},
      {"grid merged with itself", repeated(fixtures::makeFlatPatch(40, pitch), 2), true},
      {"grid five times over", repeated(fixtures::makeFlatPatch(40, pitch), 5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::geometry::PointSpacing spacing = core::geometry::measurePointSpacing(*c.cloud);
    EXPECT_NEAR(spacing.median, pitch, pitch * 1e-4);
    EXPECT_NEAR(spacing.upper, pitch, pitch * 1e-4);
    EXPECT_EQ(spacing.sampled, std::min<std::size_t>(c.cloud->size(), 4096));
    EXPECT_EQ(spacing.withCopies, c.copies ? spacing.sampled : 0);
  }
}

TEST(PointSpacing, EqualsTheMedianOfTheLibrarysNearestNeighbours) {
  // Every point measured, then a sample of a larger cloud: a sample's
  // median is within a few percent of the whole cloud's.
  for (auto [n, tolerance] :
       {std::pair{std::size_t(3000), 1e-6}, std::pair{std::size_t(30000), 0.03}}) {
    SCOPED_TRACE(n);
    auto cloud = randomCloud(n, 4);
    const core::geometry::PointSpacing spacing = core::geometry::measurePointSpacing(*cloud);
    const double median = treeQuantile(cloud, 0.5), upper = treeQuantile(cloud, 0.9);
    EXPECT_NEAR(spacing.median, median, median * tolerance);
    EXPECT_NEAR(spacing.upper, upper, upper * tolerance);
  }
}

TEST(PointSpacing, DegenerateCloudsHaveNoSpacing) {
  EXPECT_EQ(core::geometry::measurePointSpacing(core::Cloud{}).median, 0);
  EXPECT_EQ(core::geometry::measurePointSpacing(*fixtures::makeCloud({{1, 2, 3}})).median, 0);
  const auto equal = core::geometry::measurePointSpacing(
      *fixtures::makeCloud(std::vector<std::array<float, 3>>(30, {1, 2, 3})));
  EXPECT_EQ(equal.median, 0);
  EXPECT_EQ(equal.withCopies, 30u);
  EXPECT_FLOAT_EQ(
      core::geometry::measurePointSpacing(*fixtures::makeCloud({{0, 0, 0}, {0, 3, 4}})).median, 5);
  auto broken = fixtures::makeFlatPatch(4, 0.01f);
  broken->points[5].z = std::nanf("");
  EXPECT_THROW(core::geometry::measurePointSpacing(*broken), core::Error);
}

// Coordinates near the float range overflow it when squared, and many
// copies of one position put them all in one cell: the spacing ends on both,
// with the spacing of the distinct positions.
TEST(PointSpacing, HostileCloudsEndWithTheSpacingOfTheirDistinctPositions) {
  const float huge = 3e19f;
  auto withOutliers = gridWithCopies(30, 0.01f, {0, 0, 0}, 0, {});
  withOutliers->points.emplace_back(huge, 0, 0);
  withOutliers->points.emplace_back(-huge, huge, -huge);
  withOutliers->width = static_cast<std::uint32_t>(withOutliers->points.size());
  auto fewWithOutlier = fixtures::makeCloud({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {huge, 0, 0}});
  // Every coordinate huge: squared distances and the diagonal overflow a float.
  auto allHuge = gridWithCopies(20, 1e18f, {-huge, 2e19f, huge}, 0, {});
  const struct {
    const char* name;
    core::Cloud::Ptr cloud;
    std::size_t copies;  // of the sampled points, those with copies
  } cases[] = {
      {"grid with far outliers", withOutliers, 0},
      {"three points and one far", fewWithOutlier, 0},
      {"every coordinate huge", allHuge, 0},
      {"300k copies of one position and a grid",
       gridWithCopies(20, 0.01f, {0.5f, 0.5f, 1}, 300000, {0, 0, 0}), 4096 - 6},
      {"300k copies of a grid point", gridWithCopies(20, 0.01f, {0, 0, 0}, 300000, {0, 0, 0}),
       4096 - 6},
      {"300k copies of one position", gridWithCopies(0, 0, {}, 300000, {1e19f, -2, 3}), 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const core::geometry::PointSpacing spacing = core::geometry::measurePointSpacing(*c.cloud);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const double median = distinctQuantile(*c.cloud, 0.5), upper = distinctQuantile(*c.cloud, 0.9);
    EXPECT_NEAR(spacing.median, median, median * 1e-9);
    EXPECT_NEAR(spacing.upper, upper, upper * 1e-9);
    EXPECT_TRUE(std::isfinite(spacing.median) && std::isfinite(spacing.upper));
    EXPECT_EQ(spacing.sampled, std::min<std::size_t>(c.cloud->size(), 4096));
    if (c.copies < 4096)
      EXPECT_NEAR(spacing.withCopies, c.copies, 6);  // the sample's draw of the grid
    else
      EXPECT_EQ(spacing.withCopies, spacing.sampled);
  }
}

TEST(PointSpacing, StopsSoonAfterACancel) {
  auto cloud = gridWithCopies(300, 0.01f, {0.5f, 0.5f, 1}, 2000000, {0, 0, 0});
  core::Job cancelled;
  cancelled.requestCancel();
  EXPECT_EQ(fixtures::errorKindOf(
                [&] { core::geometry::measurePointSpacing(*cloud, core::Progress(cancelled)); }),
            core::Error::Kind::Cancelled);
  // A cancel while it runs: measured again and again until one is stopped.
  core::Job job;
  std::chrono::steady_clock::time_point stopped;
  core::Error::Kind kind = core::Error::Kind::Input;
  std::thread measuring([&] {
    try {
      for (;;) core::geometry::measurePointSpacing(*cloud, core::Progress(job));
    } catch (const core::Error& e) {
      kind = e.kind();
    }
    stopped = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const auto asked = std::chrono::steady_clock::now();
  job.requestCancel();
  measuring.join();
  EXPECT_EQ(kind, core::Error::Kind::Cancelled);
  EXPECT_LT(stopped - asked, std::chrono::seconds(5));  // a hang, not a speed, is the fault
}

TEST(NeighbourSample, CountsOnAGridMatchTheLattice) {
  const float pitch = 0.01f;
  for (const double reach : {0.5, 1.5, 2.5, 4.2}) {
    SCOPED_TRACE(reach);
    // Every point of a small grid: the counts are the lattice's, one by one.
    const int side = 21;
    const auto small = core::geometry::sampleNeighbourhoods(*fixtures::makeFlatPatch(side, pitch),
                                                            reach * pitch, side * side);
    ASSERT_EQ(small.counts.size(), static_cast<std::size_t>(side * side));
    EXPECT_EQ(small.thinning, 1u);
    std::vector<double> expected;
    for (int i = 0; i < side; ++i)
      for (int j = 0; j < side; ++j) expected.push_back(latticeCount(side, i, j, reach));
    std::vector<double> counted = small.counts;
    std::sort(counted.begin(), counted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(counted, expected);

    // A sample of a large grid: its points lie inside, with the count of an
    // inner lattice point, but for the few near the edge.
    const auto large =
        core::geometry::sampleNeighbourhoods(*fixtures::makeFlatPatch(400, pitch), reach * pitch);
    EXPECT_EQ(large.counts.size(), 1000u);
    EXPECT_EQ(large.median(), latticeCount(21, 10, 10, reach));
    EXPECT_LT(large.shareBelow(large.median()), 0.08);
  }
}

TEST(NeighbourSample, KeepsTheNearestDistancesAndThinsHugeNeighbourhoods) {
  const float pitch = 0.01f;
  auto grid = fixtures::makeFlatPatch(300, pitch);
  // Inside the grid, 20 other points lie within 2.5 pitches: 4 at 1, 4 at
  // sqrt 2, 4 at 2 and 8 at sqrt 5.
  const auto near = core::geometry::sampleNeighbourhoods(*grid, 2.5 * pitch, 200, 30);
  ASSERT_EQ(near.nearest.size(), 200u);
  const std::vector<std::pair<int, double>> rings = {
      {4, 1}, {4, std::sqrt(2.0)}, {4, 2}, {8, std::sqrt(5.0)}};
  int inside = 0;
  for (const auto& distances : near.nearest) {
    if (distances.size() < 20) continue;  // a point near the edge
    ASSERT_EQ(distances.size(), 20u);
    ++inside;
    std::size_t at = 0;
    for (const auto& [count, reach] : rings)
      for (int i = 0; i < count; ++i, ++at) EXPECT_NEAR(distances[at], reach * pitch, 1e-6) << at;
  }
  EXPECT_GT(inside, 180);
  // A radius that holds the whole grid: too many to count one by one, so
  // the count is scaled up from a share, and stays close to the truth.
  const auto all = core::geometry::sampleNeighbourhoods(*grid, 10.0, 500);
  EXPECT_GT(all.thinning, 1u);
  EXPECT_NEAR(all.mean(), 90000, 90000 * 0.01);
  EXPECT_TRUE(all.nearest.empty());

  EXPECT_TRUE(core::geometry::sampleNeighbourhoods(*grid, 0).counts.empty());
  EXPECT_TRUE(core::geometry::sampleNeighbourhoods(core::Cloud{}, 1).counts.empty());
}
