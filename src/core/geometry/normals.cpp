/*
 * Fits a plane to the k nearest neighbours of each point and keeps its normal and curvature.
 * Parameters and coordinates are checked before the grid is built, and an empty cloud returns
 * early with only the header copied. Workers read the grid's sorted copy and write through its
 * order table, so results land at the original indices.
 */
#include "core/geometry/normals.h"

#include <pcl/features/normal_3d.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "core/error.h"
#include "core/geometry/neighbour_grid.h"
#include "core/memory.h"

namespace core::geometry {

unsigned resolveThreads(unsigned requested) {
  if (requested > 0) return requested;
  // The library may report 0 when the core count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

NormalCloud::Ptr estimateNormals(const Cloud& cloud, const NormalParams& params,
                                 const Progress& progress) {
  const std::string problem = params.validate();
  if (!problem.empty()) throw Error(Error::Kind::Parameter, problem);
  requireFinitePoints(cloud, "normal estimation");
  NormalCloud::Ptr normals(new NormalCloud);
  normals->header = cloud.header;
  if (cloud.points.empty()) return normals;

  // The same plane fit and orientation as the library's estimator, on exact
  // k nearest neighbours found through a grid in space-filling-curve order.
  const NeighbourGrid grid(cloud, params.k, progress);
  const Cloud& sorted = grid.sorted();
  const auto& order = grid.order();
  const float vx = cloud.sensor_origin_[0], vy = cloud.sensor_origin_[1],
              vz = cloud.sensor_origin_[2];
  reserveBacked(normals->points, cloud.points.size());
  normals->points.resize(cloud.points.size());
  // One char per point, not vector<bool>, whose packed bits would make concurrent writes to
  // neighbouring entries race.
  std::vector<char> failed(sorted.points.size(), 0);
  grid.forEachNeighbourhood(
      [&](std::size_t i, const pcl::Indices& neighbours, const std::vector<float>&) {
        pcl::Normal& out = normals->points[order[i]];
        Eigen::Vector4f plane;
        // The fit fails on fewer than three neighbours, for instance; the point then keeps its
        // place with NaN values.
        if (!pcl::computePointNormal(sorted, neighbours, plane, out.curvature)) {
          out.normal_x = out.normal_y = out.normal_z = out.curvature =
              std::numeric_limits<float>::quiet_NaN();
          failed[i] = 1;
          return;
        }
        out.normal_x = plane[0];
        out.normal_y = plane[1];
        out.normal_z = plane[2];
        // A plane fit leaves the sign of its normal arbitrary.
        pcl::flipNormalTowardsViewpoint(sorted.points[i], vx, vy, vz, out.normal_x, out.normal_y,
                                        out.normal_z);
      },
      resolveThreads(params.threads), progress, "Normals");
  // A single failed fit makes the result not dense.
  const bool dense = std::find(failed.begin(), failed.end(), 1) == failed.end();
  normals->width = cloud.width;
  normals->height = cloud.height;
  normals->is_dense = dense;
  return normals;
}

}  // namespace core::geometry
