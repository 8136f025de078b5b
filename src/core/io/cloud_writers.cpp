#include "core/io/cloud_writers.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "core/io/attribute_columns.h"
#include "core/io/ply_writer.h"
#include "core/io/scan_attributes.h"
#include "core/io/surface_writer.h"

namespace core::io {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the binary writers store the machine's bytes as little-endian data");

// Every 64k records: how far, and stop when asked to.
class SaveSteps {
 public:
  SaveSteps(const Progress& progress, std::size_t total)
      : progress_(progress), total_(static_cast<double>(total) + 1) {}
  void operator()() {
    if (++done_ % 65536 != 0) return;
    progress_.throwIfCancelled();
    progress_.report(done_ / total_, "Saving");
  }

 private:
  const Progress& progress_;
  double total_;
  std::size_t done_ = 0;
};

void requireFittingPolygons(const Cloud& cloud, const std::vector<pcl::Vertices>& polygons) {
  if (!polygonsFitCloud(polygons, cloud.points.size()))
    throw Error(Error::Kind::Parameter,
                "The reconstructed surface no longer matches the current points. "
                "Reconstruct the surface again before saving.");
}

void save(const std::string& path, const SaveOptions& options, const Progress& progress,
          const std::function<void(BlockWriter&)>& produce) {
  replaceFile(path, produce, options);
  progress.report(1.0, "Saving");
}

template <typename T>
void put(BlockWriter& out, T value) {
  out.bytes(&value, sizeof value);
}

// The shortest text that reads back to the same float.
inline char* shortest(char* at, float v) {
  return std::to_chars(at, at + 32, v).ptr;
}

}  // namespace

void writeBinaryPly(const std::string& path, const Cloud& cloud,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
                    const Progress& progress, const PointAttributes* attributes) {
  requireFittingPolygons(cloud, polygons);
  const VertexColumns columns = VertexColumns::of(attributes, cloud.points.size());
  for (const auto& polygon : polygons)
    if (polygon.vertices.size() > 255)
      throw Error(Error::Kind::Parameter,
                  "A face has more than 255 corners, which binary PLY cannot hold.");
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
  for (const auto& polygon : polygons)
    if (polygon.vertices.size() >= 3) triangles += polygon.vertices.size() - 2;
  if (triangles > UINT32_MAX)
    throw Error(Error::Kind::Parameter, "The surface has more triangles than STL can hold.");
  save(path, options, progress, [&](BlockWriter& out) {
    writeSurfaceRecords(SaveFormat::Stl, out, cloud, polygons, attributes, columns, progress);
  });
}

void writePcd(const std::string& path, const Cloud& cloud, const SaveOptions& options,
              const Progress& progress, const PointAttributes* attributes) {
  const AttributeColumns columns(attributes, cloud.points.size());
  save(path, options, progress, [&](BlockWriter& out) {
    SaveSteps step(progress, cloud.points.size());
    out.text("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n");
    if (!columns.any()) {
      out.text("FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH ");
    } else {
      // The colour packed into the bits of a float, as the library writes it.
      std::string fields = "FIELDS x y z", sizes = columns.shifted ? "SIZE 8 8 8" : "SIZE 4 4 4",
                  types = "TYPE F F F", counts = "COUNT 1 1 1";
      auto field = [&](const char* name) {
        fields += std::string(" ") + name;
        sizes += " 4", types += " F", counts += " 1";
      };
      if (columns.colours) field("rgb");
      if (columns.intensities) field("intensity");
      if (columns.normals)
        for (const char* name : {"normal_x", "normal_y", "normal_z"}) field(name);
      out.text((fields + "\n" + sizes + "\n" + types + "\n" + counts + "\nWIDTH ").c_str());
    }
    out.number(cloud.points.size());
    out.text("\nHEIGHT 1\nVIEWPOINT ");
    // One scanner is the viewpoint the format has room for.
    if (attributes && attributes->scanners.size() == 1) {
      const Eigen::Vector3d at = attributes->scanners[0] + attributes->offset;
      char* p = out.reserve(3 * 32 + 4);
      for (int axis = 0; axis < 3; ++axis) {
        p = shortestDouble(p, at[axis]);
        *p++ = ' ';
      }
      out.commit(p);
      out.text("1 0 0 0");
    } else {
      out.text("0 0 0 1 0 0 0");
    }
    out.text("\nPOINTS ");
    out.number(cloud.points.size());
    out.text("\nDATA binary\n");
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
      const auto& p = cloud.points[i];
      if (columns.shifted)
        for (int axis = 0; axis < 3; ++axis) put(out, columns.position(p, axis));
      else
        out.bytes(p.data, 3 * sizeof(float));
      if (columns.colours) put(out, packRgb(attributes->colours[i]));
      if (columns.intensities) put(out, attributes->intensities[i]);
      if (columns.normals) out.bytes(attributes->normals->points[i].normal, 3 * sizeof(float));
      step();
    }
    out.finish();
  });
}

void writeXyz(const std::string& path, const Cloud& cloud, const SaveOptions& options,
              const Progress& progress, const PointAttributes* attributes) {
  const AttributeColumns columns(attributes, cloud.points.size());
  save(path, options, progress, [&](BlockWriter& out) {
    SaveSteps step(progress, cloud.points.size());
    // Column names only where there is more than x, y and z, so that plain
    // files stay as they were.
    if (columns.colours || columns.intensities || columns.normals) {
      out.text("x y z");
      if (columns.colours) out.text(" r g b");
      if (columns.intensities) out.text(" intensity");
      if (columns.normals) out.text(" nx ny nz");
      out.text("\n");
    }
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
      const auto& p = cloud.points[i];
      char* at = out.reserve(3 * 32 + 3 * 4 + 4 * 32 + 8);
      for (int axis = 0; axis < 3; ++axis) {
        if (axis > 0) *at++ = ' ';
        at = columns.shifted ? shortestDouble(at, columns.position(p, axis))
                             : shortest(at, p.data[axis]);
      }
      if (columns.colours)
        for (std::uint8_t v :
             {attributes->colours[i].r, attributes->colours[i].g, attributes->colours[i].b}) {
          *at++ = ' ';
          at = std::to_chars(at, at + 4, unsigned(v)).ptr;
        }
      if (columns.intensities) {
        *at++ = ' ';
        at = shortest(at, attributes->intensities[i]);
      }
      if (columns.normals)
        for (int k = 0; k < 3; ++k) {
          *at++ = ' ';
          at = shortest(at, attributes->normals->points[i].normal[k]);
        }
      *at++ = '\n';
      out.commit(at);
      step();
    }
    out.finish();
  });
}

}  // namespace core::io
