#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace core::geometry {

// Up to `count` indices spread over 0 .. n - 1, one at random from each of
// `count` equal runs (every index when n is no larger): a sample that
// follows the order of a cloud without being fooled by its rhythm, the same
// on every call.
inline std::vector<std::size_t> spreadSample(std::size_t n, std::size_t count) {
  std::vector<std::size_t> picked;
  const std::size_t m = std::min(n, count);
  picked.reserve(m);
  std::mt19937_64 random(20240229);
  for (std::size_t s = 0; s < m; ++s) {
    const std::size_t from = s * n / m, to = (s + 1) * n / m;
    picked.push_back(from + std::uniform_int_distribution<std::size_t>(0, to - from - 1)(random));
  }
  return picked;
}

// The points of a cloud within a radius of a few query points, found in one
// pass over the cloud: the cells of a grid as wide as the radius around each
// query are hashed, and every point of the cloud looks up its own cell once
// to find the queries it may be near. Costs a hash look-up per point plus
// the candidates; suits a few thousand queries on millions of points.
// Distances are computed in double, so that coordinates near the float
// range do not overflow; cells are hashed by their numbers, however many
// lie along an axis, so that one far point does not make every cell coarse.
class RadiusScan {
 public:
  RadiusScan(const Cloud& cloud, std::vector<std::size_t> queries, double radius)
      : cloud_(cloud), queries_(std::move(queries)) {
    reach_ = radius * radius;
    if (queries_.empty()) return;
    Eigen::Array3d low = Eigen::Array3d::Constant(std::numeric_limits<double>::max()), high = -low;
    for (const std::size_t i : queries_) {
      low = low.min(cloud.points[i].getArray3fMap().cast<double>());
      high = high.max(cloud.points[i].getArray3fMap().cast<double>());
    }
    // A little wider than the radius: rounding never puts a point within it
    // two cells away.
    cell_ = std::max(radius * (1 + 1e-9), 1e-30);
    inverseCell_ = 1 / cell_;
    origin_ = low - cell_;  // room for the cells around the lowest query
    for (int axis = 0; axis < 3; ++axis) cells_[axis] = (high[axis] - origin_[axis]) / cell_ + 2;

    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries;
    entries.reserve(queries_.size() * 27);
    for (std::uint32_t q = 0; q < queries_.size(); ++q) {
      double c[3];
      cellOf(cloud.points[queries_[q]], c);
      for (double dx = -1; dx <= 1; ++dx)
        for (double dy = -1; dy <= 1; ++dy)
          for (double dz = -1; dz <= 1; ++dz)
            entries.push_back({keyOf(c[0] + dx, c[1] + dy, c[2] + dz), q});
    }
    // Far from the origin a cell's neighbours may round to the cell itself.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    std::size_t capacity = 16;
    while (capacity < 2 * entries.size()) capacity <<= 1;
    mask_ = capacity - 1;
    slots_.assign(capacity, Slot{});
    members_.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size();) {
      Slot slot{entries[i].first, static_cast<std::uint32_t>(members_.size()), 0};
      for (; i < entries.size() && entries[i].first == slot.key; ++i)
        members_.push_back(entries[i].second);
      slot.end = static_cast<std::uint32_t>(members_.size());
      std::uint64_t at = slotOf(slot.key);
      while (slots_[at].key != kEmpty) at = (at + 1) & mask_;
      slots_[at] = slot;
      const std::uint64_t bit = filterBit(slot.key);
      filter_[bit >> 6] |= 1ull << (bit & 63);
    }
  }

  const std::vector<std::size_t>& queries() const { return queries_; }

  // Calls visit(q, j, squaredDistance) for every stride-th point j of the
  // cloud within the radius of query q, other than the query point itself.
  // Throws Error of kind Cancelled soon after a cancel.
  template <typename Visit>
  void scan(std::size_t stride, const Visit& visit, const Progress& progress = {}) const {
    if (queries_.empty()) return;
    const auto& points = cloud_.points;
    // A check after so many points or candidates, whichever comes first.
    std::size_t work = 0;
    for (std::size_t j = 0; j < points.size(); j += stride) {
      if (++work >= kCancelCheck) {
        progress.throwIfCancelled();
        work = 0;
      }
      const auto& p = points[j];
      double c[3];
      if (!cellOf(p, c)) continue;
      const std::uint64_t key = keyOf(c[0], c[1], c[2]);
      const std::uint64_t bit = filterBit(key);
      if (!(filter_[bit >> 6] >> (bit & 63) & 1)) continue;  // no query near: most points
      const Slot* slot = find(key);
      if (!slot) continue;
      work += slot->end - slot->begin;
      for (std::uint32_t m = slot->begin; m < slot->end; ++m) {
        const std::uint32_t q = members_[m];
        const auto& s = points[queries_[q]];
        const double dx = double{p.x} - s.x, dy = double{p.y} - s.y, dz = double{p.z} - s.z;
        const double d = dx * dx + dy * dy + dz * dz;
        if (d <= reach_ && j != queries_[q]) visit(q, j, d);
      }
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~0ull;
  static constexpr std::size_t kCancelCheck = 1 << 16;
  struct Slot {
    std::uint64_t key = kEmpty;
    std::uint32_t begin = 0, end = 0;
  };

  // The numbers of the cell of a point, whole numbers held in doubles;
  // false for a point outside the cells around the queries (or not finite).
  bool cellOf(const pcl::PointXYZ& p, double c[3]) const {
    const float v[3] = {p.x, p.y, p.z};
    for (int axis = 0; axis < 3; ++axis) {
      const double at = (v[axis] - origin_[axis]) * inverseCell_;
      if (!(at >= 0 && at < cells_[axis])) return false;
      c[axis] = std::floor(at);
    }
    return true;
  }
  static std::uint64_t keyOf(double x, double y, double z) {
    std::uint64_t bits[3];
    const double c[3] = {x, y, z};
    std::memcpy(bits, c, sizeof bits);
    std::uint64_t key = bits[0] * 0x9e3779b97f4a7c15ull ^ bits[1] * 0xc2b2ae3d27d4eb4full ^
                        bits[2] * 0x165667b19e3779f9ull;
    key = (key ^ key >> 33) * 0xff51afd7ed558ccdull;
    key = (key ^ key >> 33) * 0xc4ceb9fe1a85ec53ull;
    key ^= key >> 33;
    return key == kEmpty ? key - 1 : key;  // cells sharing a key only add candidates
  }
  std::uint64_t slotOf(std::uint64_t key) const { return key & mask_; }
  // A bit per hashed cell, small enough to stay in the cache: most points of
  // the cloud are turned away here without a look at the table.
  static constexpr int kFilterBits = 20;
  static std::uint64_t filterBit(std::uint64_t key) { return key >> (64 - kFilterBits); }
  const Slot* find(std::uint64_t key) const {
    for (std::uint64_t at = slotOf(key);; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.key == key) return &slot;
      if (slot.key == kEmpty) return nullptr;
    }
  }

  const Cloud& cloud_;
  std::vector<std::size_t> queries_;
  double reach_ = 0;
  double cell_ = 1, inverseCell_ = 1;
  Eigen::Array3d origin_ = Eigen::Array3d::Zero();
  double cells_[3] = {1, 1, 1};
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> filter_ = std::vector<std::uint64_t>(1 << (kFilterBits - 6), 0);
  std::vector<std::uint32_t> members_;
  std::uint64_t mask_ = 0;
};

}  // namespace core::geometry
