#pragma once

#include <pcl/Vertices.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace core::io {

class ByteSource;

// What opening a PLY file yields: its vertices with every non-finite point
// left out, their attributes, and the faces when the file declares them.
struct PlyCloud {
  Cloud::Ptr cloud;  // finite points only, width = size, height = 1
  std::size_t verticesInFile = 0;
  std::size_t droppedPoints = 0;    // vertices with a NaN or infinite coordinate
  bool declaresFaces = false;       // the header declares an element named "face"
  std::uint64_t trailingBytes = 0;  // data after the declared elements, left unread
  // Colours, intensities and normals of the kept vertices, and the shift of
  // far coordinates stored in double.
  PointAttributes attributes;
  // The faces, as indices into the cloud. Faces that use a dropped vertex,
  // and faces of fewer than three corners, are left out and counted.
  std::vector<pcl::Vertices> faces;
  std::size_t droppedFaces = 0;
};

// True when the name ends with ".ply" in any letter case.
bool hasPlyExtension(const std::string& path);

// Reads x, y and z of every vertex of an ASCII or binary (either byte order)
// PLY file, with its colour (red green blue, r g b or diffuse_red ...:
// 8-bit as they are, 16-bit scaled, floating point 0..1 scaled to 0..255),
// intensity (intensity, scalar_intensity) and normal (nx ny nz), in any
// type, and the faces; other properties and elements are skipped. A face
// that uses a vertex the file does not have is an error. The header is checked
// against the file's size before anything is allocated, memory grows with
// the points actually read, and a broken or hostile file ends in an Error of
// kind Input naming the place (in ASCII files, the line), never in a crash.
// Reports progress by bytes read (stage "Reading"); a cancel ends it within
// one block with an Error of kind Cancelled.
PlyCloud readPlyCloud(const std::string& path, const Progress& progress = {});
// The same on any bytes, a file's or a buffer's; messages name the source.
PlyCloud readPlyCloud(io::ByteSource& source, const Progress& progress = {});

}  // namespace core::io
