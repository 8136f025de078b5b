#include "core/io/text_cloud_reader.h"

#include <algorithm>
#include <charconv>

#include "core/io/text_number.h"
#include "core/memory.h"

namespace core::io {
namespace {

inline bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == ',';
}
inline const char* skipSeparators(const char* p, const char* end) {
  while (p < end && isSeparator(*p)) ++p;
  return p;
}
inline const char* tokenEnd(const char* p, const char* end) {
  while (p < end && !isSeparator(*p)) ++p;
  return p;
}

constexpr std::uint64_t kShortestPointLine = 6;  // "0 0 0\n"

class TextCloudReader {
 public:
  TextCloudReader(ByteSource& source, TextLayout layout, const Progress& progress)
      : source_(source), layout_(layout), in_(source, progress), lines_(in_) {}

  OpenedFile read() {
    OpenedFile result;
    result.cloud.reset(new Cloud);
    points_ = &result.cloud->points;
    if (layout_ == TextLayout::Xyz) reserveFromFirstBlock();

    std::string_view line;
    while (lines_.next(line)) {
      const char* p = skipSeparators(line.data(), line.data() + line.size());
      const char* end = line.data() + line.size();
      if (p == end || *p == '#') continue;
      float xyz[3];
      const char* after = parseFloat(p, end, xyz[0]);
      if (after && (after == end || isSeparator(*after))) {
        if (layout_ == TextLayout::Pts && skipSeparators(after, end) == end) {
          countLine(p, after);
          seenData_ = true;
          continue;
        }
        readRestOfPoint(after, end, xyz);
        add(xyz);
      } else if (!seenData_) {
        seenData_ = true;  // a line of column names
        continue;
      } else {
        fail(quoteToken(p, tokenEnd(p, end)) + " is not a number");
      }
      seenData_ = true;
    }
    if (announced_ > 0)
      failRead(source_.name(), "the file ends " + std::to_string(announced_) +
                                   (announced_ == 1 ? " point" : " points") +
                                   " short of what its count line (line " +
                                   std::to_string(countLine_) + ") announces");
    Cloud& cloud = *result.cloud;
    cloud.width = static_cast<std::uint32_t>(cloud.points.size());
    cloud.height = 1;
    cloud.is_dense = true;
    result.droppedPoints = dropped_;
    result.pointsInFile = cloud.points.size() + dropped_;
    return result;
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    failReadLine(source_.name(), lines_.number(), why);
  }

  void readRestOfPoint(const char* p, const char* end, float xyz[3]) {
    for (int axis = 1; axis < 3; ++axis) {
      p = skipSeparators(p, end);
      if (p == end)
        fail("a point needs x, y and z, the line has " + std::to_string(axis) +
             (axis == 1 ? " number" : " numbers"));
      const char* after = parseFloat(p, end, xyz[axis]);
      if (!after || (after != end && !isSeparator(*after)))
        fail(quoteToken(p, tokenEnd(p, end)) + " is not a number");
      p = after;
    }
  }

  void add(const float xyz[3]) {
    if (std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]))
      points_->emplace_back(xyz[0], xyz[1], xyz[2]);
    else
      ++dropped_;
    if (announced_ > 0) --announced_;
  }

  // A PTS count: checked against what the rest of the file can hold before
  // it reserves anything.
  void countLine(const char* first, const char* last) {
    std::uint64_t count = 0;
    auto [ptr, ec] = std::from_chars(first, last, count);
    if (ec != std::errc() || ptr != last)
      fail(quoteToken(first, last) + " is neither a point nor a count of points");
    if (announced_ > 0)
      fail("a new count line, but " + std::to_string(announced_) +
           " of the points announced on line " + std::to_string(countLine_) + " have not come yet");
    const std::uint64_t left = source_.size() - lines_.offset();
    if (count > left / kShortestPointLine)
      fail("the count line announces " + std::to_string(count) +
           " points, more than the rest of the file (" + std::to_string(left) + " bytes) can hold");
    announced_ = count;
    countLine_ = lines_.number();
    reserveBacked(*points_, points_->size() + static_cast<std::size_t>(count));
  }

  void reserveFromFirstBlock() {
    const std::size_t have = in_.fill(
        static_cast<std::size_t>(std::min<std::uint64_t>(BlockInput::kBlock, source_.size())));
    const std::size_t lines =
        static_cast<std::size_t>(std::count(in_.data(), in_.data() + have, '\n'));
    reserveBacked(*points_, estimateRecords(lines, have, source_.size(),
                                            source_.size() / kShortestPointLine + 1));
  }

  ByteSource& source_;
  TextLayout layout_;
  BlockInput in_;
  LineInput lines_;
  Cloud::VectorType* points_ = nullptr;
  std::size_t dropped_ = 0;
  bool seenData_ = false;
  std::uint64_t announced_ = 0;
  std::uint64_t countLine_ = 0;
};

}  // namespace

OpenedFile readTextCloud(ByteSource& source, TextLayout layout, const Progress& progress) {
  return TextCloudReader(source, layout, progress).read();
}

}  // namespace core::io
