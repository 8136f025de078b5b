#include "core/point_spacing.h"

#include <gtest/gtest.h>
#include <pcl/search/kdtree.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/error.h"
#include "core/neighbour_sample.h"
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
    const core::PointSpacing spacing = core::measurePointSpacing(*c.cloud);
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
    const core::PointSpacing spacing = core::measurePointSpacing(*cloud);
    const double median = treeQuantile(cloud, 0.5), upper = treeQuantile(cloud, 0.9);
    EXPECT_NEAR(spacing.median, median, median * tolerance);
    EXPECT_NEAR(spacing.upper, upper, upper * tolerance);
  }
}

TEST(PointSpacing, DegenerateCloudsHaveNoSpacing) {
  EXPECT_EQ(core::measurePointSpacing(core::Cloud{}).median, 0);
  EXPECT_EQ(core::measurePointSpacing(*fixtures::makeCloud({{1, 2, 3}})).median, 0);
  const auto equal = core::measurePointSpacing(
      *fixtures::makeCloud(std::vector<std::array<float, 3>>(30, {1, 2, 3})));
  EXPECT_EQ(equal.median, 0);
  EXPECT_EQ(equal.withCopies, 30u);
  EXPECT_FLOAT_EQ(core::measurePointSpacing(*fixtures::makeCloud({{0, 0, 0}, {0, 3, 4}})).median,
                  5);
  auto broken = fixtures::makeFlatPatch(4, 0.01f);
  broken->points[5].z = std::nanf("");
  EXPECT_THROW(core::measurePointSpacing(*broken), core::Error);
}

TEST(NeighbourSample, CountsOnAGridMatchTheLattice) {
  const float pitch = 0.01f;
  for (const double reach : {0.5, 1.5, 2.5, 4.2}) {
    SCOPED_TRACE(reach);
    // Every point of a small grid: the counts are the lattice's, one by one.
    const int side = 21;
    const auto small = core::sampleNeighbourhoods(*fixtures::makeFlatPatch(side, pitch),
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
        core::sampleNeighbourhoods(*fixtures::makeFlatPatch(400, pitch), reach * pitch);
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
  const auto near = core::sampleNeighbourhoods(*grid, 2.5 * pitch, 200, 30);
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
  const auto all = core::sampleNeighbourhoods(*grid, 10.0, 500);
  EXPECT_GT(all.thinning, 1u);
  EXPECT_NEAR(all.mean(), 90000, 90000 * 0.01);
  EXPECT_TRUE(all.nearest.empty());

  EXPECT_TRUE(core::sampleNeighbourhoods(*grid, 0).counts.empty());
  EXPECT_TRUE(core::sampleNeighbourhoods(core::Cloud{}, 1).counts.empty());
}
