/*
 * Answers neighbour queries by index from a ring of precomputed answers, and queries by
 * coordinates straight from the grid. The constructor sorts the points into cells and sizes the
 * ring; a query by index whose point holds no slot makes computeAround fill slots for the point's
 * whole cell, and the reply is then copied out of the slot. slot_ and owner_ mirror each other and
 * have to change together. The grid numbers points in its own order, so whatever leaves the grid
 * passes through order() to become an original index. The const queries still write to the ring,
 * the scratch space and the statistics.
 */
#include "core/grid_nearest_search.h"

#include <algorithm>
#include <stdexcept>

#include "core/error.h"
#include "core/memory.h"

namespace core {

// k is clamped to between 1 and the number of points, so a request for 10 neighbours among 5
// points builds the grid for 5.
GridNearestSearch::GridNearestSearch(const Cloud& points, int k, std::size_t budgetBytes,
                                     const Progress& progress, const char* stage)
    : pcl::search::Search<pcl::PointNormal>("GridNearestSearch", true),
      grid_(points,
            std::min(std::max(1, k), static_cast<int>(std::max<std::size_t>(points.size(), 1)))),
      k_(static_cast<std::size_t>(grid_.k())),
      progress_(progress),
      stage_(stage) {
  const std::size_t n = points.size();
  const auto& order = grid_.order();
  reserveBacked(cellOf_, n);
  cellOf_.resize(n);
  for (std::size_t c = 0; c < grid_.cellCount(); ++c) {
    const auto [begin, end] = grid_.cellPoints(c);
    for (const std::uint32_t* i = begin; i != end; ++i)
      cellOf_[order[*i]] = static_cast<std::uint32_t>(c);
  }
  slot_.assign(n, kNone);
  // Room for at least two cells, at most one answer per point.
  std::size_t largestCell = 0;
  for (std::size_t c = 0; c < grid_.cellCount(); ++c) {
    const auto [begin, end] = grid_.cellPoints(c);
    largestCell = std::max<std::size_t>(largestCell, end - begin);
  }
  // The two-cell minimum outranks the budget. It also guarantees that computeAround never laps the
  // ring within one cell. With k_ = 10 an answer set takes 80 bytes, so 64 MiB would hold 838860,
  // but 1000000 points cap that at 125000 slots.
  const std::size_t slots =
      std::min(n, std::max(std::min(budgetBytes / (k_ * sizeof(Answer)), n / 8), 2 * largestCell));
  owner_.assign(slots, kNone);
  reserveBacked(answers_, slots * k_);
  answers_.resize(slots * k_);
  stats_.slots = slots;
}

// Only the counts are compared; that the positions are those given at construction is up to the
// caller.
void GridNearestSearch::setInputCloud(const PointCloudConstPtr& cloud,
                                      const IndicesConstPtr& indices) {
  // The answers are for the points given at construction, all of them.
  if (!cloud || cloud->size() != slot_.size() || (indices && indices->size() != slot_.size()))
    throw std::invalid_argument(
        "GridNearestSearch answers only for the whole cloud it was made for");
  input_ = cloud;
  indices_ = indices;
}

int GridNearestSearch::nearestKSearch(pcl::index_t index, int k, pcl::Indices& indices,
                                      std::vector<float>& sqrDistances) const {
  progress_.throwIfCancelled();
  if (++stats_.queries % 256 == 0)
    progress_.report(static_cast<double>(stats_.queries) / slot_.size(), stage_);
  // With an index list set, index is a place in that list and has to be translated to the point it
  // names.
  const std::size_t point =
      indices_ ? static_cast<std::size_t>((*indices_)[index]) : static_cast<std::size_t>(index);
  if (point >= slot_.size()) return 0;  // as the library's search answers
  // Slots hold exactly k_ answers, so a query for another k goes to the grid by coordinates and
  // leaves the ring alone.
  if (static_cast<std::size_t>(k) != k_)
    return nearestKSearch((*input_)[point], k, indices, sqrDistances);
  // Either way the point owns a slot afterwards, since its cell includes the point itself.
  if (slot_[point] == kNone)
    computeAround(static_cast<std::uint32_t>(point));
  else
    ++stats_.hits;
  const Answer* answers = answers_.data() + slot_[point] * k_;
  indices.resize(k_);
  sqrDistances.resize(k_);
  for (std::size_t j = 0; j < k_; ++j) {
    indices[j] = static_cast<pcl::index_t>(answers[j].index);
    sqrDistances[j] = answers[j].sqrDistance;
  }
  return static_cast<int>(k_);
}

void GridNearestSearch::computeAround(std::uint32_t original) const {
  // The answers for the whole of the point's cell: the front passes its
  // other points soon. (The cells around it as well would be computed
  // too early: most would be gone from the ring before they are asked for.)
  const std::size_t cell = cellOf_[original];
  const auto& order = grid_.order();
  const auto [begin, end] = grid_.cellPoints(cell);
  // A slot for every point of the cell, round the ring; the answers the
  // slots held are gone.
  for (const std::uint32_t* i = begin; i != end; ++i) {
    const std::uint32_t point = order[*i];
    // A point may still hold a slot from an earlier pass. Unless that slot is disowned, its later
    // reuse would clear slot_[point] although it already refers to the new slot.
    if (slot_[point] != kNone) owner_[slot_[point]] = kNone;
    if (owner_[next_] != kNone) slot_[owner_[next_]] = kNone;
    owner_[next_] = point;
    slot_[point] = static_cast<std::uint32_t>(next_);
    next_ = (next_ + 1) % owner_.size();
  }
  // The slots have to be assigned before this call, as the callback looks up where to write
  // through slot_.
  grid_.visitCells(
      cell, cell + 1, scratch_,
      [&](std::size_t i, const pcl::Indices& neighbours, const std::vector<float>& sqrDistances) {
        Answer* out = answers_.data() + slot_[order[i]] * k_;
        for (std::size_t j = 0; j < k_; ++j) out[j] = {order[neighbours[j]], sqrDistances[j]};
      });
  stats_.computed += end - begin;
}

int GridNearestSearch::nearestKSearch(const pcl::PointNormal& point, int k, pcl::Indices& indices,
                                      std::vector<float>& sqrDistances) const {
  grid_.nearest(pcl::PointXYZ(point.x, point.y, point.z), static_cast<std::size_t>(std::max(k, 0)),
                single_, indices, sqrDistances);
  for (auto& i : indices) i = static_cast<pcl::index_t>(grid_.order()[i]);
  return static_cast<int>(indices.size());
}

int GridNearestSearch::radiusSearch(const pcl::PointNormal& point, double radius,
                                    pcl::Indices& indices, std::vector<float>& sqrDistances,
                                    unsigned int maxNeighbours) const {
  // The list of hits lives in the scratch space that queries by coordinates share, so the results
  // are copied out before returning. A maxNeighbours of 0 means no limit; otherwise the first ones
  // in the grid's order are kept.
  std::vector<std::pair<float, std::uint32_t>>& found = single_.best;
  grid_.withinRadius(pcl::PointXYZ(point.x, point.y, point.z), radius, single_, found);
  std::size_t count = found.size();
  if (maxNeighbours > 0 && maxNeighbours < count) count = maxNeighbours;
  indices.resize(count);
  sqrDistances.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    indices[j] = static_cast<pcl::index_t>(grid_.order()[found[j].second]);
    sqrDistances[j] = found[j].first;
  }
  return static_cast<int>(count);
}

}  // namespace core
