#pragma once

#include <pcl/search/kdtree.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace core {

// Exact k-nearest-neighbour search for every point of a cloud. The points
// are first put in Morton (Z-curve) order, so that points near in space are
// near in memory, and then hashed into cubic cells about as wide as the
// typical k-th neighbour distance.
class NeighbourGrid {
 public:
  NeighbourGrid(const Cloud& cloud, int k);

  // The points in grid order; order()[i] is the original index of point i.
  const Cloud& sorted() const { return sorted_; }
  const std::vector<std::uint32_t>& order() const { return order_; }

  // Calls visit(i, neighbours) once for every sorted point i with its k
  // nearest points (itself among them, nearest first; fewer when the cloud
  // has fewer points), the cells shared out among
  // the threads. visit must be safe to call from several threads. Reports
  // the share of cells done as `stage`; after a cancel the remaining cells
  // are skipped and Error of kind Cancelled is thrown.
  void forEachNeighbourhood(const std::function<void(std::size_t, const pcl::Indices&)>& visit,
                            unsigned threads, const Progress& progress = {},
                            const char* stage = "Neighbours") const;

 private:
  // The k nearest points of sorted point i (itself among them), nearest
  // first; fewer when the cloud has fewer points. `scratch` is reused
  // between the calls of one thread.
  void nearest(std::size_t i, std::vector<std::pair<float, std::uint32_t>>& scratch,
               pcl::Indices& out) const;

  struct Cell {
    std::uint64_t key = ~0ull;
    std::uint32_t begin = 0, end = 0;  // a run of members_
  };
  void buildCells(double size);
  std::uint64_t cellKey(const std::int64_t c[3]) const;
  // Where a key's probe starts: neighbouring cells land near each other.
  std::uint64_t slotOf(std::uint64_t key) const;
  void cellOf(const pcl::PointXYZ& p, std::int64_t c[3]) const;
  const Cell* find(std::uint64_t key) const;
  void nearestByTree(std::size_t i, pcl::Indices& out) const;

  int k_;
  Cloud sorted_;
  std::vector<std::uint32_t> order_;
  Eigen::Vector3d low_;
  double cellSize_ = 1;
  std::int64_t cells_[3] = {1, 1, 1};
  std::vector<Cell> table_;  // open addressing by cell key
  std::uint64_t mask_ = 0;
  std::vector<std::uint32_t> members_;   // point indices, cell after cell
  std::vector<std::uint64_t> occupied_;  // table slots of the cells, in Morton order
  // For the few points whose neighbours lie many cells away, built on first use.
  mutable std::once_flag treeBuilt_;
  mutable pcl::search::KdTree<pcl::PointXYZ>::Ptr tree_;
};

}  // namespace core
