/*
 * Estimates how crowded a cloud is by counting the points within a radius of a spread sample of
 * its points. Large clouds get a cheap pilot scan first, which sets how strongly the real scan is
 * thinned; the counts are then scaled back up. The summary methods read only those counts and give
 * 0 when there are none.
 */
#include "core/geometry/neighbour_sample.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/geometry/radius_scan.h"

namespace core::geometry {
namespace {

// Points within the radius of the sampled points counted before the count
// thins the cloud: about ten milliseconds of work.
constexpr double kWorkBudget = 1e6;
// Points of the cloud a first, thinned pass looks at to judge the work.
constexpr std::size_t kPilotPoints = 1 << 14;

}  // namespace

double SampledNeighbourhoods::mean() const {
  if (counts.empty()) return 0;
  return std::accumulate(counts.begin(), counts.end(), 0.0) / counts.size();
}

double SampledNeighbourhoods::median() const {
  if (counts.empty()) return 0;
  std::vector<double> sorted = counts;
  // Works on a copy, so counts stay in query order. An even number gives the upper middle value:
  // 1, 2, 3, 4 yields 3.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  return sorted[sorted.size() / 2];
}

double SampledNeighbourhoods::shareBelow(double count) const {
  if (counts.empty()) return 0;
  return static_cast<double>(
             std::count_if(counts.begin(), counts.end(), [&](double c) { return c < count; })) /
         counts.size();
}

SampledNeighbourhoods sampleNeighbourhoods(const Cloud& cloud, double radius, std::size_t samples,
                                           std::size_t keepNearest) {
  SampledNeighbourhoods result;
  result.radius = radius;
  const std::size_t n = cloud.points.size();
  // Written as !(radius > 0) so that NaN is rejected too; the result then has its radius but no
  // counts.
  if (n == 0 || samples == 0 || !(radius > 0) || !std::isfinite(radius)) return result;
  const RadiusScan scan(cloud, spreadSample(n, samples), radius);
  const std::size_t m = scan.queries().size();

  // A thinned first look tells how much work the exact count would be.
  const std::size_t pilotStride = std::max<std::size_t>(1, n / kPilotPoints);
  if (pilotStride > 1) {
    std::size_t found = 0;
    scan.scan(pilotStride, [&](std::uint32_t, std::size_t, double) { ++found; });
    const double work = static_cast<double>(found) * pilotStride;
    // With n = 1,000,000 the stride is 61; 50,000 pilot hits mean work of 3,050,000 and a thinning
    // of 4.
    result.thinning = std::max<std::size_t>(1, static_cast<std::size_t>(work / kWorkBudget + 1));
    if (work <= kWorkBudget) result.thinning = 1;
  }
  // A thinned scan skips points, so its nearest distances would be too large; nearest then stays
  // empty.
  const bool keep = keepNearest > 0 && result.thinning == 1;
  std::vector<std::size_t> others(m, 0);
  std::vector<std::vector<double>> distances(keep ? m : 0);
  scan.scan(result.thinning, [&](std::uint32_t q, std::size_t, double d) {
    ++others[q];
    if (keep) distances[q].push_back(d);
  });
  result.counts.resize(m);
  for (std::size_t q = 0; q < m; ++q)
    result.counts[q] = 1.0 + static_cast<double>(others[q]) * result.thinning;
  if (keep) {
    result.nearest.resize(m);
    for (std::size_t q = 0; q < m; ++q) {
      auto& d = distances[q];
      const std::size_t kept = std::min(keepNearest, d.size());
      // The scan gives squared distances, which sort the same way, so only the kept ones need a
      // root.
      std::partial_sort(d.begin(), d.begin() + kept, d.end());
      result.nearest[q].reserve(kept);
      for (std::size_t i = 0; i < kept; ++i)
        result.nearest[q].push_back(static_cast<float>(std::sqrt(d[i])));
    }
  }
  return result;
}

}  // namespace core::geometry
