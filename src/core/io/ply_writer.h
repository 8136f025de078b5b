#pragma once

#include <pcl/Vertices.h>

#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/io/replace_file.h"
#include "core/job.h"

namespace core::io {

// Writes the points as vertices and the polygons as faces in the ASCII PLY
// layout of "Save file". Numbers are written exactly as a default-formatted
// C++ stream writes them (floats with six significant digits).
//
// The file is written to a temporary file beside the target and renamed over
// it only after a complete, flushed write, so an existing file survives any
// failure; a symbolic link is written through to its target, and a target
// that is no regular file (a folder, a device, a fifo) is refused untouched.
// Reports progress (stage "Saving") and stops on a cancel between blocks of
// records, leaving no temporary file. Throws Error of kind Output when the
// file cannot be written, of kind Parameter when a polygon refers to a point
// the cloud does not have, and of kind Cancelled on a cancel.
//
// With attributes, each vertex also has its colour (uint8 red green blue),
// intensity (float32) and normal (float32 nx ny nz) where the cloud has
// them, and a shifted cloud is written with the shift added back, as
// float64 in the shortest text that reads back to the same value. Without
// any, the layout is exactly the one above. A per-point list that does not
// follow the cloud is an Error of kind Parameter.
void writeAsciiPly(const std::string& path, const Cloud& cloud,
                   const std::vector<pcl::Vertices>& polygons, const SaveOptions& options = {},
                   const Progress& progress = {}, const PointAttributes* attributes = nullptr);

// The same bytes as a string, for callers that want them in memory.
std::string formatAsciiPly(const Cloud& cloud, const std::vector<pcl::Vertices>& polygons,
                           const PointAttributes* attributes = nullptr);

// True when every polygon index names a point of a cloud of that size.
bool polygonsFitCloud(const std::vector<pcl::Vertices>& polygons, std::size_t points);

}  // namespace core::io
