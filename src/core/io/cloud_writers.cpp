/*
 * Saves a cloud, with or without polygons, through one shared path. Each writer first runs the
 * checks its format needs and resolves the attribute columns, then gives save() a callback that
 * calls writeSurfaceRecords for that format. The checks come before save(), so a refused cloud
 * throws before replaceFile is entered.
 */
#include "core/io/cloud_writers.h"

#include "core/error.h"
#include "core/io/ply_writer.h"
#include "core/io/surface_writer.h"

namespace core::io {
namespace {

void requireFittingPolygons(const Cloud& cloud, const std::vector<pcl::Vertices>& polygons) {
  if (!polygonsFitCloud(polygons, cloud.points.size()))
    throw Error(Error::Kind::Parameter,
                "The reconstructed surface no longer matches the current points. "
                "Reconstruct the surface again before saving.");
}

void save(const std::string& path, const SaveOptions& options, const Progress& progress,
          const std::function<void(BlockWriter&)>& produce) {
  replaceFile(path, produce, options);
  // Reached only when replaceFile returns normally; an error or a cancel thrown from it skips
  // this, so 1.0 stands for a finished save.
  progress.report(1.0, "Saving");
}

}  // namespace

void writeBinaryPly(const std::string& path, const Cloud& cloud,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
                    const Progress& progress, const PointAttributes* attributes) {
  requireFittingPolygons(cloud, polygons);
  const VertexColumns columns = VertexColumns::of(attributes, cloud.points.size());
  // The corner count of a face is stored as a uchar, so 256 corners would be written as 0. All
  // polygons are checked up front, before any output starts.
  for (const auto& polygon : polygons)
    if (polygon.vertices.size() > 255)
      throw Error(Error::Kind::Parameter,
                  "A face has more than 255 corners, which binary PLY cannot hold.");
  // The callback holds references to columns and to the arguments, so it must not be kept beyond
  // this call.
  save(path, options, progress, [&](BlockWriter& out) {
    writeSurfaceRecords(SaveFormat::BinaryPly, out, cloud, polygons, attributes, columns, progress);
  });
}

void writeObj(const std::string& path, const Cloud& cloud,
              const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
              const Progress& progress, const PointAttributes* attributes) {
  requireFittingPolygons(cloud, polygons);
  const VertexColumns columns = VertexColumns::of(attributes, cloud.points.size());
  save(path, options, progress, [&](BlockWriter& out) {
    writeSurfaceRecords(SaveFormat::Obj, out, cloud, polygons, attributes, columns, progress);
  });
}

void writeBinaryStl(const std::string& path, const Cloud& cloud,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
                    const Progress& progress, const PointAttributes* attributes) {
  requireFittingPolygons(cloud, polygons);
  const VertexColumns columns = VertexColumns::of(attributes, cloud.points.size());
  std::uint64_t triangles = 0;
  // A fan over n corners has n - 2 triangles: 5 corners count as 3. Leaving out polygons with
  // fewer than 3 corners also keeps the unsigned size() - 2 from wrapping.
  for (const auto& polygon : polygons)
    if (polygon.vertices.size() >= 3) triangles += polygon.vertices.size() - 2;
  // STL stores its triangle count in 32 bits; summing in 64 bits lets a larger total be noticed
  // here instead of wrapping.
  if (triangles > UINT32_MAX)
    throw Error(Error::Kind::Parameter, "The surface has more triangles than STL can hold.");
  save(path, options, progress, [&](BlockWriter& out) {
    writeSurfaceRecords(SaveFormat::Stl, out, cloud, polygons, attributes, columns, progress);
  });
}

void writePcd(const std::string& path, const Cloud& cloud, const SaveOptions& options,
              const Progress& progress, const PointAttributes* attributes) {
  const VertexColumns columns = VertexColumns::of(attributes, cloud.points.size());
  save(path, options, progress, [&](BlockWriter& out) {
    // The empty list stands for the polygons, as this format gets points alone.
    writeSurfaceRecords(SaveFormat::Pcd, out, cloud, {}, attributes, columns, progress);
  });
}

void writeXyz(const std::string& path, const Cloud& cloud, const SaveOptions& options,
              const Progress& progress, const PointAttributes* attributes) {
  const VertexColumns columns = VertexColumns::of(attributes, cloud.points.size());
  save(path, options, progress, [&](BlockWriter& out) {
    writeSurfaceRecords(SaveFormat::Xyz, out, cloud, {}, attributes, columns, progress);
  });
}

}  // namespace core::io
