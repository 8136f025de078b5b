#include "core/ply_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {
namespace {

enum class Format { Ascii, BinaryLittle, BinaryBig };
enum class Scalar { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

struct Property {
  std::string name;
  Scalar type = Scalar::Float32;
  bool isList = false;
  Scalar countType = Scalar::UInt8;
};

struct Element {
  std::string name;
  std::uint64_t count = 0;
  std::vector<Property> properties;
};

struct Header {
  Format format = Format::Ascii;
  std::vector<Element> elements;
  std::size_t bodyOffset = 0;
};

class ReadFailure {
 public:
  explicit ReadFailure(std::string path) : path_(std::move(path)) {}
  [[noreturn]] void operator()(const std::string& why) const {
    throw Error(Error::Kind::Input, "Cannot read \"" + path_ + "\": " + why);
  }

 private:
  std::string path_;
};

std::size_t scalarSize(Scalar s) {
  switch (s) {
    case Scalar::Int8:
    case Scalar::UInt8:
      return 1;
    case Scalar::Int16:
    case Scalar::UInt16:
      return 2;
    case Scalar::Int32:
    case Scalar::UInt32:
    case Scalar::Float32:
      return 4;
    case Scalar::Float64:
      return 8;
  }
  return 0;
}

bool parseScalarName(std::string_view name, Scalar& out) {
  static const struct {
    const char* name;
    Scalar type;
  } table[] = {
      {"char", Scalar::Int8},      {"int8", Scalar::Int8},       {"uchar", Scalar::UInt8},
      {"uint8", Scalar::UInt8},    {"short", Scalar::Int16},     {"int16", Scalar::Int16},
      {"ushort", Scalar::UInt16},  {"uint16", Scalar::UInt16},   {"int", Scalar::Int32},
      {"int32", Scalar::Int32},    {"uint", Scalar::UInt32},     {"uint32", Scalar::UInt32},
      {"float", Scalar::Float32},  {"float32", Scalar::Float32}, {"double", Scalar::Float64},
      {"float64", Scalar::Float64}};
  for (const auto& entry : table) {
    if (name == entry.name) {
      out = entry.type;
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::string readWholeFile(const std::string& path, const ReadFailure& fail) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) fail(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) fail("it is not a regular file");
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) fail(std::strerror(errno));
  std::string data;
  data.resize(static_cast<std::size_t>(info.st_size));
  std::size_t got = data.empty() ? 0 : std::fread(&data[0], 1, data.size(), file.get());
  if (got != data.size()) fail("the file could not be read to its end");
  return data;
}

Header parseHeader(std::string_view data, const ReadFailure& fail) {
  Header header;
  std::size_t pos = 0;
  bool sawFormat = false;
  bool first = true;
  for (;;) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) fail("the header has no end_header line");
    std::string_view line = data.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = splitWords(line);
    if (first) {
      if (words.size() != 1 || words[0] != "ply") fail("it is not a PLY file");
      first = false;
      continue;
    }
    if (words.empty()) continue;
    const std::string_view key = words[0];
    if (key == "end_header") break;
    if (key == "comment" || key == "obj_info") continue;
    if (key == "format") {
      if (words.size() != 3 || words[2] != "1.0") fail("bad format line");
      if (words[1] == "ascii")
        header.format = Format::Ascii;
      else if (words[1] == "binary_little_endian")
        header.format = Format::BinaryLittle;
      else if (words[1] == "binary_big_endian")
        header.format = Format::BinaryBig;
      else
        fail("unknown format \"" + std::string(words[1]) + "\"");
      sawFormat = true;
    } else if (key == "element") {
      if (words.size() != 3) fail("bad element line");
      Element element;
      element.name = std::string(words[1]);
      auto [ptr, ec] =
          std::from_chars(words[2].data(), words[2].data() + words[2].size(), element.count);
      if (ec != std::errc() || ptr != words[2].data() + words[2].size())
        fail("bad element count \"" + std::string(words[2]) + "\"");
      header.elements.push_back(std::move(element));
    } else if (key == "property") {
      if (header.elements.empty()) fail("a property comes before any element");
      Property property;
      if (words.size() == 5 && words[1] == "list") {
        property.isList = true;
        if (!parseScalarName(words[2], property.countType) ||
            !parseScalarName(words[3], property.type))
          fail("unknown property type in \"" + std::string(line) + "\"");
        if (property.countType == Scalar::Float32 || property.countType == Scalar::Float64)
          fail("a list count must be an integer type");
        property.name = std::string(words[4]);
      } else if (words.size() == 3) {
        if (!parseScalarName(words[1], property.type))
          fail("unknown property type \"" + std::string(words[1]) + "\"");
        property.name = std::string(words[2]);
      } else {
        fail("bad property line \"" + std::string(line) + "\"");
      }
      header.elements.back().properties.push_back(std::move(property));
    } else {
      fail("unknown header line \"" + std::string(line) + "\"");
    }
  }
  if (!sawFormat) fail("the header has no format line");
  header.bodyOffset = pos;
  return header;
}

// The fewest bytes one record of the element can take in the body.
std::uint64_t minimumRecordBytes(const Element& element, Format format) {
  std::uint64_t bytes = 0;
  for (const Property& p : element.properties) {
    if (format == Format::Ascii)
      bytes += 2;  // a digit and a separator
    else
      bytes += scalarSize(p.isList ? p.countType : p.type);
  }
  return bytes;
}

void checkCountsAgainstSize(const Header& header, std::size_t bodySize, const ReadFailure& fail) {
  std::uint64_t needed = 0;
  for (const Element& element : header.elements) {
    std::uint64_t perRecord = minimumRecordBytes(element, header.format);
    if (perRecord == 0) continue;
    if (element.count > (bodySize - std::min<std::uint64_t>(needed, bodySize)) / perRecord)
      fail("the header declares " + std::to_string(element.count) + " " + element.name +
           " entries, more than the file holds (truncated or damaged file)");
    needed += element.count * perRecord;
  }
}

template <typename T>
T loadRaw(const char* p, bool swap) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (swap) std::reverse(bytes, bytes + sizeof(T));
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

double loadScalar(Scalar type, const char* p, bool swap) {
  switch (type) {
    case Scalar::Int8:
      return loadRaw<std::int8_t>(p, swap);
    case Scalar::UInt8:
      return loadRaw<std::uint8_t>(p, swap);
    case Scalar::Int16:
      return loadRaw<std::int16_t>(p, swap);
    case Scalar::UInt16:
      return loadRaw<std::uint16_t>(p, swap);
    case Scalar::Int32:
      return loadRaw<std::int32_t>(p, swap);
    case Scalar::UInt32:
      return loadRaw<std::uint32_t>(p, swap);
    case Scalar::Float32:
      return loadRaw<float>(p, swap);
    case Scalar::Float64:
      return loadRaw<double>(p, swap);
  }
  return 0;
}

// Coordinates stored as float are taken bit for bit; wider types are
// rounded to float once.
float loadCoordinate(Scalar type, const char* p, bool swap) {
  if (type == Scalar::Float32) return loadRaw<float>(p, swap);
  return static_cast<float>(loadScalar(type, p, swap));
}

struct VertexLayout {
  int xyz[3] = {-1, -1, -1};  // property indices of x, y and z
  bool hasList = false;
};

VertexLayout vertexLayout(const Element& vertex, const ReadFailure& fail) {
  VertexLayout layout;
  static const char* names[3] = {"x", "y", "z"};
  for (std::size_t i = 0; i < vertex.properties.size(); ++i) {
    const Property& p = vertex.properties[i];
    layout.hasList |= p.isList;
    for (int axis = 0; axis < 3; ++axis) {
      if (p.name == names[axis]) {
        if (p.isList) fail(std::string("the vertex property ") + names[axis] + " is a list");
        if (layout.xyz[axis] < 0) layout.xyz[axis] = static_cast<int>(i);
      }
    }
  }
  for (int axis = 0; axis < 3; ++axis)
    if (layout.xyz[axis] < 0)
      fail(std::string("the vertices have no ") + names[axis] + " coordinate");
  return layout;
}

class PointSink {
 public:
  PointSink(Cloud& cloud, std::size_t expected) : cloud_(cloud) { cloud_.points.reserve(expected); }
  void add(float x, float y, float z) {
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z))
      cloud_.points.emplace_back(x, y, z);
    else
      ++dropped_;
  }
  std::size_t dropped() const { return dropped_; }

 private:
  Cloud& cloud_;
  std::size_t dropped_ = 0;
};

// ---- binary bodies ----

class BinaryBody {
 public:
  BinaryBody(std::string_view data, std::size_t offset, bool swap, const ReadFailure& fail)
      : data_(data), pos_(offset), swap_(swap), fail_(fail) {}

  void skipElement(const Element& element) {
    bool fixed = std::none_of(element.properties.begin(), element.properties.end(),
                              [](const Property& p) { return p.isList; });
    if (fixed) {
      std::uint64_t size = 0;
      for (const Property& p : element.properties) size += scalarSize(p.type);
      need(size * element.count, element.name);  // bounded by the size check
      pos_ += size * element.count;
      return;
    }
    for (std::uint64_t r = 0; r < element.count; ++r) skipRecord(element);
  }

  void readVertices(const Element& vertex, const VertexLayout& layout, PointSink& sink) {
    const auto& props = vertex.properties;
    if (!layout.hasList) {
      std::vector<std::size_t> offsets(props.size());
      std::size_t stride = 0;
      for (std::size_t i = 0; i < props.size(); ++i) {
        offsets[i] = stride;
        stride += scalarSize(props[i].type);
      }
      need(stride * vertex.count, vertex.name);
      const Scalar tx = props[layout.xyz[0]].type, ty = props[layout.xyz[1]].type,
                   tz = props[layout.xyz[2]].type;
      const std::size_t ox = offsets[layout.xyz[0]], oy = offsets[layout.xyz[1]],
                        oz = offsets[layout.xyz[2]];
      const char* record = data_.data() + pos_;
      for (std::uint64_t r = 0; r < vertex.count; ++r, record += stride)
        sink.add(loadCoordinate(tx, record + ox, swap_), loadCoordinate(ty, record + oy, swap_),
                 loadCoordinate(tz, record + oz, swap_));
      pos_ += stride * vertex.count;
      return;
    }
    for (std::uint64_t r = 0; r < vertex.count; ++r) {
      float xyz[3] = {0, 0, 0};
      for (std::size_t i = 0; i < props.size(); ++i) {
        const Property& p = props[i];
        if (p.isList) {
          skipList(p, vertex.name);
          continue;
        }
        need(scalarSize(p.type), vertex.name);
        for (int axis = 0; axis < 3; ++axis)
          if (layout.xyz[axis] == static_cast<int>(i))
            xyz[axis] = loadCoordinate(p.type, data_.data() + pos_, swap_);
        pos_ += scalarSize(p.type);
      }
      sink.add(xyz[0], xyz[1], xyz[2]);
    }
  }

 private:
  void need(std::uint64_t bytes, const std::string& element) {
    if (bytes > data_.size() - pos_) fail_("the " + element + " data is truncated");
  }
  void skipList(const Property& p, const std::string& element) {
    need(scalarSize(p.countType), element);
    double count = loadScalar(p.countType, data_.data() + pos_, swap_);
    if (count < 0) fail_("a negative list length in the " + element + " data");
    pos_ += scalarSize(p.countType);
    std::uint64_t bytes = static_cast<std::uint64_t>(count) * scalarSize(p.type);
    need(bytes, element);
    pos_ += bytes;
  }
  void skipRecord(const Element& element) {
    for (const Property& p : element.properties) {
      if (p.isList) {
        skipList(p, element.name);
      } else {
        need(scalarSize(p.type), element.name);
        pos_ += scalarSize(p.type);
      }
    }
  }

  std::string_view data_;
  std::size_t pos_;
  bool swap_;
  const ReadFailure& fail_;
};

// ---- ASCII bodies ----

class AsciiBody {
 public:
  AsciiBody(std::string_view data, std::size_t offset, const ReadFailure& fail)
      : data_(data), pos_(offset), fail_(fail) {}

  // Elements other than the vertices are skipped a line per record.
  void skipElement(const Element& element) {
    for (std::uint64_t r = 0; r < element.count; ++r) {
      skipBlankLines();
      if (pos_ >= data_.size()) fail_("the " + element.name + " data is truncated");
      skipLine();
    }
  }

  void readVertices(const Element& vertex, const VertexLayout& layout, PointSink& sink) {
    const auto& props = vertex.properties;
    for (std::uint64_t r = 0; r < vertex.count; ++r) {
      float xyz[3] = {0, 0, 0};
      for (std::size_t i = 0; i < props.size(); ++i) {
        const Property& p = props[i];
        if (p.isList) {
          double count = number(vertex, r);
          if (!(count >= 0) || count != static_cast<double>(static_cast<std::uint64_t>(count)))
            fail_("a bad list length in vertex " + std::to_string(r));
          for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(count); ++k) token(vertex, r);
          continue;
        }
        int axis = -1;
        for (int a = 0; a < 3; ++a)
          if (layout.xyz[a] == static_cast<int>(i)) axis = a;
        if (axis < 0) {
          token(vertex, r);
        } else if (p.type == Scalar::Float32) {
          xyz[axis] = parse<float>(token(vertex, r), r);
        } else {
          xyz[axis] = static_cast<float>(parse<double>(token(vertex, r), r));
        }
      }
      sink.add(xyz[0], xyz[1], xyz[2]);
    }
    if (vertex.count > 0) skipLine();
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  void skipLine() {
    std::size_t end = data_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? data_.size() : end + 1;
  }
  void skipBlankLines() {
    while (pos_ < data_.size() && isSpace(data_[pos_])) ++pos_;
  }
  std::string_view token(const Element& element, std::uint64_t record) {
    while (pos_ < data_.size() && isSpace(data_[pos_])) ++pos_;
    std::size_t start = pos_;
    while (pos_ < data_.size() && !isSpace(data_[pos_])) ++pos_;
    if (pos_ == start)
      fail_("the " + element.name + " data is truncated at entry " + std::to_string(record));
    return data_.substr(start, pos_ - start);
  }
  double number(const Element& element, std::uint64_t record) {
    return parse<double>(token(element, record), record);
  }
  template <typename T>
  T parse(std::string_view text, std::uint64_t record) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    T value{};
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ptr != last || (ec != std::errc() && ec != std::errc::result_out_of_range))
      fail_("\"" + std::string(text) + "\" in vertex " + std::to_string(record) +
            " is not a number");
    if (ec == std::errc::result_out_of_range) value = parseOutOfRange<T>(text);
    return value;
  }
  // from_chars leaves the value alone when it overflows or underflows; fall
  // back to strtod, which rounds such values to infinity or zero.
  template <typename T>
  static T parseOutOfRange(std::string_view text) {
    std::string copy(text);
    return static_cast<T>(std::strtod(copy.c_str(), nullptr));
  }

  std::string_view data_;
  std::size_t pos_;
  const ReadFailure& fail_;
};

bool hasFaceLine(std::string_view data) {
  static constexpr std::string_view kFace = "element face ";
  if (data.substr(0, kFace.size()) == kFace) return true;
  return data.find("\nelement face ") != std::string_view::npos;
}

}  // namespace

bool hasPlyExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".ply";
}

PlyCloud readPlyCloud(const std::string& path) {
  ReadFailure fail(path);
  const std::string data = readWholeFile(path, fail);
  if (data.empty()) fail("the file is empty");
  const Header header = parseHeader(data, fail);
  checkCountsAgainstSize(header, data.size() - header.bodyOffset, fail);

  auto vertex = std::find_if(header.elements.begin(), header.elements.end(),
                             [](const Element& e) { return e.name == "vertex"; });
  if (vertex == header.elements.end()) fail("the file has no vertex element");
  const VertexLayout layout = vertexLayout(*vertex, fail);

  PlyCloud result;
  result.cloud.reset(new Cloud);
  result.verticesInFile = static_cast<std::size_t>(vertex->count);
  PointSink sink(*result.cloud, result.verticesInFile);

  if (header.format == Format::Ascii) {
    AsciiBody body(data, header.bodyOffset, fail);
    for (const Element& element : header.elements) {
      if (&element == &*vertex)
        body.readVertices(element, layout, sink);
      else
        body.skipElement(element);
    }
  } else {
    const bool hostLittle = [] {
      const std::uint16_t probe = 1;
      unsigned char first;
      std::memcpy(&first, &probe, 1);
      return first == 1;
    }();
    const bool swap = (header.format == Format::BinaryLittle) != hostLittle;
    BinaryBody body(data, header.bodyOffset, swap, fail);
    for (const Element& element : header.elements) {
      if (&element == &*vertex)
        body.readVertices(element, layout, sink);
      else
        body.skipElement(element);
    }
  }

  Cloud& cloud = *result.cloud;
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  cloud.is_dense = true;
  result.droppedPoints = sink.dropped();
  result.declaresFaces = hasFaceLine(data);
  return result;
}

}  // namespace core
