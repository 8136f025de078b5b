#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"

// The binary files of a tiled run: a tile's points as the plan cuts them
// out, and a tile's part of the surface. Both are a header and fixed-size
// records in the machine's byte order (the files never leave the run).
namespace core::tiles {

// What the points of a tile carry beside x, y and z.
enum AttributeFlag : unsigned { kColours = 1, kIntensities = 2, kNormals = 4 };
unsigned attributeFlags(const PointAttributes& attributes);

// Points with the global index of the input point each came from (its place
// among the input's usable points) and the tile whose core holds it.
struct TilePoints {
  Cloud points;
  PointAttributes attributes;
  std::vector<std::uint64_t> ids;
  std::vector<std::uint32_t> coreTile;

  std::size_t size() const { return ids.size(); }
  // Appends point i of `from`.
  void append(const TilePoints& from, std::size_t i);
};

// Writes the points of one tile through a buffer of `bufferBytes`, appending
// to the file whenever it is full, so that a plan can fill many tiles at
// once with a bounded memory and few open files.
class TileFileWriter {
 public:
  TileFileWriter(std::string path, std::uint32_t tile, unsigned flags, std::size_t bufferBytes);
  void add(std::uint64_t id, const pcl::PointXYZ& p, std::uint32_t coreTile,
           const PointAttributes& attributes, std::size_t index);
  // Writes what is left and the count into the header.
  void finish();
  std::uint64_t count() const { return count_; }

 private:
  void flush();
  std::string path_;
  std::uint32_t tile_;
  unsigned flags_;
  std::size_t record_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t count_ = 0;
};

// Reads a tile's points; throws Error of kind Input, naming the tile, when
// the file is missing, of another tile or cut short.
TilePoints readTileFile(const std::string& path, std::uint32_t tile);

// Points a hole filling adds inside a tile belong to that tile alone: their
// global indices are out of the input's range, unique per tile.
inline std::uint64_t patchId(std::uint32_t tile, std::uint64_t n) {
  return (std::uint64_t{1} << 63) | (std::uint64_t{tile} << 32) | n;
}

using TriangleIds = std::array<std::uint32_t, 3>;

// One tile's share of the surface: its vertices (global index, core tile,
// position in the plan's frame and attributes) and triangles over them.
struct Part {
  std::uint32_t tile = 0;
  TilePoints vertices;
  std::vector<TriangleIds> triangles;
};

// Writes the part atomically (see io::replaceFile); the same part gives the
// same bytes.
void writePart(const std::string& path, const Part& part, const Progress& progress = {});
// Throws Error of kind Input naming the tile when the part is missing,
// belongs to another tile or is broken.
Part readPart(const std::string& path, std::uint32_t tile);

}  // namespace core::tiles
