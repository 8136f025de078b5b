/*
 * Cuts known holes into generated meshes, runs fillHoles on them and measures the outcome with
 * reportMesh, so the filler's own counts are checked against an independent count of borders,
 * pieces and clashing edges. Most meshes start from a subdivided octahedron whose point numbering
 * is fixed, which lets a test remove the faces around a chosen index and know the hole's size.
 * Removing faces never removes points, so indices stay valid and the centres of removed fans turn
 * up as unused points. Throughout, the input's points must come first and unchanged in the output,
 * with new ones appended. Other tests cover bad input, cancelling, a one-sided band and a real
 * greedy triangulation.
 */
#include "core/surface/hole_filling.h"

#include <gtest/gtest.h>
#include <pcl/conversions.h>
#include <pcl/point_types.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/surface/consistent_winding.h"
#include "core/surface/mesh_report.h"
#include "core/surface/triangulation.h"

namespace {

using Points = std::vector<std::array<float, 3>>;
using Faces = std::vector<std::array<int, 3>>;

// A closed unit sphere: an octahedron whose faces are split in four `levels`
// times, the new points pushed out onto the sphere. Faces turned outwards.
struct Sphere {
  // Points 0 to 5 are the corners on +x, -x, +y, -y, +z and -z. Splitting only appends, so they
  // keep these numbers at every level, and the tests pick them by number.
  Points points;
  Faces faces;
};

// Each level makes four faces of one, and a closed sphere has F / 2 + 2 points: levels 0 to 3 give
// 6, 18, 66 and 258 points with 8, 32, 128 and 512 faces.
Sphere subdividedOctahedron(int levels) {
  Sphere s;
  s.points = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  s.faces = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
             {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  for (int level = 0; level < levels; ++level) {
    // Remembers the new point of each edge. Two faces share an edge, and if each made its own
    // midpoint the surface would fall apart along it.
    std::map<std::pair<int, int>, int> middles;
    auto middle = [&](int a, int b) {
      // Neighbouring faces walk their shared edge in opposite directions, so the ends are sorted
      // first: (0, 2) and (2, 0) find the same midpoint.
      const auto key = std::minmax(a, b);
      auto found = middles.find(key);
      if (found != middles.end()) return found->second;
      std::array<float, 3> m;
      float length = 0;
      for (int k = 0; k < 3; ++k) {
        m[k] = (s.points[a][k] + s.points[b][k]) / 2;
        length += m[k] * m[k];
      }
      // Here length still holds the squared length. The middle of (1, 0, 0) and (0, 1, 0) is (0.5,
      // 0.5, 0), squared length 0.5, and becomes about (0.707, 0.707, 0).
      for (float& c : m) c /= std::sqrt(length);
      s.points.push_back(m);
      return middles[key] = static_cast<int>(s.points.size() - 1);
    };
    Faces finer;
    for (const auto& f : s.faces) {
      // The three corner triangles and the middle one keep the direction of the face they come
      // from, so the sphere stays wound outwards.
      const int ab = middle(f[0], f[1]), bc = middle(f[1], f[2]), ca = middle(f[2], f[0]);
      finer.push_back({f[0], ab, ca});
      finer.push_back({ab, f[1], bc});
      finer.push_back({ca, bc, f[2]});
      finer.push_back({ab, bc, ca});
    }
    // Replaced only after the loop, which is still reading the old faces.
    s.faces = finer;
  }
  return s;
}

// Face indices go in unchecked, which the tests of missing and negative points depend on. Height 1
// marks the cloud as unorganised.
pcl::PolygonMesh meshOf(const Points& points, const Faces& faces) {
  pcl::PointCloud<pcl::PointXYZ> cloud;
  for (const auto& p : points) cloud.points.emplace_back(p[0], p[1], p[2]);
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  pcl::PolygonMesh mesh;
  pcl::toPCLPointCloud2(cloud, mesh.cloud);
  for (const auto& f : faces) {
    pcl::Vertices polygon;
    polygon.vertices = {f[0], f[1], f[2]};
    mesh.polygons.push_back(polygon);
  }
  return mesh;
}

pcl::PointCloud<pcl::PointXYZ> verticesOf(const pcl::PolygonMesh& mesh) {
  pcl::PointCloud<pcl::PointXYZ> cloud;
  pcl::fromPCLPointCloud2(mesh.cloud, cloud);
  return cloud;
}

// The number of points comes from the cloud and not from the polygons, so points that no triangle
// uses can be counted.
core::surface::MeshReport reportOf(const pcl::PolygonMesh& mesh) {
  return core::surface::reportMesh(mesh.polygons, mesh.cloud.width * mesh.cloud.height);
}

// The faces without those that use `vertex`: a hole of its ring of edges.
Faces withoutFan(const Faces& faces, int vertex) {
  // No point is removed or renumbered. An octahedron corner has four faces around it, leaving a
  // hole of 4 edges; a point added by splitting has six once all its faces are split, leaving 6.
  Faces kept;
  for (const auto& f : faces)
    if (std::find(f.begin(), f.end(), vertex) == f.end()) kept.push_back(f);
  return kept;
}

// The faces without those whose corners all lie above height z: a cap cut off.
Faces withoutCap(const Faces& faces, const Points& points, float z) {
  // A face with even one corner at or below z stays, so the rim of the hole follows existing edges
  // and is not a level circle.
  Faces kept;
  for (const auto& f : faces)
    if (!(points[f[0]][2] > z && points[f[1]][2] > z && points[f[2]][2] > z)) kept.push_back(f);
  return kept;
}

// The input's points come first in the output, bit for bit, in order.
void expectInputPointsFirst(const pcl::PolygonMesh& in, const pcl::PolygonMesh& out) {
  // A failed size check returns from this helper only, before any index past the end is read; the
  // calling test goes on.
  const auto before = verticesOf(in), after = verticesOf(out);
  ASSERT_GE(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].x, after[i].x) << i;
    EXPECT_EQ(before[i].y, after[i].y) << i;
    EXPECT_EQ(before[i].z, after[i].z) << i;
  }
}

// Every edge inside the surface is walked once each way: one winding for all.
std::size_t edgesWalkedTwiceTheSameWay(const std::vector<pcl::Vertices>& polygons) {
  // Holds directed edges. Triangles (0, 1, 2) and (1, 0, 3) walk their shared edge as (0, 1) and
  // (1, 0), both new. With (0, 1, 3) instead, (0, 1) comes up again and is counted. Border edges
  // are walked once and add nothing.
  std::set<std::pair<int, int>> walked;
  std::size_t twice = 0;
  for (const auto& p : polygons)
    for (std::size_t j = 0; j < p.vertices.size(); ++j)
      twice += !walked.insert({p.vertices[j], p.vertices[(j + 1) % p.vertices.size()]}).second;
  return twice;
}

}  // namespace

TEST(HoleFilling, SmallHolesInAClosedSurfaceCloseAlongTheSurface) {
  const Sphere sphere = subdividedOctahedron(2);  // 66 points, 128 faces
  Faces oneFace = sphere.faces;
  oneFace.erase(oneFace.begin() + 40);
  Faces flipped = withoutFan(sphere.faces, 4);
  // Swapping two corners reverses a triangle's winding without changing its shape. The fan removal
  // leaves 124 faces, of which 62 are turned, so the filler has to settle on one winding before it
  // can follow the border.
  for (std::size_t i = 0; i < flipped.size(); i += 2) std::swap(flipped[i][0], flipped[i][1]);
  const struct {
    const char* name;
    Faces faces;
    std::size_t unusedPoints;  // the centre of a removed fan stays, unused
  } cases[] = {
      {"one face removed", oneFace, 0},
      {"the fan around a corner of the octahedron removed", withoutFan(sphere.faces, 4), 1},
      {"the fan around a point added by splitting removed", withoutFan(sphere.faces, 30), 1},
      {"a fan removed, every other face wound the other way", flipped, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pcl::PolygonMesh in = meshOf(sphere.points, c.faces);
    const core::surface::MeshReport before = reportOf(in);
    // Each case must start with exactly one hole, or the counts below would prove nothing about
    // filling it.
    ASSERT_EQ(before.borders, 1u);
    const core::surface::FilledSurface out =
        core::surface::fillHoles(in, core::HoleFillingParams{});
    const core::surface::MeshReport after = reportOf(out.mesh);
    EXPECT_EQ(after.borderEdges, 0u);
    EXPECT_EQ(after.pieces, 1u);
    EXPECT_EQ(after.nonManifoldEdges, 0u);
    EXPECT_EQ(after.duplicateTriangles, 0u);
    EXPECT_EQ(after.unusedPoints, c.unusedPoints);
    EXPECT_EQ(edgesWalkedTwiceTheSameWay(out.mesh.polygons), 0u);
    EXPECT_EQ(out.filledHoles, 1u);
    EXPECT_EQ(out.holesLeftOpen + out.holesNotFillable, 0u);
    // The output is the input's triangles plus the reported additions, so none was dropped or
    // replaced to get the hole shut.
    EXPECT_EQ(out.mesh.polygons.size(), c.faces.size() + out.addedTriangles);
    EXPECT_EQ(verticesOf(out.mesh).size(), sphere.points.size() + out.addedVertices);
    expectInputPointsFirst(in, out.mesh);
    // The input's triangles come first, on the same corners (some turned).
    for (std::size_t i = 0; i < c.faces.size(); ++i) {
      // Corners are sorted before comparing because the repair may turn a triangle: the same three
      // indices in another order still pass.
      std::array<int, 3> before = c.faces[i], after;
      std::copy(out.mesh.polygons[i].vertices.begin(), out.mesh.polygons[i].vertices.end(),
                after.begin());
      std::sort(before.begin(), before.end());
      std::sort(after.begin(), after.end());
      EXPECT_EQ(before, after) << i;
    }
    // New points lie near the sphere the hole was cut from.
    const auto vertices = verticesOf(out.mesh);
    // Everything past the input's 66 points was added by the filler. A flat lid over the hole
    // would sink below the sphere, and the tolerance limits how far.
    for (std::size_t i = sphere.points.size(); i < vertices.size(); ++i) {
      const auto& p = vertices[i];
      EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1.0, 0.15) << i;
    }
  }
}

TEST(HoleFilling, AClosedSurfaceComesBackAsItWas) {
  const Sphere sphere = subdividedOctahedron(1);
  const pcl::PolygonMesh in = meshOf(sphere.points, sphere.faces);
  const core::surface::FilledSurface out = core::surface::fillHoles(in, core::HoleFillingParams{});
  // The counts are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(out.filledHoles + out.holesLeftOpen + out.addedTriangles + out.addedVertices, 0u);
  ASSERT_EQ(out.mesh.polygons.size(), sphere.faces.size());
  for (std::size_t i = 0; i < sphere.faces.size(); ++i)  // already wound alike: none turned
    EXPECT_EQ(out.mesh.polygons[i].vertices,
              std::vector<pcl::index_t>(sphere.faces[i].begin(), sphere.faces[i].end()));
  expectInputPointsFirst(in, out.mesh);
  EXPECT_EQ(verticesOf(out.mesh).size(), sphere.points.size());
  EXPECT_EQ(core::surface::filledSurfaceText(out), "No holes: the surface is closed.");
}

TEST(HoleFilling, HolesLargerThanTheLimitStayOpen) {
  const Sphere sphere = subdividedOctahedron(3);  // 258 points, 512 faces
  // Two holes of different size, at opposite ends: the ragged rim of the cap at the top and the 4
  // edges around the bottom corner. The limit of 10 falls between them.
  Faces faces = withoutCap(sphere.faces, sphere.points, 0.5f);
  faces = withoutFan(faces, 5);  // the corner at the bottom: a hole of 4 edges
  const pcl::PolygonMesh in = meshOf(sphere.points, faces);
  const core::surface::MeshReport before = reportOf(in);
  ASSERT_EQ(before.borders, 2u);
  ASSERT_GT(before.largestBorderEdges, 10u);

  core::HoleFillingParams params;
  params.maximumBorderEdges = 10;
  const core::surface::FilledSurface out = core::surface::fillHoles(in, params);
  const core::surface::MeshReport after = reportOf(out.mesh);
  EXPECT_EQ(out.filledHoles, 1u);
  EXPECT_EQ(out.holesLeftOpen, 1u);
  EXPECT_EQ(after.borders, 1u);
  // The large hole keeps all its edges: a hole over the limit is left whole, not partly filled.
  EXPECT_EQ(after.borderEdges, before.largestBorderEdges);
  EXPECT_EQ(after.nonManifoldEdges, 0u);
  expectInputPointsFirst(in, out.mesh);
  // rfind with position 0 tests whether the text starts with these words; the middle, with its
  // counts, is left open.
  EXPECT_EQ(core::surface::filledSurfaceText(out).rfind("Filled 1 hole with ", 0), 0u);
  EXPECT_NE(core::surface::filledSurfaceText(out).find("; 1 larger hole left open."),
            std::string::npos);

  // With the limit at the size of the cap, both close.
  params.maximumBorderEdges = static_cast<int>(before.largestBorderEdges);
  const core::surface::FilledSurface all = core::surface::fillHoles(in, params);
  EXPECT_EQ(all.filledHoles, 2u);
  EXPECT_EQ(reportOf(all.mesh).borderEdges, 0u);
  EXPECT_EQ(reportOf(all.mesh).pieces, 1u);
}

TEST(HoleFilling, LoosePiecesAreNotFoldedShut) {
  // A sphere with a hole, beside a lone triangle and a strip of two: the
  // edges of those are short loops too, but closing them would lay a second
  // sheet on them.
  const Sphere sphere = subdividedOctahedron(1);
  Points points = sphere.points;
  Faces faces = withoutFan(sphere.faces, 4);
  // The sphere has 18 points, so the lone triangle takes 18 to 20 and the strip 21 to 24. The
  // strip's two triangles walk their shared edge 22-23 in opposite directions and so agree in
  // winding.
  const int n = static_cast<int>(points.size());
  for (auto p : Points{{3, 0, 0}, {4, 0, 0}, {3, 1, 0}, {3, 3, 0}, {4, 3, 0}, {3, 4, 0}, {4, 4, 0}})
    points.push_back(p);
  faces.push_back({n, n + 1, n + 2});
  faces.push_back({n + 3, n + 4, n + 5});
  faces.push_back({n + 4, n + 6, n + 5});
  const pcl::PolygonMesh in = meshOf(points, faces);
  ASSERT_EQ(reportOf(in).borders, 3u);

  const core::surface::FilledSurface out = core::surface::fillHoles(in, core::HoleFillingParams{});
  EXPECT_EQ(out.filledHoles, 1u);
  EXPECT_EQ(out.loosePiecesLeftOpen, 2u);
  const core::surface::MeshReport after = reportOf(out.mesh);
  // The two borders left are the triangle's 3 edges and the strip's 4; the sphere's own border is
  // gone.
  EXPECT_EQ(after.borders, 2u);
  EXPECT_EQ(after.borderEdges, 3u + 4u);
  EXPECT_EQ(after.duplicateTriangles, 0u);
  EXPECT_EQ(after.pieces, 3u);
}

TEST(HoleFilling, TrianglesASurfaceCannotHoldAreDroppedAndCounted) {
  const Sphere sphere = subdividedOctahedron(1);  // 18 points, 32 faces
  Points points = sphere.points;
  points.push_back({1.5f, 1.5f, 0});  // the tip of a flap on an edge
  Faces faces = sphere.faces;
  // A copy, since the push_back calls below may move the vector's storage. It is triangle (0, 6,
  // 18 - 10): its edge 0-6 already has two faces, and the flap to the tip at index 18 makes a
  // third.
  const auto edgeOwner = faces[0];
  faces.push_back({faces[3][2], faces[3][1], faces[3][0]});  // a copy, wound the other way
  faces.push_back({edgeOwner[0], edgeOwner[1], 18});         // a third triangle on an edge
  faces.push_back({edgeOwner[1], edgeOwner[1], 18});         // a repeated corner
  faces.erase(faces.begin() + 20);                           // and a hole
  const pcl::PolygonMesh in = meshOf(points, faces);
  const core::surface::MeshReport before = reportOf(in);
  ASSERT_EQ(before.duplicateTriangles, 1u);
  // The copy's three edges, the flap's edge, and the flap's edge to its tip
  // that the degenerate triangle walks there and back.
  ASSERT_EQ(before.nonManifoldEdges, 5u);

  const core::surface::FilledSurface out = core::surface::fillHoles(in, core::HoleFillingParams{});
  EXPECT_EQ(out.droppedDuplicateTriangles, 1u);
  EXPECT_EQ(out.droppedNonManifoldTriangles, 1u);
  EXPECT_EQ(out.droppedDegenerateTriangles, 1u);
  EXPECT_EQ(out.filledHoles, 1u);
  const core::surface::MeshReport after = reportOf(out.mesh);
  EXPECT_EQ(after.duplicateTriangles, 0u);
  EXPECT_EQ(after.nonManifoldEdges, 0u);
  EXPECT_EQ(after.borderEdges, 0u);
  EXPECT_EQ(after.unusedPoints, 1u);  // the flap's tip
  // Of the 32 sphere faces one was erased, so 31 remain besides the patch: the three extra
  // triangles are gone, and no original was dropped in place of its copy.
  EXPECT_EQ(out.mesh.polygons.size(), sphere.faces.size() - 1 + out.addedTriangles);
  expectInputPointsFirst(in, out.mesh);
  const std::string text = core::surface::filledSurfaceText(out);
  EXPECT_NE(text.find("Filled 1 hole with"), std::string::npos) << text;
  EXPECT_NE(text.find("Dropped 1 duplicate, 1 non-manifold and 1 degenerate triangles first."),
            std::string::npos)
      << text;
}

TEST(HoleFilling, SurfacesMeetingAtOnePointKeepThatPointsIndex) {
  // Two spheres touching at one point (index 0 of the first, shared), a
  // hole in each at the far side: the repair must split the shared point
  // and the output must join it again.
  const Sphere sphere = subdividedOctahedron(1);
  Points points = sphere.points;
  Faces faces = withoutFan(sphere.faces, 1);
  const int offset = static_cast<int>(points.size());
  // Shifting by 2 brings the second sphere's -x corner from x = -1 to x = 1, right onto point 0 of
  // the first.
  for (auto p : sphere.points) points.push_back({p[0] + 2, p[1], p[2]});
  for (auto f : withoutFan(sphere.faces, 0)) {     // the second's hole at its +x corner
    // The second sphere's corner 1 becomes point 0 and its other indices move up by 18. Its own
    // copy of that corner, point 19, is left without faces.
    for (int& v : f) v = v == 1 ? 0 : v + offset;  // its -x corner is the first's +x corner
    faces.push_back(f);
  }
  const pcl::PolygonMesh in = meshOf(points, faces);
  const core::surface::MeshReport before = reportOf(in);
  ASSERT_EQ(before.borders, 2u);
  // Touching at a point does not join pieces; a shared edge would.
  ASSERT_EQ(before.pieces, 2u);
  const core::surface::FilledSurface out = core::surface::fillHoles(in, core::HoleFillingParams{});
  EXPECT_EQ(out.pinchedVertices, 1u);
  EXPECT_EQ(out.filledHoles, 2u);
  const core::surface::MeshReport after = reportOf(out.mesh);
  EXPECT_EQ(after.borderEdges, 0u);
  EXPECT_EQ(after.nonManifoldEdges, 0u);
  // These are points 1, 18 and 19. A split copy of the shared point left behind in the output
  // would break the counts here or the order checked below.
  EXPECT_EQ(after.unusedPoints, 3u);  // the centres of the two fans and the second's -x corner
  expectInputPointsFirst(in, out.mesh);
}

TEST(HoleFilling, AMoebiusBandIsCutAlongOneSeam) {
  // No winding agrees all the way round a Moebius band: one edge must be
  // cut, and the points at its ends split, for a half-edge mesh to hold it.
  const int segments = 12;
  Points points;
  for (int i = 0; i < segments; ++i) {
    // The cross-section makes half a turn while the band goes round once, so after a full circle
    // its two sides have changed places.
    const float turn = 2 * static_cast<float>(M_PI) * i / segments, twist = turn / 2;
    for (float side : {-0.3f, 0.3f}) {
      const float r = 1 + side * std::cos(twist);
      points.push_back({r * std::cos(turn), r * std::sin(turn), side * std::sin(twist)});
    }
  }
  Faces faces;
  for (int i = 0; i < segments; ++i) {
    const int a = 2 * i, b = 2 * i + 1;
    const bool last = i + 1 == segments;
    // At the last segment, i = 11, the faces are (22, 23, 1) and (23, 0, 1): the band closes onto
    // points 1 and 0 instead of 0 and 1, which makes it one-sided.
    const int c = last ? 1 : 2 * i + 2, d = last ? 0 : 2 * i + 3;  // the ends meet turned over
    faces.push_back({a, b, c});
    faces.push_back({b, d, c});
  }
  std::vector<core::surface::Triangle> triangles;
  for (const auto& f : faces)
    triangles.push_back({static_cast<std::uint32_t>(f[0]), static_cast<std::uint32_t>(f[1]),
                         static_cast<std::uint32_t>(f[2])});
  // The triangles are changed in place: some are turned, and along the seam corners move to the
  // copied points. That is why the polygons below are built from them afresh, and counted against
  // origin, which covers the copies too.
  const core::surface::ConsistentWinding wound =
      core::surface::windConsistently(triangles, points.size());
  EXPECT_EQ(wound.seams, 1u);
  EXPECT_EQ(wound.copies, 2u);
  ASSERT_EQ(wound.origin.size(), points.size() + 2);
  std::vector<pcl::Vertices> polygons;
  for (const auto& t : triangles) {
    pcl::Vertices p;
    p.vertices.assign(t.begin(), t.end());
    polygons.push_back(p);
  }
  EXPECT_EQ(edgesWalkedTwiceTheSameWay(polygons), 0u);
  const core::surface::MeshReport cut = core::surface::reportMesh(polygons, wound.origin.size());
  EXPECT_EQ(cut.borders, 1u);
  // The band has a single border of 24 edges, two for each of the 12 segments. The cut opens one
  // edge into two sides, giving 26 edges, still in one loop.
  EXPECT_EQ(cut.borderEdges, 2u * segments + 2);

  // Filled or not, the surface given back holds no clash.
  const pcl::PolygonMesh in = meshOf(points, faces);
  const core::surface::FilledSurface out = core::surface::fillHoles(in, core::HoleFillingParams{});
  const core::surface::MeshReport after = reportOf(out.mesh);
  EXPECT_EQ(after.nonManifoldEdges, 0u);
  EXPECT_EQ(after.duplicateTriangles, 0u);
  // The seam has two ends, each split once; the output must still begin with the 24 input points.
  EXPECT_EQ(out.pinchedVertices, 2u);
  expectInputPointsFirst(in, out.mesh);
}

TEST(HoleFilling, RefusesWhatItCannotUse) {
  const Sphere sphere = subdividedOctahedron(0);
  const pcl::PolygonMesh good = meshOf(sphere.points, sphere.faces);
  // A border needs at least 3 edges, so 2 is the largest refused value and 3, tested below, the
  // smallest accepted.
  for (int limit : {2, 0, -5}) {
    core::HoleFillingParams params;
    params.maximumBorderEdges = limit;
    EXPECT_FALSE(params.validate().empty()) << limit;
    try {
      core::surface::fillHoles(good, params);
      ADD_FAILURE() << limit;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Parameter) << limit;
      // The error must carry validate()'s own text, so a caller sees one wording whether it asks
      // beforehand or runs.
      EXPECT_EQ(e.what(), params.validate());
    }
  }
  EXPECT_TRUE(core::HoleFillingParams{3}.validate().empty());
  EXPECT_TRUE(core::HoleFillingParams{}.validate().empty());

  // An empty mesh is a Parameter error, while a face that names no existing point is an Input
  // error. Level 0 has points 0 to 5, so index 6 is just one past the end.
  const struct {
    const char* name;
    pcl::PolygonMesh mesh;
    core::Error::Kind kind;
  } cases[] = {
      {"no points, no faces", meshOf({}, {}), core::Error::Kind::Parameter},
      {"points without faces", meshOf(sphere.points, {}), core::Error::Kind::Parameter},
      {"a face on a missing point", meshOf(sphere.points, {{0, 2, 6}}), core::Error::Kind::Input},
      {"a face on a negative index", meshOf(sphere.points, {{0, -1, 2}}), core::Error::Kind::Input},
  };
  for (const auto& c : cases) {
    try {
      core::surface::fillHoles(c.mesh, core::HoleFillingParams{});
      ADD_FAILURE() << c.name;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_GT(std::string(e.what()).size(), 10u) << c.name;
    }
  }
}

TEST(HoleFilling, ACancelStopsTheRunAndLeavesTheInputAlone) {
  const Sphere sphere = subdividedOctahedron(3);
  Faces faces = sphere.faces;
  // Removes the fans around 22 points, 6 to 195 in steps of 9, so there is work left in both
  // stages when the cancel arrives.
  for (int v = 6; v < 200; v += 9) faces = withoutFan(faces, v);  // many holes
  const pcl::PolygonMesh in = meshOf(sphere.points, faces);
  const pcl::PolygonMesh copy = in;
  for (const char* stage : {"Repairing surface", "Filling holes"}) {
    SCOPED_TRACE(stage);
    std::vector<std::string> stages;
    // The cancel is requested from inside the progress report that names the stage. The run must
    // then end with a Cancelled error before it reports any other stage, which the check on the
    // last recorded name confirms.
    core::Job job([&](double, const std::string& s) {
      stages.push_back(s);
      if (s == stage) job.requestCancel();
    });
    try {
      core::surface::fillHoles(in, core::HoleFillingParams{}, core::Progress(job));
      ADD_FAILURE() << "not cancelled";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled);
    }
    EXPECT_EQ(stages.back(), stage);
    // The input is compared with the copy taken before the run, in its polygons and in the raw
    // bytes of its points, so a run stopped halfway may leave no trace in it.
    EXPECT_EQ(in.polygons.size(), copy.polygons.size());
    EXPECT_TRUE(std::equal(in.polygons.begin(), in.polygons.end(), copy.polygons.begin(),
                           [](const auto& a, const auto& b) { return a.vertices == b.vertices; }));
    EXPECT_EQ(in.cloud.data, copy.cloud.data);
  }
}

TEST(HoleFilling, ClosesMostHolesOfAGreedyTriangulation) {
  // Points drawn at random on a sphere: thin patches leave the greedy
  // triangulation's holes.
  std::mt19937 random(5);
  // Three independent normal values, scaled to length 1, give directions spread evenly over the
  // sphere. The standard does not fix how the values are drawn, so another library may make
  // another cloud from this seed; the checks below use bounds, not exact counts.
  std::normal_distribution<float> normal;
  core::Cloud cloud;
  for (int i = 0; i < 3000; ++i) {
    float x = normal(random), y = normal(random), z = normal(random);
    const float r = std::sqrt(x * x + y * y + z * z);
    cloud.points.emplace_back(x / r, y / r, z / r);
  }
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  core::TriangulationParams triangulation;
  // Each point has 4 pi / 3000, about 0.0042, of the sphere's area, a square of side 0.065; 0.15 /
  // 0.065 is about 2.3.
  triangulation.searchRadius = 0.15;  // about 2.3 mean spacings
  const pcl::PolygonMesh in = core::surface::triangulate(cloud, triangulation);
  const core::surface::MeshReport before = reportOf(in);
  ASSERT_GT(before.borderEdges, 50u);

  core::HoleFillingParams params;
  params.maximumBorderEdges = 200;
  const core::surface::FilledSurface out = core::surface::fillHoles(in, params);
  const core::surface::MeshReport after = reportOf(out.mesh);
  std::printf(
      "      greedy triangulation of 3000 random sphere points: %zu border edges in %zu borders; "
      "filled: %zu in %zu (%zu holes filled, %zu left open, %zu not fillable, %zu unfaired, "
      "%zu loose pieces, %zu + %zu + %zu triangles dropped, %zu points split)\n",
      before.borderEdges, before.borders, after.borderEdges, after.borders, out.filledHoles,
      out.holesLeftOpen, out.holesNotFillable, out.patchesLeftUnfaired, out.loosePiecesLeftOpen,
      out.droppedDuplicateTriangles, out.droppedNonManifoldTriangles,
      out.droppedDegenerateTriangles, out.pinchedVertices);
  // More than nine tenths of the border edges must go: from 100 edges, at most 9 may remain.
  // Multiplying avoids the rounding of an integer division.
  EXPECT_LT(after.borderEdges * 10, before.borderEdges);
  EXPECT_EQ(after.nonManifoldEdges, 0u);
  EXPECT_EQ(after.duplicateTriangles, 0u);
  EXPECT_GT(out.filledHoles, 5u);
  expectInputPointsFirst(in, out.mesh);
}
