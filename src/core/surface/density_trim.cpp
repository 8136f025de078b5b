/*
 * Removes the parts of a surface that few data points support. Each vertex gets a density from the
 * points around it, the sparsest share of vertices is marked, and faces touching a marked vertex
 * go. The vertices are then packed and the faces renumbered to match, so both containers change
 * together.
 */
#include "core/surface/density_trim.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <numeric>

#include "core/geometry/neighbour_grid.h"

namespace core::surface {
namespace {

constexpr std::size_t kBlock = 4096;  // vertices between cancel checks

}  // namespace

// A vertex's density is the sum of 1 - d²/r² over the points within the radius. With radius 2, a
// point at distance 1 adds 1 - 1 * 0.25 = 0.75, one on the vertex adds 1 and one at the rim adds
// 0.
std::vector<float> vertexDensities(const Cloud& vertices, const Cloud& points, double radius,
                                   unsigned threads, const Progress& progress) {
  const std::size_t n = vertices.points.size();
  std::vector<float> density(n, 0.0f);
  // Written as a negation so that a NaN radius also ends here, with all densities 0.
  if (points.points.empty() || n == 0 || !(radius > 0)) return density;
  const geometry::NeighbourGrid grid(points, 1, radius);
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  threads = std::max(1u, threads);
  // One scratch per thread, indexed by thread number, so searches running at once share no buffer.
  std::vector<geometry::NeighbourGrid::Scratch> scratch(threads);
  std::atomic<std::size_t> done{0};
  const double inverse = 1.0 / (radius * radius);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (std::size_t b = 0; b < blocks; ++b) {
    // An OpenMP loop cannot be left early, nor may an exception leave it, so the remaining blocks
    // are skipped and the throw waits until after the loop.
    if (progress.cancelRequested()) continue;
    geometry::NeighbourGrid::Scratch& own = scratch[omp_get_thread_num()];
    std::vector<std::pair<float, std::uint32_t>> found;
    for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
      grid.withinRadius(vertices.points[i], radius, own, found);
      double sum = 0;
      for (const auto& [squared, index] : found) sum += std::max(0.0, 1.0 - squared * inverse);
      density[i] = static_cast<float>(sum);
    }
    progress.report(static_cast<double>(++done) / blocks, "Trimming");
  }
  progress.throwIfCancelled();
  return density;
}

// A face stays only if all its corners are in range and kept. `keep` needs an entry for every
// vertex.
void keepFacesOfVertices(Cloud& vertices, std::vector<pcl::Vertices>& polygons,
                         const std::vector<char>& keep) {
  const std::size_t n = vertices.points.size();
  std::vector<pcl::Vertices> kept;
  kept.reserve(polygons.size());
  std::vector<std::uint32_t> renumbered(n, 0);  // 1 + new index, 0 while unused
  for (const auto& polygon : polygons) {
    if (!std::all_of(polygon.vertices.begin(), polygon.vertices.end(),
                     [&](pcl::index_t v) { return v >= 0 && std::size_t(v) < n && keep[v]; }))
      continue;
    kept.push_back(polygon);
    for (const auto v : polygon.vertices) renumbered[v] = 1;
  }
  Cloud used;
  used.header = vertices.header;
  // Packing keeps the vertex order: if 0, 2 and 5 are used, they store 1, 2 and 3 and become 0, 1
  // and 2. A kept vertex that lost all its faces goes too.
  for (std::size_t i = 0; i < n; ++i) {
    if (!renumbered[i]) continue;
    renumbered[i] = static_cast<std::uint32_t>(used.points.size() + 1);
    used.points.push_back(vertices.points[i]);
  }
  for (auto& polygon : kept)
    for (auto& v : polygon.vertices) v = renumbered[v] - 1;
  used.width = static_cast<std::uint32_t>(used.points.size());
  used.height = 1;
  used.is_dense = vertices.is_dense;
  vertices = std::move(used);
  polygons = std::move(kept);
}

void trimSparseTriangles(Cloud& vertices, std::vector<pcl::Vertices>& polygons, const Cloud& points,
                         double radius, double share, unsigned threads, const Progress& progress) {
  progress.report(0, "Trimming");
  progress.throwIfCancelled();
  const std::vector<float> density =
      vertexDensities(vertices, points, radius, threads, progress.part(0, 0.9));
  const std::size_t n = density.size();
  // Rounds down: a share of 0.1 of 25 vertices drops 2.
  const std::size_t dropped =
      std::min(n, static_cast<std::size_t>(std::clamp(share, 0.0, 1.0) * static_cast<double>(n)));
  std::vector<std::uint32_t> rank(n);
  std::iota(rank.begin(), rank.end(), 0u);
  // Ties go by index, so equal densities still give one definite set of dropped vertices.
  auto sparser = [&](std::uint32_t a, std::uint32_t b) {
    return density[a] != density[b] ? density[a] < density[b] : a < b;
  };
  // Only the split matters, not a full sort; dropping none or all needs no split.
  if (dropped > 0 && dropped < n)
    std::nth_element(rank.begin(), rank.begin() + dropped, rank.end(), sparser);
  std::vector<char> keep(n, 1);
  for (std::size_t i = 0; i < dropped; ++i) keep[rank[i]] = 0;
  progress.throwIfCancelled();
  keepFacesOfVertices(vertices, polygons, keep);
  progress.report(1, "Trimming");
}

}  // namespace core::surface
