/*
 * Runs smoothing and greedy triangulation through direct PCL calls, as references for the
 * benchmark. The two functions share no state: each sets up its own library object and returns its
 * result by value. Smoothing returns bare positions, so the triangulation takes its normals as a
 * separate argument.
 */
#include "plain_pipeline.h"

#include <pcl/common/io.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/gp3.h>
#include <pcl/surface/mls.h>

#include <algorithm>
#include <vector>

#include "core/params.h"

namespace bench {

// The plain library run the smoothing step must equal: one thread, kd-tree.
core::Cloud plainSmoothing(const core::Cloud::Ptr& cloud, double radius, unsigned threads,
                           bool cacheResults) {
  pcl::MovingLeastSquares<pcl::PointXYZ, pcl::PointNormal> mls;
  mls.setComputeNormals(true);
  mls.setInputCloud(cloud);
  mls.setPolynomialOrder(2);
  mls.setSearchMethod(
      pcl::search::KdTree<pcl::PointXYZ>::Ptr(new pcl::search::KdTree<pcl::PointXYZ>));
  mls.setSearchRadius(radius);
  mls.setNumberOfThreads(threads);
  mls.setCacheMLSResults(cacheResults);
  pcl::PointCloud<pcl::PointNormal> smoothed;
  mls.process(smoothed);
  // Threads hand their points back in blocks: input order, as one thread gives.
  const auto& sources = mls.getCorrespondingIndices()->indices;
  // This sorts positions rather than points, because the output and its source indices must stay
  // paired while they are compared. Sources 2, 0, 1 give the order 1, 2, 0, which reads the points
  // of inputs 0, 1 and 2.
  std::vector<std::size_t> order(smoothed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return sources[a] < sources[b]; });
  core::Cloud points;
  for (std::size_t i : order)
    points.points.emplace_back(smoothed[i].x, smoothed[i].y, smoothed[i].z);
  return points;
}

// Greedy triangulation of points joined with normals, on the library's kd-tree.
pcl::PolygonMesh libraryTriangulation(const core::Cloud::Ptr& cloud,
                                      const core::NormalCloud& normals, double radius) {
  pcl::PointCloud<pcl::PointNormal>::Ptr joined(new pcl::PointCloud<pcl::PointNormal>);
  // Fields are joined by index, so the normals must have one entry per cloud point, in the same
  // order.
  pcl::concatenateFields(*cloud, normals, *joined);
  pcl::search::KdTree<pcl::PointNormal>::Ptr tree(new pcl::search::KdTree<pcl::PointNormal>);
  tree->setInputCloud(joined);
  // Everything but the radius comes from the shared defaults, so changing a default there changes
  // this reference too.
  const core::TriangulationParams defaults;
  pcl::GreedyProjectionTriangulation<pcl::PointNormal> gp3;
  gp3.setSearchRadius(radius);
  gp3.setMu(defaults.mu);
  gp3.setMaximumNearestNeighbors(defaults.maximumNearestNeighbors);
  gp3.setMaximumSurfaceAngle(defaults.maximumSurfaceAngle);
  gp3.setMinimumAngle(defaults.minimumAngle);
  gp3.setMaximumAngle(defaults.maximumAngle);
  gp3.setInputCloud(joined);
  gp3.setSearchMethod(tree);
  pcl::PolygonMesh mesh;
  gp3.reconstruct(mesh);
  return mesh;
}

}  // namespace bench
