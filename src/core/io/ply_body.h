#pragma once

#include <pcl/Vertices.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/cloud.h"
#include "core/error.h"
#include "core/io/block_input.h"
#include "core/io/ply_header.h"
#include "core/io/scan_attributes.h"
#include "core/memory.h"

// The parts of the PLY reader that read a body, ASCII or binary.
namespace core::io::ply {

// Throws the reason a file cannot be read as an Error of kind Input.
class ReadFailure {
 public:
  explicit ReadFailure(std::string path) : path_(std::move(path)) {}
  [[noreturn]] void operator()(const std::string& why) const {
    throw Error(Error::Kind::Input, "Cannot read \"" + path_ + "\": " + why);
  }

 private:
  std::string path_;
};

// The vertex values a reader keeps, each in a slot of its own.
enum Slot { X, Y, Z, Red, Green, Blue, Intensity, NormalX, NormalY, NormalZ, kSlots };

struct VertexLayout {
  int slot[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};  // property index, -1: none
  bool hasList = false;
  // A coordinate stored in another type than float: read in double and
  // shifted when far (see CoordinateShift).
  bool wideCoordinates = false;
  ColourRange colourRange = ColourRange::Bytes;

  bool hasColours() const { return slot[Red] >= 0; }
  bool hasIntensities() const { return slot[Intensity] >= 0; }
  bool hasNormals() const { return slot[NormalX] >= 0; }
  // x, y and z as float and nothing else kept: the fastest path.
  bool plain() const {
    return !wideCoordinates && !hasColours() && !hasIntensities() && !hasNormals();
  }
  // The slot of each property, -1 for those not kept.
  std::vector<int> slotOfProperty(std::size_t properties) const {
    std::vector<int> out(properties, -1);
    for (int s = 0; s < kSlots; ++s)
      if (slot[s] >= 0) out[static_cast<std::size_t>(slot[s])] = s;
    return out;
  }
};

// Where x, y and z are, and the attributes the vertices carry; fails when a
// coordinate is missing or a list.
VertexLayout vertexLayout(const Element& vertex, const ReadFailure& fail);

// Collects the finite points and, beside them, the attributes of the same
// vertices. Room is reserved in bounded steps as points arrive, never from
// the declared count alone: a header may promise far more than the file
// turns out to hold.
class PointSink {
 public:
  // `numberDropped`: keep the vertex numbers of the dropped vertices (for
  // the faces to be renumbered).
  PointSink(Cloud& cloud, std::uint64_t declared, const VertexLayout& layout, bool numberDropped)
      : numberDropped_(numberDropped),
        points_(cloud.points),
        declared_(static_cast<std::size_t>(
            std::min<std::uint64_t>(declared, std::numeric_limits<std::size_t>::max()))),
        attributes_(layout.hasColours(), layout.colourRange, layout.hasIntensities(),
                    layout.hasNormals()) {
    if (!layout.wideCoordinates) shift_.fix(Eigen::Vector3d::Zero());
  }

  // Room for n more points without a reallocation.
  void reserveFor(std::size_t n) {
    if (points_.capacity() - points_.size() >= n) return;
    std::size_t want = std::max({points_.size() + n, 2 * points_.capacity(), kFirstStep});
    want = std::min(want, std::max(declared_, points_.size() + n));
    // Back the new room before the points move in: a page fault for every
    // 4 KiB of a copy costs more than the copy.
    std::remove_reference_t<decltype(points_)> larger;
    reserveBacked(larger, want);
    larger.insert(larger.end(), points_.begin(), points_.end());
    points_.swap(larger);
    attributes_.reserve(want);
  }
  // A vertex of a plain layout.
  void add(float x, float y, float z) {
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z))
      points_.emplace_back(x, y, z);
    else
      drop();
  }
  // A vertex of any layout, its values by slot.
  void addRecord(const double v[kSlots]) {
    float xyz[3];
    shift_.place(v, xyz);
    if (!(std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]))) {
      drop();
      return;
    }
    points_.emplace_back(xyz[0], xyz[1], xyz[2]);
    attributes_.add(v + Red, v[Intensity], v + NormalX);
  }
  // Records of float x, y, z and an 8-bit colour in the machine's byte order,
  // `stride` bytes apart, with room for them reserved: written in place,
  // the commonest coloured layout reads as fast as plain points.
  void addColouredRecords(const char* record, std::size_t count, std::size_t stride,
                          const std::size_t xyzAt[3], const std::size_t rgbAt[3]) {
    const std::size_t base = points_.size();
    std::vector<Rgb>& colours = attributes_.byteColours();
    const std::size_t colourBase = colours.size();
    points_.resize(base + count);
    colours.resize(colourBase + count);
    pcl::PointXYZ* point = points_.data() + base;
    Rgb* colour = colours.data() + colourBase;
    std::size_t kept = 0;
    for (std::size_t r = 0; r < count; ++r, record += stride) {
      float xyz[3];
      for (int a = 0; a < 3; ++a) std::memcpy(&xyz[a], record + xyzAt[a], sizeof(float));
      if (!(std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]))) {
        if (numberDropped_) droppedRecords_.push_back(base + kept + dropped_);
        ++dropped_;
        continue;
      }
      point[kept] = pcl::PointXYZ(xyz[0], xyz[1], xyz[2]);
      colour[kept] = {static_cast<std::uint8_t>(record[rgbAt[0]]),
                      static_cast<std::uint8_t>(record[rgbAt[1]]),
                      static_cast<std::uint8_t>(record[rgbAt[2]])};
      ++kept;
    }
    points_.resize(base + kept);
    colours.resize(colourBase + kept);
  }
  std::size_t dropped() const { return dropped_; }
  // The vertex numbers of the dropped vertices, in file order.
  const std::vector<std::uint64_t>& droppedRecords() const { return droppedRecords_; }
  void moveAttributesInto(PointAttributes& out) {
    attributes_.moveInto(out);
    out.offset = shift_.offset();
  }

 private:
  static constexpr std::size_t kFirstStep = 1 << 20;  // 16 MiB of points
  void drop() {
    if (numberDropped_) droppedRecords_.push_back(points_.size() + dropped_);
    ++dropped_;
  }

  bool numberDropped_;
  decltype(Cloud::points)& points_;
  std::size_t declared_;
  AttributeLists attributes_;
  CoordinateShift shift_;
  std::size_t dropped_ = 0;
  std::vector<std::uint64_t> droppedRecords_;
};

// Collects the faces of a model: the corners of each, checked against the
// number of vertices the header declares.
class FaceSink {
 public:
  FaceSink(std::uint64_t vertices, std::uint64_t declared, const ReadFailure& fail)
      : vertices_(vertices), fail_(fail) {
    faces_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, 1 << 16)));
  }
  // The index list of a face in the file, and where it is for a message.
  template <typename Where>
  void add(const std::vector<double>& corners, const Where& where) {
    if (corners.size() < 3) {
      ++fewCorners_;
      return;
    }
    pcl::Vertices face;
    face.vertices.reserve(corners.size());
    for (double c : corners) {
      if (!(c >= 0 && c < static_cast<double>(vertices_)) || c != std::floor(c))
        fail_(where() + ": a face uses vertex " + describe(c) + ", but the file has " +
              std::to_string(vertices_) + (vertices_ == 1 ? " vertex" : " vertices"));
      face.vertices.push_back(static_cast<pcl::index_t>(c));
    }
    faces_.push_back(std::move(face));
  }
  std::vector<pcl::Vertices>& faces() { return faces_; }
  std::size_t fewCorners() const { return fewCorners_; }

 private:
  static std::string describe(double c) {
    if (c == std::floor(c) && std::abs(c) < 1e18) return std::to_string(static_cast<long long>(c));
    return std::to_string(c);
  }
  std::uint64_t vertices_;
  const ReadFailure& fail_;
  std::vector<pcl::Vertices> faces_;
  std::size_t fewCorners_ = 0;
};

// The list property of a face element that holds its corners: vertex_indices
// or vertex_index, else the first list; -1 when there is none.
int faceIndexProperty(const Element& face);

// Read the body of a file whose header has been consumed: the vertices go
// to the sink, the faces (the element named "face") to their sink, other
// elements are skipped.
// The faces go to `faces` when it is given.
void readBinaryBody(io::BlockInput& in, const Header& header, const Element& vertex,
                    const VertexLayout& layout, PointSink& sink, FaceSink* faces,
                    const ReadFailure& fail);
// Returns whether data other than white space follows the declared
// elements. `firstLine` is the number of the body's first line.
bool readAsciiBody(io::BlockInput& in, const Header& header, const Element& vertex,
                   const VertexLayout& layout, std::uint64_t firstLine, PointSink& sink,
                   FaceSink* faces, const ReadFailure& fail);

}  // namespace core::io::ply
