#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/cloud.h"
#include "core/job.h"

namespace core::io {

class ByteSource;

// What opening a PLY file yields: its vertices with every non-finite point
// left out, and whether the file declares faces.
struct PlyCloud {
  Cloud::Ptr cloud;  // finite points only, width = size, height = 1
  std::size_t verticesInFile = 0;
  std::size_t droppedPoints = 0;    // vertices with a NaN or infinite coordinate
  bool declaresFaces = false;       // the header declares an element named "face"
  std::uint64_t trailingBytes = 0;  // data after the declared elements, left unread
};

// True when the name ends with ".ply" in any letter case.
bool hasPlyExtension(const std::string& path);

// Reads x, y and z of every vertex of an ASCII or binary (either byte order)
// PLY file; other properties and elements are skipped. The header is checked
// against the file's size before anything is allocated, memory grows with
// the points actually read, and a broken or hostile file ends in an Error of
// kind Input naming the place (in ASCII files, the line), never in a crash.
// Reports progress by bytes read (stage "Reading"); a cancel ends it within
// one block with an Error of kind Cancelled.
PlyCloud readPlyCloud(const std::string& path, const Progress& progress = {});
// The same on any bytes, a file's or a buffer's; messages name the source.
PlyCloud readPlyCloud(io::ByteSource& source, const Progress& progress = {});

}  // namespace core::io
