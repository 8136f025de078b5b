#pragma once

#include <cstddef>
#include <vector>

#include "core/cloud.h"

namespace core::geometry {

// The neighbourhoods within a radius of a sample of a cloud's points.
struct SampledNeighbourhoods {
  double radius = 0;
  // Per sampled point: the points of the cloud within the radius, the point
  // itself and its exact copies included, as the library's radius search
  // counts them.
  std::vector<double> counts;
  // Per sampled point, when asked for: the distances of its nearest other
  // points within the radius, nearest first. Left empty when thinned.
  std::vector<std::vector<float>> nearest;
  // Above 1 when the neighbourhoods were too large to count in time: then
  // every thinning-th point of the cloud was counted and the counts scaled
  // up.
  std::size_t thinning = 1;

  double mean() const;
  double median() const;
  // The share of sampled points with fewer than `count` points in their
  // neighbourhood.
  double shareBelow(double count) const;
};

// Counts, for up to `samples` points spread over the cloud (every point when
// the cloud has no more), the points within `radius` of each. Exact for the
// sampled points unless thinned; quick enough to run as a user types (some
// tens of milliseconds at most on a million points). An empty cloud or a radius that is
// not a number greater than 0 gives no counts.
SampledNeighbourhoods sampleNeighbourhoods(const Cloud& cloud, double radius,
                                           std::size_t samples = 1000, std::size_t keepNearest = 0);

}  // namespace core::geometry
