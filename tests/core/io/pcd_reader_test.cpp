/*
 * Tests the reading of PCD point clouds on files built in memory, and on files written by the PCL
 * library. A header from header or xyzHeader is joined to a body that is ASCII text, packed
 * records from floatRecords or a block from compressedBody. Tables of such files run through one
 * loop per test: good files are checked for their positions, dropped points and the trailing-data
 * flag, broken ones against fragments of the expected error text. The field types, sizes and
 * counts in a header must match the body joined to it, or the case tests something else than its
 * name says.
 */
#include <gtest/gtest.h>
#include <pcl/conversions.h>
#include <pcl/io/lzf.h>
#include <pcl/io/pcd_io.h>

#include <cmath>
#include <limits>
#include <random>

#include "format_test_support.h"

using namespace formats_test;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string header(const std::string& fields, const std::string& size, const std::string& type,
                   const std::string& count, std::uint64_t points, const std::string& data,
                   const std::string& newline = "\n") {
  std::string h = "# .PCD v0.7 - Point Cloud Data file format" + newline + "VERSION 0.7" + newline +
                  "FIELDS " + fields + newline + "SIZE " + size + newline + "TYPE " + type +
                  newline;
  // An empty count leaves the whole line out, and each field then holds one value, the default of
  // the format.
  if (!count.empty()) h += "COUNT " + count + newline;
  h += "WIDTH " + std::to_string(points) + newline + "HEIGHT 1" + newline +
       "VIEWPOINT 0 0 0 1 0 0 0" + newline + "POINTS " + std::to_string(points) + newline +
       "DATA " + data + newline;
  return h;
}

std::string xyzHeader(std::uint64_t points, const std::string& data) {
  return header("x y z", "4 4 4", "F F F", "1 1 1", points, data);
}

// All nine values are exact in binary floating point, so text, floats and doubles made from them
// can be compared with the result without a tolerance.
const Points kThree = {{1, 2, 3}, {-4.5f, 0.25f, 6}, {7, 8, 9}};

// Point by point, 12 bytes each, as the binary kind stores them: kThree gives 36 bytes. The
// compressed kind wants the values field by field and cannot take this as its input.
std::string floatRecords(const Points& points) {
  std::string body;
  for (const auto& p : points)
    for (float v : p) put(body, v);
  return body;
}

// LZF-compresses with the library, in the layout of its own writer.
std::string compressedBody(const std::string& fieldMajor) {
  // LZF can make short or random data slightly longer than it was, and the compressor returns 0
  // when its result does not fit, so the buffer is larger than the input.
  std::vector<char> out(fieldMajor.size() * 2 + 64);
  unsigned size = pcl::lzfCompress(fieldMajor.data(), static_cast<unsigned>(fieldMajor.size()),
                                   out.data(), static_cast<unsigned>(out.size()));
  std::string body;
  // The compressed size comes first, then the decoded size, 4 bytes each. The refused cases patch
  // these two numbers by position.
  put(body, static_cast<std::uint32_t>(size));
  put(body, static_cast<std::uint32_t>(fieldMajor.size()));
  return body + std::string(out.data(), size);
}

TEST(PcdReader, ReadsEveryDataKindAndFieldLayout) {
  // z, x and y in an unusual order, with other fields of every type around them.
  std::string mixed;
  // One record is 27 bytes: label at 0, z at 1, three normals at 9, x at 15 and y at 19. Only
  // offsets summed from size times count find x; taking the normals as one value would look for it
  // at 11.
  for (const auto& p : kThree) {
    put(mixed, static_cast<std::uint8_t>(200));
    put(mixed, static_cast<double>(p[2]));
    for (int k = 0; k < 3; ++k) put(mixed, static_cast<std::uint16_t>(k));
    put(mixed, p[0]);
    put(mixed, static_cast<double>(p[1]));
  }
  std::string integers;
  // Records of 7 bytes, each with a signed 2-byte x, an unsigned 4-byte y and a signed 1-byte z.
  // 4000000000 is above the largest signed 32-bit value, so y read as signed comes out negative;
  // it is also exact as a float.
  for (int i = 0; i < 3; ++i) {
    put(integers, static_cast<std::int16_t>(-i));
    put(integers, static_cast<std::uint32_t>(4000000000u));
    put(integers, static_cast<std::int8_t>(-128));
  }
  // Field by field, as the library's compressed writer lays it out.
  std::string fieldMajor;
  for (int axis = 0; axis < 3; ++axis)
    for (const auto& p : kThree) put(fieldMajor, p[axis]);
  // The rgb values bring the decoded data to 48 bytes. The header of the case also declares a
  // field "_" of 4 bytes, which has no bytes here; a reader that counted it would expect 60.
  for (int i = 0; i < 3; ++i) put(fieldMajor, static_cast<std::uint32_t>(0xffffff));

  // The last point has NaN in x alone and still counts as dropped, which makes two dropped of
  // four.
  Points organized = {{1, 2, 3}, {kNaN, kNaN, kNaN}, {4, 5, 6}, {kNaN, 0, 0}};
  std::string organizedHeader = xyzHeader(4, "binary");
  // The text replaced is exactly 16 characters long. POINTS stays at 4, which 2 times 2 still
  // matches.
  organizedHeader.replace(organizedHeader.find("WIDTH 4\nHEIGHT 1"), 16, "WIDTH 2\nHEIGHT 2");

  // As some writers leave a file: sized up to whole pages, the rest zeros.
  auto pageOfZeros = [](const std::string& bytes) {
    // At least one zero byte is added, since a length that is already a multiple of 4096 gets a
    // whole further page.
    return bytes + std::string(4096 - bytes.size() % 4096, '\0');
  };
  const std::string binary = xyzHeader(3, "binary") + floatRecords(kThree);
  const std::string ascii = xyzHeader(3, "ascii") + "1 2 3\n-4.5 0.25 6\n7 8 9\n";
  std::string xyzMajor;
  for (int axis = 0; axis < 3; ++axis)
    for (const auto& p : kThree) put(xyzMajor, p[axis]);
  const std::string compressed = xyzHeader(3, "binary_compressed") + compressedBody(xyzMajor);

  // The expected points are the finite ones in file order, and dropped counts the others. trailing
  // is true only where something other than zero bytes and blank space follows the points: a page
  // of zeros alone leaves it false, one more byte of value 1 after them sets it.
  const struct {
    const char* name;
    std::string bytes;
    Points points;
    std::size_t dropped;
    bool trailing;
  } cases[] = {
      {"ascii", xyzHeader(3, "ascii") + "1 2 3\n-4.5 0.25 6\n7 8 9\n", kThree, 0, false},
      {"ascii, CR LF",
       header("x y z", "4 4 4", "F F F", "1 1 1", 3, "ascii", "\r\n") +
           "1 2 3\r\n-4.5 0.25 6\r\n7 8 9\r\n",
       kThree, 0, false},
      {"ascii with more fields and counts",
       header("rgb x y z normal", "4 4 4 4 4", "U F F F F", "1 1 1 1 3", 3, "ascii") +
           "1 1 2 3 0 0 1\n2 -4.5 0.25 6 0 0 1\n3 7 8 9 0 0 1\n",
       kThree, 0, false},
      {"ascii, nan and a last line without its end",
       xyzHeader(3, "ascii") + "1 2 3\nnan nan nan\n7 8 9",
       {{1, 2, 3}, {7, 8, 9}},
       1,
       false},
      {"ascii, lines after the points",
       xyzHeader(1, "ascii") + "1 2 3\n4 5 6\n",
       {{1, 2, 3}},
       0,
       true},
      {"ascii, zero bytes to the end of a page", pageOfZeros(ascii), kThree, 0, false},
      {"ascii, blank lines and zero bytes after the points",
       ascii + "\n \t\r\n" + std::string(10, '\0') + "\n", kThree, 0, false},
      {"ascii, a word after the zero bytes", pageOfZeros(ascii) + "end", kThree, 0, true},
      {"ascii, no COUNT and no POINTS line",
       "VERSION .5\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nWIDTH 3\nHEIGHT 1\nDATA ascii\n"
       "1 2 3\n-4.5 0.25 6\n7 8 9\n",
       kThree, 0, false},
      {"binary", xyzHeader(3, "binary") + floatRecords(kThree), kThree, 0, false},
      {"binary, mixed types in another order",
       header("label z normal x y", "1 8 2 4 8", "U F U F F", "1 1 3 1 1", 3, "binary") + mixed,
       kThree, 0, false},
      {"binary, integer coordinates",
       header("x y z", "2 4 1", "I U I", "", 3, "binary") + integers,
       {{0, 4e9f, -128}, {-1, 4e9f, -128}, {-2, 4e9f, -128}},
       0,
       false},
      {"binary, organized with NaN points",
       organizedHeader + floatRecords(organized),
       {{1, 2, 3}, {4, 5, 6}},
       2,
       false},
      {"binary, bytes after the points", xyzHeader(3, "binary") + floatRecords(kThree) + "junk",
       kThree, 0, true},
      {"binary, no points", xyzHeader(0, "binary"), {}, 0, false},
      {"binary, zero bytes to the end of a page", pageOfZeros(binary), kThree, 0, false},
      {"binary, a byte other than zero after the padding", pageOfZeros(binary) + "\x01", kThree, 0,
       true},
      {"binary_compressed, padding not stored",
       header("x y z _ rgb", "4 4 4 4 4", "F F F U U", "1 1 1 1 1", 3, "binary_compressed") +
           compressedBody(fieldMajor),
       kThree, 0, false},
      {"binary_compressed, zero bytes to the end of a page", pageOfZeros(compressed), kThree, 0,
       false},
      {"binary_compressed, bytes after the data", compressed + "junk", kThree, 0, true},
      {"binary_compressed, no points",
       xyzHeader(0, "binary_compressed") + std::string(8, '\0'),
       {},
       0,
       false},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::io::OpenedFile read = openBytes(dir, "case.pcd", c.bytes);
    expectConsistent(read);
    // The floats are compared exactly. A NaN left in the result could never match, as it is
    // unequal even to itself.
    EXPECT_EQ(positionsOf(read), c.points);
    EXPECT_EQ(read.droppedPoints, c.dropped);
    EXPECT_EQ(read.trailingData, c.trailing);
    EXPECT_FALSE(read.hasModel);
  }
}

// Files the library writes, in all three kinds and with more fields than x,
// y and z, read as the library reads them, less the non-finite points, and
// with nothing taken for data after the points.
TEST(PcdReader, AgreesWithTheLibraryReader) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> value(-100, 100);
  pcl::PointCloud<pcl::PointXYZRGBNormal> source;
  for (int i = 0; i < 40000; ++i) {  // 1.3 MB decoded: more than one chunk
    pcl::PointXYZRGBNormal p;
    // NaN goes into z at 7, 1007, 2007 and so on, 40 points in all, spread over the file so that
    // dropping them is tested in every part of it.
    p.x = value(random), p.y = value(random), p.z = i % 1000 == 7 ? kNaN : value(random);
    p.rgb = value(random);
    p.normal_x = p.normal_y = p.normal_z = 0.5f;
    p.curvature = 1;
    source.push_back(p);
  }
  // With the infinite x this is the 41st point to be dropped, and it stands at the very end of the
  // data.
  source.push_back(pcl::PointXYZRGBNormal());
  source.back().x = std::numeric_limits<float>::infinity();
  fixtures::TempDir dir;
  const std::string path = dir.file("library.pcd");
  pcl::PCLPointCloud2 blob;
  pcl::toPCLPointCloud2(source, blob);
  // The point-type writers, then untyped ones; the untyped compressed writer
  // pads its file with zeros to a whole page. (Its binary writer is left
  // out: for this point type it writes a COUNT of -20, which the library's
  // own reader cannot read.)
  for (int kind = 0; kind < 5; ++kind) {
    SCOPED_TRACE(kind);
    pcl::PCDWriter writer;
    // Nine significant digits are enough to get the same float back from its decimal text.
    if (kind == 0) writer.writeASCII(path, source, 9);
    if (kind == 1) pcl::io::savePCDFileBinary(path, source);
    if (kind == 2) pcl::io::savePCDFileBinaryCompressed(path, source);
    if (kind == 3) pcl::io::savePCDFile(path, blob);
    if (kind == 4) writer.writeBinaryCompressed(path, blob);
    pcl::PointCloud<pcl::PointXYZ> reference;
    // Both readers get the same file, so digits lost by a writer do not matter to the comparison.
    // If the library fails here there is no reference, and the test stops.
    ASSERT_EQ(pcl::io::loadPCDFile(path, reference), 0);
    Points finite;
    for (const auto& p : reference.points)
      if (core::isFinitePoint(p)) finite.push_back({p.x, p.y, p.z});
    core::io::OpenedFile ours = core::io::readCloudFile(path);
    expectConsistent(ours);
    EXPECT_EQ(pointsOf(*ours.cloud), finite);
    EXPECT_EQ(ours.droppedPoints, reference.size() - finite.size());
    // pointsInFile counts the dropped points too, unlike the size of the returned cloud.
    EXPECT_EQ(ours.pointsInFile, reference.size());
    EXPECT_FALSE(ours.trailingData);
  }
}

// Decoded in chunks of about a megabyte: values of odd widths at odd
// offsets fall across the edges of chunks.
TEST(PcdReader, DecodesCompressedValuesAcrossChunkEdges) {
  // The fields take 1, 4, 8 and 4 bytes, so the decoded data is 1.7 MB. The y block runs from byte
  // 500000 to byte 1300000, and an edge near one megabyte falls inside it.
  const std::size_t n = 100000;
  Points expected;
  std::string fieldMajor;
  for (std::size_t i = 0; i < n; ++i) put(fieldMajor, static_cast<std::uint8_t>(i));
  for (std::size_t i = 0; i < n; ++i) {
    // Each value depends on its index, so a value lost or shifted at an edge shows in all that
    // follow. y is a whole number small enough to be exact as a float, and passes through double
    // unchanged.
    expected.push_back({i * 0.5f, -static_cast<float>(i), 1.0f / (i + 1)});
    put(fieldMajor, expected.back()[0]);
  }
  for (std::size_t i = 0; i < n; ++i) put(fieldMajor, static_cast<double>(expected[i][1]));
  for (std::size_t i = 0; i < n; ++i) put(fieldMajor, expected[i][2]);
  fixtures::TempDir dir;
  core::io::OpenedFile read =
      openBytes(dir, "chunks.pcd",
                header("label x y z", "1 4 8 4", "U F F F", "", n, "binary_compressed") +
                    compressedBody(fieldMajor));
  expectConsistent(read);
  EXPECT_EQ(pointsOf(*read.cloud), expected);
}

TEST(PcdReader, RefusesBrokenFilesWithAReason) {
  const std::string three = floatRecords(kThree);
  std::string fieldMajor;
  for (int axis = 0; axis < 3; ++axis)
    for (const auto& p : kThree) put(fieldMajor, p[axis]);
  const std::string compressed = compressedBody(fieldMajor);
  std::string claimsMore = compressed;
  // Adds 100 to the low byte of the compressed size. The 36 bytes of input compress to far fewer
  // than 156, so the byte does not wrap and the claim exceeds what the file holds.
  claimsMore[0] = static_cast<char>(claimsMore[0] + 100);
  std::string backReference;  // a reference to bytes before the start
  put(backReference, std::uint32_t(3));
  // 36 is the right decoded size for three points of 12 bytes, so the sizes raise no objection and
  // the decoder itself has to refuse the data.
  put(backReference, std::uint32_t(36));
  // The length is passed because the last byte is zero: without it the string would end after two
  // bytes and contradict the size of 3 above.
  backReference += std::string("\x20\x05\x00", 3);
  std::string huge;  // 10^9 points' worth of decoded data from 16 bytes
  put(huge, std::uint32_t(16));
  // 10^9 points of 12 bytes are 1.2e10 bytes, more than this 32-bit field can state.
  put(huge, std::uint32_t(0));
  huge += std::string(16, '\0');
  std::string inflated;  // 10^5 points from 16 bytes: more than LZF can encode in them
  put(inflated, std::uint32_t(16));
  // The size agrees with the header, 100000 times 12. An LZF reference of 3 bytes yields at most
  // 264, so 16 bytes cannot come near it.
  put(inflated, std::uint32_t(1200000));
  inflated += std::string(16, '\0');

  // Each reason is a fragment of the message, precise enough to tell one refusal from another. The
  // case called cut short keeps both sizes and the length but has zeros for its data, so it passes
  // the size checks and fails in decoding. The huge counts stand in files of a few hundred bytes:
  // memory reserved by the header alone would be 12 GB for 10^9 points.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> reasons;
  } cases[] = {
      {"empty", "", {"empty"}},
      {"not a PCD file", "hello world\nfoo bar\n", {"not a PCD file"}},
      {"no DATA line", "VERSION 0.7\nFIELDS x y z\n", {"no DATA line"}},
      {"10^9 binary points in a small file",
       xyzHeader(1000000000, "binary") + three,
       {"1000000000 points", "more than"}},
      {"10^9 ascii points in a small file",
       xyzHeader(1000000000, "ascii") + "1 2 3\n",
       {"1000000000 points", "more than"}},
      {"10^9 compressed points",
       xyzHeader(1000000000, "binary_compressed") + huge,
       {"1000000000 points"}},
      {"10^5 points from 16 compressed bytes",
       xyzHeader(100000, "binary_compressed") + inflated,
       {"cannot decode to the 1200000 bytes"}},
      {"compressed data beyond the file",
       xyzHeader(3, "binary_compressed") + claimsMore,
       {"more than the"}},
      {"compressed data cut short",
       xyzHeader(3, "binary_compressed") + compressed.substr(0, 8) +
           std::string(compressed.size() - 8, '\0'),
       {"compressed data"}},
      {"a reference before the start",
       xyzHeader(3, "binary_compressed") + backReference,
       {"before its start"}},
      {"binary points cut short", xyzHeader(3, "binary") + three.substr(0, 30), {"more than"}},
      {"unknown DATA kind", xyzHeader(3, "zipped"), {"unknown DATA kind"}},
      {"SIZE for fewer fields",
       header("x y z", "4 4", "F F F", "", 1, "ascii") + "1 2 3\n",
       {"gives 2 in its SIZE line"}},
      {"a size of 3 bytes",
       header("x y z", "4 3 4", "F F F", "", 1, "ascii") + "1 2 3\n",
       {"field y", "sizes are"}},
      {"an unknown type",
       header("x y z", "4 4 4", "F Q F", "", 1, "ascii") + "1 2 3\n",
       {"field y", "types are"}},
      {"two-byte floats",
       header("x y z", "4 4 2", "F F F", "", 1, "ascii") + "1 2 3\n",
       {"field z", "2 bytes"}},
      {"no z", header("x y w", "4 4 4", "F F F", "", 1, "ascii") + "1 2 3\n", {"no z field"}},
      {"WIDTH and POINTS disagree",
       "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nWIDTH 5\nHEIGHT 2\nPOINTS 3\nDATA ascii\n",
       {"differs from POINTS"}},
      {"a word for a number",
       xyzHeader(2, "ascii") + "1 2 3\n4 x 6\n",
       {"line 13", "\"x\" is not a number"}},
      {"too few values on a line",
       header("x y z rgb", "4 4 4 4", "F F F U", "", 2, "ascii") + "1 2 3 4\n1.25 2.25 3.25\n",
       {"line 12", "3 values", "declares 4"}},
      {"fewer lines than points", xyzHeader(2, "ascii") + "1.5 2.5 3.5\n", {"after 1 of 2 points"}},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(dir, "bad.pcd", c.bytes, c.reasons);
  }
}

}  // namespace
