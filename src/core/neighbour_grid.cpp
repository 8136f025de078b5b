#include "core/neighbour_grid.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/memory.h"

namespace core {
namespace {

// Rings of cells searched around a point before a tree is asked instead.
constexpr std::int64_t kMostRings = 6;

// The 27 cells around a cell, its own first and the corners last: near
// points come first, so the k nearest are settled early.
const std::array<std::array<std::int64_t, 3>, 27> kAround = [] {
  std::array<std::array<std::int64_t, 3>, 27> cells;
  std::size_t n = 0;
  for (int manhattan = 0; manhattan <= 3; ++manhattan)
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz)
          if (std::abs(dx) + std::abs(dy) + std::abs(dz) == manhattan) cells[n++] = {dx, dy, dz};
  return cells;
}();

std::uint64_t nextSerial() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

std::uint64_t spreadBits(std::uint64_t v) {
  v &= 0x1fffff;
  v = (v | v << 32) & 0x1f00000000ffffULL;
  v = (v | v << 16) & 0x1f0000ff0000ffULL;
  v = (v | v << 8) & 0x100f00f00f00f00fULL;
  v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
  v = (v | v << 2) & 0x1249249249249249ULL;
  return v;
}

}  // namespace

NeighbourGrid::NeighbourGrid(const Cloud& cloud, int k)
    : k_(std::max(1, k)), serial_(nextSerial()) {
  sortPoints(cloud);
  if (sorted_.points.empty()) return;
  buildCells(sampledReach());
  // The window estimate runs high where Morton order jumps, the more so the
  // more neighbours are wanted; the exact k-th distances of a sample, found
  // on these cells, set the size again when they differ much.
  const std::size_t n = sorted_.points.size();
  const std::size_t samples = std::min<std::size_t>(n, 512);
  Scratch scratch;
  pcl::Indices indices;
  std::vector<float> distances, reach;
  for (std::size_t s = 0; s < samples; ++s) {
    nearest(sorted_.points[s * n / samples], static_cast<std::size_t>(k_), scratch, indices,
            distances);
    reach.push_back(distances.back());
  }
  const std::size_t pick = reach.size() * 4 / 5;
  std::nth_element(reach.begin(), reach.begin() + pick, reach.end());
  const double size = std::sqrt(static_cast<double>(reach[pick]));
  if (size < 0.8 * cellSize_) buildCells(size);
}

NeighbourGrid::NeighbourGrid(const Cloud& cloud, int k, double cellSize)
    : k_(std::max(1, k)), serial_(nextSerial()) {
  sortPoints(cloud);
  if (sorted_.points.empty()) return;
  buildCells(cellSize);
}

void NeighbourGrid::sortPoints(const Cloud& cloud) {
  const std::size_t n = cloud.points.size();
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::max());
  Eigen::Vector3d hi = -lo;
  for (const auto& p : cloud.points) {
    lo = lo.cwiseMin(p.getVector3fMap().cast<double>());
    hi = hi.cwiseMax(p.getVector3fMap().cast<double>());
  }
  if (n == 0) lo = hi = Eigen::Vector3d::Zero();
  low_ = lo;
  const double extent = std::max((hi - lo).maxCoeff(), 1e-30);

  // Morton order on a fine grid of 2^21 steps a side.
  const double scale = ((1u << 21) - 1) / extent;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  reserveBacked(keyed, n);
  keyed.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = cloud.points[i];
    auto step = [&](float v, double origin) {
      return spreadBits(static_cast<std::uint64_t>((static_cast<double>(v) - origin) * scale));
    };
    keyed[i] = {step(p.x, lo.x()) | step(p.y, lo.y()) << 1 | step(p.z, lo.z()) << 2,
                static_cast<std::uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end());
  reserveBacked(order_, n);
  order_.resize(n);
  reserveBacked(sorted_.points, n);
  sorted_.points.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    order_[i] = keyed[i].second;
    sorted_.points[i] = cloud.points[keyed[i].second];
  }
  sorted_.width = static_cast<std::uint32_t>(n);
  sorted_.height = 1;
  sorted_.sensor_origin_ = cloud.sensor_origin_;
  sorted_.sensor_orientation_ = cloud.sensor_orientation_;
}

double NeighbourGrid::sampledReach() const {
  // About the distance at which four in five points have their k
  // neighbours, judged from a sample. Points next to each other in Morton
  // order are mostly next to each other in space, so the k-th nearest within
  // a window of that order bounds a point's k-th distance.
  const std::size_t n = sorted_.points.size();
  const std::size_t samples = std::min<std::size_t>(n, 1024);
  const std::size_t window = 4 * static_cast<std::size_t>(k_) + 4;
  std::vector<float> reach;
  std::vector<float> distances;
  for (std::size_t s = 0; s < samples; ++s) {
    const std::size_t i = s * n / samples;
    const std::size_t from = i > window ? i - window : 0, to = std::min(n, i + window + 1);
    distances.clear();
    const auto& q = sorted_.points[i];
    for (std::size_t j = from; j < to; ++j) {
      const auto& p = sorted_.points[j];
      const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
      distances.push_back(dx * dx + dy * dy + dz * dz);
    }
    const std::size_t kth = std::min(distances.size(), static_cast<std::size_t>(k_)) - 1;
    std::nth_element(distances.begin(), distances.begin() + kth, distances.end());
    reach.push_back(distances[kth]);
  }
  const std::size_t pick = reach.size() * 4 / 5;
  std::nth_element(reach.begin(), reach.begin() + pick, reach.end());
  Eigen::Vector3d hi = low_;
  for (const auto& p : sorted_.points) hi = hi.cwiseMax(p.getVector3fMap().cast<double>());
  return std::max(std::sqrt(static_cast<double>(reach[pick])), (hi - low_).maxCoeff() * 1e-6);
}

void NeighbourGrid::cellOf(const pcl::PointXYZ& p, std::int64_t c[3]) const {
  const float v[3] = {p.x, p.y, p.z};
  for (int axis = 0; axis < 3; ++axis)
    c[axis] = std::min<std::int64_t>(
        cells_[axis] - 1,
        static_cast<std::int64_t>((static_cast<double>(v[axis]) - low_[axis]) / cellSize_));
}

std::uint64_t NeighbourGrid::cellKey(const std::int64_t c[3]) const {
  return spreadBits(c[0]) | spreadBits(c[1]) << 1 | spreadBits(c[2]) << 2;
}

std::uint64_t NeighbourGrid::slotOf(std::uint64_t key) const {
  return (key ^ key >> 29) & mask_;
}

void NeighbourGrid::buildCells(double size) {
  const std::size_t n = sorted_.points.size();
  Eigen::Vector3d hi = low_;
  for (const auto& p : sorted_.points) hi = hi.cwiseMax(p.getVector3fMap().cast<double>());
  // At most 2^21 cells a side, so that a cell's key fits in 63 bits; never
  // empty, even when every point is the same (the cell numbers would not be
  // numbers).
  cellSize_ = std::max({size, (hi - low_).maxCoeff() / ((1 << 21) - 2),
                        std::numeric_limits<double>::min()});
  for (int axis = 0; axis < 3; ++axis)
    cells_[axis] = static_cast<std::int64_t>((hi[axis] - low_[axis]) / cellSize_) + 1;

  // Points in Morton order change cell seldom: count the runs for the size.
  std::vector<std::uint64_t> keys;
  reserveBacked(keys, n);
  keys.resize(n);
  std::size_t runs = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t c[3];
    cellOf(sorted_.points[i], c);
    keys[i] = cellKey(c);
    runs += i == 0 || keys[i] != keys[i - 1];
  }
  std::size_t capacity = 16;
  while (capacity < 4 * runs) capacity <<= 1;
  table_.assign(capacity, Cell{});
  mask_ = capacity - 1;
  // Count the points of each cell, then lay the cells out one after another.
  std::vector<std::uint32_t> slotOf;
  reserveBacked(slotOf, n);
  slotOf.resize(n);
  occupied_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = keys[i];
    std::uint64_t slot = this->slotOf(key);
    while (table_[slot].key != key && table_[slot].key != ~0ull) slot = (slot + 1) & mask_;
    table_[slot].key = key;
    ++table_[slot].end;
    slotOf[i] = static_cast<std::uint32_t>(slot);
  }
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {  // in point order, so cells stay in Morton order
    Cell& cell = table_[slotOf[i]];
    if (cell.begin == 0 && cell.end > 0 && (cell.end & 0x80000000u) == 0) {
      const std::uint32_t count = cell.end;
      cell.begin = next;
      cell.end = next | 0x80000000u;  // marks the cell as placed; filled below
      next += count;
      occupied_.push_back(slotOf[i]);
    }
  }
  reserveBacked(members_, n);
  members_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Cell& cell = table_[slotOf[i]];
    const std::uint32_t at = cell.end & 0x7fffffffu;
    members_[at] = static_cast<std::uint32_t>(i);
    cell.end = (at + 1) | 0x80000000u;
  }
  for (Cell& cell : table_) cell.end &= 0x7fffffffu;
}

const NeighbourGrid::Cell* NeighbourGrid::find(std::uint64_t key) const {
  for (std::uint64_t slot = slotOf(key);; slot = (slot + 1) & mask_) {
    const Cell& cell = table_[slot];
    if (cell.key == key) return &cell;
    if (cell.key == ~0ull) return nullptr;
  }
}

const NeighbourGrid::Cell* NeighbourGrid::cellAt(std::int64_t x, std::int64_t y,
                                                 std::int64_t z) const {
  if (x < 0 || y < 0 || z < 0 || x >= cells_[0] || y >= cells_[1] || z >= cells_[2]) return nullptr;
  const std::int64_t c[3] = {x, y, z};
  return find(cellKey(c));
}

std::pair<const std::uint32_t*, const std::uint32_t*> NeighbourGrid::cellPoints(
    std::size_t c) const {
  const Cell& cell = table_[occupied_[c]];
  return {members_.data() + cell.begin, members_.data() + cell.end};
}

void NeighbourGrid::cellsAround(std::size_t c, std::vector<std::size_t>& out) const {
  out.clear();
  const Cell& home = table_[occupied_[c]];
  std::int64_t cell[3];
  cellOf(sorted_.points[members_[home.begin]], cell);
  for (const auto& offset : kAround) {
    const Cell* found = cellAt(cell[0] + offset[0], cell[1] + offset[1], cell[2] + offset[2]);
    if (!found) continue;
    // Cells lie in members_ in Morton order, so their first members tell their places.
    auto at = std::lower_bound(
        occupied_.begin(), occupied_.end(), found->begin,
        [this](std::uint64_t slot, std::uint32_t begin) { return table_[slot].begin < begin; });
    out.push_back(static_cast<std::size_t>(at - occupied_.begin()));
  }
}

void NeighbourGrid::nearest(const pcl::PointXYZ& q, std::size_t k, Scratch& scratch,
                            pcl::Indices& out, std::vector<float>& sqrDistances) const {
  out.clear();
  sqrDistances.clear();
  if (sorted_.points.empty() || k == 0) return;
  std::int64_t cell[3];
  cellOf(q, cell);
  const double qd[3] = {q.x, q.y, q.z};
  auto& found = scratch.candidates;
  found.clear();
  auto visit = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    const Cell* at = cellAt(x, y, z);
    if (!at) return;
    for (std::uint32_t m = at->begin; m < at->end; ++m) {
      const std::uint32_t j = members_[m];
      const auto& p = sorted_.points[j];
      const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
      found.emplace_back(dx * dx + dy * dy + dz * dz, j);
    }
  };
  for (std::int64_t ring = 1;; ++ring) {
    if (ring > kMostRings) {  // a lone point far from the rest: ask a tree instead
      nearestByTree(q, k, out, sqrDistances);
      return;
    }
    for (std::int64_t dx = -ring; dx <= ring; ++dx)
      for (std::int64_t dy = -ring; dy <= ring; ++dy) {
        const bool side = std::abs(dx) == ring || std::abs(dy) == ring;
        for (std::int64_t dz = -ring; dz <= ring; dz += (side || ring == 1) ? 1 : 2 * ring)
          if (ring == 1 || side || std::abs(dz) == ring)
            visit(cell[0] + dx, cell[1] + dy, cell[2] + dz);
      }
    // Every point within `reach` of the query has been seen.
    double reach = std::numeric_limits<double>::max();
    bool everything = true;
    for (int axis = 0; axis < 3; ++axis) {
      const double from = low_[axis] + (cell[axis] - ring) * cellSize_;
      const double to = low_[axis] + (cell[axis] + ring + 1) * cellSize_;
      reach = std::min({reach, qd[axis] - from, to - qd[axis]});
      everything &= cell[axis] - ring <= 0 && cell[axis] + ring + 1 >= cells_[axis];
    }
    reach = std::max(0.0, reach * (1 - 1e-6));
    if (found.size() >= k) {
      std::nth_element(found.begin(), found.begin() + (k - 1), found.end());
      if (found[k - 1].first <= reach * reach) break;
    }
    if (everything) break;
  }
  // Nearest first, as a sorted tree search gives them: a plane fit sums in
  // this order, so its rounding is the same too.
  const std::size_t count = std::min(k, found.size());
  if (found.size() > count)
    std::nth_element(found.begin(), found.begin() + (count - 1), found.end());
  std::sort(found.begin(), found.begin() + count);
  out.resize(count);
  sqrDistances.resize(count);
  for (std::size_t j = 0; j < count; ++j) {
    out[j] = static_cast<int>(found[j].second);
    sqrDistances[j] = found[j].first;
  }
}

void NeighbourGrid::nearestByTree(const pcl::PointXYZ& q, std::size_t k, pcl::Indices& out,
                                  std::vector<float>& sqrDistances) const {
  std::call_once(treeBuilt_, [this] {
    tree_.reset(new pcl::search::KdTree<pcl::PointXYZ>);
    tree_->setInputCloud(Cloud::ConstPtr(&sorted_, [](const Cloud*) {}));
  });
  tree_->nearestKSearch(q, static_cast<int>(k), out, sqrDistances);
}

void NeighbourGrid::withinRadius(const pcl::PointXYZ& q, double radius, Scratch& scratch,
                                 std::vector<std::pair<float, std::uint32_t>>& out) const {
  out.clear();
  if (sorted_.points.empty()) return;
  const float limit = static_cast<float>(radius * radius);  // as the library's search squares it
  std::int64_t cell[3];
  cellOf(q, cell);
  // Cells as wide as the radius (the usual case) need one ring around.
  const std::int64_t rings =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(radius / cellSize_)));
  // Queries in grid order mostly ask from the same cell as the last one:
  // gather the points around it once.
  auto& nearby = scratch.nearby;
  auto& nearbyIndex = scratch.nearbyIndex;
  const std::uint64_t key = cellKey(cell);
  if (scratch.nearbyGrid != serial_ || scratch.nearbyCell != key || scratch.nearbyRings != rings) {
    nearby.clear();
    nearbyIndex.clear();
    scratch.nearbyOriginal.clear();
    for (std::int64_t x = cell[0] - rings; x <= cell[0] + rings; ++x)
      for (std::int64_t y = cell[1] - rings; y <= cell[1] + rings; ++y)
        for (std::int64_t z = cell[2] - rings; z <= cell[2] + rings; ++z) {
          const Cell* at = cellAt(x, y, z);
          if (!at) continue;
          for (std::uint32_t m = at->begin; m < at->end; ++m) {
            nearby.push_back(sorted_.points[members_[m]]);
            nearbyIndex.push_back(members_[m]);
            scratch.nearbyOriginal.push_back(order_[members_[m]]);
          }
        }
    scratch.nearbyGrid = serial_;
    scratch.nearbyCell = key;
    scratch.nearbyRings = rings;
  }
  // Ranked by distance and then original index, as the library's result
  // set sorts them: squared distances are never negative, so their bits
  // order as they do.
  auto& ranked = scratch.ranked;
  ranked.clear();
  for (std::size_t j = 0; j < nearby.size(); ++j) {
    const float dx = nearby[j].x - q.x, dy = nearby[j].y - q.y, dz = nearby[j].z - q.z;
    const float d = dx * dx + dy * dy + dz * dz;
    if (!(d < limit)) continue;
    std::uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    ranked.emplace_back(std::uint64_t{bits} << 32 | scratch.nearbyOriginal[j], nearbyIndex[j]);
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.resize(ranked.size());
  for (std::size_t j = 0; j < ranked.size(); ++j) {
    const std::uint32_t bits = static_cast<std::uint32_t>(ranked[j].first >> 32);
    std::memcpy(&out[j].first, &bits, sizeof bits);
    out[j].second = ranked[j].second;
  }
}

void NeighbourGrid::visitCells(std::size_t from, std::size_t to, Scratch& scratch,
                               const Visit& visit, std::size_t part, std::size_t parts) const {
  visitCellsWhere(from, to, scratch, visit, part, parts, nullptr);
}

void NeighbourGrid::visitCell(std::size_t c, Scratch& scratch, const Visit& visit,
                              const std::function<bool(std::size_t)>& wanted) const {
  visitCellsWhere(c, c + 1, scratch, visit, 0, 1, &wanted);
}

void NeighbourGrid::visitCellsWhere(std::size_t from, std::size_t to, Scratch& scratch,
                                    const Visit& visit, std::size_t part, std::size_t parts,
                                    const std::function<bool(std::size_t)>* wanted) const {
  const std::size_t want = static_cast<std::size_t>(k_);
  auto& nearby = scratch.nearby;
  auto& nearbyIndex = scratch.nearbyIndex;
  auto& best = scratch.best;
  auto& candidates = scratch.candidates;
  pcl::Indices& neighbours = scratch.indices;
  std::vector<float>& distances = scratch.distances;
  // Few neighbours: keep the best sorted while scanning. Many: select them.
  const bool insert = want <= 32;
  best.resize(want);
  for (std::size_t c = from; c < to; ++c) {
    const Cell& home = table_[occupied_[c]];
    std::int64_t cell[3];
    cellOf(sorted_.points[members_[home.begin]], cell);
    // The points of the 27 cells around a cell, gathered once for all of
    // its points.
    scratch.nearbyGrid = 0;
    nearby.clear();
    nearbyIndex.clear();
    for (const auto& offset : kAround) {
      const Cell* found = cellAt(cell[0] + offset[0], cell[1] + offset[1], cell[2] + offset[2]);
      if (!found) continue;
      for (std::uint32_t m = found->begin; m < found->end; ++m) {
        nearby.push_back(sorted_.points[members_[m]]);
        nearbyIndex.push_back(members_[m]);
      }
    }
    for (std::size_t m = home.begin + part; m < home.end; m += parts) {
      const std::uint32_t i = members_[m];
      if (wanted && !(*wanted)(i)) continue;
      const auto& q = sorted_.points[i];
      double reach = std::numeric_limits<double>::max();
      const double qd[3] = {q.x, q.y, q.z};
      for (int axis = 0; axis < 3; ++axis) {
        const double lo = low_[axis] + (cell[axis] - 1) * cellSize_;
        const double hi = low_[axis] + (cell[axis] + 2) * cellSize_;
        reach = std::min({reach, qd[axis] - lo, hi - qd[axis]});
      }
      reach = std::max(0.0, reach * (1 - 1e-6));
      bool settled = false;
      if (insert) {
        std::size_t kept = 0;
        for (std::size_t j = 0; j < nearby.size(); ++j) {
          const float dx = nearby[j].x - q.x, dy = nearby[j].y - q.y, dz = nearby[j].z - q.z;
          const float d = dx * dx + dy * dy + dz * dz;
          if (kept == want && !(d < best[want - 1].first)) continue;
          std::size_t at = kept < want ? kept++ : want - 1;
          while (at > 0 && d < best[at - 1].first) {
            best[at] = best[at - 1];
            --at;
          }
          best[at] = {d, nearbyIndex[j]};
        }
        settled = kept == want && best[want - 1].first <= reach * reach;
      } else if (nearby.size() >= want) {
        // Only points within reach can settle the answer: select among them.
        const float within = static_cast<float>(reach * reach);
        candidates.clear();
        for (std::size_t j = 0; j < nearby.size(); ++j) {
          const float dx = nearby[j].x - q.x, dy = nearby[j].y - q.y, dz = nearby[j].z - q.z;
          const float d = dx * dx + dy * dy + dz * dz;
          if (d <= within) candidates.emplace_back(d, nearbyIndex[j]);
        }
        settled = candidates.size() >= want;
        if (settled)
          std::nth_element(candidates.begin(), candidates.begin() + (want - 1), candidates.end());
        settled = settled && candidates[want - 1].first <= reach * reach;
        if (settled) {
          std::sort(candidates.begin(), candidates.begin() + want);
          std::copy(candidates.begin(), candidates.begin() + want, best.begin());
        }
      }
      if (settled) {
        neighbours.resize(want);
        distances.resize(want);
        for (std::size_t j = 0; j < want; ++j) {
          neighbours[j] = static_cast<int>(best[j].second);
          distances[j] = best[j].first;
        }
      } else {
        nearest(q, want, scratch, neighbours, distances);  // the neighbours reach further out
      }
      visit(i, neighbours, distances);
    }
  }
}

void NeighbourGrid::forEachNeighbourhood(const Visit& visit, unsigned threads,
                                         const Progress& progress, const char* stage) const {
  const std::ptrdiff_t cellCount = static_cast<std::ptrdiff_t>(occupied_.size());
  std::atomic<bool> stopped{false};
  // Cells hold about k points and a point costs about k: chunks shrink as k
  // grows, so that a cancel is noticed as soon at k = 80 as at k = 20.
  const std::ptrdiff_t wide = std::max(k_, 20);
  const std::ptrdiff_t chunk = std::max<std::ptrdiff_t>(4, 256 * 20 * 20 / (wide * wide));
#pragma omp parallel num_threads(std::max(1u, threads))
  {
    Scratch scratch;
#pragma omp for schedule(dynamic, 1)
    for (std::ptrdiff_t c = 0; c < cellCount; c += chunk) {
      // An exception cannot leave the loop: skip the rest instead.
      if (progress.cancelRequested()) stopped.store(true, std::memory_order_relaxed);
      if (stopped.load(std::memory_order_relaxed)) continue;
      progress.report(static_cast<double>(c) / cellCount, stage);
      visitCells(static_cast<std::size_t>(c),
                 static_cast<std::size_t>(std::min(c + chunk, cellCount)), scratch, visit);
    }
  }
  progress.throwIfCancelled();
  progress.report(1.0, stage);
}

}  // namespace core
