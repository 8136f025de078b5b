#include "core/geometry/neighbour_grid.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/geometry/radius_scan.h"
#include "core/memory.h"

namespace core::geometry {
namespace {

// Rings of cells searched around a point before a tree is asked instead.
constexpr std::int64_t kMostRings = 6;
// Distances computed between looks for a cancel: a few milliseconds.
constexpr std::size_t kWorkPerCancelCheck = 1 << 20;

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

// Squared distances past the float range count as its largest value.
constexpr float kFar = std::numeric_limits<float>::max();

// A position's bits; -0 and 0 are the same position.
using Bits = std::array<std::uint32_t, 3>;
Bits bitsOf(const pcl::PointXYZ& p) {
  const float v[3] = {p.x + 0.0f, p.y + 0.0f, p.z + 0.0f};
  Bits bits;
  std::memcpy(bits.data(), v, sizeof v);
  return bits;
}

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

NeighbourGrid::NeighbourGrid(const Cloud& cloud, int k, const Progress& progress)
    : k_(std::max(1, k)), serial_(nextSerial()) {
  sortPoints(cloud);
  progress.throwIfCancelled();
  if (sorted_.points.empty()) return;
  buildCells(sampledReach());
  // The window estimate runs high where Morton order jumps, the more so the
  // more neighbours are wanted; the exact k-th distances of a sample, found
  // on these cells, set the size again when they differ much. A sample
  // whose neighbours are all copies of it tells nothing of the spacing.
  const std::size_t n = sorted_.points.size();
  const std::size_t samples = std::min<std::size_t>(n, 512);
  Scratch scratch;
  pcl::Indices indices;
  std::vector<float> distances, reach;
  for (std::size_t s = 0; s < samples; ++s) {
    progress.throwIfCancelled();  // a search in a crowded cell visits all of it
    nearest(sorted_.points[runBegin(s * n / samples)], static_cast<std::size_t>(k_), scratch,
            indices, distances);
    if (!hasCopies() || distances.back() > 0) reach.push_back(distances.back());
  }
  if (reach.empty()) return;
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

std::vector<std::uint32_t> NeighbourGrid::mortonOrder(const Cloud& cloud) {
  NeighbourGrid frame{FrameOnly{}};
  frame.setFrame(cloud);
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed = frame.mortonKeys(cloud);
  std::vector<std::uint32_t> order;
  reserveBacked(order, keyed.size());
  for (const auto& [key, index] : keyed) order.push_back(index);
  return order;
}

void NeighbourGrid::sortPoints(const Cloud& cloud) {
  const std::size_t n = cloud.points.size();
  setFrame(cloud);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed = mortonKeys(cloud);
  groupCopies(cloud, keyed);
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
  findCopyRuns();
}

void NeighbourGrid::setFrame(const Cloud& cloud) {
  const std::size_t n = cloud.points.size();
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(std::numeric_limits<double>::max());
  Eigen::Vector3d hi = -lo;
  for (const auto& p : cloud.points) {
    lo = lo.cwiseMin(p.getVector3fMap().cast<double>());
    hi = hi.cwiseMax(p.getVector3fMap().cast<double>());
  }
  if (n == 0) lo = hi = Eigen::Vector3d::Zero();
  low_ = lo;
  extent_ = std::max((hi - lo).maxCoeff(), 1e-30);
  // A few points very far out would make the bulk one step of the order
  // and one cell: then both are laid over the bulk (the middle 99.8% of a
  // sample on each axis, and as much again around it), the far points
  // clamped to its border.
  if (n > 0) {
    const std::vector<std::size_t> sample = spreadSample(n, 4096);
    const std::size_t m = sample.size(), cut = m / 1000;
    Eigen::Vector3d bulkLow, bulkHigh;
    std::vector<double> values(m);
    for (int axis = 0; axis < 3; ++axis) {
      for (std::size_t s = 0; s < m; ++s) values[s] = cloud.points[sample[s]].data[axis];
      std::sort(values.begin(), values.end());
      bulkLow[axis] = values[cut];
      bulkHigh[axis] = values[m - 1 - cut];
    }
    const double bulk = (bulkHigh - bulkLow).maxCoeff();
    if ((hi - lo).maxCoeff() > 1024 * bulk) {
      low_ = bulkLow - Eigen::Vector3d::Constant(bulk);
      extent_ = std::max(3 * bulk, 1e-30);
    }
  }
}

// Morton order on a fine grid of 2^21 steps a side.
std::vector<std::pair<std::uint64_t, std::uint32_t>> NeighbourGrid::mortonKeys(
    const Cloud& cloud) const {
  const std::size_t n = cloud.points.size();
  const double scale = ((1u << 21) - 1) / extent_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  reserveBacked(keyed, n);
  keyed.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = cloud.points[i];
    auto step = [&](float v, double origin) {
      const double at = std::clamp((static_cast<double>(v) - origin) * scale, 0.0,
                                   static_cast<double>((1u << 21) - 1));
      return spreadBits(static_cast<std::uint64_t>(at));
    };
    keyed[i] = {step(p.x, low_.x()) | step(p.y, low_.y()) << 1 | step(p.z, low_.z()) << 2,
                static_cast<std::uint32_t>(i)};
  }
  std::sort(keyed.begin(), keyed.end());
  return keyed;
}

// Copies of a position share a step: within a step, they follow the first
// of them, so that they lie next to each other (a step without copies
// keeps its order).
void NeighbourGrid::groupCopies(const Cloud& cloud,
                                std::vector<std::pair<std::uint64_t, std::uint32_t>>& keyed) {
  const std::size_t n = keyed.size();
  std::vector<std::pair<Bits, std::uint32_t>> byPosition;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regrouped;
  for (std::size_t from = 0; from < n;) {
    std::size_t to = from + 1;
    while (to < n && keyed[to].first == keyed[from].first) ++to;
    if (to - from > 1) {
      byPosition.clear();
      for (std::size_t i = from; i < to; ++i)
        byPosition.emplace_back(bitsOf(cloud.points[keyed[i].second]), keyed[i].second);
      std::sort(byPosition.begin(), byPosition.end());
      bool copies = false;
      for (std::size_t i = 1; i < byPosition.size() && !copies; ++i)
        copies = byPosition[i].first == byPosition[i - 1].first;
      if (copies) {
        regrouped.clear();
        std::uint32_t first = 0;
        for (std::size_t i = 0; i < byPosition.size(); ++i) {
          if (i == 0 || byPosition[i].first != byPosition[i - 1].first)
            first = byPosition[i].second;
          regrouped.emplace_back(first, byPosition[i].second);
        }
        std::sort(regrouped.begin(), regrouped.end());
        for (std::size_t i = from; i < to; ++i) keyed[i].second = regrouped[i - from].second;
      }
    }
    from = to;
  }
}

// The run of copies each sorted point belongs to; none kept without copies.
void NeighbourGrid::findCopyRuns() {
  const std::size_t n = sorted_.points.size();
  runBegin_.clear();
  runEnd_.clear();
  bool copies = false;
  for (std::size_t i = 1; i < n && !copies; ++i)
    copies = bitsOf(sorted_.points[i]) == bitsOf(sorted_.points[i - 1]);
  if (!copies) return;
  reserveBacked(runBegin_, n);
  runBegin_.resize(n);
  reserveBacked(runEnd_, n);
  runEnd_.resize(n);
  for (std::size_t i = 0; i < n;) {
    std::size_t to = i + 1;
    const Bits at = bitsOf(sorted_.points[i]);
    while (to < n && bitsOf(sorted_.points[to]) == at) ++to;
    for (std::size_t j = i; j < to; ++j) {
      runBegin_[j] = static_cast<std::uint32_t>(i);
      runEnd_[j] = static_cast<std::uint32_t>(to);
    }
    i = to;
  }
}

double NeighbourGrid::sampledReach() const {
  // About the distance at which four in five points have their k
  // neighbours, judged from a sample. Points next to each other in Morton
  // order are mostly next to each other in space, so the k-th nearest within
  // a window of that order bounds a point's k-th distance. Copies count
  // once: the cells hold positions.
  const std::size_t n = sorted_.points.size();
  std::vector<std::uint32_t> firsts;
  if (hasCopies())
    for (std::size_t i = 0; i < n; i = runEnd_[i]) firsts.push_back(static_cast<std::uint32_t>(i));
  const std::size_t positions = hasCopies() ? firsts.size() : n;
  auto point = [&](std::size_t at) -> const pcl::PointXYZ& {
    return sorted_.points[hasCopies() ? firsts[at] : at];
  };
  const std::size_t samples = std::min<std::size_t>(positions, 1024);
  const std::size_t window = 4 * static_cast<std::size_t>(k_) + 4;
  std::vector<float> reach;
  std::vector<float> distances;
  for (std::size_t s = 0; s < samples; ++s) {
    const std::size_t i = s * positions / samples;
    const std::size_t from = i > window ? i - window : 0, to = std::min(positions, i + window + 1);
    distances.clear();
    const auto& q = point(i);
    for (std::size_t j = from; j < to; ++j) {
      const auto& p = point(j);
      const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
      distances.push_back(std::min(dx * dx + dy * dy + dz * dz, kFar));
    }
    const std::size_t kth = std::min(distances.size(), static_cast<std::size_t>(k_)) - 1;
    std::nth_element(distances.begin(), distances.begin() + kth, distances.end());
    reach.push_back(distances[kth]);
  }
  const std::size_t pick = reach.size() * 4 / 5;
  std::nth_element(reach.begin(), reach.begin() + pick, reach.end());
  return std::max(std::sqrt(static_cast<double>(reach[pick])), extent_ * 1e-6);
}

void NeighbourGrid::cellOf(const pcl::PointXYZ& p, double c[3]) const {
  const float v[3] = {p.x, p.y, p.z};
  for (int axis = 0; axis < 3; ++axis)
    c[axis] = std::floor((static_cast<double>(v[axis]) - low_[axis]) / cellSize_);
}

std::uint64_t NeighbourGrid::slotOf(const double c[3]) const {
  // The low 21 bits of each number in Morton order, as the numbers of a
  // grid of 2^21 cells a side would be; far numbers only need to spread.
  auto low = [](double v) -> std::uint64_t {
    if (std::abs(v) < 0x1p62) return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits ^ bits >> 21 ^ bits >> 42;
  };
  const std::uint64_t key =
      spreadBits(low(c[0])) | spreadBits(low(c[1])) << 1 | spreadBits(low(c[2])) << 2;
  return (key ^ key >> 29) & mask_;
}

void NeighbourGrid::buildCells(double size) {
  // Cell numbers stay finite, even when every point is the same.
  cellSize_ = std::max({size, extent_ * 0x1p-900, std::numeric_limits<double>::min()});
  // The first point of each run of copies stands for the run.
  const std::size_t n = sorted_.points.size();
  std::vector<std::uint32_t> firsts;
  if (hasCopies())
    for (std::size_t i = 0; i < n; i = runEnd_[i]) firsts.push_back(static_cast<std::uint32_t>(i));
  const std::size_t count = hasCopies() ? firsts.size() : n;
  auto pointAt = [&](std::size_t t) {
    return static_cast<std::uint32_t>(hasCopies() ? firsts[t] : t);
  };

  // Points in Morton order change cell seldom: count the runs for the size.
  std::vector<std::array<double, 3>> numbers;
  reserveBacked(numbers, count);
  numbers.resize(count);
  std::size_t runs = 0;
  for (int axis = 0; axis < 3; ++axis) {
    cellLow_[axis] = std::numeric_limits<double>::infinity();
    cellHigh_[axis] = -cellLow_[axis];
  }
  for (std::size_t t = 0; t < count; ++t) {
    cellOf(sorted_.points[pointAt(t)], numbers[t].data());
    for (int axis = 0; axis < 3; ++axis) {
      cellLow_[axis] = std::min(cellLow_[axis], numbers[t][axis]);
      cellHigh_[axis] = std::max(cellHigh_[axis], numbers[t][axis]);
    }
    runs += t == 0 || numbers[t] != numbers[t - 1];
  }
  std::size_t capacity = 16;
  while (capacity < 4 * runs) capacity <<= 1;
  table_.assign(capacity, Cell{});
  mask_ = capacity - 1;
  // Count the points of each cell, then lay the cells out one after another.
  std::vector<std::uint32_t> slots;
  reserveBacked(slots, count);
  slots.resize(count);
  occupied_.clear();
  for (std::size_t t = 0; t < count; ++t) {
    const double* c = numbers[t].data();
    std::uint64_t slot = slotOf(c);
    while (table_[slot].used &&
           !(table_[slot].c[0] == c[0] && table_[slot].c[1] == c[1] && table_[slot].c[2] == c[2]))
      slot = (slot + 1) & mask_;
    Cell& cell = table_[slot];
    if (!cell.used) {
      cell.used = true;
      std::copy(c, c + 3, cell.c);
    }
    ++cell.end;
    slots[t] = static_cast<std::uint32_t>(slot);
  }
  std::uint32_t next = 0;
  for (std::size_t t = 0; t < count; ++t) {  // in point order, so cells stay in Morton order
    Cell& cell = table_[slots[t]];
    if (cell.begin == 0 && cell.end > 0 && (cell.end & 0x80000000u) == 0) {
      const std::uint32_t members = cell.end;
      cell.begin = next;
      cell.end = next | 0x80000000u;  // marks the cell as placed; filled below
      next += members;
      occupied_.push_back(slots[t]);
    }
  }
  reserveBacked(members_, count);
  members_.resize(count);
  for (std::size_t t = 0; t < count; ++t) {
    Cell& cell = table_[slots[t]];
    const std::uint32_t at = cell.end & 0x7fffffffu;
    members_[at] = pointAt(t);
    cell.end = (at + 1) | 0x80000000u;
  }
  for (Cell& cell : table_) cell.end &= 0x7fffffffu;
}

const NeighbourGrid::Cell* NeighbourGrid::cellAt(double x, double y, double z) const {
  if (x < cellLow_[0] || y < cellLow_[1] || z < cellLow_[2] || x > cellHigh_[0] ||
      y > cellHigh_[1] || z > cellHigh_[2])
    return nullptr;
  const double c[3] = {x, y, z};
  for (std::uint64_t slot = slotOf(c);; slot = (slot + 1) & mask_) {
    const Cell& cell = table_[slot];
    if (!cell.used) return nullptr;
    if (cell.c[0] == x && cell.c[1] == y && cell.c[2] == z) return &cell;
  }
}

std::pair<const std::uint32_t*, const std::uint32_t*> NeighbourGrid::cellPoints(
    std::size_t c) const {
  const Cell& cell = table_[occupied_[c]];
  return {members_.data() + cell.begin, members_.data() + cell.end};
}

void NeighbourGrid::cellsAround(std::size_t c, std::vector<std::size_t>& out) const {
  out.clear();
  const Cell& home = table_[occupied_[c]];
  for (const auto& offset : kAround) {
    if ((offset[0] && far(home.c[0])) || (offset[1] && far(home.c[1])) ||
        (offset[2] && far(home.c[2])))
      continue;
    const Cell* found = cellAt(home.c[0] + offset[0], home.c[1] + offset[1], home.c[2] + offset[2]);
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
  double cell[3];
  cellOf(q, cell);
  const bool farAxis[3] = {far(cell[0]), far(cell[1]), far(cell[2])};
  const double qd[3] = {q.x, q.y, q.z};
  auto& found = scratch.candidates;
  found.clear();
  auto visit = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
    if ((x && farAxis[0]) || (y && farAxis[1]) || (z && farAxis[2])) return;
    const Cell* at = cellAt(cell[0] + x, cell[1] + y, cell[2] + z);
    if (!at) return;
    for (std::uint32_t m = at->begin; m < at->end; ++m) {
      const std::uint32_t j = members_[m];
      const auto& p = sorted_.points[j];
      const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
      found.emplace_back(std::min(dx * dx + dy * dy + dz * dz, kFar), j);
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
          if (ring == 1 || side || std::abs(dz) == ring) visit(dx, dy, dz);
      }
    // Every point within `reach` of the query has been seen.
    double reach = std::numeric_limits<double>::max();
    bool everything = true;
    for (int axis = 0; axis < 3; ++axis) {
      if (farAxis[axis]) {
        reach = 0;
        everything &= cellLow_[axis] == cellHigh_[axis];
        continue;
      }
      const double from = low_[axis] + (cell[axis] - ring) * cellSize_;
      const double to = low_[axis] + (cell[axis] + ring + 1) * cellSize_;
      reach = std::min({reach, qd[axis] - from, to - qd[axis]});
      everything &= cell[axis] - ring <= cellLow_[axis] && cell[axis] + ring >= cellHigh_[axis];
    }
    reach = std::max(0.0, reach * (1 - 1e-6));
    if (!hasCopies()) {
      if (found.size() >= k) {
        std::nth_element(found.begin(), found.begin() + (k - 1), found.end());
        if (found[k - 1].first <= reach * reach) break;
      }
    } else {
      std::size_t within = 0;
      for (const auto& [d, j] : found)
        if (d <= reach * reach) within += runEnd_[j] - j;
      if (within >= k) break;
    }
    if (everything) break;
  }
  expandNearest(found, k, out, sqrDistances);
}

void NeighbourGrid::expandNearest(std::vector<std::pair<float, std::uint32_t>>& found,
                                  std::size_t k, pcl::Indices& out,
                                  std::vector<float>& sqrDistances) const {
  // Nearest first, as a sorted tree search gives them: a plane fit sums in
  // this order, so its rounding is the same too. Copies of a position take
  // their places one after another, by index: so they would by distance
  // and index.
  const std::size_t count = std::min(k, found.size());
  out.clear();
  sqrDistances.clear();
  if (count == 0) return;
  if (found.size() > count)
    std::nth_element(found.begin(), found.begin() + (count - 1), found.end());
  std::sort(found.begin(), found.begin() + count);
  for (std::size_t j = 0; j < count && out.size() < k; ++j)
    for (std::uint32_t p = found[j].second; p < runEnd(found[j].second) && out.size() < k; ++p) {
      out.push_back(static_cast<int>(p));
      sqrDistances.push_back(found[j].first);
    }
}

std::vector<std::pair<float, std::uint32_t>>& NeighbourGrid::treeFound() {
  thread_local std::vector<std::pair<float, std::uint32_t>> found;
  return found;
}

void NeighbourGrid::nearestByTree(const pcl::PointXYZ& q, std::size_t k, pcl::Indices& out,
                                  std::vector<float>& sqrDistances) const {
  // Over the first point of each run of copies, when there are copies.
  std::call_once(treeBuilt_, [this] {
    tree_.reset(new pcl::search::KdTree<pcl::PointXYZ>);
    if (!hasCopies()) {
      tree_->setInputCloud(Cloud::ConstPtr(&sorted_, [](const Cloud*) {}));
      return;
    }
    for (std::size_t i = 0; i < sorted_.points.size(); i = runEnd_[i]) {
      treePoints_.points.push_back(sorted_.points[i]);
      treeIndex_.push_back(static_cast<std::uint32_t>(i));
    }
    treePoints_.width = static_cast<std::uint32_t>(treePoints_.points.size());
    treePoints_.height = 1;
    tree_->setInputCloud(Cloud::ConstPtr(&treePoints_, [](const Cloud*) {}));
  });
  const std::size_t positions = hasCopies() ? treePoints_.points.size() : sorted_.points.size();
  const std::size_t wanted = std::min(k, positions);
  tree_->nearestKSearch(q, static_cast<int>(wanted), out, sqrDistances);
  if (hasCopies())
    for (auto& i : out) i = static_cast<int>(treeIndex_[static_cast<std::size_t>(i)]);
  // The tree leaves out points whose squared distance is past the float
  // range: they come last, by index.
  if (out.size() < wanted) {
    std::vector<int> seen(out);
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 0; i < sorted_.points.size() && out.size() < wanted; i = runEnd(i))
      if (!std::binary_search(seen.begin(), seen.end(), static_cast<int>(i))) {
        out.push_back(static_cast<int>(i));
        sqrDistances.push_back(kFar);
      }
  }
  if (!hasCopies()) return;
  auto& found = treeFound();
  found.clear();
  for (std::size_t j = 0; j < out.size(); ++j)
    found.emplace_back(sqrDistances[j], static_cast<std::uint32_t>(out[j]));
  expandNearest(found, k, out, sqrDistances);
}

void NeighbourGrid::withinRadius(const pcl::PointXYZ& q, double radius, Scratch& scratch,
                                 std::vector<std::pair<float, std::uint32_t>>& out) const {
  out.clear();
  if (sorted_.points.empty()) return;
  const float limit = static_cast<float>(radius * radius);  // as the library's search squares it
  double cell[3];
  cellOf(q, cell);
  // Cells as wide as the radius (the usual case) need one ring around.
  const std::int64_t rings =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(radius / cellSize_)));
  std::int64_t span[3];
  for (int axis = 0; axis < 3; ++axis) span[axis] = far(cell[axis]) ? 0 : rings;
  // Queries in grid order mostly ask from the same cell as the last one:
  // gather the points around it once.
  auto& nearby = scratch.nearby;
  auto& nearbyIndex = scratch.nearbyIndex;
  if (scratch.nearbyGrid != serial_ || scratch.nearbyCell[0] != cell[0] ||
      scratch.nearbyCell[1] != cell[1] || scratch.nearbyCell[2] != cell[2] ||
      scratch.nearbyRings != rings) {
    nearby.clear();
    nearbyIndex.clear();
    scratch.nearbyOriginal.clear();
    for (std::int64_t x = -span[0]; x <= span[0]; ++x)
      for (std::int64_t y = -span[1]; y <= span[1]; ++y)
        for (std::int64_t z = -span[2]; z <= span[2]; ++z) {
          const Cell* at = cellAt(cell[0] + x, cell[1] + y, cell[2] + z);
          if (!at) continue;
          for (std::uint32_t m = at->begin; m < at->end; ++m) {
            nearby.push_back(sorted_.points[members_[m]]);
            nearbyIndex.push_back(members_[m]);
            scratch.nearbyOriginal.push_back(order_[members_[m]]);
          }
        }
    scratch.nearbyGrid = serial_;
    std::copy(cell, cell + 3, scratch.nearbyCell);
    scratch.nearbyRings = rings;
  }
  // Ranked by distance and then original index, as the library's result
  // set sorts them: squared distances are never negative, so their bits
  // order as they do. Each copy of a position is a point of its own.
  auto& ranked = scratch.ranked;
  ranked.clear();
  for (std::size_t j = 0; j < nearby.size(); ++j) {
    const float dx = nearby[j].x - q.x, dy = nearby[j].y - q.y, dz = nearby[j].z - q.z;
    const float d = std::min(dx * dx + dy * dy + dz * dz, kFar);
    if (!(d < limit)) continue;
    std::uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    ranked.emplace_back(std::uint64_t{bits} << 32 | scratch.nearbyOriginal[j], nearbyIndex[j]);
    for (std::uint32_t copy = nearbyIndex[j] + 1; copy < runEnd(nearbyIndex[j]); ++copy)
      ranked.emplace_back(std::uint64_t{bits} << 32 | order_[copy], copy);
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
  visitCellsWhere(from, to, scratch, visit, part, parts, nullptr, Progress());
}

void NeighbourGrid::visitCell(std::size_t c, Scratch& scratch, const Visit& visit,
                              const std::function<bool(std::size_t)>& wanted) const {
  visitCellsWhere(c, c + 1, scratch, visit, 0, 1, &wanted, Progress());
}

bool NeighbourGrid::visitCellsWhere(std::size_t from, std::size_t to, Scratch& scratch,
                                    const Visit& visit, std::size_t part, std::size_t parts,
                                    const std::function<bool(std::size_t)>* wanted,
                                    const Progress& progress) const {
  const std::size_t want = static_cast<std::size_t>(k_);
  auto& nearby = scratch.nearby;
  auto& nearbyIndex = scratch.nearbyIndex;
  auto& best = scratch.best;
  auto& candidates = scratch.candidates;
  pcl::Indices& neighbours = scratch.indices;
  std::vector<float>& distances = scratch.distances;
  // Few neighbours: keep the best sorted while scanning. Many, or copies
  // (a position may stand for many of them): select them.
  const bool insert = want <= 32 && !hasCopies();
  best.resize(want);
  // Distances computed since the last look for a cancel: one cell may hold
  // most of the cloud.
  std::size_t work = 0;
  for (std::size_t c = from; c < to; ++c) {
    const Cell& home = table_[occupied_[c]];
    const double* cell = home.c;
    const bool farAxis[3] = {far(cell[0]), far(cell[1]), far(cell[2])};
    // The points of the 27 cells around a cell, gathered once for all of
    // its points.
    scratch.nearbyGrid = 0;
    nearby.clear();
    nearbyIndex.clear();
    for (const auto& offset : kAround) {
      if ((offset[0] && farAxis[0]) || (offset[1] && farAxis[1]) || (offset[2] && farAxis[2]))
        continue;
      const Cell* found = cellAt(cell[0] + offset[0], cell[1] + offset[1], cell[2] + offset[2]);
      if (!found) continue;
      for (std::uint32_t m = found->begin; m < found->end; ++m) {
        nearby.push_back(sorted_.points[members_[m]]);
        nearbyIndex.push_back(members_[m]);
      }
    }
    work += nearby.size();
    for (std::size_t m = home.begin + part; m < home.end; m += parts) {
      if (work >= kWorkPerCancelCheck) {
        if (progress.cancelRequested()) return false;
        work = 0;
      }
      const std::uint32_t i = members_[m];
      if (wanted && !(*wanted)(i)) continue;
      work += nearby.size() + (runEnd(i) - i) * want;
      const auto& q = sorted_.points[i];
      double reach = std::numeric_limits<double>::max();
      const double qd[3] = {q.x, q.y, q.z};
      for (int axis = 0; axis < 3; ++axis) {
        if (farAxis[axis]) {
          reach = 0;
          continue;
        }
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
          const float d = std::min(dx * dx + dy * dy + dz * dz, kFar);
          if (kept == want && !(d < best[want - 1].first)) continue;
          std::size_t at = kept < want ? kept++ : want - 1;
          while (at > 0 && d < best[at - 1].first) {
            best[at] = best[at - 1];
            --at;
          }
          best[at] = {d, nearbyIndex[j]};
        }
        settled = kept == want && best[want - 1].first <= reach * reach;
        if (settled) {
          neighbours.resize(want);
          distances.resize(want);
          for (std::size_t j = 0; j < want; ++j) {
            neighbours[j] = static_cast<int>(best[j].second);
            distances[j] = best[j].first;
          }
        }
      } else if (hasCopies() || nearby.size() >= want) {
        // Only points within reach can settle the answer: select among them.
        const float within = static_cast<float>(reach * reach);
        candidates.clear();
        std::size_t points = 0;
        for (std::size_t j = 0; j < nearby.size(); ++j) {
          const float dx = nearby[j].x - q.x, dy = nearby[j].y - q.y, dz = nearby[j].z - q.z;
          const float d = std::min(dx * dx + dy * dy + dz * dz, kFar);
          if (d <= within) {
            candidates.emplace_back(d, nearbyIndex[j]);
            if (d <= reach * reach) points += runEnd(nearbyIndex[j]) - nearbyIndex[j];
          }
        }
        if (hasCopies()) {
          settled = points >= want;
        } else {
          settled = candidates.size() >= want;
          if (settled)
            std::nth_element(candidates.begin(), candidates.begin() + (want - 1), candidates.end());
          settled = settled && candidates[want - 1].first <= reach * reach;
        }
        if (settled) expandNearest(candidates, want, neighbours, distances);
      }
      if (!settled) nearest(q, want, scratch, neighbours, distances);  // they reach further out
      // Copies of a position have the same neighbours.
      for (std::uint32_t copy = i; copy < runEnd(i); ++copy) visit(copy, neighbours, distances);
    }
  }
  return true;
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
      if (!visitCellsWhere(static_cast<std::size_t>(c),
                           static_cast<std::size_t>(std::min(c + chunk, cellCount)), scratch, visit,
                           0, 1, nullptr, progress))
        stopped.store(true, std::memory_order_relaxed);
    }
  }
  progress.throwIfCancelled();
  progress.report(1.0, stage);
}

}  // namespace core::geometry
