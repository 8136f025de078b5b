#include "core/tiles/tile_surface.h"

#include <pcl/conversions.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/geometry/point_spacing.h"
#include "core/pipeline/steps.h"
#include "core/surface/hole_filling.h"
#include "core/surface/manifold_triangles.h"
#include "core/surface/mesh_borders.h"
#include "core/surface/outward_winding.h"

namespace core::tiles {
namespace {

// Points a hole filling adds inside a tile belong to that tile alone: their
// global indices are out of the input's range, unique per tile.
std::uint64_t patchId(std::uint32_t tile, std::uint64_t n) {
  return (std::uint64_t{1} << 63) | (std::uint64_t{tile} << 32) | n;
}

// Holes along a seam of at most this many border edges are closed, more when
// the plan fills larger holes anyway.
constexpr int kSeamGapEdges = 40;
// Pieces of fewer triangles, all near a seam, are slivers of the join.
constexpr std::uint32_t kSliverTriangles = 8;

Cloud cloudOf(const pcl::PolygonMesh& mesh) {
  Cloud c;
  pcl::fromPCLPointCloud2(mesh.cloud, c);
  return c;
}

std::uint64_t edgeKey(std::uint32_t a, std::uint32_t b) {
  if (a > b) std::swap(a, b);
  return (std::uint64_t{a} << 32) | b;
}

}  // namespace

TileResult reconstructTile(const TilePlan& plan, const std::string& dir, std::uint32_t tile,
                           const Progress& progress) {
  if (tile >= plan.tiles.size())
    throw Error(Error::Kind::Parameter, "tile " + std::to_string(tile) + " is not in the plan (" +
                                            std::to_string(plan.tiles.size()) + " tiles)");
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
      if (all.coreTile[v[0]] != tile && all.coreTile[v[1]] != tile && all.coreTile[v[2]] != tile)
        continue;
      kept.push_back({static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                      static_cast<std::uint32_t>(v[2])});
      for (auto c : v) used[c] = true;
    }
    for (std::size_t i = 0; i < vertices.size(); ++i)
      if (all.coreTile[i] == tile || used[i]) {
        local[i] = static_cast<std::int64_t>(part.vertices.size());
        part.vertices.append(all, i);
      }
    for (TriangleIds& t : kept)
      for (auto& c : t) c = static_cast<std::uint32_t>(local[c]);
    part.triangles = std::move(kept);
  }
  result.triangles = part.triangles.size();
  progress.throwIfCancelled();
  writePart(partPath(dir, tile), part, progress.part(0.95, 1));
  return result;
}

namespace {

// The merged surface as it is assembled: vertices in the order of their
// global indices, with what they carry and the tile whose core holds each.
struct Assembly {
  std::vector<std::uint64_t> ids;
  Cloud points;
  std::vector<std::uint32_t> coreTile;
  PointAttributes attributes;
  std::unordered_map<std::uint64_t, std::uint32_t> extra;  // points no core kept

  std::size_t size() const { return points.points.size(); }
  void add(const TilePoints& from, std::size_t i) {
    ids.push_back(from.ids[i]);
    points.points.push_back(from.points.points[i]);
    coreTile.push_back(from.coreTile[i]);
    const PointAttributes& a = from.attributes;
    if (a.hasColours()) attributes.colours.push_back(a.colours[i]);
    if (a.hasIntensities()) attributes.intensities.push_back(a.intensities[i]);
    if (a.hasNormals()) {
      if (!attributes.normals) attributes.normals.reset(new NormalCloud);
      attributes.normals->points.push_back(a.normals->points[i]);
    }
  }
  // The merged vertex of a part's vertex; a point that no core kept (the
  // smoothing of its own tile dropped it) is added once.
  std::uint32_t find(const TilePoints& from, std::size_t i, std::size_t sorted) {
    const std::uint64_t id = from.ids[i];
    const auto end = ids.begin() + static_cast<std::ptrdiff_t>(sorted);
    const auto it = std::lower_bound(ids.begin(), end, id);
    if (it != end && *it == id) return static_cast<std::uint32_t>(it - ids.begin());
    const auto known = extra.find(id);
    if (known != extra.end()) return known->second;
    const auto index = static_cast<std::uint32_t>(size());
    extra.emplace(id, index);
    add(from, i);
    return index;
  }
};

Eigen::Vector3f at(const Cloud& c, std::uint32_t i) {
  return c.points[i].getVector3fMap();
}

// A seam candidate: a triangle with corners in the cores of two tiles or more.
struct Candidate {
  TriangleIds sorted;
  TriangleIds corners;     // as its tile wound it
  std::uint32_t made = 1;  // tiles that made it
  bool centred = false;    // its centre lies in the core of a tile that made it
};

// Closes the short holes that lie wholly along a seam and that the hole
// filling could not close (those that touch themselves at a corner, as a
// zigzag of two tiles' triangles leaves them): each hole, walked along its
// border, loses its shortest ear at a time, never by an edge the surface
// already has. The faces must be wound alike (see windOutward). Returns
// the holes closed and adds their triangles.
std::pair<std::size_t, std::size_t> clipSeamHoles(std::vector<pcl::Vertices>& polygons,
                                                  const Cloud& points,
                                                  const std::vector<bool>& inBand,
                                                  std::size_t maxEdges) {
  std::unordered_map<std::uint64_t, int> uses;  // undirected edges along the seams
  auto each = [&](const pcl::Vertices& f, auto&& visit) {
    const auto& v = f.vertices;
    for (std::size_t e = 0; e < v.size(); ++e)
      visit(static_cast<std::uint32_t>(v[e]), static_cast<std::uint32_t>(v[(e + 1) % v.size()]));
  };
  for (const pcl::Vertices& f : polygons)
    each(f, [&](std::uint32_t a, std::uint32_t b) {
      if (inBand[a] && inBand[b]) ++uses[edgeKey(a, b)];
    });
  // The holes' half-edges, walked the way a face that closes them walks them.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> out;
  for (const pcl::Vertices& f : polygons)
    each(f, [&](std::uint32_t a, std::uint32_t b) {
      if (inBand[a] && inBand[b] && uses[edgeKey(a, b)] == 1) out[b].push_back(a);
    });
  std::vector<std::uint32_t> starts;
  for (const auto& [v, next] : out) starts.push_back(v);
  std::sort(starts.begin(), starts.end());
  // Closes one simple hole ear by ear; the holes closed (0 or 1) and the
  // triangles added.
  auto clipHole = [&](std::vector<std::uint32_t>& loop) -> std::pair<std::size_t, std::size_t> {
    std::vector<pcl::Vertices> made;
    std::vector<std::uint64_t> newEdges;
    while (loop.size() > 3) {
      std::size_t best = loop.size();
      float bestLength = std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < loop.size(); ++i) {
        const std::uint32_t p = loop[(i + loop.size() - 1) % loop.size()], q = loop[i],
                            r = loop[(i + 1) % loop.size()];
        if (p == r || p == q || q == r || uses.count(edgeKey(p, r))) continue;
        const float length =
            (points.points[p].getVector3fMap() - points.points[r].getVector3fMap()).norm();
        if (length < bestLength) bestLength = length, best = i;
      }
      if (best == loop.size()) break;
      const std::uint32_t p = loop[(best + loop.size() - 1) % loop.size()], q = loop[best],
                          r = loop[(best + 1) % loop.size()];
      pcl::Vertices f;
      f.vertices = {static_cast<pcl::index_t>(p), static_cast<pcl::index_t>(q),
                    static_cast<pcl::index_t>(r)};
      made.push_back(f);
      uses[edgeKey(p, r)] = 2;
      newEdges.push_back(edgeKey(p, r));
      loop.erase(loop.begin() + static_cast<std::ptrdiff_t>(best));
    }
    if (loop.size() == 3 && loop[0] != loop[1] && loop[1] != loop[2] && loop[0] != loop[2]) {
      pcl::Vertices f;
      f.vertices = {static_cast<pcl::index_t>(loop[0]), static_cast<pcl::index_t>(loop[1]),
                    static_cast<pcl::index_t>(loop[2])};
      made.push_back(f);
      polygons.insert(polygons.end(), made.begin(), made.end());
      return {1, made.size()};
    }
    for (std::uint64_t e : newEdges) uses.erase(e);
    return {0, 0};
  };
  std::size_t closed = 0, added = 0;
  for (std::uint32_t start : starts) {
    while (!out[start].empty()) {
      // A border that passes a corner twice is two holes that touch there:
      // each is closed on its own.
      std::vector<std::vector<std::uint32_t>> loops;
      std::vector<std::uint32_t> loop{start};
      std::uint32_t at = start;
      while (loop.size() <= maxEdges + 1) {
        auto& next = out[at];
        if (next.empty()) break;
        const std::uint32_t to = next.back();
        next.pop_back();
        if (to == start) {
          loops.push_back(loop);
          break;
        }
        const auto seen = std::find(loop.begin() + 1, loop.end(), to);
        if (seen != loop.end()) {
          loops.emplace_back(seen, loop.end());
          loop.erase(seen + 1, loop.end());
        } else {
          loop.push_back(to);
        }
        at = to;
      }
      for (std::vector<std::uint32_t>& hole : loops) {
        if (hole.size() < 3) continue;
        const auto [c, a] = clipHole(hole);
        closed += c;
        added += a;
      }
    }
  }
  return {closed, added};
}

}  // namespace

MergedSurface mergeTiles(const TilePlan& plan, const std::string& dir, const Progress& progress) {
  const auto k = static_cast<std::uint32_t>(plan.tiles.size());

  MergedSurface merged;
  SeamRepair& seams = merged.seams;
  Assembly all;

  // Every point once, from the tile whose core holds it.
  bool anyColours = false, anyIntensities = false, anyNormals = false;
  for (std::uint32_t t = 0; t < k; ++t) {
    const Part part = readPart(partPath(dir, t), t);
    progress.part(0, 0.3).report(static_cast<double>(t + 1) / k, "Reading parts");
    progress.throwIfCancelled();
    const unsigned flags = attributeFlags(part.vertices.attributes);
    if (part.vertices.size() > 0) {
      anyColours |= (flags & kColours) != 0;
      anyIntensities |= (flags & kIntensities) != 0;
      anyNormals |= (flags & kNormals) != 0;
    }
    for (std::size_t i = 0; i < part.vertices.size(); ++i)
      if (part.vertices.coreTile[i] == t) all.add(part.vertices, i);
  }
  {
    // In the order of the input, as a whole run keeps them.
    std::vector<std::uint32_t> order(all.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return all.ids[a] < all.ids[b]; });
    std::vector<int> pick(order.begin(), order.end());
    Assembly sorted;
    sorted.ids.reserve(order.size());
    sorted.coreTile.reserve(order.size());
    sorted.points.points.reserve(order.size());
    for (std::uint32_t i : order) {
      sorted.ids.push_back(all.ids[i]);
      sorted.coreTile.push_back(all.coreTile[i]);
      sorted.points.points.push_back(all.points.points[i]);
    }
    sorted.attributes = all.attributes.select(pick);
    all = std::move(sorted);
  }
  const std::size_t sortedCount = all.size();
  for (std::size_t i = 1; i < sortedCount; ++i)
    if (all.ids[i] == all.ids[i - 1])
      throw Error(Error::Kind::Input, "the parts are of different plans: point " +
                                          std::to_string(all.ids[i]) + " is in two cores");

  // The triangles: those within one core as their tile made them, those
  // across a seam as candidates.
  std::vector<TriangleIds> triangles;
  std::vector<Candidate> candidates;
  for (std::uint32_t t = 0; t < k; ++t) {
    const Part part = readPart(partPath(dir, t), t);
    progress.part(0.3, 0.5).report(static_cast<double>(t + 1) / k, "Joining tiles");
    progress.throwIfCancelled();
    const TilePoints& v = part.vertices;
    std::vector<std::uint32_t> index(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) index[i] = all.find(v, i, sortedCount);
    for (const TriangleIds& f : part.triangles) {
      const TriangleIds c = {index[f[0]], index[f[1]], index[f[2]]};
      if (v.coreTile[f[0]] == t && v.coreTile[f[1]] == t && v.coreTile[f[2]] == t) {
        triangles.push_back(c);
      } else {
        TriangleIds s = c;
        std::sort(s.begin(), s.end());
        const Eigen::Vector3f centre =
            (v.points.points[f[0]].getVector3fMap() + v.points.points[f[1]].getVector3fMap() +
             v.points.points[f[2]].getVector3fMap()) /
            3;
        const bool centred = plan.tileOf(pcl::PointXYZ(centre.x(), centre.y(), centre.z())) == t;
        candidates.push_back({s, c, 1, centred});
      }
    }
  }
  // Alike candidates of several tiles are one, made more than once.
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.sorted < b.sorted; });
  std::vector<Candidate> distinct;
  for (const Candidate& c : candidates) {
    if (!distinct.empty() && distinct.back().sorted == c.sorted) {
      ++distinct.back().made;
      distinct.back().centred |= c.centred;
    } else
      distinct.push_back(c);
  }
  candidates = std::vector<Candidate>();
  // What more tiles agree on goes first; then a fixed order.
  // A triangle only one tile made is that tile's to give where its centre
  // lies in the tile's core: the two sides of a seam then meet along the cut.
  distinct.erase(std::remove_if(distinct.begin(), distinct.end(),
                                [](const Candidate& c) { return c.made == 1 && !c.centred; }),
                 distinct.end());
  std::stable_sort(distinct.begin(), distinct.end(),
                   [](const Candidate& a, const Candidate& b) { return a.made > b.made; });

  // The uses of every edge near the seams: how many faces, and the third
  // corner of the first, to see whether another face folds over it.
  std::vector<bool> nearSeam(all.size(), false);
  for (const Candidate& c : distinct)
    for (auto v : c.sorted) nearSeam[v] = true;
  struct Use {
    std::uint32_t faces = 0;
    std::uint32_t third = 0;
  };
  std::unordered_map<std::uint64_t, Use> edges;
  auto record = [&](const TriangleIds& t) {
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = t[e], b = t[(e + 1) % 3], c = t[(e + 2) % 3];
      if (!nearSeam[a] || !nearSeam[b]) continue;
      Use& use = edges[edgeKey(a, b)];
      if (use.faces++ == 0) use.third = c;
    }
  };
  for (const TriangleIds& t : triangles) record(t);
  const Cloud& p = all.points;
  for (const Candidate& c : distinct) {
    bool fits = true;
    for (int e = 0; e < 3 && fits; ++e) {
      const std::uint32_t a = c.corners[e], b = c.corners[(e + 1) % 3], d = c.corners[(e + 2) % 3];
      const auto it = edges.find(edgeKey(a, b));
      if (it == edges.end() || it->second.faces == 0) continue;
      if (it->second.faces >= 2) {
        fits = false;
        break;
      }
      // Both third corners on the same side of the edge: the faces overlap.
      const Eigen::Vector3f ab = at(p, b) - at(p, a);
      const Eigen::Vector3f n1 = ab.cross(at(p, it->second.third) - at(p, a));
      const Eigen::Vector3f n2 = ab.cross(at(p, d) - at(p, a));
      if (n1.dot(n2) > 0) fits = false;
    }
    if (!fits) {
      ++seams.overlapsDropped;
      continue;
    }
    record(c.corners);
    triangles.push_back(c.corners);
    ++seams.seamTriangles;
    if (c.made > 1) ++seams.agreed;
  }
  edges = decltype(edges)();
  progress.throwIfCancelled();

  // What a half-edge mesh can hold.
  std::vector<pcl::Vertices> polygons(triangles.size());
  for (std::size_t i = 0; i < triangles.size(); ++i)
    polygons[i].vertices.assign(triangles[i].begin(), triangles[i].end());
  triangles = std::vector<TriangleIds>();
  {
    surface::ManifoldTriangles m =
        surface::manifoldTriangles(polygons, all.size(), progress.part(0.5, 0.55));
    seams.nonManifoldDropped = m.nonManifold + m.duplicates + m.degenerate;
    polygons.resize(m.triangles.size());
    for (std::size_t i = 0; i < m.triangles.size(); ++i)
      polygons[i].vertices.assign(m.triangles[i].begin(), m.triangles[i].end());
  }

  // The narrow gaps along the seams: the holes of the band of triangles
  // within two search radii of a cut, closed as a hole filling closes them.
  const float band = static_cast<float>(4 * plan.options.triangulation.searchRadius);
  auto inBand = [&](std::uint32_t v) {
    const pcl::PointXYZ& q = p.points[v];
    const Box& core = plan.tiles[all.coreTile[v] < k ? all.coreTile[v] : plan.tileOf(q)].core;
    for (int a = 0; a < 3; ++a) {
      if (core.min[a] > plan.bounds.min[a] && q.data[a] - core.min[a] < band) return true;
      if (core.max[a] < plan.bounds.max[a] && core.max[a] - q.data[a] < band) return true;
    }
    return false;
  };
  // Slivers of surface that the choice left loose along a seam (a few
  // triangles joined to nothing) would face as they please: their room is
  // left to the gap filling.
  if (k > 1) {
    // Only triangles with every corner near a seam can be such slivers; a
    // group of them that shares an edge with any other triangle is part of
    // a larger piece.
    auto seamOnly = [&](const pcl::Vertices& f) {
      return nearSeam[static_cast<std::size_t>(f.vertices[0])] &&
             nearSeam[static_cast<std::size_t>(f.vertices[1])] &&
             nearSeam[static_cast<std::size_t>(f.vertices[2])];
    };
    std::vector<std::uint32_t> candidatesOfSliver;
    for (std::uint32_t f = 0; f < polygons.size(); ++f)
      if (seamOnly(polygons[f])) candidatesOfSliver.push_back(f);
    std::unordered_map<std::uint32_t, std::uint32_t> piece;  // face -> parent
    for (std::uint32_t f : candidatesOfSliver) piece[f] = f;
    auto root = [&](std::uint32_t f) {
      while (piece[f] != f) f = piece[f] = piece[piece[f]];
      return f;
    };
    std::unordered_map<std::uint64_t, std::uint32_t> byEdge;
    for (std::uint32_t f : candidatesOfSliver) {
      const auto& v = polygons[f].vertices;
      for (int e = 0; e < 3; ++e) {
        const auto [it, fresh] = byEdge.emplace(
            edgeKey(static_cast<std::uint32_t>(v[e]), static_cast<std::uint32_t>(v[(e + 1) % 3])),
            f);
        if (!fresh) piece[root(f)] = root(it->second);
      }
    }
    std::unordered_set<std::uint32_t> attached;
    for (std::uint32_t f = 0; f < polygons.size(); ++f) {
      const auto& v = polygons[f].vertices;
      if (seamOnly(polygons[f])) continue;
      for (int e = 0; e < 3; ++e) {
        const auto it = byEdge.find(
            edgeKey(static_cast<std::uint32_t>(v[e]), static_cast<std::uint32_t>(v[(e + 1) % 3])));
        if (it != byEdge.end()) attached.insert(root(it->second));
      }
    }
    std::unordered_map<std::uint32_t, std::uint32_t> size;
    for (std::uint32_t f : candidatesOfSliver) ++size[root(f)];
    std::vector<bool> drop(polygons.size(), false);
    for (std::uint32_t f : candidatesOfSliver) {
      const std::uint32_t r = root(f);
      if (size[r] < kSliverTriangles && !attached.count(r)) drop[f] = true;
    }
    std::size_t kept = 0;
    for (std::uint32_t f = 0; f < polygons.size(); ++f) {
      if (drop[f]) {
        ++seams.overlapsDropped;
        continue;
      }
      if (kept != f) polygons[kept] = std::move(polygons[f]);
      ++kept;
    }
    polygons.resize(kept);
  }

  std::vector<std::uint32_t> bandFaces;
  for (std::uint32_t f = 0; f < polygons.size(); ++f) {
    const auto& v = polygons[f].vertices;
    if (inBand(v[0]) || inBand(v[1]) || inBand(v[2])) bandFaces.push_back(f);
  }
  if (!bandFaces.empty() && k > 1) {
    std::vector<std::int64_t> local(all.size(), -1);
    std::vector<int> global;
    pcl::PolygonMesh strip;
    Cloud stripPoints;
    for (std::uint32_t f : bandFaces) {
      pcl::Vertices face;
      for (auto v : polygons[f].vertices) {
        if (local[v] < 0) {
          local[v] = static_cast<std::int64_t>(global.size());
          global.push_back(static_cast<int>(v));
          stripPoints.points.push_back(p.points[v]);
        }
        face.vertices.push_back(static_cast<std::uint32_t>(local[v]));
      }
      strip.polygons.push_back(std::move(face));
    }
    stripPoints.width = static_cast<std::uint32_t>(stripPoints.points.size());
    stripPoints.height = 1;
    pcl::toPCLPointCloud2(stripPoints, strip.cloud);
    HoleFillingParams filling;
    filling.maximumBorderEdges = std::max(
        kSeamGapEdges, plan.options.holeFilling ? plan.options.holeFilling->maximumBorderEdges : 0);
    PointAttributes stripAttributes = all.attributes.select(global);
    const surface::FilledSurface filled =
        surface::fillHoles(strip, stripAttributes, filling, progress.part(0.55, 0.85));
    const Cloud filledPoints = cloudOf(filled.mesh);
    const std::size_t firstPatch = filled.mesh.polygons.size() - filled.addedTriangles;
    // The filling closes every short border of the band, the band's own
    // edge too where it is short; a patch counts only where its hole's
    // border is a border of the whole surface. Patches are told apart by the
    // edges their triangles share.
    const auto& faces = filled.mesh.polygons;
    const std::size_t patches = faces.size() - firstPatch;
    std::vector<std::uint32_t> group(patches);
    std::iota(group.begin(), group.end(), 0u);
    std::function<std::uint32_t(std::uint32_t)> root = [&](std::uint32_t g) {
      while (group[g] != g) g = group[g] = group[group[g]];
      return g;
    };
    std::unordered_map<std::uint64_t, std::uint32_t> firstUse;
    for (std::uint32_t f = 0; f < patches; ++f) {
      const auto& v = faces[firstPatch + f].vertices;
      for (std::size_t e = 0; e < v.size(); ++e) {
        const auto key = edgeKey(static_cast<std::uint32_t>(v[e]),
                                 static_cast<std::uint32_t>(v[(e + 1) % v.size()]));
        const auto [it, fresh] = firstUse.emplace(key, f);
        if (!fresh) group[root(f)] = root(it->second);
      }
    }
    std::unordered_set<std::uint64_t> wholeBorder;
    for (const surface::Edge& e : surface::borderEdges(polygons))
      wholeBorder.insert(edgeKey(e[0], e[1]));
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint64_t, int>> groupEdges;
    for (std::uint32_t f = 0; f < patches; ++f) {
      const auto& v = faces[firstPatch + f].vertices;
      for (std::size_t e = 0; e < v.size(); ++e)
        ++groupEdges[root(f)][edgeKey(static_cast<std::uint32_t>(v[e]),
                                      static_cast<std::uint32_t>(v[(e + 1) % v.size()]))];
    }
    std::unordered_set<std::uint32_t> keep;
    for (const auto& [g, uses] : groupEdges) {
      bool closesGap = true;
      for (const auto& [key, count] : uses) {
        if (count != 1) continue;
        const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
        if (a >= global.size() || b >= global.size() ||
            !wholeBorder.count(edgeKey(static_cast<std::uint32_t>(global[a]),
                                       static_cast<std::uint32_t>(global[b])))) {
          closesGap = false;
          break;
        }
      }
      if (closesGap) keep.insert(g);
    }
    std::vector<std::int64_t> toMerged(filledPoints.size(), -1);
    for (std::size_t i = 0; i < global.size(); ++i) toMerged[i] = global[i];
    for (std::uint32_t f = 0; f < patches; ++f) {
      if (!keep.count(root(f))) continue;
      pcl::Vertices face;
      for (auto v : faces[firstPatch + f].vertices) {
        const auto i = static_cast<std::size_t>(v);
        if (toMerged[i] < 0) {
          // A new point of a patch: carried like the points around its hole.
          toMerged[i] = static_cast<std::int64_t>(all.size());
          TilePoints one;
          one.ids.push_back(patchId(k, i));
          one.coreTile.push_back(k);
          one.points.points.push_back(filledPoints.points[i]);
          one.attributes = filled.attributes.select({static_cast<int>(i)});
          all.add(one, 0);
        }
        face.vertices.push_back(static_cast<std::uint32_t>(toMerged[i]));
      }
      polygons.push_back(std::move(face));
      ++seams.gapTriangles;
    }
    seams.gapsFilled = keep.size();
  }
  progress.throwIfCancelled();

  all.points.width = static_cast<std::uint32_t>(all.size());
  all.points.height = 1;
  all.points.is_dense = true;
  if (k > 1) {
    std::vector<bool> bandPoints(all.size());
    for (std::uint32_t v = 0; v < all.size(); ++v)
      bandPoints[v] = all.coreTile[v] >= k || inBand(v);
    {
      // Each tile turned its faces outward already, so the holes' borders
      // are walked alike on both sides of a seam.
      const auto [holes, triangles] =
          clipSeamHoles(polygons, all.points, bandPoints, static_cast<std::size_t>(kSeamGapEdges));
      seams.gapsFilled += holes;
      seams.gapTriangles += triangles;
      // A closing face may repeat one that faced the other way.
      surface::ManifoldTriangles m = surface::manifoldTriangles(polygons, all.size());
      seams.nonManifoldDropped += m.nonManifold + m.duplicates + m.degenerate;
      polygons.resize(m.triangles.size());
      for (std::size_t i = 0; i < m.triangles.size(); ++i)
        polygons[i].vertices.assign(m.triangles[i].begin(), m.triangles[i].end());
    }
  }
  surface::windOutward(polygons, all.points, {}, progress.part(0.87, 0.9));

  pcl::PolygonMesh mesh;
  pcl::toPCLPointCloud2(all.points, mesh.cloud);
  mesh.polygons = std::move(polygons);
  const double spacing =
      plan.spacing > 0 ? plan.spacing : geometry::measurePointSpacing(all.points, progress).median;
  merged.surface = pipeline::describeSurface(
      std::move(mesh), spacing, plan.options.triangulation.searchRadius, progress.part(0.9, 1));
  PointAttributes& a = all.attributes;
  if (!anyColours) a.colours.clear();
  if (!anyIntensities) a.intensities.clear();
  if (!anyNormals) a.normals.reset();
  a.offset = plan.offset;
  merged.surface.attributes = std::move(a);
  return merged;
}

}  // namespace core::tiles
