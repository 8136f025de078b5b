/*
 * Reads the text header of a PCD file and leaves a Header that the point readers can rely on.
 * HeaderParser collects the lines in whatever order they come, and the DATA line ends the
 * collecting: check() then compares the lists with each other, assigns fields to the slots and
 * settles the number of points. Errors within one line name that line, while those found by
 * comparing lines name only the file. The methods of Header at the end answer questions about a
 * header that has passed these checks.
 */
#include "core/io/pcd_header.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/io/text_number.h"

namespace core::io::pcd {
namespace {

// The words are views into the line and last only as long as it does. Runs of blanks yield no
// empty words, so w[0][0] is valid whenever the list is not empty.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

class HeaderParser {
 public:
  HeaderParser(LineInput& lines, const std::string& name) : lines_(lines), name_(name) {}

  Header parse() {
    std::string_view line;
    bool known = false;
    while (lines_.next(line)) {
      const auto w = words(line);
      if (w.empty() || w[0][0] == '#') continue;
      const std::string_view key = w[0];
      // The version is accepted whatever it says, but the line still marks the file as a PCD file.
      if (key == "VERSION") {
      } else if (key == "VIEWPOINT") {
        if (w.size() != 8) fail("the VIEWPOINT line needs 7 numbers");
        for (int i = 0; i < 7; ++i) {
          float value;
          // The float parse only tests the word. The value kept is read again as a double, from a
          // copy because strtod needs a terminating zero.
          if (!parseFloatToken(w[i + 1].data(), w[i + 1].data() + w[i + 1].size(), value) ||
              !std::isfinite(value))
            fail("VIEWPOINT " + quoteToken(w[i + 1].data(), w[i + 1].data() + w[i + 1].size()) +
                 " is not a number");
          viewpoint_[i] = std::strtod(std::string(w[i + 1]).c_str(), nullptr);
        }
      } else if (key == "FIELDS" || key == "COLUMNS") {
        // Copies the names, as the views end with the line. A repeated line replaces the earlier
        // one.
        fieldNames_.assign(w.begin() + 1, w.end());
      } else if (key == "SIZE") {
        sizes_.clear();
        for (std::size_t i = 1; i < w.size(); ++i) sizes_.push_back(number(w[i], key));
      } else if (key == "TYPE") {
        types_.assign(w.begin() + 1, w.end());
      } else if (key == "COUNT") {
        counts_.clear();
        for (std::size_t i = 1; i < w.size(); ++i) counts_.push_back(number(w[i], key));
      } else if (key == "WIDTH") {
        width_ = single(w);
      } else if (key == "HEIGHT") {
        height_ = single(w);
      } else if (key == "POINTS") {
        points_ = single(w);
      } else if (key == "DATA") {
        if (w.size() != 2) fail("the DATA line needs one word");
        // Whatever follows the DATA line is point data, so the checks run here and no further line
        // is read.
        Header header = check(w[1]);
        lines_.release();
        // An unknown key is an error only before the first known one; later it is passed over.
        return header;
      } else if (!known) {
        failRead(name_, "not a PCD file (it does not begin with a PCD header)");
      }
      known = true;
    }
    failRead(name_, known ? "the header has no DATA line"
                          : "not a PCD file (it does not begin with a PCD header)");
  }

 private:
  [[noreturn]] void fail(const std::string& why) { failReadLine(name_, lines_.number(), why); }

  // The whole word must be digits: "12a" stops early, "-1" does not parse as unsigned, and a value
  // above 64 bits reports an error.
  std::uint64_t number(std::string_view word, std::string_view key) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || ptr != word.data() + word.size())
      fail(std::string(key) + " " + quoteToken(word.data(), word.data() + word.size()) +
           " is not a whole number");
    return value;
  }
  // An optional keeps a given 0 apart from a line that never came.
  std::optional<std::uint64_t> single(const std::vector<std::string_view>& w) {
    if (w.size() != 2) fail("the " + std::string(w[0]) + " line needs one number");
    return number(w[1], w[0]);
  }

  Header check(std::string_view data) {
    Header header;
    if (data == "ascii")
      header.data = Data::Ascii;
    else if (data == "binary")
      header.data = Data::Binary;
    else if (data == "binary_compressed")
      header.data = Data::BinaryCompressed;
    else
      fail("unknown DATA kind " + quoteToken(data.data(), data.data() + data.size()));

    const std::size_t n = fieldNames_.size();
    if (n == 0) failRead(name_, "the header has no FIELDS line");
    auto sameCount = [&](std::size_t given, const char* key) {
      if (given != n)
        failRead(name_, "the header names " + std::to_string(n) + " fields but gives " +
                            std::to_string(given) + " in its " + key + " line");
    };
    sameCount(sizes_.size(), "SIZE");
    sameCount(types_.size(), "TYPE");
    // Without a COUNT line each field holds one value.
    if (counts_.empty()) counts_.assign(n, 1);
    sameCount(counts_.size(), "COUNT");

    static const char* axes[3] = {"x", "y", "z"};
    static const char* slotNames[kSlots] = {"x",         "y",        "z",        "rgb",
                                            "intensity", "normal_x", "normal_y", "normal_z"};
    std::copy(viewpoint_, viewpoint_ + 7, header.viewpoint);
    for (std::size_t i = 0; i < n; ++i) {
      Field f;
      f.name = fieldNames_[i];
      const std::string which = "field " + f.name + ": ";
      if (sizes_[i] != 1 && sizes_[i] != 2 && sizes_[i] != 4 && sizes_[i] != 8)
        failRead(name_, which + "SIZE " + std::to_string(sizes_[i]) + " (sizes are 1, 2, 4 or 8)");
      f.size = static_cast<unsigned>(sizes_[i]);
      if (types_[i].size() != 1 || std::string_view("IUF").find(types_[i][0]) == std::string::npos)
        failRead(name_, which + "TYPE " +
                            quoteToken(types_[i].data(), types_[i].data() + types_[i].size()) +
                            " (types are I, U or F)");
      f.type = types_[i][0];
      if (f.type == 'F' && f.size != 4 && f.size != 8)
        failRead(name_, which + "floating point values of " + std::to_string(f.size) + " bytes");
      // With at most 2^24 values of 8 bytes, a field stays within 2^27 bytes, which keeps the sum
      // in recordBytes() far from overflow.
      if (counts_[i] == 0 || counts_[i] > (1u << 24))
        failRead(name_, which + "COUNT " + std::to_string(counts_[i]));
      f.count = counts_[i];
      // The first field of a name takes the slot, and a later duplicate stays in the record
      // without one. "rgba" shares the slot of "rgb", so whichever comes first wins.
      for (int s = 0; s < kSlots; ++s) {
        const bool named = f.name == slotNames[s] || (s == Rgb && f.name == "rgba");
        if (named && header.slot[s] < 0) header.slot[s] = static_cast<int>(i);
      }
      header.fields.push_back(std::move(f));
    }
    for (int a = 0; a < 3; ++a)
      if (header.slot[a] < 0)
        failRead(name_, std::string("the points have no ") + axes[a] + " field");
    // Attributes of a shape this reader does not know are passed over.
    auto one = [&](int s) {
      // Also true for a slot without a field, so the tests below ask for presence separately where
      // it matters.
      return header.slot[s] < 0 || header.fields[header.slot[s]].count == 1;
    };
    if (header.slot[Rgb] >= 0 && (header.fields[header.slot[Rgb]].size != 4 || !one(Rgb)))
      header.slot[Rgb] = -1;
    if (!one(Intensity)) header.slot[Intensity] = -1;
    // Normals count only as a whole: if one component is absent or has several values, all three
    // are given up.
    if (header.slot[NormalX] < 0 || header.slot[NormalY] < 0 || header.slot[NormalZ] < 0 ||
        !one(NormalX) || !one(NormalY) || !one(NormalZ))
      header.slot[NormalX] = header.slot[NormalY] = header.slot[NormalZ] = -1;

    // WIDTH 640 and HEIGHT 480 give 307200, which POINTS must equal if present. A missing HEIGHT
    // counts as 1, and the division finds an overflow before the product is formed.
    std::optional<std::uint64_t> area;
    if (width_) {
      const std::uint64_t h = height_.value_or(1);
      if (h != 0 && *width_ > UINT64_MAX / h) failRead(name_, "WIDTH × HEIGHT is too large");
      area = *width_ * h;
    }
    if (points_ && area && *points_ != *area)
      failRead(name_, "WIDTH × HEIGHT (" + std::to_string(*width_) + " × " +
                          std::to_string(height_.value_or(1)) + ") differs from POINTS (" +
                          std::to_string(*points_) + ")");
    if (!points_ && !area) failRead(name_, "the header gives neither POINTS nor WIDTH");
    header.points = points_ ? *points_ : *area;
    return header;
  }

  LineInput& lines_;
  const std::string& name_;
  std::vector<std::string> fieldNames_, types_;
  std::vector<std::uint64_t> sizes_, counts_;
  std::optional<std::uint64_t> width_, height_, points_;
  // The same values as kDefault in hasViewpoint(), so a header without a VIEWPOINT line counts as
  // having none.
  double viewpoint_[7] = {0, 0, 0, 1, 0, 0, 0};
};

}  // namespace

std::uint64_t Header::recordBytes() const {
  std::uint64_t total = 0;
  for (const Field& f : fields) total += f.bytes();
  return total;
}

// True unless x, y and z are all 4-byte floats. It indexes the fields by slot without a test,
// relying on check() having refused headers that lack an axis.
bool Header::wideCoordinates() const {
  for (int a = 0; a < 3; ++a)
    if (fields[slot[a]].type != 'F' || fields[slot[a]].size != 4) return true;
  return false;
}

// Compares exactly with no translation and the identity rotation, so a VIEWPOINT line that spells
// out these values counts as none.
bool Header::hasViewpoint() const {
  static const double kDefault[7] = {0, 0, 0, 1, 0, 0, 0};
  return !std::equal(viewpoint, viewpoint + 7, kDefault);
}

Header readHeader(LineInput& lines, const std::string& name) {
  return HeaderParser(lines, name).parse();
}

}  // namespace core::io::pcd
