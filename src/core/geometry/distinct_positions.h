#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cloud.h"
#include "core/job.h"

namespace core::geometry {

// The distinct positions of a cloud, each once, in the order they first
// occur, with how often each occurs: many copies of one position (a depth
// camera's missing returns stored as 0 0 0) would otherwise make a search
// around that position visit all of them for each of them. Found with one
// hash look-up per point.
class DistinctPositions {
 public:
  // Checks for a cancel every few ten thousand points.
  DistinctPositions(const Cloud& cloud, const Progress& progress = {});

  // The positions; the cloud itself (no copy made) when they are all distinct.
  const Cloud& points() const { return allDistinct() ? cloud_ : distinct_; }
  bool allDistinct() const { return distinctCount_ == cloud_.points.size(); }
  // How many points of the cloud lie at point i of the cloud.
  std::size_t occurrencesOf(std::size_t i) const;

 private:
  std::size_t slotOf(const pcl::PointXYZ& p) const;

  const Cloud& cloud_;
  Cloud distinct_;
  std::size_t distinctCount_ = 0;
  std::vector<std::uint32_t> slots_;   // a cloud index per used slot, open addressing
  std::vector<std::uint32_t> counts_;  // occurrences per slot
  std::uint64_t mask_ = 0;
};

}  // namespace core::geometry
