/*
 * Marks, block by block on several threads, the vertices that have a point within reach, then lets
 * keepFacesOfVertices cut the mesh by those marks once the threads are done.
 */
#include "core/surface/far_triangle_trim.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/geometry/neighbour_grid.h"
#include "core/surface/density_trim.h"

namespace core::surface {
namespace {

constexpr std::size_t kBlock = 4096;  // vertices between cancel checks

}  // namespace

void trimFarTriangles(Cloud& vertices, std::vector<pcl::Vertices>& polygons, const Cloud& points,
                      double distance, unsigned threads, const Progress& progress) {
  const char* stage = "Trimming";
  progress.report(0, stage);
  progress.throwIfCancelled();
  const std::size_t n = vertices.points.size();
  // Threads write neighbouring entries at once, which the packed bits of a vector<bool> would not
  // allow. With no points every mark stays 0.
  std::vector<char> near(n, 0);
  if (!points.points.empty()) {
    // Cells as wide as the distance: every point that close to a vertex
    // lies in the 27 cells around the vertex's own.
    const geometry::NeighbourGrid grid(points, 1, distance);
    // Rounded up: 5000 vertices make 2 blocks, the second holding 904.
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    std::vector<geometry::NeighbourGrid::Scratch> scratch(std::max(1u, threads));
    std::atomic<std::size_t> done{0};
#pragma omp parallel for num_threads(std::max(1u, threads)) schedule(dynamic, 1)
    for (std::size_t b = 0; b < blocks; ++b) {
      // An OpenMP loop cannot be left early or by an exception, so cancelled blocks are skipped.
      if (progress.cancelRequested()) continue;
      geometry::NeighbourGrid::Scratch& own = scratch[omp_get_thread_num()];
      std::vector<std::pair<float, std::uint32_t>> found;
      for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
        grid.withinRadius(vertices.points[i], distance, own, found);
        near[i] = !found.empty();
      }
      progress.report(0.9 * static_cast<double>(++done) / blocks, stage);
    }
  }
  // Must precede the cut: after a cancel, skipped vertices are still marked 0.
  progress.throwIfCancelled();

  keepFacesOfVertices(vertices, polygons, near);
  progress.report(1, stage);
}

}  // namespace core::surface
