#pragma once

#include <pcl/Vertices.h>

#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/io/replace_file.h"
#include "core/job.h"

namespace core::io {

// Writers for the formats beside ASCII PLY. Each writes through
// replaceFile (beside the target, then renamed over it), reports
// "Saving" and stops on a cancel request every 64k records, and throws
// Error of kind Parameter when a polygon refers to a point the cloud does
// not have, of kind Output when the file cannot be written.

// Binary little-endian PLY: float x, y, z, and the polygons as faces
// (uchar count, int indices) when there are any.
void writeBinaryPly(const std::string& path, const Cloud& cloud,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options = {},
                    const Progress& progress = {});

// Wavefront OBJ: "v x y z" lines, then "f" lines with 1-based indices.
// Numbers are written in the shortest form that reads back to the same float.
void writeObj(const std::string& path, const Cloud& cloud,
              const std::vector<pcl::Vertices>& polygons, const SaveOptions& options = {},
              const Progress& progress = {});

// Binary STL: one record per triangle with its unit normal; polygons with
// more corners are split into a fan of triangles.
void writeBinaryStl(const std::string& path, const Cloud& cloud,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options = {},
                    const Progress& progress = {});

// PCD, DATA binary, fields x y z as 4-byte floats.
void writePcd(const std::string& path, const Cloud& cloud, const SaveOptions& options = {},
              const Progress& progress = {});

// "x y z" a line, shortest form that reads back to the same float.
void writeXyz(const std::string& path, const Cloud& cloud, const SaveOptions& options = {},
              const Progress& progress = {});

}  // namespace core::io
