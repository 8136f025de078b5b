#pragma once

#include <pcl/search/search.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/geometry/neighbour_grid.h"
#include "core/job.h"

namespace core::geometry {

// The library's search interface answered from a NeighbourGrid, for the
// greedy triangulation: the k nearest neighbours of a point, by its index,
// are the same as the library's kd-tree gives (the same squared float
// distances, nearest first; points at equal distances may come in another
// order).
//
// The triangulation asks for the neighbours of nearly every point once, in
// the order its front moves over the surface, and takes the nearest
// neighbours of the point it visits into its front, to visit them soon.
// Answers are kept until their point is asked for, within a memory budget
// (when it is full, the answers kept longest go first; a point whose answer
// went is computed again).
//
// With a helper thread (`ahead`), the answers for the nearest neighbours of
// each point asked for are computed on it while the triangulation works on
// the calling thread, so that nearly every query finds its answer ready; a
// query whose point nobody computes yet computes it itself, with the points
// of its cell wanted next; one whose cell the helper is computing waits for
// it. Only points about to be asked for are computed: whole cells ahead of
// the front would not stay in the budget until they are asked for (at 1M
// points they were computed three times over). Without a helper, a missing
// answer is computed with those of its cell that have none and were not
// asked for yet, sharing the gathering of candidates. The answers do not depend on who computed
// them, or when.
//
// Every query by index counts as a step of `progress` (the triangulation
// visits most points once), and after a cancel the next query throws Error
// of kind Cancelled: the caller must then discard the object that searched
// (destroying it stops the helper). Queries are not for use from several
// threads at once.
class GridNearestSearch : public pcl::search::Search<pcl::PointNormal> {
 public:
  using Ptr = std::shared_ptr<GridNearestSearch>;

  // Up to an eighth of what the answers for all points would take. With the
  // helper, a point's answer is computed about 1.1 times at 1M points.
  static constexpr std::size_t kDefaultBudget = 64u << 20;

  // A search over `points` (the positions of the cloud it will be given),
  // ready for queries of k neighbours; budgetBytes bounds the memory of the
  // answers kept; `ahead` computes answers ahead on a thread of its own.
  GridNearestSearch(const Cloud& points, int k, std::size_t budgetBytes = kDefaultBudget,
                    const Progress& progress = {}, const char* stage = "Neighbours",
                    bool ahead = true);
  ~GridNearestSearch() override;
  GridNearestSearch(const GridNearestSearch&) = delete;
  GridNearestSearch& operator=(const GridNearestSearch&) = delete;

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

  // How the queries went: how many answers were computed (by the helper
  // among them) for how many queries, how often a query found its answer
  // ready or waited for the helper, and how many answers fit.
  struct Statistics {
    std::size_t queries = 0;
    std::size_t hits = 0;
    std::size_t waits = 0;
    std::size_t computed = 0;
    std::size_t computedAhead = 0;
    std::size_t slots = 0;
  };
  Statistics statistics() const;

 private:
  static constexpr std::uint32_t kNone = ~0u;
  // Who computes a cell now.
  enum class Busy : std::uint8_t { No, Wanted, Helper, Caller };

  // The answers of one cell's points, k after k, as a thread computes them.
  struct CellAnswers {
    std::vector<std::uint32_t> points;  // original indices
    pcl::Indices indices;
    std::vector<float> sqrDistances;
  };
  // The answers of the cell's points, or only of the points `only` among them.
  void compute(std::size_t cell, const std::vector<std::uint32_t>* only,
               NeighbourGrid::Scratch& scratch, CellAnswers& out) const;
  // With the lock held: keeps the answers of the points not asked for yet
  // that have none kept.
  void keep(const CellAnswers& computed) const;
  void drop(std::uint32_t point) const;
  std::uint32_t freeSlot() const;
  void copyOut(const pcl::index_t* indices, const float* sqrDistances, pcl::Indices& outIndices,
               std::vector<float>& outDistances) const;
  // The answer for a point with copies, computed once for them all.
  int answerCopy(std::size_t point, pcl::Indices& indices, std::vector<float>& sqrDistances) const;
  // With the lock held: hands a point's nearest neighbours to the helper.
  void want(const pcl::Indices& neighbours) const;
  // With the lock held: takes the points of the cell wanted and not answered.
  void takeWanted(std::size_t cell, std::vector<std::uint32_t>& points) const;
  // With the lock held: hands the cell to the helper again if points of it
  // were wanted meanwhile.
  void wantAgain(std::size_t cell) const;
  void work();

  NeighbourGrid grid_;
  std::size_t k_;
  Progress progress_;
  const char* stage_;
  std::vector<std::uint32_t> cellOf_;  // original index -> cell position
  // Original index -> the first sorted point of its copies, or kNone when it
  // has none; empty when no point has copies.
  std::vector<std::uint32_t> copyOf_;

  // Guarded by mutex_ from here on, while the helper runs.
  mutable std::mutex mutex_;
  mutable std::vector<std::uint32_t> slot_;        // original index -> slot of its answer, or kNone
  mutable std::vector<std::uint8_t> asked_;        // original index -> asked for before
  mutable std::vector<std::uint8_t> wantedPoint_;  // original index -> for the helper
  mutable std::vector<std::uint32_t> owner_;       // slot -> original index, or kNone
  mutable std::vector<std::uint32_t> age_;   // slot -> when it was filled, to tell stale entries
  mutable std::vector<std::uint32_t> free_;  // free slots
  // Slots in the order they were filled, with their age then: the oldest go
  // first when no slot is free.
  mutable std::deque<std::uint64_t> filled_;
  mutable std::uint32_t clock_ = 0;
  mutable pcl::Indices answerIndices_;          // k per slot
  mutable std::vector<float> answerDistances_;  // k per slot
  mutable std::vector<Busy> busy_;
  mutable std::deque<std::uint32_t> wantedCells_;  // with wanted points, in the order wanted
  mutable bool helping_ = false;
  mutable bool stop_ = false;
  mutable std::condition_variable wakeHelper_, cellDone_;
  mutable Statistics stats_;
  // Not guarded: the calling thread's alone.
  mutable NeighbourGrid::Scratch scratch_;
  mutable CellAnswers computed_;
  mutable std::vector<std::uint32_t> only_;
  mutable NeighbourGrid::Scratch single_;
  mutable std::uint32_t lastCopyRun_ = kNone;
  mutable pcl::Indices lastCopyIndices_;
  mutable std::vector<float> lastCopyDistances_;
  std::thread helper_;
};

}  // namespace core::geometry
