#include "core/surface/greedy_projection.h"

#include <gtest/gtest.h>
#include <pcl/common/io.h>
#include <pcl/search/kdtree.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "core/geometry/normals.h"
#include "support/fixtures.h"

namespace {

using Joined = pcl::PointCloud<pcl::PointNormal>;

// Points with the normals our step estimates for them.
Joined::Ptr withNormals(const core::Cloud::Ptr& cloud) {
  core::NormalCloud::Ptr normals =
      core::geometry::estimateNormals(*cloud, core::NormalParams{20, 1});
  Joined::Ptr joined(new Joined);
  pcl::concatenateFields(*cloud, *normals, *joined);
  return joined;
}

Joined::Ptr shuffled(Joined::Ptr cloud, unsigned seed) {
  std::mt19937 random(seed);
  std::shuffle(cloud->points.begin(), cloud->points.end(), random);
  return cloud;
}

// The upper half of a noisy sphere with a round hole cut at its top: an
// outer border and an inner one.
Joined::Ptr openBowl() {
  auto sphere = fixtures::makeSphere(9000, 1.0f, 0.004f, 11);
  core::Cloud::Ptr kept(new core::Cloud);
  for (const auto& p : sphere->points)
    if (p.z > 0.0f && p.x * p.x + p.y * p.y > 0.09f) kept->points.push_back(p);
  kept->width = static_cast<std::uint32_t>(kept->points.size());
  kept->height = 1;
  return withNormals(kept);
}

// Two parallel sheets closer than the search radius, one of them rough: the
// surface-angle test and the front's visibility rules both have work.
Joined::Ptr closeSheets() {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> jitter(-0.004f, 0.004f);
  core::Cloud::Ptr cloud(new core::Cloud);
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j) {
      const float x = i * 0.02f + jitter(random), y = j * 0.02f + jitter(random);
      cloud->points.emplace_back(x, y, 0.03f * std::sin(4 * x) + jitter(random));
      if ((i + j) % 2 == 0) cloud->points.emplace_back(x + 0.007f, y, 0.05f + 4 * jitter(random));
    }
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  return shuffled(withNormals(cloud), 6);
}

core::TriangulationParams paramsWith(double radius,
                                     const std::function<void(core::TriangulationParams&)>& set) {
  core::TriangulationParams params;
  params.searchRadius = radius;
  set(params);
  return params;
}

// Our triangulation, given the same neighbours (the library's own kd-tree),
// makes the library's triangles in the library's order, on closed, open,
// rough and partly broken clouds and across the parameters' ranges.
TEST(GreedyProjection, MakesTheLibrarysTrianglesInItsOrder) {
  const auto sphere = shuffled(withNormals(fixtures::makeSphere(6000, 1.0f, 0.005f, 4)), 2);
  const auto bowl = openBowl();
  const auto sheets = closeSheets();
  // Normals the estimate could not give (NaN) on some points: those points
  // and their neighbours take the library's slowest path.
  Joined::Ptr broken(new Joined(*sphere));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < broken->size(); i += 37)
    (*broken)[i].normal_x = (*broken)[i].normal_y = (*broken)[i].normal_z = nan;

  const struct {
    const char* name;
    Joined::Ptr points;
    core::TriangulationParams params;
  } cases[] = {
      {"closed sphere", sphere, paramsWith(0.12, [](auto&) {})},
      {"sphere, normal consistency, 30 neighbours", sphere,
       paramsWith(0.12,
                  [](auto& p) {
                    p.maximumNearestNeighbors = 30;
                    p.normalConsistency = true;
                  })},
      {"sphere, skinny-triangle rules at work", sphere,
       paramsWith(0.15,
                  [](auto& p) {
                    p.mu = 4;
                    p.minimumAngle = 0.6;
                    p.maximumAngle = 1.7;
                  })},
      {"bowl with a hole", bowl, paramsWith(0.1, [](auto&) {})},
      {"bowl, short edges leave gaps", bowl, paramsWith(0.055, [](auto& p) { p.mu = 1.8; })},
      {"close sheets, surface angle near a right angle", sheets,
       paramsWith(0.06, [](auto& p) { p.maximumSurfaceAngle = M_PI / 2; })},
      {"close sheets, tight surface angle, consistent normals", sheets,
       paramsWith(0.06,
                  [](auto& p) {
                    p.maximumSurfaceAngle = 0.2;
                    p.normalConsistency = true;
                  })},
      {"close sheets, any surface angle", sheets,
       paramsWith(0.06, [](auto& p) { p.maximumSurfaceAngle = M_PI; })},
      {"sphere with unusable normals", broken, paramsWith(0.12, [](auto&) {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<pcl::Vertices> reference =
        fixtures::libraryGreedyMesh(c.points, c.params).polygons;
    ASSERT_GT(reference.size(), c.points->size() / 4);
    pcl::search::KdTree<pcl::PointNormal> tree;
    const std::vector<pcl::Vertices> ours =
        core::surface::greedyProjection(c.points, c.params, tree);
    ASSERT_EQ(ours.size(), reference.size());
    for (std::size_t t = 0; t < reference.size(); ++t)
      ASSERT_EQ(ours[t].vertices, reference[t].vertices) << t;
  }
}

// With fewer than three neighbours to a point no triangle can be made: an
// empty surface rather than a read past the neighbours.
TEST(GreedyProjection, TooFewNeighboursMakeNoTriangles) {
  const auto sphere = withNormals(fixtures::makeSphere(500, 1.0f));
  for (int neighbours : {1, 2}) {
    core::TriangulationParams params;
    params.searchRadius = 0.5;
    params.maximumNearestNeighbors = neighbours;
    pcl::search::KdTree<pcl::PointNormal> tree;
    EXPECT_TRUE(core::surface::greedyProjection(sphere, params, tree).empty()) << neighbours;
  }
}

}  // namespace
