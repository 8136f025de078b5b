/*
 * Finds repeated positions with a hash table whose slots hold the index of the first point at each
 * position, beside a count. The constructor fills the table, and occurrencesOf later probes it
 * again. Both read the positions through the referenced cloud, which must therefore outlive the
 * object and stay unchanged.
 */
#include "core/geometry/distinct_positions.h"

#include <cstring>

namespace core::geometry {
namespace {

constexpr std::uint32_t kEmpty = ~0u;
constexpr std::size_t kCancelCheck = 1 << 16;

// The bits of a position; -0 and 0 are the same position.
void bitsOf(const pcl::PointXYZ& p, std::uint32_t bits[3]) {
  // Adding 0 turns -0 into 0, so that equal positions have equal bits.
  const float v[3] = {p.x + 0.0f, p.y + 0.0f, p.z + 0.0f};
  std::memcpy(bits, v, sizeof v);
}

}  // namespace

DistinctPositions::DistinctPositions(const Cloud& cloud, const Progress& progress) : cloud_(cloud) {
  const std::size_t n = cloud.points.size();
  // A power of two lets a mask replace the modulo. At least half the slots stay empty, which ends
  // every probe in slotOf: 10 points get 32 slots.
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity <<= 1;
  mask_ = capacity - 1;
  slots_.assign(capacity, kEmpty);
  counts_.assign(capacity, 0);
  // Stays empty until the first copy: for positions A, B, A, C it takes 0 and 1 at index 2, then 3
  // for C.
  std::vector<std::uint32_t> firsts;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kCancelCheck == 0) progress.throwIfCancelled();
    const std::size_t slot = slotOf(cloud.points[i]);
    const bool first = slots_[slot] == kEmpty;
    if (first) {
      slots_[slot] = static_cast<std::uint32_t>(i);
      ++distinctCount_;
      if (!firsts.empty()) firsts.push_back(static_cast<std::uint32_t>(i));
    } else if (firsts.empty()) {  // the first copy: every point before it was distinct
      firsts.reserve(n);
      for (std::uint32_t j = 0; j < i; ++j) firsts.push_back(j);
    }
    ++counts_[slot];
  }
  if (allDistinct()) return;
  distinct_.points.reserve(firsts.size());
  for (const std::uint32_t i : firsts) distinct_.points.push_back(cloud.points[i]);
  distinct_.width = static_cast<std::uint32_t>(distinct_.points.size());
  distinct_.height = 1;
  distinct_.sensor_origin_ = cloud.sensor_origin_;
  distinct_.sensor_orientation_ = cloud.sensor_orientation_;
}

std::size_t DistinctPositions::slotOf(const pcl::PointXYZ& p) const {
  std::uint32_t bits[3];
  bitsOf(p, bits);
  std::uint64_t hash = (std::uint64_t{bits[0]} | std::uint64_t{bits[1]} << 32) ^
                       std::uint64_t{bits[2]} * 0x9e3779b97f4a7c15ull;
  hash = (hash ^ hash >> 33) * 0xff51afd7ed558ccdull;
  hash = (hash ^ hash >> 33) * 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  // Linear probing, wrapping at the end: stops at the slot of this position or at the empty one
  // where it belongs.
  for (std::uint64_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
    const std::uint32_t at = slots_[slot];
    if (at == kEmpty) return slot;
    std::uint32_t other[3];
    bitsOf(cloud_.points[at], other);
    if (std::memcmp(bits, other, sizeof other) == 0) return slot;
  }
}

// `i` counts in the original cloud, not in points().
std::size_t DistinctPositions::occurrencesOf(std::size_t i) const {
  return counts_[slotOf(cloud_.points[i])];
}

}  // namespace core::geometry
