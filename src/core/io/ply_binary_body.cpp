/*
 * Walks a binary PLY body element by element, in the order the header declares them, and hands
 * vertices and faces to their sinks. One BinaryBody does the reading, and its methods share a
 * single input position: each has to advance past exactly the bytes of its element, or the next
 * element starts in the wrong place. Vertices without lists go in batches of whole records, or
 * value by value when a record is very long; a list in the vertex forces reading property by
 * property. Data that ends early or a negative list length ends the read with a throw.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/io/ply_body.h"

namespace core::io::ply {
namespace {

template <typename T>
T loadRaw(const char* p, bool swap) {
  // Records are packed, so p may be misaligned for T; copying the bytes avoids a misaligned read.
  // With swap, the bytes 01 02 of a big-endian UInt16 become 02 01, which a little-endian machine
  // reads as 258.
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (swap) std::reverse(bytes, bytes + sizeof(T));
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// A double holds the values of all eight types exactly, 32-bit integers included, so one return
// type serves coordinates, attributes, list lengths and vertex indices. The caller must have
// scalarSize(type) bytes ready at p.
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

// Holds references to the input and the failure object, so both have to outlive it. Calling fail_
// does not return, which lets the code after a check count on what was checked.
class BinaryBody {
 public:
  BinaryBody(io::BlockInput& in, bool swap, const ReadFailure& fail)
      : in_(in), swap_(swap), fail_(fail) {}

  // Without lists the records have one length and the element is a single skip: 1000 records of
  // three floats are 12000 bytes. A list makes the length vary, so its count has to be read in
  // each record to find where the next one starts.
  void skipElement(const Element& element) {
    const auto& props = element.properties;
    if (props.empty()) return;
    if (std::none_of(props.begin(), props.end(), [](const Property& p) { return p.isList; })) {
      // The header check has made sure that this product fits the file.
      skipBytes(element.count * recordSize(element), element.name);
      return;
    }
    for (std::uint64_t r = 0; r < element.count; ++r)
      for (const Property& p : props) skipProperty(p, element.name);
  }

  void readVertices(const Element& vertex, const VertexLayout& layout, PointSink& sink) {
    if (layout.hasList) {
      readVerticesOneByOne(vertex, layout, sink);
      return;
    }
    const auto& props = vertex.properties;
    // Offsets are running sums without padding: float x, y, z followed by three UInt8 colours give
    // 0, 4, 8, 12, 13, 14 and a stride of 15.
    std::vector<std::size_t> offsets(props.size());
    std::size_t stride = 0;
    for (std::size_t i = 0; i < props.size(); ++i) {
      offsets[i] = stride;
      stride += scalarSize(props[i].type);
    }
    if (stride > kLargestBatchedRecord) {
      readWideVertices(vertex, layout, offsets, stride, sink);
      return;
    }
    const Scalar tx = props[layout.slot[X]].type, ty = props[layout.slot[Y]].type,
                 tz = props[layout.slot[Z]].type;
    const std::size_t ox = offsets[layout.slot[X]], oy = offsets[layout.slot[Y]],
                      oz = offsets[layout.slot[Z]];
    // The kept values of a layout with attributes: where each is, and its type.
    struct Field {
      int slot;
      std::size_t offset;
      Scalar type;
    };
    std::vector<Field> fields;
    for (int s = 0; s < kSlots; ++s)
      if (layout.slot[s] >= 0)
        fields.push_back({s, offsets[layout.slot[s]], props[layout.slot[s]].type});
    // Both flags hold for the whole element, so the path is chosen once per batch and not per
    // record. In the second, hasColours() has to come before the Red, Green and Blue lookups: a
    // missing colour has slot -1, which must not index props.
    const bool plain = layout.plain();
    // Float x, y, z and 8-bit red, green, blue alone, in the machine's byte order.
    const bool colouredFloats =
        !swap_ && !layout.wideCoordinates && layout.hasColours() && !layout.hasIntensities() &&
        !layout.hasNormals() && tx == Scalar::Float32 && ty == Scalar::Float32 &&
        tz == Scalar::Float32 && props[layout.slot[Red]].type == Scalar::UInt8 &&
        props[layout.slot[Green]].type == Scalar::UInt8 &&
        props[layout.slot[Blue]].type == Scalar::UInt8;
    std::size_t colourAt[3] = {0, 0, 0};
    if (layout.hasColours())
      for (int k = 0; k < 3; ++k) colourAt[k] = offsets[layout.slot[Red + k]];
    const std::size_t batchRecords = std::max<std::size_t>(1, io::BlockInput::kBlock / stride);
    std::uint64_t left = vertex.count;
    // Slots without a property stay 0 throughout; those in fields are overwritten by each record.
    double values[kSlots] = {};
    while (left > 0) {
      const std::size_t batch =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, batchRecords));
      // The division leaves out a record cut off by the end of the data. With a stride of 15 and
      // 40 bytes left, got is 2; the next round finds 10 bytes, got is 0 and the read fails.
      // Without that check the loop would never end, since left would stop shrinking.
      std::size_t got = in_.fill(batch * stride) / stride;
      if (got == 0) fail_("the " + vertex.name + " data is truncated");
      // The input may have more bytes buffered than were asked for, and those beyond this batch
      // can belong to the next element.
      got = std::min(got, batch);
      sink.reserveFor(got);
      const char* record = in_.data();
      if (plain) {
        for (std::size_t r = 0; r < got; ++r, record += stride)
          sink.add(loadCoordinate(tx, record + ox, swap_), loadCoordinate(ty, record + oy, swap_),
                   loadCoordinate(tz, record + oz, swap_));
      } else if (colouredFloats) {
        const std::size_t xyzAt[3] = {ox, oy, oz};
        sink.addColouredRecords(record, got, stride, xyzAt, colourAt);
      } else {
        for (std::size_t r = 0; r < got; ++r, record += stride) {
          for (const Field& f : fields)
            values[f.slot] = loadScalar(f.type, record + f.offset, swap_);
          sink.addRecord(values);
        }
      }
      in_.consume(got * stride);
      left -= got;
    }
  }

  void readFaces(const Element& face, FaceSink& faces) {
    const int list = faceIndexProperty(face);
    std::vector<double> corners;
    for (std::uint64_t r = 0; r < face.count; ++r) {
      for (std::size_t i = 0; i < face.properties.size(); ++i) {
        const Property& p = face.properties[i];
        if (static_cast<int>(i) != list) {
          skipProperty(p, face.name);
          continue;
        }
        need(scalarSize(p.countType), face.name);
        const double count = loadScalar(p.countType, in_.data(), swap_);
        // Has to come before the cast below, as converting a negative double to an unsigned
        // integer is undefined. An Int8 count byte of 255 arrives here as -1.
        if (count < 0) fail_("a negative list length in the " + face.name + " data");
        in_.consume(scalarSize(p.countType));
        corners.clear();
        const std::size_t size = scalarSize(p.type);
        // Corners are added as their bytes turn up, with no reservation from the count: a damaged
        // count of four billion ends as truncated data, not as a huge allocation.
        for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(count); ++k) {
          need(size, face.name);
          corners.push_back(loadScalar(p.type, in_.data(), swap_));
          in_.consume(size);
        }
      }
      faces.add(corners, [&] { return "face " + std::to_string(r + 1); });
    }
  }

 private:
  // Records longer than this are read property by property, so that the
  // read buffer stays small however many properties a vertex has.
  static constexpr std::size_t kLargestBatchedRecord = io::BlockInput::kBlock / 16;

  // Valid for elements without lists only; a list would be counted as a single value.
  static std::uint64_t recordSize(const Element& element) {
    std::uint64_t bytes = 0;
    for (const Property& p : element.properties) bytes += scalarSize(p.type);
    return bytes;
  }

  void readWideVertices(const Element& vertex, const VertexLayout& layout,
                        const std::vector<std::size_t>& offsets, std::size_t stride,
                        PointSink& sink) {
    struct Field {
      std::size_t offset;
      Scalar type;
      int slot;
    };
    std::vector<Field> fields;
    for (int s = 0; s < kSlots; ++s)
      if (layout.slot[s] >= 0)
        fields.push_back({offsets[layout.slot[s]], vertex.properties[layout.slot[s]].type, s});
    // The fields were gathered in slot order, but the input only moves forward, so they have to be
    // in file order. A file may well store nx before x.
    std::sort(fields.begin(), fields.end(),
              [](const Field& a, const Field& b) { return a.offset < b.offset; });
    // The span from the first kept value to the end of the last: floats at 100, 104 and 108 give
    // 108 + 4 - 100 = 12 bytes.
    in_.setReadAhead(fields.back().offset + scalarSize(fields.back().type) - fields[0].offset);
    double values[kSlots] = {};
    for (std::uint64_t r = 0; r < vertex.count; ++r) {
      // Position within the record. With floats kept at 100 and 108, the first skip is 100 and at
      // becomes 104; the second skip is 4 and at becomes 112; the rest of the stride is skipped
      // after the loop.
      std::size_t at = 0;
      for (const Field& f : fields) {
        skipBytes(f.offset - at, vertex.name);
        need(scalarSize(f.type), vertex.name);
        values[f.slot] = loadScalar(f.type, in_.data(), swap_);
        in_.consume(scalarSize(f.type));
        at = f.offset + scalarSize(f.type);
      }
      skipBytes(stride - at, vertex.name);
      sink.reserveFor(1);
      sink.addRecord(values);
    }
    in_.setReadAhead(std::numeric_limits<std::size_t>::max());
  }
  void readVerticesOneByOne(const Element& vertex, const VertexLayout& layout, PointSink& sink) {
    // Turns the layout around, from slot to property into property to slot: if x is property 2,
    // slotOf[2] is 0.
    const std::vector<int> slotOf = layout.slotOfProperty(vertex.properties.size());
    double values[kSlots] = {};
    for (std::uint64_t r = 0; r < vertex.count; ++r) {
      for (std::size_t i = 0; i < vertex.properties.size(); ++i) {
        const Property& p = vertex.properties[i];
        if (p.isList) {
          skipProperty(p, vertex.name);
          continue;
        }
        need(scalarSize(p.type), vertex.name);
        if (slotOf[i] >= 0) values[slotOf[i]] = loadScalar(p.type, in_.data(), swap_);
        in_.consume(scalarSize(p.type));
      }
      sink.reserveFor(1);
      sink.addRecord(values);
    }
  }
  void need(std::size_t bytes, const std::string& element) {
    if (in_.fill(bytes) < bytes) fail_("the " + element + " data is truncated");
  }
  void skipBytes(std::uint64_t bytes, const std::string& element) {
    if (!in_.skip(bytes)) fail_("the " + element + " data is truncated");
  }
  void skipProperty(const Property& p, const std::string& element) {
    if (!p.isList) {
      skipBytes(scalarSize(p.type), element);
      return;
    }
    need(scalarSize(p.countType), element);
    const double count = loadScalar(p.countType, in_.data(), swap_);
    if (count < 0) fail_("a negative list length in the " + element + " data");
    in_.consume(scalarSize(p.countType));
    // A count has at most 32 bits and a value at most 8 bytes, so the product stays below 2^35 and
    // cannot overflow.
    skipBytes(static_cast<std::uint64_t>(count) * scalarSize(p.type), element);
  }

  io::BlockInput& in_;
  bool swap_;
  const ReadFailure& fail_;
};

bool hostIsLittleEndian() {
  // The number 1 is stored as 01 00 on a little-endian machine and as 00 01 on a big-endian one.
  const std::uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

}  // namespace

void readBinaryBody(io::BlockInput& in, const Header& header, const Element& vertex,
                    const VertexLayout& layout, PointSink& sink, FaceSink* faces,
                    const ReadFailure& fail) {
  // Swaps when file and machine differ: a big-endian file on a little-endian machine gives false
  // != true, so true. An ASCII header would count as big-endian here, so the caller has to branch
  // on the format first.
  BinaryBody body(in, (header.format == Format::BinaryLittle) != hostIsLittleEndian(), fail);
  for (const Element& element : header.elements) {
    // Compared by address, so `vertex` must refer to the entry inside header.elements and not to a
    // copy. A second element named "vertex" is skipped like an unknown one.
    if (&element == &vertex)
      body.readVertices(element, layout, sink);
    else if (faces && element.name == "face")
      body.readFaces(element, *faces);
    else
      body.skipElement(element);
  }
}

}  // namespace core::io::ply
