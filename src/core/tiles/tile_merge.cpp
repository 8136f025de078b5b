#include "core/tiles/tile_merge.h"

#include <malloc.h>
#include <pcl/conversions.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/geometry/point_spacing.h"
#include "core/groups.h"
#include "core/io/replace_file.h"
#include "core/io/surface_writer.h"
#include "core/memory.h"
#include "core/surface/hole_filling.h"
#include "core/surface/manifold_triangles.h"
#include "core/surface/mesh_borders.h"
#include "core/tiles/merged_report.h"
#include "core/tiles/tile_files.h"

namespace core::tiles {
namespace {

// Holes along a seam of at most this many border edges are closed, more when
// the plan fills larger holes anyway.
constexpr int kSeamGapEdges = 40;
// Pieces of fewer triangles, all near a seam, are slivers of the join.
constexpr std::uint32_t kSliverTriangles = 8;
constexpr std::uint32_t kUnassigned = std::numeric_limits<std::uint32_t>::max();

Cloud cloudOf(const pcl::PolygonMesh& mesh) {
  Cloud c;
  pcl::fromPCLPointCloud2(mesh.cloud, c);
  return c;
}

std::uint64_t edgeKey(std::uint32_t a, std::uint32_t b) {
  if (a > b) std::swap(a, b);
  return (std::uint64_t{a} << 32) | b;
}

// Whether a point of the given core lies within the band along the cuts
// of its core where the seams are repaired: two search radii on either
// side of a triangle across the cut.
bool nearCut(const TilePlan& plan, const pcl::PointXYZ& q, std::uint32_t coreTile) {
  const float band = static_cast<float>(4 * plan.options.triangulation.searchRadius);
  const Box& core = plan.tiles[coreTile < plan.tiles.size() ? coreTile : plan.tileOf(q)].core;
  for (int a = 0; a < 3; ++a) {
    if (core.min[a] > plan.bounds.min[a] && q.data[a] - core.min[a] < band) return true;
    if (core.max[a] < plan.bounds.max[a] && core.max[a] - q.data[a] < band) return true;
  }
  return false;
}

// The part of the surface held in memory: the points along the seams and
// the corners of the faces that use them, with what they carry, the tile
// whose core holds each and its index in the merged surface.
struct Assembly : TilePoints {
  std::vector<std::uint32_t> merged;
  // Along a seam: every face that uses the point is held here. The other
  // points are corners of such faces, inside a core.
  std::vector<bool> complete;
  std::unordered_map<std::uint32_t, std::uint32_t> byMerged;

  void add(const TilePoints& from, std::size_t i, std::uint32_t mergedIndex = kUnassigned,
           bool seam = true) {
    append(from, i);
    merged.push_back(mergedIndex);
    complete.push_back(seam);
    if (mergedIndex != kUnassigned)
      byMerged.emplace(mergedIndex, static_cast<std::uint32_t>(size() - 1));
  }
  // The held point of a part's vertex, added at its first use.
  std::uint32_t hold(const TilePoints& from, std::size_t i, std::uint32_t mergedIndex, bool seam) {
    const auto known = byMerged.find(mergedIndex);
    if (known != byMerged.end()) return known->second;
    add(from, i, mergedIndex, seam);
    return static_cast<std::uint32_t>(size() - 1);
  }
  // Whether every face on the edge between two held points is held.
  bool fullyHeld(std::uint32_t a, std::uint32_t b) const {
    return complete[a] || complete[b] || coreTile[a] != coreTile[b];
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
                                                  std::size_t maxEdges,
                                                  std::vector<std::uint32_t>& folded) {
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
  // The faces with every corner along the seams, by corner.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> facesAt;
  for (std::uint32_t f = 0; f < polygons.size(); ++f) {
    const auto& v = polygons[f].vertices;
    if (v.size() == 3 && inBand[static_cast<std::size_t>(v[0])] &&
        inBand[static_cast<std::size_t>(v[1])] && inBand[static_cast<std::size_t>(v[2])])
      for (auto c : v) facesAt[static_cast<std::uint32_t>(c)].push_back(f);
  }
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
        const std::vector<std::uint32_t> corners = hole;
        const auto [c, a] = clipHole(hole);
        closed += c;
        added += a;
        if (c > 0) continue;
        // No ear fits: a face with every corner on the hole's border folds
        // over it. The caller drops such faces and tries again.
        const std::unordered_set<std::uint32_t> on(corners.begin(), corners.end());
        for (std::uint32_t v : corners)
          for (std::uint32_t f : facesAt[v]) {
            const auto& fv = polygons[f].vertices;
            if (on.count(static_cast<std::uint32_t>(fv[0])) &&
                on.count(static_cast<std::uint32_t>(fv[1])) &&
                on.count(static_cast<std::uint32_t>(fv[2])))
              folded.push_back(f);
          }
      }
    }
  }
  return {closed, added};
}

// Where each point of the merged surface comes from: the cores one after
// the other, each in its part's order; then the points that no core kept
// (the smoothing of their own tile dropped them) and those the seams' gap
// filling added.
struct Numbering {
  std::vector<std::uint32_t> coreStart;  // of each tile, and the end of the last
  std::vector<std::uint64_t> seamIds;    // every corner of a triangle across a seam, sorted
  std::vector<std::uint32_t> seamMerged;
  std::unordered_map<std::uint64_t, std::uint32_t> extras;
  std::uint32_t next = 0;

  std::uint32_t tiles() const { return static_cast<std::uint32_t>(coreStart.size() - 1); }
  // Where id is among seamIds, or -1.
  std::int64_t seamAt(std::uint64_t id) const {
    const auto it = std::lower_bound(seamIds.begin(), seamIds.end(), id);
    return it != seamIds.end() && *it == id ? it - seamIds.begin() : -1;
  }
};

// A part with the merged index of each of its vertices and whether each
// lies along a seam.
struct IndexedPart {
  Part part;
  std::vector<std::uint32_t> merged;
  std::vector<bool> seam;

  // Within the tile's core and away from its seams: as the tile made it.
  bool interior(const TriangleIds& f) const {
    const TilePoints& v = part.vertices;
    for (std::uint32_t c : f)
      if (v.coreTile[c] != part.tile || seam[c]) return false;
    return true;
  }
};

// Reads a part and numbers its vertices. A point of another core that no
// core kept gets its index at its first sight (`newExtras`), after which
// it is known.
IndexedPart indexPart(const TilePlan& plan, const std::string& dir, std::uint32_t t,
                      Numbering& numbering, bool newExtras) {
  IndexedPart ip;
  ip.part = readPart(partPath(dir, t), t);
  const TilePoints& v = ip.part.vertices;
  ip.merged.resize(v.size());
  ip.seam.resize(v.size());
  std::uint32_t rank = numbering.coreStart[t];
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v.coreTile[i] == t) {
      ip.merged[i] = rank++;
      ip.seam[i] = numbering.seamAt(v.ids[i]) >= 0 || nearCut(plan, v.points.points[i], t);
      continue;
    }
    ip.seam[i] = true;
    const std::int64_t at = numbering.seamAt(v.ids[i]);
    if (at >= 0 && numbering.seamMerged[static_cast<std::size_t>(at)] != kUnassigned) {
      ip.merged[i] = numbering.seamMerged[static_cast<std::size_t>(at)];
      continue;
    }
    const auto known = numbering.extras.find(v.ids[i]);
    if (known != numbering.extras.end()) {
      ip.merged[i] = known->second;
    } else {
      if (!newExtras)
        throw Error(Error::Kind::Input, "the part of tile " + std::to_string(t) +
                                            " changed while the tiles were joined");
      ip.merged[i] = numbering.next;
      numbering.extras.emplace(v.ids[i], numbering.next++);
    }
  }
  if (rank != numbering.coreStart[t + 1])
    throw Error(Error::Kind::Input,
                "the part of tile " + std::to_string(t) + " changed while the tiles were joined");
  return ip;
}

// The pieces of a part's surface: its triangles grouped by the points they
// share. A tile turned each of its pieces outward as a whole.
Groups piecesOf(const Part& part) {
  Groups pieces(part.vertices.size());
  for (const TriangleIds& f : part.triangles) {
    pieces.join(f[0], f[1]);
    pieces.join(f[0], f[2]);
  }
  return pieces;
}

// A triangle's corners turned round to start at the lowest: the same for
// the same triangle wound the same way, and for no other.
TriangleIds windingKey(const TriangleIds& t) {
  const int low = t[0] < t[1] ? (t[0] < t[2] ? 0 : 2) : (t[1] < t[2] ? 1 : 2);
  return {t[low], t[(low + 1) % 3], t[(low + 2) % 3]};
}

std::uint64_t pieceKey(std::uint32_t tile, std::uint32_t root) {
  return (std::uint64_t{tile} << 32) | root;
}

// Which pieces to turn over so that the faces across the seams agree: the
// held faces, each of a piece (a tile's piece, or one of its own for a face
// across a seam or made by the join), and the pieces' sizes. Two faces on one edge that walk it
// the same way disagree; the largest pieces keep their side, and the rest
// follow them through the seams.
std::vector<bool> piecesToTurn(const std::vector<TriangleIds>& faces,
                               const std::vector<std::uint32_t>& pieceOfFace,
                               const std::vector<std::uint32_t>& pieceSize,
                               const std::vector<bool>& acrossSeam) {
  std::unordered_set<std::uint64_t> seamEdges;
  for (std::size_t f = 0; f < faces.size(); ++f)
    if (acrossSeam[f])
      for (int e = 0; e < 3; ++e) seamEdges.insert(edgeKey(faces[f][e], faces[f][(e + 1) % 3]));
  struct Use {
    std::uint64_t edge;
    std::uint32_t face;
    bool fromLow;
    bool operator<(const Use& o) const { return edge < o.edge; }
  };
  std::vector<Use> uses;
  for (std::uint32_t f = 0; f < faces.size(); ++f)
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t a = faces[f][e], b = faces[f][(e + 1) % 3];
      const std::uint64_t key = edgeKey(a, b);
      if (seamEdges.count(key)) uses.push_back({key, f, a < b});
    }
  std::sort(uses.begin(), uses.end());
  std::vector<std::vector<std::pair<std::uint32_t, bool>>> links(pieceSize.size());
  for (std::size_t i = 0; i + 1 < uses.size(); ++i) {
    if (uses[i].edge != uses[i + 1].edge ||
        (i + 2 < uses.size() && uses[i + 2].edge == uses[i].edge))
      continue;
    const std::uint32_t a = pieceOfFace[uses[i].face], b = pieceOfFace[uses[i + 1].face];
    if (a == b) continue;
    const bool differ = uses[i].fromLow == uses[i + 1].fromLow;
    links[a].emplace_back(b, differ);
    links[b].emplace_back(a, differ);
  }
  std::vector<std::uint32_t> order(pieceSize.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return pieceSize[a] > pieceSize[b]; });
  std::vector<signed char> turn(pieceSize.size(), -1);
  std::vector<std::uint32_t> queue;
  for (std::uint32_t start : order) {
    if (turn[start] >= 0) continue;
    turn[start] = 0;
    queue.assign(1, start);
    while (!queue.empty()) {
      const std::uint32_t a = queue.back();
      queue.pop_back();
      for (const auto& [b, differ] : links[a])
        if (turn[b] < 0) {
          turn[b] = static_cast<signed char>(turn[a] ^ differ);
          queue.push_back(b);
        }
    }
  }
  return std::vector<bool>(turn.begin(), turn.end());
}

// Chooses the triangles across the seams, keeps the edges manifold and
// closes the narrow gaps along the seams, on what is held: the triangles
// within one core as their tile made them, and the candidates across a
// seam. Returns the faces, over the held points (to which the gap filling
// adds its own).
std::vector<pcl::Vertices> joinSeams(const TilePlan& plan, Assembly& all,
                                     std::vector<TriangleIds>& triangles,
                                     std::vector<Candidate>& candidates, SeamRepair& seams,
                                     const Progress& progress) {
  const auto k = static_cast<std::uint32_t>(plan.tiles.size());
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
        surface::manifoldTriangles(polygons, all.size(), progress.part(0, 0.2));
    seams.nonManifoldDropped = m.nonManifold + m.duplicates + m.degenerate;
    polygons.resize(m.triangles.size());
    for (std::size_t i = 0; i < m.triangles.size(); ++i)
      polygons[i].vertices.assign(m.triangles[i].begin(), m.triangles[i].end());
  }

  // The narrow gaps along the seams: the holes of the band of triangles
  // within two search radii of a cut, closed as a hole filling closes them.
  auto inBand = [&](std::uint32_t v) { return nearCut(plan, p.points[v], all.coreTile[v]); };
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

  // The borders of the whole surface among what is held, and the faces of
  // the band within two rings of them: all the hole filling needs to see.
  std::unordered_set<std::uint64_t> wholeBorder;
  for (const surface::Edge& e : surface::borderEdges(polygons))
    if (all.fullyHeld(e[0], e[1])) wholeBorder.insert(edgeKey(e[0], e[1]));
  std::vector<bool> nearHole(all.size(), false);
  for (const std::uint64_t key : wholeBorder) {
    const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
    if (inBand(a) || inBand(b)) nearHole[a] = nearHole[b] = true;
  }
  for (int ring = 0; ring < 2; ++ring) {
    std::vector<bool> wider = nearHole;
    for (const pcl::Vertices& f : polygons) {
      const auto& v = f.vertices;
      if (nearHole[v[0]] || nearHole[v[1]] || nearHole[v[2]])
        for (auto c : v) wider[c] = true;
    }
    nearHole = std::move(wider);
  }
  std::vector<std::uint32_t> bandFaces;
  for (std::uint32_t f = 0; f < polygons.size(); ++f) {
    const auto& v = polygons[f].vertices;
    if ((inBand(v[0]) || inBand(v[1]) || inBand(v[2])) &&
        (nearHole[v[0]] || nearHole[v[1]] || nearHole[v[2]]))
      bandFaces.push_back(f);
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
        surface::fillHoles(strip, stripAttributes, filling, progress.part(0.2, 0.9));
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
    // Each tile turned its faces outward already, so the holes' borders are
    // walked alike on both sides of a seam. A second round closes the holes
    // that faces folded over them kept shut.
    for (int round = 0; round < 2; ++round) {
      std::vector<std::uint32_t> folded;
      const auto [holes, triangles] = clipSeamHoles(
          polygons, all.points, bandPoints, static_cast<std::size_t>(kSeamGapEdges), folded);
      seams.gapsFilled += holes;
      seams.gapTriangles += triangles;
      std::sort(folded.begin(), folded.end());
      folded.erase(std::unique(folded.begin(), folded.end()), folded.end());
      if (round == 1) break;
      if (!folded.empty()) {
        std::vector<bool> drop(polygons.size(), false);
        for (std::uint32_t f : folded) drop[f] = true;
        std::size_t kept = 0;
        for (std::size_t f = 0; f < polygons.size(); ++f)
          if (!drop[f]) {
            if (kept != f) polygons[kept] = std::move(polygons[f]);
            ++kept;
          }
        polygons.resize(kept);
      }
      seams.overlapsDropped += folded.size();
    }
    // A closing face may repeat one that faced the other way.
    surface::ManifoldTriangles m = surface::manifoldTriangles(polygons, all.size());
    seams.nonManifoldDropped += m.nonManifold + m.duplicates + m.degenerate;
    polygons.resize(m.triangles.size());
    for (std::size_t i = 0; i < m.triangles.size(); ++i)
      polygons[i].vertices.assign(m.triangles[i].begin(), m.triangles[i].end());
  }
  return polygons;
}

}  // namespace

MergedSurface mergeTiles(const TilePlan& plan, const std::string& dir, const std::string& output,
                         io::SaveFormat format, const Progress& progress) {
  const auto k = static_cast<std::uint32_t>(plan.tiles.size());
  MergedSurface merged;
  Numbering numbering;
  // Each part is read several times into arrays of about the same sizes.
  keepFreedMemory();

  // The cores' sizes, what the points carry, and the corners of every
  // triangle across a seam.
  bool anyColours = false, anyIntensities = false, anyNormals = false;
  numbering.coreStart.assign(k + 1, 0);
  for (std::uint32_t t = 0; t < k; ++t) {
    const Part part = readPart(partPath(dir, t), t);
    progress.part(0, 0.1).report(static_cast<double>(t + 1) / k, "Reading parts");
    progress.throwIfCancelled();
    const TilePoints& v = part.vertices;
    const unsigned flags = attributeFlags(v.attributes);
    if (v.size() > 0) {
      anyColours |= (flags & kColours) != 0;
      anyIntensities |= (flags & kIntensities) != 0;
      anyNormals |= (flags & kNormals) != 0;
    }
    std::uint64_t cores = 0;
    for (std::size_t i = 0; i < v.size(); ++i) cores += v.coreTile[i] == t;
    if (numbering.coreStart[t] + cores >= kUnassigned)
      throw Error(Error::Kind::Input, "the joined surface has too many points to number");
    numbering.coreStart[t + 1] = numbering.coreStart[t] + static_cast<std::uint32_t>(cores);
    for (const TriangleIds& f : part.triangles)
      if (v.coreTile[f[0]] != t || v.coreTile[f[1]] != t || v.coreTile[f[2]] != t)
        for (std::uint32_t c : f) numbering.seamIds.push_back(v.ids[c]);
    if (plan.spacing <= 0 && merged.pointSpacing <= 0 && v.size() >= 3)
      merged.pointSpacing = geometry::measurePointSpacing(v.points).median;
  }
  if (plan.spacing > 0) merged.pointSpacing = plan.spacing;
  std::sort(numbering.seamIds.begin(), numbering.seamIds.end());
  numbering.seamIds.erase(std::unique(numbering.seamIds.begin(), numbering.seamIds.end()),
                          numbering.seamIds.end());
  numbering.seamMerged.assign(numbering.seamIds.size(), kUnassigned);
  numbering.next = numbering.coreStart[k];

  // Where the seams' points went.
  for (std::uint32_t t = 0; t < k; ++t) {
    const Part part = readPart(partPath(dir, t), t);
    progress.part(0.1, 0.2).report(static_cast<double>(t + 1) / k, "Reading parts");
    progress.throwIfCancelled();
    const TilePoints& v = part.vertices;
    std::uint32_t rank = numbering.coreStart[t];
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v.coreTile[i] != t) continue;
      const std::int64_t at = numbering.seamAt(v.ids[i]);
      if (at >= 0) {
        std::uint32_t& m = numbering.seamMerged[static_cast<std::size_t>(at)];
        if (m != kUnassigned)
          throw Error(Error::Kind::Input, "the parts are of different plans: point " +
                                              std::to_string(v.ids[i]) + " is in two cores");
        m = rank;
      }
      ++rank;
    }
  }

  // What is held: the triangles along the seams and their corners.
  Assembly all;
  std::vector<TriangleIds> triangles;
  std::vector<Candidate> candidates;
  std::vector<std::size_t> interiorOf(k, 0);
  // The tiles' pieces that reach the seams, and the piece of each held face
  // by its sorted corners.
  std::unordered_map<std::uint64_t, std::uint32_t> pieceNumber;
  std::vector<std::uint32_t> pieceSize;
  std::vector<std::pair<TriangleIds, std::uint32_t>> pieceOfHeld;
  for (std::uint32_t t = 0; t < k; ++t) {
    const IndexedPart ip = indexPart(plan, dir, t, numbering, true);
    progress.part(0.2, 0.35).report(static_cast<double>(t + 1) / k, "Joining tiles");
    progress.throwIfCancelled();
    const TilePoints& v = ip.part.vertices;
    Groups pieces = piecesOf(ip.part);
    std::vector<std::uint32_t> size(v.size(), 0);
    for (const TriangleIds& f : ip.part.triangles) ++size[pieces.root(f[0])];
    for (const TriangleIds& f : ip.part.triangles) {
      if (ip.interior(f)) {
        ++interiorOf[t];
        continue;
      }
      TriangleIds c;
      for (int j = 0; j < 3; ++j) c[j] = all.hold(v, f[j], ip.merged[f[j]], ip.seam[f[j]]);
      const std::uint32_t root = pieces.root(f[0]);
      const auto [piece, fresh] =
          pieceNumber.emplace(pieceKey(t, root), static_cast<std::uint32_t>(pieceSize.size()));
      if (fresh) pieceSize.push_back(size[root]);
      pieceOfHeld.emplace_back(windingKey(c), piece->second);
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
  const std::vector<pcl::Vertices> polygons =
      joinSeams(plan, all, triangles, candidates, merged.seams, progress.part(0.35, 0.5));
  // What the join of the seams used goes back to the system before the
  // parts are read again.
  ::malloc_trim(0);
  for (std::uint32_t i = 0; i < all.size(); ++i)
    if (all.merged[i] == kUnassigned) {
      all.merged[i] = numbering.next++;
      all.byMerged.emplace(all.merged[i], i);
    }
  std::vector<TriangleIds> held(polygons.size());
  for (std::size_t f = 0; f < polygons.size(); ++f)
    for (int j = 0; j < 3; ++j)
      held[f][j] = all.merged[static_cast<std::size_t>(polygons[f].vertices[j])];

  // The faces across the seams agree on their side with their neighbours.
  std::vector<bool> turned;
  {
    std::sort(pieceOfHeld.begin(), pieceOfHeld.end());
    std::vector<std::uint32_t> pieceOfFace(held.size());
    std::vector<bool> acrossSeam(held.size());
    for (std::size_t f = 0; f < held.size(); ++f) {
      TriangleIds corners;
      for (int j = 0; j < 3; ++j) corners[j] = static_cast<std::uint32_t>(polygons[f].vertices[j]);
      const TriangleIds key = windingKey(corners);
      const auto it = std::lower_bound(pieceOfHeld.begin(), pieceOfHeld.end(),
                                       std::make_pair(key, std::uint32_t{0}));
      const bool made = it == pieceOfHeld.end() || it->first != key;
      const TriangleIds sorted = {key[0], std::min(key[1], key[2]), std::max(key[1], key[2])};
      // A face across a seam, or one the join made, may turn on its own.
      acrossSeam[f] = made || all.coreTile[sorted[0]] != all.coreTile[sorted[1]] ||
                      all.coreTile[sorted[0]] != all.coreTile[sorted[2]];
      if (acrossSeam[f]) {
        pieceOfFace[f] = static_cast<std::uint32_t>(pieceSize.size());
        pieceSize.push_back(0);
      } else {
        pieceOfFace[f] = it->second;
      }
    }
    pieceOfHeld = {};
    turned = piecesToTurn(held, pieceOfFace, pieceSize, acrossSeam);
    for (std::size_t f = 0; f < held.size(); ++f)
      if (turned[pieceOfFace[f]]) std::swap(held[f][1], held[f][2]);
  }

  // The tile each held face reports with: one that holds an edge of it
  // whose every use lies in that tile.
  auto owner = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t la = all.byMerged.at(a), lb = all.byMerged.at(b);
    return all.fullyHeld(la, lb) ? k : all.coreTile[la];
  };
  std::vector<std::vector<std::uint32_t>> heldOf(k);
  for (std::uint32_t f = 0; f < held.size(); ++f) {
    std::uint32_t last = k;
    for (int e = 0; e < 3; ++e) {
      const std::uint32_t o = owner(held[f][e], held[f][(e + 1) % 3]);
      if (o < k && o != last) heldOf[o].push_back(f), last = o;
    }
  }

  merged.vertices = numbering.next;
  merged.triangles = held.size();
  for (std::size_t n : interiorOf) merged.triangles += n;
  progress.throwIfCancelled();

  // The points beyond the cores, in their order.
  std::vector<std::uint32_t> beyond;
  for (std::uint32_t i = 0; i < all.size(); ++i)
    if (all.merged[i] >= numbering.coreStart[k]) beyond.push_back(i);
  std::sort(beyond.begin(), beyond.end(),
            [&](std::uint32_t a, std::uint32_t b) { return all.merged[a] < all.merged[b]; });

  io::VertexColumns columns;
  columns.colours = anyColours;
  columns.intensities = anyIntensities;
  columns.normals = anyNormals;
  columns.shifted = !plan.offset.isZero();
  for (int axis = 0; axis < 3; ++axis) columns.offset[axis] = plan.offset[axis];
  io::requireSurfaceFor(output, format, merged.triangles > 0);
  const bool withFaces = io::saveFormatInfo(format).keepsSurface && merged.triangles > 0;

  // Writes every point, through `vertex`, and every face, through `face`
  // when given, and counts the report on the way.
  auto writeAll = [&](const std::function<void(const pcl::PointXYZ&, const PointAttributes&,
                                               std::size_t)>& vertex,
                      io::SurfaceWriter* faces) {
    for (std::uint32_t t = 0; t < k; ++t) {
      const Part part = readPart(partPath(dir, t), t);
      progress.part(0.5, 0.7).report(static_cast<double>(t + 1) / k, "Saving");
      progress.throwIfCancelled();
      const TilePoints& v = part.vertices;
      for (std::size_t i = 0; i < v.size(); ++i)
        if (v.coreTile[i] == t) vertex(v.points.points[i], v.attributes, i);
    }
    for (std::uint32_t i : beyond) vertex(all.points.points[i], all.attributes, i);

    MergedReport report(merged.vertices, held.size());
    for (std::uint32_t t = 0; t < k; ++t) {
      const IndexedPart ip = indexPart(plan, dir, t, numbering, false);
      progress.part(0.7, 0.95).report(static_cast<double>(t + 1) / k, "Saving");
      progress.throwIfCancelled();
      const TilePoints& v = ip.part.vertices;
      const std::uint32_t first = numbering.coreStart[t], span = numbering.coreStart[t + 1] - first;
      std::vector<bool> seam(span);
      for (std::size_t i = 0; i < v.size(); ++i)
        if (v.coreTile[i] == t) seam[ip.merged[i] - first] = ip.seam[i];
      std::vector<TriangleIds> own;
      own.reserve(interiorOf[t]);
      Groups pieces = piecesOf(ip.part);
      for (TriangleIds f : ip.part.triangles) {
        if (!ip.interior(f)) continue;
        const auto piece = pieceNumber.find(pieceKey(t, pieces.root(f[0])));
        if (piece != pieceNumber.end() && turned[piece->second]) std::swap(f[1], f[2]);
        own.push_back({ip.merged[f[0]], ip.merged[f[1]], ip.merged[f[2]]});
        if (faces) {
          const pcl::PointXYZ* corners[3] = {&v.points.points[f[0]], &v.points.points[f[1]],
                                             &v.points.points[f[2]]};
          faces->face(own.back().data(), 3, corners);
        }
      }
      std::vector<TriangleIds> shared;
      for (std::uint32_t f : heldOf[t]) shared.push_back(held[f]);
      report.add(
          own, shared, heldOf[t],
          [&](std::uint32_t a, std::uint32_t b) {
            return a - first < span && b - first < span && !seam[a - first] && !seam[b - first];
          },
          first, span);
    }
    std::vector<std::uint32_t> heldIds(held.size());
    std::iota(heldIds.begin(), heldIds.end(), 0u);
    for (const TriangleIds& f : held) {
      if (!faces) break;
      const pcl::PointXYZ* corners[3];
      for (int j = 0; j < 3; ++j) corners[j] = &all.points.points[all.byMerged.at(f[j])];
      faces->face(f.data(), 3, corners);
    }
    report.add({}, held, heldIds,
               [&](std::uint32_t a, std::uint32_t b) { return owner(a, b) == k; });
    merged.report = report.finish();
  };

  // Written as it is joined: only the band along the seams is held.
  io::replaceFile(
      output,
      [&](io::BlockWriter& out) {
        io::SurfaceWriter writer(format, out, columns);
        writer.header(merged.vertices, withFaces ? merged.triangles : 0);
        writeAll([&](const pcl::PointXYZ& p, const PointAttributes& a,
                     std::size_t i) { writer.vertex(p, a, i); },
                 withFaces ? &writer : nullptr);
        out.finish();
      },
      {}, progress);
  progress.report(1, "Saving");
  return merged;
}

}  // namespace core::tiles
