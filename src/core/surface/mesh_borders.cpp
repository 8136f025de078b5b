/*
 * Finds border edges by listing the edges of all faces, sorting the list and keeping those that
 * occur once.
 */
#include "core/surface/mesh_borders.h"

#include <algorithm>

namespace core::surface {

std::vector<Edge> borderEdges(const std::vector<pcl::Vertices>& polygons,
                              const Progress& progress) {
  std::vector<Edge> edges;
  std::size_t corners = 0;
  for (const auto& polygon : polygons) corners += polygon.vertices.size();
  edges.reserve(corners);
  for (const auto& polygon : polygons) {
    const auto& v = polygon.vertices;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::uint32_t a = v[i], b = v[(i + 1) % v.size()];
      // With the smaller vertex first, an edge compares equal whichever way a face runs along it.
      // A repeated corner spans no edge and is left out.
      if (a != b) edges.push_back({std::min(a, b), std::max(a, b)});
    }
  }
  progress.throwIfCancelled();
  progress.report(0.3, "Borders");
  std::sort(edges.begin(), edges.end());
  progress.throwIfCancelled();
  std::vector<Edge> border;
  // Sorting has put equal edges side by side, so i jumps from run to run. Faces 0 1 2 and 0 2 3
  // give {0, 2} a run of two, and the other four edges come out as border.
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i + 1;
    while (j < edges.size() && edges[j] == edges[i]) ++j;
    if (j - i == 1) border.push_back(edges[i]);
    i = j;
  }
  progress.report(1.0, "Borders");
  return border;
}

}  // namespace core::surface
