/*
 * Turns a cloud and its polygons into ASCII PLY, in memory or in a file. Both ways go through one
 * layout helper writing to a BlockWriter, and differ in where its blocks land. The file path
 * checks its input first, then lets replaceFile run the helper on a temporary file.
 */
#include "core/io/ply_writer.h"

#include <charconv>
#include <cstring>

#include "core/error.h"
#include "core/io/replace_file.h"
#include "core/io/surface_writer.h"

namespace core::io {
namespace {

void writeLayout(BlockWriter& out, const Cloud& cloud, const std::vector<pcl::Vertices>& polygons,
                 const Progress& progress, const PointAttributes* attributes) {
  writeSurfaceRecords(SaveFormat::AsciiPly, out, cloud, polygons, attributes,
                      VertexColumns::of(attributes, cloud.points.size()), progress);
}

}  // namespace

// Indices count from 0: with 3 points, 2 passes and 3 fails. An empty list passes.
bool polygonsFitCloud(const std::vector<pcl::Vertices>& polygons, std::size_t points) {
  for (const auto& polygon : polygons)
    for (std::uint32_t index : polygon.vertices)
      if (index >= points) return false;
  return true;
}

std::string formatAsciiPly(const Cloud& cloud, const std::vector<pcl::Vertices>& polygons,
                           const PointAttributes* attributes) {
  std::string text;
  BlockWriter out([&text](const char* data, std::size_t n) { text.append(data, n); });
  writeLayout(out, cloud, polygons, {}, attributes);
  return text;
}

void writeAsciiPly(const std::string& path, const Cloud& cloud,
                   const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
                   const Progress& progress, const PointAttributes* attributes) {
  if (!polygonsFitCloud(polygons, cloud.points.size()))
    throw Error(Error::Kind::Parameter,
                "The reconstructed surface no longer matches the current points. "
                "Reconstruct the surface again before saving.");
  // The result is dropped: the call is here for its throw, before replaceFile creates a temporary
  // file.
  VertexColumns::of(attributes, cloud.points.size());  // attributes that follow the cloud
  replaceFile(
      path, [&](BlockWriter& out) { writeLayout(out, cloud, polygons, progress, attributes); },
      options, progress);
  // Reached after the rename, so full progress means the file is in place.
  progress.report(1.0, "Saving");
}

}  // namespace core::io
