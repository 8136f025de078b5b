/*
 * Turns one tile's point file into its part file: the points are read, smoothed if the plan asks
 * for it, triangulated by the pipeline, then cut back to what the tile's core needs. Positions,
 * ids and owning tiles are parallel arrays, so one index must mean the same point in all of them
 * through every step. The part is written once at the end, with or without a surface.
 */
#include "core/tiles/tile_surface.h"

#include <pcl/conversions.h>

#include <optional>
#include <vector>

#include "core/error.h"
#include "core/geometry/point_spacing.h"
#include "core/memory.h"
#include "core/pipeline/steps.h"

namespace core::tiles {
namespace {

Cloud cloudOf(const pcl::PolygonMesh& mesh) {
  Cloud c;
  pcl::fromPCLPointCloud2(mesh.cloud, c);
  return c;
}

}  // namespace

TileResult reconstructTile(const TilePlan& plan, const std::string& dir, std::uint32_t tile,
                           const Progress& progress) {
  if (tile >= plan.tiles.size())
    throw Error(Error::Kind::Parameter, "tile " + std::to_string(tile) + " is not in the plan (" +
                                            std::to_string(plan.tiles.size()) + " tiles)");
  // The steps of a tile allocate and free arrays of the tile's size.
  keepFreedMemory();
  TilePoints points = readTileFile(tilePointsPath(dir, tile), tile);
  progress.throwIfCancelled();
  Part part;
  part.tile = tile;
  TileResult result;
  result.points = points.size();

  auto keepCoreOnly = [&](const TilePoints& from) {
    for (std::size_t i = 0; i < from.size(); ++i)
      if (from.coreTile[i] == tile) part.vertices.append(from, i);
  };

  std::optional<pipeline::Surface> surface;
  // Names the set the surface is built from. If smoothing succeeds and the triangulation then
  // makes nothing, the points kept below are the smoothed ones.
  TilePoints* made = &points;
  TilePoints smoothedPoints;
  if (points.size() >= 3) {
    try {
      Cloud::Ptr cloud(new Cloud);
      core::copyCloud(points.points, *cloud);
      PointAttributes attributes = points.attributes;
      geometry::PointSpacing spacing = geometry::measurePointSpacing(*cloud, progress);
      if (plan.options.smoothing) {
        pipeline::CloudStep step = pipeline::smooth(*cloud, attributes, spacing,
                                                    *plan.options.smoothing, progress.part(0, 0.4));
        // Each smoothed point takes the id and tile of the point it came from: sources 0, 2, 5
        // pick those three entries. The tile is copied, not looked up again, so a point that
        // smoothing moved across a cut keeps its owner.
        for (int s : step.sources) {
          smoothedPoints.ids.push_back(points.ids[static_cast<std::size_t>(s)]);
          smoothedPoints.coreTile.push_back(points.coreTile[static_cast<std::size_t>(s)]);
        }
        smoothedPoints.points = *step.cloud;
        smoothedPoints.attributes = step.attributes;
        made = &smoothedPoints;
        cloud = step.cloud;
        attributes = step.attributes;
        spacing = step.spacing;
      }
      pipeline::SurfacePlan how;
      how.triangulation = plan.options.triangulation;
      how.holeFilling = plan.options.holeFilling;
      surface = pipeline::makeSurface(*cloud, attributes, spacing, how,
                                      progress.part(plan.options.smoothing ? 0.4 : 0, 0.95));
    } catch (const Error& e) {
      // Too few points near each other for a surface: the tile adds its
      // points alone.
      if (e.kind() != Error::Kind::NothingMade) throw;
    }
  }

  if (!surface) {
    keepCoreOnly(*made);
  } else {
    // The surface's vertices: the points, then what a hole filling added.
    const Cloud vertices = cloudOf(surface->mesh);
    // Vertices below n must be the points given to makeSurface, in the same order. Those from n on
    // have no id yet: with n = 1000 and 1002 vertices, the new ones get patch numbers 0 and 1, and
    // their tile from their position.
    const std::size_t n = made->size();
    TilePoints all = *made;
    all.attributes = surface->attributes;
    all.points = vertices;
    for (std::size_t i = n; i < vertices.size(); ++i) {
      all.ids.push_back(patchId(tile, i - n));
      all.coreTile.push_back(plan.tileOf(vertices.points[i]));
    }
    std::vector<std::int64_t> local(vertices.size(), -1);
    std::vector<bool> used(vertices.size(), false);
    std::vector<TriangleIds> kept;
    for (const pcl::Vertices& f : surface->mesh.polygons) {
      if (f.vertices.size() != 3) continue;
      const auto& v = f.vertices;
      // One corner in the core is enough, so a triangle across a cut can be kept by several tiles;
      // one lying wholly in the buffer is dropped.
      if (all.coreTile[v[0]] != tile && all.coreTile[v[1]] != tile && all.coreTile[v[2]] != tile)
        continue;
      kept.push_back({static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                      static_cast<std::uint32_t>(v[2])});
      for (auto c : v) used[c] = true;
    }
    // Packs the kept vertices and records their new indices: if 0, 3 and 4 stay, local[3] is 1 and
    // local[4] is 2. The size is read before the append, which makes it the index of the vertex
    // being added.
    for (std::size_t i = 0; i < vertices.size(); ++i)
      if (all.coreTile[i] == tile || used[i]) {
        local[i] = static_cast<std::int64_t>(part.vertices.size());
        part.vertices.append(all, i);
      }
    // Every corner here was marked used, so none still maps to -1.
    for (TriangleIds& t : kept)
      for (auto& c : t) c = static_cast<std::uint32_t>(local[c]);
    part.triangles = std::move(kept);
  }
  result.triangles = part.triangles.size();
  progress.throwIfCancelled();
  writePart(partPath(dir, tile), part, progress.part(0.95, 1));
  return result;
}

}  // namespace core::tiles
