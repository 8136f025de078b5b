/*
 * Gives each new vertex a distance-weighted blend of the attributes of its nearest source points.
 * A grid over the points answers the neighbour queries in its own order, and its order() table
 * turns the answers back into indices of the source lists. The vertices are worked through in
 * blocks shared out over OpenMP threads, with one search scratch per thread.
 */
#include "core/surface/vertex_attributes.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/attribute_lists.h"
#include "core/error.h"
#include "core/geometry/neighbour_grid.h"

namespace core::surface {
namespace {

constexpr std::size_t kBlock = 4096;  // vertices between cancel checks

}  // namespace

PointAttributes attributesFromNearest(const Cloud& vertices, const Cloud& points,
                                      const PointAttributes& attributes, int k, unsigned threads,
                                      const Progress& progress) {
  if (k < 1) throw Error(Error::Kind::Parameter, "Colouring needs at least 1 neighbour.");
  requireAttributesMatch(attributes, points.points.size(), "colouring the surface");
  // What is blended: the colours, intensities and scans, not the normals.
  PointAttributes from;
  from.colours = attributes.colours;
  from.intensities = attributes.intensities;
  from.scanOfPoint = attributes.scanOfPoint;
  from.scanners = attributes.scanners;
  from.offset = attributes.offset;
  const std::size_t n = vertices.points.size();
  PointAttributes to = attributesResized(from, n);
  const bool anyList = from.hasColours() || from.hasIntensities() || !from.scanOfPoint.empty();
  if (!anyList || n == 0 || points.points.empty()) return to;

  const char* stage = "Colouring";
  progress.report(0, stage);
  progress.throwIfCancelled();
  // With fewer points than k, all of them are blended: k = 8 over 3 points searches for 3.
  const std::size_t kk = std::min<std::size_t>(static_cast<std::size_t>(k), points.size());
  const geometry::NeighbourGrid grid(points, static_cast<int>(kk), progress);
  const std::vector<std::uint32_t>& order = grid.order();
  // Rounded up, so that a last, partly filled block counts: 4097 vertices make 2 blocks.
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const unsigned teams = std::max(1u, threads);
  std::vector<geometry::NeighbourGrid::Scratch> scratch(teams);
  std::atomic<std::size_t> done{0};
#pragma omp parallel for num_threads(teams) schedule(dynamic, 1)
  for (std::size_t b = 0; b < blocks; ++b) {
    // An OpenMP loop cannot be left by a break or an exception: after a cancel the remaining
    // blocks are skipped, and the throw waits until the loop has ended.
    if (progress.cancelRequested()) continue;
    geometry::NeighbourGrid::Scratch& own = scratch[omp_get_thread_num()];
    pcl::Indices nearest;
    std::vector<float> sqrDistances;
    std::vector<std::uint32_t> sources(kk);
    std::vector<float> weights(kk);
    for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
      grid.nearest(vertices.points[i], kk, own, nearest, sqrDistances);
      if (nearest.empty()) continue;
      // A point closer than a thousandth of the farthest neighbour counts as
      // that close: one on the vertex does not take all the weight by a
      // division by nothing, yet nearly all.
      const float floor = std::max(1e-3f * std::sqrt(sqrDistances.back()), 1e-30f);
      // Neighbours at distances 0 and 2 get a floor of 0.002 and the weights 500 and 0.5. With all
      // of them at distance 0 the floor is 1e-30, whose inverse a float still holds.
      for (std::size_t j = 0; j < nearest.size(); ++j) {
        sources[j] = order[static_cast<std::size_t>(nearest[j])];
        weights[j] = 1.0f / std::max(std::sqrt(sqrDistances[j]), floor);
      }
      blendAttributes(from, sources.data(), weights.data(), nearest.size(), to, i);
    }
    progress.report(static_cast<double>(++done) / blocks, stage);
  }
  progress.throwIfCancelled();
  progress.report(1, stage);
  return to;
}

}  // namespace core::surface
