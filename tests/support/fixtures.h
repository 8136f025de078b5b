#pragma once

#include <pcl/PolygonMesh.h>
#include <pcl/Vertices.h>
#include <pcl/point_types.h>
#include <pcl/search/search.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/error.h"
#include "core/params.h"

namespace fixtures {

// A fresh folder under the build tree, removed with its contents on scope exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Points spread evenly over a sphere (Fibonacci lattice), with optional
// radial noise as a fraction of the radius.
core::Cloud::Ptr makeSphere(std::size_t count, float radius, float noise = 0, unsigned seed = 1);
// A flat square grid in the z = 0 plane.
core::Cloud::Ptr makeFlatPatch(int side, float spacing);
core::Cloud::Ptr makeCloud(const std::vector<std::array<float, 3>>& points);

// A colour that follows the position over the cube [-1, 1]^3: each channel
// 255 * (coordinate + 1) / 2 (red from x, green from y, blue from z),
// rounded; a reference for colours carried through the steps.
core::Rgb colourAt(const pcl::PointXYZ& p);
// Every point's colourAt, as a file of coloured points would give them.
core::PointAttributes colouredByPosition(const core::Cloud& cloud);

// The kind of the error that run throws, with a message; a failure of the
// test when it throws none.
core::Error::Kind errorKindOf(const std::function<void()>& run);

// Edges (unordered vertex pairs around a face) that only one face uses,
// counted plainly as a reference for the surface checks.
std::size_t countBorderEdges(const std::vector<pcl::Vertices>& polygons);

// The library's own greedy triangulation of points with normals, as the
// reference for ours; with its kd-tree unless another search is given.
pcl::PolygonMesh libraryGreedyMesh(const pcl::PointCloud<pcl::PointNormal>::Ptr& points,
                                   const core::TriangulationParams& params,
                                   pcl::search::Search<pcl::PointNormal>::Ptr search = nullptr);

// Builds PLY files byte by byte, independently of the code under test.
enum class PlyFormat { Ascii, BinaryLittle, BinaryBig };
struct PlyBuilder {
  PlyFormat format = PlyFormat::Ascii;
  std::string coordinateType = "float";  // "float" or "double"
  std::string newline = "\n";
  std::vector<std::array<double, 3>> points;
  std::vector<std::vector<std::uint32_t>> faces;
  bool extraProperties = false;  // a uchar and a float before x, a float after z
  std::string build() const;
};

}  // namespace fixtures
