/*
 * Checks how core::io::readCloudFile handles OBJ and STL input, using small files built in the
 * code. Each readable case is written to a temporary directory, opened, and compared with expected
 * points, zero-based faces and counters; cases flagged for it are read a second time by VTK's
 * reader, which must match the same expected values. Broken cases must throw an error whose
 * message names the file and contains the given fragments. The STL builders write separate corners
 * for each triangle, so the expected STL points stand in the order in which distinct corners first
 * appear.
 */
#include <gtest/gtest.h>
#include <vtkCellArray.h>
#include <vtkNew.h>
#include <vtkOBJReader.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkSTLReader.h>

#include <cmath>
#include <limits>

#include "format_test_support.h"

using namespace formats_test;

namespace {

using Faces = std::vector<std::vector<int>>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Model {
  Points points;
  Faces faces;
};

// The points and cells of a file as a VTK reader sees them.
template <typename Reader>
Model readWithVtk(const std::string& path) {
  vtkNew<Reader> reader;
  reader->SetFileName(path.c_str());
  reader->Update();
  vtkPolyData* data = reader->GetOutput();
  Model model;
  // GetPoints() can be null when the output holds no points, so it is tested before the count.
  for (vtkIdType i = 0; data->GetPoints() && i < data->GetNumberOfPoints(); ++i) {
    double p[3];
    data->GetPoint(i, p);
    // VTK hands coordinates out as double; the explicit casts are needed because braces reject a
    // narrowing conversion to float.
    model.points.push_back({float(p[0]), float(p[1]), float(p[2])});
  }
  vtkCellArray* polys = data->GetPolys();
  polys->InitTraversal();
  vtkIdType n;
  const vtkIdType* ids;
  while (polys->GetNextCell(n, ids)) model.faces.emplace_back(ids, ids + n);
  return model;
}

// Corners in the order the OBJ cases declare them, so OBJ index 1 is entry 0 here.
const Points kSquare = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

// ---- OBJ ----

TEST(ObjReader, ReadsVerticesAndEveryFaceForm) {
  const std::string square = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
  const struct {
    const char* name;
    std::string bytes;
    Points points;
    // Zero-based, unlike the file's indices. Relative ones resolve against the vertices read so
    // far: with three vertices, -3 -2 -1 gives 0 1 2; after the fourth, -4 -2 -1 gives 0 2 3.
    Faces faces;
    // When set, VTK's reader must yield the same points and faces from the same file.
    bool checkWithVtk;
  } cases[] = {
      {"triangles", square + "f 1 2 3\nf 1 3 4\n", kSquare, {{0, 1, 2}, {0, 2, 3}}, true},
      {"a quad stays a polygon", square + "f 1 2 3 4\n", kSquare, {{0, 1, 2, 3}}, true},
      {"v/vt/vn, v//vn and v/vt corners",
       square + "vt 0 0\nvt 1 0\nvt 1 1\nvn 0 0 1\nf 1/1/1 2/2/1 3/3/1\nf 1//1 3//1 4//1\n"
                "f 4/1 1/2 2/3\n",
       kSquare,
       {{0, 1, 2}, {0, 2, 3}, {3, 0, 1}},
       false},
      {"negative indices count back from the last vertex",
       "v 0 0 0\nv 1 0 0\nv 1 1 0\nf -3 -2 -1\nv 0 1 0\nf -4 -2 -1\n",
       kSquare,
       {{0, 1, 2}, {0, 2, 3}},
       true},
      {"faces before their vertices", "f 1 2 3\n" + square, kSquare, {{0, 1, 2}}, false},
      {"w and colours after x y z",
       "v 0 0 0 1\nv 1 0 0 0.5 0.5 0.5\nv 1 1 0\nf 1 2 3\n",
       {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}},
       {{0, 1, 2}},
       true},
      {"comments, groups, materials, CR LF, indentation",
       "# exported\r\nmtllib a.mtl\r\no thing\r\ng part\r\nusemtl red\r\ns off\r\n" +
           std::string("  v 0 0 0\r\nv 1 0 0\r\n\tv 1 1 0\r\nv 0 1 0\r\nf 1 2 3 \r\nl 1 2\r\n"),
       kSquare,
       {{0, 1, 2}},
       true},
      {"vertices alone", square, kSquare, {}, true},
      {"a non-finite vertex takes its faces along",
       "v 0 0 0\nv 1 0 0\nv nan 1 0\nv 0 1 0\nf 1 2 3\nf 1 2 4\n",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{0, 1, 2}},
       false},
  };
  fixtures::TempDir dir;
  // The cases share one file name, so each overwrites the one before; the VTK read has to follow
  // openBytes within the same pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::io::OpenedFile read = openBytes(dir, "model.obj", c.bytes);
    expectConsistent(read);
    // A file with vertices but no faces still gives a cloud, but no model.
    EXPECT_EQ(read.hasModel, !c.faces.empty());
    EXPECT_EQ(pointsOf(*read.cloud), c.points);
    EXPECT_EQ(facesOf(read.modelFaces), c.faces);
    if (c.checkWithVtk) {
      Model vtk = readWithVtk<vtkOBJReader>(dir.file("model.obj"));
      EXPECT_EQ(vtk.points, c.points);
      EXPECT_EQ(vtk.faces, c.faces);
    }
  }
  // Index 8 is the non-finite case, so this breaks if the table is reordered. Losing vertex 3
  // removes face 1 2 3, while face 1 2 4 survives and is renumbered from 0 1 3 to 0 1 2.
  core::io::OpenedFile nan = openBytes(dir, "nan.obj", cases[8].bytes);
  EXPECT_EQ(nan.droppedPoints, 1u);
  EXPECT_EQ(nan.droppedFaces, 1u);
}

TEST(ObjReader, RefusesBrokenFilesWithTheLine) {
  const std::string tri = "v 0 0 0\nv 1 0 0\nv 1 1 0\n";
  const struct {
    const char* name;
    // A std::string rather than a C string, because the binary case contains zero bytes and needs
    // its explicit length of 10 to keep them.
    std::string bytes;
    std::vector<std::string> reasons;
  } cases[] = {
      {"empty", "", {"empty"}},
      {"a face beyond the vertices", tri + "f 1 2 3\nf 1 2 4\n", {"line 5", "vertex 4", "has 3"}},
      {"index 0", tri + "f 0 1 2\n", {"line 4", "index 0"}},
      {"relative index before the first", tri + "f -4 1 2\n", {"line 4", "before the first"}},
      {"two corners", tri + "f 1 2\n", {"line 4", "three corners"}},
      {"a vertex without z", "v 1 2\n", {"line 1", "x, y and z"}},
      {"a word for a coordinate", "v 1 a 2\n", {"line 1", "\"a\" is not a number"}},
      {"a word for an index", tri + "f 1 x 2\n", {"line 4", "\"x\" is not a vertex index"}},
      {"binary bytes",
       std::string("\x7f\x45\x4c\x46\x02\x01\x01\0\0\0", 10),
       {"line 1", "not an OBJ statement"}},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(dir, "bad.obj", c.bytes, c.reasons);
  }
}

// ---- STL ----

// A binary STL of the given triangles (corner coordinates), normals zero.
std::string binaryStl(const std::vector<Points>& triangles, const std::string& title = "binary") {
  std::string bytes = title;
  // The title field is exactly 80 bytes: shorter titles are padded with spaces, longer ones cut.
  // The triangle count therefore starts at offset 80 and the first triangle at 84.
  bytes.resize(80, ' ');
  put(bytes, static_cast<std::uint32_t>(triangles.size()));
  for (const Points& t : triangles) {
    for (int k = 0; k < 3; ++k) put(bytes, 0.0f);
    for (const auto& corner : t)
      for (float v : corner) put(bytes, v);
    // Two-byte attribute field that closes the record: 12 bytes of normal, 36 of corners and 2
    // here make 50 per triangle.
    put(bytes, static_cast<std::uint16_t>(0));
  }
  return bytes;
}

std::string asciiStl(const std::vector<Points>& triangles, const std::string& newline = "\n") {
  std::string text = "solid test" + newline;
  for (const Points& t : triangles) {
    text += "  facet normal 0 0 1" + newline + "    outer loop" + newline;
    for (const auto& c : t)
      text += "      vertex " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " +
              std::to_string(c[2]) + newline;
    text += "    endloop" + newline + "  endfacet" + newline;
  }
  return text + "endsolid test" + newline;
}

// Four triangles of a tetrahedron: twelve corners, four distinct points.
const std::vector<Points> kTetrahedron = {
    {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}},
    {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}},
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}},
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
};
const Points kTetrahedronPoints = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
// Indices into kTetrahedronPoints, numbered by first appearance. The second triangle reuses 0 and
// 2 and adds (0, 0, 1) as 3, giving 0 2 3.
const Faces kTetrahedronFaces = {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}, {2, 1, 3}};

TEST(StlReader, ReadsBothKindsAndMergesRepeatedCorners) {
  // The second triangle repeats the first one's corners in another order, with two zeros negated.
  // Merging by bit pattern would leave four points instead of three.
  std::vector<Points> signedZero = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                    {{-0.0f, 0, -0.0f}, {0, 1, 0}, {1, 0, 0}}};
  std::string upper = asciiStl(kTetrahedron, "\r\n");
  // Replaces letters in place, so positions stay valid as the search moves on. A word is also
  // found inside a longer one: "solid" turns "endsolid" into "endSOLID", and words not listed,
  // such as "normal", stay lower case. The reader thus meets mixed case.
  for (const char* word : {"solid", "facet", "outer", "vertex", "endloop", "endfacet"})
    for (std::size_t at = upper.find(word); at != std::string::npos; at = upper.find(word, at + 1))
      for (std::size_t k = 0; word[k]; ++k)
        upper[at + k] = static_cast<char>(std::toupper(word[k]));
  const struct {
    const char* name;
    std::string bytes;
    Points points;
    Faces faces;
    // Corners minus distinct points: 12 - 4 = 8 for the tetrahedron, 6 - 3 = 3 for the signed
    // zeros, and 6 - 4 = 2 for the two solids, whose shared corners merge across the solid
    // boundary.
    std::size_t merged;
    // Set when bytes follow the last triangle the header counts; they are reported, not refused.
    bool trailing;
    bool checkWithVtk;
  } cases[] = {
      {"binary", binaryStl(kTetrahedron), kTetrahedronPoints, kTetrahedronFaces, 8, false, true},
      {"binary whose title begins with solid", binaryStl(kTetrahedron, "solid by some exporter"),
       kTetrahedronPoints, kTetrahedronFaces, 8, false, true},
      {"binary with bytes after the triangles", binaryStl(kTetrahedron) + "extra",
       kTetrahedronPoints, kTetrahedronFaces, 8, true, false},
      {"binary, no triangles", binaryStl({}), {}, {}, 0, false, false},
      {"binary, 0 and -0 are one point",
       binaryStl(signedZero),
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{0, 1, 2}, {0, 2, 1}},
       3,
       false,
       false},
      {"ASCII", asciiStl(kTetrahedron), kTetrahedronPoints, kTetrahedronFaces, 8, false, true},
      {"ASCII, upper case and CR LF", upper, kTetrahedronPoints, kTetrahedronFaces, 8, false,
       false},
      {"ASCII, two solids",
       asciiStl({kTetrahedron[0]}) + asciiStl({kTetrahedron[1]}),
       {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}},
       {{0, 1, 2}, {0, 2, 3}},
       2,
       false,
       false},
      {"ASCII, no facets", "solid empty\nendsolid empty\n", {}, {}, 0, false, false},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::io::OpenedFile read = openBytes(dir, "model.stl", c.bytes);
    expectConsistent(read);
    EXPECT_EQ(read.hasModel, !c.faces.empty());
    EXPECT_EQ(pointsOf(*read.cloud), c.points);
    EXPECT_EQ(facesOf(read.modelFaces), c.faces);
    EXPECT_EQ(read.mergedPoints, c.merged);
    EXPECT_EQ(read.trailingData, c.trailing);
    if (c.checkWithVtk) {
      Model vtk = readWithVtk<vtkSTLReader>(dir.file("model.stl"));
      EXPECT_EQ(vtk.points, c.points);
      EXPECT_EQ(vtk.faces, c.faces);
    }
  }
}

TEST(StlReader, DropsNonFiniteCornersWithTheirTriangles) {
  std::vector<Points> triangles = kTetrahedron;
  // Spoils one corner of the last triangle only. The point (0, 0, 1) remains because the second
  // and third triangles use it too, so the four expected points are unchanged and just the last
  // face goes.
  triangles[3][2] = {kNaN, 0, 1};
  fixtures::TempDir dir;
  core::io::OpenedFile read = openBytes(dir, "nan.stl", binaryStl(triangles));
  expectConsistent(read);
  EXPECT_EQ(pointsOf(*read.cloud), kTetrahedronPoints);
  EXPECT_EQ(facesOf(read.modelFaces),
            Faces(kTetrahedronFaces.begin(), kTetrahedronFaces.end() - 1));
  EXPECT_EQ(read.droppedPoints, 1u);
  EXPECT_EQ(read.droppedFaces, 1u);
}

TEST(StlReader, RefusesBrokenFilesWithAReason) {
  std::string claims = binaryStl({kTetrahedron[0]});
  const std::uint32_t billion = 1000000000;
  // Overwrites the count after the 80-byte title. The file keeps its single triangle, 80 + 4 + 50
  // = 134 bytes, which is the size the message must quote.
  std::memcpy(&claims[80], &billion, 4);
  std::string cut = binaryStl(kTetrahedron);
  // Leaves 274 of 284 bytes, so the fourth triangle's record is incomplete although the header
  // still counts four.
  cut.resize(cut.size() - 10);
  const std::string facetStart = "solid t\nfacet normal 0 0 1\nouter loop\n";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> reasons;
  } cases[] = {
      {"empty", "", {"empty"}},
      {"too short for either kind", "hello", {"not an STL file"}},
      {"10^9 triangles in a small file", claims, {"1000000000 triangles", "only 134 bytes"}},
      {"triangles cut short", cut, {"4 triangles", "only"}},
      {"a vertex without z", facetStart + "vertex 1 2\n", {"line 4", "x, y and z"}},
      {"a word for a coordinate", facetStart + "vertex 1 2 z\n", {"line 4", "\"z\""}},
      {"a vertex outside a facet", "solid t\nvertex 1 2 3\n", {"line 2", "outside a facet"}},
      {"a facet of two corners",
       facetStart + "vertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\n",
       {"line 7", "three vertices"}},
      {"no endfacet at the end", facetStart + "vertex 0 0 0\n", {"ends inside a facet"}},
      {"an unknown word", "solid t\nbanana\n", {"line 2", "\"banana\""}},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(dir, "bad.stl", c.bytes, c.reasons);
  }
}

}  // namespace
