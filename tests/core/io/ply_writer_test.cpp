/*
 * Checks the ASCII PLY writer from its text up to its handling of files on disk. The formatting
 * tests build the expected bytes with a slow, plain stream and compare them with what the writer
 * returns for the same cloud and polygons. The file tests work in a temporary folder: they write,
 * provoke a refusal, a failed write or a cancel, then look at the contents, the mode and the
 * folder listing. A write that does not succeed must leave the old file as it was and no extra
 * file beside it.
 */
#include "core/io/ply_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>

#include "core/error.h"
#include "core/io/float_format.h"
#include "core/io/ply_reader.h"
#include "support/fixtures.h"

namespace {

// A coordinate as a stream writes it with six digits when that reads back
// as the same float, else with the fewest more digits that do.
std::string roundTripText(float v) {
  // Nine significant digits are enough to tell any two floats apart, so the loop ends with a text
  // that reads back. 123456.7f shows the search: six digits give 123457, which is another float,
  // and seven give 123456.7, which reads back, so the loop stops there.
  std::string text;
  for (int digits = 6; digits <= 9; ++digits) {
    std::ostringstream out;
    out << std::setprecision(digits) << v;
    text = out.str();
    const float back = std::strtof(text.c_str(), nullptr);
    // The bytes are compared because -0.0 == 0.0 would hide a lost sign. A NaN may read back with
    // other bits, so it is accepted at six digits.
    if (std::memcmp(&back, &v, sizeof v) == 0 || std::isnan(v)) break;
  }
  return text;
}

// The layout written the plain way, with a stream.
std::string streamReference(const core::Cloud& cloud, const std::vector<pcl::Vertices>& polygons) {
  // The expected text is spelled out here without calling the writer, so a change of the layout
  // has to be made in both places.
  std::ostringstream file;
  file << "ply\n"
       << "format ascii 1.0\n"
       << "element vertex " << cloud.points.size() << "\n";
  file << "property float32 x\n"
       << "property float32 y\n"
       << "property float32 z\n";
  // A cloud without polygons gets no face element at all, not one with a count of zero.
  if (!polygons.empty()) {
    file << "element face " << polygons.size() << "\n";
    file << "property list uint8 int32 vertex_indices\n";
  }
  file << "end_header\n";
  for (const auto& p : cloud.points)
    file << roundTripText(p.x) << " " << roundTripText(p.y) << " " << roundTripText(p.z) << "\n";
  for (const auto& polygon : polygons) {
    file << polygon.vertices.size() << " ";
    // The space follows each index, the last one too, so a face row ends in a space and a newline:
    // "3 0 1 2 ".
    for (auto index : polygon.vertices) file << index << " ";
    file << "\n";
  }
  return file.str();
}

pcl::Vertices triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  pcl::Vertices v;
  v.vertices = {static_cast<int>(a), static_cast<int>(b), static_cast<int>(c)};
  return v;
}

// Copying the bytes reaches patterns that arithmetic would hardly give, such as subnormals and
// NaNs with odd payloads.
float fromBits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

TEST(PlyWriter, MatchesAStreamByteForByteOnAwkwardValues) {
  // Signed zeros, subnormals, the limits, and values near the places where six digits round up or
  // the notation changes to an exponent.
  const float awkward[] = {0.5f,
                           1.0f,
                           -0.0f,
                           0.0f,
                           1e-5f,
                           123456.7f,
                           1e20f,
                           -1e20f,
                           1e-38f,
                           1e-45f,
                           3e-40f,
                           999999.5f,
                           9999995.0f,
                           0.1f,
                           1.0f / 3,
                           123456.5f,
                           1234567.0f,
                           -2.5e-7f,
                           65536.0f,
                           0.0001f,
                           0.00001234f,
                           100000.0f,
                           999999.0f,
                           1000000.0f,
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::lowest(),
                           std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  core::Cloud cloud;
  // The derived coordinates widen the list: -v flips the sign of zero and NaN, and v * 3 turns the
  // largest float into infinity.
  for (float v : awkward) cloud.points.emplace_back(v, -v, v * 3);
  // 2147483647 is the largest index a signed 32-bit value holds. It lies far outside the cloud,
  // yet the formatting is expected to print it, since the match of faces and points is a matter
  // for writeAsciiPly.
  std::vector<pcl::Vertices> polygons = {triangle(0, 1, 2), triangle(2147483647u, 0, 7)};
  EXPECT_EQ(core::io::formatAsciiPly(cloud, polygons), streamReference(cloud, polygons));
  EXPECT_EQ(core::io::formatAsciiPly(cloud, {}), streamReference(cloud, {}));
  EXPECT_EQ(core::io::formatAsciiPly(core::Cloud(), {}), streamReference(core::Cloud(), {}));
}

TEST(PlyWriter, MatchesAStreamOnALargeRandomCloud) {
  // The fixed seed gives the same cloud on each run, so a failure can be repeated.
  std::mt19937 random(3);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::uniform_real_distribution<float> plain(-10, 10);
  core::Cloud cloud;
  for (int i = 0; i < 200000; ++i) {
    float a = fromBits(bits(random));
    // Infinities and NaNs are swapped for a plain number; the awkward values above cover them.
    if (!std::isfinite(a)) a = 1.5f;
    // One coordinate of any magnitude, one ordinary with many digits, one rounded to thousandths
    // as scans often have. The compiler may draw the two plain values in either order, which is
    // harmless because both sides format the same cloud.
    cloud.points.emplace_back(a, plain(random), std::round(plain(random) * 1000) / 1000);
  }
  std::vector<pcl::Vertices> polygons;
  // The last triangle is 199996, 199997, 199998, so the indices stay within the cloud and grow
  // from one digit to six.
  for (std::uint32_t i = 0; i + 2 < 200000; i += 2) polygons.push_back(triangle(i, i + 1, i + 2));
  // A plain truth test, because EXPECT_EQ would print both texts, many megabytes long, on a
  // mismatch.
  EXPECT_TRUE(core::io::formatAsciiPly(cloud, polygons) == streamReference(cloud, polygons));
}

TEST(PlyWriter, WritesTheLayoutThatTheReaderReadsBack) {
  fixtures::TempDir dir;
  auto cloud = fixtures::makeSphere(100, 1.0f);
  std::vector<pcl::Vertices> polygons = {triangle(0, 1, 2), triangle(97, 98, 99)};
  core::io::writeAsciiPly(dir.file("out.ply"), *cloud, polygons);
  const std::string text = fixtures::readFile(dir.file("out.ply"));
  // rfind with position 0 can match at the very start alone, which makes it a test for the prefix.
  EXPECT_EQ(text.rfind("ply\nformat ascii 1.0\nelement vertex 100\n", 0), 0u);
  EXPECT_NE(text.find("\nend_header\n"), std::string::npos);
  // The expected tail is 12 characters long, with the trailing space and the newline counted.
  EXPECT_EQ(text.substr(text.size() - 12), "3 97 98 99 \n");
  core::io::PlyCloud back = core::io::readPlyCloud(dir.file("out.ply"));
  EXPECT_EQ(back.cloud->points.size(), 100u);
  EXPECT_TRUE(back.declaresFaces);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.ply"});  // no temporary left
}

TEST(PlyWriter, RefusesFacesThatNoLongerMatchThePoints) {
  fixtures::TempDir dir;
  // The target exists beforehand, so a writer that truncated it before checking the faces would be
  // noticed.
  fixtures::writeFile(dir.file("keep.ply"), "precious");
  auto cloud = fixtures::makeFlatPatch(2, 1.0f);  // 4 points
  try {
    // Four points have the indices 0 to 3, so 4 is the first one out of range.
    core::io::writeAsciiPly(dir.file("keep.ply"), *cloud, {triangle(1, 2, 4)});
    FAIL() << "written";
  } catch (const core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("no longer matches the current points"),
              std::string::npos);
  }
  EXPECT_EQ(fixtures::readFile(dir.file("keep.ply")), "precious");
  // The same call with 3, the highest valid index, must pass, which pins the check to the exact
  // boundary.
  EXPECT_NO_THROW(core::io::writeAsciiPly(dir.file("fits.ply"), *cloud, {triangle(1, 2, 3)}));
}

TEST(PlyWriter, AFailedWriteNamesTheFileAndKeepsTheOldOne) {
  fixtures::TempDir dir;
  // A row takes at least six bytes ("0 0 0" and a newline), so 20000 points need over 100 KB and
  // exceed the size limit set below many times over.
  auto cloud = fixtures::makeSphere(20000, 1.0f);
  const struct {
    const char* name;
    std::string path;
  } unwritable[] = {
      {"missing folder", dir.file("no/such/folder/out.ply")},
      {"a folder as the target", dir.path()},
      {"a file as the folder", "/etc/hostname/out.ply"},
  };
  for (const auto& c : unwritable) {
    SCOPED_TRACE(c.name);
    try {
      core::io::writeAsciiPly(c.path, *cloud, {});
      // ADD_FAILURE does not leave the test, so the remaining paths are still tried.
      ADD_FAILURE() << "written";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Output);
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }

  // A full disk, as the file-size limit makes it: the write fails half way.
  fixtures::writeFile(dir.file("old.ply"), "old contents");
  ::chmod(dir.file("old.ply").c_str(), 0640);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write return an error that the writer can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // The soft limit alone is lowered. A process without privileges may raise it again up to the
  // hard limit, which stays as it was.
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(core::io::writeAsciiPly(dir.file("old.ply"), *cloud, {}), core::Error);
  // The limit holds for the whole process, so it has to be lifted before anything else writes.
  // EXPECT_THROW lets the test run on after a failure, so this line is still reached.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(fixtures::readFile(dir.file("old.ply")), "old contents");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.ply"});

  // A successful replace keeps the permissions of the file it replaces.
  core::io::writeAsciiPly(dir.file("old.ply"), *cloud, {});
  struct stat info;
  ASSERT_EQ(::stat(dir.file("old.ply").c_str(), &info), 0);
  // The mask drops the file type bits; 0640 is the mode set before the failed write.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// The fast number formatting against the stream, value by value, over every
// kind of float: random bit patterns, ordinary coordinates, and values at
// the sixth digit's rounding boundaries.
TEST(PlyWriter, FormatsEveryKindOfFloatAsTheStreamDoes) {
  std::mt19937 random(11);
  std::uniform_int_distribution<std::uint32_t> bits;
  std::uniform_real_distribution<float> plain(-100, 100);
  // Six digits plus a half put the value at the tie between two six-digit texts: 123456 + 0.5 with
  // exponent 0 lies exactly between 123456 and 123457. Other exponents land just beside the tie
  // once rounded to a float.
  std::uniform_int_distribution<int> mantissa(100000, 999999), exponent(-12, 12);
  std::vector<float> values;
  for (int i = 0; i < 300000; ++i) {
    values.push_back(fromBits(bits(random)));
    values.push_back(plain(random));
    values.push_back(
        static_cast<float>((mantissa(random) + 0.5) * std::pow(10.0, exponent(random))));
  }
  // Here the notation turns: 0.0001 is still written plainly and smaller values with an exponent,
  // while 999999.5 rounds up to seven digits and becomes 1e+06.
  for (float v : {999999.5f, 9999995.0f, 0.000099999f, 0.0001f, 99999.95f, 1e-4f, 1e6f, 1e5f})
    values.push_back(v);
  char text[32];
  std::size_t wrong = 0;
  std::ostringstream reference;
  for (float v : values) {
    // Emptying one stream spares building some 900000 of them.
    reference.str("");
    reference << v;
    // The returned value is used as the length of the text, so no terminating zero is relied on.
    const std::string ours(text, core::io::formatFloat6(text, v));
    // The counter rises with each mismatch, but just the first four are printed, so a broken
    // formatter does not flood the log.
    if (ours != reference.str() && ++wrong < 5) ADD_FAILURE() << reference.str() << " vs " << ours;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(PlyWriter, ReportsProgressAndACancelLeavesTheOldFile) {
  fixtures::TempDir dir;
  auto cloud = fixtures::makeSphere(200000, 1.0f);
  std::vector<double> fractions;
  core::Job watched([&](double fraction, const std::string& stage) {
    EXPECT_EQ(stage, "Saving");
    fractions.push_back(fraction);
  });
  core::io::writeAsciiPly(dir.file("new.ply"), *cloud, {}, {}, core::Progress(watched));
  // More than two reports show that progress arrives during the write and not just at its two
  // ends.
  EXPECT_GT(fractions.size(), 2u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(fractions.back(), 1.0);

  // The large cloud is cancelled with most of its text still to come; the tiny one shows that a
  // cancel also counts when there is hardly any work to interrupt.
  for (std::size_t points : {std::size_t(200000), std::size_t(3)}) {
    SCOPED_TRACE(points);
    fixtures::writeFile(dir.file("old.ply"), "old contents");
    // The lambda holds the job by reference and asks for the cancel at each report, the first one
    // included, so the writer has to notice it after that.
    core::Job cancelled([&](double, const std::string&) { cancelled.requestCancel(); });
    try {
      core::io::writeAsciiPly(dir.file("old.ply"), *fixtures::makeSphere(points, 1.0f), {}, {},
                              core::Progress(cancelled));
      ADD_FAILURE() << "written";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::Error::Kind::Cancelled);
    }
    EXPECT_EQ(fixtures::readFile(dir.file("old.ply")), "old contents");
    // new.ply stems from the watched write above; a third name would be a leftover of the
    // cancelled one.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.ply", "old.ply"}));
  }
}

// A link is written through and stays a link; what is no regular file is
// refused before anything is written.
TEST(PlyWriter, WritesThroughLinksAndRefusesWhatIsNoFile) {
  fixtures::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  fixtures::writeFile(dir.file("sub/target.ply"), "old");
  // A relative target is resolved from the folder that holds the link, so "new.ply" in
  // sub/dangling.ply below means sub/new.ply.
  ASSERT_EQ(::symlink("sub/target.ply", dir.file("link.ply").c_str()), 0);
  ASSERT_EQ(::symlink("link.ply", dir.file("link-to-link.ply").c_str()), 0);
  ASSERT_EQ(::symlink("new.ply", dir.file("sub/dangling.ply").c_str()), 0);
  // Opening a fifo for writing normally waits for a reader, and there is none here, so a writer
  // that opened it before looking at its type would hang the test.
  ASSERT_EQ(::mkfifo(dir.file("fifo.ply").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("fifo.ply", dir.file("link-to-fifo.ply").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b.ply", dir.file("loop-a.ply").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a.ply", dir.file("loop-b.ply").c_str()), 0);
  auto cloud = fixtures::makeFlatPatch(2, 1.0f);
  const std::string saved = core::io::formatAsciiPly(*cloud, {});

  // A case has either filled or refusal set; the other is null, and that tells the checks below
  // whether a return or an error is right.
  const struct {
    const char* name;
    const char* writeTo;
    const char* filled;  // the file that receives the bytes, or nothing
    const char* refusal;
  } cases[] = {
      {"a link", "link.ply", "sub/target.ply", nullptr},
      {"a link to a link", "link-to-link.ply", "sub/target.ply", nullptr},
      {"a link to a file yet to be made", "sub/dangling.ply", "sub/new.ply", nullptr},
      {"a fifo", "fifo.ply", nullptr, "not a regular file"},
      {"a link to a fifo", "link-to-fifo.ply", nullptr, "not a regular file"},
      {"a folder", "sub", nullptr, "it is a folder"},
      {"a loop of links", "loop-a.ply", nullptr, "symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old contents come back before each case, so the bytes found afterwards are from this
    // case's write and not from an earlier one.
    fixtures::writeFile(dir.file("sub/target.ply"), "old");
    try {
      core::io::writeAsciiPly(dir.file(c.writeTo), *cloud, {});
      EXPECT_TRUE(c.filled) << "written";
      if (c.filled) EXPECT_EQ(fixtures::readFile(dir.file(c.filled)), saved);
    } catch (const core::Error& e) {
      EXPECT_TRUE(c.refusal) << e.what();
      EXPECT_EQ(e.kind(), core::Error::Kind::Output);
      if (c.refusal)
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      // The message must name the path the caller gave, not the one its links lead to.
      EXPECT_NE(std::string(e.what()).find(c.writeTo), std::string::npos) << e.what();
    }
    struct stat info;
    for (const char* link :
         {"link.ply", "link-to-link.ply", "sub/dangling.ply", "link-to-fifo.ply", "loop-a.ply"}) {
      // lstat looks at the link itself, where stat would follow it and miss a link that was
      // replaced by a regular file.
      ASSERT_EQ(::lstat(dir.file(link).c_str(), &info), 0);
      EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    }
    ASSERT_EQ(::lstat(dir.file("fifo.ply").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
  }
  EXPECT_EQ(dir.entries(),
            (std::vector<std::string>{"fifo.ply", "link-to-fifo.ply", "link-to-link.ply",
                                      "link.ply", "loop-a.ply", "loop-b.ply", "sub"}));
  std::vector<std::string> inSub;  // nothing left beside the files written
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("sub")))
    inSub.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(inSub.begin(), inSub.end());
  EXPECT_EQ(inSub, (std::vector<std::string>{"dangling.ply", "new.ply", "target.ply"}));
}
