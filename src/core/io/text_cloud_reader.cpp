#include "core/io/text_cloud_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/io/text_number.h"
#include "core/io/text_row.h"
#include "core/memory.h"

namespace core::io {
namespace {

constexpr std::uint64_t kShortestPointLine = 6;  // "0 0 0\n"

const char kByteOrderMark[] = "\xEF\xBB\xBF";

bool holdsDigit(const char* p, const char* end) {
  return std::find_if(p, end, isDigit) != end;
}

// Decides how rows are split from the complete lines of the first block:
// by the first row that holds a digit and a comma within its x, y and z.
// Such a row reads either as blanks with decimal commas or as commas, never
// both (a decimal comma has a digit on each side, so the comma-split field
// after it would hold a blank). With no such row: blanks, decimal point.
TextFields decideFields(const char* p, const char* end, bool wholeFile, std::uint64_t& line) {
  if (!std::memchr(p, ',', static_cast<std::size_t>(end - p))) return TextFields::Blanks;
  std::string scratch;
  for (std::uint64_t number = 1; p < end; ++number) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!nl && !wholeFile) break;  // cut by the end of the block
    const char* lineEnd = nl ? nl : end;
    const char* next = nl ? nl + 1 : end;
    if (lineEnd > p && lineEnd[-1] == '\r') --lineEnd;
    p = skipBlanks(p, lineEnd);
    float xyz[3];
    if (p != lineEnd && *p != '#' && std::memchr(p, ',', lineEnd - p) && holdsDigit(p, lineEnd) &&
        readTextRow(TextFields::Blanks, p, lineEnd, xyz, scratch).outcome != TextRow::Point) {
      line = number;
      return readTextRow(TextFields::BlanksDecimalComma, p, lineEnd, xyz, scratch).outcome ==
                     TextRow::Point
                 ? TextFields::BlanksDecimalComma
                 : TextFields::Commas;
    }
    p = next;
  }
  return TextFields::Blanks;
}

std::string describe(TextFields fields) {
  switch (fields) {
    case TextFields::Blanks:
      return "fields apart by spaces or tabs, with a decimal point";
    case TextFields::BlanksDecimalComma:
      return "fields apart by spaces or tabs, with a decimal comma";
    default:
      return "fields apart by commas";
  }
}

class TextCloudReader {
 public:
  TextCloudReader(ByteSource& source, TextLayout layout, const Progress& progress)
      : source_(source), layout_(layout), in_(source, progress), lines_(in_) {}

  OpenedFile read() {
    OpenedFile result;
    result.cloud.reset(new Cloud);
    points_ = &result.cloud->points;
    prepare();

    std::string_view line;
    while (lines_.next(line)) {
      const char* end = line.data() + line.size();
      const char* p = skipBlanks(line.data(), end);
      if (p == end || *p == '#') continue;
      float xyz[3];
      const TextRow row = readTextRow(fields_, p, end, xyz, scratch_);
      if (row.outcome == TextRow::Point) {
        add(xyz);
      } else if (row.outcome == TextRow::Single && layout_ == TextLayout::Pts) {
        countLine(row.first, row.last);
      } else if (!seenData_ && !holdsDigit(p, end)) {
        // Column names: only a first row with no digit at all, so that a
        // first point with a typo is an error rather than lost.
        result.skippedHeaderLine = lines_.number();
        result.skippedHeader = quoteToken(p, end);
      } else {
        fail(why(row));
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

  std::string why(const TextRow& row) const {
    static const char* const kAxis[] = {"x", "y", "z"};
    switch (row.outcome) {
      case TextRow::Empty:
        return std::string("the field for ") + kAxis[row.numbers] + " is empty";
      case TextRow::NotANumber: {
        std::string text = quoteToken(row.first, row.last) + " is not a number";
        // A field that holds another rule's separator or decimal mark: say
        // which rule the file's first rows set.
        const bool mixed = std::find_if(row.first, row.last, [&](char c) {
                             return c == ',' || isBlank(c) ||
                                    (c == '.' && fields_ == TextFields::BlanksDecimalComma);
                           }) != row.last;
        if (mixed)
          text += " (the file has " + describe(fields_) +
                  (ruleLine_ > 0 ? ", as line " + std::to_string(ruleLine_) + " shows)"
                                 : ", as its first lines show)");
        return text;
      }
      default:
        return "a point needs x, y and z, the line has " + std::to_string(row.numbers) +
               (row.numbers == 1 ? " number" : " numbers");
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

  // Skips a UTF-8 byte order mark, decides the rule of the rows and (for
  // XYZ) reserves room, all from the first block.
  void prepare() {
    const std::size_t have = in_.fill(
        static_cast<std::size_t>(std::min<std::uint64_t>(BlockInput::kBlock, source_.size())));
    const char* p = in_.data();
    if (have >= 3 && std::memcmp(p, kByteOrderMark, 3) == 0) in_.consume(3);
    p = in_.data();
    const std::size_t left = in_.available();
    fields_ = decideFields(p, p + left, in_.consumed() + left >= source_.size(), ruleLine_);
    if (layout_ != TextLayout::Xyz) return;
    const std::size_t lines = static_cast<std::size_t>(std::count(p, p + left, '\n'));
    reserveBacked(*points_, estimateRecords(lines, left, source_.size(),
                                            source_.size() / kShortestPointLine + 1));
  }

  ByteSource& source_;
  TextLayout layout_;
  BlockInput in_;
  LineInput lines_;
  Cloud::VectorType* points_ = nullptr;
  std::size_t dropped_ = 0;
  bool seenData_ = false;
  TextFields fields_ = TextFields::Blanks;
  std::uint64_t ruleLine_ = 0;  // the line the rule was decided by, 0 for the default
  std::string scratch_;
  std::uint64_t announced_ = 0;
  std::uint64_t countLine_ = 0;
};

}  // namespace

OpenedFile readTextCloud(ByteSource& source, TextLayout layout, const Progress& progress) {
  return TextCloudReader(source, layout, progress).read();
}

}  // namespace core::io
