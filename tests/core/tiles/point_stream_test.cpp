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
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io/file_formats.h"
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

// Every point of a stream read in batches of `batch`, with its colour.
struct Read {
  std::vector<pcl::PointXYZ> points;
  std::vector<core::Rgb> colours;
  int batches = 0;
};
Read readInBatches(const std::string& path, std::size_t batch) {
  core::tiles::PointStream stream(path, {}, batch);
  Read read;
  core::tiles::PointBatch b;
  while (stream.next(b)) {
    ++read.batches;
    read.points.insert(read.points.end(), b.points.begin(), b.points.end());
    read.colours.insert(read.colours.end(), b.attributes.colours.begin(),
                        b.attributes.colours.end());
  }
  return read;
}

struct ScanPoint {
  double x, y, z;
  int r, g, b;
};

// A scan of `count` points around `centre`; every eleventh is a missing
// return (0 0 0) where `missing`.
std::vector<ScanPoint> scanPoints(int count, unsigned seed, bool missing) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> at(-5, 5);
  std::vector<ScanPoint> points;
  for (int i = 0; i < count; ++i) {
    ScanPoint p{at(random), at(random), at(random), i % 256, (i * 7) % 256, 255 - i % 256};
    if (missing && i % 11 == 0) p.x = p.y = p.z = 0;
    points.push_back(p);
  }
  return points;
}

std::string row(const ScanPoint& p) {
  char line[160];
  std::snprintf(line, sizeof line, "%.9f %.9f %.9f 0.5 %d %d %d\n", p.x, p.y, p.z, p.r, p.g, p.b);
  return line;
}

// Scanner exports: PTS runs of rows after their counts, and PTX scans with
// their own transforms, cut by the batches within a run or a scan.
TEST(Streamed, ScannerExportsMakeTheWholeCloud) {
  fixtures::TempDir dir;
  const auto first = scanPoints(1200, 1, true), second = scanPoints(500, 2, true);
  const double shift[3] = {10, -3, 2};  // the second scan's translation

  std::string pts = "1200\n";
  for (const auto& p : first) pts += row(p);
  pts += "500\n";
  for (const auto& p : second) pts += row(p);
  fixtures::writeFile(dir.file("s.pts"), pts);
  // The same with column names, which every piece needs.
  fixtures::writeFile(dir.file("named.pts"), "# exported\nx y z intensity red green blue\n" + pts);
  // A byte order mark before the first count, as some exports write.
  fixtures::writeFile(dir.file("marked.pts"), "\xEF\xBB\xBF" + pts);

  std::string ptx;
  for (int scan = 0; scan < 2; ++scan) {
    const double* t = scan == 0 ? nullptr : shift;
    char header[400];
    std::snprintf(header, sizeof header,
                  "%d\n%d\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n%g %g %g 1\n",
                  scan == 0 ? 40 : 25, scan == 0 ? 30 : 20, t ? t[0] : 0, t ? t[1] : 0,
                  t ? t[2] : 0);
    ptx += header;
    for (const auto& p : scan == 0 ? first : second) ptx += row(p);
  }
  fixtures::writeFile(dir.file("s.ptx"), ptx);

  for (const char* name : {"s.pts", "named.pts", "marked.pts", "s.ptx"}) {
    SCOPED_TRACE(name);
    const bool isPtx = std::string(name) == "s.ptx";
    EXPECT_TRUE(core::tiles::readsInBlocks(dir.file(name)));
    const Read read = readInBatches(dir.file(name), 500);
    EXPECT_GE(read.batches, 4);
    ASSERT_EQ(read.colours.size(), read.points.size());
    std::size_t k = 0;
    for (int scan = 0; scan < 2; ++scan)
      for (const auto& p : scan == 0 ? first : second) {
        // PTX leaves out missing returns and moves a scan by its transform.
        if (isPtx && p.x == 0 && p.y == 0 && p.z == 0) continue;
        const double* t = isPtx && scan == 1 ? shift : nullptr;
        ASSERT_LT(k, read.points.size());
        EXPECT_NEAR(read.points[k].x, p.x + (t ? t[0] : 0), 1e-5) << k;
        EXPECT_NEAR(read.points[k].y, p.y + (t ? t[1] : 0), 1e-5) << k;
        EXPECT_NEAR(read.points[k].z, p.z + (t ? t[2] : 0), 1e-5) << k;
        EXPECT_EQ(read.colours[k].r, p.r) << k;
        EXPECT_EQ(read.colours[k].g, p.g) << k;
        EXPECT_EQ(read.colours[k].b, p.b) << k;
        ++k;
      }
    EXPECT_EQ(k, read.points.size());
  }
}

// A broken export fails in batches as it fails read whole, naming the fault.
TEST(Streamed, BrokenScannerExportsAreRefused) {
  fixtures::TempDir dir;
  std::string rows;
  for (const auto& p : scanPoints(300, 3, false)) rows += row(p);
  const std::string header = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"short.pts", "400\n" + rows, "100 points short"},
      {"early.pts", "200\n" + rows.substr(0, rows.find('\n', 0) + 1) + "5\n" + rows,
       "a new count line"},
      {"short.ptx", "20\n20\n" + header + rows, "before the 400 points of its scan 1"},
      {"counts.ptx", "twenty\n15\n" + header + rows, "does not begin with its counts"},
      {"header.ptx", "20\n15\n0 0 0\n1 0 0\n", "within the header of scan 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::writeFile(dir.file(c.name), c.text);
    EXPECT_THROW(core::io::readCloudFile(dir.file(c.name)), core::Error);
    try {
      readInBatches(dir.file(c.name), 100);
      ADD_FAILURE() << "read";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Input);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
