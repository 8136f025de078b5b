/*
 * Turns STL bytes, binary or text, into a model of shared vertices and polygons. read() looks at
 * the first 84 bytes without consuming them and hands over to readBinary() or readAscii(), which
 * both start from that same input. Each passes its corners through addVertex() to a VertexMerger,
 * gathers the returned indices into a face, adds the face to the one ModelBuilder and ends with
 * finish(). Input that breaks the format ends in an error that names the source.
 */
#include "core/io/stl_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/io/model_builder.h"
#include "core/io/text_number.h"
#include "core/io/vertex_merger.h"
#include "core/memory.h"

namespace core::io {
namespace {

constexpr std::uint64_t kBinaryHeader = 84;  // 80 bytes of text and a triangle count
// Twelve 4-byte floats (the normal, then three corners) and two attribute bytes: 48 + 2.
constexpr std::uint64_t kBinaryTriangle = 50;

// Skips leading white space and ignores case. The word must end there too: "Solid part" passes,
// "solidify" does not.
bool beginsWithSolid(const char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
  const char* word = "solid";
  for (int k = 0; k < 5; ++k, ++i)
    if (i >= n || std::tolower(static_cast<unsigned char>(p[i])) != word[k]) return false;
  return i == n || std::isspace(static_cast<unsigned char>(p[i]));
}

// Only `word` is folded to lower case, so `lower` must be given in lower case already.
bool equalsWord(std::string_view word, const char* lower) {
  const std::size_t n = std::strlen(lower);
  if (word.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
  return true;
}

inline bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

class StlReader {
 public:
  StlReader(ByteSource& source, const Progress& progress)
      : source_(source), in_(source, progress) {}

  OpenedFile read() {
    const std::uint64_t size = source_.size();
    const std::size_t have = in_.fill(kBinaryHeader);
    std::uint32_t triangles = 0;
    if (have >= kBinaryHeader) std::memcpy(&triangles, in_.data() + 80, 4);
    // The constants are 64-bit, so even the largest 32-bit count cannot overflow here. 12
    // triangles give 84 + 600 = 684 bytes.
    const std::uint64_t binarySize = kBinaryHeader + kBinaryTriangle * triangles;
    // A binary file's header may begin with "solid" too, but its count has
    // a zero byte for any count below 2^24.
    const bool text =
        beginsWithSolid(in_.data(), have) &&
        (have < kBinaryHeader || (binarySize != size && !std::memchr(in_.data(), 0, have)));
    // A full header that begins with "solid" is still taken as binary when the file size matches
    // its count exactly, or when a zero byte shows among the first 84.
    if (text) return readAscii();
    if (have < kBinaryHeader)
      failRead(source_.name(),
               "not an STL file (too short for a binary STL, and it does not begin with "
               "\"solid\")");
    // Too small a file is refused before anything is reserved for its count; a larger one is read
    // and marked as having trailing data.
    if (binarySize > size)
      failRead(source_.name(), "the header announces " + std::to_string(triangles) +
                                   " triangles (" + std::to_string(binarySize) +
                                   " bytes), but the file has only " + std::to_string(size) +
                                   " bytes");
    return readBinary(triangles, binarySize < size);
  }

 private:
  OpenedFile readBinary(std::uint32_t triangles, bool trailing) {
    in_.consume(kBinaryHeader);
    // read() has checked the count against the file size, so a false count cannot ask for more
    // room than the file's length accounts for.
    reserveBacked(model_.faces(), triangles);
    // A closed surface has about half as many vertices as triangles.
    reserveBacked(model_.vertices(), triangles / 2 + 16);
    VertexMerger merger(model_, triangles / 2);
    std::uint64_t left = triangles;
    // Whole records only, so that no triangle is split between two fills.
    const std::size_t perBlock = BlockInput::kBlock / kBinaryTriangle;
    while (left > 0) {
      const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(left, perBlock));
      const std::size_t bytes = batch * kBinaryTriangle;
      if (in_.fill(bytes) < bytes) failRead(source_.name(), "the triangle data is cut short");
      const char* record = in_.data();
      constexpr std::size_t kAhead = 4;  // triangles whose table entries are fetched early
      for (std::size_t t = 0; t < batch; ++t, record += kBinaryTriangle) {
        // Looks ahead only within the batch, because the bytes after it may not have been filled.
        // In a batch of 10, t = 5 fetches for triangle 9 and t = 6 for none.
        if (t + kAhead < batch) {
          float ahead[9];
          std::memcpy(ahead, record + kAhead * kBinaryTriangle + 12, sizeof ahead);
          for (int c = 0; c < 3; ++c)
            merger.prefetch(ahead[3 * c], ahead[3 * c + 1], ahead[3 * c + 2]);
        }
        // Copied rather than read in place: records are 50 bytes long, so the corners of the
        // second one start at byte 62, which is not aligned for a float.
        float corners[9];
        std::memcpy(corners, record + 12, sizeof corners);  // after the facet normal
        pcl::Vertices face;
        face.vertices.resize(3);
        for (int c = 0; c < 3; ++c)
          face.vertices[c] =
              addVertex(merger, corners[3 * c], corners[3 * c + 1], corners[3 * c + 2]);
        model_.addFace(std::move(face));
      }
      // Only now, since `record` points into the input's own buffer.
      in_.consume(bytes);
      left -= batch;
    }
    OpenedFile result = model_.finish(merger.merged());
    result.trailingData = trailing;
    return result;
  }

  pcl::index_t addVertex(VertexMerger& merger, float x, float y, float z) {
    if (model_.vertexCount() >= ModelBuilder::kMaxVertices)
      failRead(source_.name(), "too many vertices");
    return merger.add(x, y, z);
  }

  // Goes by the first word of each line, with inFacet as the only state: facet opens an empty
  // polygon, vertex appends to it, endfacet hands it to the model. The normal on the facet line is
  // not read.
  OpenedFile readAscii() {
    LineInput lines(in_);
    VertexMerger merger(model_, 0);
    // The code after each call relies on this not returning; a null `after`, for one, would
    // otherwise become the next p.
    auto fail = [&](const std::string& why) { failReadLine(source_.name(), lines.number(), why); };
    bool inFacet = false;
    pcl::Vertices face;
    std::string_view line;
    while (lines.next(line)) {
      const char* p = line.data();
      const char* end = p + line.size();
      while (p < end && isSpace(*p)) ++p;
      if (p == end) continue;
      const char* keyEnd = p;
      while (keyEnd < end && !isSpace(*keyEnd)) ++keyEnd;
      const std::string_view key(p, static_cast<std::size_t>(keyEnd - p));
      if (equalsWord(key, "vertex")) {
        if (!inFacet) fail("a vertex outside a facet");
        float xyz[3];
        p = keyEnd;
        for (int axis = 0; axis < 3; ++axis) {
          while (p < end && isSpace(*p)) ++p;
          if (p == end) fail("a vertex needs x, y and z");
          const char* after = parseFloat(p, end, xyz[axis]);
          // The number must fill its whole field: "1.5abc" stops at the "a" and is refused, with
          // the full field quoted in the message.
          if (!after || (after != end && !isSpace(*after))) {
            const char* tokenEnd = p;
            while (tokenEnd < end && !isSpace(*tokenEnd)) ++tokenEnd;
            fail(quoteToken(p, tokenEnd) + " is not a number");
          }
          p = after;
        }
        face.vertices.push_back(addVertex(merger, xyz[0], xyz[1], xyz[2]));
      } else if (equalsWord(key, "facet")) {
        if (inFacet) fail("a facet begins before the last one ended");
        inFacet = true;
        face.vertices.clear();
      } else if (equalsWord(key, "endfacet")) {
        if (!inFacet) fail("endfacet without a facet");
        // More than three corners are fine: a facet with four vertex lines becomes one polygon of
        // four.
        if (face.vertices.size() < 3)
          fail("a facet needs at least three vertices, this one has " +
               std::to_string(face.vertices.size()));
        model_.addFace(std::move(face));
        // The move leaves the old polygon in an unspecified state, so the next facet starts from a
        // fresh one.
        face = pcl::Vertices();
        inFacet = false;
      } else if (equalsWord(key, "outer") || equalsWord(key, "endloop")) {
        if (!inFacet) fail(quoteToken(key.data(), keyEnd) + " outside a facet");
      } else if (equalsWord(key, "solid") || equalsWord(key, "endsolid")) {
        // Names after these words are not read, and several solids in one file add to the same
        // model.
        if (inFacet) fail("the facet has no endfacet");
      } else {
        fail(quoteToken(key.data(), keyEnd) + " is not an STL keyword");
      }
    }
    if (inFacet) failRead(source_.name(), "the file ends inside a facet");
    return model_.finish(merger.merged());
  }

  ByteSource& source_;
  BlockInput in_;
  ModelBuilder model_;
};

}  // namespace

OpenedFile readStlModel(ByteSource& source, const Progress& progress) {
  return StlReader(source, progress).read();
}

}  // namespace core::io
