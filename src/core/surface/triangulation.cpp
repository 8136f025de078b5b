#include "core/surface/triangulation.h"

#include <pcl/conversions.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "core/error.h"
#include "core/geometry/grid_nearest_search.h"
#include "core/geometry/neighbour_grid.h"
#include "core/geometry/normals.h"
#include "core/memory.h"
#include "core/surface/greedy_projection.h"
#include "core/surface/outward_winding.h"

namespace core::surface {

namespace {

// A normal of length near one, made exactly one; nothing for zeros or
// values that are not finite.
std::optional<std::array<float, 3>> unitNormal(const pcl::Normal& n) {
  const float length =
      std::sqrt(n.normal_x * n.normal_x + n.normal_y * n.normal_y + n.normal_z * n.normal_z);
  if (!std::isfinite(length) || length < 1e-3f) return std::nullopt;
  return std::array<float, 3>{n.normal_x / length, n.normal_y / length, n.normal_z / length};
}

// The given normals made unit, or nothing when there are none or any of
// them is unusable.
NormalCloud::Ptr usableNormals(const NormalCloud* given) {
  if (!given) return nullptr;
  NormalCloud::Ptr normals(new NormalCloud);
  reserveBacked(normals->points, given->size());
  for (const pcl::Normal& n : given->points) {
    const auto unit = unitNormal(n);
    if (!unit) return nullptr;
    pcl::Normal& out = normals->points.emplace_back();
    out.normal_x = (*unit)[0];
    out.normal_y = (*unit)[1];
    out.normal_z = (*unit)[2];
    out.curvature = n.curvature;
  }
  normals->width = static_cast<std::uint32_t>(normals->size());
  normals->height = 1;
  return normals;
}

// Puts items[order[i]] at i for every i, in place: each cycle of the
// permutation is followed once.
template <class Vector>
void gatherInPlace(Vector& items, const std::vector<std::uint32_t>& order) {
  std::vector<bool> placed(items.size(), false);
  for (std::size_t start = 0; start < items.size(); ++start) {
    if (placed[start]) continue;
    auto held = items[start];
    std::size_t at = start;
    while (order[at] != start) {
      items[at] = items[order[at]];
      placed[at] = true;
      at = order[at];
    }
    items[at] = held;
    placed[at] = true;
  }
}

}  // namespace

pcl::PolygonMesh triangulate(const Cloud& cloud, const TriangulationParams& params,
                             const Progress& progress, const NormalCloud* given) {
  const std::string problem = params.validate();
  if (!problem.empty()) throw Error(Error::Kind::Parameter, problem);
  if (cloud.points.empty())
    throw Error(Error::Kind::Parameter, "There are no points to triangulate.");
  requireFinitePoints(cloud, "the triangulation");

  if (given && given->size() != cloud.size())
    throw Error(Error::Kind::Parameter, "The points and their normals do not match.");

  const unsigned threads = geometry::resolveThreads(params.threads);
  NormalCloud::Ptr normals = usableNormals(given);
  if (!normals) {
    NormalCloud::Ptr estimated =
        geometry::estimateNormals(cloud, NormalParams{20, threads}, progress.part(0.0, 0.15));
    // A file may leave a point's normal out as zeros: that point takes an
    // estimated one.
    if (given)
      for (std::size_t i = 0; i < given->size(); ++i)
        if (const auto unit = unitNormal((*given)[i])) {
          estimated->points[i].normal_x = (*unit)[0];
          estimated->points[i].normal_y = (*unit)[1];
          estimated->points[i].normal_z = (*unit)[2];
        }
    normals = estimated;
  }

  // The points with their normals, as the library joins them.
  pcl::PointCloud<pcl::PointNormal>::Ptr withNormals(new pcl::PointCloud<pcl::PointNormal>);
  withNormals->header = cloud.header;
  reserveBacked(withNormals->points, cloud.points.size());
  withNormals->points.resize(cloud.points.size());
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    pcl::PointNormal& p = withNormals->points[i];
    p.x = cloud.points[i].x;
    p.y = cloud.points[i].y;
    p.z = cloud.points[i].z;
    p.normal_x = normals->points[i].normal_x;
    p.normal_y = normals->points[i].normal_y;
    p.normal_z = normals->points[i].normal_z;
    p.curvature = normals->points[i].curvature;
  }
  withNormals->width = cloud.width;
  withNormals->height = cloud.height;
  withNormals->is_dense = cloud.is_dense && normals->is_dense;
  normals.reset();
  progress.throwIfCancelled();

  pcl::PolygonMesh mesh;
  mesh.header = withNormals->header;
  pcl::toPCLPointCloud2(*withNormals, mesh.cloud);

  // The front visits the points near the one it stands on, and its arrays
  // are indexed by point: in the file's order, big clouds spend most of the
  // time waiting for memory. It works on the points in Morton order
  // instead, and its triangles are numbered back; its parts start where
  // they would in the file's order.
  const std::vector<std::uint32_t> order = geometry::NeighbourGrid::mortonOrder(cloud);
  gatherInPlace(withNormals->points, order);

  // The triangulation asks for the neighbours of every point it visits; our
  // grid answers them, counts the questions as progress and stops the run on
  // a cancel (an exception that leaves nothing behind).
  const Progress triangulating = progress.part(0.15, 0.97);
  const int neighbours =
      std::min(params.maximumNearestNeighbors, static_cast<int>(cloud.points.size()));
  // With a second thread, the answers are computed ahead on it.
  geometry::GridNearestSearch::Ptr search;
  {
    Cloud sorted;
    reserveBacked(sorted.points, cloud.points.size());
    for (std::uint32_t from : order) sorted.points.push_back(cloud.points[from]);
    sorted.width = static_cast<std::uint32_t>(sorted.points.size());
    sorted.height = 1;
    search.reset(new geometry::GridNearestSearch(sorted, neighbours,
                                                 geometry::GridNearestSearch::kDefaultBudget,
                                                 triangulating, "Triangulating", threads > 1));
  }
  triangulating.throwIfCancelled();

  std::vector<std::uint32_t> seeds(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) seeds[order[i]] = static_cast<std::uint32_t>(i);
  mesh.polygons = greedyProjection(withNormals, params, *search, &seeds);
  search.reset();
  withNormals.reset();
  for (pcl::Vertices& face : mesh.polygons)
    for (auto& v : face.vertices) v = order[v];
  // The front joins points without regard to which side is out: every
  // piece is turned to face outward, the triangles themselves unchanged.
  windOutward(mesh.polygons, cloud, {}, progress.part(0.97, 1.0));
  progress.report(1.0, "Triangulating");
  return mesh;
}

}  // namespace core::surface
