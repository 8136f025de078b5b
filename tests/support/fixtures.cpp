/*
 * Supplies test inputs and reference answers: scratch folders, point clouds, PLY bytes, and plain
 * or library-made results to compare against. The cloud makers return one-row clouds with width
 * and height filled in by hand, because points are appended straight to the vector.
 * PlyBuilder::build writes a header and then rows whose layout must agree with it, using putBinary
 * for the binary formats. Apart from the folder a TempDir owns, the helpers share no state and can
 * be called in any order.
 */
#include "support/fixtures.h"

#include <gtest/gtest.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/gp3.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fixtures {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs this writable string; the parent
  // folder must already exist.
  std::string pattern = std::string(TEST_TMP_ROOT) + "/t-XXXXXX";
  if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing a filesystem_error, which would end
  // the program if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order, so sorting lets tests compare against a fixed
  // list. Subfolders are listed but not entered.
  std::sort(names.begin(), names.end());
  return names;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

core::Cloud::Ptr makeSphere(std::size_t count, float radius, float noise, unsigned seed) {
  core::Cloud::Ptr cloud(new core::Cloud);
  std::mt19937 random(seed);
  // The distribution requires its lower bound not to exceed the upper, so noise must not be
  // negative.
  std::uniform_real_distribution<float> jitter(-noise, noise);
  const double golden = M_PI * (3.0 - std::sqrt(5.0));
  for (std::size_t i = 0; i < count; ++i) {
    // The half step keeps y strictly inside -1 and 1, off the poles: a count of 4 gives 0.75,
    // 0.25, -0.25, -0.75. Equal steps in y cut bands of equal area, which keeps the density even.
    double y = 1.0 - 2.0 * (i + 0.5) / count;
    double r = std::sqrt(1.0 - y * y);
    double phi = golden * i;
    // One factor scales all three coordinates, so noise moves a point along its ray from the
    // centre and never sideways.
    float scale = radius * (1.0f + jitter(random));
    cloud->points.emplace_back(static_cast<float>(std::cos(phi) * r * scale),
                               static_cast<float>(y * scale),
                               static_cast<float>(std::sin(phi) * r * scale));
  }
  cloud->width = static_cast<std::uint32_t>(count);
  cloud->height = 1;
  return cloud;
}

core::Rgb colourAt(const pcl::PointXYZ& p) {
  auto channel = [](float v) {
    // Clamping comes before the narrowing cast, so coordinates outside the cube saturate instead
    // of wrapping: 0 gives 127.5 and rounds to 128, while 2 gives 255.
    return static_cast<std::uint8_t>(std::lround(std::clamp(255.0 * (v + 1) / 2, 0.0, 255.0)));
  };
  return core::Rgb{channel(p.x), channel(p.y), channel(p.z)};
}

core::PointAttributes colouredByPosition(const core::Cloud& cloud) {
  core::PointAttributes attributes;
  for (const auto& p : cloud.points) attributes.colours.push_back(colourAt(p));
  return attributes;
}

// Exceptions of other types pass through to the caller. When nothing is thrown, the recorded
// failure does not stop the test, and Input is returned just to have a value.
core::Error::Kind errorKindOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()), "");
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return core::Error::Kind::Input;
}

std::size_t countBorderEdges(const std::vector<pcl::Vertices>& polygons) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
  for (const pcl::Vertices& face : polygons)
    for (std::size_t i = 0; i < face.vertices.size(); ++i) {
      std::uint32_t a = face.vertices[i], b = face.vertices[(i + 1) % face.vertices.size()];
      // Ordering the pair makes both directions of travel share one key, and a repeated
      // neighbouring vertex adds no edge. Faces 0,1,2 and 2,1,3 use edge 1-2 twice and four others
      // once, giving 4.
      if (a != b) ++uses[{std::min(a, b), std::max(a, b)}];
    }
  std::size_t border = 0;
  // Edges shared by three or more faces are not border edges either.
  for (const auto& [edge, count] : uses) border += count == 1;
  return border;
}

pcl::PolygonMesh libraryGreedyMesh(const pcl::PointCloud<pcl::PointNormal>::Ptr& points,
                                   const core::TriangulationParams& params,
                                   pcl::search::Search<pcl::PointNormal>::Ptr search) {
  // The pointer is a by-value copy, so the caller's own stays null.
  if (!search) search.reset(new pcl::search::KdTree<pcl::PointNormal>);
  pcl::GreedyProjectionTriangulation<pcl::PointNormal> gp3;
  gp3.setSearchRadius(params.searchRadius);
  gp3.setMu(params.mu);
  gp3.setMaximumNearestNeighbors(params.maximumNearestNeighbors);
  gp3.setMaximumSurfaceAngle(params.maximumSurfaceAngle);
  gp3.setMinimumAngle(params.minimumAngle);
  gp3.setMaximumAngle(params.maximumAngle);
  gp3.setNormalConsistency(params.normalConsistency);
  gp3.setInputCloud(points);
  gp3.setSearchMethod(search);
  pcl::PolygonMesh mesh;
  gp3.reconstruct(mesh);
  return mesh;
}

core::Cloud::Ptr makeFlatPatch(int side, float spacing) {
  core::Cloud::Ptr cloud(new core::Cloud);
  // x changes slowest: side 3 with spacing 0.5 gives nine points, the first three at x = 0.
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) cloud->points.emplace_back(i * spacing, j * spacing, 0.0f);
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  return cloud;
}

core::Cloud::Ptr makeCloud(const std::vector<std::array<float, 3>>& points) {
  core::Cloud::Ptr cloud(new core::Cloud);
  for (const auto& p : points) cloud->points.emplace_back(p[0], p[1], p[2]);
  cloud->width = static_cast<std::uint32_t>(points.size());
  cloud->height = 1;
  return cloud;
}

namespace {
// Appends the value's bytes in host order, or reversed for big-endian, so the flag is accurate on
// a little-endian host.
template <typename T>
void putBinary(std::string& out, T value, bool bigEndian) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if (bigEndian) std::reverse(bytes, bytes + sizeof(T));
  out.append(bytes, sizeof(T));
}
}  // namespace

std::string PlyBuilder::build() const {
  const char* formatName = format == PlyFormat::Ascii          ? "ascii"
                           : format == PlyFormat::BinaryLittle ? "binary_little_endian"
                                                               : "binary_big_endian";
  const std::string& nl = newline;
  std::ostringstream header;
  header << "ply" << nl << "format " << formatName << " 1.0" << nl << "comment made by a test" << nl
         << "element vertex " << points.size() << nl;
  // Readers locate values by declaration order, so a property added or moved here needs the same
  // change in both the ASCII and binary rows below.
  if (extraProperties) header << "property uchar quality" << nl << "property float intensity" << nl;
  header << "property " << coordinateType << " x" << nl << "property " << coordinateType << " y"
         << nl << "property " << coordinateType << " z" << nl;
  if (extraProperties) header << "property float confidence" << nl;
  // Without faces the element is left out entirely, not declared with a count of zero.
  if (!faces.empty())
    header << "element face " << faces.size() << nl << "property list uchar int vertex_indices"
           << nl;
  header << "end_header" << nl;
  std::string out = header.str();

  const bool big = format == PlyFormat::BinaryBig;
  const bool isDouble = coordinateType == "double";
  for (const auto& p : points) {
    if (format == PlyFormat::Ascii) {
      std::ostringstream line;
      // Seventeen significant digits let any double survive the trip through text.
      line.precision(17);
      if (extraProperties) line << "7 0.25 ";
      line << p[0] << " " << p[1] << " " << p[2];
      if (extraProperties) line << " 0.5";
      out += line.str() + nl;
      continue;
    }
    if (extraProperties) {
      // Binary rows have no separators or line ends. With the extras, a float vertex takes 1 + 4 +
      // 12 + 4 = 21 bytes and a double one 33.
      putBinary<std::uint8_t>(out, 7, big);
      putBinary<float>(out, 0.25f, big);
    }
    for (double v : p) {
      if (isDouble)
        putBinary<double>(out, v, big);
      else
        putBinary<float>(out, static_cast<float>(v), big);
    }
    if (extraProperties) putBinary<float>(out, 0.5f, big);
  }
  for (const auto& face : faces) {
    if (format == PlyFormat::Ascii) {
      std::ostringstream line;
      line << face.size();
      for (auto index : face) line << " " << index;
      out += line.str() + nl;
      continue;
    }
    // The count is a single byte, as the header's uchar declares, so a face may have at most 255
    // corners; a triangle takes 1 + 3 * 4 = 13 bytes.
    putBinary<std::uint8_t>(out, static_cast<std::uint8_t>(face.size()), big);
    for (auto index : face) putBinary<std::int32_t>(out, static_cast<std::int32_t>(index), big);
  }
  return out;
}

}  // namespace fixtures
