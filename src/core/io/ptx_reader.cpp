/*
 * Parses PTX text scan by scan into one cloud. read() hands the first line of a scan to readScan,
 * which takes the header, checks the announced size against the bytes left, then turns point lines
 * into moved and shifted points. The cloud, the attribute lists and the scan numbers grow
 * together, one entry per kept point. Scanner positions wait in the file's frame until the end,
 * because the first finite point decides the shift.
 */
#include "core/io/ptx_reader.h"

#include <Eigen/Core>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/io/scan_attributes.h"
#include "core/io/text_number.h"
#include "core/io/text_row.h"
#include "core/memory.h"

namespace core::io {
namespace {

constexpr std::uint64_t kShortestPointLine = 8;  // "0 0 0 0\n"

class PtxReader {
 public:
  PtxReader(ByteSource& source, const Progress& progress)
      : source_(source), in_(source, progress), lines_(in_) {}

  OpenedFile read() {
    result_.cloud.reset(new Cloud);
    std::string_view line;
    while (nextLine(line)) readScan(line);
    Cloud& cloud = *result_.cloud;
    cloud.width = static_cast<std::uint32_t>(cloud.points.size());
    cloud.height = 1;
    cloud.is_dense = true;
    // Missing returns are already among the dropped points, so they are not added again: 75 kept,
    // 20 missing and 5 non-finite give 75 + 25 = 100.
    result_.pointsInFile = cloud.points.size() + result_.droppedPoints;
    PointAttributes& attributes = result_.attributes;
    if (attributes_) attributes_->moveInto(attributes);
    attributes.offset = shift_.offset();
    for (const Eigen::Vector3d& scanner : scanners_)
      attributes.scanners.push_back(scanner - shift_.offset());
    if (scanners_.size() > 1) attributes.scanOfPoint = std::move(scanOfPoint_);
    return std::move(result_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    failReadLine(source_.name(), lines_.number(), why);
  }

  // The next line that is not empty; false at the end of the file.
  bool nextLine(std::string_view& line) {
    while (lines_.next(line))
      if (skipBlanks(line.data(), line.data() + line.size()) != line.data() + line.size())
        return true;
    return false;
  }
  void requireLine(std::string_view& line, const char* what) {
    if (!nextLine(line)) failRead(source_.name(), std::string("the file ends before ") + what);
  }

  // Up to `most` numbers of a line; returns how many there are, and fails
  // on a field that is no number.
  int numbers(std::string_view line, double* out, int most) {
    const char* p = line.data();
    const char* end = p + line.size();
    int n = 0;
    for (p = skipBlanks(p, end); p < end; p = skipBlanks(p, end)) {
      const char* last = blankTokenEnd(p, end);
      // A surplus field ends the count before it is parsed or stored, so `out` needs room for
      // `most` values. A fourth number on a three-number line returns 4, which exactly() rejects;
      // point lines accept the surplus.
      if (n == most) return most + 1;
      if (!parseFloatToken(p, last, out[n])) fail(quoteToken(p, last) + " is not a number");
      ++n;
      p = last;
    }
    return n;
  }
  void exactly(std::string_view line, double* out, int n, const char* what) {
    if (numbers(line, out, n) != n)
      fail(std::string("the ") + what + " needs " + std::to_string(n) + " numbers");
  }
  std::uint64_t wholeNumber(std::string_view line, const char* what) {
    const char* p = skipBlanks(line.data(), line.data() + line.size());
    const char* end = line.data() + line.size();
    while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
    std::uint64_t value = 0;
    // The number must reach the end of the text: "12.5" stops at the point and fails. A sign or a
    // value beyond 64 bits fails too.
    auto [ptr, ec] = std::from_chars(p, end, value);
    if (ec != std::errc() || ptr != end)
      fail(quoteToken(p, end) + " is not a count of " + what + " (a PTX scan begins with them)");
    return value;
  }

  void readScan(std::string_view line) {
    const std::uint64_t columns = wholeNumber(line, "columns");
    requireLine(line, "the count of rows");
    const std::uint64_t rows = wholeNumber(line, "rows");
    const std::uint64_t headerLine = lines_.number() - 1;
    double position[3], axes[9], m[16];
    requireLine(line, "the scanner position");
    exactly(line, position, 3, "scanner position");
    for (int i = 0; i < 3; ++i) {
      requireLine(line, "the scanner axes");
      exactly(line, axes + 3 * i, 3, "scanner axis");
    }
    for (int i = 0; i < 4; ++i) {
      requireLine(line, "the transform");
      exactly(line, m + 4 * i, 4, "transform row");
    }
    const std::uint64_t left = source_.size() - lines_.offset();
    // Dividing instead of multiplying keeps huge counts from wrapping round. With 800 bytes left
    // and 10 rows, 800 / 8 / 10 allows 10 columns; past this check columns * rows fits in 64 bits.
    if (rows != 0 && columns > left / kShortestPointLine / rows)
      fail("the scan of line " + std::to_string(headerLine) + " announces " +
           std::to_string(columns) + " × " + std::to_string(rows) +
           " points, more than the rest of the file (" + std::to_string(left) + " bytes) can hold");
    const std::uint64_t count = columns * rows;
    // The scanner is the scan's origin in the common frame; a transform that
    // is the identity leaves the points where they are, and the position
    // line then says where the scanner stood among them.
    bool identity = true;
    // Entries 0, 5, 10 and 15 are the diagonal. The comparison is exact, so 0.9999999 there
    // already counts as a real transform.
    for (int i = 0; i < 16; ++i) identity &= m[i] == ((i % 5 == 0) ? 1.0 : 0.0);
    // Taken before the push, so the first scan is 0. A scan without points uses up a number too.
    const std::uint32_t scan = static_cast<std::uint32_t>(scanners_.size());
    scanners_.push_back(identity ? Eigen::Vector3d(position[0], position[1], position[2])
                                 : Eigen::Vector3d(m[12], m[13], m[14]));
    reserveBacked(result_.cloud->points,
                  result_.cloud->points.size() + static_cast<std::size_t>(count));

    double values[7];
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!nextLine(line))
        failRead(source_.name(), "the file ends " + std::to_string(count - i) +
                                     " points short of the " + std::to_string(columns) + " × " +
                                     std::to_string(rows) + " of the scan of line " +
                                     std::to_string(headerLine));
      const int n = numbers(line, values, 7);
      // The first point line of the file settles the colours for every scan, even when it is a 0 0
      // 0 line that is then left out.
      if (!attributes_) {
        if (n < 4) fail("a point line needs x, y, z and the intensity");
        attributes_.emplace(n >= 7, ColourRange::Bytes, true, false);
        attributes_->reserve(static_cast<std::size_t>(count));
      }
      // `values` is not cleared between lines, so without this check a short line would pick up
      // numbers of the line before.
      const int needed = attributes_->hasColours() ? 7 : 4;
      if (n < needed)
        fail("the line has " + std::to_string(n) +
             " values, but the point lines of this file have " + std::to_string(needed) +
             " (x y z intensity" + (needed == 7 ? " r g b)" : ")"));
      // Tested before the transform, which would move the origin to the translation and hide the
      // missing return.
      if (values[0] == 0 && values[1] == 0 && values[2] == 0) {
        ++result_.missingReturns;
        ++result_.droppedPoints;
        continue;
      }
      // With unit axes and a last row of 10 20 30 1, the point 1 2 3 becomes 11 22 33. The
      // matrix's last column takes no part.
      double moved[3];
      for (int j = 0; j < 3; ++j)
        moved[j] = values[0] * m[j] + values[1] * m[4 + j] + values[2] * m[8 + j] + m[12 + j];
      float xyz[3];
      shift_.place(moved, xyz);
      // Dropped before any list grows, so that cloud, attributes and scan numbers stay aligned.
      if (!(std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]))) {
        ++result_.droppedPoints;
        continue;
      }
      result_.cloud->points.emplace_back(xyz[0], xyz[1], xyz[2]);
      attributes_->intensity(static_cast<float>(values[3]));
      if (attributes_->hasColours()) attributes_->colour(values[4], values[5], values[6]);
      scanOfPoint_.push_back(scan);
    }
  }

  ByteSource& source_;
  // Must stay declared before lines_, which is built on it: members are initialised in this order.
  BlockInput in_;
  LineInput lines_;
  OpenedFile result_;
  std::optional<AttributeLists> attributes_;
  CoordinateShift shift_;
  std::vector<Eigen::Vector3d> scanners_;  // in the file's frame
  std::vector<std::uint32_t> scanOfPoint_;
};

}  // namespace

OpenedFile readPtxCloud(ByteSource& source, const Progress& progress) {
  return PtxReader(source, progress).read();
}

}  // namespace core::io
