#include "core/geometry/point_spacing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/geometry/distinct_positions.h"
#include "core/geometry/neighbour_grid.h"
#include "core/geometry/radius_scan.h"
#include "core/params.h"

namespace core::geometry {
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
  std::vector<double> nearest(sorted.points.size(), 0);
  grid.forEachNeighbourhood(
      [&](std::size_t i, const pcl::Indices& neighbours, const std::vector<float>&) {
        double best = 0;
        for (const auto j : neighbours) {
          const double d = (sorted.points[j].getVector3fMap().cast<double>() -
                            sorted.points[i].getVector3fMap().cast<double>())
                               .norm();
          if (d > 0 && (best == 0 || d < best)) best = d;
        }
        nearest[i] = best;
      },
      1);
  const auto end = std::partition(nearest.begin(), nearest.end(), [](double d) { return d > 0; });
  if (end == nearest.begin()) return 0;
  const auto middle = nearest.begin() + (end - nearest.begin()) / 2;
  std::nth_element(nearest.begin(), middle, end);
  return *middle;
}

}  // namespace

PointSpacing measurePointSpacing(const Cloud& cloud, const Progress& progress,
                                 std::size_t samples) {
  requireFinitePoints(cloud, "measuring the point spacing");
  PointSpacing spacing;
  const std::size_t n = cloud.points.size();
  const std::vector<std::size_t> counted = spreadSample(n, samples);
  spacing.sampled = counted.size();
  if (n == 0) return spacing;
  // Distances are measured between distinct positions: a copy of a point is
  // not its neighbour, and a search around a position held by many copies
  // would visit all of them for each of them.
  const DistinctPositions distinct(cloud, progress);
  if (!distinct.allDistinct())
    for (const std::size_t i : counted) spacing.withCopies += distinct.occurrencesOf(i) > 1;
  const Cloud& points = distinct.points();
  const std::size_t nd = points.points.size();
  if (nd < 2) return spacing;
  const std::vector<std::size_t> sample = spreadSample(nd, samples);
  const std::size_t m = sample.size();

  // A first guess from the sample alone: on a surface the spacing shrinks
  // with the square root of the density.
  // In double: coordinates near the float range overflow it when squared.
  Eigen::Array3d low = Eigen::Array3d::Constant(std::numeric_limits<double>::max()), high = -low;
  for (const auto& p : points.points) {
    low = low.min(p.getArray3fMap().cast<double>());
    high = high.max(p.getArray3fMap().cast<double>());
  }
  const double diagonal = (high - low).matrix().norm();  // > 0: two distinct positions
  // The sample's grid measures in float: scaled by a power of two (exact)
  // when its squares would overflow.
  const double scale = diagonal > 1e18 ? std::ldexp(1.0, -std::ilogb(diagonal)) : 1.0;
  Cloud sampled;
  sampled.points.reserve(m);
  for (const std::size_t i : sample) {
    const Eigen::Array3d p = points.points[i].getArray3fMap().cast<double>() * scale;
    sampled.points.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()),
                                static_cast<float>(p.z()));
  }
  sampled.width = static_cast<std::uint32_t>(m);
  sampled.height = 1;
  double radius = 2 * medianNearestWithin(sampled) / scale * std::sqrt(static_cast<double>(m) / nd);
  progress.throwIfCancelled();
  if (!(radius > 0)) radius = diagonal / std::sqrt(static_cast<double>(nd));

  // Then exact distances from the whole cloud, the radius doubled for the
  // points still without a neighbour until nine in ten have one: the others
  // lie further out, so the median and the upper tenth are settled. Past the
  // diagonal every point has one, so the doubling ends.
  const double none = std::numeric_limits<double>::infinity();
  std::vector<double> nearest(m, none);  // squared
  std::vector<std::uint32_t> pending(m);
  for (std::uint32_t q = 0; q < m; ++q) pending[q] = q;
  std::size_t found = 0;
  while (!pending.empty()) {
    std::vector<std::size_t> queries;
    for (const auto q : pending) queries.push_back(sample[q]);
    const RadiusScan scan(points, std::move(queries), radius);
    scan.scan(
        1,
        [&](std::uint32_t at, std::size_t, double d) {
          const std::uint32_t q = pending[at];
          if (d > 0 && d < nearest[q]) nearest[q] = d;
        },
        progress);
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
  if (found == 0) return spacing;
  // Points without a neighbour sort last, as infinite distances.
  auto quantile = [&](double share) {
    const auto at = nearest.begin() + std::min(static_cast<std::size_t>(share * m), found - 1);
    std::nth_element(nearest.begin(), at, nearest.end());
    return std::sqrt(*at);
  };
  spacing.median = quantile(0.5);
  spacing.upper = quantile(kUpper);
  return spacing;
}

}  // namespace core::geometry
