/*
 * Writes small XYZ, TXT, CSV and PTS files, opens them through the common reading entry and
 * compares the points, or the reasons for a refusal, with values written by hand. Most tests are
 * tables whose rows become a file in a temporary directory. Accepted files are checked for points,
 * dropped rows and skipped column names, refused ones for message fragments that name the line and
 * the cause. The last two tests read larger files through a job to follow progress and cancelling.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/job.h"
#include "format_test_support.h"

using namespace formats_test;

namespace {

// Many layouts below spell these same two points, so a difference in the result can come only from
// how the text was split.
const Points kTwo = {{1, 2, 3}, {4, 5, 6}};

TEST(TextCloudReader, ReadsEveryLayoutAndSeparator) {
  // Rows with a value that is not finite as a float are dropped and counted, not refused; 1e39 is
  // among them because it exceeds the float range. 16777217 is 2^24 + 1 and rounds to 16777216,
  // while 1e-40 must survive as a subnormal. A file of comments or a PTS count of 0 gives an empty
  // cloud, unlike a file of no bytes, which is refused further down.
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    Points points;
    std::size_t dropped;
  } cases[] = {
      {"spaces", "a.xyz", "1 2 3\n4 5 6\n", kTwo, 0},
      {"CR LF line ends", "a.xyz", "1 2 3\r\n4 5 6\r\n", kTwo, 0},
      {"no line end at the end", "a.xyz", "1\t2\t3\n4\t5\t6", kTwo, 0},
      {"comments and empty lines", "a.txt", "# scan\n\n1 2 3\n   # later\n \t\n4 5 6\n", kTwo, 0},
      {"further columns ignored", "a.txt", "1 2 3 255 0 0\n4 5 6 0.5\n", kTwo, 0},
      {"commas, with and without spaces", "a.csv", "1,2,3\n4, 5 ,6,7\n", kTwo, 0},
      {"a first line of column names", "a.csv", "X,Y,Z,Intensity\n1,2,3,0.5\n4,5,6,0.1\n", kTwo, 0},
      {"signs, exponents and leading dots", "a.xyz", "+1e2 -2.5E-1 .5\n", {{100, -0.25f, 0.5f}}, 0},
      {"full float precision", "a.xyz", "0.1 16777217 1e-40\n", {{0.1f, 16777216.0f, 1e-40f}}, 0},
      {"non-finite points dropped",
       "a.xyz",
       "nan 1 2\n1 inf 2\n1 2 3\n1e39 0 0\n-inf 0 0\n",
       {{1, 2, 3}},
       4},
      {"upper-case extension", "A.XYZ", "1 2 3\n4 5 6\n", kTwo, 0},
      {"only comments", "a.xyz", "# nothing here\n", {}, 0},
      {"PTS with its count line", "a.pts", "2\n1 2 3 -1200 255 255 255\n4 5 6 7 0 0 0\n", kTwo, 0},
      {"PTS, CR LF", "a.pts", "2\r\n1 2 3 10\r\n4 5 6 10\r\n", kTwo, 0},
      {"PTS with two scans", "a.pts", "1\n1 2 3\n1\n4 5 6\n", kTwo, 0},
      {"PTS count 0", "a.pts", "0\n", {}, 0},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::io::OpenedFile read = openBytes(dir, c.file, c.bytes);
    expectConsistent(read);
    EXPECT_EQ(positionsOf(read), c.points);
    EXPECT_EQ(read.droppedPoints, c.dropped);
    // Text files carry points alone, so opening one must not report a model.
    EXPECT_FALSE(read.hasModel);
  }
}

TEST(TextCloudReader, RefusesBrokenFilesWithTheLine) {
  fixtures::TempDir dir;
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    std::vector<std::string> reasons;
  } cases[] = {
      {"empty file", "a.xyz", "", {"empty"}},
      {"two numbers", "a.xyz", "1 2 3\n1 2\n", {"line 2", "x, y and z", "2 numbers"}},
      {"one number", "a.xyz", "7\n1 2 3\n", {"line 1", "1 number"}},
      {"a word among numbers", "a.txt", "1 2 3\n# c\n4 five 6\n", {"line 3", "\"five\""}},
      {"column names after points", "a.csv", "1,2,3\nx,y,z\n", {"line 2", "\"x\""}},
      {"decimal commas", "a.csv", "1,5;2,5;3,5\n", {"line 1", "\"5;2\""}},
      {"binary bytes", "a.xyz", std::string("1 2 3\n\x01\x02\x03\x04", 10), {"line 2"}},
      {"a count of 10^12 in a small file",
       "a.pts",
       "1000000000000\n1 2 3\n",
       {"line 1", "1000000000000 points", "more than"}},
      {"fewer points than the count",
       "a.pts",
       "3\n1.5 2.5 3.5\n4.5 5.5 6.5\n",
       {"1 point short", "line 1"}},
      {"a new count before the last scan ends",
       "a.pts",
       "2\n1 2 3\n5\n1 2 3\n",
       {"line 3", "new count line"}},
      {"a negative count", "a.pts", "-2\n1 2 3\n", {"line 1"}},
      {"an overlong line", "a.xyz", "1 2 3 " + std::string(3 << 20, '4'), {"line 1", "longer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(dir, c.file, c.bytes, c.reasons);
  }
}

// The separator, the decimal mark and a row of column names are decided
// once per file from its first rows; the values are those the test wrote.
TEST(TextCloudReader, DecidesSeparatorsAndColumnNamesOncePerFile) {
  // This is the UTF-8 byte order mark. It is skipped at the very start of a file; elsewhere it
  // makes the row an error, as the next test shows.
  const std::string bom = "\xEF\xBB\xBF";
  // Commas count only within x, y and z: "255,0,0" as a fourth column does not turn a
  // blank-separated file into one with decimal commas, nor does a comma in a comment. Rows of
  // whole numbers leave the question open, so "1 2 3" may come before "4,5 5 6e1". Empty fields
  // are accepted after the third. A first row of nan is a dropped point, not column names.
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    Points points;
    std::uint64_t headerLine;  // the row skipped as column names, 0 for none
    std::size_t dropped;
  } cases[] = {
      {"decimal commas, spaces",
       "a.xyz",
       "1,5 2,5 3,5\n-4,25 0,5 6\n",
       {{1.5f, 2.5f, 3.5f}, {-4.25f, 0.5f, 6}},
       0,
       0},
      {"decimal commas, tabs and further columns",
       "a.txt",
       "1,5\t2,5\t3,5\t255\n4\t5,75\t6\t0,5\n",
       {{1.5f, 2.5f, 3.5f}, {4, 5.75f, 6}},
       0,
       0},
      {"decimal commas after rows of whole numbers",
       "a.xyz",
       "1 2 3\n# c, d\n4,5 5 6e1\n",
       {{1, 2, 3}, {4.5f, 5, 60}},
       0,
       0},
      {"commas in further columns only",
       "a.xyz",
       "1.5 2.5 3.5 255,0,0\n4 5 6 0,5\n",
       {{1.5f, 2.5f, 3.5f}, {4, 5, 6}},
       0,
       0},
      {"commas with blanks around them", "a.csv", "1 ,2 ,3\n4 , 5,\t6\n", kTwo, 0, 0},
      {"empty further fields in a CSV", "a.csv", "1,2,3,,\n4,5,6,,7\n", kTwo, 0, 0},
      {"a byte order mark", "a.xyz", bom + "1 2 3\n4 5 6\n", kTwo, 0, 0},
      {"a byte order mark before column names", "a.csv", bom + "x,y,z\n1,2,3\n4,5,6\n", kTwo, 1, 0},
      {"column names, blanks", "a.txt", "X Y Z R G B\n1 2 3 0 0 0\n4 5 6 0 0 0\n", kTwo, 1, 0},
      {"column names in a CSV after a comment", "a.csv", "# scan\n\nx, y, z\n1, 2, 3\n4, 5, 6\n",
       kTwo, 3, 0},
      {"column names before decimal commas",
       "a.xyz",
       "x y z\n1,5 2,5 3,5\n",
       {{1.5f, 2.5f, 3.5f}},
       1,
       0},
      {"a first row of undefined values is a point",
       "a.xyz",
       "nan nan nan\n1 2 3\n",
       {{1, 2, 3}},
       0,
       1},
      {"PTS with decimal commas", "a.pts", "1\n1,5 2,5 3,5 -1200\n", {{1.5f, 2.5f, 3.5f}}, 0, 0},
      {"PTS, CSV with column names", "a.pts", "x,y,z\n2\n1,2,3\n4,5,6\n", kTwo, 1, 0},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::io::OpenedFile read = openBytes(dir, c.file, c.bytes);
    expectConsistent(read);
    EXPECT_EQ(pointsOf(*read.cloud), c.points);
    EXPECT_EQ(read.droppedPoints, c.dropped);
    EXPECT_EQ(read.skippedHeaderLine, c.headerLine);
    // The text and the number of the skipped row must agree: both set or both unset.
    EXPECT_EQ(read.skippedHeader.empty(), c.headerLine == 0);
  }
  core::io::OpenedFile named = openBytes(dir, "a.csv", "X,Y,Z,Intensity\n1,2,3,0.5\n");
  // The row is kept whole, in its own spelling and within quotes.
  EXPECT_EQ(named.skippedHeader, "\"X,Y,Z,Intensity\"");
}

// A row that does not fit the file's rule is an error naming its line,
// never a shifted or dropped row.
TEST(TextCloudReader, RefusesRowsThatDoNotFitTheRule) {
  const struct {
    const char* name;
    const char* file;
    std::string bytes;
    std::vector<std::string> reasons;
  } cases[] = {
      {"an empty field", "a.csv", "1,2,3\n4,,6\n", {"line 2", "field for y is empty"}},
      {"an empty first field", "a.csv", ",2,3\n", {"line 1", "field for x is empty"}},
      {"an empty last field", "a.csv", "1,2,\n", {"line 1", "field for z is empty"}},
      {"a typo in the first row", "a.xyz", "1.0 2.O 3.0\n4 5 6\n", {"line 1", "\"2.O\""}},
      {"hex in the first row", "a.xyz", "0x1 0x2 0x3\n1 2 3\n", {"line 1", "\"0x1\""}},
      {"column names with digits", "a.xyz", "x1 y1 z1\n1 2 3\n", {"line 1", "\"x1\""}},
      {"two rows of column names", "a.xyz", "x y z\nr g b\n1 2 3\n", {"line 2", "\"r\""}},
      {"a byte order mark inside",
       "a.xyz",
       "1 2 3\n\xEF\xBB\xBF"
       "4 5 6\n",
       {"line 2"}},
      {"a UTF-16 byte order mark",
       "a.xyz",
       "\xFF\xFE"
       "1 2 3\n",
       {"line 1"}},
      {"blanks, then commas",
       "a.xyz",
       "1 2 3\n4,5,6\n",
       {"line 1", "\"1 2 3\"", "fields apart by commas, as line 2 shows"}},
      {"commas, then blanks", "a.csv", "1,2,3\n4 5 6\n", {"line 2", "\"4 5 6\""}},
      {"a decimal comma among decimal points",
       "a.xyz",
       "1.5 2.5 3.5\n# c\n4,5 5 6\n",
       {"line 1", "\"1.5\"", "decimal comma, as line 3 shows"}},
      {"a decimal point among decimal commas",
       "a.xyz",
       "1,5 2,5 3,5\n1.5 2,5 3,5\n",
       {"line 2", "\"1.5\"", "decimal comma"}},
      {"a thousands point", "a.xyz", "1.234,5 2 3\n", {"line 1", "\"5 2 3\""}},
      {"two commas in a decimal-comma field",
       "a.xyz",
       "1,5 2,5 3,5\n1,5,0 2 3\n",
       {"line 2", "\"1,5,0\""}},
      {"a decimal comma with no digit after it",
       "a.xyz",
       "1,5 2,5 3,5\n1, 2 3\n",
       {"line 2", "\"1,\""}},
      {"too few decimal-comma fields", "a.xyz", "1,5 2,5 3,5\n1,5 2,5\n", {"line 2", "2 numbers"}},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(dir, c.file, c.bytes, c.reasons);
  }
}

// A cancel asked for while reading stops the read at the next block.
TEST(TextCloudReader, StopsWhenCancelled) {
  fixtures::TempDir dir;
  std::string text;
  // A row has 27 bytes, about 2.7 MB in all. The file must span several blocks, or the read would
  // end before the second report.
  for (int i = 0; i < 100000; ++i) text += "1.234567 2.345678 3.456789\n";
  fixtures::writeFile(dir.file("big.xyz"), text);
  int reports = 0;
  // The callback needs the job that is built from it, so it goes through a pointer. The pointer
  // has to be set before the read starts, because the second report dereferences it.
  core::Job* self = nullptr;
  core::Job job([&](double, const std::string& stage) {
    EXPECT_EQ(stage, "Reading");
    if (++reports == 2) self->requestCancel();
  });
  self = &job;
  try {
    core::io::readCloudFile(dir.file("big.xyz"), core::Progress(job));
    // Reaching this line means the read finished in spite of the cancel; without it the test would
    // pass when nothing is thrown.
    ADD_FAILURE() << "not cancelled";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled);
  }
  // The count stays at the report that asked for the cancel, so no further block was reported
  // before the error.
  EXPECT_EQ(reports, 2);
}

TEST(TextCloudReader, ReportsReadingUpToTheEnd) {
  fixtures::TempDir dir;
  std::string text;
  // The file has 300000 bytes, enough for the two reports asked for below.
  for (int i = 0; i < 50000; ++i) text += "1 2 3\n";
  fixtures::writeFile(dir.file("p.xyz"), text);
  std::vector<double> fractions;
  core::Job job([&](double f, const std::string&) { fractions.push_back(f); });
  core::io::readCloudFile(dir.file("p.xyz"), core::Progress(job));
  ASSERT_GE(fractions.size(), 2u);
  // Equal neighbours would pass here; what must not happen is a step back.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // The last fraction must be exactly 1, so the end is reported itself and not just approached.
  EXPECT_EQ(fractions.back(), 1.0);
}

}  // namespace
