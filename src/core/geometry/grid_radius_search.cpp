/*
 * Hands each query to the shared grid with the calling thread's scratch buffers, then returns the
 * matches as positions in the sorted cloud with their squared distances.
 */
#include "core/geometry/grid_radius_search.h"

#include <stdexcept>

namespace core::geometry {
namespace {

// One scratch serves all search objects on a thread; its gathered cells carry the grid's serial,
// so another grid's query gathers afresh.
NeighbourGrid::Scratch& threadScratch() {
  thread_local NeighbourGrid::Scratch scratch;
  return scratch;
}

}  // namespace

GridRadiusSearch::GridRadiusSearch(std::shared_ptr<const NeighbourGrid> grid)
    : pcl::search::Search<pcl::PointXYZ>("GridRadiusSearch", true),
      grid_(std::move(grid)),
      cloud_(grid_, &grid_->sorted()) {
  input_ = cloud_;
}

void GridRadiusSearch::setInputCloud(const PointCloudConstPtr& cloud,
                                     const IndicesConstPtr& indices) {
  if (cloud.get() != cloud_.get() || (indices && indices->size() != cloud_->size()))
    throw std::invalid_argument("GridRadiusSearch answers only for the whole of its grid's cloud");
  input_ = cloud;
  indices_ = indices;
}

int GridRadiusSearch::nearestKSearch(const pcl::PointXYZ& point, int k, pcl::Indices& indices,
                                     std::vector<float>& sqrDistances) const {
  // A negative k becomes 0, which finds nothing; cast directly, it would turn into a huge count.
  grid_->nearest(point, static_cast<std::size_t>(std::max(k, 0)), threadScratch(), indices,
                 sqrDistances);
  return static_cast<int>(indices.size());
}

int GridRadiusSearch::radiusSearch(const pcl::PointXYZ& point, double radius, pcl::Indices& indices,
                                   std::vector<float>& sqrDistances,
                                   unsigned int maxNeighbours) const {
  if (gate_ && !gate_()) {
    indices.clear();
    sqrDistances.clear();
    return 0;
  }
  NeighbourGrid::Scratch& scratch = threadScratch();
  std::vector<std::pair<float, std::uint32_t>>& found = scratch.best;
  grid_->withinRadius(point, radius, scratch, found);
  std::size_t count = found.size();
  // Matches come nearest first, so with 12 found and a maximum of 5 the nearest 5 stay; 0 means no
  // limit.
  if (maxNeighbours > 0 && maxNeighbours < count) count = maxNeighbours;
  indices.resize(count);
  sqrDistances.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    indices[j] = static_cast<pcl::index_t>(found[j].second);
    sqrDistances[j] = found[j].first;
  }
  return static_cast<int>(count);
}

}  // namespace core::geometry
