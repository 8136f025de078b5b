// The readers of laser scans: LAS (written byte by byte here) and PTX.
#include <gtest/gtest.h>

#include <cmath>

#include "core/io/file_formats.h"
#include "core/job.h"
#include "format_test_support.h"

using namespace formats_test;

namespace {

using Colours = std::vector<std::array<int, 3>>;

// An empty result stands for a cloud without colours, which the format and PTX tests compare
// against. Entries keep the order of the points, so entry i belongs to point i.
Colours coloursOf(const core::PointAttributes& a) {
  Colours out;
  for (const core::Rgb& c : a.colours) out.push_back({c.r, c.g, c.b});
  return out;
}

// A position in the file's frame, in double.
Eigen::Vector3d positionOf(const core::io::OpenedFile& read, std::size_t i) {
  const auto& p = read.cloud->points[i];
  // The stored coordinates are relative to the shift, so they are widened to double before the
  // shift is added. Near y = 5412345.891 a float steps by 0.5, and a sum in single precision would
  // lose the millimetres.
  return Eigen::Vector3d(p.x, p.y, p.z) + read.attributes.offset;
}

// A scan far from the origin (x about 512345.67), as LAS 1.2 format 3 with
// 16-bit colours, and as LAS 1.4 format 7 with 8-bit values in its 16-bit
// fields, extra bytes in every record, records of its own before the
// points and only the 64-bit count.
TEST(LasReader, ReadsFarScansToTheMillimetreAndTheirAttributes) {
  struct Expected {
    double x, y, z;
    float intensity;
  };
  // Coordinates are whole millimetres, so the builder's scale of 0.001 can hold them without loss.
  // The heights include a negative one and the intensities both ends of the 16-bit range.
  const std::vector<Expected> expected = {{512345.67, 5412345.891, 250.125, 1200},
                                          {512346.001, 5412344.5, 251.5, 0},
                                          {512340.255, 5412350.999, -3.75, 65535}};
  LasBuilder v12;
  // LAS stores (value - offset) / scale as a 32-bit integer. With this offset y = 5412345.891
  // becomes 12345891; without it the result would be 5412345891, past the range of int32.
  v12.offset[0] = 500000, v12.offset[1] = 5400000, v12.offset[2] = 0;
  for (const Expected& e : expected)
    v12.points.push_back({static_cast<std::int32_t>(std::lround((e.x - 500000) / 0.001)),
                          static_cast<std::int32_t>(std::lround((e.y - 5400000) / 0.001)),
                          static_cast<std::int32_t>(std::lround(e.z / 0.001)),
                          static_cast<std::uint16_t>(e.intensity), 0, 0, 0});
  // The 16-bit values are scaled to 8 bits with rounding: 65535 gives 255, 32768 gives 128, 256
  // gives 1 and 1000 gives 4. Dropping the low byte would turn 1000 into 3, so the 1000 tells the
  // two methods apart.
  v12.points[0].r = 65535, v12.points[0].g = 32768, v12.points[0].b = 256;
  v12.points[1].r = 0, v12.points[1].g = 257, v12.points[1].b = 1000;
  LasBuilder v14 = v12;
  v14.minor = 4;
  v14.format = 7;
  v14.extraBytes = 5;
  v14.recordsGap = 54;
  v14.onlyWideCount = true;
  v14.offset[0] = 500000.4;  // rounded to a whole number for the shift
  // The offset went up by 0.4, which is 400 steps of 0.001, so the stored x goes down by 400. The
  // positions stay the same, and both cases can share one table of expected values.
  for (LasPoint& p : v14.points) p.x -= 400;
  // No channel of this file exceeds 255, so its colours must come through unscaled. Scaled like
  // the 16-bit ones, 200 would end up as 1.
  v14.points[0].r = 255, v14.points[0].g = 128, v14.points[0].b = 1;
  v14.points[1].r = 0, v14.points[1].g = 17, v14.points[1].b = 200;
  const struct {
    const char* name;
    LasBuilder las;
    Eigen::Vector3d offset;
    Colours colours;
  } cases[] = {
      {"1.2, format 3, 16-bit colours",
       v12,
       {500000, 5400000, 0},
       {{255, 128, 1}, {0, 1, 4}, {0, 0, 0}}},
      {"1.4, format 7, 8-bit colours",
       v14,
       {500000, 5400000, 0},
       {{255, 128, 1}, {0, 17, 200}, {0, 0, 0}}},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::io::OpenedFile read = openBytes(dir, "scan.las", c.las.build());
    expectConsistent(read);
    ASSERT_EQ(read.cloud->size(), expected.size());
    // Both cases expect the whole number 500000 in x, although the second header says 500000.4.
    // The remaining 0.4 has to be in the points, or the x checks below would be off by it.
    EXPECT_EQ(read.attributes.offset, c.offset);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Eigen::Vector3d at = positionOf(read, i);
      // Relative to the shift, x and y are near 12345, where a float steps by about 0.00098.
      // Rounding to the nearest float is thus off by at most 0.00049, just within this tolerance.
      EXPECT_NEAR(at.x(), expected[i].x, 5e-4);
      EXPECT_NEAR(at.y(), expected[i].y, 5e-4);
      EXPECT_NEAR(at.z(), expected[i].z, 5e-4);
      EXPECT_EQ(read.attributes.intensities[i], expected[i].intensity);
    }
    EXPECT_EQ(coloursOf(read.attributes), c.colours);

    // Saved as PLY, ASCII and binary, and read back: the same millimetres
    // and attributes.
    for (auto format : {core::io::SaveFormat::AsciiPly, core::io::SaveFormat::BinaryPly}) {
      // The attributes carry the shift, the colours and the intensities into the PLY. Both formats
      // write to the same name, so the second round replaces the file of the first.
      core::io::writeCloudFile(dir.file("saved.ply"), format, *read.cloud, {}, {}, {},
                               &read.attributes);
      const core::io::OpenedFile back = core::io::readCloudFile(dir.file("saved.ply"));
      ASSERT_EQ(back.cloud->size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(positionOf(back, i).x(), expected[i].x, 1e-3);
        EXPECT_NEAR(positionOf(back, i).y(), expected[i].y, 1e-3);
        // This comparison is exact and includes z. The ASCII form must therefore write enough
        // digits to give back the same floats, and the shift must return unchanged.
        EXPECT_EQ(positionOf(back, i), positionOf(read, i));
      }
      EXPECT_EQ(coloursOf(back.attributes), c.colours);
      EXPECT_EQ(back.attributes.intensities, read.attributes.intensities);
    }
  }
}

// Every point data format: the colour where the format has one, the
// intensity always.
TEST(LasReader, ReadsEveryPointDataFormat) {
  fixtures::TempDir dir;
  for (int format = 0; format <= 10; ++format) {
    SCOPED_TRACE(format);
    LasBuilder las;
    // Formats 6 to 10 came with LAS 1.4; the older ones are written here as 1.2.
    las.minor = format >= 6 ? 4 : 2;
    las.format = format;
    // Halves are exact in binary, so the positions can be compared with ==. For the first point
    // the stored 2, 4, 6 become 1, 2, 3, and the z offset of -10 turns the 3 into -7.
    las.scale[0] = las.scale[1] = las.scale[2] = 0.5;
    las.offset[2] = -10;
    las.points = {{2, 4, 6, 100, 10, 20, 30}, {-2, 0, 1, 7, 40, 50, 60}};
    const core::io::OpenedFile read = openBytes(dir, "f.las", las.build());
    expectConsistent(read);
    EXPECT_EQ(positionsOf(read), (Points{{1, 2, -7}, {-1, 0, -9.5f}}));
    EXPECT_EQ(read.attributes.offset, Eigen::Vector3d(0, 0, -10));  // the header's
    EXPECT_EQ(read.attributes.intensities, (std::vector<float>{100, 7}));
    // The builder gives a negative position for formats without colour fields. For those the
    // reader must leave the colours empty, not fill them with black.
    const bool rgb = LasBuilder::rgbAt(format) >= 0;
    EXPECT_EQ(coloursOf(read.attributes), (rgb ? Colours{{10, 20, 30}, {40, 50, 60}} : Colours{}));
  }
}

// The cases start from one small valid file and break it in one respect, so a refusal can be
// traced to that change. The expected fragments tie the message to the cause, as a refusal for
// another reason would not contain them.
TEST(LasReader, RefusesBrokenHostileAndCompressedFiles) {
  LasBuilder good;
  good.points = {{1, 2, 3, 4, 5, 6, 7}};
  // The change is made on a copy, so good stays valid for the cases after it.
  auto with = [&](auto change) {
    LasBuilder b = good;
    change(b);
    return b.build();
  };
  std::string compressed = good.build();
  // Byte 104 of a LAS header holds the point format, and LAZ marks compression by its top bit. The
  // low bits still say format 3, so a reader that masked them out without a look at the top bit
  // would take packed data for points.
  compressed[104] = static_cast<char>(3 | 0x80);
  std::string headerTooLarge = good.build();
  // Bytes 94 and 95 are the header size, low byte first: 0x7fff is 32767, far beyond the few
  // hundred bytes of this file.
  headerTooLarge[94] = '\xff', headerTooLarge[95] = '\x7f';
  std::string pointsPastTheEnd = good.build();
  // Bytes 96 to 99 say where the points begin. Setting the low two gives at least 65535, which
  // lies past the end of the file.
  pointsPastTheEnd[96] = '\xff', pointsPastTheEnd[97] = '\xff';
  std::string shortRecords = good.build();
  // Byte 105 is the low byte of the record length. A length of 20 cannot hold the 34 bytes of
  // format 3, and fields such as the colour would be read from the next record or past the end.
  shortRecords[105] = 20;
  std::string noScale = good.build();
  // The x scale is the double at byte 131, and eight zero bytes make it 0.0. With it every x would
  // collapse onto the offset.
  std::memset(&noScale[131], 0, 8);
  // The case of records cut short keeps the 227 header bytes, two records of 34 and 10 bytes of
  // the third. For format 11 the builder lays out format 1 and the format byte is replaced
  // afterwards, so the builder never has to know an undefined format.
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    std::vector<std::string> reasons;
  } cases[] = {
      {"LAZ by its compression bit", "a.las", compressed, {"compressed LAZ", "decompress"}},
      {"LAZ by its name", "a.laz", good.build(), {"compressed LAZ", "decompress"}},
      {"not LAS", "a.las", "LASX" + std::string(300, '\0'), {"not a LAS file"}},
      {"a header cut short", "a.las", good.build().substr(0, 100), {"ends inside its header"}},
      {"2^32-1 points in a small file",
       "a.las",
       with([](LasBuilder& b) { b.claimedPoints = 0xffffffffu; }),
       {"4294967295 points", "more than"}},
      {"2^60 points by the 64-bit count",
       "a.las",
       with([](LasBuilder& b) {
         b.minor = 4;
         b.onlyWideCount = true;
         // At 34 bytes a record, 2^60 points need more than 2^64 bytes. The size does not fit in
         // 64 bits, so the count has to be refused without relying on that product.
         b.claimedPoints = 1ull << 60;
       }),
       {"more than"}},
      {"records cut short",
       "a.las",
       with([](LasBuilder& b) { b.points.resize(3); }).substr(0, 227 + 34 * 2 + 10),
       {"more than"}},
      {"a header larger than the file", "a.las", headerTooLarge, {"header size"}},
      {"points past the end", "a.las", pointsPastTheEnd, {"point data begins"}},
      {"records shorter than the format's", "a.las", shortRecords, {"format 3 needs 34"}},
      {"format 11",
       "a.las",
       with([](LasBuilder& b) { b.format = 1; }).replace(104, 1, "\x0b"),
       {"format 11"}},
      {"a scale of 0", "a.las", noScale, {"scale"}},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(dir, c.file, c.bytes, c.reasons);
  }
}

// Two scans of a PTX file whose transforms put them side by side: the
// second turned a quarter about z and moved 10 along x.
const char* const kTwoScans =
    "2\n2\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
    "1 2 3 0.5 255 0 0\n"
    "0 0 0 0.5 0 0 0\n"
    "-1 0 0.5 0.25 0 255 0\n"
    "2 2 2 1 1 2 3\n"
    "2\n1\n10 0 0\n0 1 0\n-1 0 0\n0 0 1\n0 1 0 0\n-1 0 0 0\n0 0 1 0\n10 0 0 1\n"
    "1 0 0 0.75 9 9 9\n"
    "0 2 1 0.125 7 8 9\n";

// PTX transforms apply to row vectors, with the translation in the last row. In the second scan
// (1, 0, 0) picks the row (0, 1, 0) and gains 10 in x, giving (10, 1, 0); (0, 2, 1) becomes (-2,
// 0, 1) and then (8, 0, 1). A transposed matrix would fail here.
TEST(PtxReader, MovesEachScanIntoTheCommonFrame) {
  fixtures::TempDir dir;
  const core::io::OpenedFile read = openBytes(dir, "two.ptx", kTwoScans);
  expectConsistent(read);
  EXPECT_EQ(pointsOf(*read.cloud),
            (Points{{1, 2, 3}, {-1, 0, 0.5f}, {2, 2, 2}, {10, 1, 0}, {8, 0, 1}}));
  // The grids announce 2 × 2 and 2 × 1 points. The row of zeros in the first scan is a missing
  // return: it counts in the file and as dropped, but has no place in the cloud.
  EXPECT_EQ(read.pointsInFile, 6u);
  EXPECT_EQ(read.missingReturns, 1u);
  EXPECT_EQ(read.droppedPoints, 1u);
  EXPECT_EQ(read.attributes.scanners, (std::vector<Eigen::Vector3d>{{0, 0, 0}, {10, 0, 0}}));
  // These are indices into scanners, one for each point kept. The dropped row must not leave an
  // entry, or the later ones would slip by one.
  EXPECT_EQ(read.attributes.scanOfPoint, (std::vector<std::uint32_t>{0, 0, 0, 1, 1}));
  EXPECT_EQ(read.attributes.intensities, (std::vector<float>{0.5f, 0.25f, 1, 0.75f, 0.125f}));
  EXPECT_EQ(coloursOf(read.attributes),
            (Colours{{255, 0, 0}, {0, 255, 0}, {1, 2, 3}, {9, 9, 9}, {7, 8, 9}}));

  // Registered far from the origin, as surveys are: shifted, to the millimetre.
  const std::string far =
      "1\n2\n558312.218127 5240857.469093 76.298415\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n"
      "0 0 1 0\n558312.218127 5240857.469093 76.298415 1\n12.032272 -2.61348 -2.036392 0.159\n"
      "12.860123 -2.793289 -2.162979 0.18\n";
  const core::io::OpenedFile survey = openBytes(dir, "far.ptx", far);
  // PTX has no offset field like the one in LAS, so the shift is derived from the coordinates. The
  // result fits rounding to the nearest thousand: 5240857 goes up to 5241000 and the height of 76
  // goes to 0.
  EXPECT_EQ(survey.attributes.offset, Eigen::Vector3d(558000, 5241000, 0));
  EXPECT_NEAR(positionOf(survey, 0).x(), 558312.218127 + 12.032272, 5e-4);
  EXPECT_NEAR(positionOf(survey, 1).y(), 5240857.469093 - 2.793289, 5e-4);
  ASSERT_EQ(survey.attributes.scanners.size(), 1u);
  // Scanner positions are shifted like the points but kept in double, which allows a much tighter
  // tolerance.
  EXPECT_NEAR(survey.attributes.scanners[0].x() + survey.attributes.offset.x(), 558312.218127,
              1e-6);
  EXPECT_TRUE(survey.attributes.scanOfPoint.empty());  // one scan
  EXPECT_FALSE(survey.attributes.hasColours());
}

TEST(PtxReader, RefusesBrokenAndHostileScans) {
  const std::string header = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  // The first point fixes the number of columns: after one with seven, a row of four is an error.
  // The case of missing points uses long numbers, so the file is big enough for four short rows
  // and the shortage shows only by counting.
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> reasons;
  } cases[] = {
      {"10^9 × 10^9 points in a small file",
       "1000000000\n1000000000\n" + header + "1 2 3 0\n",
       {"1000000000 × 1000000000 points", "more than"}},
      {"fewer points than announced",
       "2\n2\n" + header + "1.000000 2.000000 3.000000 0.5\n1.000000 2.000000 3.000000 0.5\n",
       {"2 points short"}},
      {"no count", "x\n2\n" + header, {"line 1", "not a count of columns"}},
      {"a transform row of three",
       "1\n1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0\n",
       {"line 7", "transform row"}},
      {"a point without intensity", "1\n1\n" + header + "1 2 3\n", {"line 11", "intensity"}},
      {"colours that stop", "2\n1\n" + header + "1 2 3 0 1 2 3\n1 2 3 0\n", {"line 12", "7"}},
      {"a word for a number", "1\n1\n" + header + "1 two 3 0\n", {"line 11", "\"two\""}},
      {"a header cut short", "1\n1\n0 0 0\n1 0 0\n", {"ends before the scanner axes"}},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(dir, "a.ptx", c.bytes, c.reasons);
  }
}

// Both new readers report reading to the end, and stop on a cancel.
TEST(ScanReaders, ReportProgressAndStopOnCancel) {
  LasBuilder las;
  for (int i = 0; i < 100000; ++i) las.points.push_back({i, i, i, 1, 2, 3, 4});
  std::string ptx = "1000\n100\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
  for (int i = 0; i < 100000; ++i) ptx += "1.25 2.5 3.75 0.5\n";
  fixtures::TempDir dir;
  fixtures::writeFile(dir.file("big.las"), las.build());
  fixtures::writeFile(dir.file("big.ptx"), ptx);
  for (const char* name : {"big.las", "big.ptx"}) {
    SCOPED_TRACE(name);
    std::vector<double> fractions;
    core::Job watched([&](double f, const std::string&) { fractions.push_back(f); });
    // All 100000 points must arrive, among them the LAS point at 0, 0, 0. Zeros mean a missing
    // return in PTX, not in LAS.
    EXPECT_EQ(core::io::readCloudFile(dir.file(name), core::Progress(watched)).cloud->size(),
              100000u);
    ASSERT_GT(fractions.size(), 2u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_EQ(fractions.back(), 1.0);
    // The job cancels itself from its own callback, at the first report. The callback runs during
    // the read, when the job it refers to is already constructed.
    core::Job cancelled([&](double, const std::string&) { cancelled.requestCancel(); });
    EXPECT_EQ(fixtures::errorKindOf(
                  [&] { core::io::readCloudFile(dir.file(name), core::Progress(cancelled)); }),
              core::Error::Kind::Cancelled);
  }
}

}  // namespace
