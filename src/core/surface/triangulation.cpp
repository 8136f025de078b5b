#include "core/surface/triangulation.h"

#include <pcl/conversions.h>

#include <algorithm>

#include "core/error.h"
#include "core/geometry/grid_nearest_search.h"
#include "core/geometry/normals.h"
#include "core/memory.h"
#include "core/surface/greedy_projection.h"
#include "core/surface/outward_winding.h"

namespace core::surface {

pcl::PolygonMesh triangulate(const Cloud& cloud, const TriangulationParams& params,
                             const Progress& progress) {
  const std::string problem = params.validate();
  if (!problem.empty()) throw Error(Error::Kind::Parameter, problem);
  if (cloud.points.empty())
    throw Error(Error::Kind::Parameter, "There are no points to triangulate.");
  requireFinitePoints(cloud, "the triangulation");

  const unsigned threads = geometry::resolveThreads(params.threads);
  NormalCloud::Ptr normals =
      geometry::estimateNormals(cloud, NormalParams{20, threads}, progress.part(0.0, 0.15));

  // The points with their normals, as the library joins them.
  pcl::PointCloud<pcl::PointNormal>::Ptr withNormals(new pcl::PointCloud<pcl::PointNormal>);
  withNormals->header = cloud.header;
  reserveBacked(withNormals->points, cloud.points.size());
  withNormals->points.resize(cloud.points.size());
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    pcl::PointNormal& p = withNormals->points[i];
    p.x = cloud.points[i].x;
    p.y = cloud.points[i].y;
    p.z = cloud.points[i].z;
    p.normal_x = normals->points[i].normal_x;
    p.normal_y = normals->points[i].normal_y;
    p.normal_z = normals->points[i].normal_z;
    p.curvature = normals->points[i].curvature;
  }
  withNormals->width = cloud.width;
  withNormals->height = cloud.height;
  withNormals->is_dense = cloud.is_dense && normals->is_dense;
  normals.reset();
  progress.throwIfCancelled();

  // The triangulation asks for the neighbours of every point it visits; our
  // grid answers them, counts the questions as progress and stops the run on
  // a cancel (an exception that leaves nothing behind).
  const Progress triangulating = progress.part(0.15, 0.97);
  const int neighbours =
      std::min(params.maximumNearestNeighbors, static_cast<int>(cloud.points.size()));
  // With a second thread, the answers are computed ahead on it.
  geometry::GridNearestSearch::Ptr search(new geometry::GridNearestSearch(
      cloud, neighbours, geometry::GridNearestSearch::kDefaultBudget, triangulating,
      "Triangulating", threads > 1));
  triangulating.throwIfCancelled();

  pcl::PolygonMesh mesh;
  mesh.header = withNormals->header;
  pcl::toPCLPointCloud2(*withNormals, mesh.cloud);
  mesh.polygons = greedyProjection(withNormals, params, *search);
  search.reset();
  // The front joins points without regard to which side is out: every
  // piece is turned to face outward, the triangles themselves unchanged.
  windOutward(mesh.polygons, cloud, {}, progress.part(0.97, 1.0));
  progress.report(1.0, "Triangulating");
  return mesh;
}

}  // namespace core::surface
