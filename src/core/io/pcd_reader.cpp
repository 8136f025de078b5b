#include "core/io/pcd_reader.h"

#include <algorithm>
#include <cstring>

#include "core/io/lzf_stream.h"
#include "core/io/pcd_header.h"
#include "core/io/text_number.h"
#include "core/memory.h"

namespace core::io {
namespace {

using pcd::Data;
using pcd::Field;
using pcd::Header;

template <typename T>
float loadAs(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return static_cast<float>(value);
}

// PCD binary data is little-endian, as every machine this runs on.
float loadValue(const Field& f, const char* p) {
  switch (f.type) {
    case 'F':
      return f.size == 4 ? loadAs<float>(p) : loadAs<double>(p);
    case 'I':
      switch (f.size) {
        case 1:
          return loadAs<std::int8_t>(p);
        case 2:
          return loadAs<std::int16_t>(p);
        case 4:
          return loadAs<std::int32_t>(p);
        default:
          return loadAs<std::int64_t>(p);
      }
    default:
      switch (f.size) {
        case 1:
          return loadAs<std::uint8_t>(p);
        case 2:
          return loadAs<std::uint16_t>(p);
        case 4:
          return loadAs<std::uint32_t>(p);
        default:
          return loadAs<std::uint64_t>(p);
      }
  }
}

class PcdReader {
 public:
  PcdReader(ByteSource& source, const Progress& progress)
      : source_(source), in_(source, progress), lines_(in_) {}

  OpenedFile read() {
    header_ = pcd::readHeader(lines_, source_.name());
    result_.cloud.reset(new Cloud);
    switch (header_.data) {
      case Data::Ascii:
        readAscii();
        break;
      case Data::Binary:
        readBinary();
        break;
      case Data::BinaryCompressed:
        readCompressed();
        break;
    }
    Cloud& cloud = *result_.cloud;
    cloud.width = static_cast<std::uint32_t>(cloud.points.size());
    cloud.height = 1;
    cloud.is_dense = true;
    result_.pointsInFile = static_cast<std::size_t>(header_.points);
    return std::move(result_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) { failRead(source_.name(), why); }
  std::uint64_t bodyBytes() const { return source_.size() - in_.consumed(); }

  void add(float x, float y, float z) {
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z))
      result_.cloud->points.emplace_back(x, y, z);
    else
      ++result_.droppedPoints;
  }

  // ---- binary: records one after another ----
  void readBinary() {
    const std::uint64_t record = header_.recordBytes();
    if (header_.points > bodyBytes() / record)
      fail("the header announces " + std::to_string(header_.points) + " points of " +
           std::to_string(record) + " bytes, more than the " + std::to_string(bodyBytes()) +
           " bytes after it hold");
    reserveBacked(result_.cloud->points, static_cast<std::size_t>(header_.points));
    std::uint64_t offsets[3];
    for (int a = 0; a < 3; ++a) {
      offsets[a] = 0;
      for (int i = 0; i < header_.xyz[a]; ++i) offsets[a] += header_.fields[i].bytes();
    }
    const Field& fx = header_.fields[header_.xyz[0]];
    const Field& fy = header_.fields[header_.xyz[1]];
    const Field& fz = header_.fields[header_.xyz[2]];
    const bool plainFloats = fx.type == 'F' && fy.type == 'F' && fz.type == 'F' && fx.size == 4 &&
                             fy.size == 4 && fz.size == 4;
    std::uint64_t left = header_.points;
    const std::size_t perBlock =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, BlockInput::kBlock / record));
    while (left > 0) {
      const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(left, perBlock));
      const std::size_t bytes = static_cast<std::size_t>(batch * record);
      if (in_.fill(bytes) < bytes) fail("the point data is cut short");
      const char* p = in_.data();
      if (plainFloats) {
        for (std::size_t r = 0; r < batch; ++r, p += record)
          add(loadAs<float>(p + offsets[0]), loadAs<float>(p + offsets[1]),
              loadAs<float>(p + offsets[2]));
      } else {
        for (std::size_t r = 0; r < batch; ++r, p += record)
          add(loadValue(fx, p + offsets[0]), loadValue(fy, p + offsets[1]),
              loadValue(fz, p + offsets[2]));
      }
      in_.consume(bytes);
      left -= batch;
    }
    result_.trailingData = !onlyPaddingLeft(in_, false);
  }

  // ---- binary_compressed: each field's values for all points, LZF-coded ----
  void readCompressed() {
    if (in_.fill(8) < 8) fail("the compressed data is cut short");
    std::uint32_t sizes[2];
    std::memcpy(sizes, in_.data(), 8);
    in_.consume(8);
    const std::uint64_t compressed = sizes[0], decoded = sizes[1];
    if (compressed > bodyBytes())
      fail("the header announces " + std::to_string(compressed) +
           " bytes of compressed data, more than the " + std::to_string(bodyBytes()) +
           " bytes after it");
    // As the library writes it: fields named "_" (padding) are not stored.
    std::uint64_t record = 0;
    for (const Field& f : header_.fields)
      if (f.name != "_") record += f.bytes();
    if (header_.points > UINT64_MAX / record || header_.points * record != decoded)
      fail("the compressed data holds " + std::to_string(decoded) + " bytes, but " +
           std::to_string(header_.points) + " points of " + std::to_string(record) +
           " bytes need " +
           (header_.points > UINT64_MAX / record ? std::string("more")
                                                 : std::to_string(header_.points * record)));
    if (decoded > LzfStream::largestDecodedSize(compressed))
      fail("the compressed data cannot decode to the " + std::to_string(decoded) +
           " bytes it announces");

    // Where the values of x, y and z lie in the decoded data.
    struct Axis {
      const Field* field;
      std::uint64_t begin, stride;
      unsigned char partial[8];
    } axes[3];
    for (int a = 0; a < 3; ++a) {
      std::uint64_t begin = 0;
      for (int i = 0; i < header_.xyz[a]; ++i)
        if (header_.fields[i].name != "_") begin += header_.fields[i].bytes() * header_.points;
      const Field& f = header_.fields[header_.xyz[a]];
      axes[a] = {&f, begin, f.bytes(), {}};
    }
    auto& points = result_.cloud->points;
    const std::size_t count = static_cast<std::size_t>(header_.points);
    // Room for as many points as a modest compression ratio makes of the
    // bytes the file has; more than that comes only as they are decoded.
    constexpr std::uint64_t kLikelyRatio = 4;
    reserveBacked(points, static_cast<std::size_t>(
                              std::min<std::uint64_t>(count, kLikelyRatio * compressed / record)));
    LzfStream stream(in_, compressed, decoded);
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t offset;
    while (stream.next(data, size, offset)) {
      const std::uint64_t chunkEnd = offset + size;
      for (int a = 0; a < 3; ++a) {
        Axis& axis = axes[a];
        const std::uint64_t axisEnd = axis.begin + axis.stride * header_.points;
        std::uint64_t pos = std::max(offset, axis.begin);
        const std::uint64_t end = std::min(chunkEnd, axisEnd);
        if (pos >= end) continue;
        // Points come into being as their first coordinate is decoded.
        const std::size_t last = static_cast<std::size_t>((end - 1 - axis.begin) / axis.stride);
        if (points.size() <= last) points.resize(std::min(count, last + 1));
        std::size_t i = static_cast<std::size_t>((pos - axis.begin) / axis.stride);
        const unsigned width = axis.field->size;
        while (pos < end) {
          const std::uint64_t within = pos - axis.begin - i * axis.stride;
          if (within >= width) {  // further values of a field with COUNT above 1
            pos = axis.begin + (i + 1) * axis.stride;
            ++i;
            continue;
          }
          const std::size_t take =
              static_cast<std::size_t>(std::min<std::uint64_t>(width - within, end - pos));
          std::memcpy(axis.partial + within, data + (pos - offset), take);
          pos += take;
          if (within + take == width) {
            points[i].data[a] = loadValue(*axis.field, reinterpret_cast<const char*>(axis.partial));
          }
        }
      }
    }
    if (points.size() != count) fail("the compressed data is cut short");
    auto finite = std::remove_if(points.begin(), points.end(),
                                 [](const pcl::PointXYZ& p) { return !isFinitePoint(p); });
    result_.droppedPoints = static_cast<std::size_t>(points.end() - finite);
    points.erase(finite, points.end());
    result_.trailingData = !onlyPaddingLeft(in_, false);
  }

  // ---- ascii: a line per point ----
  void readAscii() {
    std::uint64_t values = 0;
    std::uint64_t column[3];
    for (std::size_t i = 0; i < header_.fields.size(); ++i) {
      for (int a = 0; a < 3; ++a)
        if (header_.xyz[a] == static_cast<int>(i)) column[a] = values;
      values += header_.fields[i].count;
    }
    const std::uint64_t shortest = 2 * values;  // a digit and a separator each
    if (header_.points > bodyBytes() / shortest)
      fail("the header announces " + std::to_string(header_.points) + " points of " +
           std::to_string(values) + " values, more than the " + std::to_string(bodyBytes()) +
           " bytes after it can hold");
    reserveBacked(result_.cloud->points, static_cast<std::size_t>(header_.points));
    const std::uint64_t lastNeeded = std::max({column[0], column[1], column[2]});

    std::string_view line;
    std::uint64_t read = 0;
    while (read < header_.points) {
      if (!lines_.next(line))
        fail("the file ends after " + std::to_string(read) + " of " +
             std::to_string(header_.points) + " points");
      const char* p = line.data();
      const char* end = p + line.size();
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      if (p == end) continue;
      float xyz[3] = {0, 0, 0};
      std::uint64_t k = 0;
      for (; p < end && k <= lastNeeded; ++k) {
        const char* tokenEnd = p;
        while (tokenEnd < end && *tokenEnd != ' ' && *tokenEnd != '\t') ++tokenEnd;
        for (int a = 0; a < 3; ++a) {
          if (column[a] != k) continue;
          if (!parseFloatToken(p, tokenEnd, xyz[a]))
            failReadLine(source_.name(), lines_.number(),
                         quoteToken(p, tokenEnd) + " is not a number");
        }
        p = tokenEnd;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
      }
      for (; p < end; ++k) {  // count the rest of the values
        while (p < end && *p != ' ' && *p != '\t') ++p;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
      }
      if (k < values)
        failReadLine(source_.name(), lines_.number(),
                     "the line has " + std::to_string(k) + " values, the header declares " +
                         std::to_string(values));
      add(xyz[0], xyz[1], xyz[2]);
      ++read;
    }
    lines_.release();
    result_.trailingData = !onlyPaddingLeft(in_, true);
  }

  ByteSource& source_;
  BlockInput in_;
  LineInput lines_;
  Header header_;
  OpenedFile result_;
};

}  // namespace

OpenedFile readPcdCloud(ByteSource& source, const Progress& progress) {
  return PcdReader(source, progress).read();
}

}  // namespace core::io
