/*
 * Turns the header and the point records of a LAS file into an OpenedFile. readLasCloud builds a
 * LasReader for one call; its read() looks at the header without consuming it, tests its fields
 * against the file size and the format table, then skips to the point data and decodes it in
 * batches of whole records. Each record gives a position in double, which the CoordinateShift
 * turns into floats, and the attributes are added in step with the points so that both share their
 * indices. A failed test ends in fail(), which does not return.
 */
#include "core/io/las_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/io/scan_attributes.h"
#include "core/memory.h"

namespace core::io {

// The extern declaration in the header gives this const pointer external linkage, so it has to
// stay outside the unnamed namespace.
const char* const kLazRefusal =
    "it is a compressed LAZ file, which cannot be read here; decompress it to an "
    "uncompressed LAS file first";

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "LAS data is little-endian, read here as the machine's own bytes");

// Where the fields of the public header block lie.
constexpr std::size_t kVersionMajor = 24, kVersionMinor = 25, kHeaderSize = 94, kPointOffset = 96,
                      kPointFormat = 104, kRecordLength = 105, kLegacyCount = 107, kScale = 131,
                      kOffset = 155, kCount64 = 247;
constexpr std::size_t kSmallestHeader = 227;  // versions 1.0 to 1.2
constexpr std::size_t kHeader14 = 375;        // version 1.4, with the 64-bit count

// In format 2 the colour starts at byte 20 and takes three 16-bit values: 20 + 6 = 26, the length
// of the record.
struct PointFormat {
  std::size_t length;  // bytes of a record at least
  int rgb;             // where the colour is, -1 without one
};
// Formats 0 to 10: x, y, z and the intensity lead every record.
constexpr PointFormat kFormats[] = {{20, -1}, {28, -1}, {26, 20}, {34, 28}, {57, -1}, {63, 28},
                                    {30, -1}, {36, 30}, {38, 30}, {59, -1}, {67, 30}};

// Copies the bytes out because fields can lie unaligned, such as the record length at byte 105;
// reading through a cast pointer would be undefined behaviour there.
template <typename T>
T load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

class LasReader {
 public:
  LasReader(ByteSource& source, const Progress& progress)
      : source_(source), in_(source, progress) {}

  OpenedFile read() {
    const std::uint64_t size = source_.size();
    // Asks for the longest header, though a file of an older version may be shorter: `have` tells
    // how much came, and the tests below go by it.
    const std::size_t have = in_.fill(kHeader14);
    const char* h = in_.data();
    if (have < 4 || std::memcmp(h, "LASF", 4) != 0)
      fail("not a LAS file (it does not begin with \"LASF\")");
    if (have < kSmallestHeader)
      fail("the file ends inside its header (" + std::to_string(have) + " of " +
           std::to_string(kSmallestHeader) + " bytes)");
    const int major = static_cast<unsigned char>(h[kVersionMajor]);
    const int minor = static_cast<unsigned char>(h[kVersionMinor]);
    if (major != 1) fail("LAS version " + std::to_string(major) + "." + std::to_string(minor));
    const unsigned char formatByte = static_cast<unsigned char>(h[kPointFormat]);
    // The two top bits mark compression: 0x83 is format 3 compressed and is refused, while 0x03
    // passes.
    if (formatByte & 0xC0) fail(kLazRefusal);
    const unsigned format = formatByte & 0x3F;
    if (format > 10) fail("point data format " + std::to_string(format) + " is not known");

    const std::uint64_t headerSize = load<std::uint16_t>(h + kHeaderSize);
    const std::uint64_t pointOffset = load<std::uint32_t>(h + kPointOffset);
    const std::uint64_t recordLength = load<std::uint16_t>(h + kRecordLength);
    if (headerSize < kSmallestHeader || headerSize > size)
      fail("the header size " + std::to_string(headerSize) + " is not within the file");
    // Past this test, size - pointOffset cannot wrap around when the body is measured below.
    if (pointOffset < headerSize || pointOffset > size)
      fail("the point data begins at byte " + std::to_string(pointOffset) +
           ", not within the file after its header");
    const PointFormat& layout = kFormats[format];
    // The shortest format has 20 bytes, so from here on recordLength is no zero divisor and the
    // fields read from a record lie inside it.
    if (recordLength < layout.length)
      fail("point records of " + std::to_string(recordLength) + " bytes, but format " +
           std::to_string(format) + " needs " + std::to_string(layout.length));
    std::uint64_t count = load<std::uint32_t>(h + kLegacyCount);
    if (count == 0 && minor >= 4 && headerSize >= kHeader14 && have >= kHeader14)
      count = load<std::uint64_t>(h + kCount64);
    const std::uint64_t body = size - pointOffset;
    // Divides because count * recordLength could overflow with a 64-bit count. With 100 bytes of
    // body and records of 28 bytes three fit, so a count of 4 is refused.
    if (count > body / recordLength)
      fail("the header announces " + std::to_string(count) + " points of " +
           std::to_string(recordLength) + " bytes, more than the " + std::to_string(body) +
           " bytes after its start hold");
    double scale[3], offset[3];
    for (int a = 0; a < 3; ++a) {
      scale[a] = load<double>(h + kScale + 8 * a);
      offset[a] = load<double>(h + kOffset + 8 * a);
      if (!std::isfinite(scale[a]) || scale[a] == 0 || !std::isfinite(offset[a]))
        fail("the header's scale and offset of the coordinates are no usable numbers");
    }

    // Nothing has been consumed yet, so this counts from the start of the file. The header values
    // are all copied by now; h must not be used after it.
    if (!in_.skip(pointOffset)) fail("the point data begins past the end of the file");
    OpenedFile result;
    result.cloud.reset(new Cloud);
    result.pointsInFile = static_cast<std::size_t>(count);
    auto& points = result.cloud->points;
    reserveBacked(points, static_cast<std::size_t>(count));
    AttributeLists attributes(layout.rgb >= 0, ColourRange::BytesOrWords, true, false);
    attributes.reserve(static_cast<std::size_t>(count));

    CoordinateShift shift;
    const std::size_t record = static_cast<std::size_t>(recordLength);
    // A batch holds whole records, so none is split between two fills; a record longer than a
    // block still gets a batch of one.
    const std::size_t perBlock = std::max<std::size_t>(1, BlockInput::kBlock / record);
    std::uint64_t left = count;
    while (left > 0) {
      const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(left, perBlock));
      const std::size_t bytes = batch * record;
      if (in_.fill(bytes) < bytes) fail("the point data is cut short");
      const char* p = in_.data();
      for (std::size_t r = 0; r < batch; ++r, p += record) {
        double position[3];
        for (int a = 0; a < 3; ++a)
          position[a] = load<std::int32_t>(p + 4 * a) * scale[a] + offset[a];
        // Decided once, by the first record, so that all points share one shift.
        if (!shift.decided()) shift.fix(offsetFor(position, offset));
        float xyz[3];
        shift.place(position, xyz);
        // Finite scales and offsets can still give a value too large for a float. Leaving before
        // the attributes are added keeps their lists aligned with the points.
        if (!(std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]))) {
          ++result.droppedPoints;
          continue;
        }
        points.emplace_back(xyz[0], xyz[1], xyz[2]);
        attributes.intensity(load<std::uint16_t>(p + 12));
        if (layout.rgb >= 0)
          attributes.colour(load<std::uint16_t>(p + layout.rgb),
                            load<std::uint16_t>(p + layout.rgb + 2),
                            load<std::uint16_t>(p + layout.rgb + 4));
      }
      // p points into the input's buffer, so the bytes are given up only after the whole batch is
      // decoded.
      in_.consume(bytes);
      left -= batch;
    }
    Cloud& cloud = *result.cloud;
    cloud.width = static_cast<std::uint32_t>(points.size());
    cloud.height = 1;
    cloud.is_dense = true;
    attributes.moveInto(result.attributes);
    result.attributes.offset = shift.offset();
    return result;
  }

 private:
  [[noreturn]] void fail(const std::string& why) { failRead(source_.name(), why); }

  // The header's offset, rounded, for each axis whose first coordinate lies
  // near it; the first point's own rounding for an axis that does not.
  static Eigen::Vector3d offsetFor(const double first[3], const double header[3]) {
    Eigen::Vector3d out;
    for (int a = 0; a < 3; ++a) {
      // A header offset of 500000.4 gives the whole number 500000, and the distance to the first
      // point is measured from that.
      const double rounded = std::round(header[a]);
      out[a] = std::abs(first[a] - rounded) <= CoordinateShift::kFar
                   ? rounded
                   : CoordinateShift::axisOffset(first[a]);
    }
    return out;
  }

  ByteSource& source_;
  BlockInput in_;
};

}  // namespace

OpenedFile readLasCloud(ByteSource& source, const Progress& progress) {
  return LasReader(source, progress).read();
}

}  // namespace core::io
