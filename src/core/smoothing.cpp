/*
 * Fits a local quadratic surface around the input points with PCL's moving least squares and
 * returns the projected positions as a plain cloud. The fit runs on several threads, so its output
 * is first sorted back into input order through the source indices, then filtered for finite
 * coordinates.
 */
#include <pcl/common/io.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/mls.h>

#include <numeric>

#include "core/error.h"
#include "core/processing.h"

namespace core {

Cloud::Ptr smoothCloud(const Cloud& cloud, const SmoothingParams& params,
                       const Progress& progress) {
  requireFinitePoints(cloud, "smoothing");
  Cloud::Ptr result(new Cloud);
  if (cloud.points.empty()) return result;

  // PCL takes its input through a shared pointer, so the caller's reference is copied into one.
  Cloud::Ptr input(new Cloud);
  pcl::copyPointCloud(cloud, *input);
  pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>);
  pcl::PointCloud<pcl::PointNormal> smoothed;
  pcl::MovingLeastSquares<pcl::PointXYZ, pcl::PointNormal> mls;
  mls.setComputeNormals(true);
  mls.setInputCloud(input);
  mls.setPolynomialOrder(2);  // a polynomial fit rather than a plane
  mls.setSearchMethod(tree);
  mls.setSearchRadius(params.searchRadius);
  mls.setNumberOfThreads(resolveThreads(params.threads));
  mls.process(smoothed);

  // Threads hand their points back in blocks; put them in the order of the
  // input points, as a single thread yields them.
  const pcl::PointIndicesPtr sources = mls.getCorrespondingIndices();
  std::vector<std::size_t> order(smoothed.points.size());
  std::iota(order.begin(), order.end(), 0);
  // Without one source index per output point, the order PCL gave is kept.
  if (sources && sources->indices.size() == order.size())
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return sources->indices[a] < sources->indices[b];
    });

  // Brings over the header and layout; the points are then refilled in sorted order.
  pcl::copyPointCloud(smoothed, *result);
  result->points.clear();
  for (std::size_t i : order) {
    const auto& p = smoothed.points[i];
    if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
      result->points.emplace_back(p.x, p.y, p.z);
  }
  // Dropped points make the copied size wrong: 1000 points with 3 dropped become 997 by 1.
  if (result->points.size() != smoothed.points.size()) {
    result->width = static_cast<std::uint32_t>(result->points.size());
    result->height = 1;
  }
  return result;
}

}  // namespace core
