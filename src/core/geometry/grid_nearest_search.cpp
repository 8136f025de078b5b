#include "core/geometry/grid_nearest_search.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "core/error.h"
#include "core/memory.h"

namespace core::geometry {

namespace {
// How many nearest neighbours of a point the front takes in with it, about:
// those within the usual search radius.
constexpr std::size_t kLookAhead = 32;
// How long the helper sleeps when it has nothing to do before it looks again.
constexpr std::chrono::microseconds kHelperNap(500);
}  // namespace

GridNearestSearch::GridNearestSearch(const Cloud& points, int k, std::size_t budgetBytes,
                                     const Progress& progress, const char* stage, bool ahead)
    : pcl::search::Search<pcl::PointNormal>("GridNearestSearch", true),
      grid_(points,
            std::min(std::max(1, k), static_cast<int>(std::max<std::size_t>(points.size(), 1))),
            progress),
      k_(static_cast<std::size_t>(grid_.k())),
      progress_(progress),
      stage_(stage) {
  const std::size_t n = points.size();
  const auto& order = grid_.order();
  reserveBacked(cellOf_, n);
  cellOf_.resize(n);
  std::size_t largestCell = 0;
  for (std::size_t c = 0; c < grid_.cellCount(); ++c) {
    const auto [begin, end] = grid_.cellPoints(c);
    for (const std::uint32_t* i = begin; i != end; ++i)
      cellOf_[order[*i]] = static_cast<std::uint32_t>(c);
    largestCell = std::max<std::size_t>(largestCell, end - begin);
  }
  if (grid_.hasCopies()) {
    copyOf_.assign(n, kNone);
    for (std::size_t i = 0; i < n; ++i)
      if (grid_.runEnd(i) - grid_.runBegin(i) > 1) copyOf_[order[i]] = grid_.runBegin(i);
  }
  busy_.assign(grid_.cellCount(), Busy::No);
  slot_.assign(n, kNone);
  asked_.assign(n, 0);
  wantedPoint_.assign(n, 0);
  // Room for the answers of at least two cells, at most one answer per point.
  const std::size_t bytesPerAnswer = k_ * (sizeof(pcl::index_t) + sizeof(float));
  const std::size_t slots =
      std::min(n, std::max(std::min(budgetBytes / bytesPerAnswer, n / 8), 2 * largestCell));
  owner_.assign(slots, kNone);
  age_.assign(slots, 0);
  free_.resize(slots);
  for (std::size_t s = 0; s < slots; ++s) free_[s] = static_cast<std::uint32_t>(slots - 1 - s);
  reserveBacked(answerIndices_, slots * k_);
  answerIndices_.resize(slots * k_);
  reserveBacked(answerDistances_, slots * k_);
  answerDistances_.resize(slots * k_);
  stats_.slots = slots;
  if (ahead && grid_.cellCount() > 1) {
    helping_ = true;
    helper_ = std::thread([this] { work(); });
  }
}

GridNearestSearch::~GridNearestSearch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wakeHelper_.notify_all();
  if (helper_.joinable()) helper_.join();
}

void GridNearestSearch::setInputCloud(const PointCloudConstPtr& cloud,
                                      const IndicesConstPtr& indices) {
  // The answers are for the points given at construction, all of them.
  if (!cloud || cloud->size() != slot_.size() || (indices && indices->size() != slot_.size()))
    throw std::invalid_argument(
        "GridNearestSearch answers only for the whole cloud it was made for");
  input_ = cloud;
  indices_ = indices;
}

GridNearestSearch::Statistics GridNearestSearch::statistics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

int GridNearestSearch::nearestKSearch(pcl::index_t index, int k, pcl::Indices& indices,
                                      std::vector<float>& sqrDistances) const {
  progress_.throwIfCancelled();
  const std::size_t point =
      indices_ ? static_cast<std::size_t>((*indices_)[index]) : static_cast<std::size_t>(index);
  if (point >= slot_.size()) return 0;  // as the library's search answers
  if (static_cast<std::size_t>(k) != k_)
    return nearestKSearch((*input_)[point], k, indices, sqrDistances);
  if (!copyOf_.empty() && copyOf_[point] != kNone) return answerCopy(point, indices, sqrDistances);
  const std::uint32_t cell = cellOf_[point];
  std::unique_lock<std::mutex> lock(mutex_);
  const std::size_t queries = ++stats_.queries;
  bool waited = false;
  while (slot_[point] == kNone && busy_[cell] == Busy::Helper) {
    waited = true;
    cellDone_.wait(lock);
  }
  stats_.waits += waited;
  if (slot_[point] != kNone) {
    // Asked for once: the answer's slot is free again.
    ++stats_.hits;
    const std::size_t at = slot_[point] * k_;
    copyOut(answerIndices_.data() + at, answerDistances_.data() + at, indices, sqrDistances);
    asked_[point] = 1;
    drop(static_cast<std::uint32_t>(point));
  } else {
    // With a helper, only this point and those wanted soon: the rest of the
    // cell is mostly asked for much later, and would take room meanwhile.
    // Without, the rest of the cell that has no answer, sharing the gathering
    // of candidates; never the points asked for before, whose answers would
    // be thrown away (a point asked for again cost its whole cell, the whole
    // cloud when the neighbours asked for are nearly all the points).
    asked_[point] = 1;
    busy_[cell] = Busy::Caller;
    only_.assign(1, static_cast<std::uint32_t>(point));
    takeWanted(cell, only_);
    if (!helping_) {
      const auto [begin, end] = grid_.cellPoints(cell);
      for (const std::uint32_t* i = begin; i != end; ++i) {
        const std::uint32_t other = grid_.order()[*i];
        if (!asked_[other] && slot_[other] == kNone && (copyOf_.empty() || copyOf_[other] == kNone))
          only_.push_back(other);
      }
    }
    lock.unlock();
    compute(cell, &only_, scratch_, computed_);
    const std::size_t at = std::find(computed_.points.begin(), computed_.points.end(), point) -
                           computed_.points.begin();
    copyOut(computed_.indices.data() + at * k_, computed_.sqrDistances.data() + at * k_, indices,
            sqrDistances);
    lock.lock();
    busy_[cell] = Busy::No;
    keep(computed_);
    stats_.computed += computed_.points.size();
    if (helping_) wantAgain(cell);
  }
  if (helping_) want(indices);
  lock.unlock();
  if (queries % 256 == 0) progress_.report(static_cast<double>(queries) / slot_.size(), stage_);
  return static_cast<int>(k_);
}

int GridNearestSearch::answerCopy(std::size_t point, pcl::Indices& indices,
                                  std::vector<float>& sqrDistances) const {
  // Copies of a position share one answer: the last one is kept, and the
  // triangulation asks for copies one after another.
  const std::uint32_t run = copyOf_[point];
  if (run != lastCopyRun_) {
    lastCopyRun_ = kNone;
    grid_.nearest(grid_.sorted().points[run], k_, single_, lastCopyIndices_, lastCopyDistances_);
    for (auto& i : lastCopyIndices_) i = static_cast<pcl::index_t>(grid_.order()[i]);
    lastCopyRun_ = run;
  }
  indices = lastCopyIndices_;
  sqrDistances = lastCopyDistances_;
  std::size_t queries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queries = ++stats_.queries;
  }
  if (queries % 256 == 0) progress_.report(static_cast<double>(queries) / slot_.size(), stage_);
  return static_cast<int>(indices.size());
}

void GridNearestSearch::want(const pcl::Indices& neighbours) const {
  // The triangulation's front takes in the nearest neighbours of the points
  // it visits, and visits them soon after: they are wanted next. (Whole
  // cells ahead of the front would be computed too early: the memory for
  // answers would not hold them until they are asked for.)
  for (std::size_t j = 1; j < std::min(k_, kLookAhead); ++j) {
    const std::uint32_t point = static_cast<std::uint32_t>(neighbours[j]);
    if (asked_[point] || wantedPoint_[point] || slot_[point] != kNone) continue;
    if (!copyOf_.empty() && copyOf_[point] != kNone) continue;  // answered apart
    wantedPoint_[point] = 1;
    const std::uint32_t cell = cellOf_[point];
    if (busy_[cell] == Busy::No) {
      busy_[cell] = Busy::Wanted;
      wantedCells_.push_back(cell);
    }
  }
}

void GridNearestSearch::takeWanted(std::size_t cell, std::vector<std::uint32_t>& points) const {
  const auto [begin, end] = grid_.cellPoints(cell);
  for (const std::uint32_t* i = begin; i != end; ++i) {
    const std::uint32_t point = grid_.order()[*i];
    if (!wantedPoint_[point]) continue;
    wantedPoint_[point] = 0;
    if (!asked_[point] && slot_[point] == kNone) points.push_back(point);
  }
}

void GridNearestSearch::wantAgain(std::size_t cell) const {
  // Points wanted while the cell was computed come next.
  const auto [begin, end] = grid_.cellPoints(cell);
  for (const std::uint32_t* i = begin; i != end; ++i)
    if (wantedPoint_[grid_.order()[*i]]) {
      busy_[cell] = Busy::Wanted;
      wantedCells_.push_back(static_cast<std::uint32_t>(cell));
      return;
    }
}

void GridNearestSearch::copyOut(const pcl::index_t* indices, const float* sqrDistances,
                                pcl::Indices& outIndices, std::vector<float>& outDistances) const {
  outIndices.assign(indices, indices + k_);
  outDistances.assign(sqrDistances, sqrDistances + k_);
}

void GridNearestSearch::compute(std::size_t cell, const std::vector<std::uint32_t>* only,
                                NeighbourGrid::Scratch& scratch, CellAnswers& out) const {
  const auto& order = grid_.order();
  const auto [begin, end] = grid_.cellPoints(cell);
  out.points.clear();
  out.indices.resize((end - begin) * k_);
  out.sqrDistances.resize((end - begin) * k_);
  const auto visit = [&](std::size_t i, const pcl::Indices& neighbours,
                         const std::vector<float>& sqrDistances) {
    const std::size_t at = out.points.size() * k_;
    out.points.push_back(order[i]);
    for (std::size_t j = 0; j < k_; ++j) {
      out.indices[at + j] = static_cast<pcl::index_t>(order[neighbours[j]]);
      out.sqrDistances[at + j] = sqrDistances[j];
    }
  };
  if (!only) {
    grid_.visitCells(cell, cell + 1, scratch, visit);
    return;
  }
  // A look-up per point of the cell: `only` may hold the whole cell.
  std::vector<std::uint32_t> wanted(*only);
  std::sort(wanted.begin(), wanted.end());
  grid_.visitCell(cell, scratch, visit, [&](std::size_t i) {
    return std::binary_search(wanted.begin(), wanted.end(), order[i]);
  });
}

void GridNearestSearch::keep(const CellAnswers& computed) const {
  for (std::size_t p = 0; p < computed.points.size(); ++p) {
    const std::uint32_t point = computed.points[p];
    if (asked_[point] || slot_[point] != kNone) continue;
    const std::uint32_t slot = freeSlot();
    owner_[slot] = point;
    slot_[point] = slot;
    age_[slot] = ++clock_;
    filled_.push_back(static_cast<std::uint64_t>(slot) << 32 | age_[slot]);
    std::copy_n(computed.indices.data() + p * k_, k_, answerIndices_.data() + slot * k_);
    std::copy_n(computed.sqrDistances.data() + p * k_, k_, answerDistances_.data() + slot * k_);
  }
  // Most slots are freed by their query, long before their entry comes up:
  // forget those entries now and then.
  if (filled_.size() > 4 * owner_.size()) {
    std::deque<std::uint64_t> live;
    for (const std::uint64_t entry : filled_) {
      const std::uint32_t slot = static_cast<std::uint32_t>(entry >> 32);
      if (owner_[slot] != kNone && age_[slot] == static_cast<std::uint32_t>(entry))
        live.push_back(entry);
    }
    filled_.swap(live);
  }
}

std::uint32_t GridNearestSearch::freeSlot() const {
  while (free_.empty()) {
    // The answer kept longest goes; entries of slots freed since are stale.
    const std::uint64_t entry = filled_.front();
    filled_.pop_front();
    const std::uint32_t slot = static_cast<std::uint32_t>(entry >> 32);
    if (owner_[slot] != kNone && age_[slot] == static_cast<std::uint32_t>(entry))
      drop(owner_[slot]);
  }
  const std::uint32_t slot = free_.back();
  free_.pop_back();
  return slot;
}

void GridNearestSearch::drop(std::uint32_t point) const {
  const std::uint32_t slot = slot_[point];
  slot_[point] = kNone;
  owner_[slot] = kNone;
  free_.push_back(slot);
}

void GridNearestSearch::work() {
  NeighbourGrid::Scratch scratch;
  CellAnswers computed;
  std::vector<std::uint32_t> points;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Waking the helper would cost the queries more than its naps.
    while (!stop_ && wantedCells_.empty()) wakeHelper_.wait_for(lock, kHelperNap);
    if (stop_) return;
    const std::uint32_t cell = wantedCells_.front();
    wantedCells_.pop_front();
    if (busy_[cell] != Busy::Wanted) continue;  // a query computed it meanwhile
    // Nothing may throw out of the helper: on a failure (no memory) it
    // stops, and the queries compute their answers themselves.
    bool failed = false;
    try {
      points.clear();
      takeWanted(cell, points);
    } catch (...) {
      failed = true;
    }
    busy_[cell] = failed || points.empty() ? Busy::No : Busy::Helper;
    if (!failed && !points.empty()) {
      lock.unlock();
      try {
        compute(cell, &points, scratch, computed);
      } catch (...) {
        failed = true;
      }
      lock.lock();
      busy_[cell] = Busy::No;
      try {
        if (!failed) {
          keep(computed);
          stats_.computed += computed.points.size();
          stats_.computedAhead += computed.points.size();
        }
      } catch (...) {
        failed = true;
      }
      cellDone_.notify_all();
      if (!failed) wantAgain(cell);
    }
    if (failed) {
      helping_ = false;
      for (const std::uint32_t c : wantedCells_)
        if (busy_[c] == Busy::Wanted) busy_[c] = Busy::No;
      wantedCells_.clear();
      return;
    }
  }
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

}  // namespace core::geometry
