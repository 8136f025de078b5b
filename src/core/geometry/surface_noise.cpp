#include "core/geometry/surface_noise.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/geometry/neighbour_sample.h"
#include "core/geometry/radius_scan.h"

namespace core::geometry {
namespace {

// Neighbourhoods of this many spacings hold some hundred points on a
// surface: wide enough that a scatter of a few spacings still shows as the
// thickness of a slab (a ball of points has an rms of 0.45 times its radius
// in every direction), small enough for curvature to matter little.
constexpr double kFitSpacings = 6;
constexpr std::size_t kFitFrom = 6;
// A neighbourhood is flat when its variance across is below a tenth of its
// variance along: a plane fit then finds the surface, not the scatter.
constexpr double kFlatBelow = 0.1;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// The spread of each sampled point's neighbourhood within a radius: its
// point count and the two smallest variances of its points, across and
// along the best plane.
struct PlaneFit {
  std::size_t points = 0;
  double across = 0, along = 0;
};

std::vector<PlaneFit> fitPlanes(const Cloud& cloud, std::size_t samples, double radius) {
  const RadiusScan scan(cloud, spreadSample(cloud.points.size(), samples), radius);
  const std::size_t m = scan.queries().size();
  // Sums of the offsets from each sampled point and of their products, in
  // double: the plane's fit from the covariance.
  std::vector<std::size_t> count(m, 1);
  std::vector<Eigen::Vector3d> sum(m, Eigen::Vector3d::Zero());
  std::vector<Eigen::Matrix3d> products(m, Eigen::Matrix3d::Zero());
  scan.scan(1, [&](std::uint32_t q, std::size_t j, double) {
    const Eigen::Vector3d d = (cloud.points[j].getVector3fMap().cast<double>() -
                               cloud.points[scan.queries()[q]].getVector3fMap().cast<double>());
    ++count[q];
    sum[q] += d;
    products[q] += d * d.transpose();
  });
  std::vector<PlaneFit> fits;
  fits.reserve(m);
  for (std::size_t q = 0; q < m; ++q) {
    if (count[q] < kFitFrom) continue;
    const double n = static_cast<double>(count[q]);
    const Eigen::Vector3d mean = sum[q] / n;
    const Eigen::Matrix3d covariance = products[q] / n - mean * mean.transpose();
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance, Eigen::EigenvaluesOnly);
    fits.push_back(
        {count[q], std::max(0.0, solver.eigenvalues()[0]), std::max(0.0, solver.eigenvalues()[1])});
  }
  return fits;
}

}  // namespace

SurfaceNoise measureSurfaceNoise(const Cloud& cloud, double spacing, std::size_t samples) {
  SurfaceNoise result;
  if (cloud.points.empty() || !(spacing > 0) || !std::isfinite(spacing)) return result;
  result.radius = kFitSpacings * spacing;
  std::vector<double> residuals;
  for (const PlaneFit& fit : fitPlanes(cloud, samples, result.radius))
    residuals.push_back(std::sqrt(fit.across));
  result.sampled = residuals.size();
  result.noise = median(std::move(residuals));
  return result;
}

double smoothingRadiusForNoise(const Cloud& cloud, double spacing, double noise,
                               std::size_t samples) {
  if (!(spacing > 0) || !(noise > 0) || cloud.points.empty()) return 0;
  for (double spacings : {3.0, 4.0, 6.0, 8.0, 12.0, 16.0, 24.0}) {
    const double radius = spacings * spacing;
    // A radius smooths only where its neighbourhoods look flat, their
    // scatter well below their extent; there, fitting averages the scatter
    // over the points.
    std::vector<double> flatness, counts;
    for (const PlaneFit& fit : fitPlanes(cloud, samples, radius)) {
      flatness.push_back(fit.along > 0 ? fit.across / fit.along : 1);
      counts.push_back(static_cast<double>(fit.points));
    }
    if (counts.empty()) continue;
    if (median(flatness) < kFlatBelow && noise / std::sqrt(median(counts)) < 0.5 * spacing)
      return radius;
  }
  return 0;
}

}  // namespace core::geometry
