#pragma once

#include <cstddef>
#include <string>

#include "core/cloud.h"
#include "core/job.h"

namespace core {

// What opening a PLY file yields: its vertices with every non-finite point
// left out, and whether the file declares faces.
struct PlyCloud {
  Cloud::Ptr cloud;  // finite points only, width = size, height = 1
  std::size_t verticesInFile = 0;
  std::size_t droppedPoints = 0;  // vertices with a NaN or infinite coordinate
  bool declaresFaces = false;     // some line begins with "element face "
};

// True when the name ends with ".ply" in any letter case.
bool hasPlyExtension(const std::string& path);

// Reads x, y and z of every vertex of an ASCII or binary (either byte order)
// PLY file; other properties and elements are skipped. The header is checked
// against the file's size before anything is allocated, so a broken or
// hostile file ends in an Error of kind Input, never in a crash.
PlyCloud readPlyCloud(const std::string& path, const Progress& progress = {});

}  // namespace core
