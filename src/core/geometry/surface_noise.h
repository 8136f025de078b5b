#pragma once

#include <cstddef>

#include "core/cloud.h"

namespace core::geometry {

// How far a cloud's points scatter off a smooth surface: the median, over a
// sample of points, of the root mean square distance of the points within a
// few spacings to their best-fitting plane. About 0 on a clean scan (a
// little curvature), about the scanner's noise on a noisy one.
struct SurfaceNoise {
  double noise = 0;
  double radius = 0;  // of the neighbourhoods fitted
  std::size_t sampled = 0;
};
SurfaceNoise measureSurfaceNoise(const Cloud& cloud, double spacing, std::size_t samples = 500);

// The smallest of a few smoothing radii, multiples of the spacing, whose
// neighbourhoods on the sample look flat (their scatter across well below
// their extent along, so that a fit finds the surface) and hold enough
// points to average the noise below half the spacing (the scatter of a mean
// falls with the square root of the points averaged); 0 when none does.
double smoothingRadiusForNoise(const Cloud& cloud, double spacing, double noise,
                               std::size_t samples = 500);

}  // namespace core::geometry
