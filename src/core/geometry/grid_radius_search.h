#pragma once

#include <pcl/search/search.h>

#include <functional>
#include <memory>

#include "core/geometry/neighbour_grid.h"

namespace core::geometry {

// The library's search interface answered from a NeighbourGrid, for moving
// least squares: the cloud it searches is the grid's sorted cloud, and a
// radius search gives exactly what the library's sorted kd-tree search gives
// (the same points, the same squared distances, by distance and then by
// original index), so that every fit sums in the same order. Queries may
// come from several threads; setInputCloud may not (give each thread a
// search object of its own on the shared grid).
class GridRadiusSearch : public pcl::search::Search<pcl::PointXYZ> {
 public:
  using Ptr = std::shared_ptr<GridRadiusSearch>;

  // Fastest when the grid's cells are about as wide as the radius asked for.
  explicit GridRadiusSearch(std::shared_ptr<const NeighbourGrid> grid);

  // Asked before every radius search; when it answers false the search finds
  // no neighbours. A caller that throws its work away on a cancel can so end
  // a call of the library at the next point rather than at its end.
  void setGate(std::function<bool()> gate) { gate_ = std::move(gate); }

  // The grid's sorted points: the only cloud this search answers for.
  Cloud::ConstPtr cloud() const { return cloud_; }

  void setInputCloud(const PointCloudConstPtr& cloud,
                     const IndicesConstPtr& indices = IndicesConstPtr()) override;

  using pcl::search::Search<pcl::PointXYZ>::nearestKSearch;
  using pcl::search::Search<pcl::PointXYZ>::radiusSearch;
  int nearestKSearch(const pcl::PointXYZ& point, int k, pcl::Indices& indices,
                     std::vector<float>& sqrDistances) const override;
  int radiusSearch(const pcl::PointXYZ& point, double radius, pcl::Indices& indices,
                   std::vector<float>& sqrDistances, unsigned int maxNeighbours = 0) const override;

 private:
  std::shared_ptr<const NeighbourGrid> grid_;
  Cloud::ConstPtr cloud_;
  std::function<bool()> gate_;
};

}  // namespace core::geometry
