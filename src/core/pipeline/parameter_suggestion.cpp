#include "core/pipeline/parameter_suggestion.h"

#include <algorithm>
#include <cmath>

namespace core::pipeline {
namespace {

bool known(const geometry::PointSpacing& spacing) {
  return std::isfinite(spacing.median) && spacing.median > 0;
}

}  // namespace

SmoothingParams suggestSmoothing(SmoothingParams params, const geometry::PointSpacing& spacing) {
  if (!known(spacing)) return params;
  // About 20 to 30 neighbours on any sampling, even or random: several times
  // the 6 coefficients of the polynomial, and every point kept. The upper
  // distance rather than the median, whose ratio to the typical neighbour
  // distance depends on how even the sampling is.
  params.searchRadius = 3 * std::max(spacing.upper, spacing.median);
  return params;
}

TriangulationParams suggestTriangulation(TriangulationParams params,
                                         const geometry::PointSpacing& spacing) {
  if (!known(spacing)) return params;
  // Wide enough that mu, not the radius, bounds a point's neighbourhood.
  params.searchRadius = 8 * spacing.median;
  // The triangulation keeps neighbours within mu times a point's own nearest
  // distance, which varies from point to point unless the sampling is even:
  // mu grows with the spread of the nearest distances (upper / median is
  // about 1 on an even sampling, 1.8 on a random one).
  const double spread = spacing.upper > spacing.median ? spacing.upper / spacing.median : 1.0;
  params.mu = std::clamp(2.5 * spread, 2.5, 6.0);
  // Fewer than this leaves holes; more only costs time.
  params.maximumNearestNeighbors = std::max(params.maximumNearestNeighbors, 100);
  return params;
}

}  // namespace core::pipeline
