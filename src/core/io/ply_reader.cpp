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
  static const char* names[3] = {"x", "y", "z"};
  for (std::size_t i = 0; i < vertex.properties.size(); ++i) {
    const Property& p = vertex.properties[i];
    layout.hasList |= p.isList;
    for (int axis = 0; axis < 3; ++axis) {
      if (p.name == names[axis]) {
        if (p.isList) fail(std::string("the vertex property ") + names[axis] + " is a list");
        if (layout.xyz[axis] < 0) layout.xyz[axis] = static_cast<int>(i);
      }
    }
  }
  for (int axis = 0; axis < 3; ++axis)
    if (layout.xyz[axis] < 0)
      fail(std::string("the vertices have no ") + names[axis] + " coordinate");
  return layout;
}

}  // namespace ply

namespace {

using namespace ply;

Header readHeader(io::BlockInput& in, const ReadFailure& fail) {
  constexpr std::size_t kLongestHeader = 16u << 20;
  for (std::size_t want = 64 * 1024;; want *= 2) {
    const std::size_t have = in.fill(want);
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

}  // namespace

bool hasPlyExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".ply";
}

PlyCloud readPlyCloud(const std::string& path, const Progress& progress) {
  // A folder is called one (FileSource would say it is no regular file).
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    ReadFailure(path)("it is a folder");
  io::FileSource source(path);
  return readPlyCloud(source, progress);
}

PlyCloud readPlyCloud(io::ByteSource& source, const Progress& progress) {
  ReadFailure fail(source.name());
  const std::uint64_t size = source.size();
  if (size == 0) fail("the file is empty");
  io::BlockInput in(source, progress);

  const Header header = readHeader(in, fail);
  try {
    checkCountsAgainstSize(header, size - std::min<std::uint64_t>(header.bodyOffset, size));
  } catch (const std::string& why) {
    fail(why);
  }
  const std::uint64_t headerLines = std::count(in.data(), in.data() + header.bodyOffset, '\n');
  in.consume(header.bodyOffset);

  auto vertex = std::find_if(header.elements.begin(), header.elements.end(),
                             [](const Element& e) { return e.name == "vertex"; });
  if (vertex == header.elements.end()) fail("the file has no vertex element");
  const VertexLayout layout = vertexLayout(*vertex, fail);

  PlyCloud result;
  result.cloud.reset(new Cloud);
  result.verticesInFile = static_cast<std::size_t>(vertex->count);
  result.declaresFaces = declaresElement(header, "face");
  PointSink sink(*result.cloud, vertex->count);

  // Data after the declared elements is left unread; in ASCII files, white
  // space there does not count.
  bool moreData = true;
  if (header.format == Format::Ascii)
    moreData = readAsciiBody(in, header, *vertex, layout, headerLines + 1, sink, fail);
  else
    readBinaryBody(in, header, *vertex, layout, sink, fail);
  if (moreData) result.trailingBytes = size - std::min(in.consumed(), size);

  Cloud& cloud = *result.cloud;
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  cloud.is_dense = true;
  result.droppedPoints = sink.dropped();
  progress.report(1.0, "Reading");
  return result;
}

}  // namespace core::io