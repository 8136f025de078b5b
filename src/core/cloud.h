#pragma once

#include <pcl/PolygonMesh.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <cmath>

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

// Throws a parameter error when any point has a NaN or infinite coordinate:
// the library's estimators abort the whole process on such points.
void requireFinitePoints(const Cloud& cloud, const char* what);

}  // namespace core
