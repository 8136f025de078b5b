#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "core/cloud.h"
#include "core/error.h"
#include "core/io/block_input.h"
#include "core/io/ply_header.h"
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

struct VertexLayout {
  int xyz[3] = {-1, -1, -1};  // property indices of x, y and z
  bool hasList = false;
};

// Where x, y and z are; fails when one is missing or a list.
VertexLayout vertexLayout(const Element& vertex, const ReadFailure& fail);

// Collects the finite points. Room is reserved in bounded steps as points
// arrive, never from the declared count alone: a header may promise far more
// than the file turns out to hold.
class PointSink {
 public:
  PointSink(Cloud& cloud, std::uint64_t declared)
      : points_(cloud.points),
        declared_(static_cast<std::size_t>(
            std::min<std::uint64_t>(declared, std::numeric_limits<std::size_t>::max()))) {}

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
  }
  void add(float x, float y, float z) {
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z))
      points_.emplace_back(x, y, z);
    else
      ++dropped_;
  }
  std::size_t dropped() const { return dropped_; }

 private:
  static constexpr std::size_t kFirstStep = 1 << 20;  // 16 MiB of points
  decltype(Cloud::points)& points_;
  std::size_t declared_;
  std::size_t dropped_ = 0;
};

// Read the body of a file whose header has been consumed: the vertices go
// to the sink, other elements are skipped.
void readBinaryBody(io::BlockInput& in, const Header& header, const Element& vertex,
                    const VertexLayout& layout, PointSink& sink, const ReadFailure& fail);
// Returns whether data other than white space follows the declared
// elements. `firstLine` is the number of the body's first line.
bool readAsciiBody(io::BlockInput& in, const Header& header, const Element& vertex,
                   const VertexLayout& layout, std::uint64_t firstLine, PointSink& sink,
                   const ReadFailure& fail);

}  // namespace core::io::ply
