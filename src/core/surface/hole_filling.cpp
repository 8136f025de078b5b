#include "core/surface/hole_filling.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/connected_components.h>
#include <CGAL/Polygon_mesh_processing/triangulate_hole.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/utility.h>
#include <pcl/common/io.h>
#include <pcl/conversions.h>
#include <pcl/point_types.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/attribute_lists.h"
#include "core/error.h"
#include "core/surface/consistent_winding.h"
#include "core/surface/manifold_triangles.h"
#include "core/surface/outward_winding.h"

namespace core::surface {
namespace {

namespace PMP = CGAL::Polygon_mesh_processing;
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_3;
using SurfaceMesh = CGAL::Surface_mesh<Point>;
using Halfedge = SurfaceMesh::Halfedge_index;

constexpr std::size_t kCheckEvery = 65536;  // triangles between two looks for a cancel

// Lets a cancel stop the search for a patch of a large hole, whose steps
// the library announces; the mesh being filled is our own copy, dropped
// with the exception.
struct CancelWhileFilling : PMP::Hole_filling::Default_visitor {
  const Progress* progress;
  explicit CancelWhileFilling(const Progress& p) : progress(&p) {}
  void quadratic_step() const { progress->throwIfCancelled(); }
  void cubic_step() const { progress->throwIfCancelled(); }
  void start_refine_phase() const { progress->throwIfCancelled(); }
  void start_fair_phase() const { progress->throwIfCancelled(); }
};

pcl::PointCloud<pcl::PointXYZ> verticesOf(const pcl::PolygonMesh& mesh) {
  for (const char* name : {"x", "y", "z"})
    if (pcl::getFieldIndex(mesh.cloud, name) < 0)
      throw Error(Error::Kind::Input, "The mesh has no point coordinates.");
  pcl::PointCloud<pcl::PointXYZ> vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  return vertices;
}

struct Hole {
  Halfedge start;
  std::size_t edges;
  bool loosePiece;  // the whole edge of a piece no larger than the opening
};

// Every border, with what tells a hole from the edge of a loose piece. Both
// are closed loops of border edges; but a loose flap or strip, closed, would
// become a flat pillow, two sheets back to back. The edge of a piece that
// has no other border and that spans, seen face on, half the piece's area
// or more, is taken for such a piece; a hole in a closed surface spans a
// small part of it.
std::vector<Hole> holesOf(SurfaceMesh& surface) {
  auto piece = surface.add_property_map<SurfaceMesh::Face_index, std::size_t>("f:piece", 0).first;
  const std::size_t pieces = PMP::connected_components(surface, piece);
  std::vector<double> area(pieces, 0.0);
  std::vector<std::size_t> borders(pieces, 0);
  for (SurfaceMesh::Face_index f : surface.faces()) {
    const Halfedge h = surface.halfedge(f);
    const Point& a = surface.point(surface.target(h));
    const Point& b = surface.point(surface.target(surface.next(h)));
    const Point& c = surface.point(surface.source(h));
    area[piece[f]] += std::sqrt(Kernel::Triangle_3(a, b, c).squared_area());
  }

  std::vector<Hole> holes;
  std::vector<Kernel::Vector_3> spans;
  std::vector<char> walked(surface.number_of_halfedges(), 0);
  for (Halfedge h : surface.halfedges()) {
    if (walked[h] || !surface.is_border(h)) continue;
    std::size_t edges = 0;
    Kernel::Vector_3 span(0, 0, 0);  // twice the loop's vector area
    Halfedge at = h;
    do {
      walked[at] = 1;
      ++edges;
      span = span + CGAL::cross_product(surface.point(surface.source(at)) - CGAL::ORIGIN,
                                        surface.point(surface.target(at)) - CGAL::ORIGIN);
      at = surface.next(at);
    } while (at != h);
    ++borders[piece[surface.face(surface.opposite(h))]];
    holes.push_back({h, edges, false});
    spans.push_back(span);
  }
  for (std::size_t i = 0; i < holes.size(); ++i) {
    const std::size_t p = piece[surface.face(surface.opposite(holes[i].start))];
    holes[i].loosePiece =
        borders[p] == 1 && std::sqrt(spans[i].squared_length()) / 2 >= 0.5 * area[p];
  }
  surface.remove_property_map(piece);
  return holes;
}

struct Patch {
  std::vector<std::uint32_t> border;  // the hole's points in order, as the output numbers them
  std::vector<SurfaceMesh::Face_index> faces;
  bool faired = false;
};

std::uint64_t edgeKey(std::uint32_t a, std::uint32_t b) {
  return a < b ? (std::uint64_t(a) << 32) | b : (std::uint64_t(b) << 32) | a;
}

struct TriangleHash {
  std::size_t operator()(const Triangle& t) const {
    return std::hash<std::uint64_t>()(edgeKey(t[0], t[1]) * 31 + t[2]);
  }
};

Triangle sortedCorners(Triangle t) {
  std::sort(t.begin(), t.end());
  return t;
}

// Takes patches, in turn, that join the kept triangles and the patches
// taken before without a repeated corner, a triangle twice or a third
// triangle on an edge. Only edges between points on the holes' borders (or
// new points) can clash, so only those are kept track of.
class PatchFit {
 public:
  PatchFit(const std::vector<Triangle>& kept, const std::vector<Patch>& patches,
           std::size_t inputPoints, const Progress& progress)
      : inputPoints_(inputPoints), touched_(inputPoints, 0) {
    for (const Patch& patch : patches)
      for (std::uint32_t v : patch.border) touched_[v] = 1;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i % kCheckEvery == 0) progress.throwIfCancelled();
      const Triangle& t = kept[i];
      for (int j = 0; j < 3; ++j)
        if (near(t[j]) && near(t[(j + 1) % 3])) {
          ++edgeUses_[edgeKey(t[j], t[(j + 1) % 3])];
          walked_.insert(std::uint64_t(t[j]) << 32 | t[(j + 1) % 3]);
        }
      if (near(t[0]) && near(t[1]) && near(t[2])) triangles_.insert(sortedCorners(t));
    }
  }

  bool take(const std::vector<Triangle>& patch) {
    if (patch.empty()) return false;
    std::unordered_map<std::uint64_t, int> uses;
    std::unordered_set<Triangle, TriangleHash> own;
    for (const Triangle& t : patch) {
      if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) return false;
      if (triangles_.count(sortedCorners(t)) || !own.insert(sortedCorners(t)).second) return false;
      for (int j = 0; j < 3; ++j) {
        ++uses[edgeKey(t[j], t[(j + 1) % 3])];
        // A patch walks the surface's edges the other way, or it would face
        // the other side (where a split point joined two fans again).
        if (walked_.count(std::uint64_t(t[j]) << 32 | t[(j + 1) % 3])) return false;
      }
    }
    for (const auto& [edge, n] : uses) {
      const auto found = edgeUses_.find(edge);
      if (n + (found == edgeUses_.end() ? 0 : found->second) > 2) return false;
    }
    for (const auto& [edge, n] : uses) edgeUses_[edge] += n;
    for (const Triangle& t : patch)
      for (int j = 0; j < 3; ++j) walked_.insert(std::uint64_t(t[j]) << 32 | t[(j + 1) % 3]);
    triangles_.insert(own.begin(), own.end());
    return true;
  }

 private:
  bool near(std::uint32_t v) const { return v >= inputPoints_ || touched_[v]; }

  std::size_t inputPoints_;
  std::vector<char> touched_;
  std::unordered_map<std::uint64_t, int> edgeUses_;
  std::unordered_set<std::uint64_t> walked_;  // edges as (from << 32 | to)
  std::unordered_set<Triangle, TriangleHash> triangles_;
};

// The plain patch of a border that touches itself where a split point joins
// its fans again: the border cut at each point it passes twice into simple
// loops, each closed with triangles between its own points, wound as the
// surface around it.
std::vector<Triangle> plainPatch(const std::vector<std::uint32_t>& border,
                                 const pcl::PointCloud<pcl::PointXYZ>& points) {
  std::vector<std::vector<std::uint32_t>> loops;
  std::vector<std::uint32_t> walk;
  for (std::uint32_t v : border) {
    const auto again = std::find(walk.begin(), walk.end(), v);
    if (again == walk.end()) {
      walk.push_back(v);
      continue;
    }
    loops.emplace_back(again, walk.end());
    walk.erase(again + 1, walk.end());
  }
  loops.push_back(walk);

  std::vector<Triangle> patch;
  for (const auto& loop : loops) {
    if (loop.size() < 3) continue;
    std::vector<Point> corners;
    for (std::uint32_t v : loop) corners.emplace_back(points[v].x, points[v].y, points[v].z);
    std::vector<CGAL::Triple<int, int, int>> found;
    PMP::triangulate_hole_polyline(corners, std::back_inserter(found));
    if (found.empty()) return {};
    // The patch walks the border the way the border edges run: from loop
    // point 0 to point 1; the library's winding may be the other.
    bool reversed = false;
    for (const auto& t : found) {
      const int c[3] = {t.first, t.second, t.third};
      for (int j = 0; j < 3; ++j) {
        if (c[j] == 1 && c[(j + 1) % 3] == 0) reversed = true;
      }
    }
    for (const auto& t : found) {
      Triangle corner = {loop[t.first], loop[t.second], loop[t.third]};
      if (reversed) std::swap(corner[1], corner[2]);
      patch.push_back(corner);
    }
  }
  return patch;
}

// The attributes of the output's vertices: the input's, then for each new
// vertex a blend of its hole's border points, nearer ones weighing more (by
// the inverse square of the distance). A long border lends a sample of its
// points, evenly spread along it.
PointAttributes blendFromBorders(const PointAttributes& attributes,
                                 const pcl::PointCloud<pcl::PointXYZ>& vertices,
                                 std::size_t inputPoints,
                                 const std::vector<std::uint32_t>& patchOfNew,
                                 const std::vector<Patch>& patches) {
  constexpr std::size_t kMostSources = 64;
  PointAttributes out = attributesResized(attributes, vertices.size());
  std::vector<std::uint32_t> sources;
  std::vector<float> weights;
  std::uint32_t sampled = ~0u;  // the patch whose border `sources` holds
  for (std::size_t j = 0; j < patchOfNew.size(); ++j) {
    const std::vector<std::uint32_t>& border = patches[patchOfNew[j]].border;
    if (patchOfNew[j] != sampled) {
      sampled = patchOfNew[j];
      sources.clear();
      const std::size_t count = std::min(border.size(), kMostSources);
      for (std::size_t s = 0; s < count; ++s) sources.push_back(border[s * border.size() / count]);
      weights.resize(sources.size());
    }
    const std::size_t at = inputPoints + j;
    const Eigen::Vector3f p = vertices.points[at].getVector3fMap();
    for (std::size_t s = 0; s < sources.size(); ++s) {
      const float d2 = (vertices.points[sources[s]].getVector3fMap() - p).squaredNorm();
      weights[s] = 1.0f / std::max(d2, 1e-30f);
    }
    blendAttributes(attributes, sources.data(), weights.data(), sources.size(), out, at);
  }
  return out;
}

}  // namespace

namespace {

FilledSurface fill(const pcl::PolygonMesh& mesh, const PointAttributes* attributes,
                   std::size_t maximumBorderEdges, bool closeLoosePieces,
                   const Progress& progress) {
  if (mesh.polygons.empty())
    throw Error(Error::Kind::Parameter,
                "The surface has no triangles, so it has no holes to fill.");
  const pcl::PointCloud<pcl::PointXYZ> input = verticesOf(mesh);
  const std::size_t inputPoints = input.size();
  if (attributes) requireAttributesMatch(*attributes, inputPoints, "the hole filling");
  progress.report(0.0, "Repairing surface");
  progress.throwIfCancelled();

  FilledSurface filled;
  ManifoldTriangles repaired =
      manifoldTriangles(mesh.polygons, inputPoints, progress.part(0.0, 0.1));
  filled.droppedDegenerateTriangles = repaired.degenerate;
  filled.droppedDuplicateTriangles = repaired.duplicates;
  filled.droppedNonManifoldTriangles = repaired.nonManifold;
  filled.splitFaces = repaired.splitFaces;
  for (const Triangle& t : repaired.triangles)
    for (std::uint32_t v : t)
      if (!std::isfinite(input.points[v].x) || !std::isfinite(input.points[v].y) ||
          !std::isfinite(input.points[v].z))
        throw Error(Error::Kind::Input, "A face uses point " + std::to_string(v) +
                                            ", which has no finite coordinates.");

  // One winding for all, and a point of its own for every fan of triangles.
  std::vector<Triangle>& triangles = repaired.triangles;
  const std::vector<std::uint32_t> origin =
      windConsistently(triangles, inputPoints, progress.part(0.1, 0.3)).origin;
  const std::size_t soupPoints = origin.size();
  filled.pinchedVertices = soupPoints - inputPoints;

  SurfaceMesh surface;
  surface.reserve(static_cast<SurfaceMesh::size_type>(soupPoints),
                  static_cast<SurfaceMesh::size_type>(triangles.size() * 3 / 2 + 3),
                  static_cast<SurfaceMesh::size_type>(triangles.size()));
  for (std::uint32_t v : origin) {
    const auto& p = input.points[v];
    surface.add_vertex(Point(p.x, p.y, p.z));
  }
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    if (i % kCheckEvery == 0) {
      progress.report(0.3 + 0.1 * i / triangles.size(), "Repairing surface");
      progress.throwIfCancelled();
    }
    using V = SurfaceMesh::Vertex_index;
    const Triangle& t = triangles[i];
    // Cannot happen after the repair above; a triangle the mesh refuses
    // would break it, as a third one on an edge does.
    if (surface.add_face(V(t[0]), V(t[1]), V(t[2])) == SurfaceMesh::null_face())
      ++filled.droppedNonManifoldTriangles;
  }
  const std::size_t keptTriangles = surface.number_of_faces();
  repaired = {};
  progress.report(0.4, "Repairing surface");
  progress.throwIfCancelled();

  // The holes, each within the limit filled in turn. The output numbers a
  // split point as the point it came from, new points after the input's.
  auto id = [&](SurfaceMesh::Vertex_index v) {
    const std::size_t i = v;
    return static_cast<std::uint32_t>(i < soupPoints ? origin[i] : inputPoints + (i - soupPoints));
  };
  const std::vector<Hole> holes = holesOf(surface);
  const Progress filling = progress.part(0.4, 0.95);
  CancelWhileFilling cancel(filling);
  std::vector<Patch> patches;
  for (std::size_t i = 0; i < holes.size(); ++i) {
    filling.report(static_cast<double>(i) / holes.size(), "Filling holes");
    filling.throwIfCancelled();
    if (holes[i].edges > maximumBorderEdges) {
      ++filled.holesLeftOpen;
      continue;
    }
    if (holes[i].loosePiece && !closeLoosePieces) {
      ++filled.loosePiecesLeftOpen;
      continue;
    }
    Patch patch;
    Halfedge at = holes[i].start;
    do {
      patch.border.push_back(id(surface.source(at)));
      at = surface.next(at);
    } while (at != holes[i].start);
    std::vector<SurfaceMesh::Vertex_index> added;
    patch.faired = std::get<0>(PMP::triangulate_refine_and_fair_hole(
        surface, holes[i].start, std::back_inserter(patch.faces), std::back_inserter(added),
        CGAL::parameters::visitor(cancel)));
    patches.push_back(std::move(patch));
  }
  filling.report(1.0, "Filling holes");
  progress.throwIfCancelled();

  // Back to the input's layout. There a patch can meet the surface on an
  // edge or a triangle it already has, where a split point joins its fans
  // again: such a hole gets a plain patch between its border points
  // instead, or stays open if that clashes too.
  if (surface.number_of_vertices() - soupPoints + inputPoints >= 0xffffffffu)
    throw Error(Error::Kind::Input, "The surface has too many points to fill its holes.");
  auto corners = [&](SurfaceMesh::Face_index f) {
    Triangle t;
    int j = 0;
    for (SurfaceMesh::Vertex_index v : surface.vertices_around_face(surface.halfedge(f)))
      t[j++] = id(v);
    return t;
  };
  std::vector<Triangle> kept;
  kept.reserve(keptTriangles);
  for (std::uint32_t f = 0; f < keptTriangles; ++f) {
    if (f % kCheckEvery == 0) progress.throwIfCancelled();
    kept.push_back(corners(SurfaceMesh::Face_index(f)));
  }
  PatchFit fit(kept, patches, inputPoints, progress);
  std::vector<std::vector<Triangle>> taken(patches.size());
  for (std::size_t i = 0; i < patches.size(); ++i) {
    if (i % 1024 == 0) progress.throwIfCancelled();
    for (SurfaceMesh::Face_index f : patches[i].faces) taken[i].push_back(corners(f));
    if (fit.take(taken[i])) {
      filled.patchesLeftUnfaired += !patches[i].faired;
      continue;
    }
    taken[i] = plainPatch(patches[i].border, input);
    if (fit.take(taken[i])) {
      ++filled.patchesLeftUnfaired;
      continue;
    }
    taken[i].clear();
    ++filled.holesNotFillable;
  }
  progress.report(0.97, "Filling holes");

  pcl::PointCloud<pcl::PointXYZ> vertices = input;
  std::vector<std::uint32_t> newIndex(surface.number_of_vertices() - soupPoints, 0xffffffffu);
  std::vector<std::uint32_t> patchOfNew;  // per new vertex of the output, its patch
  filled.mesh.polygons.reserve(kept.size());
  auto addTriangle = [&](const Triangle& t) {
    pcl::Vertices triangle;
    triangle.vertices.assign(t.begin(), t.end());
    filled.mesh.polygons.push_back(std::move(triangle));
  };
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i % kCheckEvery == 0) progress.throwIfCancelled();
    addTriangle(kept[i]);
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const std::vector<Triangle>& patch = taken[i];
    if (patch.empty()) continue;
    ++filled.filledHoles;
    for (Triangle t : patch) {
      for (std::uint32_t& v : t) {
        if (v < inputPoints) continue;
        std::uint32_t& index = newIndex[v - inputPoints];
        if (index == 0xffffffffu) {
          const Point& p = surface.point(
              SurfaceMesh::Vertex_index(static_cast<std::uint32_t>(soupPoints + v - inputPoints)));
          index = static_cast<std::uint32_t>(vertices.points.size());
          vertices.points.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()),
                                       static_cast<float>(p.z()));
          patchOfNew.push_back(static_cast<std::uint32_t>(i));
        }
        v = index;
      }
      addTriangle(t);
      ++filled.addedTriangles;
    }
  }
  filled.addedVertices = vertices.points.size() - inputPoints;
  if (attributes)
    filled.attributes = blendFromBorders(*attributes, vertices, inputPoints, patchOfNew, patches);
  vertices.width = static_cast<std::uint32_t>(vertices.points.size());
  vertices.height = 1;
  // The winding above agrees within a piece; each piece now faces outward.
  windOutward(filled.mesh.polygons, vertices, {}, progress.part(0.97, 1.0));
  filled.mesh.header = mesh.header;
  pcl::toPCLPointCloud2(vertices, filled.mesh.cloud);
  progress.report(1.0, "Filling holes");
  return filled;
}

}  // namespace

FilledSurface fillHoles(const pcl::PolygonMesh& mesh, const HoleFillingParams& params,
                        const Progress& progress) {
  const std::string problem = params.validate();
  if (!problem.empty()) throw Error(Error::Kind::Parameter, problem);
  return fill(mesh, nullptr, static_cast<std::size_t>(params.maximumBorderEdges), false, progress);
}

FilledSurface fillHoles(const pcl::PolygonMesh& mesh, const PointAttributes& attributes,
                        const HoleFillingParams& params, const Progress& progress) {
  const std::string problem = params.validate();
  if (!problem.empty()) throw Error(Error::Kind::Parameter, problem);
  return fill(mesh, &attributes, static_cast<std::size_t>(params.maximumBorderEdges), false,
              progress);
}

FilledSurface closeEveryBorder(const pcl::PolygonMesh& mesh, const Progress& progress) {
  return fill(mesh, nullptr, std::numeric_limits<std::size_t>::max(), true, progress);
}

}  // namespace core::surface
