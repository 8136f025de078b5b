/*
 * Each check runs in a fixed order and the first failure decides the message, so a caller learns
 * one reason at a time. Most floating-point fields pass through the small helpers first, which
 * lets later comparisons between fields count on finite numbers.
 */
#include "core/params.h"

#include <cmath>
#include <string>

namespace core {
namespace {

// NaN fails every comparison, so `!(v > 0)` refuses it along with 0 and below.
bool positive(double v) {
  // Infinity passes the comparison, so it needs the second test.
  return v > 0 && std::isfinite(v);
}
bool nonNegative(double v) {
  return v >= 0 && std::isfinite(v);
}
bool angle(double v) {
  // There is no upper limit: 7 radians, more than a full turn, passes.
  return nonNegative(v);
}

}  // namespace

std::string NormalParams::validate() const {
  if (k < 1) return "The number of neighbours for the normals must be at least 1.";
  return {};
}

std::string SmoothingParams::validate() const {
  if (!positive(searchRadius))
    return "The smoothing search radius must be a number greater than 0.";
  return {};
}

std::string TriangulationParams::validate() const {
  if (!positive(searchRadius)) return "The search radius must be a number greater than 0.";
  if (!positive(mu)) return "MU must be a number greater than 0.";
  if (maximumNearestNeighbors < kLeastNeighbours)
    return "Maximum Nearest Neighbors must be at least " + std::to_string(kLeastNeighbours) +
           " (a value below 1 is cut to 0, which the triangulation cannot use).";
  if (!angle(maximumSurfaceAngle))
    return "The maximum surface angle must be an angle of 0 or more.";
  if (!angle(minimumAngle)) return "The minimum angle must be an angle of 0 or more.";
  if (!angle(maximumAngle)) return "The maximum angle must be an angle of 0 or more.";
  // Must follow the checks above, since a NaN would make this comparison false and slip through.
  // Equal angles are accepted.
  if (minimumAngle > maximumAngle)
    return "The minimum angle must not be larger than the maximum angle.";
  return {};
}

std::string HoleFillingParams::validate() const {
  if (maximumBorderEdges < kLeastBorderEdges)
    return "The largest hole to fill must be at least " + std::to_string(kLeastBorderEdges) +
           " border edges (the smallest hole is one missing triangle).";
  return {};
}

std::string PoissonParams::validate() const {
  // Both ends are allowed: 4 and 13 pass, 3 and 14 do not.
  if (depth < kLeastDepth || depth > kMostDepth)
    return "The octree depth must be between " + std::to_string(kLeastDepth) + " and " +
           std::to_string(kMostDepth) + ".";
  if (!positive(samplesPerNode)) return "The samples per node must be a number greater than 0.";
  if (!nonNegative(pointWeight)) return "The point weight must be a number of 0 or more.";
  // The distance is only checked when trimming is on, so an unused value cannot block the step.
  if (trim && !positive(trimSpacings))
    return "The trim distance must be a number of point spacings greater than 0.";
  // 0 and 0.05 pass, 1 is refused. The negated form also refuses NaN, which fails each comparison
  // inside.
  if (!(trimDensity == 0 || (trimDensity > 0 && trimDensity < 1)))
    return "The density trim must be a share of the vertices between 0 and 1.";
  if (normalNeighbours < 2) return "The number of neighbours for the normals must be at least 2.";
  return {};
}

}  // namespace core
