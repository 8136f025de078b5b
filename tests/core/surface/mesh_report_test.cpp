/*
 * Checks how faces given as corner indices are counted and how the counts are written out. Small
 * meshes are put together from index lists, turned into PCL polygons and passed to reportMesh with
 * a point count; no coordinates are involved, so the counts rest on connectivity alone. The
 * resulting report is compared field by field, or handed on to the JSON and text writers. Bad
 * indices and a cancel must end in a core::Error of the matching kind instead of a report.
 */
#include "core/surface/mesh_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/surface/mesh_report_text.h"

namespace {

using Faces = std::vector<std::vector<int>>;

// Indices are copied without a range check, which lets the refusal test pass 6 or -1 through to
// reportMesh.
std::vector<pcl::Vertices> polygonsOf(const Faces& faces) {
  std::vector<pcl::Vertices> polygons;
  for (const auto& face : faces) {
    pcl::Vertices polygon;
    polygon.vertices.assign(face.begin(), face.end());
    polygons.push_back(polygon);
  }
  return polygons;
}

// Corners +x 0, -x 1, +y 2, -y 3, +z 4, -z 5; every face turned outwards.
const Faces kOctahedron = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                           {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};

// Works on its own copy, so kOctahedron stays whole. Later faces move down by one, so nested calls
// take out the higher index first: 6 then 0, or 41 then 40. The index must be below the number of
// faces.
Faces without(Faces faces, std::size_t index) {
  faces.erase(faces.begin() + static_cast<std::ptrdiff_t>(index));
  return faces;
}

Faces with(Faces faces, const Faces& more) {
  faces.insert(faces.end(), more.begin(), more.end());
  return faces;
}

// A closed torus of side x side points, each square of the grid split in
// two: every edge has two triangles, and the surface is one piece.
Faces torus(int side) {
  Faces faces;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      // The remainders join the last row and column to the first. With side 12, i = 0 and j = 11
      // give a = 11, b = 0, c = 23, d = 12. A side of 2 would not do, as the next and the previous
      // point would be the same and separate edges would merge.
      const int a = i * side + j, b = i * side + (j + 1) % side, c = ((i + 1) % side) * side + j,
                d = ((i + 1) % side) * side + (j + 1) % side;
      // The shared diagonal is walked from d to a here and from a to d in the next triangle, so
      // the two agree in winding.
      faces.push_back({a, b, d});
      faces.push_back({a, d, c});
    }
  return faces;
}

// Counts in the order: triangles, border edges, borders, largest border,
// non-manifold edges, pieces, duplicate triangles, unused points, edges
// whose two faces walk them the same way.
struct Expected {
  // The rows below fill these by position and all have one type, so a changed order still compiles
  // but compares the wrong counts.
  std::size_t triangles, borderEdges, borders, largestBorder, nonManifold, pieces, duplicates,
      unused, inconsistent;
};

}  // namespace

TEST(MeshReport, HandBuiltMeshesGiveTheirKnownCounts) {
  // An edge with three faces counts as non-manifold only, neither as border nor as inconsistent.
  // In "three triangles on one edge", 0-1 is that edge and the other six edges form one border.
  // Turning one octahedron face makes its three edges inconsistent but opens no border.
  const struct {
    const char* name;
    Faces faces;
    std::size_t vertices;
    Expected expected;
  } cases[] = {
      {"closed octahedron", kOctahedron, 6, {8, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"octahedron with a face removed", without(kOctahedron, 3), 6, {7, 3, 1, 3, 0, 1, 0, 0, 0}},
      {"octahedron with two faces apart removed",
       without(without(kOctahedron, 6), 0),
       6,
       {6, 6, 2, 3, 0, 1, 0, 0, 0}},
      {"two separate triangles", {{0, 1, 2}, {3, 4, 5}}, 6, {2, 6, 2, 3, 0, 2, 0, 0, 0}},
      {"three triangles on one edge",
       {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}},
       5,
       {3, 6, 1, 6, 1, 1, 0, 0, 0}},
      {"a triangle repeated in another order",
       {{0, 1, 2}, {2, 1, 0}},
       3,
       {2, 0, 0, 0, 0, 1, 1, 0, 0}},
      {"a triangle three times", {{0, 1, 2}, {1, 2, 0}, {0, 2, 1}}, 3, {3, 0, 0, 0, 3, 1, 2, 0, 0}},
      {"octahedron with a face doubled",
       with(kOctahedron, {{4, 0, 2}}),
       6,
       {9, 0, 0, 0, 3, 1, 1, 0, 0}},
      {"a triangle and two unused points", {{0, 1, 2}}, 5, {1, 3, 1, 3, 0, 1, 0, 2, 0}},
      // Two holes meeting at a vertex are one border; the triangles, joined
      // at a vertex only, are two pieces.
      {"two triangles sharing only a vertex",
       {{0, 1, 2}, {0, 3, 4}},
       5,
       {2, 6, 1, 6, 0, 2, 0, 0, 0}},
      {"two triangles sharing an edge", {{0, 1, 2}, {2, 1, 3}}, 4, {2, 4, 1, 4, 0, 1, 0, 0, 0}},
      {"closed cube of squares",
       {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}},
       8,
       {6, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"a square twice", {{0, 1, 2, 3}, {3, 2, 1, 0}}, 4, {2, 0, 0, 0, 0, 1, 1, 0, 0}},
      {"no faces", {}, 4, {0, 0, 0, 0, 0, 0, 0, 4, 0}},
      {"closed torus", torus(12), 144, {288, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"two triangles sharing an edge, one turned",
       {{0, 1, 2}, {1, 2, 3}},
       4,
       {2, 4, 1, 4, 0, 1, 0, 0, 1}},
      {"octahedron with a face turned",
       with(without(kOctahedron, 0), {{4, 2, 0}}),
       6,
       {8, 0, 0, 0, 0, 1, 0, 0, 3}},
      {"torus with a square cut out",
       without(without(torus(12), 41), 40),
       144,
       {286, 4, 1, 4, 0, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The point count is passed separately because faces cannot show unused points: one triangle
    // with 5 points leaves 2.
    const core::surface::MeshReport r = core::surface::reportMesh(polygonsOf(c.faces), c.vertices);
    EXPECT_EQ(r.triangles, c.expected.triangles);
    EXPECT_EQ(r.borderEdges, c.expected.borderEdges);
    EXPECT_EQ(r.borders, c.expected.borders);
    EXPECT_EQ(r.largestBorderEdges, c.expected.largestBorder);
    EXPECT_EQ(r.nonManifoldEdges, c.expected.nonManifold);
    EXPECT_EQ(r.pieces, c.expected.pieces);
    EXPECT_EQ(r.duplicateTriangles, c.expected.duplicates);
    EXPECT_EQ(r.unusedPoints, c.expected.unused);
    EXPECT_EQ(r.inconsistentEdges, c.expected.inconsistent);
  }
}

TEST(MeshReport, RefusesAFaceThatRefersToAMissingPoint) {
  // With 6 points the valid indices are 0 to 5, so these lie just past either end.
  for (const Faces& faces : {Faces{{0, 1, 6}}, Faces{{0, -1, 2}}}) {
    try {
      core::surface::reportMesh(polygonsOf(faces), 6);
      // Reached only when nothing was thrown; without it a missing refusal would pass unnoticed.
      ADD_FAILURE() << "reported";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Input);
      EXPECT_NE(std::string(e.what()).find("6 points"), std::string::npos) << e.what();
    }
  }
}

TEST(MeshReport, JsonHasEveryKeyWithItsValue) {
  core::surface::MeshReport r;
  // Apart from the two 3s the counts differ, so a value written under the wrong key shows up.
  r.triangles = 7;
  r.borderEdges = 3;
  r.borders = 1;
  r.largestBorderEdges = 3;
  r.nonManifoldEdges = 2;
  r.inconsistentEdges = 8;
  r.pieces = 4;
  r.duplicateTriangles = 5;
  r.unusedPoints = 6;
  EXPECT_EQ(core::surface::meshReportJson(r, 0.0125, 0.05),
            "{\n"
            "  \"triangles\": 7,\n"
            "  \"border_edges\": 3,\n"
            "  \"borders\": 1,\n"
            "  \"largest_border_edges\": 3,\n"
            "  \"non_manifold_edges\": 2,\n"
            "  \"inconsistent_edges\": 8,\n"
            "  \"pieces\": 4,\n"
            "  \"duplicate_triangles\": 5,\n"
            "  \"unused_points\": 6,\n"
            "  \"point_spacing\": 0.0125,\n"
            "  \"search_radius\": 0.05\n"
            "}\n");
  // Unknown values are null, never a bare nan or a number that is no value.
  const std::string unknown = core::surface::meshReportJson(r, std::nan(""), 0);
  // The comma and the line break are part of the match: another key follows the spacing, while the
  // radius comes last.
  EXPECT_NE(unknown.find("\"point_spacing\": null,"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("\"search_radius\": null\n"), std::string::npos) << unknown;
}

TEST(MeshReport, TextSaysWhatAUserNeedsInAFewLines) {
  // Seven points for six corners leave one unused, and the missing face gives one border, so the
  // singular wordings are tested beside the plurals.
  const auto report = core::surface::reportMesh(polygonsOf(without(kOctahedron, 3)), 7);
  const std::string text = core::surface::meshReportText(report, 0.0125, 0.05);
  EXPECT_EQ(text,
            "7 triangles in 1 piece; 1 point unused.\n"
            "1 border (holes and outer edges), 3 edges in all, the largest 3 edges.\n"
            "0 non-manifold edges, 0 inconsistent edges, 0 duplicate triangles.\n"
            "Point spacing 0.0125, search radius 0.05.\n");
  // A closed mesh has no border to describe, and zero for both lengths must drop the spacing line
  // altogether.
  const std::string closed =
      core::surface::meshReportText(core::surface::reportMesh(polygonsOf(kOctahedron), 6), 0, 0);
  EXPECT_NE(closed.find("No borders"), std::string::npos) << closed;
  EXPECT_EQ(closed.find("spacing"), std::string::npos) << closed;
}

TEST(MeshReport, StopsOnACancel) {
  core::Job job;
  // Cancelled before the call, so the outcome depends on no timing. The torus itself is valid,
  // which leaves the cancel as the only reason to throw.
  job.requestCancel();
  try {
    core::surface::reportMesh(polygonsOf(torus(12)), 144, core::Progress(job));
    ADD_FAILURE() << "reported";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled);
  }
}
