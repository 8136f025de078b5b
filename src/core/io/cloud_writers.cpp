#include "core/io/cloud_writers.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/error.h"
#include "core/io/ply_writer.h"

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
                    const Progress& progress) {
  requireFittingPolygons(cloud, polygons);
  for (const auto& polygon : polygons)
    if (polygon.vertices.size() > 255)
      throw Error(Error::Kind::Parameter,
                  "A face has more than 255 corners, which binary PLY cannot hold.");
  save(path, options, progress, [&](BlockWriter& out) {
    SaveSteps step(progress, cloud.points.size() + polygons.size());
    out.text("ply\nformat binary_little_endian 1.0\nelement vertex ");
    out.number(cloud.points.size());
    out.text("\nproperty float x\nproperty float y\nproperty float z\n");
    if (!polygons.empty()) {
      out.text("element face ");
      out.number(polygons.size());
      out.text("\nproperty list uchar int vertex_indices\n");
    }
    out.text("end_header\n");
    for (const auto& p : cloud.points) {
      out.bytes(p.data, 3 * sizeof(float));
      step();
    }
    for (const auto& polygon : polygons) {
      put(out, static_cast<std::uint8_t>(polygon.vertices.size()));
      for (auto index : polygon.vertices) put(out, static_cast<std::int32_t>(index));
      step();
    }
    out.finish();
  });
}

void writeObj(const std::string& path, const Cloud& cloud,
              const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
              const Progress& progress) {
  requireFittingPolygons(cloud, polygons);
  save(path, options, progress, [&](BlockWriter& out) {
    SaveSteps step(progress, cloud.points.size() + polygons.size());
    for (const auto& p : cloud.points) {
      char* at = out.reserve(3 * 32 + 4);
      *at++ = 'v';
      for (int axis = 0; axis < 3; ++axis) {
        *at++ = ' ';
        at = shortest(at, p.data[axis]);
      }
      *at++ = '\n';
      out.commit(at);
      step();
    }
    for (const auto& polygon : polygons) {
      char* at = out.reserve(12 * polygon.vertices.size() + 3);
      *at++ = 'f';
      for (auto index : polygon.vertices) {
        *at++ = ' ';
        at = std::to_chars(at, at + 11, static_cast<std::uint32_t>(index) + 1u).ptr;
      }
      *at++ = '\n';
      out.commit(at);
      step();
    }
    out.finish();
  });
}

void writeBinaryStl(const std::string& path, const Cloud& cloud,
                    const std::vector<pcl::Vertices>& polygons, const SaveOptions& options,
                    const Progress& progress) {
  requireFittingPolygons(cloud, polygons);
  std::uint64_t triangles = 0;
  for (const auto& polygon : polygons)
    if (polygon.vertices.size() >= 3) triangles += polygon.vertices.size() - 2;
  if (triangles > UINT32_MAX)
    throw Error(Error::Kind::Parameter, "The surface has more triangles than STL can hold.");
  save(path, options, progress, [&](BlockWriter& out) {
    SaveSteps step(progress, polygons.size());
    char header[80] = {};
    std::strncpy(header, "binary STL, surface reconstruction", sizeof header);
    out.bytes(header, sizeof header);
    put(out, static_cast<std::uint32_t>(triangles));
    const auto& points = cloud.points;
    for (const auto& polygon : polygons) {
      const auto& v = polygon.vertices;
      for (std::size_t k = 2; k < v.size(); ++k) {
        const pcl::PointXYZ& a = points[v[0]];
        const pcl::PointXYZ& b = points[v[k - 1]];
        const pcl::PointXYZ& c = points[v[k]];
        const double u[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
        const double w[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
        double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                       u[0] * w[1] - u[1] * w[0]};
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        char record[50];
        for (int i = 0; i < 3; ++i) {
          const float value = length > 0 ? static_cast<float>(n[i] / length) : 0.0f;
          std::memcpy(record + 4 * i, &value, 4);
        }
        std::memcpy(record + 12, a.data, 12);
        std::memcpy(record + 24, b.data, 12);
        std::memcpy(record + 36, c.data, 12);
        record[48] = record[49] = 0;
        out.bytes(record, sizeof record);
      }
      step();
    }
    out.finish();
  });
}

void writePcd(const std::string& path, const Cloud& cloud, const SaveOptions& options,
              const Progress& progress) {
  save(path, options, progress, [&](BlockWriter& out) {
    SaveSteps step(progress, cloud.points.size());
    out.text(
        "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\n"
        "TYPE F F F\nCOUNT 1 1 1\nWIDTH ");
    out.number(cloud.points.size());
    out.text("\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS ");
    out.number(cloud.points.size());
    out.text("\nDATA binary\n");
    for (const auto& p : cloud.points) {
      out.bytes(p.data, 3 * sizeof(float));
      step();
    }
    out.finish();
  });
}

void writeXyz(const std::string& path, const Cloud& cloud, const SaveOptions& options,
              const Progress& progress) {
  save(path, options, progress, [&](BlockWriter& out) {
    SaveSteps step(progress, cloud.points.size());
    for (const auto& p : cloud.points) {
      char* at = out.reserve(3 * 32 + 3);
      at = shortest(at, p.x);
      *at++ = ' ';
      at = shortest(at, p.y);
      *at++ = ' ';
      at = shortest(at, p.z);
      *at++ = '\n';
      out.commit(at);
      step();
    }
    out.finish();
  });
}

}  // namespace core::io
