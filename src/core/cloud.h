#pragma once

#include <pcl/PolygonMesh.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <vector>

namespace core {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using NormalCloud = pcl::PointCloud<pcl::Normal>;

inline bool isFinitePoint(const pcl::PointXYZ& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Deep copy of points, header, size and density flag; a copy of a cloud onto
// itself leaves it as it is.
inline void copyCloud(const Cloud& from, Cloud& to) {
  if (&from == &to) return;
  to.header = from.header;
  to.points = from.points;
  to.width = from.width;
  to.height = from.height;
  to.is_dense = from.is_dense;
}

// A colour of 8 bits per channel.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// What a scan carries beside its positions. Each per-point list is either
// empty (the file has no such attribute; nothing is ever invented) or holds
// one entry per point of its cloud, in the same order.
struct PointAttributes {
  std::vector<Rgb> colours;
  std::vector<float> intensities;
  NormalCloud::Ptr normals;  // null when there are none
  // Where the scanner stood for each scan, in the cloud's (shifted) frame.
  // With more than one scan, scanOfPoint names each point's scan; empty
  // means every point belongs to scan 0.
  std::vector<Eigen::Vector3d> scanners;
  std::vector<std::uint32_t> scanOfPoint;
  // Subtracted from every coordinate on reading, added back on writing:
  // coordinates far from the origin keep their precision in the cloud's
  // single-precision points.
  Eigen::Vector3d offset = Eigen::Vector3d::Zero();

  bool hasColours() const { return !colours.empty(); }
  bool hasIntensities() const { return !intensities.empty(); }
  bool hasNormals() const { return normals && !normals->empty(); }
  bool hasShift() const { return !offset.isZero(); }
  // The attributes of the given points, in the given order; the frame
  // (scanners, offset) stays.
  PointAttributes select(const std::vector<int>& indices) const;
};

// Throws a parameter error when any point has a NaN or infinite coordinate:
// the library's estimators abort the whole process on such points.
void requireFinitePoints(const Cloud& cloud, const char* what);

}  // namespace core
