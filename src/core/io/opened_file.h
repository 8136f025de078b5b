#pragma once

#include <pcl/Vertices.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cloud.h"

namespace core::io {

// What opening a file of any format yields. The cloud holds the finite
// points of the file in file order (width = size, height = 1); a point with
// a NaN or infinite coordinate is left out and counted.
//
// For every format: pointsInFile = cloud->size() + droppedPoints + mergedPoints.
struct OpenedFile {
  Cloud::Ptr cloud;
  std::size_t pointsInFile = 0;   // point (vertex) records in the file
  std::size_t droppedPoints = 0;  // records with a NaN or infinite coordinate
  std::size_t mergedPoints = 0;   // STL: vertex records that repeat an earlier vertex
  // PTX: positions 0 0 0, which stand for a direction that returned nothing;
  // left out, and counted in droppedPoints too.
  std::size_t missingReturns = 0;
  // Colour, intensity, normals, scanner positions and the coordinate shift,
  // as far as the file has them; per-point lists follow the cloud.
  PointAttributes attributes;

  // An OBJ or STL file with faces, or a PLY file that declares faces.
  bool hasModel = false;
  // The model of an OBJ, STL or PLY file: its vertices (the same points as
  // the cloud, in a copy of their own) and its faces, which index them. Faces
  // that touch a dropped point (and PLY faces of fewer than three corners)
  // are left out and counted. Null and empty for every other format.
  Cloud::Ptr modelVertices;
  std::vector<pcl::Vertices> modelFaces;
  std::size_t droppedFaces = 0;

  // Bytes or lines follow the data the header announced (PCD, binary STL);
  // they are ignored.
  bool trailingData = false;
  std::uint64_t trailingBytes = 0;  // how many, where the format tells (PLY)

  // A text file's first row of column names (a row with no digit), skipped:
  // its line number (0: none) and its text, quoted for a message.
  std::uint64_t skippedHeaderLine = 0;
  std::string skippedHeader;
};

}  // namespace core::io
