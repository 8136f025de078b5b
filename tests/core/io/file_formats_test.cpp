/*
 * Tests how files are chosen by extension, opened, saved, refused and cancelled. Most checks are
 * round trips: writeCloudFile saves a cloud, readCloudFile opens it again, and the result is
 * compared with what was saved, with PCL and VTK readers as a second opinion for some formats.
 * Helpers turn clouds and faces into plain vectors, so that == can compare them. The tests that
 * write files do so in a temporary directory of their own. The last tests give bytes straight to
 * readCloudData and expect what the file reader gives, down to the error message.
 */
#include "core/io/file_formats.h"

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>
#include <vtkCellArray.h>
#include <vtkNew.h>
#include <vtkOBJReader.h>
#include <vtkPolyData.h>
#include <vtkSTLReader.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include "core/io/ply_writer.h"
#include "format_test_support.h"

using namespace formats_test;

namespace {

using Faces = std::vector<std::vector<int>>;

// Only the last extension of the file name counts: "a.b.obj" is OBJ, while "ply" has no dot and
// the dot of "dir.pcd/file" belongs to a folder, so neither has a kind.
TEST(FileFormats, ChoosesTheKindByExtensionInAnyCase) {
  const struct {
    const char* path;
    std::optional<core::io::OpenKind> kind;
  } cases[] = {
      {"a.ply", core::io::OpenKind::Ply},
      {"a.PCD", core::io::OpenKind::Pcd},
      {"dir/scan.Xyz", core::io::OpenKind::Xyz},
      {"a.txt", core::io::OpenKind::Xyz},
      {"a.CSV", core::io::OpenKind::Xyz},
      {"a.pts", core::io::OpenKind::Pts},
      {"a.b.obj", core::io::OpenKind::Obj},
      {"A.STL", core::io::OpenKind::Stl},
      {"a.las", core::io::OpenKind::Las},
      {"scan.PTX", core::io::OpenKind::Ptx},
      {"a.laz", std::nullopt},
      {"a.e57", std::nullopt},
      {"ply", std::nullopt},
      {"dir.pcd/file", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(core::io::openKindForPath(c.path), c.kind) << c.path;

  // The extension .ply leads to the ASCII form; a binary PLY has to be asked for by its
  // SaveFormat, as the tests below do.
  EXPECT_EQ(core::io::saveFormatForPath("a.PLY"), core::io::SaveFormat::AsciiPly);
  EXPECT_EQ(core::io::saveFormatForPath("a.obj"), core::io::SaveFormat::Obj);
  EXPECT_EQ(core::io::saveFormatForPath("a.Stl"), core::io::SaveFormat::Stl);
  EXPECT_EQ(core::io::saveFormatForPath("a.pcd"), core::io::SaveFormat::Pcd);
  EXPECT_EQ(core::io::saveFormatForPath("a.xyz"), core::io::SaveFormat::Xyz);
  // A .txt file can be opened as XYZ but is not a name to save under, so the two tables must not
  // be merged.
  EXPECT_EQ(core::io::saveFormatForPath("a.txt"), std::nullopt);
}

TEST(FileFormats, DialogFiltersNameEveryFormat) {
  const std::string open = core::io::openDialogFilter();
  EXPECT_EQ(
      open.find(
          "Point clouds and models (*.ply *.pcd *.xyz *.txt *.csv *.pts *.obj *.stl *.las *.ptx)"),
      0u)
      << open;
  // The ";;" in front makes this look for an entry of the format's own, not just its extension in
  // the combined entry at the start.
  for (const auto& format : core::io::openFormats())
    EXPECT_NE(open.find(std::string(";;") + format.filter), std::string::npos) << format.name;
  // The expected ending is 15 characters long; a changed text needs a changed number here.
  EXPECT_EQ(open.substr(open.size() - 15), ";;All files (*)") << open;

  const std::string save = core::io::saveDialogFilter();
  for (const auto& info : core::io::saveFormats()) {
    EXPECT_NE(save.find(info.filter), std::string::npos) << info.name;
    // The filter a user picks has to lead back to its format, so no two save formats may share a
    // filter text.
    EXPECT_EQ(core::io::saveFormatForFilter(info.filter), info.format) << info.name;
    EXPECT_NE(std::string(info.filter).find(std::string("*") + info.extension), std::string::npos);
  }
  // Position 0 means that ASCII PLY is the first entry of the save filter.
  EXPECT_EQ(save.find(core::io::saveFormatInfo(core::io::SaveFormat::AsciiPly).filter), 0u);
}

TEST(FileFormats, RefusesFilesOfUnknownKindOrMissing) {
  fixtures::TempDir dir;
  expectRefused(dir, "scan.e57", "ASTM-E57", {"unknown kind of file", ".pcd", ".las"});
  for (const char* name : {"missing.pcd", "missing.ply", "missing.obj"}) {
    try {
      core::io::readCloudFile(dir.file(name));
      // Reached only if the read returns without throwing; a missing file must not come back as an
      // empty cloud.
      ADD_FAILURE() << name;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Input);
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
  fixtures::writeFile(dir.file("folder.stl"), "");
  std::filesystem::remove(dir.file("folder.stl"));
  // A folder named like an STL file gets past the choice by extension, so the refusal has to come
  // from the attempt to read it.
  std::filesystem::create_directory(dir.file("folder.stl"));
  EXPECT_THROW(core::io::readCloudFile(dir.file("folder.stl")), core::Error);
}

// A PLY file that declares faces is a model, as OBJ and STL are: the faces
// of a dropped vertex leave with it.
TEST(FileFormats, OpensPlyModelsAsTheOtherMeshes) {
  fixtures::TempDir dir;
  // Vertex 1 has a NaN and is dropped, so vertices 0, 2, 3 become 0, 1, 2. Face 0 1 2 used the
  // dropped vertex and goes with it; face 0 2 3 stays and is renumbered to 0 1 2.
  const std::string ply =
      "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
      "property float z\nelement face 2\nproperty list uchar int vertex_indices\nend_header\n"
      "1 2 3\nnan 0 0\n4 5 6\n7 8 9\n3 0 1 2\n3 0 2 3\n";
  core::io::OpenedFile read = openBytes(dir, "m.PLY", ply);
  expectConsistent(read);
  EXPECT_EQ(pointsOf(*read.cloud), (Points{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
  EXPECT_EQ(read.droppedPoints, 1u);
  EXPECT_TRUE(read.hasModel);
  ASSERT_TRUE(read.modelVertices);
  EXPECT_EQ(facesOf(read.modelFaces), (std::vector<std::vector<int>>{{0, 1, 2}}));
  EXPECT_EQ(read.droppedFaces, 1u);
}

// ---- saving ----

struct Surface {
  // The polygons hold indices into this cloud, so its points must keep their order.
  core::Cloud::Ptr cloud;
  std::vector<pcl::Vertices> polygons;
};

// A grid of points with awkward values (tiny, huge, negative) and triangles
// and one quad over it.
Surface sampleSurface() {
  Surface s;
  s.cloud.reset(new core::Cloud);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> jitter(-1e-3f, 1e-3f);
  // Over 30 x 30 points x runs to about 2.9, y to 2.9e6 and z between -2.9e-6 and 2.9e-6. In the
  // far rows floats are 0.25 apart, so the jitter of y is lost there, but x still keeps all 900
  // points distinct, which the STL check relies on.
  const int side = 30;
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i)
      s.cloud->points.emplace_back(i * 0.1f + jitter(random), j * 1e5f + jitter(random),
                                   (i - j) * 1e-7f);
  s.cloud->width = side * side;
  s.cloud->height = 1;
  for (int j = 0; j + 1 < side; ++j)
    for (int i = 0; i + 1 < side; ++i) {
      // The corners of one grid cell: for i = 3, j = 4 they are a = 123, b = 124, c = 153, d =
      // 154.
      const int a = j * side + i, b = a + 1, c = a + side, d = c + 1;
      pcl::Vertices t;
      // One cell stays a quad, its corners listed in order around the cell, so that faces with
      // more than three corners are saved too. The others are cut along the diagonal from a to d,
      // which gives 840 x 2 + 1 = 1681 polygons.
      if (i == 3 && j == 4) {
        t.vertices = {a, b, d, c};
        s.polygons.push_back(t);
        continue;
      }
      t.vertices = {a, b, d};
      s.polygons.push_back(t);
      t.vertices = {a, d, c};
      s.polygons.push_back(t);
    }
  return s;
}

template <typename Reader>
vtkSmartPointer<vtkPolyData> vtkRead(const std::string& path) {
  // Update() has to run before the output is asked for, or it holds no data. The reader is
  // destroyed on return, and the smart pointer returned keeps the output alive beyond it.
  vtkNew<Reader> reader;
  reader->SetFileName(path.c_str());
  reader->Update();
  return reader->GetOutput();
}

// Every triangle's corners, as coordinates: how a format without shared
// vertices (STL) is compared.
std::vector<Points> cornersOf(const Points& points, const Faces& faces) {
  // Cuts each face into a fan around its first corner: a quad 0 1 2 3 gives 0 1 2 and 0 2 3.
  // Triangles pass through unchanged, and a face of fewer than three corners gives nothing.
  std::vector<Points> out;
  for (const auto& f : faces)
    for (std::size_t k = 2; k < f.size(); ++k)
      out.push_back({points[f[0]], points[f[k - 1]], points[f[k]]});
  return out;
}

Faces cellsOf(vtkPolyData* data) {
  Faces faces;
  vtkCellArray* polys = data->GetPolys();
  // The cell array keeps its own place in the traversal, so it must be set back to the start
  // before the first GetNextCell.
  polys->InitTraversal();
  vtkIdType n;
  // Points at memory the cell array lends out, so each cell's indices are copied into a vector of
  // their own.
  const vtkIdType* ids;
  while (polys->GetNextCell(n, ids)) faces.emplace_back(ids, ids + n);
  return faces;
}

Points vtkPointsOf(vtkPolyData* data) {
  Points points;
  for (vtkIdType i = 0; i < data->GetNumberOfPoints(); ++i) {
    double p[3];
    data->GetPoint(i, p);
    // VTK hands out doubles; a float widened to double comes back as the same float, so exact
    // comparison still works.
    points.push_back({float(p[0]), float(p[1]), float(p[2])});
  }
  return points;
}

// Saves one surface in each format and reads it back with our reader, then with a library's where
// the case has one. What can be compared depends on the format, hence the switch.
TEST(FileFormats, EverySaveFormatReadsBackTheSame) {
  const Surface s = sampleSurface();
  const Points points = pointsOf(*s.cloud);
  const Faces faces = facesOf(s.polygons);
  fixtures::TempDir dir;
  for (const auto& info : core::io::saveFormats()) {
    SCOPED_TRACE(info.name);
    const std::string path = dir.file(std::string("saved") + info.extension);
    core::io::writeCloudFile(path, info.format, *s.cloud, s.polygons);
    // No format is passed on reading: the extension alone has to lead back to the right reader.
    core::io::OpenedFile ours = core::io::readCloudFile(path);
    expectConsistent(ours);
    switch (info.format) {
      case core::io::SaveFormat::AsciiPly:
        // Compared as text, byte for byte, with the formatter's own output; the coordinates of
        // this format are checked in the next test.
        EXPECT_EQ(fixtures::readFile(path), core::io::formatAsciiPly(*s.cloud, s.polygons));
        break;
      case core::io::SaveFormat::BinaryPly: {
        EXPECT_EQ(pointsOf(*ours.cloud), points);
        pcl::PolygonMesh mesh;
        // An assertion that ends the test, since the comparisons after a failed load would only
        // report an empty mesh.
        ASSERT_EQ(pcl::io::loadPLYFile(path, mesh), 0);
        EXPECT_EQ(facesOf(mesh.polygons), faces);
        pcl::PointCloud<pcl::PointXYZ> library;
        // The mesh holds its points as an untyped block of fields, which has to be converted
        // before single coordinates can be read.
        pcl::fromPCLPointCloud2(mesh.cloud, library);
        EXPECT_EQ(pointsOf(library), points);
        break;
      }
      case core::io::SaveFormat::Obj: {
        EXPECT_EQ(pointsOf(*ours.cloud), points);
        EXPECT_EQ(facesOf(ours.modelFaces), faces);
        auto vtk = vtkRead<vtkOBJReader>(path);
        EXPECT_EQ(vtkPointsOf(vtk), points);
        EXPECT_EQ(cellsOf(vtk), faces);
        break;
      }
      case core::io::SaveFormat::Stl: {
        // STL stores three corners for each triangle and no indices, so the quad comes back as two
        // triangles and faces can only be compared by coordinates.
        const auto expected = cornersOf(points, faces);
        EXPECT_EQ(cornersOf(pointsOf(*ours.cloud), facesOf(ours.modelFaces)), expected);
        // The file holds 1682 triangles with 5046 corners, and equal corners must merge back into
        // the 900 points of the grid.
        EXPECT_EQ(ours.cloud->size(), points.size());  // every corner merged back
        auto vtk = vtkRead<vtkSTLReader>(path);
        EXPECT_EQ(cornersOf(vtkPointsOf(vtk), cellsOf(vtk)), expected);
        break;
      }
      case core::io::SaveFormat::Pcd: {
        EXPECT_EQ(pointsOf(*ours.cloud), points);
        pcl::PointCloud<pcl::PointXYZ> library;
        ASSERT_EQ(pcl::io::loadPCDFile(path, library), 0);
        EXPECT_EQ(pointsOf(library), points);
        break;
      }
      case core::io::SaveFormat::Xyz:
        EXPECT_EQ(pointsOf(*ours.cloud), points);
        break;
    }
    // A format that drops the surface must read back as a plain cloud, even though polygons were
    // handed to the writer.
    EXPECT_EQ(ours.hasModel, info.keepsSurface);
  }
}

// Coordinates that six digits cannot hold (a national grid in metres, a
// scan in millimetres, values near the float limits) come back to the bit
// from every format, and a library reader agrees where there is one. Text
// formats read the grid shifted by its first point: in the file's frame its
// coordinates are still the very floats that were saved. (A shift is chosen
// for a scan, not for values a world apart, so the grid is a cloud of its own.)
TEST(FileFormats, EveryFormatKeepsEveryBitOfTheCoordinates) {
  // Includes the largest float, the smallest normal one and values below that, which a reader or
  // writer could flush to zero. 16777217 is 2^24 + 1, which a float cannot hold, so the value
  // stored is 16777216.
  const std::vector<std::array<float, 3>> awkward = {
      {0.5f, -0.0f, 1e-5f},                 // six digits hold these: they keep their short text
      {123456.789f, -98765.4321f, 0.001f},  // millimetres
      {3.4028235e38f, -3.4028235e38f, 1.17549435e-38f},
      {1e-45f, -2.5e-40f, 6.02214076e23f},
      {0.1f, 1.0f / 3, 16777217.0f},
  };
  // The first point is fixed, not random, because its line in the ASCII PLY is compared below.
  // Floats are 0.03125 apart near its x and 0.5 apart near its y, so six digits would move it by
  // far more than one step.
  std::vector<std::array<float, 3>> grid = {{512345.66f, 5712345.5f, 123.456f}};  // metres
  std::mt19937 random(5);
  std::uniform_real_distribution<double> east(400000, 700000), north(5e6, 6e6);
  for (int i = 0; i < 200; ++i)
    grid.push_back({static_cast<float>(east(random)), static_cast<float>(north(random)),
                    static_cast<float>(north(random) / 1e4)});
  // One triangle is enough to let the formats that need a surface save these clouds.
  std::vector<pcl::Vertices> polygons(1);
  polygons[0].vertices = {0, 1, 2};
  fixtures::TempDir dir;
  const struct {
    const char* name;
    std::vector<std::array<float, 3>> points;
    const char* firstLine;  // of the ASCII PLY body
  } clouds[] = {{"awkward", awkward, "\n0.5 -0 1e-05\n"},
                {"grid", grid, "\n512345.66 5712345.5 123.456\n"}};
  for (const auto& c : clouds) {
    const core::Cloud::Ptr cloud = fixtures::makeCloud(c.points);
    for (const auto& info : core::io::saveFormats()) {
      if (info.format == core::io::SaveFormat::Stl) continue;  // STL repeats corners, below
      SCOPED_TRACE(std::string(c.name) + ", " + info.name);
      const std::string path = dir.file(std::string(c.name) + info.extension);
      core::io::writeCloudFile(path, info.format, *cloud,
                               info.keepsSurface ? polygons : std::vector<pcl::Vertices>{});
      const core::io::OpenedFile back = core::io::readCloudFile(path);
      ASSERT_EQ(back.cloud->size(), cloud->size());
      const Points positions = positionsOf(back), saved = pointsOf(*cloud);
      // Bytes are compared because == takes -0 for 0 and would miss a lost sign.
      EXPECT_EQ(std::memcmp(positions.data(), saved.data(), saved.size() * sizeof saved[0]), 0);
      if (info.format == core::io::SaveFormat::AsciiPly) {
        pcl::PointCloud<pcl::PointXYZ> library;
        ASSERT_EQ(pcl::io::loadPLYFile(path, library), 0);
        // This comparison is by value, so the library may read -0 as 0.
        for (std::size_t i = 0; i < cloud->size(); ++i)
          for (int axis = 0; axis < 3; ++axis)
            ASSERT_EQ(library.points[i].data[axis], cloud->points[i].data[axis]) << i;
        const std::string text = fixtures::readFile(path);
        // The line break in front of the expected text ties it to the start of a line, so a longer
        // number that ends in the same digits does not match.
        EXPECT_NE(text.find(c.firstLine), std::string::npos) << text.substr(0, 400);
      }
    }
    const std::string stl = dir.file(std::string(c.name) + ".stl");
    // This overload gets no format and takes it from the extension of the path.
    core::io::writeCloudFile(stl, *cloud, polygons);
    // The only triangle uses points 0, 1, 2 in that order, so its corners can be compared with the
    // cloud by index.
    const core::io::OpenedFile back = core::io::readCloudFile(stl);
    // (STL merges equal corners, -0 with 0: values, not bits)
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pointsOf(*back.cloud)[i], pointsOf(*cloud)[i]);
  }
}

TEST(FileFormats, PointFormatsSaveWithoutASurfaceAndSurfaceFormatsRefuse) {
  const Surface s = sampleSurface();
  fixtures::TempDir dir;
  for (const auto& info : core::io::saveFormats()) {
    SCOPED_TRACE(info.name);
    const std::string path = dir.file(std::string("points") + info.extension);
    // Clears away a file saved earlier in this loop under the same extension; otherwise the check
    // at the end could find that one and blame the refused save.
    std::filesystem::remove(path);
    if (!info.needsSurface) {
      core::io::writeCloudFile(path, info.format, *s.cloud, {});
      core::io::OpenedFile read = core::io::readCloudFile(path);
      EXPECT_EQ(read.cloud->size(), s.cloud->size());
      if (info.format == core::io::SaveFormat::AsciiPly)  // six digits, as ever
        EXPECT_EQ(fixtures::readFile(path), core::io::formatAsciiPly(*s.cloud, {}));
      else
        EXPECT_EQ(pointsOf(*read.cloud), pointsOf(*s.cloud));
      EXPECT_FALSE(read.hasModel);
      continue;
    }
    try {
      core::io::writeCloudFile(path, info.format, *s.cloud, {});
      ADD_FAILURE() << "saved without a surface";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Parameter);
      // The message has to tell the user what to do first, not just that saving failed.
      EXPECT_NE(std::string(e.what()).find("Reconstruct a surface"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(FileFormats, RefusesWhatAFormatCannotHold) {
  const Surface s = sampleSurface();
  fixtures::TempDir dir;
  // Tries to save under the given name and expects a Parameter error whose message contains the
  // reason. The directory must then be empty, temporary files included; it is shared by these
  // calls, so one leftover would fail the later ones as well.
  auto expectParameter = [&](const std::string& name, const std::vector<pcl::Vertices>& polygons,
                             const char* reason) {
    SCOPED_TRACE(name);
    try {
      core::io::writeCloudFile(dir.file(name), *s.cloud, polygons);
      ADD_FAILURE() << "saved";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Parameter);
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
    EXPECT_TRUE(dir.entries().empty());
  };
  // LAS can be opened but not saved, so the writer treats its extension as unknown.
  expectParameter("mesh.las", s.polygons, "unknown kind of file");
  std::vector<pcl::Vertices> outside = s.polygons;
  // The cloud has 900 points, so 900 is the first index past the end. One bad corner in the middle
  // of the list must be found before anything is written.
  outside[5].vertices[1] = static_cast<int>(s.cloud->size());
  for (const char* name : {"a.ply", "a.obj", "a.stl"})
    expectParameter(name, outside, "no longer matches");
  pcl::Vertices wide;
  // The indices 0 to 299 all exist in the cloud, so the refusal can only be about the number of
  // corners in one face.
  for (int i = 0; i < 300; ++i) wide.vertices.push_back(i);
  try {
    core::io::writeCloudFile(dir.file("wide.ply"), core::io::SaveFormat::BinaryPly, *s.cloud,
                             {wide});
    ADD_FAILURE() << "saved";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::Error::Kind::Parameter);
  }
}

// Every reader of ours checks for a cancel between blocks, and reports by
// bytes read.
TEST(FileFormats, EveryReaderStopsWhenCancelled) {
  core::Cloud::Ptr cloud = fixtures::makeSphere(50000, 1);
  // A strip of triangles i, i + 1, i + 2; with two fewer triangles than points the last one ends
  // exactly on the last point.
  std::vector<pcl::Vertices> triangles(cloud->size() - 2);
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const int a = static_cast<int>(i);
    triangles[i].vertices = {a, a + 1, a + 2};
  }
  fixtures::TempDir dir;
  // A PTS file begins with its number of points; the 7 after each position is a fourth column that
  // the reader has to get past.
  std::string pts = std::to_string(cloud->size()) + "\n";
  for (const auto& p : cloud->points)
    pts += std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + " 7\n";
  fixtures::writeFile(dir.file("c.pts"), pts);
  for (const char* name : {"c.pcd", "c.xyz", "c.obj", "c.stl"})
    core::io::writeCloudFile(dir.file(name), *cloud, triangles);
  // PCL writes the compressed and the ASCII form of PCD, so that those ways of reading are
  // cancelled as well as the form our writer makes.
  pcl::io::savePCDFileBinaryCompressed(dir.file("z.pcd"), *cloud);
  pcl::io::savePCDFileASCII(dir.file("a.pcd"), *cloud);
  for (const char* name : {"c.pcd", "z.pcd", "a.pcd", "c.xyz", "c.pts", "c.obj", "c.stl"}) {
    SCOPED_TRACE(name);
    int reports = 0;
    // The callback has to cancel the very job it is handed to, which does not exist yet when the
    // callback is built. The pointer is set after the job and before reading starts, so it is
    // never null when used.
    core::Job* self = nullptr;
    core::Job job([&](double fraction, const std::string& stage) {
      EXPECT_EQ(stage, "Reading");
      EXPECT_LT(fraction, 1.0);
      if (++reports == 2) self->requestCancel();
    });
    self = &job;
    try {
      core::io::readCloudFile(dir.file(name), core::Progress(job));
      ADD_FAILURE() << "not cancelled";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled);
    }
    // Exactly two: the file is big enough for a second report before its end, and no further one
    // comes after the cancel.
    EXPECT_EQ(reports, 2);
  }
}

// A cancel leaves the file that was there as it was.
TEST(FileFormats, CancelledSaveKeepsTheOldFile) {
  core::Cloud::Ptr big = fixtures::makeSphere(200000, 1);
  fixtures::TempDir dir;
  const std::pair<const char*, core::io::SaveFormat> cases[] = {
      {"old.pcd", core::io::SaveFormat::Pcd},
      {"old.xyz", core::io::SaveFormat::Xyz},
      {"old.ply", core::io::SaveFormat::BinaryPly},
  };
  for (const auto& [name, format] : cases) {
    SCOPED_TRACE(name);
    fixtures::writeFile(dir.file(name), "old");
    core::Job job;
    // Cancelled before the save begins, so the writer has to notice before it replaces the old
    // file.
    job.requestCancel();
    try {
      core::io::writeCloudFile(dir.file(name), format, *big, {}, {}, core::Progress(job));
      ADD_FAILURE() << "not cancelled";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled);
    }
    EXPECT_EQ(fixtures::readFile(dir.file(name)), "old");
  }
  // Just the three old files: a cancelled save leaves no temporary file next to them.
  EXPECT_EQ(dir.entries().size(), 3u);
}

}  // namespace

namespace {

// One input of the memory test. The bytes are written to a file of this name and also read
// directly, so the name needs an extension that openKindForPath knows.
struct MemoryCase {
  const char* name;  // the file's name, which also gives its kind
  std::string bytes;
};

// A binary PLY whose vertices are wider than a block: read field by field,
// the rest skipped.
std::string widePly(bool big) {
  // Each vertex has 5000 doubles around its coordinates: 40000 + 4 + 8 + 4 = 40016 bytes, with x
  // only after the first 20000. The coordinates mix float and double, so their sizes have to be
  // taken from the header one by one.
  std::string file = std::string("ply\nformat binary_") + (big ? "big" : "little") +
                     "_endian 1.0\nelement vertex 8\n";
  for (int i = 0; i < 2500; ++i) file += "property double a" + std::to_string(i) + "\n";
  file += "property float x\nproperty double y\nproperty float z\n";
  for (int i = 0; i < 2500; ++i) file += "property double b" + std::to_string(i) + "\n";
  file += "end_header\n";
  // Appends a value with the size of its argument's type, so the casts in the calls below must
  // match the property types in the header. Reversing the bytes gives big-endian values on a
  // little-endian machine.
  auto put = [&](auto value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    if (big) std::reverse(bytes, bytes + sizeof value);
    file.append(bytes, sizeof value);
  };
  for (int p = 0; p < 8; ++p) {
    // The filler counts up and is not constant, so a reader that is off by some properties gets
    // wrong coordinates and not by chance the right ones.
    for (int i = 0; i < 2500; ++i) put(double(i));
    put(float(p) / 3), put(double(p) * 7), put(float(-p) / 9);
    for (int i = 0; i < 2500; ++i) put(-double(i));
  }
  return file;
}

}  // namespace

// Every format reads the same from bytes in memory as from its file: the
// same points in the same order, the same counts, model and trailing data,
// or the same refusal with the same message.
TEST(FileFormats, EveryFormatReadsTheSameFromMemory) {
  fixtures::TempDir dir;
  core::Cloud::Ptr cloud = fixtures::makeSphere(3000, 1);
  std::vector<pcl::Vertices> triangles(cloud->size() - 2);
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const int a = static_cast<int>(i);
    triangles[i].vertices = {a, a + 1, a + 2};
  }
  // Saves the cloud under this name and returns the bytes of the file; the loop below writes them
  // again, whole or cut short, under the name of the case.
  auto saved = [&](const char* name) {
    core::io::writeCloudFile(dir.file(name), *cloud, triangles);
    return fixtures::readFile(dir.file(name));
  };
  fixtures::PlyBuilder ply;
  for (const auto& p : cloud->points) ply.points.push_back({p.x, p.y, p.z});
  // Point 5 is dropped for its NaN. The faces use only points 0 to 4, so both survive and the file
  // still counts as a model.
  ply.points[5][1] = std::numeric_limits<double>::quiet_NaN();
  ply.faces = {{0, 1, 2}, {2, 3, 4}};
  ply.extraProperties = true;
  auto plyAs = [&](fixtures::PlyFormat format, const std::string& type, const char* newline) {
    // Works on a copy, so each variant starts from the same points and faces and differs only in
    // format, type and line ends.
    fixtures::PlyBuilder b = ply;
    b.format = format;
    b.coordinateType = type;
    b.newline = newline;
    return b.build();
  };
  pcl::io::savePCDFileBinaryCompressed(dir.file("z.pcd"), *cloud);
  pcl::io::savePCDFileASCII(dir.file("a.pcd"), *cloud);
  const std::string binary = plyAs(fixtures::PlyFormat::BinaryLittle, "float", "\n");
  LasBuilder las;
  // Point format 7 came with LAS 1.4, so the minor version has to be set along with it.
  las.minor = 4;
  las.format = 7;
  for (int i = 0; i < 2000; ++i)
    las.points.push_back({i, -i, 3 * i, static_cast<std::uint16_t>(i), 1, 2, 3});
  const std::string lasBytes = las.build();
  // One column and two rows, then the scanner's position and axes and a 4 x 4 matrix whose last
  // row moves points by 5 along x. The second point, all zero, is how PTX marks a missing return.
  // The text used twice makes a file of two scans.
  const std::string ptx =
      "1\n2\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n5 0 0 1\n"
      "1 2 3 0.5\n0 0 0 0\n";

  // Some cases are cut at a chosen place: "cut.ptx" loses 8 characters, exactly its last line "0 0
  // 0 0", and "cut.las" loses 7 bytes. Either outcome is accepted, as long as file and memory
  // agree.
  const std::vector<MemoryCase> cases = {
      {"ascii.ply", plyAs(fixtures::PlyFormat::Ascii, "float", "\n") + "\n  \n"},
      {"ascii-crlf-trailing.ply", plyAs(fixtures::PlyFormat::Ascii, "double", "\r\n") + "more\n"},
      {"little.ply", binary + "tail"},
      {"big.ply", plyAs(fixtures::PlyFormat::BinaryBig, "double", "\n")},
      {"wide-little.ply", widePly(false)},
      {"wide-big.ply", widePly(true)},
      {"saved.ply", saved("saved.ply")},
      {"saved.pcd", saved("saved.pcd")},
      {"z.pcd", fixtures::readFile(dir.file("z.pcd"))},
      {"a.pcd", fixtures::readFile(dir.file("a.pcd"))},
      {"saved.xyz", saved("saved.xyz")},
      {"names.csv", "x,y,z\n1,2,3\n4,5,6\n7,nan,9\n"},
      {"c.pts", "2\n1 2 3 7\n4 5 6 7\n"},
      {"saved.obj", saved("saved.obj")},
      {"saved.stl", saved("saved.stl")},
      {"scan.las", lasBytes},
      {"scans.ptx", ptx + ptx},
      {"cut.las", lasBytes.substr(0, lasBytes.size() - 7)},
      {"cut.ptx", ptx.substr(0, ptx.size() - 8)},
      {"ascii.stl",
       "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
       "vertex 0 1 0\nendloop\nendfacet\nendsolid s\n"},
      // Refused alike: a header that promises more than the file holds,
      // bodies cut short, nothing at all.
      {"hostile.ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 268435456\n"
       "property float x\nproperty float y\nproperty float z\nend_header\n"},
      {"cut.ply", binary.substr(0, binary.size() - 30)},
      {"cut-ascii.ply",
       "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
       "property float y\nproperty float z\nend_header\n1 2 3\n4 5\n"},
      {"no-end.ply", "ply\nformat ascii 1.0\nelement vertex 3\n"},
      {"cut.pcd", saved("cut.pcd").substr(0, 400)},
      {"empty.ply", ""},
      {"empty.stl", ""},
  };
  // Collects the kinds that had a case, so that a format added to openFormats() without one fails
  // the test.
  std::set<core::io::OpenKind> covered;
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    fixtures::writeFile(path, c.bytes);
    const core::io::OpenKind kind = *core::io::openKindForPath(path);
    covered.insert(kind);
    core::io::OpenedFile fromFile, fromMemory;
    // "none" stands for no error. If only one of the two readers refuses, the texts differ and the
    // comparison below fails.
    std::string fileError = "none", memoryError = "none";
    try {
      fromFile = core::io::readCloudFile(path);
    } catch (const core::Error& e) {
      fileError = e.what();
      EXPECT_EQ(e.kind(), core::Error::Kind::Input);
    }
    try {
      // Memory has no path of its own; the file's path is passed along so that messages which name
      // the file can be equal.
      fromMemory = core::io::readCloudData(c.bytes.data(), c.bytes.size(), kind, path);
    } catch (const core::Error& e) {
      memoryError = e.what();
    }
    EXPECT_EQ(memoryError, fileError);
    // Both refused with the same message, so there are no clouds to compare.
    if (fileError != "none") continue;
    expectConsistent(fromMemory);
    // An accepted case must hold points, or the comparison of bytes below would compare nothing.
    ASSERT_GT(fromFile.cloud->size(), 0u);
    ASSERT_EQ(fromMemory.cloud->size(), fromFile.cloud->size());
    EXPECT_EQ(std::memcmp(fromMemory.cloud->points.data(), fromFile.cloud->points.data(),
                          fromFile.cloud->size() * sizeof(pcl::PointXYZ)),
              0);
    EXPECT_EQ(fromMemory.pointsInFile, fromFile.pointsInFile);
    EXPECT_EQ(fromMemory.droppedPoints, fromFile.droppedPoints);
    EXPECT_EQ(fromMemory.mergedPoints, fromFile.mergedPoints);
    EXPECT_EQ(fromMemory.hasModel, fromFile.hasModel);
    EXPECT_EQ(facesOf(fromMemory.modelFaces), facesOf(fromFile.modelFaces));
    EXPECT_EQ(fromMemory.droppedFaces, fromFile.droppedFaces);
    EXPECT_EQ(fromMemory.trailingData, fromFile.trailingData);
    EXPECT_EQ(fromMemory.trailingBytes, fromFile.trailingBytes);
    EXPECT_EQ(fromMemory.skippedHeaderLine, fromFile.skippedHeaderLine);
    EXPECT_EQ(fromMemory.skippedHeader, fromFile.skippedHeader);
  }
  for (const auto& format : core::io::openFormats())
    EXPECT_TRUE(covered.count(format.kind)) << format.name << " has no case";

  // What the PLY cases are for, checked on the file reads (the ply reader
  // tests check them against hand-built answers).
  const core::io::OpenedFile ascii = core::io::readCloudFile(dir.file("ascii.ply"));
  // The NaN point is gone and the model kept. The blank lines added after the last face are only
  // white space and do not count as trailing data.
  EXPECT_EQ(ascii.droppedPoints, 1u);
  EXPECT_TRUE(ascii.hasModel);
  EXPECT_EQ(ascii.trailingBytes, 0u);
  // The five bytes are "more" and its line end, and in the next file the four are "tail". Only
  // what follows the declared body counts.
  EXPECT_EQ(core::io::readCloudFile(dir.file("ascii-crlf-trailing.ply")).trailingBytes, 5u);
  EXPECT_EQ(core::io::readCloudFile(dir.file("little.ply")).trailingBytes, 4u);
  // Vertex 7 was written with y = 7 x 7 = 49, which comes out right only if the filler of all the
  // vertices before it was skipped exactly.
  EXPECT_EQ(core::io::readCloudFile(dir.file("wide-big.ply")).cloud->points[7].y, 49.0f);
}

// Read from memory, PLY reports by bytes and stops on a cancel as from a file.
TEST(FileFormats, PlyFromMemoryReportsAndStopsWhenCancelled) {
  fixtures::PlyBuilder b;
  // Large enough for more than five reports, and for a second one to come before the end.
  for (int i = 0; i < 200000; ++i) b.points.push_back({i * 1e-3, 1, 2});
  for (const auto format : {fixtures::PlyFormat::Ascii, fixtures::PlyFormat::BinaryBig}) {
    b.format = format;
    const std::string bytes = b.build();
    std::vector<double> fractions;
    core::Job watched([&](double fraction, const std::string&) { fractions.push_back(fraction); });
    const core::io::OpenedFile read = core::io::readCloudData(
        bytes.data(), bytes.size(), core::io::OpenKind::Ply, "m.ply", core::Progress(watched));
    EXPECT_EQ(read.cloud->size(), 200000u);
    EXPECT_GT(fractions.size(), 5u);
    // Fractions may repeat but not go back, and a finished read has to end on exactly 1.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);

    int reports = 0;
    // The callback refers to the job it is being built into. That works because it first runs
    // during the read, when the job is complete.
    core::Job cancelled([&](double, const std::string&) {
      if (++reports == 2) cancelled.requestCancel();
    });
    try {
      core::io::readCloudData(bytes.data(), bytes.size(), core::io::OpenKind::Ply, "m.ply",
                              core::Progress(cancelled));
      ADD_FAILURE() << "read to the end";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled);
    }
    // The read must stop at the second report; a third would mean that it went on after the
    // cancel.
    EXPECT_EQ(reports, 2);
  }
}
