#include "core/io/text_cloud_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

#include "core/io/scan_attributes.h"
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

// The attribute columns of a text cloud, by column number (0 is x).
enum Column { Red, Green, Blue, Intensity, NormalX, NormalY, NormalZ, kColumns };
struct ColumnMap {
  int column[kColumns] = {-1, -1, -1, -1, -1, -1, -1};
  bool any() const {
    return std::any_of(column, column + kColumns, [](int c) { return c >= 0; });
  }
  bool hasColours() const { return column[Red] >= 0; }
  bool hasIntensities() const { return column[Intensity] >= 0; }
  bool hasNormals() const { return column[NormalX] >= 0; }
  int last() const { return *std::max_element(column, column + kColumns); }
};

std::string lowerName(const char* first, const char* last) {
  while (first < last && (*first == '/' || *first == '#')) ++first;  // "//X"
  std::string name(first, last);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Columns named by a row of column names; none unless it begins with x, y
// and z. An attribute counts only when all of its parts are named.
ColumnMap mapNamedColumns(TextFields fields, const char* p, const char* end) {
  static const std::vector<const char*> kNames[kColumns] = {
      {"r", "red"},       {"g", "green"},
      {"b", "blue"},      {"intensity", "i", "scalar_intensity", "int"},
      {"nx", "normal_x"}, {"ny", "normal_y"},
      {"nz", "normal_z"}};
  std::vector<std::string> names;
  if (fields == TextFields::Commas) {
    const char* q = p;
    for (;;) {
      const char* c =
          static_cast<const char*>(std::memchr(q, ',', static_cast<std::size_t>(end - q)));
      const char* fieldEnd = c ? c : end;
      const char* f = skipBlanks(q, fieldEnd);
      const char* l = fieldEnd;
      while (l > f && isBlank(l[-1])) --l;
      names.push_back(lowerName(f, l));
      if (!c) break;
      q = c + 1;
    }
  } else {
    for (const char* q = skipBlanks(p, end); q < end; q = skipBlanks(q, end)) {
      const char* l = blankTokenEnd(q, end);
      names.push_back(lowerName(q, l));
      q = l;
    }
  }
  ColumnMap map;
  if (names.size() < 3 || names[0] != "x" || names[1] != "y" || names[2] != "z") return map;
  for (std::size_t i = 3; i < names.size(); ++i)
    for (int c = 0; c < kColumns; ++c)
      if (map.column[c] < 0 &&
          std::find(kNames[c].begin(), kNames[c].end(), names[i]) != kNames[c].end())
        map.column[c] = static_cast<int>(i);
  for (int first : {Red, NormalX})
    if (map.column[first] < 0 || map.column[first + 1] < 0 || map.column[first + 2] < 0)
      map.column[first] = map.column[first + 1] = map.column[first + 2] = -1;
  return map;
}

// The fields after z of a point row, as text.
std::vector<std::string_view> furtherFields(TextFields fields, const char* rest, const char* end) {
  std::vector<std::string_view> out;
  const char *first, *last;
  while (nextTextField(fields, rest, end, first, last))
    out.emplace_back(first, static_cast<std::size_t>(last - first));
  return out;
}

bool isByteValue(std::string_view field) {
  if (field.empty() || field.size() > 3) return false;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  return ec == std::errc() && ptr == field.data() + field.size() && value <= 255;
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
      TextRow row = readTextRow(fields_, p, end, xyz, scratch_);
      if (row.outcome == TextRow::Point) {
        if (!columnsDecided_) decideColumns(row.rest, end);
        addRow(xyz, row, p, end);
      } else if (row.outcome == TextRow::Single && layout_ == TextLayout::Pts) {
        countLine(row.first, row.last);
      } else if (!seenData_ && !holdsDigit(p, end)) {
        // Column names: only a first row with no digit at all, so that a
        // first point with a typo is an error rather than lost.
        result.skippedHeaderLine = lines_.number();
        result.skippedHeader = quoteToken(p, end);
        columns_ = mapNamedColumns(fields_, p, end);
        columnsDecided_ = namedColumns_ = true;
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
    if (attributes_) attributes_->moveInto(result.attributes);
    result.attributes.offset = shift_.offset();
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

  // The columns of a file without column names, from its first point row:
  // in PTS, x y z intensity r g b (or x y z r g b); elsewhere r g b when
  // every point row of the first block holds exactly three whole numbers of
  // 0 to 255 after z.
  void decideColumns(const char* rest, const char* end) {
    columnsDecided_ = true;
    const std::size_t further = furtherFields(fields_, rest, end).size();
    if (layout_ == TextLayout::Pts) {
      if (further == 3) {
        columns_.column[Red] = 3, columns_.column[Green] = 4, columns_.column[Blue] = 5;
      } else if (further >= 1) {
        columns_.column[Intensity] = 3;
        if (further >= 4)
          columns_.column[Red] = 4, columns_.column[Green] = 5, columns_.column[Blue] = 6;
      }
    } else if (further == 3 && firstBlockHoldsColours()) {
      columns_.column[Red] = 3, columns_.column[Green] = 4, columns_.column[Blue] = 5;
    }
  }

  bool firstBlockHoldsColours() {
    const char* p = in_.data();
    const char* end = p + in_.available();
    const bool wholeFile = in_.consumed() + in_.available() >= source_.size();
    float xyz[3];
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!nl && !wholeFile) break;  // cut by the end of the block
      const char* lineEnd = nl ? nl : end;
      const char* next = nl ? nl + 1 : end;
      if (lineEnd > p && lineEnd[-1] == '\r') --lineEnd;
      p = skipBlanks(p, lineEnd);
      if (p != lineEnd && *p != '#') {
        const TextRow row = readTextRow(fields_, p, lineEnd, xyz, scratch_);
        if (row.outcome == TextRow::Point) {
          const auto further = furtherFields(fields_, row.rest, lineEnd);
          if (further.size() != 3 || !std::all_of(further.begin(), further.end(), isByteValue))
            return false;
        }
      }
      p = next;
    }
    return true;
  }

  // A point row: x, y and z (in double once the cloud is shifted) and the
  // attribute columns.
  void addRow(float xyz[3], const TextRow& row, const char* p, const char* end) {
    if (!shift_.decided() && std::isfinite(xyz[0]) && std::isfinite(xyz[1]) &&
        std::isfinite(xyz[2])) {
      const bool far =
          std::any_of(xyz, xyz + 3, [](float v) { return std::abs(v) > CoordinateShift::kFar; });
      if (!far) shift_.fix(Eigen::Vector3d::Zero());
    }
    if (!shift_.decided() || shift_.offset() != Eigen::Vector3d::Zero()) {
      double wide[3];
      readTextRow(fields_, p, end, wide, scratch_);
      shift_.place(wide, xyz);
    }
    const bool kept = std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]);
    if (kept)
      points_->emplace_back(xyz[0], xyz[1], xyz[2]);
    else
      ++dropped_;
    if (announced_ > 0) --announced_;
    if (!columns_.any()) return;
    if (!attributes_)
      attributes_.emplace(columns_.hasColours(), ColourRange::Bytes, columns_.hasIntensities(),
                          columns_.hasNormals());
    const int last = columns_.last();
    double values[kColumns] = {};
    const char* rest = row.rest;
    const char *first, *fieldEnd;
    for (int column = 3; column <= last; ++column) {
      if (!nextTextField(fields_, rest, end, first, fieldEnd))
        fail("the line has " + std::to_string(column) + " fields, but " +
             (namedColumns_ ? "the column names ask for " : "the first point has ") +
             std::to_string(last + 1));
      const int* at = std::find(columns_.column, columns_.column + kColumns, column);
      if (at == columns_.column + kColumns) continue;
      double& value = values[at - columns_.column];
      if (!parseTextField(fields_, first, fieldEnd, value, scratch_))
        fail(quoteToken(first, fieldEnd) + " in column " + std::to_string(column + 1) +
             " is not a number");
    }
    if (kept) attributes_->add(values + Red, values[Intensity], values + NormalX);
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
  ColumnMap columns_;
  bool columnsDecided_ = false;
  bool namedColumns_ = false;
  std::optional<AttributeLists> attributes_;
  CoordinateShift shift_;
};

}  // namespace

OpenedFile readTextCloud(ByteSource& source, TextLayout layout, const Progress& progress) {
  return TextCloudReader(source, layout, progress).read();
}

}  // namespace core::io
