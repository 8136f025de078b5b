/*
 * Refuses bad parameters and unusable clouds first, then estimates a normal for each point and
 * gives points and normals together to PCL's greedy projection triangulation. The mesh comes back
 * as PCL made it.
 */
#include <pcl/common/io.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/gp3.h>

#include "core/error.h"
#include "core/processing.h"

namespace core {

std::string TriangulationParams::validate() const {
  // Written as "not greater than" so that NaN is refused too; a test for <= 0 would let it pass.
  if (!(searchRadius > 0)) return "The search radius must be greater than 0.";
  if (!(mu > 0)) return "MU must be greater than 0.";
  if (maximumNearestNeighbors < 1)
    return "Maximum Nearest Neighbors must be at least 1 (a value below 1 is cut to 0, "
           "which the triangulation cannot use).";
  return {};
}

pcl::PolygonMesh triangulate(const Cloud& cloud, const TriangulationParams& params,
                             const Progress& progress) {
  const std::string problem = params.validate();
  if (!problem.empty()) throw Error(Error::Kind::Parameter, problem);
  if (cloud.points.empty())
    throw Error(Error::Kind::Parameter, "There are no points to triangulate.");
  requireFinitePoints(cloud, "the triangulation");

  Cloud::Ptr points(new Cloud);
  pcl::copyPointCloud(cloud, *points);
  // The normals fill the first fifth of the progress. The triangulation itself is given no
  // progress object, so it reports nothing while it runs.
  NormalCloud::Ptr normals =
      estimateNormals(*points, NormalParams{20, params.threads}, progress.part(0.0, 0.2));

  pcl::PointCloud<pcl::PointNormal>::Ptr withNormals(new pcl::PointCloud<pcl::PointNormal>);
  // Joins the two clouds index by index, so normal i has to belong to point i.
  pcl::concatenateFields(*points, *normals, *withNormals);
  pcl::search::KdTree<pcl::PointNormal>::Ptr tree(new pcl::search::KdTree<pcl::PointNormal>);
  tree->setInputCloud(withNormals);

  pcl::GreedyProjectionTriangulation<pcl::PointNormal> gp3;
  gp3.setSearchRadius(params.searchRadius);
  gp3.setMu(params.mu);
  gp3.setMaximumNearestNeighbors(params.maximumNearestNeighbors);
  gp3.setMaximumSurfaceAngle(params.maximumSurfaceAngle);
  gp3.setMinimumAngle(params.minimumAngle);
  gp3.setMaximumAngle(params.maximumAngle);
  gp3.setNormalConsistency(params.normalConsistency);
  gp3.setInputCloud(withNormals);
  // The tree was built on the same cloud as the input, so the indices it finds are valid there.
  gp3.setSearchMethod(tree);
  pcl::PolygonMesh mesh;
  gp3.reconstruct(mesh);
  return mesh;
}

}  // namespace core
