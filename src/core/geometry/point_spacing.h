#pragma once

#include <cstddef>

#include "core/cloud.h"
#include "core/job.h"

namespace core::geometry {

// The typical distance between neighbouring points of a cloud.
struct PointSpacing {
  // The median distance from a point to its nearest point at another
  // position; 0 when there is none (fewer than two points, or all equal).
  double median = 0;
  // The distance that nine in ten points have their nearest neighbour
  // within: about the median on an even sampling, 1.8 times it on a random
  // one, more where the density varies.
  double upper = 0;
  // The points whose nearest neighbours were measured.
  std::size_t sampled = 0;
  // Of those, the points that have an exact copy in the cloud.
  std::size_t withCopies = 0;
};

// Measures the spacing on up to `samples` points spread over the cloud: the
// distance from each of them to its nearest point in the whole cloud, so the
// median is exact for the sample, and exact for the cloud when it has no
// more points than that. An exact copy of a point is not its neighbour: a
// scan merged with itself has the spacing of the scan, not 0. Takes some
// tens of milliseconds on a million points. Distances are measured between
// distinct positions, in double. Throws Error of kind Cancelled soon after a
// cancel through `progress`; reports no fraction, being a short part of a
// larger step.
PointSpacing measurePointSpacing(const Cloud& cloud, const Progress& progress = {},
                                 std::size_t samples = 4096);

}  // namespace core::geometry
