// A cloud read in batches is the cloud read whole: every point, in order,
// with its colour, whatever the format and wherever the batches are cut.
// The reference is the library's own reading of the same file.
#include "core/tiles/point_stream.h"

#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>
#include <pcl/point_types.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <random>

#include "support/fixtures.h"

namespace {

using Coloured = pcl::PointCloud<pcl::PointXYZRGB>;

struct StreamCase {
  const char* name;
  const char* file;
  bool organised;  // a grid of rows with holes (NaN points), as scanners write
  std::function<void(const std::string&, const Coloured&)> write;
  std::function<Coloured(const std::string&)> reference;
  bool inBlocks;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

Coloured loadPcd(const std::string& path) {
  Coloured cloud;
  EXPECT_EQ(pcl::io::loadPCDFile(path, cloud), 0);
  return cloud;
}
Coloured loadPly(const std::string& path) {
  Coloured cloud;
  EXPECT_EQ(pcl::io::loadPLYFile(path, cloud), 0);
  return cloud;
}

// "x y z r g b" rows; nine digits read back to the same float.
void writeXyz(const std::string& path, const Coloured& cloud) {
  std::string text = "x y z r g b\n";
  char line[128];
  for (const auto& p : cloud.points) {
    std::snprintf(line, sizeof line, "%.9g %.9g %.9g %d %d %d\n", p.x, p.y, p.z, p.r, p.g, p.b);
    text += line;
  }
  fixtures::writeFile(path, text);
}

class Streamed : public testing::TestWithParam<StreamCase> {};

INSTANTIATE_TEST_SUITE_P(
    Formats, Streamed,
    testing::Values(
        StreamCase{"pcd_ascii", "c.pcd", false,
                   [](auto& p, auto& c) { pcl::io::savePCDFileASCII(p, c); }, loadPcd, true},
        StreamCase{"pcd_binary", "c.pcd", false,
                   [](auto& p, auto& c) { pcl::io::savePCDFileBinary(p, c); }, loadPcd, true},
        StreamCase{"pcd_binary_organised", "c.pcd", true,
                   [](auto& p, auto& c) { pcl::io::savePCDFileBinary(p, c); }, loadPcd, true},
        StreamCase{"pcd_ascii_organised", "c.pcd", true,
                   [](auto& p, auto& c) { pcl::io::savePCDFileASCII(p, c); }, loadPcd, true},
        StreamCase{"pcd_compressed", "c.pcd", false,
                   [](auto& p, auto& c) { pcl::io::savePCDFileBinaryCompressed(p, c); }, loadPcd,
                   false},
        StreamCase{"ply_binary", "c.ply", false,
                   [](auto& p, auto& c) { pcl::io::savePLYFileBinary(p, c); }, loadPly, true},
        StreamCase{"ply_ascii", "c.ply", false,
                   [](auto& p, auto& c) { pcl::io::savePLYFileASCII(p, c); }, loadPly, true},
        StreamCase{"xyz", "c.xyz", false, writeXyz, nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Streamed, BatchesMakeTheWholeCloud) {
  const StreamCase& c = GetParam();
  fixtures::TempDir dir;
  Coloured cloud;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> at(-5, 5);
  const int width = c.organised ? 60 : 2500, height = c.organised ? 40 : 1;
  for (int i = 0; i < width * height; ++i) {
    pcl::PointXYZRGB p(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i / 7),
                       static_cast<std::uint8_t>(255 - i % 256));
    p.x = at(random), p.y = at(random), p.z = at(random);
    if (c.organised && i % 13 == 0) p.x = p.y = p.z = std::numeric_limits<float>::quiet_NaN();
    cloud.push_back(p);
  }
  cloud.width = width;
  cloud.height = height;
  cloud.is_dense = !c.organised;
  const std::string path = dir.file(c.file);
  c.write(path, cloud);
  // The library reads no text clouds: there the cloud written is the reference.
  const Coloured expected = c.reference ? c.reference(path) : cloud;
  ASSERT_EQ(expected.size(), cloud.size());

  EXPECT_EQ(core::tiles::readsInBlocks(path), c.inBlocks);
  // Formats with a header declare their points, holes of the grid included.
  if (c.reference)
    EXPECT_EQ(core::tiles::declaredPoints(path), std::optional<std::uint64_t>(cloud.size()));
  // Batches of 1000 points cut the cloud in three, and the grid mid-row.
  core::tiles::PointStream stream(path, {}, 1000);
  std::vector<pcl::PointXYZ> points;
  std::vector<core::Rgb> colours;
  core::tiles::PointBatch batch;
  int batches = 0;
  while (stream.next(batch)) {
    ++batches;
    ASSERT_EQ(batch.attributes.colours.size(), batch.points.size());
    points.insert(points.end(), batch.points.begin(), batch.points.end());
    colours.insert(colours.end(), batch.attributes.colours.begin(), batch.attributes.colours.end());
  }
  if (c.inBlocks) EXPECT_GE(batches, 2);
  std::size_t k = 0;
  for (const auto& p : expected.points) {
    if (!std::isfinite(p.x)) continue;  // holes of the grid are not points
    ASSERT_LT(k, points.size());
    EXPECT_EQ(points[k].x, p.x) << k;
    EXPECT_EQ(points[k].y, p.y) << k;
    EXPECT_EQ(points[k].z, p.z) << k;
    EXPECT_EQ(colours[k].r, p.r) << k;
    EXPECT_EQ(colours[k].g, p.g) << k;
    EXPECT_EQ(colours[k].b, p.b) << k;
    ++k;
  }
  EXPECT_EQ(k, points.size());
}

}  // namespace
