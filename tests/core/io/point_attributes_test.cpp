// What the readers keep beside x, y and z (colour, intensity, normals, the
// shift of far coordinates), and what the writers write of it: checked
// against the values each test wrote, and against the library's readers
// where they read the same files.
#include <gtest/gtest.h>
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "core/io/file_formats.h"
#include "format_test_support.h"

using namespace formats_test;

namespace {

using Colours = std::vector<std::array<int, 3>>;
using Normals = std::vector<std::array<float, 3>>;

// The channels are widened to int so that a failed comparison prints numbers and not characters.
Colours coloursOf(const core::PointAttributes& a) {
  Colours out;
  for (const core::Rgb& c : a.colours) out.push_back({c.r, c.g, c.b});
  return out;
}
Normals normalsOf(const core::PointAttributes& a) {
  Normals out;
  // A missing normal cloud gives an empty list, so "no normals" can be compared like any other
  // expectation.
  if (a.normals)
    for (const auto& n : a.normals->points) out.push_back({n.normal_x, n.normal_y, n.normal_z});
  return out;
}

// A PLY file of the given vertex properties ("uchar red", ...), one row of
// values a vertex, in ASCII or binary of either byte order.
std::string plyFile(const std::string& format, const std::vector<std::string>& properties,
                    const std::vector<std::vector<double>>& rows) {
  // The vertex count comes from the rows, and a row must hold its values in the order of the
  // properties.
  std::string out =
      "ply\nformat " + format + " 1.0\nelement vertex " + std::to_string(rows.size()) + "\n";
  for (const auto& p : properties) out += "property " + p + "\n";
  out += "end_header\n";
  const bool big = format == "binary_big_endian";
  for (const auto& row : rows) {
    if (format == "ascii") {
      std::ostringstream line;
      // Seventeen digits bring any finite double back unchanged, so the text form tests the same
      // values as the binary ones. A NaN is written as a word.
      line.precision(17);
      for (std::size_t i = 0; i < row.size(); ++i) line << (i ? " " : "") << row[i];
      out += line.str() + "\n";
      continue;
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      // The first word of the property decides how many bytes its value takes: "uchar red" takes
      // one, "double x" eight.
      const std::string type = properties[i].substr(0, properties[i].find(' '));
      // The type of the argument sets the width, so the casts below choose the bytes written. They
      // are copied in the machine's own order and reversed for big endian.
      auto put = [&](auto value) {
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        if (big) std::reverse(bytes, bytes + sizeof value);
        out.append(bytes, sizeof value);
      };
      // A type outside these five would write no bytes and shift the values after it, so a case
      // that uses another type needs its own line here.
      if (type == "uchar") put(static_cast<std::uint8_t>(row[i]));
      if (type == "ushort") put(static_cast<std::uint16_t>(row[i]));
      if (type == "int") put(static_cast<std::int32_t>(row[i]));
      if (type == "float") put(static_cast<float>(row[i]));
      if (type == "double") put(row[i]);
    }
  }
  return out;
}

// A NaN coordinate is how a case asks for a vertex to be left out. It survives the cast to float,
// so it works in the ASCII and the binary forms.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The properties and rows are what goes into the file; the lists after them are what must come
// out. An empty list means that the reader reports no such attribute.
struct AttributeCase {
  const char* name;
  std::vector<std::string> properties;
  std::vector<std::vector<double>> rows;
  Points points;
  Colours colours;
  std::vector<float> intensities;
  Normals normals;
  // Off unless a case sets it, so the cases can leave out this last value.
  bool libraryReadsIt = false;  // the library's reader agrees on colours and normals
};

std::vector<AttributeCase> plyCases() {
  const std::vector<std::string> xyz = {"float x", "float y", "float z"};
  // Puts the extra properties behind x, y and z. A case that needs another order lists all its
  // properties itself.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = xyz;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The expected colours follow from the range of the type or of the values. A 16-bit 32768 is
  // 32768 / 65535 * 255 = 127.502, so 128, and 128 becomes 0.498, so 0. A float of 0.5 becomes
  // 127.5, so 128. One float above 1 anywhere in the file puts all its colours on the 0..255
  // scale: with a 255 in the second vertex, the 0.7 of the first is rounded to 1 and not scaled to
  // 179.
  return {
      {"uchar red green blue, float intensity and normals",
       with({"uchar red", "uchar green", "uchar blue", "float intensity", "float nx", "float ny",
             "float nz"}),
       {{1, 2, 3, 255, 128, 0, 0.25, 0, 0, 1}, {4, 5, 6, 7, 8, 9, 1500, 0.6f, 0.8f, 0}},
       {{1, 2, 3}, {4, 5, 6}},
       {{255, 128, 0}, {7, 8, 9}},
       {0.25f, 1500},
       {{0, 0, 1}, {0.6f, 0.8f, 0}},
       true},
      {"r g b, a vertex left out",
       with({"uchar r", "uchar g", "uchar b"}),
       {{1, 2, 3, 10, 20, 30}, {kNaN, 0, 0, 1, 1, 1}},
       {{1, 2, 3}},
       {{10, 20, 30}},
       {},
       {}},
      {"diffuse colours before x, normals among them",
       {"uchar diffuse_red", "float nx", "uchar diffuse_green", "float x", "float ny",
        "uchar diffuse_blue", "float y", "float nz", "float z"},
       {{11, 1, 12, 1, 0, 13, 2, 0, 3}},
       {{1, 2, 3}},
       {{11, 12, 13}},
       {},
       {{1, 0, 0}}},
      {"16-bit colours are scaled",
       with({"ushort red", "ushort green", "ushort blue"}),
       {{1, 2, 3, 65535, 32768, 0}, {4, 5, 6, 257, 255, 128}},
       {{1, 2, 3}, {4, 5, 6}},
       {{255, 128, 0}, {1, 1, 0}},
       {},
       {}},
      {"float colours 0..1 are scaled",
       with({"float red", "float green", "float blue"}),
       {{1, 2, 3, 1, 0.5, 0}, {4, 5, 6, 0.2, 0.8, 0.4}},
       {{1, 2, 3}, {4, 5, 6}},
       {{255, 128, 0}, {51, 204, 102}},
       {},
       {}},
      {"float colours above 1 are 0..255",
       with({"float red", "float green", "float blue"}),
       {{1, 2, 3, 0.7, 0.2, 1}, {4, 5, 6, 255, 10.4, 0}},
       {{1, 2, 3}, {4, 5, 6}},
       {{1, 0, 1}, {255, 10, 0}},
       {},
       {}},
      {"int colours within 0..255, double scalar_intensity",
       with({"int red", "int green", "int blue", "double scalar_intensity"}),
       {{1, 2, 3, 1, 2, 255, -0.5}},
       {{1, 2, 3}},
       {{1, 2, 255}},
       {-0.5f},
       {}},
      {"a vertex left out leaves its attributes out",
       with({"uchar red", "uchar green", "uchar blue", "float intensity"}),
       {{1, 2, 3, 1, 1, 1, 1}, {kNaN, 0, 0, 2, 2, 2, 2}, {7, 8, 9, 3, 3, 3, 3}},
       {{1, 2, 3}, {7, 8, 9}},
       {{1, 1, 1}, {3, 3, 3}},
       {1, 3},
       {}},
      {"half a colour or half a normal is none",
       with({"uchar red", "uchar green", "float nx", "float nz"}),
       {{1, 2, 3, 1, 2, 0, 1}},
       {{1, 2, 3}},
       {},
       {},
       {}},
  };
}

TEST(PointAttributes, PlyReadsColoursIntensitiesAndNormalsOfAnyType) {
  fixtures::TempDir dir;
  for (const AttributeCase& c : plyCases()) {
    // The three forms carry the same rows, so a difference between them points at the decoding and
    // not at the rules for attributes.
    for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + format);
      const std::string path = dir.file("a.ply");
      fixtures::writeFile(path, plyFile(format, c.properties, c.rows));
      const core::io::OpenedFile read = core::io::readCloudFile(path);
      expectConsistent(read);
      EXPECT_EQ(pointsOf(*read.cloud), c.points);
      EXPECT_EQ(coloursOf(read.attributes), c.colours);
      EXPECT_EQ(read.attributes.intensities, c.intensities);
      EXPECT_EQ(normalsOf(read.attributes), c.normals);
      // The coordinates in these cases are small, so no offset may appear.
      EXPECT_FALSE(read.attributes.hasShift());
      // The other cases use names, types or gaps on which the library is not expected to agree.
      if (!c.libraryReadsIt) continue;
      pcl::PointCloud<pcl::PointXYZRGBNormal> library;
      // The loader returns 0 on success and a negative value on failure.
      ASSERT_EQ(pcl::io::loadPLYFile(path, library), 0);
      ASSERT_EQ(library.size(), c.colours.size());
      for (std::size_t i = 0; i < library.size(); ++i) {
        // Both readers are held to the values of the case, so they cannot agree on a shared
        // mistake.
        EXPECT_EQ(c.colours[i], (std::array<int, 3>{library[i].r, library[i].g, library[i].b}));
        EXPECT_EQ(c.normals[i], (std::array<float, 3>{library[i].normal_x, library[i].normal_y,
                                                      library[i].normal_z}));
      }
    }
  }
}

// Double coordinates far from the origin are shifted by a round number near
// the first point, and keep their millimetres; float ones are not shifted.
TEST(PointAttributes, FarDoubleCoordinatesAreShiftedAndKeepTheirMillimetres) {
  // Floats near 5412345 lie 0.5 apart, so 5412345.125 would lose its fraction. With 5412000 taken
  // off, 345.125 remains, and floats there lie about 0.00003 apart.
  const std::vector<std::vector<double>> rows = {{512345.678, 5412345.125, 250.5},
                                                 {512346.001, 5412344.999, 251.25}};
  fixtures::TempDir dir;
  for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
    SCOPED_TRACE(format);
    fixtures::writeFile(dir.file("far.ply"),
                        plyFile(format, {"double x", "double y", "double z"}, rows));
    const core::io::OpenedFile read = core::io::readCloudFile(dir.file("far.ply"));
    // The first point gives the offset in whole thousands: 512345.678 gives 512000, 5412345.125
    // gives 5412000, and the height of 250.5 gives 0 and stays as it is.
    EXPECT_EQ(read.attributes.offset, Eigen::Vector3d(512000, 5412000, 0));
    // Adding the offset back in double must give the file's coordinates to a tenth of a
    // millimetre, if the unit is a metre.
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(read.cloud->points[i].data[a] + read.attributes.offset[a], rows[i][a], 1e-4);
  }
  fixtures::writeFile(dir.file("float.ply"),
                      plyFile("ascii", {"float x", "float y", "float z"}, rows));
  // The same far numbers declared as float: their precision is already limited by the type, so a
  // shift would gain nothing.
  EXPECT_FALSE(core::io::readCloudFile(dir.file("float.ply")).attributes.hasShift());

  // Text and PCD F8 likewise.
  const core::io::OpenedFile text =
      openBytes(dir, "far.xyz", "512345.678 5412345.125 250.5\n512346.001 5412344.999 251.25\n");
  EXPECT_EQ(text.attributes.offset, Eigen::Vector3d(512000, 5412000, 0));
  // The second point is reduced by the offset found from the first, so 512346.001 becomes 346.001.
  EXPECT_NEAR(text.cloud->points[1].x, 346.001, 1e-5);
  pcl::PointCloud<pcl::PointXYZ> near;
  // Coordinates near the origin in a PCD file must come through without an offset.
  near.push_back({1, 2, 3});
  pcl::io::savePCDFileBinary(dir.file("near.pcd"), near);
  EXPECT_FALSE(core::io::readCloudFile(dir.file("near.pcd")).attributes.hasShift());
  // SIZE 8 with TYPE F declares doubles, which is what makes the coordinates eligible for a shift.
  const std::string wide =
      "VERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 1\nPOINTS 1\n"
      "DATA ascii\n512345.678 -5412345.125 3\n";
  const core::io::OpenedFile pcd = openBytes(dir, "far.pcd", wide);
  // A negative coordinate gets a negative offset: -5412345.125 splits into -5412000 and -345.125.
  EXPECT_EQ(pcd.attributes.offset, Eigen::Vector3d(512000, -5412000, 0));
  EXPECT_NEAR(pcd.cloud->points[0].y, -345.125, 1e-5);
}

// PCD files the library writes, with packed colour, intensity and normals,
// in every DATA kind; the viewpoint names the scanner unless it is the
// default one.
TEST(PointAttributes, PcdReadsPackedColoursIntensitiesNormalsAndTheViewpoint) {
  pcl::PointCloud<pcl::PointXYZRGBNormal> cloud;
  // With 300 points the byte casts below wrap around, so the channels run through high and low
  // values and differ from one another. A swapped pair of channels would therefore show.
  for (int i = 0; i < 300; ++i) {
    pcl::PointXYZRGBNormal p;
    p.x = i * 0.5f, p.y = -i, p.z = 1;
    p.r = static_cast<std::uint8_t>(i), p.g = static_cast<std::uint8_t>(255 - i % 256),
    p.b = static_cast<std::uint8_t>(i * 7);
    p.normal_x = 0, p.normal_y = std::sin(i * 0.1f), p.normal_z = std::cos(i * 0.1f);
    cloud.push_back(p);
  }
  // One point is made invalid in the middle, so the attributes behind it are wrong by one place if
  // a reader drops the point but keeps its colour or normal.
  cloud[7].x = std::numeric_limits<float>::quiet_NaN();
  // Tells the library that the cloud holds points that are not finite.
  cloud.is_dense = false;
  // The library writes this origin into the VIEWPOINT line; the fourth component has no place
  // there.
  cloud.sensor_origin_ = Eigen::Vector4f(10, 20, 30, 0);
  fixtures::TempDir dir;
  pcl::io::savePCDFileASCII(dir.file("a.pcd"), cloud);
  pcl::io::savePCDFileBinary(dir.file("b.pcd"), cloud);
  pcl::io::savePCDFileBinaryCompressed(dir.file("c.pcd"), cloud);
  for (const char* name : {"a.pcd", "b.pcd", "c.pcd"}) {
    SCOPED_TRACE(name);
    const core::io::OpenedFile read = core::io::readCloudFile(dir.file(name));
    expectConsistent(read);
    ASSERT_EQ(read.cloud->size(), cloud.size() - 1);
    ASSERT_EQ(read.attributes.colours.size(), cloud.size() - 1);
    ASSERT_TRUE(read.attributes.hasNormals());
    // i walks the points written and k the points read. They part at the invalid one: i = 8 is
    // compared with k = 7.
    for (std::size_t i = 0, k = 0; i < cloud.size(); ++i) {
      if (i == 7) continue;
      EXPECT_EQ(coloursOf(read.attributes)[k],
                (std::array<int, 3>{cloud[i].r, cloud[i].g, cloud[i].b}));
      // The normals are allowed a small tolerance because the ASCII file holds them in rounded
      // decimals. The y values compared next are whole numbers and come back exactly.
      EXPECT_NEAR(read.attributes.normals->points[k].normal_y, cloud[i].normal_y, 1e-6);
      EXPECT_EQ(read.cloud->points[k].y, cloud[i].y);
      ++k;
    }
    ASSERT_EQ(read.attributes.scanners.size(), 1u);
    EXPECT_EQ(read.attributes.scanners[0], Eigen::Vector3d(10, 20, 30));
  }
  // An intensity field, and rgba as a 4-byte unsigned value; the default
  // viewpoint names no scanner.
  const std::string withIntensity =
      "VERSION 0.7\nFIELDS x y z intensity rgba\nSIZE 4 4 4 4 4\nTYPE F F F F U\n"
      "WIDTH 2\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA ascii\n"
      "1 2 3 0.5 4278255360\n4 5 6 17 16711935\n";
  const core::io::OpenedFile read = openBytes(dir, "i.pcd", withIntensity);
  // Intensities are taken as they stand, with no scaling to a common range.
  EXPECT_EQ(read.attributes.intensities, (std::vector<float>{0.5f, 17}));
  // The packed value holds a byte each of alpha, red, green and blue from the top. 4278255360 is
  // FF00FF00 in hex, which is pure green; 16711935 is 00FF00FF, red and blue, and its alpha of 0
  // does not matter.
  EXPECT_EQ(coloursOf(read.attributes), (Colours{{0, 255, 0}, {255, 0, 255}}));
  EXPECT_TRUE(read.attributes.scanners.empty());
  EXPECT_FALSE(read.attributes.hasNormals());
}

TEST(PointAttributes, TextColumnsFollowTheirNamesOrTheirShape) {
  // A case may stop early; the lists it leaves out are empty and stand for an attribute that must
  // not be reported. The extension matters as well as the bytes: seven unnamed values are
  // position, intensity and colour in a .pts file, but a bare position in an .xyz file. Unnamed
  // colours are a guess from the shape, so a value of 300 or a single row of another length drops
  // them for the whole file and keeps the points.
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    Points points;
    Colours colours;
    std::vector<float> intensities;
    Normals normals;
  } cases[] = {
      {"named x y z r g b", "a.txt", "x y z r g b\n1 2 3 10 20 30\n", {{1, 2, 3}}, {{10, 20, 30}}},
      {"named //X Y Z R G B", "a.xyz", "//X Y Z R G B\n1 2 3 4 5 6\n", {{1, 2, 3}}, {{4, 5, 6}}},
      {"named CSV with every attribute",
       "a.csv",
       "x,y,z,red,green,blue,nx,ny,nz,intensity\n1,2,3,7,8,9,0,0,1,0.75\n",
       {{1, 2, 3}},
       {{7, 8, 9}},
       {0.75f},
       {{0, 0, 1}}},
      {"named columns in another order",
       "a.txt",
       "X Y Z Intensity B G R\n1 2 3 0.5 1 2 3\n",
       {{1, 2, 3}},
       {{3, 2, 1}},
       {0.5f}},
      {"unnamed: three bytes after z are a colour",
       "a.xyz",
       "1 2 3 255 0 12\n4 5 6 1 2 3\n",
       {{1, 2, 3}, {4, 5, 6}},
       {{255, 0, 12}, {1, 2, 3}}},
      {"unnamed: four values after z are no colour", "a.xyz", "1 2 3 255 0 12 1\n", {{1, 2, 3}}},
      {"unnamed: a value above 255 is no colour", "a.xyz", "1 2 3 10 300 12\n", {{1, 2, 3}}},
      {"unnamed: a row that does not fit",
       "a.xyz",
       "1 2 3 1 2 3\n4 5 6 0.5\n",
       {{1, 2, 3}, {4, 5, 6}}},
      {"PTS: x y z intensity r g b after a count",
       "a.pts",
       "2\n1 2 3 -1200 255 128 0\n4 5 6 7 1 2 3\n",
       {{1, 2, 3}, {4, 5, 6}},
       {{255, 128, 0}, {1, 2, 3}},
       {-1200, 7}},
      {"PTS: x y z intensity", "a.pts", "1 2 3 0.5\n", {{1, 2, 3}}, {}, {0.5f}},
      {"PTS, decimal commas", "a.pts", "1,5 2 3 4,5 1 2 3\n", {{1.5f, 2, 3}}, {{1, 2, 3}}, {4.5f}},
      {"a point left out leaves its colour out",
       "a.xyz",
       "1 2 3 1 1 1\nnan 2 3 2 2 2\n4 5 6 3 3 3\n",
       {{1, 2, 3}, {4, 5, 6}},
       {{1, 1, 1}, {3, 3, 3}}},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file's name is passed on along with the bytes because its extension takes part in the
    // choice of the rules.
    const core::io::OpenedFile read = openBytes(dir, c.file, c.bytes);
    expectConsistent(read);
    EXPECT_EQ(pointsOf(*read.cloud), c.points);
    EXPECT_EQ(coloursOf(read.attributes), c.colours);
    EXPECT_EQ(read.attributes.intensities, c.intensities);
    EXPECT_EQ(normalsOf(read.attributes), c.normals);
  }
  expectRefused(dir, "a.txt", "x y z r g b\n1 2 3 4 5 6\n1 2 3 4\n",
                {"line 3", "4 fields", "column names ask for 6"});
  // Without names the first point sets the width of a .pts file: seven fields, then four, is
  // refused.
  expectRefused(dir, "a.pts", "1 2 3 9 1 2 3\n1 2 3 9\n", {"line 2", "first point has 7"});
  // A colour that is no number is refused with the word quoted, not passed over as if the row had
  // no colour.
  expectRefused(dir, "a.csv", "x,y,z,r,g,b\n1,2,3,4,five,6\n", {"line 2", "\"five\""});
}

TEST(PointAttributes, ObjVertexColours) {
  // The scale is chosen for the whole file. Without a value above 1, 0.5 becomes 127.5, so 128,
  // and 0.6 becomes 153. With a 200 in the second vertex, the 1 in the first stays 1. A single
  // vertex without a colour leaves the cloud with none.
  const struct {
    const char* name;
    std::string bytes;
    Colours colours;
  } cases[] = {
      {"0..1", "v 1 2 3 1 0.5 0\nv 4 5 6 0.2 0.4 0.6\nf 1 2 1\n", {{255, 128, 0}, {51, 102, 153}}},
      {"0..255 where a value is above 1",
       "v 1 2 3 1 0 0\nv 4 5 6 200 100 0\n",
       {{1, 0, 0}, {200, 100, 0}}},
      {"not every vertex has one", "v 1 2 3 1 0 0\nv 4 5 6\nv 7 8 9 1 1 1\n", {}},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::io::OpenedFile read = openBytes(dir, "a.obj", c.bytes);
    expectConsistent(read);
    EXPECT_EQ(coloursOf(read.attributes), c.colours);
  }
}

// A far, coloured scan with intensities and normals, saved in every format
// that holds points and read back: the same positions in the file's frame,
// and every attribute the format has room for.
TEST(PointAttributes, EveryWriterWritesWhatItsFormatHolds) {
  // The cloud holds the small, shifted coordinates and the offset the rest, as a reader would
  // deliver a far scan.
  core::Cloud::Ptr cloud(new core::Cloud);
  core::PointAttributes attributes;
  attributes.normals.reset(new core::NormalCloud);
  attributes.offset = Eigen::Vector3d(512000, 5412000, 0);
  // The scanner is given in the shifted frame like the points, so its place in the file is this
  // plus the offset.
  attributes.scanners = {Eigen::Vector3d(1, 2, 3)};
  for (int i = 0; i < 500; ++i) {
    // Steps of a thousandth are far finer than a float can hold near 512345, so a writer that
    // added the offset in float would be caught.
    cloud->push_back({345.678f + i * 0.001f, -12.5f + i, 250.25f});
    // The three channels change at different rates and wrap or run backwards, so a mixed-up order
    // or a shifted row does not go unnoticed.
    attributes.colours.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i / 2),
                                  static_cast<std::uint8_t>(255 - i % 256)});
    attributes.intensities.push_back(i * 0.25f);
    pcl::Normal n;
    n.normal_x = std::cos(i * 0.01f), n.normal_y = std::sin(i * 0.01f), n.normal_z = 0;
    attributes.normals->push_back(n);
  }
  std::vector<pcl::Vertices> faces(1);
  faces[0].vertices = {0, 1, 2};
  // The flags say what each format is expected to bring back. Colours have no flag because all
  // five hold them.
  const struct {
    core::io::SaveFormat format;
    const char* name;
    bool intensities, normals, scanner;
  } cases[] = {
      {core::io::SaveFormat::AsciiPly, "a.ply", true, true, false},
      {core::io::SaveFormat::BinaryPly, "b.ply", true, true, false},
      {core::io::SaveFormat::Pcd, "c.pcd", true, true, true},
      {core::io::SaveFormat::Xyz, "d.xyz", true, true, false},
      {core::io::SaveFormat::Obj, "e.obj", false, false, false},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The faces are passed to every format, including those for bare points, and must not disturb
    // the points read back.
    core::io::writeCloudFile(dir.file(c.name), c.format, *cloud, faces, {}, {}, &attributes);
    const core::io::OpenedFile read = core::io::readCloudFile(dir.file(c.name));
    expectConsistent(read);
    ASSERT_EQ(read.cloud->size(), cloud->size());
    // The sums are compared because the reader picks its own offset. They must be equal to the
    // last bit, so the text formats have to write enough digits. ASSERT stops at the first
    // difference instead of reporting up to 1500 of them.
    for (std::size_t i = 0; i < cloud->size(); ++i)
      for (int a = 0; a < 3; ++a)
        ASSERT_EQ(read.cloud->points[i].data[a] + read.attributes.offset[a],
                  cloud->points[i].data[a] + attributes.offset[a])
            << i;
    EXPECT_EQ(coloursOf(read.attributes), coloursOf(attributes));
    // Where the format has no room, the list must come back empty, not filled with zeros.
    EXPECT_EQ(read.attributes.intensities,
              c.intensities ? attributes.intensities : std::vector<float>{});
    EXPECT_EQ(normalsOf(read.attributes), c.normals ? normalsOf(attributes) : Normals{});
    if (c.scanner) {
      ASSERT_EQ(read.attributes.scanners.size(), 1u);
      // As with the points, the place in the file's frame counts, whichever offset the reader
      // chose.
      EXPECT_EQ(read.attributes.scanners[0] + read.attributes.offset,
                attributes.scanners[0] + attributes.offset);
    }
  }
  // STL holds the geometry alone, in the file's frame.
  core::io::writeCloudFile(dir.file("f.stl"), *cloud, faces, {}, {}, &attributes);
  const core::io::OpenedFile stl = core::io::readCloudFile(dir.file("f.stl"));
  // An STL file stores triangles, so of the 500 points just the three corners of the single face
  // return.
  ASSERT_EQ(stl.cloud->size(), 3u);
  // STL coordinates are floats, about 0.03 apart at this distance, so the comparison is with the
  // nearest float and the millimetres are not expected to survive.
  EXPECT_FLOAT_EQ(stl.cloud->points[0].x, 512345.678f);
  // Lists that do not follow the points are refused before the file is touched.
  core::PointAttributes stale = attributes;
  // One colour fewer than there are points: 499 for 500.
  stale.colours.pop_back();
  // The kind is Parameter and not Output, because the fault lies in what the caller passed and not
  // in the disk.
  EXPECT_EQ(fixtures::errorKindOf(
                [&] { core::io::writeCloudFile(dir.file("g.ply"), *cloud, {}, {}, {}, &stale); }),
            core::Error::Kind::Parameter);
  EXPECT_FALSE(std::filesystem::exists(dir.file("g.ply")));
}

// The library's readers read what ours write, colours and normals alike.
TEST(PointAttributes, TheLibraryReadsWhatTheWritersWrite) {
  // No offset is set, so the library's coordinates can be compared directly with the cloud's.
  core::Cloud::Ptr cloud(new core::Cloud);
  core::PointAttributes attributes;
  attributes.normals.reset(new core::NormalCloud);
  for (int i = 0; i < 50; ++i) {
    cloud->push_back({i * 0.5f, 1, -2});
    // The largest red is 5 * 49 = 245, which fits a byte without wrapping. Green and blue are
    // fixed and different, so swapped channels would show.
    attributes.colours.push_back({static_cast<std::uint8_t>(5 * i), 7, 200});
    pcl::Normal n;
    n.normal_x = 0, n.normal_y = 1, n.normal_z = 0;
    attributes.normals->push_back(n);
  }
  fixtures::TempDir dir;
  for (auto format : {core::io::SaveFormat::AsciiPly, core::io::SaveFormat::BinaryPly,
                      core::io::SaveFormat::Pcd}) {
    // Both PLY forms use the same name, so the second write also replaces the first file.
    const std::string path =
        dir.file(format == core::io::SaveFormat::Pcd ? "ours.pcd" : "ours.ply");
    SCOPED_TRACE(core::io::saveFormatInfo(format).name);
    core::io::writeCloudFile(path, format, *cloud, {}, {}, {}, &attributes);
    pcl::PointCloud<pcl::PointXYZRGBNormal> library;
    if (format == core::io::SaveFormat::Pcd)
      ASSERT_EQ(pcl::io::loadPCDFile(path, library), 0);
    else
      ASSERT_EQ(pcl::io::loadPLYFile(path, library), 0);
    // Checked before the loop, since the loop indexes our cloud and colours by the library's
    // count.
    ASSERT_EQ(library.size(), cloud->size());
    for (std::size_t i = 0; i < library.size(); ++i) {
      // Multiples of a half are exact both in binary and in short decimals, so no tolerance is
      // needed for the ASCII file either.
      EXPECT_EQ(library[i].x, cloud->points[i].x);
      EXPECT_EQ((std::array<int, 3>{library[i].r, library[i].g, library[i].b}),
                coloursOf(attributes)[i]);
      EXPECT_EQ(library[i].normal_y, 1.0f);
    }
  }
}

}  // namespace
