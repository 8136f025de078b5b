#pragma once

#include <pcl/search/search.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/job.h"
#include "core/neighbour_grid.h"

namespace core {

// The library's search interface answered from a NeighbourGrid, for the
// greedy triangulation: the k nearest neighbours of a point, by its index,
// are the same as the library's kd-tree gives (the same squared float
// distances, nearest first; points at equal distances may come in another
// order).
//
// The triangulation asks for the neighbours of nearly every point, in the
// order its front moves over the surface: the points asked for next lie
// around the points asked for last. So when a point's answer is missing, the
// answers for every point of its grid cell are computed at once, sharing the
// gathering of candidates, and kept in a ring of slots within a memory
// budget (the oldest answers go first; a point whose answer went is computed
// again). That is all the looking ahead that pays: the cells around as well
// would mostly leave the ring before they are asked for, and the threads of
// a parallel region per cell wait on each other longer than they save.
//
// Every query by index counts as a step of `progress` (the triangulation
// visits most points once), and after a cancel the next query throws Error
// of kind Cancelled: the caller must then discard the object that searched.
// Not for use from several threads at once.
class GridNearestSearch : public pcl::search::Search<pcl::PointNormal> {
 public:
  using Ptr = std::shared_ptr<GridNearestSearch>;

  // Up to an eighth of what the answers for all points would take. On
  // sampled closed surfaces a point's answer is then computed about twice
  // at 1M points (1.3 times at 200k); more room helps little: a cell's points
  // are asked for over a long stretch of the front's way.
  static constexpr std::size_t kDefaultBudget = 64u << 20;

  // A search over `points` (the positions of the cloud it will be given),
  // ready for queries of k neighbours; budgetBytes bounds the memory of the
  // answers kept.
  GridNearestSearch(const Cloud& points, int k, std::size_t budgetBytes = kDefaultBudget,
                    const Progress& progress = {}, const char* stage = "Neighbours");

  void setInputCloud(const PointCloudConstPtr& cloud,
                     const IndicesConstPtr& indices = IndicesConstPtr()) override;

  using pcl::search::Search<pcl::PointNormal>::nearestKSearch;
  using pcl::search::Search<pcl::PointNormal>::radiusSearch;
  int nearestKSearch(pcl::index_t index, int k, pcl::Indices& indices,
                     std::vector<float>& sqrDistances) const override;
  int nearestKSearch(const pcl::PointNormal& point, int k, pcl::Indices& indices,
                     std::vector<float>& sqrDistances) const override;
  int radiusSearch(const pcl::PointNormal& point, double radius, pcl::Indices& indices,
                   std::vector<float>& sqrDistances, unsigned int maxNeighbours = 0) const override;

  // How the queries went: how many answers were computed for how many
  // queries, and how often a query found its answer computed ahead.
  struct Statistics {
    std::size_t queries = 0;
    std::size_t hits = 0;
    std::size_t computed = 0;
    std::size_t slots = 0;
  };
  Statistics statistics() const { return stats_; }

 private:
  struct Answer {
    std::uint32_t index;  // original index
    float sqrDistance;
  };
  static constexpr std::uint32_t kNone = ~0u;
  // Computes the answers for the points of `original`'s cell.
  void computeAround(std::uint32_t original) const;

  NeighbourGrid grid_;
  std::size_t k_;
  Progress progress_;
  const char* stage_;
  std::vector<std::uint32_t> cellOf_;         // original index -> cell position
  mutable std::vector<std::uint32_t> slot_;   // original index -> slot, or kNone
  mutable std::vector<std::uint32_t> owner_;  // slot -> original index, or kNone
  mutable std::vector<Answer> answers_;       // k per slot
  mutable std::size_t next_ = 0;              // the slot to fill next, round the ring
  mutable NeighbourGrid::Scratch scratch_;
  mutable Statistics stats_;
  mutable NeighbourGrid::Scratch single_;
};

}  // namespace core
