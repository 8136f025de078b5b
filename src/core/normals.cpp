/*
 * Computes normals on a copy of the cloud laid out along a Z-curve, then hands them back in the
 * caller's order. The index array from the ordering links the two layouts: it gathers the points
 * before the estimation and scatters the normals after it. The finite check must come before the
 * ordering, because the bounding box and the casts to integer cells need finite coordinates.
 */
#include <pcl/features/normal_3d_omp.h>
#include <pcl/search/kdtree.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/processing.h"

namespace core {
namespace {

// Spreads the low 21 bits of v so that two zero bits follow each one.
std::uint64_t spreadBits(std::uint64_t v) {
  // Three 21-bit values interleave into 63 bits, so the key fits one word. Each step below halves
  // the groups of bits and moves them apart: 3 (binary 11) ends as 9 (binary 1001).
  v &= 0x1fffff;
  v = (v | v << 32) & 0x1f00000000ffffULL;
  v = (v | v << 16) & 0x1f0000ff0000ffULL;
  v = (v | v << 8) & 0x100f00f00f00f00fULL;
  v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
  v = (v | v << 2) & 0x1249249249249249ULL;
  return v;
}

// Point indices in Morton (Z-curve) order over the cloud's bounding box.
std::vector<std::uint32_t> mortonOrder(const Cloud& cloud) {
  Eigen::Vector3f lo(std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                     std::numeric_limits<float>::max());
  Eigen::Vector3f hi = -lo;
  for (const auto& p : cloud.points) {
    lo = lo.cwiseMin(p.getVector3fMap());
    hi = hi.cwiseMax(p.getVector3fMap());
  }
  // One extent for all axes keeps the cells cubic. The lower bound avoids a division by zero when
  // all points coincide; they then all get cell 0.
  const float extent = std::max((hi - lo).maxCoeff(), 1e-30f);
  const double scale = static_cast<double>((1u << 21) - 1) / extent;
  const std::size_t n = cloud.points.size();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = cloud.points[i];
    auto cell = [&](float v, float origin) {
      return static_cast<std::uint64_t>((static_cast<double>(v) - origin) * scale);
    };
    keyed[i] = {spreadBits(cell(p.x, lo.x())) | spreadBits(cell(p.y, lo.y())) << 1 |
                    spreadBits(cell(p.z, lo.z())) << 2,
                static_cast<std::uint32_t>(i)};
  }
  // Points with equal keys fall back to their index, so the order is the same on every run.
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].second;
  return order;
}

}  // namespace

unsigned resolveThreads(unsigned requested) {
  if (requested > 0) return requested;
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

void requireFinitePoints(const Cloud& cloud, const char* what) {
  for (const auto& p : cloud.points)
    if (!isFinitePoint(p))
      throw Error(Error::Kind::Parameter,
                  std::string("The cloud has points with undefined or infinite coordinates; ") +
                      what + " cannot use them. Open the file again to leave them out.");
}

NormalCloud::Ptr estimateNormals(const Cloud& cloud, const NormalParams& params) {
  if (params.k < 1)
    throw Error(Error::Kind::Parameter, "The number of neighbours must be at least 1.");
  requireFinitePoints(cloud, "normal estimation");
  NormalCloud::Ptr normals(new NormalCloud);
  if (cloud.points.empty()) return normals;

  const std::vector<std::uint32_t> order = mortonOrder(cloud);
  Cloud::Ptr sorted(new Cloud);
  sorted->points.resize(cloud.points.size());
  for (std::size_t i = 0; i < order.size(); ++i) sorted->points[i] = cloud.points[order[i]];
  sorted->width = static_cast<std::uint32_t>(sorted->points.size());
  sorted->height = 1;
  sorted->is_dense = cloud.is_dense;
  // The estimator turns normals towards the sensor origin of its input cloud, so the copy must
  // carry it.
  sorted->sensor_origin_ = cloud.sensor_origin_;
  sorted->sensor_orientation_ = cloud.sensor_orientation_;

  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>);
  tree->setInputCloud(sorted);
  pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> estimator(resolveThreads(params.threads));
  estimator.setInputCloud(sorted);
  estimator.setSearchMethod(tree);
  estimator.setKSearch(params.k);
  NormalCloud sortedNormals;
  estimator.compute(sortedNormals);

  normals->points.resize(cloud.points.size());
  // With order = {2, 0, 1}, the first sorted normal goes to original point 2.
  for (std::size_t i = 0; i < order.size(); ++i)
    normals->points[order[i]] = sortedNormals.points[i];
  // Back in the original order, the normals fit the caller's rows and columns again; the sorted
  // copy was a single row.
  normals->width = cloud.width;
  normals->height = cloud.height;
  normals->header = cloud.header;
  normals->is_dense = sortedNormals.is_dense;
  return normals;
}

}  // namespace core
