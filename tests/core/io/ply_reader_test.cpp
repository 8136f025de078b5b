/*
 * Tests the PLY reader on files put together in memory, by PlyBuilder or as literal text, then
 * written to a temporary directory and read back. goodCases supplies the well-formed files, for
 * which counts and flags are checked; further tests compare coordinates with the values written or
 * with those the PCL library reads. Broken files must end in an input error that gives the reason
 * and the file name. The last test follows the progress reports through a read and cancels another
 * from inside its callback.
 */
#include "core/io/ply_reader.h"

#include <gtest/gtest.h>
#include <pcl/io/ply_io.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/error.h"
#include "support/fixtures.h"

using fixtures::PlyBuilder;
using fixtures::PlyFormat;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// 0.1 and 123456.7 have no exact float, so rounding shows in them. The sign of -0.0 is not tested,
// since it compares equal to 0. Face lists elsewhere use indices 0 to 4 and rely on there being
// five points.
std::vector<std::array<double, 3>> samplePoints() {
  return {{0.5, -1.25, 3}, {1e-5, 123456.7, -0.0}, {2, 2, 2}, {-7.125, 0.1, 1e20}, {3, 4, 5}};
}

PlyBuilder builder(PlyFormat format, std::string type = "float") {
  PlyBuilder b;
  b.format = format;
  b.coordinateType = type;
  b.points = samplePoints();
  return b;
}

// points counts the vertices kept, without the dropped ones. trailingBytes has a default so that
// only the cases with data after the last element need to give it.
struct GoodCase {
  const char* name;
  std::string bytes;
  std::size_t points;
  std::size_t dropped;
  bool faces;
  std::uint64_t trailingBytes = 0;
};

const std::string kHeader3 =
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
    "property float z\nend_header\n";  // seven lines: the body starts on line 8

std::vector<GoodCase> goodCases() {
  std::vector<GoodCase> cases;
  // Three formats, two coordinate types, each plain and then with more properties and faces:
  // twelve cases. The builder is changed after its first build, which has already returned its
  // bytes.
  for (auto format : {PlyFormat::Ascii, PlyFormat::BinaryLittle, PlyFormat::BinaryBig}) {
    for (const char* type : {"float", "double"}) {
      PlyBuilder b = builder(format, type);
      cases.push_back({"plain", b.build(), 5, 0, false});
      b.extraProperties = true;
      b.faces = {{0, 1, 2}, {2, 3, 4}, {0, 2, 4}};
      cases.push_back({"extra properties and faces", b.build(), 5, 0, true});
    }
  }
  PlyBuilder crlf = builder(PlyFormat::Ascii);
  crlf.newline = "\r\n";
  crlf.faces = {{0, 1, 2}};
  cases.push_back({"CR LF line ends", crlf.build(), 5, 0, true});

  PlyBuilder nan = builder(PlyFormat::BinaryLittle);
  // The five sample points are followed by five copies of {1, 2, 3}. Three of the ten are then
  // made non-finite, each in a different coordinate, which leaves 7 kept and 3 dropped.
  nan.points.resize(10, {1, 2, 3});
  nan.points[1] = {kNaN, 0, 0};
  nan.points[4] = {0, kInf, 0};
  nan.points[8] = {0, 0, -kInf};
  cases.push_back({"NaN and infinite vertices", nan.build(), 7, 3, false});
  // Copied after the edits above, so both formats hold the same vertices and must give the same
  // counts.
  PlyBuilder asciiNan = nan;
  asciiNan.format = PlyFormat::Ascii;
  cases.push_back({"NaN and infinite vertices, ASCII", asciiNan.build(), 7, 3, false});

  PlyBuilder none = builder(PlyFormat::Ascii);
  none.points.clear();
  cases.push_back({"zero vertices", none.build(), 0, 0, false});

  // The two face lines have different lengths, 3 and 4 indices, and have to be passed over by
  // their own list lengths before the first vertex is reached.
  const std::string faceFirst =
      "ply\nformat ascii 1.0\nelement face 2\nproperty list uchar int vertex_indices\n"
      "element vertex 3\nproperty float x\nproperty float y\nproperty float z\nend_header\n"
      "3 0 1 2\n4 0 1 2 2\n1 2 3\n4 5 6\n7 8 9\n";
  cases.push_back({"faces before vertices", faceFirst, 3, 0, true});
  // The declaration in the header decides, not the number of faces that follow.
  cases.push_back({"face count 0 still declares a model",
                   "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                   "property float z\nelement face 0\nproperty list uchar int vertex_indices\n"
                   "end_header\n1 2 3\n",
                   1, 0, true});
  // Two spaces stand before the name and the list property has another name than usual; neither
  // may keep the element from being recognized.
  cases.push_back({"face is looked for in the header, by element name",
                   "ply\nformat ascii 1.0\nelement  face 0\nproperty list uchar int v\n"
                   "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                   "end_header\n1 2 3\n",
                   1, 0, true});
  cases.push_back({"other element names are no faces",
                   "ply\nformat ascii 1.0\nelement faces 0\nproperty list uchar int v\n"
                   "element Face 0\nproperty list uchar int v\n"
                   "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                   "end_header\n1 2 3\n",
                   1, 0, false});
  // The body bytes of a binary cloud may spell anything, a face line too.
  PlyBuilder spelled = builder(PlyFormat::BinaryLittle);
  // Two vertices of three floats make a body of 24 bytes, so the replacement below starts at the
  // first byte after the header. Its 15 bytes cover the first vertex and 3 bytes of the second.
  // Letters never set all exponent bits of a float, so both vertices stay finite and none is
  // dropped.
  spelled.points.resize(2);
  std::string spelledBytes = spelled.build();
  const std::string faceLine = "element face 9\n";
  spelledBytes.replace(spelledBytes.size() - 24, faceLine.size(), faceLine);
  cases.push_back({"face line bytes in a binary body", spelledBytes, 2, 0, false});

  cases.push_back(
      {"no newline after the last value", kHeader3 + "1 2 3\n4 5 6\n7 8 9", 3, 0, false});
  cases.push_back({"no newline after end_header",
                   "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\n"
                   "property float z\nend_header",
                   0, 0, false});
  cases.push_back({"blank lines, tabs and signs",
                   kHeader3 + "\n1\t2 3\n\n  +4 -5 +.5e1  \r\n\t7 8 9\n\n \n", 3, 0, false});
  // The blank line is not counted: the 11 bytes are "extra line" and its newline.
  cases.push_back(
      {"trailing data, ASCII", kHeader3 + "1 2 3\n4 5 6\n7 8 9\n\nextra line\n", 3, 0, false, 11});
  std::string binaryTail = builder(PlyFormat::BinaryBig).build() + "TAIL";
  cases.push_back({"trailing data, binary", binaryTail, 5, 0, false, 4});
  // The list comes before x, so the place of x differs by line: after one value where the length
  // is 0, after four where it is 3.
  cases.push_back({"list property on the vertices, varying length",
                   "ply\nformat ascii 1.0\nelement vertex 2\nproperty list uchar float tags\n"
                   "property float x\nproperty float y\nproperty float z\nend_header\n"
                   "0 1 2 3\n3 9 9 9 4 5 6\n",
                   2, 0, false});
  std::string binaryList =
      "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty float x\n"
      "property list uchar int tags\nproperty float y\nproperty float z\nend_header\n";
  // Copies the bytes as they lie in memory, which is the order the header declares only on a
  // little-endian machine.
  auto putF = [&](float v) { binaryList.append(reinterpret_cast<char*>(&v), 4); };
  // The first record has an empty list and takes 13 bytes, with y at offset 5. The second has two
  // ints in its list and takes 21, with y at 13. A fixed record size would misread the second.
  putF(1);
  binaryList += '\0';
  putF(2), putF(3);
  putF(4);
  binaryList += '\2';
  binaryList.append(8, '\0');
  putF(5), putF(6);
  cases.push_back({"list property on the vertices, binary", binaryList, 2, 0, false});
  return cases;
}

}  // namespace

TEST(PlyReader, ReadsEveryWellFormedVariant) {
  fixtures::TempDir dir;
  for (const GoodCase& c : goodCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case.ply");
    fixtures::writeFile(path, c.bytes);
    core::io::PlyCloud read = core::io::readPlyCloud(path);
    // Only counts, flags and finiteness are compared here; the coordinates themselves are checked
    // by the other tests.
    EXPECT_EQ(read.cloud->points.size(), c.points);
    EXPECT_EQ(read.droppedPoints, c.dropped);
    EXPECT_EQ(read.declaresFaces, c.faces);
    EXPECT_EQ(read.trailingBytes, c.trailingBytes);
    // The cloud is a single row whose width is the number kept, so dropped vertices must not be
    // left in the width.
    EXPECT_EQ(read.cloud->width, c.points);
    EXPECT_EQ(read.cloud->height, 1u);
    for (const auto& p : read.cloud->points) EXPECT_TRUE(core::isFinitePoint(p));
  }
}

TEST(PlyReader, ReadsTheRealValuesOfDoubleCoordinates) {
  fixtures::TempDir dir;
  for (auto format : {PlyFormat::Ascii, PlyFormat::BinaryLittle, PlyFormat::BinaryBig}) {
    fixtures::writeFile(dir.file("d.ply"), builder(format, "double").build());
    core::io::PlyCloud read = core::io::readPlyCloud(dir.file("d.ply"));
    const auto expected = samplePoints();
    // The loop below indexes the cloud by the expected size, so a wrong count has to stop the test
    // here.
    ASSERT_EQ(read.cloud->points.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The expected value is the double rounded once to float. All three formats must arrive at
      // it, so the text must not lose digits on the way.
      EXPECT_EQ(read.cloud->points[i].x, static_cast<float>(expected[i][0]));
      EXPECT_EQ(read.cloud->points[i].y, static_cast<float>(expected[i][1]));
      EXPECT_EQ(read.cloud->points[i].z, static_cast<float>(expected[i][2]));
    }
  }
}

// Records far longer than a read block: x, y and z are picked out of them
// and the rest is passed over, in either byte order.
TEST(PlyReader, ReadsVerticesOfThousandsOfProperties) {
  fixtures::TempDir dir;
  std::vector<std::array<double, 3>> expected;  // 8 records of 40 kB: more than a read block
  for (int i = 0; i < 8; ++i) expected.push_back({1.5 * i, -2.0 - i, 1e-3 * i});
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big endian" : "little endian");
    std::string file = std::string("ply\nformat binary_") + (big ? "big" : "little") +
                       "_endian 1.0\nelement vertex 8\n";
    // Before x come 2500 doubles, or 20000 bytes, and as many follow z. With the 16 bytes of x, y
    // and z a record is 40016 bytes long.
    for (int i = 0; i < 2500; ++i) file += "property double a" + std::to_string(i) + "\n";
    file += "property float x\nproperty double y\nproperty float z\n";
    for (int i = 0; i < 2500; ++i) file += "property double b" + std::to_string(i) + "\n";
    file += "element face 1\nproperty list uchar int vertex_indices\nend_header\n";
    // The type of the argument sets how many bytes are written, so each call casts to the type its
    // property declares. Reversing for big endian assumes that the machine running the test is
    // little-endian.
    auto put = [&](auto value) {
      char bytes[sizeof value];
      std::memcpy(bytes, &value, sizeof value);
      if (big) std::reverse(bytes, bytes + sizeof value);
      file.append(bytes, sizeof value);
    };
    for (const auto& p : expected) {
      // The fillers differ from each other, rising before the coordinates and falling after them,
      // so a read at a wrong offset returns a visibly wrong number.
      for (int i = 0; i < 2500; ++i) put(double(i));
      put(float(p[0])), put(p[1]), put(float(p[2]));
      for (int i = 0; i < 2500; ++i) put(-double(i));
    }
    // The face takes 13 bytes, one for the length and 12 for the indices. They must be consumed
    // for trailingBytes to be 0 below.
    put(std::uint8_t(3)), put(std::int32_t(0)), put(std::int32_t(1)), put(std::int32_t(2));
    fixtures::writeFile(dir.file("wide.ply"), file);

    core::io::PlyCloud read = core::io::readPlyCloud(dir.file("wide.ply"));
    ASSERT_EQ(read.cloud->size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(read.cloud->points[i].x, float(expected[i][0]));
      EXPECT_EQ(read.cloud->points[i].y, float(expected[i][1]));
      EXPECT_EQ(read.cloud->points[i].z, float(expected[i][2]));
    }
    EXPECT_TRUE(read.declaresFaces);
    EXPECT_EQ(read.trailingBytes, 0u);

    // Leaves 8 of the 13 bytes of the face. All vertices are still complete, yet the read must
    // fail: the elements after them are checked too.
    file.resize(file.size() - 5);  // into the face list
    fixtures::writeFile(dir.file("wide.ply"), file);
    EXPECT_THROW(core::io::readPlyCloud(dir.file("wide.ply")), core::Error);
  }
}

TEST(PlyReader, RefusesBrokenFilesWithAReason) {
  fixtures::TempDir dir;
  // Five vertices of three floats make 60 bytes; the case that drops the last 5 leaves the fifth
  // vertex incomplete.
  std::string binary = builder(PlyFormat::BinaryLittle).build();
  PlyBuilder withFaces = builder(PlyFormat::BinaryLittle);
  withFaces.faces = {{0, 1, 2}, {1, 2, 3}};
  std::string facesCut = withFaces.build();
  facesCut.resize(facesCut.size() - 3);
  const std::string kList =
      "ply\nformat ascii 1.0\nelement vertex 1\nproperty list uchar float tags\n"
      "property float x\nproperty float y\nproperty float z\nend_header\n";  // body on line 9
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty file", "", "empty"},
      {"not a PLY file", "hello world\n", "not a PLY file"},
      {"no end_header", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\n",
       "end_header"},
      {"bad format line", "ply\nformat ascii 2.0\nend_header\n", "format"},
      {"unknown format", "ply\nformat text 1.0\nend_header\n", "format"},
      {"truncated ASCII body", kHeader3 + "1 2 3\n4 5 6\n7 8\n", "truncated"},
      {"truncated binary body", binary.substr(0, binary.size() - 5), "more"},
      {"truncated face list", facesCut, "truncated"},
      {"garbage number", kHeader3 + "1 2 3\n4 five 6\n7 8 9\n", "not a number"},
      {"no z coordinate",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n1 "
       "2\n",
       "no z"},
      {"no vertex element", "ply\nformat ascii 1.0\nelement face 0\nend_header\n", "no vertex"},
      {"x as a list",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty list uchar float x\nproperty float y\n"
       "property float z\nend_header\n1 1 2 3\n",
       "list"},
      {"unknown property type",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty float128 x\nend_header\n1\n", "unknown"},
      {"negative count", "ply\nformat ascii 1.0\nelement vertex -1\nend_header\n", "count"},
      {"2^32 vertices in a tiny file",
       "ply\nformat binary_little_endian 1.0\nelement vertex 4294967296\nproperty float x\n"
       "property float y\nproperty float z\nend_header\n0123456789ab",
       "more than the file holds"},
      {"2^28 vertices in a tiny file",
       "ply\nformat binary_little_endian 1.0\nelement vertex 268435456\nproperty float x\n"
       "property float y\nproperty float z\nend_header\n",
       "more than the file holds"},
      {"count beyond 64 bits",
       "ply\nformat ascii 1.0\nelement vertex 99999999999999999999\nend_header\n", "count"},
      {"a value too many on every line", kHeader3 + "0 0 0 7\n0 0 0 7\n0 0 0 7\n",
       "line 8 has more values"},
      {"a value too few", kHeader3 + "1 2 3\n4 5\n6 7 8\n9\n", "line 9 has fewer values"},
      {"a sign too many", kHeader3 + "1 2 3\n4 5 6\n7 +-1 8\n",
       "\"+-1\" in line 10 is not a number"},
      {"a sign alone", kHeader3 + "1 2 3\n4 + 6\n7 8 9\n", "\"+\" in line 9 is not a number"},
      {"an overlong value", kHeader3 + "1 2 3\n4 5 " + std::string(600, '6') + "\n7 8 9\n",
       "overlong value in line 9"},
      {"list length 1e30", kList + "1e30 1 2 3\n", "\"1e30\" in line 9 is not a list length"},
      {"negative list length", kList + "-1 1 2 3\n", "\"-1\" in line 9 is not a list length"},
      {"fractional list length", kList + "1.5 7 1 2 3\n", "\"1.5\" in line 9 is not a list length"},
      {"list length beyond its type", kList + "256 1 2 3\n",
       "\"256\" in line 9 is not a list length"},
      {"list longer than its line", kList + "4 7 1 2 3\n4 5 6\n", "line 9 has fewer values"},
      {"too few lines", kHeader3 + "1 2 3\n\n  4 5 6   \n\n", "ends after 2 of 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::writeFile(dir.file("bad.ply"), c.bytes);
    // Reading without an exception is reported as a failure and the loop goes on, so one run shows
    // all cases that are wrongly accepted.
    try {
      core::io::readPlyCloud(dir.file("bad.ply"));
      ADD_FAILURE() << "read without error";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Input);
      // The message is compared by fragment, for the reason and for the file name, which leaves
      // the rest of its wording free.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("bad.ply"), std::string::npos) << e.what();
    }
  }
  // A path that does not exist and a path that is a directory must raise the same error type as
  // broken contents do.
  EXPECT_THROW(core::io::readPlyCloud(dir.file("missing.ply")), core::Error);
  EXPECT_THROW(core::io::readPlyCloud(dir.path()), core::Error);
}

TEST(PlyReader, ExtensionIsCheckedWithoutRegardToCase) {
  for (const char* name : {"a.ply", "a.PLY", "a.Ply", "dir/x.pLy"})
    EXPECT_TRUE(core::io::hasPlyExtension(name));
  // The dot is required, and only the last extension counts. An empty name is a valid question
  // with the answer no.
  for (const char* name : {"a.pl", "ply", "a.ply.txt", "a_ply", ""})
    EXPECT_FALSE(core::io::hasPlyExtension(name));
}

// Where the library's reader is right (float coordinates), ours must give
// exactly its points, less the non-finite ones.
TEST(PlyReader, AgreesWithTheLibraryReader) {
  fixtures::TempDir dir;
  // The fixed seed gives the same points on each run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> value(-1000, 1000);
  PlyBuilder big;
  for (int i = 0; i < 20000; ++i)
    big.points.push_back({value(random), value(random), value(random)});
  big.points[17] = {kNaN, 1, 2};
  std::vector<PlyBuilder> corpus;
  for (auto format : {PlyFormat::Ascii, PlyFormat::BinaryLittle, PlyFormat::BinaryBig}) {
    // A fresh copy for each format, put into the corpus once plain and once with more properties
    // and faces: six files in all.
    PlyBuilder b = big;
    b.format = format;
    corpus.push_back(b);
    b.extraProperties = true;
    b.faces = {{0, 1, 2}, {3, 4, 5}};
    corpus.push_back(b);
  }
  for (const PlyBuilder& b : corpus) {
    SCOPED_TRACE(static_cast<int>(b.format));
    fixtures::writeFile(dir.file("same.ply"), b.build());
    pcl::PointCloud<pcl::PointXYZ> reference;
    // Without this check a failed library read would leave an empty reference to compare with.
    ASSERT_EQ(pcl::io::loadPLYFile(dir.file("same.ply"), reference), 0);
    core::io::PlyCloud ours = core::io::readPlyCloud(dir.file("same.ply"));
    std::vector<pcl::PointXYZ> finite;
    for (const auto& p : reference.points)
      if (core::isFinitePoint(p)) finite.push_back(p);
    ASSERT_EQ(ours.cloud->points.size(), finite.size());
    EXPECT_EQ(ours.droppedPoints, reference.points.size() - finite.size());
    for (std::size_t i = 0; i < finite.size(); ++i) {
      // ASSERT ends the test at the first difference, where EXPECT could report tens of thousands.
      // The index is printed to locate it.
      ASSERT_EQ(ours.cloud->points[i].x, finite[i].x) << i;
      ASSERT_EQ(ours.cloud->points[i].y, finite[i].y) << i;
      ASSERT_EQ(ours.cloud->points[i].z, finite[i].z) << i;
    }
  }
}

// Progress follows the bytes read to the end; a cancel asked for at the
// first report ends the read at once with Cancelled.
TEST(PlyReader, ReportsProgressAndStopsOnCancel) {
  fixtures::TempDir dir;
  PlyBuilder b;
  b.format = PlyFormat::BinaryLittle;
  // The file has to span several read blocks, or there would be too few reports for the checks
  // below.
  for (int i = 0; i < 200000; ++i) b.points.push_back({i * 1e-3, 1, 2});  // 2.4 MB
  fixtures::writeFile(dir.file("big.ply"), b.build());
  PlyBuilder ascii = b;
  ascii.format = PlyFormat::Ascii;
  fixtures::writeFile(dir.file("big-ascii.ply"), ascii.build());

  for (const char* name : {"big.ply", "big-ascii.ply"}) {
    SCOPED_TRACE(name);
    std::vector<double> fractions;
    core::Job watched([&](double fraction, const std::string& stage) {
      EXPECT_EQ(stage, "Reading");
      fractions.push_back(fraction);
    });
    core::io::PlyCloud read = core::io::readPlyCloud(dir.file(name), core::Progress(watched));
    EXPECT_EQ(read.cloud->size(), 200000u);
    ASSERT_GT(fractions.size(), 5u);  // a report per block of the file
    // Fractions may repeat but never go back. The first must come early, below one half, and the
    // last must be exactly 1.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_LT(fractions.front(), 0.5);
    EXPECT_EQ(fractions.back(), 1.0);

    int reports = 0;
    // The callback refers to the job it is being given to. This works because it is not called
    // until the read below, when the job is fully constructed.
    core::Job cancelled([&](double, const std::string&) {
      ++reports;
      cancelled.requestCancel();
    });
    try {
      core::io::readPlyCloud(dir.file(name), core::Progress(cancelled));
      ADD_FAILURE() << "read to the end";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled);
    }
    // A second report would mean that the reader went on to another block after the request.
    EXPECT_EQ(reports, 1);
  }
}
