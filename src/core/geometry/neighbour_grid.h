#pragma once

#include <pcl/search/kdtree.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace core::geometry {

// Exact neighbour search among the points of a cloud. The points are first
// put in Morton (Z-curve) order, so that points near in space are near in
// memory, and then hashed into cubic cells: about as wide as the typical k-th
// neighbour distance, or as wide as a given search radius.
//
// Squared distances are computed in float as dx*dx + dy*dy + dz*dz, the way
// the library's kd-tree (FLANN) computes them, so that both agree to the bit;
// one past the float range counts as the largest float (points that far
// rank by index).
//
// Hostile clouds: copies of one position lie next to each other in grid
// order and the cells hold one entry per position, so that a search never
// visits the copies one by one; cells are found by their numbers, however
// many lie along an axis, counted from the bulk of the points when a few lie
// very far out, so that those few do not put the rest in one cell.
class NeighbourGrid {
 public:
  // Cells sized for the k nearest neighbours of most points. Sizing them
  // takes a few hundred searches, stopped by a cancel (Error of kind Cancelled).
  NeighbourGrid(const Cloud& cloud, int k, const Progress& progress = {});
  // Cells at least `cellSize` wide: the points within that distance of a
  // point all lie in the 27 cells around its own.
  NeighbourGrid(const Cloud& cloud, int k, double cellSize);

  // The indices of the points in Morton order (that of sorted(), but for
  // copies), without building a grid: for a step that lays out its own
  // arrays so that points near in space are near in memory.
  static std::vector<std::uint32_t> mortonOrder(const Cloud& cloud);

  // The points in grid order; order()[i] is the original index of point i.
  const Cloud& sorted() const { return sorted_; }
  const std::vector<std::uint32_t>& order() const { return order_; }
  int k() const { return k_; }

  // The run of copies of sorted point i's position: [runBegin(i), runEnd(i)).
  bool hasCopies() const { return !runEnd_.empty(); }
  std::uint32_t runBegin(std::size_t i) const {
    return hasCopies() ? runBegin_[i] : static_cast<std::uint32_t>(i);
  }
  std::uint32_t runEnd(std::size_t i) const {
    return hasCopies() ? runEnd_[i] : static_cast<std::uint32_t>(i + 1);
  }

  // Buffers one thread reuses between queries.
  struct Scratch {
    std::vector<pcl::PointXYZ> nearby;
    std::vector<std::uint32_t> nearbyIndex;
    // What `nearby` holds for withinRadius: the points around this cell of
    // this grid (by its serial number: a later grid may take its address).
    std::uint64_t nearbyGrid = 0;
    double nearbyCell[3] = {0, 0, 0};
    std::int64_t nearbyRings = 0;
    std::vector<std::uint32_t> nearbyOriginal;
    std::vector<std::pair<float, std::uint32_t>> candidates, best;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> ranked;
    pcl::Indices indices;
    std::vector<float> distances;
  };

  // The k nearest points of q (sorted indices, nearest first, with their
  // squared distances); fewer when the cloud has fewer points.
  void nearest(const pcl::PointXYZ& q, std::size_t k, Scratch& scratch, pcl::Indices& out,
               std::vector<float>& sqrDistances) const;

  // Every point closer to q than `radius` (squared distance below the
  // squared radius in float), by distance and then original index: the
  // order of the library's sorted radius search.
  void withinRadius(const pcl::PointXYZ& q, double radius, Scratch& scratch,
                    std::vector<std::pair<float, std::uint32_t>>& out) const;

  // The cells, in Morton order, and the sorted points of each.
  std::size_t cellCount() const { return occupied_.size(); }
  // The sorted points of cell c that begin a run of copies (every point when
  // there are no copies), in the order visitCells visits them.
  std::pair<const std::uint32_t*, const std::uint32_t*> cellPoints(std::size_t c) const;
  // The occupied cells among the 27 around cell c, itself among them.
  void cellsAround(std::size_t c, std::vector<std::size_t>& out) const;

  // Called with a sorted point, its k nearest points (itself among them,
  // nearest first; fewer when the cloud has fewer points) and their squared
  // distances.
  using Visit = std::function<void(std::size_t i, const pcl::Indices& neighbours,
                                   const std::vector<float>& sqrDistances)>;

  // Visits every point of the cells [from, to), cell after cell, on the
  // calling thread; or, so that threads can share the points of a cell, only
  // every `parts`-th point of each cell from the `part`-th on.
  void visitCells(std::size_t from, std::size_t to, Scratch& scratch, const Visit& visit,
                  std::size_t part = 0, std::size_t parts = 1) const;
  // Visits only the points i of cell c for which wanted(i) holds: their
  // neighbours are the same as visitCells gives them. A run of copies is
  // visited whole when its first point is wanted.
  void visitCell(std::size_t c, Scratch& scratch, const Visit& visit,
                 const std::function<bool(std::size_t i)>& wanted) const;

  // Visits every point, the cells shared out among the threads; visit must
  // be safe to call from several threads. Reports the share of cells done as
  // `stage`; after a cancel the remaining cells are skipped and Error of kind
  // Cancelled is thrown.
  void forEachNeighbourhood(const Visit& visit, unsigned threads, const Progress& progress = {},
                            const char* stage = "Neighbours") const;

 private:
  // A cell's numbers are whole numbers held in doubles: far from the bulk
  // they exceed every integer type.
  struct Cell {
    double c[3] = {0, 0, 0};
    std::uint32_t begin = 0, end = 0;  // a run of members_
    bool used = false;
  };
  struct FrameOnly {};
  explicit NeighbourGrid(FrameOnly) : k_(1), serial_(0) {}
  // Lays the points out in Morton order, copies of a position side by side.
  void sortPoints(const Cloud& cloud);
  // low_ and extent_: the bounds, or the bulk when a few points lie very far out.
  void setFrame(const Cloud& cloud);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> mortonKeys(const Cloud& cloud) const;
  static void groupCopies(const Cloud& cloud,
                          std::vector<std::pair<std::uint64_t, std::uint32_t>>& keyed);
  void findCopyRuns();
  double sampledReach() const;
  void buildCells(double size);
  // Where a cell's probe starts: neighbouring cells land near each other.
  std::uint64_t slotOf(const double c[3]) const;
  void cellOf(const pcl::PointXYZ& p, double c[3]) const;
  // Past 2^52 a cell's number has no neighbours: on such an axis only the
  // cell itself is searched (any other position there is further away than
  // a cell).
  static bool far(double c) { return !(std::abs(c) < 0x1p52); }
  const Cell* cellAt(double x, double y, double z) const;
  bool visitCellsWhere(std::size_t from, std::size_t to, Scratch& scratch, const Visit& visit,
                       std::size_t part, std::size_t parts,
                       const std::function<bool(std::size_t)>* wanted,
                       const Progress& progress) const;
  void nearestByTree(const pcl::PointXYZ& q, std::size_t k, pcl::Indices& out,
                     std::vector<float>& sqrDistances) const;
  // The k nearest of candidates (squared distance, first point of a run),
  // the first `count` of them being enough: runs by distance and then
  // index, each run expanded into its points.
  void expandNearest(std::vector<std::pair<float, std::uint32_t>>& found, std::size_t k,
                     pcl::Indices& out, std::vector<float>& sqrDistances) const;

  int k_;
  std::uint64_t serial_;  // unique among all grids made, never 0
  Cloud sorted_;
  std::vector<std::uint32_t> order_;
  // Per sorted point, its run of copies; empty when every position is distinct.
  std::vector<std::uint32_t> runBegin_, runEnd_;
  Eigen::Vector3d low_;
  double extent_ = 0;  // of the frame the cells are counted in
  double cellSize_ = 1;
  double cellLow_[3] = {0, 0, 0}, cellHigh_[3] = {0, 0, 0};  // the numbers of occupied cells
  std::vector<Cell> table_;                                  // open addressing by cell numbers
  std::uint64_t mask_ = 0;
  std::vector<std::uint32_t> members_;   // point indices, cell after cell
  std::vector<std::uint64_t> occupied_;  // table slots of the cells, in Morton order
  // For the few points whose neighbours lie many cells away, built on first use.
  mutable std::once_flag treeBuilt_;
  mutable pcl::search::KdTree<pcl::PointXYZ>::Ptr tree_;
  mutable Cloud treePoints_;  // the first point of each run, when there are copies
  mutable std::vector<std::uint32_t> treeIndex_;
  static std::vector<std::pair<float, std::uint32_t>>& treeFound();
};

}  // namespace core::geometry
