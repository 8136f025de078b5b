/*
 * Turns the body of a PCD file, as text, plain binary or LZF-compressed columns, into a point
 * cloud with optional colours, intensities and normals. The header is read first and says which
 * field feeds which slot; its DATA kind then selects one of three body readers. A point with a
 * non-finite coordinate is counted as dropped and leaves no entry in the cloud or the attribute
 * lists, so the two stay index for index in step. The body readers also settle the coordinate
 * offset, which is why the offset and the scanner position are written to the result only after
 * the body has been read.
 */
#include "core/io/pcd_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/io/lzf_stream.h"
#include "core/io/pcd_header.h"
#include "core/io/pcd_values.h"
#include "core/io/scan_attributes.h"
#include "core/io/text_number.h"
#include "core/memory.h"

namespace core::io {
namespace {

using pcd::Data;
using pcd::Field;
using pcd::Header;
using pcd::loadAs;
using pcd::loadDouble;
using pcd::loadPacked;
using pcd::loadValue;

// Good for one file and one call of read(), which moves the result out. The header, the text lines
// and the binary blocks are taken from the same in_, so each stage starts where the one before
// stopped consuming.
class PcdReader {
 public:
  PcdReader(ByteSource& source, const Progress& progress)
      : source_(source), in_(source, progress), lines_(in_) {}

  OpenedFile read() {
    header_ = pcd::readHeader(lines_, source_.name());
    result_.cloud.reset(new Cloud);
    const bool rgb = header_.slot[pcd::Rgb] >= 0, intensity = header_.slot[pcd::Intensity] >= 0,
               normals = header_.slot[pcd::NormalX] >= 0;
    attributes_.emplace(rgb, ColourRange::Bytes, intensity, normals);
    // Without 8-byte coordinates the offset is settled as zero before the first point; otherwise
    // it comes from the data while the body is read.
    if (!header_.wideCoordinates()) shift_.fix(Eigen::Vector3d::Zero());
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
    // The width is the number of points kept, which is below the header's count when points were
    // dropped; pointsInFile keeps the announced number. The cloud is dense because non-finite
    // points were left out.
    cloud.width = static_cast<std::uint32_t>(cloud.points.size());
    cloud.height = 1;
    cloud.is_dense = true;
    result_.pointsInFile = static_cast<std::size_t>(header_.points);
    attributes_->moveInto(result_.attributes);
    result_.attributes.offset = shift_.offset();
    // The scanner position has to be in the same shifted frame as the points, hence the same
    // offset is subtracted.
    if (header_.hasViewpoint())
      result_.attributes.scanners.push_back(
          Eigen::Vector3d(header_.viewpoint[0], header_.viewpoint[1], header_.viewpoint[2]) -
          shift_.offset());
    return std::move(result_);
  }

 private:
  [[noreturn]] void fail(const std::string& why) { failRead(source_.name(), why); }
  // The result shrinks as the body is consumed, so the size checks call it before the point data
  // is taken. In the compressed layout the two leading sizes are already consumed and do not
  // count.
  std::uint64_t bodyBytes() const { return source_.size() - in_.consumed(); }

  // The short way for clouds without attributes and without a shift: there are no lists to keep in
  // step, so only the point is stored or counted.
  void add(float x, float y, float z) {
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z))
      result_.cloud->points.emplace_back(x, y, z);
    else
      ++result_.droppedPoints;
  }
  // A point of any layout: its values by slot (a colour as its packed bits).
  void addRecord(const double v[pcd::kSlots]) {
    float xyz[3];
    shift_.place(v, xyz);
    // The test is on the shifted floats, the values that would be stored. Returning before a list
    // has grown keeps attribute entry n with point n.
    if (!(std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]))) {
      ++result_.droppedPoints;
      return;
    }
    result_.cloud->points.emplace_back(xyz[0], xyz[1], xyz[2]);
    AttributeLists& a = *attributes_;
    // The colour's 32 bits travel as a whole number in a double, which holds them exactly, so the
    // cast back loses nothing.
    if (a.hasColours()) {
      const Rgb c = unpackRgb(static_cast<std::uint32_t>(v[pcd::Rgb]));
      a.colour(c.r, c.g, c.b);
    }
    if (a.hasIntensities()) a.intensity(static_cast<float>(v[pcd::Intensity]));
    if (a.hasNormals())
      a.normal(static_cast<float>(v[pcd::NormalX]), static_cast<float>(v[pcd::NormalY]),
               static_cast<float>(v[pcd::NormalZ]));
  }
  // True when add() is enough: no offset to subtract and no attribute to carry along.
  bool plain() const { return !header_.wideCoordinates() && !header_.hasAttributes(); }

  // ---- binary: records one after another ----
  void readBinary() {
    const std::uint64_t record = header_.recordBytes();
    // Dividing the body size avoids the overflow that points times record could have. With 1000
    // bytes left and 16-byte records, 62 points pass and 63 fail.
    if (header_.points > bodyBytes() / record)
      fail("the header announces " + std::to_string(header_.points) + " points of " +
           std::to_string(record) + " bytes, more than the " + std::to_string(bodyBytes()) +
           " bytes after it hold");
    reserveBacked(result_.cloud->points, static_cast<std::size_t>(header_.points));
    std::uint64_t offsets[pcd::kSlots] = {};
    // A field starts after the bytes of the fields before it: with x, y, z and rgb of 4 bytes
    // each, rgb is at 12. For an absent slot (-1) the loop does not run and the offset stays an
    // unused 0.
    for (int s = 0; s < pcd::kSlots; ++s)
      for (int i = 0; i < header_.slot[s]; ++i) offsets[s] += header_.fields[i].bytes();
    // The coordinate slots index the fields directly, so the header must have x, y and z; a -1
    // here would read outside the vector.
    const Field& fx = header_.fields[header_.slot[0]];
    const Field& fy = header_.fields[header_.slot[1]];
    const Field& fz = header_.fields[header_.slot[2]];
    // The usual layout gets its own loop below, which spares the switch on type and size for each
    // value.
    const bool plainFloats = fx.type == 'F' && fy.type == 'F' && fz.type == 'F' && fx.size == 4 &&
                             fy.size == 4 && fz.size == 4;
    const bool plain = this->plain();
    std::uint64_t left = header_.points;
    // Batches hold whole records, so none is split between two fills: a 100-byte block with
    // 32-byte records would give 3. The minimum of 1 covers a record larger than a block.
    const std::size_t perBlock =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, BlockInput::kBlock / record));
    // Slots without a field are skipped in the loop and keep this zero.
    double values[pcd::kSlots] = {};
    while (left > 0) {
      const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(left, perBlock));
      const std::size_t bytes = static_cast<std::size_t>(batch * record);
      if (in_.fill(bytes) < bytes) fail("the point data is cut short");
      const char* p = in_.data();
      if (plain && plainFloats) {
        for (std::size_t r = 0; r < batch; ++r, p += record)
          add(loadAs<float>(p + offsets[0]), loadAs<float>(p + offsets[1]),
              loadAs<float>(p + offsets[2]));
      } else if (plain) {
        for (std::size_t r = 0; r < batch; ++r, p += record)
          add(loadValue(fx, p + offsets[0]), loadValue(fy, p + offsets[1]),
              loadValue(fz, p + offsets[2]));
      } else {
        for (std::size_t r = 0; r < batch; ++r, p += record) {
          for (int s = 0; s < pcd::kSlots; ++s) {
            if (header_.slot[s] < 0) continue;
            // A colour is taken as raw bits even from a float field; converting it by value would
            // destroy the packed channels.
            values[s] = s == pcd::Rgb ? loadPacked(p + offsets[s])
                                      : loadDouble(header_.fields[header_.slot[s]], p + offsets[s]);
          }
          addRecord(values);
        }
      }
      // Consumed only after the batch is decoded, because p points into the input's buffer.
      in_.consume(bytes);
      left -= batch;
    }
    result_.trailingData = !onlyPaddingLeft(in_, false);
  }

  // ---- binary_compressed: each field's values for all points, LZF-coded ----
  void readCompressed() {
    // The body opens with two 32-bit numbers, the compressed size and the decoded size.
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
    // The overflow test comes first, so the product is formed only when it fits in 64 bits. The
    // sizes must agree exactly: 1000 points of 16 bytes need 16000.
    if (header_.points > UINT64_MAX / record || header_.points * record != decoded)
      fail("the compressed data holds " + std::to_string(decoded) + " bytes, but " +
           std::to_string(header_.points) + " points of " + std::to_string(record) +
           " bytes need " +
           (header_.points > UINT64_MAX / record ? std::string("more")
                                                 : std::to_string(header_.points * record)));
    // An announced size beyond what this many compressed bytes can yield is refused before memory
    // is reserved for points.
    if (decoded > LzfStream::largestDecodedSize(compressed))
      fail("the compressed data cannot decode to the " + std::to_string(decoded) +
           " bytes it announces");

    // Where the values of each kept field lie in the decoded data.
    struct Column {
      int slot;
      const Field* field;
      // begin is the decoded position of the first point's value, stride the distance to the next
      // point's. The stride exceeds the value's size when COUNT is above 1.
      std::uint64_t begin, stride;
      // Collects the bytes of the value being read. It lives in the column rather than in the loop
      // because a value can be split between two chunks; 8 bytes hold the largest PCD type.
      unsigned char partial[8];
    };
    std::vector<Column> columns;
    for (int s = 0; s < pcd::kSlots; ++s) {
      if (header_.slot[s] < 0) continue;
      std::uint64_t begin = 0;
      // Columns follow each other whole, so each stored field before this one adds its bytes for
      // the full number of points. With 1000 points and x, y, z as floats, y begins at 4000 and z
      // at 8000.
      for (int i = 0; i < header_.slot[s]; ++i)
        if (header_.fields[i].name != "_") begin += header_.fields[i].bytes() * header_.points;
      const Field& f = header_.fields[header_.slot[s]];
      columns.push_back({s, &f, begin, f.bytes(), {}});
    }
    auto& points = result_.cloud->points;
    const std::size_t count = static_cast<std::size_t>(header_.points);
    // Room for as many points as a modest compression ratio makes of the
    // bytes the file has; more than that comes only as they are decoded.
    constexpr std::uint64_t kLikelyRatio = 4;
    // For example, 1200 compressed bytes and 12-byte records reserve 4 * 1200 / 12 = 400 points,
    // even if the header announces a million.
    reserveBacked(points, static_cast<std::size_t>(
                              std::min<std::uint64_t>(count, kLikelyRatio * compressed / record)));
    // The attributes by point, before the points with non-finite
    // coordinates leave; each list grows as its values are decoded.
    std::vector<std::uint32_t> packed;
    std::vector<float> intensities;
    std::vector<std::array<float, 3>> normals;
    const bool wide = header_.wideCoordinates();
    double axisOffset[3] = {0, 0, 0};
    // Float coordinates count as decided from the start, which keeps their offsets at zero.
    bool axisDecided[3] = {!wide, !wide, !wide};
    // Makes a list long enough for index last, but no longer than the point count, and leaves a
    // list that is already long enough alone.
    auto grow = [count](auto& list, std::size_t last) {
      if (list.size() <= last) list.resize(std::min(count, last + 1));
    };
    // Puts a completed value into point i. The caller must have grown the target list past i, as
    // there is no bounds check here.
    auto store = [&](const Column& c, std::size_t i) {
      const char* bytes = reinterpret_cast<const char*>(c.partial);
      switch (c.slot) {
        case pcd::X:
        case pcd::Y:
        case pcd::Z:
          if (!wide) {
            points[i].data[c.slot] = loadValue(*c.field, bytes);
          } else {
            // each axis takes its offset from its first finite value
            const double v = loadDouble(*c.field, bytes);
            // The axes lie in separate columns, so each decides on its own. Values before the
            // decision are non-finite, and subtracting the zero offset leaves them so; those
            // points are dropped later.
            if (!axisDecided[c.slot] && std::isfinite(v)) {
              axisOffset[c.slot] = CoordinateShift::axisOffset(v);
              axisDecided[c.slot] = true;
            }
            points[i].data[c.slot] = static_cast<float>(v - axisOffset[c.slot]);
          }
          break;
        case pcd::Rgb:
          packed[i] = loadPacked(bytes);
          break;
        case pcd::Intensity:
          intensities[i] = static_cast<float>(loadDouble(*c.field, bytes));
          break;
        // The three normal slots are consecutive, so the difference gives the component 0, 1 or 2.
        default:
          normals[i][c.slot - pcd::NormalX] = static_cast<float>(loadDouble(*c.field, bytes));
      }
    };
    LzfStream stream(in_, compressed, decoded);
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t offset;
    // A chunk may cover parts of several columns, and a column may span many chunks, so each chunk
    // is intersected with each column. With 1000 points of float x, y, z, a chunk from 3000 to
    // 5000 gives x its points 750 to 999 and y its points 0 to 249.
    while (stream.next(data, size, offset)) {
      const std::uint64_t chunkEnd = offset + size;
      for (Column& column : columns) {
        const std::uint64_t columnEnd = column.begin + column.stride * header_.points;
        std::uint64_t pos = std::max(offset, column.begin);
        const std::uint64_t end = std::min(chunkEnd, columnEnd);
        if (pos >= end) continue;
        // Points come into being as their first value is decoded.
        const std::size_t last = static_cast<std::size_t>((end - 1 - column.begin) / column.stride);
        // The three coordinates share one list: the column decoded first makes it grow, and the
        // others then find it long enough.
        if (column.slot <= pcd::Z)
          grow(points, last);
        else if (column.slot == pcd::Rgb)
          grow(packed, last);
        else if (column.slot == pcd::Intensity)
          grow(intensities, last);
        else
          grow(normals, last);
        // The first point touched is worked out afresh for each chunk; only the partial bytes are
        // carried over.
        std::size_t i = static_cast<std::size_t>((pos - column.begin) / column.stride);
        const unsigned width = column.field->size;
        while (pos < end) {
          const std::uint64_t within = pos - column.begin - i * column.stride;
          // This is also the step to the next point after a value is complete. With COUNT 1, pos
          // is already there and only i moves on; otherwise the remaining values are jumped over,
          // possibly beyond the chunk.
          if (within >= width) {  // further values of a field with COUNT above 1
            pos = column.begin + (i + 1) * column.stride;
            ++i;
            continue;
          }
          // If a chunk ends after 2 bytes of a 4-byte value, take is 2 and nothing is stored. The
          // next chunk resumes with within at 2, adds the other 2 and stores the value.
          const std::size_t take =
              static_cast<std::size_t>(std::min<std::uint64_t>(width - within, end - pos));
          std::memcpy(column.partial + within, data + (pos - offset), take);
          pos += take;
          if (within + take == width) store(column, i);
        }
      }
    }
    // Lists grow only as data is decoded, so a short one means the stream ended early. The check
    // must precede the loop below, which indexes them up to count.
    if (points.size() != count) fail("the compressed data is cut short");
    AttributeLists& lists = *attributes_;
    if ((lists.hasColours() && packed.size() != count) ||
        (lists.hasIntensities() && intensities.size() != count) ||
        (lists.hasNormals() && normals.size() != count))
      fail("the compressed data is cut short");
    // Compacts in place: kept is never ahead of i, so no unread point is overwritten. Attributes
    // are handed on only for kept points. Of 5 points with one non-finite, 4 stay and 1 is counted
    // as dropped.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!isFinitePoint(points[i])) continue;
      points[kept++] = points[i];
      if (lists.hasColours()) {
        const Rgb c = unpackRgb(packed[i]);
        lists.colour(c.r, c.g, c.b);
      }
      if (lists.hasIntensities()) lists.intensity(intensities[i]);
      if (lists.hasNormals()) lists.normal(normals[i][0], normals[i][1], normals[i][2]);
    }
    result_.droppedPoints = count - kept;
    points.resize(kept);
    // Hands the offsets found per axis to the shared shift, from which read() takes them.
    shift_.fix({axisOffset[0], axisOffset[1], axisOffset[2]});
    result_.trailingData = !onlyPaddingLeft(in_, false);
  }

  // ---- ascii: a line per point ----
  void readAscii() {
    std::uint64_t values = 0;
    // Set only for slots that have a field, so it may be read only behind a check of the slot, as
    // below.
    std::uint64_t column[pcd::kSlots];
    for (std::size_t i = 0; i < header_.fields.size(); ++i) {
      for (int s = 0; s < pcd::kSlots; ++s)
        if (header_.slot[s] == static_cast<int>(i)) column[s] = values;
      // A field takes as many places in the line as its COUNT: after x, y and a field of COUNT 3,
      // z is value 5.
      values += header_.fields[i].count;
    }
    const std::uint64_t shortest = 2 * values;  // a digit and a separator each
    if (header_.points > bodyBytes() / shortest)
      fail("the header announces " + std::to_string(header_.points) + " points of " +
           std::to_string(values) + " values, more than the " + std::to_string(bodyBytes()) +
           " bytes after it can hold");
    reserveBacked(result_.cloud->points, static_cast<std::size_t>(header_.points));
    // The value index of each kept field in a line, in order.
    std::vector<std::pair<std::uint64_t, int>> wanted;
    for (int s = 0; s < pcd::kSlots; ++s)
      if (header_.slot[s] >= 0) wanted.push_back({column[s], s});
    // Sorted by place in the line, the wanted values are met in one pass from left to right.
    std::sort(wanted.begin(), wanted.end());
    const bool plain = this->plain();
    const bool wide = header_.wideCoordinates();

    std::string_view line;
    std::uint64_t read = 0;
    double record[pcd::kSlots] = {};
    while (read < header_.points) {
      if (!lines_.next(line))
        fail("the file ends after " + std::to_string(read) + " of " +
             std::to_string(header_.points) + " points");
      const char* p = line.data();
      const char* end = p + line.size();
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      // Blank lines are passed over and do not count as points.
      if (p == end) continue;
      float xyz[3] = {0, 0, 0};
      std::uint64_t k = 0;
      std::size_t next = 0;  // in wanted
      // Stops at the last wanted value; what follows is only counted. Values of other fields are
      // not parsed, so their text need not be a number.
      for (; p < end && next < wanted.size(); ++k) {
        const char* tokenEnd = p;
        while (tokenEnd < end && *tokenEnd != ' ' && *tokenEnd != '\t') ++tokenEnd;
        if (wanted[next].first == k) {
          const int s = wanted[next++].second;
          if (!parseValue(s, p, tokenEnd, wide, xyz, record))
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
      // Checked before the point is added, since record would still hold the previous line's
      // values for the missing ones.
      if (k < values)
        failReadLine(source_.name(), lines_.number(),
                     "the line has " + std::to_string(k) + " values, the header declares " +
                         std::to_string(values));
      if (plain)
        add(xyz[0], xyz[1], xyz[2]);
      else
        addRecord(record);
      ++read;
    }
    // Ends the line reading before in_ is examined directly for what follows the points.
    lines_.release();
    result_.trailingData = !onlyPaddingLeft(in_, true);
  }

  // One value of an ASCII line into its slot: float coordinates as float
  // (into xyz and record), wide ones and attributes as double, a colour as
  // the bits of its packed value.
  bool parseValue(int s, const char* p, const char* end, bool wide, float xyz[3],
                  double record[pcd::kSlots]) const {
    const Field& f = header_.fields[header_.slot[s]];
    // Parsed straight to float, so the text is rounded once and not a second time by way of
    // double. Both targets are filled because the caller uses xyz or record, depending on the
    // layout.
    if (s <= pcd::Z && !wide) {
      if (!parseFloatToken(p, end, xyz[s])) return false;
      record[s] = xyz[s];
      return true;
    }
    // A colour in a float field is its bits; the library writes them in
    // ASCII as the whole number those bits make.
    const bool whole = std::none_of(p, end, [](char c) {
      return c == '.' || c == 'e' || c == 'E' || c == 'n' || c == 'i' || c == '-';
    });
    // The spelling decides: 4210752 is taken as the bits themselves (0x404040), while 5.9e-39 is
    // read as a float whose bits are the colour.
    if (s == pcd::Rgb && f.type == 'F' && !whole) {
      float packed;
      if (!parseFloatToken(p, end, packed)) return false;
      record[s] = loadPacked(reinterpret_cast<const char*>(&packed));
      return true;
    }
    double value;
    if (!parseFloatToken(p, end, value)) return false;
    // Converting a double outside the 32-bit range, or a NaN, to an integer is undefined, so such
    // a colour becomes 0.
    if (s == pcd::Rgb)
      value = static_cast<double>(static_cast<std::uint32_t>(
          std::isfinite(value) && value >= 0 && value < 4294967296.0 ? value : 0));
    record[s] = value;
    return true;
  }

  ByteSource& source_;
  // Must stay declared before lines_, which is constructed from it.
  BlockInput in_;
  LineInput lines_;
  Header header_;
  OpenedFile result_;
  // Empty until the header has told which attributes exist; the body readers dereference it
  // without a check.
  std::optional<AttributeLists> attributes_;
  CoordinateShift shift_;
};

}  // namespace

OpenedFile readPcdCloud(ByteSource& source, const Progress& progress) {
  return PcdReader(source, progress).read();
}

}  // namespace core::io
