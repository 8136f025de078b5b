#include "core/io/pcd_header.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/io/text_number.h"

namespace core::io::pcd {
namespace {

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
      if (key == "VERSION" || key == "VIEWPOINT") {
      } else if (key == "FIELDS" || key == "COLUMNS") {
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
        Header header = check(w[1]);
        lines_.release();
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

  std::uint64_t number(std::string_view word, std::string_view key) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || ptr != word.data() + word.size())
      fail(std::string(key) + " " + quoteToken(word.data(), word.data() + word.size()) +
           " is not a whole number");
    return value;
  }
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
    if (counts_.empty()) counts_.assign(n, 1);
    sameCount(counts_.size(), "COUNT");

    static const char* axes[3] = {"x", "y", "z"};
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
      if (counts_[i] == 0 || counts_[i] > (1u << 24))
        failRead(name_, which + "COUNT " + std::to_string(counts_[i]));
      f.count = counts_[i];
      for (int a = 0; a < 3; ++a)
        if (f.name == axes[a] && header.xyz[a] < 0) header.xyz[a] = static_cast<int>(i);
      header.fields.push_back(std::move(f));
    }
    for (int a = 0; a < 3; ++a)
      if (header.xyz[a] < 0)
        failRead(name_, std::string("the points have no ") + axes[a] + " field");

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
};

}  // namespace

std::uint64_t Header::recordBytes() const {
  std::uint64_t total = 0;
  for (const Field& f : fields) total += f.bytes();
  return total;
}

Header readHeader(LineInput& lines, const std::string& name) {
  return HeaderParser(lines, name).parse();
}

}  // namespace core::io::pcd
