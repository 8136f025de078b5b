#include "core/point_spacing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/neighbour_grid.h"
#include "core/processing.h"
#include "core/radius_scan.h"

namespace core {
namespace {

// A point and up to three copies of it, so that a doubled or tripled sample
// still finds its real neighbour.
constexpr int kNearest = 4;
// The share of points below the upper distance.
constexpr double kUpper = 0.9;

// The median distance from a point of `cloud` to its nearest point at
// another position among its `kNearest` nearest; 0 when none has one.
double medianNearestWithin(const Cloud& cloud) {
  const NeighbourGrid grid(cloud, kNearest);
  const Cloud& sorted = grid.sorted();
  std::vector<float> nearest(sorted.points.size(), 0);
  grid.forEachNeighbourhood(
      [&](std::size_t i, const pcl::Indices& neighbours, const std::vector<float>&) {
        float best = 0;
        for (const auto j : neighbours) {
          const float d =
              (sorted.points[j].getVector3fMap() - sorted.points[i].getVector3fMap()).norm();
          if (d > 0 && (best == 0 || d < best)) best = d;
        }
        nearest[i] = best;
      },
      1);
  const auto end = std::partition(nearest.begin(), nearest.end(), [](float d) { return d > 0; });
  if (end == nearest.begin()) return 0;
  const auto middle = nearest.begin() + (end - nearest.begin()) / 2;
  std::nth_element(nearest.begin(), middle, end);
  return *middle;
}

}  // namespace

PointSpacing measurePointSpacing(const Cloud& cloud, std::size_t samples) {
  requireFinitePoints(cloud, "measuring the point spacing");
  PointSpacing spacing;
  const std::size_t n = cloud.points.size();
  std::vector<std::size_t> sample = spreadSample(n, samples);
  const std::size_t m = sample.size();
  spacing.sampled = m;
  if (m == 0) return spacing;

  // A first guess from the sample alone: on a surface the spacing shrinks
  // with the square root of the density.
  Cloud sampled;
  sampled.points.reserve(m);
  for (const std::size_t i : sample) sampled.points.push_back(cloud.points[i]);
  sampled.width = static_cast<std::uint32_t>(m);
  sampled.height = 1;
  double radius = 2 * medianNearestWithin(sampled) * std::sqrt(static_cast<double>(m) / n);
  Eigen::Vector3f low = Eigen::Vector3f::Constant(std::numeric_limits<float>::max()), high = -low;
  for (const auto& p : cloud.points) {
    low = low.cwiseMin(p.getVector3fMap());
    high = high.cwiseMax(p.getVector3fMap());
  }
  const double diagonal = (high - low).norm();
  if (!(diagonal > 0)) {  // all points equal
    spacing.withCopies = n > 1 ? m : 0;
    return spacing;
  }
  if (!(radius > 0)) radius = diagonal / std::sqrt(static_cast<double>(n));

  // Then exact distances from the whole cloud, the radius doubled for the
  // points still without a neighbour until nine in ten have one: the others
  // lie further out, so the median and the upper tenth are settled.
  const float none = std::numeric_limits<float>::infinity();
  std::vector<float> nearest(m, none);  // squared
  std::vector<char> copied(m, 0);
  std::vector<std::uint32_t> pending(m);
  for (std::uint32_t q = 0; q < m; ++q) pending[q] = q;
  std::size_t found = 0;
  while (!pending.empty()) {
    std::vector<std::size_t> queries;
    for (const auto q : pending) queries.push_back(sample[q]);
    const RadiusScan scan(cloud, std::move(queries), radius);
    scan.scan(1, [&](std::uint32_t at, std::size_t, float d) {
      const std::uint32_t q = pending[at];
      if (d == 0)
        copied[q] = 1;
      else if (d < nearest[q])
        nearest[q] = d;
    });
    std::vector<std::uint32_t> still;
    for (const auto q : pending)
      if (nearest[q] < none)
        ++found;
      else
        still.push_back(q);
    pending.swap(still);
    if (found > kUpper * m || radius > diagonal) break;
    radius *= 2;
  }
  spacing.withCopies = static_cast<std::size_t>(std::count(copied.begin(), copied.end(), 1));
  if (found == 0) return spacing;
  // Points without a neighbour sort last, as infinite distances.
  auto quantile = [&](double share) {
    const auto at = nearest.begin() + std::min(static_cast<std::size_t>(share * m), found - 1);
    std::nth_element(nearest.begin(), at, nearest.end());
    return std::sqrt(static_cast<double>(*at));
  };
  spacing.median = quantile(0.5);
  spacing.upper = quantile(kUpper);
  return spacing;
}

}  // namespace core
