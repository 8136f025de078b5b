// Poisson reconstruction: closed surfaces from closed samples, trimming of
// what it invents, and the refusals; the mesh is judged by the quality
// report and by distances computed here.
#include "core/surface/poisson_surface.h"

#include <gtest/gtest.h>
#include <pcl/conversions.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/geometry/point_spacing.h"
#include "core/surface/mesh_report.h"
#include "support/fixtures.h"

namespace {

// Drives the Poisson reconstruction on synthetic clouds, a sphere, its upper half, a wavy sheet
// and some unusable inputs, and checks what comes back. A test takes small() as its base and
// changes just the settings it is about, so a failure points at that setting. The mesh's packed
// vertex blob is unpacked into a cloud here; edge, border and piece counts then come from
// reportMesh, while distances are measured by brute force against the input. Refusals are read as
// error kinds through kindOf, and progress and cancelling go through a real Job.
core::Cloud verticesOf(const pcl::PolygonMesh& mesh) {
  core::Cloud vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  return vertices;
}

// Depth 6 means at most 2^6 = 64 cells along each side of the octree's box, coarse enough for
// quick runs. The trimming tests reconstruct twice and compare vertex counts, so two runs with
// these settings must place the same vertices.
core::PoissonParams small() {
  core::PoissonParams params;
  params.depth = 6;
  params.threads = 1;
  return params;
}

// The distance from q to the nearest of `points`, by looking at all of them.
float nearestDistance(const pcl::PointXYZ& q, const core::Cloud& points) {
  // Squared distances are compared and the root is taken once at the end. With no points the
  // result stays huge, about 1.8e19, so an empty mesh or cloud fails a nearness check instead of
  // passing it.
  float best = std::numeric_limits<float>::max();
  for (const auto& p : points.points)
    best = std::min(best, (p.getVector3fMap() - q.getVector3fMap()).squaredNorm());
  return std::sqrt(best);
}

// The half of a sphere above z = 0: an open patch, as a scan from above sees it.
core::Cloud::Ptr halfSphere() {
  core::Cloud::Ptr half(new core::Cloud);
  const core::Cloud::Ptr sphere = fixtures::makeSphere(6000, 1.0f, 0.002f, 4);
  for (const auto& p : sphere->points)
    if (p.z > 0) half->points.push_back(p);
  // Pushing into points directly, unlike the cloud's own push_back, leaves width and height alone,
  // so they are set by hand to describe an unorganized cloud.
  half->width = static_cast<std::uint32_t>(half->points.size());
  half->height = 1;
  return half;
}

const auto kindOf = fixtures::errorKindOf;

}  // namespace

TEST(PoissonSurface, ASampledSphereGivesOneClosedSurfaceOnTheSphere) {
  auto cloud = fixtures::makeSphere(3000, 1.0f, 0.002f, 1);
  // Both ways of orienting the normals must lead to the same closed sphere.
  for (bool towardsViewpoint : {false, true}) {
    SCOPED_TRACE(towardsViewpoint ? "towards the viewpoint" : "propagated");
    core::PoissonParams params = small();
    params.orientTowardsViewpoint = towardsViewpoint;
    const pcl::PolygonMesh mesh = core::surface::reconstructPoisson(*cloud, params);
    const core::Cloud vertices = verticesOf(mesh);
    // Stops here on a near-empty mesh, which would have no border edges either and could pass the
    // checks on open and non-manifold edges.
    ASSERT_GT(mesh.polygons.size(), 500u);
    const core::surface::MeshReport report =
        core::surface::reportMesh(mesh.polygons, vertices.size());
    EXPECT_EQ(report.borderEdges, 0u);
    EXPECT_EQ(report.pieces, 1u);
    EXPECT_EQ(report.nonManifoldEdges, 0u);
    EXPECT_EQ(report.unusedPoints, 0u);
    for (const auto& p : mesh.polygons) ASSERT_EQ(p.vertices.size(), 3u);
    // Collects the largest deviation from radius 1 over the vertices, inside or outside: one at
    // radius 0.97 gives 0.03 and breaks the 0.02 bound.
    float worst = 0;
    for (const auto& v : vertices.points)
      worst = std::max(worst, std::abs(v.getVector3fMap().norm() - 1.0f));
    EXPECT_LT(worst, 0.02f) << "a vertex lies off the sphere";
  }
}

TEST(PoissonSurface, TrimmingDropsTheInventedCapAndKeepsTheData) {
  auto cloud = halfSphere();
  core::PoissonParams params = small();
  const pcl::PolygonMesh whole = core::surface::reconstructPoisson(*cloud, params);
  // Only the trim differs between the two runs, so a difference between the meshes is its doing.
  params.trim = true;
  const pcl::PolygonMesh trimmed = core::surface::reconstructPoisson(*cloud, params);
  const core::Cloud all = verticesOf(whole), kept = verticesOf(trimmed);

  // Untrimmed, the method closes the opening far below the data.
  const auto below = [](const core::Cloud& c) {
    // The data lies at z > 0, so a vertex below -0.3 is more than 0.3 away from every sample and
    // can only be invented surface.
    return std::count_if(c.points.begin(), c.points.end(),
                         [](const pcl::PointXYZ& p) { return p.z < -0.3f; });
  };
  // Without a real cap in the untrimmed mesh, finding none after the trim would prove nothing.
  ASSERT_GT(below(all), 50);
  EXPECT_EQ(below(kept), 0);

  // Every vertex kept is near the data; every vertex well inside the data's
  // part is kept.
  const double limit = params.trimSpacings * core::geometry::measurePointSpacing(*cloud).median;
  // The bound follows the cloud's own median spacing: if that were 0.03 and trimSpacings 4, a kept
  // vertex would have to lie within 0.12 of a sample.
  for (const auto& v : kept.points) ASSERT_LT(nearestDistance(v, *cloud), limit);
  // The margin of 0.2 leaves out the rim, where the trim may cut. Above it the counts must match
  // exactly, so losing a single vertex there fails the test.
  const auto inside = [](const core::Cloud& c) {
    return std::count_if(c.points.begin(), c.points.end(),
                         [](const pcl::PointXYZ& p) { return p.z > 0.2f; });
  };
  EXPECT_EQ(inside(kept), inside(all));

  const core::surface::MeshReport report = core::surface::reportMesh(trimmed.polygons, kept.size());
  EXPECT_EQ(report.unusedPoints, 0u);
  EXPECT_EQ(report.pieces, 1u);
  // At least one border, not exactly one, since the trim may leave further small holes.
  EXPECT_GE(report.borders, 1u) << "the opening must stay open";
}

// The density trim drops what the method stretched across the opening,
// where no points lie behind the surface, and keeps the data.
TEST(PoissonSurface, DensityTrimDropsTheSparseCapAndKeepsTheData) {
  auto cloud = halfSphere();
  core::PoissonParams params = small();
  const pcl::PolygonMesh whole = core::surface::reconstructPoisson(*cloud, params);
  params.trimDensity = 0.3;
  const pcl::PolygonMesh trimmed = core::surface::reconstructPoisson(*cloud, params);
  const core::Cloud all = verticesOf(whole), kept = verticesOf(trimmed);
  const double spacing = core::geometry::measurePointSpacing(*cloud).median;
  // Far means more than six median spacings from every sample; the distance is to the samples, not
  // to the ideal sphere.
  auto far = [&](const core::Cloud& c) {
    return std::count_if(c.points.begin(), c.points.end(), [&](const pcl::PointXYZ& p) {
      return nearestDistance(p, *cloud) > 6 * spacing;
    });
  };
  ASSERT_GT(far(all), 100);
  // The division is on integers: with 250 far vertices before the trim, at most 24 may remain.
  EXPECT_LT(far(kept), far(all) / 10);
  // Every data point still has the surface near it.
  std::size_t uncovered = 0;
  // Looks the other way, from each sample to the kept vertices, to catch a trim that cuts into the
  // data. The comparison adds 1 for a sample with no vertex within three spacings; an emptied mesh
  // would count them all.
  for (const auto& p : cloud->points) uncovered += nearestDistance(p, kept) > 3 * spacing;
  // Integer division again: 3050 samples allow at most 29 uncovered.
  EXPECT_LT(uncovered, cloud->size() / 100);
  EXPECT_EQ(core::surface::reportMesh(trimmed.polygons, kept.size()).unusedPoints, 0u);
}

// Open and closed scans give a closed surface at every depth: where the
// surface meets the walls of its box it is closed along them.
TEST(PoissonSurface, ClosedAtEveryDepthForClosedAndOpenScans) {
  core::Cloud::Ptr sheet(new core::Cloud);
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j) {
      // Multiplying by 2.0f first keeps the division in floating point; i / 59 alone would be 0
      // until the last step. Index 0 maps to -1 and 59 to 1, about 0.034 apart.
      const float x = -1 + 2.0f * i / 59, y = -1 + 2.0f * j / 59;
      sheet->points.emplace_back(x, y, 0.15f * std::sin(2 * x) * std::cos(2 * y));
    }
  sheet->width = static_cast<std::uint32_t>(sheet->points.size());
  sheet->height = 1;
  const struct {
    const char* name;
    core::Cloud::Ptr cloud;
  } scans[] = {{"sphere", fixtures::makeSphere(3000, 1.0f, 0.002f, 1)},
               {"half sphere", halfSphere()},
               {"one-sided sheet", sheet}};
  // Three scans at seven depths make 21 reconstructions. Depth 4 sits just above the 3 that is
  // refused as a parameter.
  for (const auto& scan : scans)
    for (int depth = 4; depth <= 10; ++depth) {
      SCOPED_TRACE(std::string(scan.name) + ", depth " + std::to_string(depth));
      core::PoissonParams params = small();
      params.depth = depth;
      // Filled by the reconstruction through the pointer; fresh for each run, so counts don't
      // carry over.
      core::surface::PoissonNotes notes;
      const pcl::PolygonMesh mesh =
          core::surface::reconstructPoisson(*scan.cloud, params, {}, &notes);
      const core::surface::MeshReport report =
          core::surface::reportMesh(mesh.polygons, verticesOf(mesh).size());
      EXPECT_EQ(report.borderEdges, 0u);
      EXPECT_EQ(report.nonManifoldEdges, 0u);
      EXPECT_EQ(report.inconsistentEdges, 0u);
      // A closed scan should need no border closed afterwards. For the open scans the number is
      // left unchecked, as it may depend on where the surface meets the box.
      if (std::string(scan.name) == "sphere") EXPECT_EQ(notes.bordersClosed, 0u);
    }
}

TEST(PoissonSurface, RefusesParametersItCannotUse) {
  // Each case spoils otherwise usable parameters, so the refusal can be put down to that one
  // change.
  struct Case {
    const char* name;
    std::function<void(core::PoissonParams&)> change;
  };
  // NaN has its own cases because every ordered comparison with it is false: a check written as
  // "refuse if value <= 0" would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"depth 0", [](auto& p) { p.depth = 0; }},
      {"depth 3", [](auto& p) { p.depth = 3; }},
      {"depth 14", [](auto& p) { p.depth = 14; }},
      {"no samples per node", [](auto& p) { p.samplesPerNode = 0; }},
      {"negative samples per node", [](auto& p) { p.samplesPerNode = -1; }},
      {"NaN samples per node", [&](auto& p) { p.samplesPerNode = nan; }},
      {"infinite samples per node", [&](auto& p) { p.samplesPerNode = inf; }},
      {"negative point weight", [](auto& p) { p.pointWeight = -0.5; }},
      {"NaN point weight", [&](auto& p) { p.pointWeight = nan; }},
      {"infinite point weight", [&](auto& p) { p.pointWeight = inf; }},
      {"trim at 0 spacings", [](auto& p) { p.trim = true, p.trimSpacings = 0; }},
      {"trim at NaN spacings", [&](auto& p) { p.trim = true, p.trimSpacings = nan; }},
      {"trim at infinite spacings", [&](auto& p) { p.trim = true, p.trimSpacings = inf; }},
      {"1 neighbour", [](auto& p) { p.normalNeighbours = 1; }},
      {"density share of 1", [](auto& p) { p.trimDensity = 1; }},
      {"negative density share", [](auto& p) { p.trimDensity = -0.1; }},
      {"NaN density share", [&](auto& p) { p.trimDensity = nan; }},
  };
  auto cloud = fixtures::makeSphere(500, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::PoissonParams params = small();
    c.change(params);
    // validate() answers with a message, empty when the parameters are fine. The reconstruction
    // must refuse the same parameters itself, for callers that never asked validate().
    EXPECT_NE(params.validate(), "");
    EXPECT_EQ(kindOf([&] { core::surface::reconstructPoisson(*cloud, params); }),
              core::Error::Kind::Parameter);
  }
  // What only matters with trim on, and a point weight of 0, are accepted.
  core::PoissonParams unused = small();
  // Trim is off here, so a spacing limit of 0 does no harm, though the same value is refused above
  // once trim is on.
  unused.trimSpacings = 0;
  unused.pointWeight = 0;
  EXPECT_EQ(unused.validate(), "");
  EXPECT_EQ(core::PoissonParams().validate(), "");
}

TEST(PoissonSurface, RefusesCloudsWithoutASurfaceAndStopsOnACancel) {
  core::Cloud empty;
  EXPECT_EQ(kindOf([&] { core::surface::reconstructPoisson(empty, small()); }),
            core::Error::Kind::Parameter);
  auto broken = fixtures::makeSphere(500, 1.0f);
  // One bad coordinate among 500 points is enough for the whole cloud to be refused.
  broken->points[10].x = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(kindOf([&] { core::surface::reconstructPoisson(*broken, small()); }),
            core::Error::Kind::Parameter);
  // Points on a line have no plane to give a normal.
  core::Cloud line;
  // These coordinates are all finite, so the refusal is of another kind than for the empty and NaN
  // clouds: the input is acceptable but yields nothing.
  for (int i = 0; i < 100; ++i) line.points.emplace_back(0.01f * i, 0, 0);
  EXPECT_EQ(kindOf([&] { core::surface::reconstructPoisson(line, small()); }),
            core::Error::Kind::NothingMade);

  auto cloud = fixtures::makeSphere(2000, 1.0f, 0.002f);
  // A deep copy taken before the run, to compare the input against afterwards.
  const core::Cloud given = *cloud;
  core::Job job;
  // Cancelled before the run starts, so the outcome doesn't depend on timing.
  job.requestCancel();
  EXPECT_EQ(
      kindOf([&] { core::surface::reconstructPoisson(*cloud, small(), core::Progress(job)); }),
      core::Error::Kind::Cancelled);
  // Must hold before the memcmp, which reads given.size() points from both buffers.
  ASSERT_EQ(cloud->size(), given.size());
  EXPECT_EQ(
      std::memcmp(cloud->points.data(), given.points.data(), given.size() * sizeof(pcl::PointXYZ)),
      0);
}

TEST(PoissonSurface, ReportsEveryStageInOrderUpToTheEnd) {
  auto cloud = halfSphere();
  core::PoissonParams params = small();
  params.trim = true;
  std::vector<std::pair<double, std::string>> reports;
  core::Job job([&](double f, const std::string& stage) { reports.emplace_back(f, stage); });
  core::surface::reconstructPoisson(*cloud, params, core::Progress(job));
  // Guards the back() calls below, which are undefined on an empty vector.
  ASSERT_FALSE(reports.empty());
  std::vector<std::string> stages;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // Equal neighbours are allowed; only a step backwards fails.
    if (i > 0) ASSERT_GE(reports[i].first, reports[i - 1].first) << i;
    // Folds repeated reports of a stage into one entry. A stage that came back after another would
    // be listed twice.
    if (stages.empty() || stages.back() != reports[i].second) stages.push_back(reports[i].second);
  }
  // The main stages in order; between the reconstruction and the trim, the
  // checks that close and turn the surface name themselves.
  const std::vector<std::string> main = {"Normals", "Orienting normals", "Reconstructing",
                                         "Trimming"};
  // Walks the stages once and moves on only when the next expected name turns up, so extra stages
  // in between are skipped. If "Reconstructing" came before "Orienting normals", next would stop
  // short of 4.
  std::size_t next = 0;
  for (const std::string& stage : stages)
    if (next < main.size() && stage == main[next]) ++next;
  EXPECT_EQ(next, main.size()) << ::testing::PrintToString(stages);
  EXPECT_EQ(stages.back(), "Trimming");
  EXPECT_EQ(reports.back().first, 1.0);
}

// The file's own normals stand in for estimated ones: no "Normals" stage,
// unless new ones are asked for; the surface is the sphere either way.
TEST(PoissonSurface, UsesTheFilesNormalsUnlessAskedForNewOnes) {
  auto cloud = fixtures::makeSphere(3000, 1.0f, 0.002f, 7);
  core::PointAttributes attributes;
  attributes.normals.reset(new core::NormalCloud);
  // The sphere is centred on the origin, so a point's own direction is its outward normal. One is
  // pushed per point, in the cloud's order, to keep the two paired by index.
  for (const auto& p : cloud->points) {
    const Eigen::Vector3f n = p.getVector3fMap().normalized();
    attributes.normals->push_back(pcl::Normal(n.x(), n.y(), n.z()));
  }
  for (const bool newNormals : {false, true}) {
    SCOPED_TRACE(newNormals ? "new normals" : "the file's");
    core::PoissonParams params = small();
    params.newNormals = newNormals;
    std::vector<std::string> stages;
    core::Job job([&](double, const std::string& stage) {
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    });
    const pcl::PolygonMesh mesh =
        core::surface::reconstructPoisson(*cloud, attributes, params, core::Progress(job));
    // Consecutive repeats are already folded, so 1 means the normals were estimated in a single
    // stretch and 0 that the given ones were used.
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "Normals"), newNormals ? 1 : 0)
        << ::testing::PrintToString(stages);
    float worst = 0;
    // The loop binds to a member of the returned cloud, which keeps that whole temporary alive
    // until the loop ends; a getter returning a reference would not.
    for (const auto& v : verticesOf(mesh).points)
      worst = std::max(worst, std::abs(v.getVector3fMap().norm() - 1.0f));
    EXPECT_LT(worst, 0.02f);
  }
  core::PointAttributes fewer;
  fewer.normals.reset(new core::NormalCloud(*attributes.normals));
  // Works on its own copy, leaving 2999 normals for 3000 points: with the pairing by index broken,
  // the call must refuse.
  fewer.normals->points.pop_back();
  EXPECT_EQ(kindOf([&] { core::surface::reconstructPoisson(*cloud, fewer, small()); }),
            core::Error::Kind::Parameter);
}
