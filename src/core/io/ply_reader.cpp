/*
 * Reads a PLY file into a cloud with attributes and, where declared, faces. The header is parsed
 * and its counts are checked, the vertex properties are mapped to slots, and the body reader then
 * fills a point sink and an optional face sink. The point sink drops vertices with non-finite
 * coordinates, so the faces, which still use the file's vertex numbers, are renumbered at the end.
 * The order matters: the header must stay buffered until its lines are counted, and the faces need
 * the list of dropped vertices, which is complete only after the body has been read.
 */
#include "core/io/ply_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/io/ply_body.h"
#include "core/io/ply_header.h"

namespace core::io {
namespace ply {

VertexLayout vertexLayout(const Element& vertex, const ReadFailure& fail) {
  VertexLayout layout;
  // Names of each slot as files spell them; the first property of a name counts.
  static const std::vector<const char*> names[kSlots] = {{"x"},
                                                         {"y"},
                                                         {"z"},
                                                         {"red", "r", "diffuse_red"},
                                                         {"green", "g", "diffuse_green"},
                                                         {"blue", "b", "diffuse_blue"},
                                                         {"intensity", "scalar_intensity"},
                                                         {"nx", "normal_x"},
                                                         {"ny", "normal_y"},
                                                         {"nz", "normal_z"}};
  for (std::size_t i = 0; i < vertex.properties.size(); ++i) {
    const Property& p = vertex.properties[i];
    // Counts lists that are not kept too, because they also make the record length vary.
    layout.hasList |= p.isList;
    for (int s = 0; s < kSlots; ++s) {
      // The slot is taken, so of "red" and "diffuse_red" the one declared first is used.
      if (layout.slot[s] >= 0) continue;
      for (const char* name : names[s]) {
        if (p.name != name) continue;
        if (p.isList) {
          if (s <= Z) fail(std::string("the vertex property ") + name + " is a list");
          continue;  // an attribute as a list is no attribute we know
        }
        layout.slot[s] = static_cast<int>(i);
      }
    }
  }
  // Has to come before the coordinate types are looked up below, where a slot of -1 would index
  // outside the properties.
  for (int axis = 0; axis < 3; ++axis)
    if (layout.slot[axis] < 0)
      fail(std::string("the vertices have no ") + names[axis][0] + " coordinate");
  // An attribute counts only when all of its parts are there.
  for (int first : {Red, NormalX})
    if (layout.slot[first] < 0 || layout.slot[first + 1] < 0 || layout.slot[first + 2] < 0)
      layout.slot[first] = layout.slot[first + 1] = layout.slot[first + 2] = -1;
  for (int axis = 0; axis < 3; ++axis)
    layout.wideCoordinates |= vertex.properties[layout.slot[axis]].type != Scalar::Float32;
  if (layout.hasColours()) {
    switch (vertex.properties[layout.slot[Red]].type) {
      case Scalar::Int8:
      case Scalar::UInt8:
        layout.colourRange = ColourRange::Bytes;
        break;
      case Scalar::UInt16:
        layout.colourRange = ColourRange::Words;
        break;
      case Scalar::Float32:
      case Scalar::Float64:
        layout.colourRange = ColourRange::UnitOrBytes;
        break;
      // Int16, Int32 and UInt32 get here: the type alone does not tell which range the values use.
      default:
        layout.colourRange = ColourRange::BytesOrWords;
    }
  }
  return layout;
}

int faceIndexProperty(const Element& face) {
  int firstList = -1;
  for (std::size_t i = 0; i < face.properties.size(); ++i) {
    const Property& p = face.properties[i];
    if (!p.isList) continue;
    // Returns at once, so a list with one of these names wins even when another list was declared
    // before it.
    if (p.name == "vertex_indices" || p.name == "vertex_index") return static_cast<int>(i);
    if (firstList < 0) firstList = static_cast<int>(i);
  }
  return firstList;
}

}  // namespace ply

namespace {

using namespace ply;

// Nothing is consumed here, so the header's bytes are still at in.data() and bodyOffset counts
// from there. Each try parses from the start with twice the data, from 64 KiB up to 16 MiB.
Header readHeader(io::BlockInput& in, const ReadFailure& fail) {
  constexpr std::size_t kLongestHeader = 16u << 20;
  for (std::size_t want = 64 * 1024;; want *= 2) {
    const std::size_t have = in.fill(want);
    // Getting less than was asked for means the input has ended, so the parser may accept a last
    // line without a newline and no further try can help.
    const bool wholeFile = have < want;
    std::optional<Header> header;
    try {
      header = parseHeader(std::string_view(in.data(), have), wholeFile);
    } catch (const std::string& why) {
      fail(why);
    }
    if (header) return *header;
    if (wholeFile || want >= kLongestHeader) fail("the header has no end_header line");
  }
}

// Renumbers the faces for the vertices that were kept, leaving out those
// that use a dropped one; returns how many were left out.
std::size_t dropFacesOfDroppedVertices(std::vector<pcl::Vertices>& faces,
                                       const std::vector<std::uint64_t>& dropped,
                                       std::uint64_t vertices) {
  // With nothing dropped, the file's vertex numbers are already the positions in the cloud.
  if (dropped.empty() || faces.empty()) return 0;
  // With 5 vertices and 1 and 3 dropped, newIndex becomes 0, -1, 1, -1, 2. The face 0 2 4 turns
  // into 0 1 2, and the face 0 1 2 is left out.
  std::vector<pcl::index_t> newIndex(static_cast<std::size_t>(vertices));
  std::size_t next = 0, d = 0;
  for (std::size_t i = 0; i < newIndex.size(); ++i) {
    // A single pass is enough because the dropped numbers are in ascending order; out of order, d
    // would get stuck and later ones would be missed.
    if (d < dropped.size() && dropped[d] == i) {
      newIndex[i] = -1;
      ++d;
    } else {
      newIndex[i] = static_cast<pcl::index_t>(next++);
    }
  }
  auto kept = faces.begin();
  for (auto& face : faces) {
    bool usable = true;
    for (auto& index : face.vertices) {
      // Within range, as FaceSink::add has refused corners that are not below the declared number
      // of vertices.
      index = newIndex[static_cast<std::size_t>(index)];
      usable &= index >= 0;
    }
    if (!usable) continue;
    // Until a face has been left out, kept points at the face itself, and moving a vector onto
    // itself may lose its contents.
    if (&*kept != &face) *kept = std::move(face);
    ++kept;
  }
  const std::size_t left = static_cast<std::size_t>(faces.end() - kept);
  faces.erase(kept, faces.end());
  return left;
}

}  // namespace

// Ignores case, so "scan.PLY" counts. A path that is just ".ply" does as well.
bool hasPlyExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".ply";
}

PlyCloud readPlyCloud(const std::string& path, const Progress& progress) {
  // A folder is called one (FileSource would say it is no regular file).
  struct stat info;
  // A failing stat is not reported here; the path then goes on to FileSource.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    ReadFailure(path)("it is a folder");
  io::FileSource source(path);
  return readPlyCloud(source, progress);
}

PlyCloud readPlyCloud(io::ByteSource& source, const Progress& progress) {
  // Declared before the sinks and the body reader, since FaceSink and BinaryBody keep a reference
  // to it.
  ReadFailure fail(source.name());
  const std::uint64_t size = source.size();
  if (size == 0) fail("the file is empty");
  io::BlockInput in(source, progress);

  const Header header = readHeader(in, fail);
  try {
    // Without the min, a header that reaches past the size the source reports would wrap around to
    // an enormous body size, and the check would let any count through.
    checkCountsAgainstSize(header, size - std::min<std::uint64_t>(header.bodyOffset, size));
  } catch (const std::string& why) {
    fail(why);
  }
  // Has to come before consume, while data() still starts at the header. A header of 10 lines
  // gives 10, so the body's first line is 11.
  const std::uint64_t headerLines = std::count(in.data(), in.data() + header.bodyOffset, '\n');
  in.consume(header.bodyOffset);

  // The iterator points into header.elements, which the binary reader relies on to recognise this
  // element by its address.
  auto vertex = std::find_if(header.elements.begin(), header.elements.end(),
                             [](const Element& e) { return e.name == "vertex"; });
  if (vertex == header.elements.end()) fail("the file has no vertex element");
  const VertexLayout layout = vertexLayout(*vertex, fail);

  PlyCloud result;
  result.cloud.reset(new Cloud);
  result.verticesInFile = static_cast<std::size_t>(vertex->count);
  result.declaresFaces = declaresElement(header, "face");
  auto faceElement = std::find_if(header.elements.begin(), header.elements.end(),
                                  [](const Element& e) { return e.name == "face"; });
  // Stays empty when the face element has no list; its records are then skipped like those of an
  // unknown element.
  std::optional<FaceSink> faces;
  if (faceElement != header.elements.end() && faceIndexProperty(*faceElement) >= 0)
    faces.emplace(vertex->count, faceElement->count, fail);
  // The numbers of dropped vertices are recorded only when there are faces to renumber.
  PointSink sink(*result.cloud, vertex->count, layout, faces.has_value());

  // Data after the declared elements is left unread; in ASCII files, white
  // space there does not count.
  bool moreData = true;
  FaceSink* faceSink = faces ? &*faces : nullptr;
  if (header.format == Format::Ascii)
    moreData = readAsciiBody(in, header, *vertex, layout, headerLines + 1, sink, faceSink, fail);
  else
    readBinaryBody(in, header, *vertex, layout, sink, faceSink, fail);
  // In a binary file whatever follows the last element counts, and a file that ends with it gives
  // 0. The min keeps the difference from wrapping around.
  if (moreData) result.trailingBytes = size - std::min(in.consumed(), size);

  Cloud& cloud = *result.cloud;
  // PCL describes an unordered cloud as a single row, with width * height equal to the number of
  // points.
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  // Holds because the sink has kept only points with finite coordinates.
  cloud.is_dense = true;
  result.droppedPoints = sink.dropped();
  sink.moveAttributesInto(result.attributes);
  if (faces) {
    // The faces are moved first because the renumbering below works on result.faces in place.
    // Faces with fewer than three corners never entered the list, so adding fewCorners() counts no
    // face twice.
    result.faces = std::move(faces->faces());
    result.droppedFaces =
        faces->fewCorners() +
        dropFacesOfDroppedVertices(result.faces, sink.droppedRecords(), vertex->count);
  }
  progress.report(1.0, "Reading");
  return result;
}

}  // namespace core::io
