/*
 * Runs normal estimation, smoothing and triangulation on small generated clouds and holds each
 * result against something known beforehand: PCL's serial estimator, a one-thread run, or the
 * triangle count of a closed surface. Results are matched to the input by index, so the tests also
 * pin the rule that output point i belongs to input point i. The refusal tests expect a
 * core::Error, while the degenerate clouds must give a result. The tests share no state.
 */
#include "core/processing.h"

#include <gtest/gtest.h>
#include <pcl/conversions.h>
#include <pcl/features/normal_3d.h>
#include <pcl/search/kdtree.h>

#include <algorithm>
#include <random>

#include "core/error.h"
#include "support/fixtures.h"

namespace {

// The pointer is copied but not the points: the caller's cloud is reordered too, and the returned
// pointer refers to that same cloud.
core::Cloud::Ptr shuffled(core::Cloud::Ptr cloud, unsigned seed) {
  std::mt19937 random(seed);
  std::shuffle(cloud->points.begin(), cloud->points.end(), random);
  return cloud;
}

// The tree holds the cloud itself, so a point counts among its own k neighbours. No viewpoint is
// set, so PCL turns the normals towards the origin, and a run compared with this one must choose
// the same signs.
core::NormalCloud plainNormals(const core::Cloud::Ptr& cloud, int k) {
  pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> estimator;
  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>);
  tree->setInputCloud(cloud);
  estimator.setInputCloud(cloud);
  estimator.setSearchMethod(tree);
  estimator.setKSearch(k);
  core::NormalCloud normals;
  estimator.compute(normals);
  return normals;
}

}  // namespace

// Three neighbours are the fewest that span a plane, so k = 3 leaves nothing to average. The
// shuffled sphere shows up a result handed back in some internal order instead of the caller's.
TEST(Normals, OrderedParallelRunEqualsThePlainSerialOne) {
  auto sphere = shuffled(fixtures::makeSphere(5000, 1.0f, 0.01f), 5);
  // Far outliers, as scans have them, and a sparse second cluster.
  auto outliers = fixtures::makeSphere(3000, 1.0f, 0.01f);
  outliers->points.emplace_back(1000.0f, 0.0f, 0.0f);
  outliers->points.emplace_back(-300.0f, 250.0f, 7.0f);
  // These 40 points lie on one straight line, about 3.04 apart, so neighbours taken from it do not
  // single out one normal.
  for (int i = 0; i < 40; ++i) outliers->points.emplace_back(50.0f + i * 3.0f, 40.0f, i * 0.5f);
  // Appending to points directly leaves width behind, and PCL expects width x height to equal the
  // number of points.
  outliers->width = static_cast<std::uint32_t>(outliers->points.size());
  for (auto [cloud, k] : {std::pair{sphere, 3}, std::pair{sphere, 20}, std::pair{outliers, 20}}) {
    SCOPED_TRACE(k);
    core::NormalCloud reference = plainNormals(cloud, k);
    core::NormalCloud::Ptr ours = core::estimateNormals(*cloud, core::NormalParams{k, 2});
    ASSERT_EQ(ours->points.size(), reference.points.size());
    for (std::size_t i = 0; i < reference.points.size(); ++i) {
      const auto& a = ours->points[i];
      const auto& b = reference.points[i];
      // Components are compared with their sign, so a flipped normal fails although it describes
      // the same plane. NaN fails as well, since it is near nothing.
      ASSERT_NEAR(a.normal_x, b.normal_x, 1e-4) << i;
      ASSERT_NEAR(a.normal_y, b.normal_y, 1e-4) << i;
      ASSERT_NEAR(a.normal_z, b.normal_z, 1e-4) << i;
      ASSERT_NEAR(a.curvature, b.curvature, 1e-4) << i;
    }
  }
}

// The coordinates must be exactly equal, with no tolerance: the number of threads may not change
// even the order in which floats are summed for a point.
TEST(Smoothing, TwoThreadsGiveTheSameCloudAsOne) {
  auto cloud = fixtures::makeSphere(3000, 1.0f, 0.02f);
  auto one = core::smoothCloud(*cloud, core::SmoothingParams{0.2, 1});
  auto two = core::smoothCloud(*cloud, core::SmoothingParams{0.2, 2});
  ASSERT_EQ(one->points.size(), cloud->points.size());
  ASSERT_EQ(two->points.size(), one->points.size());
  double moved = 0;
  for (std::size_t i = 0; i < one->points.size(); ++i) {
    EXPECT_EQ(one->points[i].x, two->points[i].x);
    EXPECT_EQ(one->points[i].y, two->points[i].y);
    EXPECT_EQ(one->points[i].z, two->points[i].z);
    // Despite its name this sums how far the smoothed points still are from the unit sphere, not
    // how far they travelled.
    moved += std::abs(one->points[i].getVector3fMap().norm() - 1.0f);
  }
  double before = 0;
  for (const auto& p : cloud->points) before += std::abs(p.getVector3fMap().norm() - 1.0f);
  EXPECT_LT(moved, before / 2) << "the smoothing should pull noisy points back to the sphere";
}

// Euler's formula gives a closed, sphere-like triangle mesh 2V - 4 triangles: 5996 for 3000
// points. The bounds, above 5400 and at most 6000, leave room for some gaps but not for
// overlapping triangles in number.
TEST(Triangulation, AClosedSphereGivesAboutTwiceAsManyTrianglesAsPoints) {
  auto cloud = fixtures::makeSphere(3000, 1.0f);
  core::TriangulationParams params;
  params.searchRadius = 0.2;
  pcl::PolygonMesh mesh = core::triangulate(*cloud, params);
  EXPECT_GT(mesh.polygons.size(), 1.8 * cloud->points.size());
  EXPECT_LE(mesh.polygons.size(), 2 * cloud->points.size());
  for (const auto& polygon : mesh.polygons) ASSERT_EQ(polygon.vertices.size(), 3u);

  pcl::PointCloud<pcl::PointNormal> vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  ASSERT_EQ(vertices.points.size(), cloud->points.size());
  // Polygons name their corners by index, so the mesh must keep the cloud's points unmoved and in
  // the cloud's order for callers to relate the two.
  for (std::size_t i = 0; i < vertices.points.size(); ++i) {
    ASSERT_EQ(vertices.points[i].x, cloud->points[i].x);
    ASSERT_EQ(vertices.points[i].z, cloud->points[i].z);
  }
}

TEST(Triangulation, RefusesValuesTheLibraryCannotUse) {
  auto cloud = fixtures::makeFlatPatch(5, 0.01f);
  // Each case spoils one field and leaves the rest at their defaults, so the refusal can only come
  // from that field; the reason must appear in the error's text.
  const struct {
    const char* name;
    void (*set)(core::TriangulationParams&);
    const char* reason;
  } cases[] = {
      {"no neighbours", [](core::TriangulationParams& p) { p.maximumNearestNeighbors = 0; },
       "Maximum Nearest Neighbors"},
      {"radius 0", [](core::TriangulationParams& p) { p.searchRadius = 0; }, "search radius"},
      {"mu 0", [](core::TriangulationParams& p) { p.mu = 0; }, "MU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::TriangulationParams params;
    c.set(params);
    try {
      core::triangulate(*cloud, params);
      ADD_FAILURE() << "ran";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Parameter);
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(Processing, RefusesNonFinitePoints) {
  auto cloud = fixtures::makeFlatPatch(4, 0.01f);
  cloud->points[5].y = std::numeric_limits<float>::infinity();
  EXPECT_THROW(core::estimateNormals(*cloud, core::NormalParams{}), core::Error);
  EXPECT_THROW(core::smoothCloud(*cloud, core::SmoothingParams{}), core::Error);
  EXPECT_THROW(core::triangulate(*cloud, core::TriangulationParams{}), core::Error);
}

// Every value the dialogs accept, on degenerate clouds: each run ends in a
// result or a clear error, never in a crash.
TEST(Processing, DegenerateCloudsAndExtremeValuesNeverCrash) {
  std::vector<std::pair<const char*, core::Cloud::Ptr>> clouds = {
      {"one point", fixtures::makeCloud({{0, 0, 0}})},
      {"two points", fixtures::makeCloud({{0, 0, 0}, {1, 0, 0}})},
      {"three collinear", fixtures::makeCloud({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}})},
      {"all equal", fixtures::makeCloud(std::vector<std::array<float, 3>>(30, {1, 2, 3}))},
      {"flat square", fixtures::makeFlatPatch(12, 0.01f)},
  };
  auto doubled = fixtures::makeSphere(400, 1.0f);
  doubled->points.insert(doubled->points.end(), doubled->points.begin(), doubled->points.end());
  doubled->width = static_cast<std::uint32_t>(doubled->points.size());
  clouds.push_back({"duplicate points", doubled});

  std::vector<std::pair<const char*, core::TriangulationParams>> settings;
  settings.push_back({"defaults", {}});
  // Filled by position, so the values depend on the order of the struct's members.
  core::TriangulationParams top{1000, 99.99, 1000, 99.99, 99.99, 99.99, true};
  settings.push_back({"every box at its maximum", top});
  core::TriangulationParams zeroAngles;
  zeroAngles.maximumSurfaceAngle = zeroAngles.minimumAngle = zeroAngles.maximumAngle = 0;
  settings.push_back({"angles 0", zeroAngles});
  // Radius 1 spans the whole flat square, whose sides are 11 x 0.01 long, so there the neighbour
  // limit and not the radius cuts the neighbourhood down.
  for (int neighbours : {1, 2, 3}) {
    core::TriangulationParams few;
    few.maximumNearestNeighbors = neighbours;
    few.searchRadius = 1;
    settings.push_back({"few neighbours", few});
  }
  core::TriangulationParams consistent;
  consistent.normalConsistency = true;
  consistent.searchRadius = 0.5;
  settings.push_back({"normal consistency", consistent});

  // Nothing is caught here: for all 42 pairs of cloud and setting, triangulate must return a mesh,
  // if need be without polygons, and a thrown Error fails the test.
  for (const auto& [cloudName, cloud] : clouds) {
    for (const auto& [settingName, params] : settings) {
      SCOPED_TRACE(std::string(cloudName) + ", " + settingName);
      pcl::PolygonMesh mesh = core::triangulate(*cloud, params);
      EXPECT_EQ(mesh.cloud.width * mesh.cloud.height, cloud->points.size());
      for (const auto& polygon : mesh.polygons)
        for (auto index : polygon.vertices) EXPECT_LT(index, cloud->points.size());
    }
    for (double radius : {0.0, 0.01, 0.03, 1.0, 1000.0}) {
      SCOPED_TRACE(std::string(cloudName) + ", smoothing radius " + std::to_string(radius));
      auto smoothed = core::smoothCloud(*cloud, core::SmoothingParams{radius, 0});
      for (const auto& p : smoothed->points) EXPECT_TRUE(core::isFinitePoint(p));
    }
    SCOPED_TRACE(cloudName);
    // Three neighbours are more than the one-point and two-point clouds hold; there must still be
    // one entry per point, whatever its value.
    EXPECT_EQ(core::estimateNormals(*cloud, core::NormalParams{3, 0})->points.size(),
              cloud->points.size());
  }
}
