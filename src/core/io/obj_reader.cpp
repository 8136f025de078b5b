#include "core/io/obj_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/io/model_builder.h"
#include "core/io/text_number.h"
#include "core/memory.h"

namespace core::io {
namespace {

inline bool isSpace(char c) {
  return c == ' ' || c == '\t';
}
inline const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}
inline const char* wordEnd(const char* p, const char* end) {
  while (p < end && !isSpace(*p)) ++p;
  return p;
}

// Statements other than v and f (vt, vn, g, usemtl, curv2, ...) are skipped;
// anything that does not look like a statement is an error, so that a file
// of another kind is not taken for an empty model.
bool looksLikeStatement(const char* p, const char* end) {
  if (end - p > 16 || !((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
  return std::all_of(p, end, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

class ObjReader {
 public:
  ObjReader(ByteSource& source, const Progress& progress)
      : source_(source), in_(source, progress), lines_(in_) {}

  OpenedFile read() {
    reserveFromFirstBlock();
    std::string_view line;
    while (lines_.next(line)) {
      const char* p = skipSpace(line.data(), line.data() + line.size());
      const char* end = line.data() + line.size();
      if (p == end || *p == '#') continue;
      const char* keyEnd = wordEnd(p, end);
      const std::size_t keyLength = static_cast<std::size_t>(keyEnd - p);
      if (keyLength == 1 && *p == 'v') {
        vertex(keyEnd, end);
      } else if (keyLength == 1 && *p == 'f') {
        face(keyEnd, end);
      } else if (!looksLikeStatement(p, keyEnd)) {
        fail(quoteToken(p, keyEnd) + " is not an OBJ statement");
      }
    }
    if (highestLine_ != 0 && highest_ >= model_.vertexCount())
      failReadLine(source_.name(), highestLine_,
                   "a face uses vertex " + std::to_string(highest_ + 1) + ", but the file has " +
                       std::to_string(model_.vertexCount()));
    OpenedFile result = model_.finish();
    result.attributes.offset = shift_.offset();
    return result;
  }

 private:
  [[noreturn]] void fail(const std::string& why) {
    failReadLine(source_.name(), lines_.number(), why);
  }

  // Reads n numbers after p; returns where they end.
  template <typename T>
  const char* numbers(const char* p, const char* end, T* out, int n) {
    for (int k = 0; k < n; ++k) {
      p = skipSpace(p, end);
      if (p == end) fail("a vertex needs x, y and z");
      const char* after = parseFloat(p, end, out[k]);
      if (!after || (after != end && !isSpace(*after)))
        fail(quoteToken(p, wordEnd(p, end)) + " is not a number");
      p = after;
    }
    return p;
  }

  // "v x y z" or "v x y z r g b"; coordinates in double once the first
  // vertex shows they are far.
  void vertex(const char* p, const char* end) {
    float xyz[3];
    const char* rest = numbers(p, end, xyz, 3);
    if (!shift_.decided() && std::isfinite(xyz[0]) && std::isfinite(xyz[1]) &&
        std::isfinite(xyz[2]) &&
        std::none_of(xyz, xyz + 3, [](float v) { return std::abs(v) > CoordinateShift::kFar; }))
      shift_.fix(Eigen::Vector3d::Zero());
    if (!shift_.decided() || shift_.offset() != Eigen::Vector3d::Zero()) {
      double wide[3];
      numbers(p, end, wide, 3);
      shift_.place(wide, xyz);
    }
    if (model_.vertexCount() >= ModelBuilder::kMaxVertices) fail("too many vertices");
    // A colour counts only where every vertex so far has had one.
    rest = skipSpace(rest, end);
    if (rest != end && model_.colours().colours().size() == model_.vertexCount()) {
      double rgb[3];
      const char* after = rest;
      bool ok = true;
      for (int k = 0; k < 3 && ok; ++k) {
        after = skipSpace(after, end);
        const char* next = after < end ? parseFloat(after, end, rgb[k]) : nullptr;
        ok = next && (next == end || isSpace(*next));
        after = next;
      }
      if (ok) model_.colours().add(rgb[0], rgb[1], rgb[2]);
    }
    model_.addVertex(xyz[0], xyz[1], xyz[2]);
  }

  // Corners are "v", "v/vt", "v//vn" or "v/vt/vn"; only v is kept.
  void face(const char* p, const char* end) {
    const std::size_t length = static_cast<std::size_t>(end - p);
    corners_.clear();
    const std::int64_t count = static_cast<std::int64_t>(model_.vertexCount());
    for (p = skipSpace(p, end); p < end; p = skipSpace(p, end)) {
      const char* cornerEnd = wordEnd(p, end);
      std::int64_t index = 0;
      auto [ptr, ec] = std::from_chars(p, cornerEnd, index);
      if (ec != std::errc() || (ptr != cornerEnd && *ptr != '/'))
        fail(quoteToken(p, cornerEnd) + " is not a vertex index");
      if (index == 0) fail("vertex index 0 (indices start at 1)");
      std::int64_t resolved;
      if (index < 0) {
        resolved = count + index;
        if (resolved < 0)
          fail("vertex index " + std::to_string(index) + " reaches before the first vertex");
      } else {
        resolved = index - 1;
        if (resolved >= static_cast<std::int64_t>(ModelBuilder::kMaxVertices))
          fail("vertex index " + std::to_string(index) + " is too large");
        if (highestLine_ == 0 || static_cast<std::uint64_t>(resolved) > highest_) {
          highest_ = static_cast<std::uint64_t>(resolved);
          highestLine_ = lines_.number();
        }
      }
      corners_.push_back(static_cast<pcl::index_t>(resolved));
      p = cornerEnd;
    }
    if (corners_.size() < 3)
      fail("a face needs at least three corners, this one has " + std::to_string(corners_.size()));
    if (model_.faces().empty()) reserveFaces(length, corners_.size());
    pcl::Vertices face;
    face.vertices.assign(corners_.begin(), corners_.end());  // one allocation a face
    model_.addFace(std::move(face));
  }

  // Files list their vertices first and their faces after them, so the
  // first face tells about how many faces the rest of the file holds: lines
  // like it, with indices of the length most indices below the vertex count
  // have.
  void reserveFaces(std::size_t length, std::size_t corners) {
    const std::size_t digits = std::to_string(model_.vertexCount() / 2).size();
    const std::size_t faceBytes = std::max(length, corners * (digits + 1)) + 2;  // "f", line end
    const std::uint64_t left = source_.size() - lines_.offset();
    const std::size_t estimate = estimateRecords(1, faceBytes, left, left / 8 + 1);
    if (estimate > model_.faces().capacity()) reserveBacked(model_.faces(), estimate);
  }

  void reserveFromFirstBlock() {
    const std::size_t have = in_.fill(
        static_cast<std::size_t>(std::min<std::uint64_t>(BlockInput::kBlock, source_.size())));
    const char* p = in_.data();
    std::size_t vertices = 0, faces = 0;
    for (std::size_t i = 0; i + 1 < have; ++i) {
      if (i > 0 && p[i - 1] != '\n') continue;
      if (p[i] == 'v' && p[i + 1] == ' ') ++vertices;
      if (p[i] == 'f' && p[i + 1] == ' ') ++faces;
    }
    reserveBacked(model_.vertices(),
                  estimateRecords(vertices, have, source_.size(), source_.size() / 8 + 1));
    model_.faces().reserve(estimateRecords(faces, have, source_.size(), source_.size() / 8 + 1));
  }

  ByteSource& source_;
  BlockInput in_;
  LineInput lines_;
  ModelBuilder model_;
  CoordinateShift shift_;
  std::vector<pcl::index_t> corners_;  // of the face being read
  // Positive indices may name vertices that come later in the file: the
  // largest one is checked at the end, against the line it came from.
  std::uint64_t highest_ = 0;
  std::uint64_t highestLine_ = 0;
};

}  // namespace

OpenedFile readObjModel(ByteSource& source, const Progress& progress) {
  return ObjReader(source, progress).read();
}

}  // namespace core::io
