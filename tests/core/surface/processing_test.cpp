/*
 * Holds core's normals, smoothing and triangulation to what the point cloud library gives on its
 * own kd-tree, then tries them on values and clouds that could break them. Each comparison hands
 * one cloud to both sides and matches results by index, so a cloud is shuffled and completed
 * before either side sees it. Normals may differ slightly, while smoothed points and triangles
 * must agree exactly. The triangulation comparisons estimate normals first, join them to the
 * points and run the library on the joined cloud. The closing tests expect a core::Error for
 * unusable parameters and non-finite points, and bounded, finite results for degenerate clouds.
 */
#include <gtest/gtest.h>
#include <pcl/common/io.h>
#include <pcl/conversions.h>
#include <pcl/features/normal_3d.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/mls.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "core/error.h"
#include "core/geometry/grid_nearest_search.h"
#include "core/geometry/normals.h"
#include "core/geometry/smoothing.h"
#include "core/job.h"
#include "core/surface/triangulation.h"
#include "support/fixtures.h"

namespace {

// Shuffles in place and returns the same pointer, so the caller's cloud changes too. The fixed
// seed repeats the order from run to run, and width and height stay right because the count does
// not change.
core::Cloud::Ptr shuffled(core::Cloud::Ptr cloud, unsigned seed) {
  std::mt19937 random(seed);
  std::shuffle(cloud->points.begin(), cloud->points.end(), random);
  return cloud;
}

// Reference normals from one serial run of the library. The cloud is also the search surface, so
// each point counts among its own k neighbours: with k = 3 the plane is fitted to the point and
// two others.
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

// One plain single-threaded run of the library's smoothing on a kd-tree, as
// the smoothing step was first built.
core::Cloud plainSmoothing(const core::Cloud::Ptr& cloud, double radius) {
  pcl::MovingLeastSquares<pcl::PointXYZ, pcl::PointNormal> mls;
  mls.setComputeNormals(true);
  mls.setInputCloud(cloud);
  // The exact comparison with smoothCloud depends on both sides fitting a polynomial of the same
  // order.
  mls.setPolynomialOrder(2);
  mls.setSearchMethod(
      pcl::search::KdTree<pcl::PointXYZ>::Ptr(new pcl::search::KdTree<pcl::PointXYZ>));
  mls.setSearchRadius(radius);
  // The library leaves out points with too few neighbours, so this cloud can be shorter than the
  // input and its indices need not match the input's.
  pcl::PointCloud<pcl::PointNormal> smoothed;
  mls.process(smoothed);
  core::Cloud points;
  // Fills the point vector alone, leaving width and height at 0, so callers must take the count
  // from points.size().
  for (const auto& p : smoothed.points) points.points.emplace_back(p.x, p.y, p.z);
  return points;
}

// A noisy sphere in shuffled order, with exact duplicates (ties in distance)
// and a few lone points that have too few neighbours to be smoothed.
core::Cloud::Ptr awkwardSphere(std::size_t count) {
  auto cloud = fixtures::makeSphere(count, 1.0f, 0.01f, 3);
  // The bound is count and not the growing size, so copies are not copied again: 7000 points gain
  // 73 copies, of points 0, 97 and so on to 6984. Pushing an element of the same vector is allowed
  // even when the vector has to grow.
  for (std::size_t i = 0; i < count; i += 97) cloud->points.push_back(cloud->points[i]);
  // These stand at x = 5 to 9, one unit apart and about four from the sphere. At the radii used
  // here, 0.06 and 0.12, each finds no neighbour but itself.
  for (int i = 0; i < 5; ++i) cloud->points.emplace_back(5.0f + i, 0.0f, 0.0f);
  // Appending to the point vector directly does not update width, which has to agree with the
  // number of points.
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  return shuffled(cloud, 9);
}

// A bowl on a square lattice, in shuffled order. Mirrored in the diagonal,
// the points near it have neighbours at exactly equal distances but with
// other coordinates, so the order of ties decides how the fit rounds.
core::Cloud::Ptr latticeBowl(int side) {
  core::Cloud::Ptr cloud(new core::Cloud);
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      // At a step of 0.0173 a radius of 0.06 reaches about 3.5 steps, so a point inside the flat
      // part of the bowl has some 37 lattice points in range, itself included.
      const float x = i * 0.0173f, y = j * 0.0173f;
      cloud->points.emplace_back(x, y, 0.3f * (x * x + y * y));
    }
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  return shuffled(cloud, 8);
}

}  // namespace

// Compares by index, so the parallel run must return its normals in the order of the input. The
// sign counts as well: a normal facing the other way differs by up to 2 in a component, far beyond
// the tolerance of 1e-4. NaN on either side also fails.
TEST(Normals, OrderedParallelRunEqualsThePlainSerialOne) {
  auto sphere = shuffled(fixtures::makeSphere(5000, 1.0f, 0.01f), 5);
  // Far outliers, as scans have them, and a sparse second cluster.
  auto outliers = fixtures::makeSphere(3000, 1.0f, 0.01f);
  // The sphere is about 2 units across, but these two points stretch the cloud to 1300 along x.
  // The nearest other point to the first will be over 800 units away, so a search for 20
  // neighbours has to cross a lot of empty space.
  outliers->points.emplace_back(1000.0f, 0.0f, 0.0f);
  outliers->points.emplace_back(-300.0f, 250.0f, 7.0f);
  for (int i = 0; i < 40; ++i) outliers->points.emplace_back(50.0f + i * 3.0f, 40.0f, i * 0.5f);
  outliers->width = static_cast<std::uint32_t>(outliers->points.size());
  // Three points are the fewest that span a plane, so k = 3 tries the smallest useful fit. The
  // pairs share the cloud pointers, so both sphere runs see the same order.
  for (auto [cloud, k] : {std::pair{sphere, 3}, std::pair{sphere, 20}, std::pair{outliers, 20}}) {
    SCOPED_TRACE(k);
    core::NormalCloud reference = plainNormals(cloud, k);
    core::NormalCloud::Ptr ours = core::geometry::estimateNormals(*cloud, core::NormalParams{k, 2});
    // Must stop the test on a mismatch, because the loop below indexes both clouds up to the
    // reference's size.
    ASSERT_EQ(ours->points.size(), reference.points.size());
    for (std::size_t i = 0; i < reference.points.size(); ++i) {
      const auto& a = ours->points[i];
      const auto& b = reference.points[i];
      ASSERT_NEAR(a.normal_x, b.normal_x, 1e-4) << i;
      ASSERT_NEAR(a.normal_y, b.normal_y, 1e-4) << i;
      ASSERT_NEAR(a.normal_z, b.normal_z, 1e-4) << i;
      ASSERT_NEAR(a.curvature, b.curvature, 1e-4) << i;
    }
  }
}

// Runs one cloud with one thread and with two and wants equal coordinates without tolerance, then
// checks that the smoothing really removed noise and did not just return its input.
TEST(Smoothing, TwoThreadsGiveTheSameCloudAsOne) {
  auto cloud = fixtures::makeSphere(3000, 1.0f, 0.02f);
  auto one = core::geometry::smoothCloud(*cloud, core::SmoothingParams{0.2, 1});
  auto two = core::geometry::smoothCloud(*cloud, core::SmoothingParams{0.2, 2});
  // No point may be dropped here: the two sums of distances below can be compared directly only if
  // they have the same number of terms.
  ASSERT_EQ(one->points.size(), cloud->points.size());
  ASSERT_EQ(two->points.size(), one->points.size());
  double moved = 0;
  for (std::size_t i = 0; i < one->points.size(); ++i) {
    EXPECT_EQ(one->points[i].x, two->points[i].x);
    EXPECT_EQ(one->points[i].y, two->points[i].y);
    EXPECT_EQ(one->points[i].z, two->points[i].z);
    // Distance from the unit sphere, on either side of it: points at radius 1.02 and 0.98 add 0.02
    // each instead of cancelling out.
    moved += std::abs(one->points[i].getVector3fMap().norm() - 1.0f);
  }
  double before = 0;
  for (const auto& p : cloud->points) before += std::abs(p.getVector3fMap().norm() - 1.0f);
  EXPECT_LT(moved, before / 2) << "the smoothing should pull noisy points back to the sphere";
}

// Several blocks on both threads, against one plain library run: the same
// points, to the last bit, in the same order.
TEST(Smoothing, GridBlocksGiveWhatOnePlainLibraryRunGives) {
  // Spread evenly over the sphere, 7000 points put about 6 neighbours within 0.06 and about 25
  // within 0.12, so the first radius works near the limit where points are dropped. The lattice
  // adds ties in distance.
  for (auto [cloud, radius] :
       {std::pair{awkwardSphere(7000), 0.06}, std::pair{awkwardSphere(7000), 0.12},
        std::pair{latticeBowl(70), 0.06}}) {
    SCOPED_TRACE(radius);
    const core::Cloud reference = plainSmoothing(cloud, radius);
    // Guards against two nearly empty results agreeing. The bowl has 70 * 70 = 4900 points, so
    // even there most must survive.
    ASSERT_GT(reference.points.size(), 4000u);
    // Watched by a job, as the window runs it: its reports change nothing.
    std::size_t reports = 0;
    // The callback holds a reference to reports, which is declared first and therefore outlives
    // the job.
    core::Job job([&](double, const std::string&) { ++reports; });
    auto ours =
        core::geometry::smoothCloud(*cloud, core::SmoothingParams{radius, 2}, core::Progress(job));
    // Shows that the job was really connected and that progress came in many steps, not just at
    // the end.
    EXPECT_GT(reports, 10u);
    ASSERT_EQ(ours->points.size(), reference.points.size());
    for (std::size_t i = 0; i < reference.points.size(); ++i) {
      // Stops at the first difference: one point kept on one side and dropped on the other would
      // shift every later index and flood the output.
      ASSERT_EQ(ours->points[i].x, reference.points[i].x) << i;
      ASSERT_EQ(ours->points[i].y, reference.points[i].y) << i;
      ASSERT_EQ(ours->points[i].z, reference.points[i].z) << i;
    }
  }
}

// The grid search in place of the library's kd-tree changes nothing: the
// library's triangulation with its own tree, on the same normals, makes the
// same triangles.
TEST(Triangulation, GridSearchGivesTheMeshOfTheLibrarysTree) {
  auto cloud = shuffled(fixtures::makeSphere(6000, 1.0f, 0.005f, 4), 2);
  // triangulate is given no normals, so the comparison rests on these agreeing with the ones it
  // works with. Changing the neighbour count of 20 on one side would make the meshes differ.
  core::NormalCloud::Ptr normals =
      core::geometry::estimateNormals(*cloud, core::NormalParams{20, 1});
  pcl::PointCloud<pcl::PointNormal>::Ptr joined(new pcl::PointCloud<pcl::PointNormal>);
  // Joins by index, point i with normal i, so both clouds must have the same size and order.
  pcl::concatenateFields(*cloud, *normals, *joined);
  core::TriangulationParams wide;
  wide.searchRadius = 0.12;
  // Copied after the radius is set, so both settings search within 0.12 and differ in the
  // neighbour limit and in normal consistency.
  core::TriangulationParams few = wide;
  few.maximumNearestNeighbors = 30;
  few.normalConsistency = true;
  for (const auto& params : {wide, few}) {
    SCOPED_TRACE(params.maximumNearestNeighbors);
    const pcl::PolygonMesh reference = fixtures::libraryGreedyMesh(joined, params);
    ASSERT_GT(reference.polygons.size(), cloud->points.size());

    // The same triangles in the same order; each may be turned to face
    // outward, so its corners are compared as a set.
    pcl::PolygonMesh ours = core::surface::triangulate(*cloud, params);
    ASSERT_EQ(ours.polygons.size(), reference.polygons.size());
    for (std::size_t t = 0; t < reference.polygons.size(); ++t) {
      // Copies, so that sorting leaves the meshes alone. Corners 7 2 9 and the turned 9 2 7 both
      // become 2 7 9.
      auto a = ours.polygons[t].vertices, b = reference.polygons[t].vertices;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      ASSERT_EQ(a, b) << t;
    }
  }
}

// Answers computed ahead on the helper thread, and answers dropped and
// computed again for want of room, are the answers the library's kd-tree
// gives: the triangulation makes the same triangles with both.
TEST(Triangulation, GridSearchWithLittleRoomGivesTheMeshOfTheLibrarysTree) {
  auto cloud = shuffled(fixtures::makeSphere(8000, 1.0f, 0.005f, 5), 3);
  core::NormalCloud::Ptr normals =
      core::geometry::estimateNormals(*cloud, core::NormalParams{20, 1});
  pcl::PointCloud<pcl::PointNormal>::Ptr joined(new pcl::PointCloud<pcl::PointNormal>);
  pcl::concatenateFields(*cloud, *normals, *joined);
  core::TriangulationParams params;
  params.searchRadius = 0.1;
  params.maximumNearestNeighbors = 60;
  // Angles are in radians: 45 degrees for the surface, and 10 and 120 degrees for the corners of a
  // triangle.
  params.maximumSurfaceAngle = M_PI / 4;
  params.minimumAngle = M_PI / 18;
  params.maximumAngle = 2 * M_PI / 3;
  // Points, normals and parameters are the same in each call, so a difference between two meshes
  // can come only from the search passed in. For the same reason corners are compared below
  // without sorting.
  const auto triangulateWith = [&](const pcl::search::Search<pcl::PointNormal>::Ptr& search) {
    return fixtures::libraryGreedyMesh(joined, params, search);
  };
  const pcl::PolygonMesh reference = triangulateWith(
      pcl::search::KdTree<pcl::PointNormal>::Ptr(new pcl::search::KdTree<pcl::PointNormal>));
  ASSERT_GT(reference.polygons.size(), cloud->points.size());

  const struct {
    const char* name;
    // All answers would take 8000 * 60 * 8 = 3,840,000 bytes, so a tenth is 384,000. A budget of 1
    // byte holds no answer at all and forces the search down to its minimum.
    std::size_t budgetBytes;
    bool ahead;
  } cases[] = {
      {"helper, room for two cells", 1, true},
      {"helper, room for a tenth of the answers", 8000 * 60 * 8 / 10, true},
      {"no helper, room for two cells", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the statistics cover one run. The 60 repeats
    // maximumNearestNeighbors, and the indices it returns fit the joined cloud because that keeps
    // the order of this one.
    core::geometry::GridNearestSearch::Ptr search(new core::geometry::GridNearestSearch(
        *cloud, 60, c.budgetBytes, {}, "Neighbours", c.ahead));
    const pcl::PolygonMesh ours = triangulateWith(search);
    ASSERT_EQ(ours.polygons.size(), reference.polygons.size());
    for (std::size_t t = 0; t < reference.polygons.size(); ++t)
      ASSERT_EQ(ours.polygons[t].vertices, reference.polygons[t].vertices) << t;
    // The run went the way the case means: answers dropped and computed
    // again, and some computed ahead when there is a helper.
    const auto statistics = search->statistics();
    // Computing each point once would give at most 8000, so a larger count proves that some
    // answers were computed again.
    EXPECT_GT(statistics.computed, cloud->points.size());
    EXPECT_EQ(statistics.computedAhead > 0, c.ahead);
  }
}

// Maximum neighbours next to the point count make the grid one cell: a
// point the triangulation asks for again is computed alone, not with the
// whole cloud, and the triangles stay the library's.
TEST(Triangulation, NeighboursNearThePointCountCostNoWholeCloudPerQuery) {
  // Points at random on the sphere: the front comes back to some of them.
  core::Cloud::Ptr cloud(new core::Cloud);
  std::mt19937 random(1);
  std::normal_distribution<float> gauss;
  // Three independent normal values, scaled to length 1, give directions spread evenly over the
  // sphere. The loop counts accepted points, so rejected ones are drawn again and the cloud ends
  // with exactly 800.
  while (cloud->points.size() < 800) {
    const Eigen::Vector3f p(gauss(random), gauss(random), gauss(random));
    // A vector this close to zero has no reliable direction, and dividing by its length could give
    // huge or undefined values.
    if (p.norm() > 1e-3f)
      cloud->points.emplace_back(p.x() / p.norm(), p.y() / p.norm(), p.z() / p.norm());
  }
  cloud->width = 800;
  cloud->height = 1;
  core::NormalCloud::Ptr normals =
      core::geometry::estimateNormals(*cloud, core::NormalParams{20, 1});
  pcl::PointCloud<pcl::PointNormal>::Ptr joined(new pcl::PointCloud<pcl::PointNormal>);
  pcl::concatenateFields(*cloud, *normals, *joined);
  core::TriangulationParams params;
  params.searchRadius = 0.5;
  // One less than the point count, so a full answer to any query is nearly the whole cloud.
  params.maximumNearestNeighbors = 799;
  const pcl::PolygonMesh reference = fixtures::libraryGreedyMesh(
      joined, params,
      pcl::search::KdTree<pcl::PointNormal>::Ptr(new pcl::search::KdTree<pcl::PointNormal>));
  // Runs without the helper, so the computed count below comes from the queries alone and can be
  // bounded by the misses.
  core::geometry::GridNearestSearch::Ptr search(new core::geometry::GridNearestSearch(
      *cloud, 799, core::geometry::GridNearestSearch::kDefaultBudget, {}, "Neighbours", false));
  const pcl::PolygonMesh ours = fixtures::libraryGreedyMesh(joined, params, search);
  ASSERT_GT(reference.polygons.size(), cloud->points.size());
  ASSERT_EQ(ours.polygons.size(), reference.polygons.size());
  for (std::size_t t = 0; t < reference.polygons.size(); ++t)
    ASSERT_EQ(ours.polygons[t].vertices, reference.polygons[t].vertices) << t;
  const auto statistics = search->statistics();
  // The first miss computes the one cell; every later one is a point asked
  // for again, which is computed alone.
  const std::size_t misses = statistics.queries - statistics.hits;
  // With a single miss the bound below would hold even if each miss computed the whole cell, so
  // several are needed for it to mean anything.
  EXPECT_GT(misses, 3u);
  // With 5 misses the limit is 800 + 4 = 804, whereas computing the whole cell each time would
  // come to 4000.
  EXPECT_LE(statistics.computed, cloud->points.size() + misses - 1);
}

TEST(Triangulation, AClosedSphereGivesAboutTwiceAsManyTrianglesAsPoints) {
  auto cloud = fixtures::makeSphere(3000, 1.0f);
  core::TriangulationParams params;
  params.searchRadius = 0.2;
  pcl::PolygonMesh mesh = core::surface::triangulate(*cloud, params);
  // In a closed triangle mesh shaped like a sphere, Euler's formula gives 2V - 4 triangles for V
  // points: 5996 for 3000. The bounds of 5400 and 6000 leave room for a few holes but not for
  // overlapping layers.
  EXPECT_GT(mesh.polygons.size(), 1.8 * cloud->points.size());
  EXPECT_LE(mesh.polygons.size(), 2 * cloud->points.size());
  for (const auto& polygon : mesh.polygons) ASSERT_EQ(polygon.vertices.size(), 3u);

  pcl::PointCloud<pcl::PointNormal> vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  // The mesh has to keep the input points in their order, so that a corner index is also an index
  // into the cloud.
  ASSERT_EQ(vertices.points.size(), cloud->points.size());
  for (std::size_t i = 0; i < vertices.points.size(); ++i) {
    ASSERT_EQ(vertices.points[i].x, cloud->points[i].x);
    ASSERT_EQ(vertices.points[i].z, cloud->points[i].z);
  }
}

// Every step refuses values it cannot use, with a reason, before it starts.
TEST(Processing, RefusesValuesTheStepsCannotUse) {
  auto cloud = fixtures::makeFlatPatch(5, 0.01f);
  // Comparisons with NaN are false, so a check such as "value <= 0" lets it through, and infinity
  // passes a check for being positive. Both therefore need cases of their own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using Triangulation = core::TriangulationParams;
  // Returns a closure to run later. It copies set, whose parameter is gone once this call returns,
  // but refers to cloud, which lives to the end of the test. Each run starts from the defaults, so
  // the refusal comes from what set changed.
  auto triangulation = [&](std::function<void(Triangulation&)> set) {
    return [&cloud, set] {
      Triangulation params;
      set(params);
      EXPECT_FALSE(params.validate().empty());
      // Called even though validate has already reported the problem: the step itself must throw,
      // without relying on its caller to validate first.
      core::surface::triangulate(*cloud, params);
    };
  };
  auto smoothing = [&](double radius) {
    return [&cloud, radius] {
      core::SmoothingParams params{radius, 0};
      EXPECT_FALSE(params.validate().empty());
      core::geometry::smoothCloud(*cloud, params);
    };
  };
  auto normals = [&](int k) {
    return [&cloud, k] {
      core::NormalParams params{k, 0};
      EXPECT_FALSE(params.validate().empty());
      core::geometry::estimateNormals(*cloud, params);
    };
  };
  const struct {
    const char* name;
    std::function<void()> run;
    // A part of the expected message, matched with its case, so rewording an error text can fail
    // this test.
    const char* reason;
  } cases[] = {
      {"no neighbours", triangulation([](Triangulation& p) { p.maximumNearestNeighbors = 0; }),
       "Maximum Nearest Neighbors"},
      {"negative neighbours",
       triangulation([](Triangulation& p) { p.maximumNearestNeighbors = -4; }),
       "Maximum Nearest Neighbors"},
      {"radius 0", triangulation([](Triangulation& p) { p.searchRadius = 0; }), "search radius"},
      {"radius NaN", triangulation([nan](Triangulation& p) { p.searchRadius = nan; }),
       "search radius"},
      {"radius infinite", triangulation([inf](Triangulation& p) { p.searchRadius = inf; }),
       "search radius"},
      {"mu 0", triangulation([](Triangulation& p) { p.mu = 0; }), "MU"},
      {"mu negative", triangulation([](Triangulation& p) { p.mu = -2.5; }), "MU"},
      {"mu NaN", triangulation([nan](Triangulation& p) { p.mu = nan; }), "MU"},
      {"surface angle negative",
       triangulation([](Triangulation& p) { p.maximumSurfaceAngle = -0.1; }),
       "maximum surface angle"},
      {"surface angle NaN", triangulation([nan](Triangulation& p) { p.maximumSurfaceAngle = nan; }),
       "maximum surface angle"},
      {"minimum angle negative", triangulation([](Triangulation& p) { p.minimumAngle = -0.1; }),
       "minimum angle"},
      {"minimum angle NaN", triangulation([nan](Triangulation& p) { p.minimumAngle = nan; }),
       "minimum angle"},
      {"maximum angle negative", triangulation([](Triangulation& p) { p.maximumAngle = -1; }),
       "maximum angle"},
      {"maximum angle NaN", triangulation([nan](Triangulation& p) { p.maximumAngle = nan; }),
       "maximum angle"},
      {"minimum above maximum",
       triangulation([](Triangulation& p) { p.minimumAngle = 2.1, p.maximumAngle = 2.0; }),
       "larger than the maximum"},
      {"smoothing radius 0", smoothing(0), "search radius"},
      {"smoothing radius negative", smoothing(-0.03), "search radius"},
      {"smoothing radius NaN", smoothing(nan), "search radius"},
      {"smoothing radius infinite", smoothing(inf), "search radius"},
      {"normals k 0", normals(0), "at least 1"},
      {"normals k negative", normals(-3), "at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      // Reached only when the step accepted the value. Exceptions other than core::Error are not
      // caught here and would end the test with the remaining cases not run.
      ADD_FAILURE() << "ran";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Parameter);
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // The defaults, and the limits the dialogs allow, are fine.
  EXPECT_EQ(core::NormalParams().validate(), "");
  EXPECT_EQ(core::SmoothingParams().validate(), "");
  EXPECT_EQ(core::TriangulationParams().validate(), "");
  // Filled by position, so moving a member of TriangulationParams would silently change what this
  // line checks.
  const Triangulation edges{1000, 99.99, 1000, 0, 0, 0, true};
  EXPECT_EQ(edges.validate(), "");
}

TEST(Processing, RefusesNonFinitePoints) {
  auto cloud = fixtures::makeFlatPatch(4, 0.01f);
  // A single infinite coordinate among finite ones must be enough. The parameters below are the
  // defaults, which are valid, so the errors have to come from this point.
  cloud->points[5].y = std::numeric_limits<float>::infinity();
  EXPECT_THROW(core::geometry::estimateNormals(*cloud, core::NormalParams{}), core::Error);
  EXPECT_THROW(core::geometry::smoothCloud(*cloud, core::SmoothingParams{}), core::Error);
  EXPECT_THROW(core::surface::triangulate(*cloud, core::TriangulationParams{}), core::Error);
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
  // Also filled by position, so it depends on the order of the members.
  core::TriangulationParams top{1000, 99.99, 1000, 99.99, 99.99, 99.99, true};
  settings.push_back({"every box at its maximum", top});
  core::TriangulationParams zeroAngles;
  zeroAngles.maximumSurfaceAngle = zeroAngles.minimumAngle = zeroAngles.maximumAngle = 0;
  settings.push_back({"angles 0", zeroAngles});
  // A search counts the point itself, so 1 leaves no neighbour, 2 leaves one, and 3 is the first
  // limit with enough points for a triangle.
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

  // Pairs each of the 6 clouds with each of the 7 settings, 42 triangulations in all. The
  // smoothing and the normals depend on the cloud alone and run once per cloud, outside the inner
  // loop.
  for (const auto& [cloudName, cloud] : clouds) {
    for (const auto& [settingName, params] : settings) {
      SCOPED_TRACE(std::string(cloudName) + ", " + settingName);
      pcl::PolygonMesh mesh = core::surface::triangulate(*cloud, params);
      // The points must all be in the mesh even when no triangle could be made, as with one point.
      // An empty list of polygons is a valid result.
      EXPECT_EQ(mesh.cloud.width * mesh.cloud.height, cloud->points.size());
      for (const auto& polygon : mesh.polygons)
        for (auto index : polygon.vertices) EXPECT_LT(index, cloud->points.size());
    }
    // From a radius that finds few or no neighbours in the sparser clouds up to 1000, where each
    // neighbourhood is the whole cloud.
    for (double radius : {0.01, 0.03, 1.0, 1000.0}) {
      SCOPED_TRACE(std::string(cloudName) + ", smoothing radius " + std::to_string(radius));
      auto smoothed = core::geometry::smoothCloud(*cloud, core::SmoothingParams{radius, 0});
      // The result may hold fewer points than the cloud, or none, but those it holds must be
      // finite.
      for (const auto& p : smoothed->points) EXPECT_TRUE(core::isFinitePoint(p));
    }
    SCOPED_TRACE(cloudName);
    // Asks for 3 neighbours even of the clouds with one and two points. There must still be one
    // normal per point, though its value is not checked.
    EXPECT_EQ(core::geometry::estimateNormals(*cloud, core::NormalParams{3, 0})->points.size(),
              cloud->points.size());
  }
}
