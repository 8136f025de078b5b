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
//
// Given attributes, each writes what its format can hold of them (a
// per-point list that does not follow the cloud is an Error of kind
// Parameter), and a shifted cloud with the shift added back, in double
// precision where the format has it. Without attributes, or with none the
// cloud has, the layout is the plain one.

// Binary little-endian PLY: float x, y, z (double when shifted), uchar red
// green blue, float intensity, float nx ny nz, and the polygons as faces
// (uchar count, int indices) when there are any.
void writeBinaryPly(const std::string& path, const Cloud& cloud,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options = {},
                    const Progress& progress = {}, const PointAttributes* attributes = nullptr);

// Wavefront OBJ: "v x y z" lines ("v x y z r g b", colours 0..1, where
// there are colours), then "f" lines with 1-based indices. Numbers are
// written in the shortest form that reads back to the same float (double
// when shifted).
void writeObj(const std::string& path, const Cloud& cloud,
              const std::vector<pcl::Vertices>& polygons, const SaveOptions& options = {},
              const Progress& progress = {}, const PointAttributes* attributes = nullptr);

// Binary STL: one record per triangle with its unit normal; polygons with
// more corners are split into a fan of triangles. Geometry only: of the
// attributes, only the shift is added back.
void writeBinaryStl(const std::string& path, const Cloud& cloud,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options = {},
                    const Progress& progress = {}, const PointAttributes* attributes = nullptr);

// PCD, DATA binary, fields x y z as 4-byte floats (8-byte when shifted),
// then rgb (packed into a float's bits), intensity and normal_x normal_y
// normal_z where there are such; a single scanner is the VIEWPOINT.
void writePcd(const std::string& path, const Cloud& cloud, const SaveOptions& options = {},
              const Progress& progress = {}, const PointAttributes* attributes = nullptr);

// "x y z" a line, shortest form that reads back to the same float (double
// when shifted); with attributes "x y z r g b intensity nx ny nz" (those
// there are) after a first line that names the columns.
void writeXyz(const std::string& path, const Cloud& cloud, const SaveOptions& options = {},
              const Progress& progress = {}, const PointAttributes* attributes = nullptr);

}  // namespace core::io
