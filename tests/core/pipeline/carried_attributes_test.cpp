// What a scan carries beside its points (colours, intensities, normals,
// scanners, the offset) through the run path: checked against a colour
// that is a known function of the position, against the source indices the
// test wrote itself, and against the sensor's position.
#include <gtest/gtest.h>
#include <pcl/conversions.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "core/pipeline/document.h"
#include "core/pipeline/steps.h"
#include "support/fixtures.h"

namespace {

namespace pipeline = core::pipeline;
using fixtures::colourAt;

int channelGap(const core::Rgb& a, const core::Rgb& b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

core::Cloud verticesOf(const pcl::PolygonMesh& mesh) {
  core::Cloud vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  return vertices;
}

pipeline::SurfacePlan greedyPlan() {
  pipeline::SurfacePlan plan;
  plan.triangulation.searchRadius = 0.2;  // about three spacings of the sphere below
  return plan;
}

pipeline::SurfacePlan closedPlan() {
  pipeline::SurfacePlan plan;
  plan.method = pipeline::SurfacePlan::Method::Poisson;
  plan.poisson.depth = 6;
  return plan;
}

const core::geometry::PointSpacing kSpacing{0.065};

}  // namespace

TEST(CarriedAttributes, SmoothingKeepsEachPointsOwnAndFollowsTheDroppedOnes) {
  core::Cloud::Ptr cloud = fixtures::makeSphere(3000, 1.0f, 0.004f, 2);
  // Lone points far out: too few neighbours for a fit, so the smoothing drops them.
  for (int i = 0; i < 5; ++i) cloud->points.emplace_back(3.0f + i, 3.0f, 3.0f);
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  core::PointAttributes attributes = fixtures::colouredByPosition(*cloud);
  attributes.normals.reset(new core::NormalCloud);
  for (std::size_t i = 0; i < cloud->size(); ++i) {
    attributes.intensities.push_back(static_cast<float>(i));  // the source, to follow
    // Outward, but inward where x < 0: each smoothed normal faces as its own.
    Eigen::Vector3f n = cloud->points[i].getVector3fMap().normalized();
    if (cloud->points[i].x < 0) n = -n;
    attributes.normals->push_back(pcl::Normal(n.x(), n.y(), n.z()));
  }
  attributes.offset = Eigen::Vector3d(5e5, 4e6, 100);

  const pipeline::CloudStep step =
      pipeline::smooth(*cloud, attributes, kSpacing, core::SmoothingParams{0.15, 2});
  const core::Cloud& out = *step.cloud;
  ASSERT_EQ(out.size(), 3000u) << "the lone points are dropped";
  ASSERT_EQ(step.attributes.colours.size(), out.size());
  ASSERT_EQ(step.attributes.intensities.size(), out.size());
  ASSERT_TRUE(step.attributes.hasNormals());
  ASSERT_EQ(step.attributes.normals->size(), out.size());
  EXPECT_EQ(step.attributes.offset, attributes.offset);
  long previous = -1;
  for (std::size_t j = 0; j < out.size(); ++j) {
    const long k = std::lround(step.attributes.intensities[j]);
    ASSERT_GT(k, previous) << "input order";
    ASSERT_LT(k, 3000) << "a lone point kept";
    previous = k;
    const auto& source = cloud->points[static_cast<std::size_t>(k)];
    ASSERT_LT((out.points[j].getVector3fMap() - source.getVector3fMap()).norm(), 0.02f);
    ASSERT_EQ(step.attributes.colours[j], colourAt(source));
    ASSERT_LE(channelGap(step.attributes.colours[j], colourAt(out.points[j])), 2) << j;
    const Eigen::Vector3f n = step.attributes.normals->points[j].getNormalVector3fMap();
    ASSERT_GT(n.dot(attributes.normals->points[static_cast<std::size_t>(k)].getNormalVector3fMap()),
              0.9f)
        << j;
  }

  // Colours alone: no normals or intensities are made up.
  const pipeline::CloudStep plain = pipeline::smooth(*cloud, fixtures::colouredByPosition(*cloud),
                                                     kSpacing, core::SmoothingParams{0.15, 2});
  EXPECT_EQ(plain.attributes.colours.size(), plain.cloud->size());
  EXPECT_FALSE(plain.attributes.hasNormals());
  EXPECT_FALSE(plain.attributes.hasIntensities());
}

TEST(CarriedAttributes, GreedyVerticesKeepTheirPointsColoursAndFilledOnesTakeTheBorders) {
  const core::Cloud::Ptr cloud = fixtures::makeSphere(3000, 1.0f);
  core::PointAttributes attributes = fixtures::colouredByPosition(*cloud);
  for (std::size_t i = 0; i < cloud->size(); ++i)
    attributes.intensities.push_back(static_cast<float>(i));
  attributes.offset = Eigen::Vector3d(1000, -2000, 3);
  const pipeline::Surface greedy =
      pipeline::makeSurface(*cloud, attributes, kSpacing, greedyPlan());
  const core::Cloud vertices = verticesOf(greedy.mesh);
  ASSERT_EQ(vertices.size(), cloud->size());
  ASSERT_EQ(greedy.attributes.colours.size(), vertices.size());
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    ASSERT_LE(channelGap(greedy.attributes.colours[i], colourAt(vertices.points[i])), 2) << i;
    ASSERT_EQ(greedy.attributes.intensities[i], static_cast<float>(i));
  }
  EXPECT_FALSE(greedy.attributes.hasNormals());
  EXPECT_EQ(greedy.attributes.offset, attributes.offset);

  // A hole cut around the point nearest (1, 0, 0), then filled.
  pipeline::Surface cut = greedy;
  const Eigen::Vector3f centre(1, 0, 0);
  auto inHole = [&](int v) {
    return (vertices.points[static_cast<std::size_t>(v)].getVector3fMap() - centre).norm() < 0.2f;
  };
  std::vector<pcl::Vertices> kept;
  std::set<int> touched;
  for (const auto& face : greedy.mesh.polygons) {
    const bool removed = std::any_of(face.vertices.begin(), face.vertices.end(), inHole);
    if (removed)
      touched.insert(face.vertices.begin(), face.vertices.end());
    else
      kept.push_back(face);
  }
  cut.mesh.polygons = kept;
  core::Rgb low{255, 255, 255}, high{0, 0, 0};
  for (int v : touched)
    if (!inHole(v)) {
      const core::Rgb c = greedy.attributes.colours[static_cast<std::size_t>(v)];
      low = {std::min(low.r, c.r), std::min(low.g, c.g), std::min(low.b, c.b)};
      high = {std::max(high.r, c.r), std::max(high.g, c.g), std::max(high.b, c.b)};
    }
  core::HoleFillingParams filling;
  filling.maximumBorderEdges = 100;
  const pipeline::Surface filled = pipeline::fillSurfaceHoles(cut, filling);
  const core::Cloud after = verticesOf(filled.mesh);
  ASSERT_GT(after.size(), vertices.size()) << "the patch has points of its own";
  ASSERT_EQ(filled.attributes.colours.size(), after.size());
  ASSERT_EQ(filled.attributes.intensities.size(), after.size());
  EXPECT_EQ(filled.attributes.offset, attributes.offset);
  std::size_t inside = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const core::Rgb c = filled.attributes.colours[i];
    if (i < vertices.size()) {
      ASSERT_EQ(c, greedy.attributes.colours[i]) << "an old vertex keeps its own";
      continue;
    }
    // A blend of the colours around its hole, close to the colour there.
    EXPECT_LE(channelGap(c, colourAt(after.points[i])), 8) << i;
    if ((after.points[i].getVector3fMap() - centre).norm() >= 0.2f) continue;
    ++inside;
    EXPECT_TRUE(c.r >= low.r && c.r <= high.r && c.g >= low.g && c.g <= high.g && c.b >= low.b &&
                c.b <= high.b)
        << i;
  }
  EXPECT_GT(inside, 0u);
}

TEST(CarriedAttributes, AClosedSurfaceTakesTheColoursOfThePointsNearIt) {
  const core::Cloud::Ptr cloud = fixtures::makeSphere(3000, 1.0f, 0.002f, 3);
  core::PointAttributes attributes = fixtures::colouredByPosition(*cloud);
  for (const auto& p : cloud->points) attributes.intensities.push_back(p.z);
  attributes.offset = Eigen::Vector3d(-7, 0, 1e6);
  const pipeline::Surface closed =
      pipeline::makeSurface(*cloud, attributes, kSpacing, closedPlan());
  const core::Cloud vertices = verticesOf(closed.mesh);
  ASSERT_GT(vertices.size(), 500u);
  ASSERT_EQ(closed.attributes.colours.size(), vertices.size());
  ASSERT_EQ(closed.attributes.intensities.size(), vertices.size());
  EXPECT_FALSE(closed.attributes.hasNormals()) << "the file had none";
  EXPECT_EQ(closed.attributes.offset, attributes.offset);
  double gap = 0, intensityGap = 0;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const core::Rgb c = closed.attributes.colours[i], want = colourAt(vertices.points[i]);
    gap += (std::abs(c.r - want.r) + std::abs(c.g - want.g) + std::abs(c.b - want.b)) / 3.0;
    intensityGap += std::abs(closed.attributes.intensities[i] - vertices.points[i].z);
  }
  EXPECT_LE(gap / vertices.size(), 8.0);
  EXPECT_LE(intensityGap / vertices.size(), 8.0 / 127.5);
}

TEST(CarriedAttributes, WithoutAttributesNothingIsMadeUp) {
  const core::Cloud::Ptr cloud = fixtures::makeSphere(2000, 1.0f, 0.002f, 4);
  core::PointAttributes none;
  none.offset = Eigen::Vector3d(1, 2, 3);  // a frame alone
  pipeline::SurfacePlan filled = greedyPlan();
  filled.holeFilling = core::HoleFillingParams{};
  const pipeline::CloudStep smoothed =
      pipeline::smooth(*cloud, none, kSpacing, core::SmoothingParams{0.15, 2});
  std::vector<core::PointAttributes> carried = {smoothed.attributes};
  for (const pipeline::SurfacePlan& plan : {filled, closedPlan()})
    carried.push_back(pipeline::makeSurface(*cloud, none, kSpacing, plan).attributes);
  for (const core::PointAttributes& a : carried) {
    EXPECT_FALSE(a.hasColours());
    EXPECT_FALSE(a.hasIntensities());
    EXPECT_FALSE(a.hasNormals());
    EXPECT_TRUE(a.scanOfPoint.empty());
    EXPECT_EQ(a.offset, none.offset);
  }
}

// A dome seen from below, from a sensor off the origin: the cap of a unit
// sphere round (3, 1, 4) that the sensor at (3, 1, 2) sees (where the
// sphere's normal has z below -0.5). Even its highest points face down, so
// turning the highest normal up would face it away.
TEST(CarriedAttributes, AOneSidedScanFacesItsScanner) {
  const Eigen::Vector3f sensor(3, 1, 2), centre(3, 1, 4);
  const core::Cloud::Ptr sphere = fixtures::makeSphere(6000, 1.0f, 0.002f, 5);
  core::Cloud::Ptr dome(new core::Cloud);
  for (const auto& p : sphere->points)
    if (p.y < -0.55f)  // the lattice's axis is y: a cap round (0, -1, 0), turned to face down
      dome->points.emplace_back(centre.x() + p.x, centre.y() + p.z, centre.z() + p.y);
  dome->width = static_cast<std::uint32_t>(dome->points.size());
  dome->height = 1;

  for (const bool fileNormals : {false, true}) {
    SCOPED_TRACE(fileNormals ? "the file's normals, facing away" : "estimated normals");
    core::PointAttributes attributes;
    attributes.scanners = {sensor.cast<double>()};
    if (fileNormals) {
      attributes.normals.reset(new core::NormalCloud);
      for (const auto& p : dome->points) {
        const Eigen::Vector3f away = (centre - p.getVector3fMap()).normalized();
        attributes.normals->push_back(pcl::Normal(away.x(), away.y(), away.z()));
      }
    }
    pipeline::SurfacePlan plan = closedPlan();
    plan.poisson.trim = true;
    plan.poisson.trimSpacings = 2;
    const pipeline::Surface surface = pipeline::makeSurface(*dome, attributes, kSpacing, plan);
    const core::Cloud vertices = verticesOf(surface.mesh);
    std::size_t facing = 0;
    for (const auto& face : surface.mesh.polygons) {
      const Eigen::Vector3f a = vertices.points[face.vertices[0]].getVector3fMap(),
                            b = vertices.points[face.vertices[1]].getVector3fMap(),
                            c = vertices.points[face.vertices[2]].getVector3fMap();
      facing += (b - a).cross(c - a).dot(sensor - (a + b + c) / 3) > 0;
    }
    ASSERT_GT(surface.mesh.polygons.size(), 200u);
    EXPECT_GE(facing, surface.mesh.polygons.size() * 95 / 100)
        << facing << " of " << surface.mesh.polygons.size();
  }
}

// The greedy surface projects each point's neighbours onto the plane of its
// normal: the file's normals are the ones used unless new ones are asked
// for. Normals lying in a flat grid's own plane leave it a fraction of its
// triangles; normals across it, or new ones, nearly all of the 2 (n-1)^2 a
// grid of n by n has. A normal the file left as zeros takes an estimated one.
TEST(CarriedAttributes, GreedyUsesTheFilesNormalsUnlessAskedForNewOnes) {
  constexpr int kSide = 40;
  const core::Cloud::Ptr grid = fixtures::makeFlatPatch(kSide, 0.01f);
  const core::geometry::PointSpacing spacing{0.01};
  const std::size_t full = 2 * (kSide - 1) * (kSide - 1);
  auto normalsAll = [&](float x, float y, float z) {
    core::PointAttributes attributes;
    attributes.normals.reset(new core::NormalCloud);
    for (std::size_t i = 0; i < grid->size(); ++i)
      attributes.normals->push_back(pcl::Normal(x, y, z));
    return attributes;
  };
  core::PointAttributes someZero = normalsAll(0, 0, -2);  // not of unit length
  for (std::size_t i = 0; i < grid->size(); i += 7) (*someZero.normals)[i] = pcl::Normal(0, 0, 0);
  struct Case {
    const char* name;
    core::PointAttributes attributes;
    bool newNormals;
    bool nearlyAll;
  };
  const Case cases[] = {
      {"across the grid", normalsAll(0, 0, 1), false, true},
      {"in the grid's plane", normalsAll(1, 0, 0), false, false},
      {"in the plane, new ones asked for", normalsAll(1, 0, 0), true, true},
      {"some left as zeros", someZero, false, true},
      {"none in the file", core::PointAttributes{}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline::SurfacePlan plan;
    plan.triangulation.searchRadius = 0.025;
    plan.triangulation.newNormals = c.newNormals;
    std::size_t triangles = 0;
    try {
      triangles = pipeline::makeSurface(*grid, c.attributes, spacing, plan).triangles();
    } catch (const core::Error& e) {
      ASSERT_EQ(e.kind(), core::Error::Kind::NothingMade) << e.what();
    }
    if (c.nearlyAll)
      EXPECT_GE(triangles, full * 9 / 10) << triangles << " of " << full;
    else
      EXPECT_LT(triangles, full / 4) << triangles << " of " << full;
  }
}
