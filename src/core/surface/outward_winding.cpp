#include "core/surface/outward_winding.h"

#include <pcl/conversions.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include "core/memory.h"

namespace core::surface {
namespace {

constexpr std::uint32_t kNone = 0xffffffffu;
constexpr std::uint32_t kBorder = 0xfffffffeu;
constexpr std::size_t kCheckEvery = 65536;
// An open piece whose volume about its centre reaches this share of its
// area times its radius wraps round an inside: a closed sphere gives 1/3, a
// half sphere about 0.29, a flat or wavy sheet close to 0.
constexpr double kWrapShare = 0.05;
// An open piece whose summed normal leans up or down by this share of its
// area faces the way it leans.
constexpr double kLeanShare = 0.1;

// One use of an edge by a triangle, filed under the edge's lower vertex.
struct SideUse {
  std::uint32_t high;
  std::uint32_t side;  // triangle * 3 + corner the side starts at
};

void sortRun(SideUse* begin, SideUse* end) {
  auto less = [](const SideUse& a, const SideUse& b) { return a.high < b.high; };
  if (end - begin > 16) {
    std::sort(begin, end, less);
    return;
  }
  for (SideUse* i = begin + 1; i < end; ++i) {
    const SideUse v = *i;
    SideUse* j = i;
    for (; j > begin && less(v, *(j - 1)); --j) *j = *(j - 1);
    *j = v;
  }
}

// For every side of every triangle: the side of the one other triangle on
// its edge, kBorder when no other triangle uses the edge, kNone when three
// or more do.
std::vector<std::uint32_t> linkSides(const std::vector<std::array<std::uint32_t, 3>>& triangles,
                                     std::size_t vertexCount, const Progress& progress) {
  std::vector<std::uint32_t> start(vertexCount + 1, 0);
  for (const auto& t : triangles)
    for (int j = 0; j < 3; ++j) ++start[std::min(t[j], t[(j + 1) % 3]) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<SideUse> filed;
  reserveBacked(filed, start.back());
  filed.resize(start.back());
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::uint32_t s = 0; s < 3 * triangles.size(); ++s) {
      const auto& t = triangles[s / 3];
      const std::uint32_t a = t[s % 3], b = t[(s % 3 + 1) % 3];
      filed[next[std::min(a, b)]++] = SideUse{std::max(a, b), s};
    }
  }
  progress.throwIfCancelled();
  std::vector<std::uint32_t> link;
  reserveBacked(link, 3 * triangles.size());
  link.assign(3 * triangles.size(), kNone);
  for (std::size_t v = 0; v < vertexCount; ++v) {
    if (v % kCheckEvery == 0) progress.throwIfCancelled();
    SideUse* begin = filed.data() + start[v];
    SideUse* end = filed.data() + start[v + 1];
    sortRun(begin, end);
    for (SideUse* i = begin; i < end;) {
      SideUse* j = i + 1;
      while (j < end && j->high == i->high) ++j;
      if (j - i == 1) {
        link[i->side] = kBorder;
      } else if (j - i == 2) {
        link[i->side] = (i + 1)->side;
        link[(i + 1)->side] = i->side;
      }
      i = j;
    }
  }
  return link;
}

// Entries by how well two faces agree (-1 to 1), the best first; within
// one of the 64 steps of agreement, the last in first out.
class JoinQueue {
 public:
  void push(float agreement, std::uint64_t entry) {
    const int bucket = std::clamp(static_cast<int>((agreement + 1) * 32), 0, kBuckets - 1);
    buckets_[bucket].push_back(entry);
    top_ = std::max(top_, bucket);
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  std::uint64_t pop() {
    while (buckets_[top_].empty()) --top_;
    const std::uint64_t entry = buckets_[top_].back();
    buckets_[top_].pop_back();
    --size_;
    return entry;
  }

 private:
  static constexpr int kBuckets = 64;
  std::vector<std::uint64_t> buckets_[kBuckets];
  int top_ = 0;
  std::size_t size_ = 0;
};

// Sums over the triangles of one piece, as they face after the winding,
// about a point of the piece (coordinates far from the origin keep their
// precision).
struct PieceSums {
  Eigen::Vector3d reference = Eigen::Vector3d::Zero();
  double area = 0;
  Eigen::Vector3d vectorArea = Eigen::Vector3d::Zero();  // sum of area times normal
  double volume = 0;                                     // signed, about the reference
  Eigen::Vector3d areaCentre = Eigen::Vector3d::Zero();  // sum of area times centre
  double areaSquares = 0;                                // sum of area times |centre|^2
  double normalDotCentre = 0;                            // sum of area times normal . centre
  std::size_t borderSides = 0;

  void add(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    const Eigen::Vector3d p = a - reference, q = b - reference, r = c - reference;
    const Eigen::Vector3d twiceArea = (q - p).cross(r - p);
    const double triangleArea = 0.5 * twiceArea.norm();
    const Eigen::Vector3d centre = (p + q + r) / 3;
    area += triangleArea;
    vectorArea += 0.5 * twiceArea;
    volume += p.dot(q.cross(r)) / 6;
    areaCentre += triangleArea * centre;
    areaSquares += triangleArea * centre.squaredNorm();
    normalDotCentre += 0.5 * twiceArea.dot(centre);
  }

  // +1 when the piece faces outward as wound, -1 when it must be turned.
  int facing(const WindingHint& hint) const {
    auto sign = [](double v) { return v < 0 ? -1 : 1; };
    if (!(area > 0)) return 1;
    if (borderSides == 0) return sign(volume);
    if (hint.sensor) {
      const Eigen::Vector3d sensor = *hint.sensor - reference;
      const double towards = vectorArea.dot(sensor) - normalDotCentre;
      if (towards != 0) return sign(towards);
    }
    const Eigen::Vector3d centre = areaCentre / area;
    const double aboutCentre = volume - centre.dot(vectorArea) / 3;
    const double radius = std::sqrt(std::max(0.0, areaSquares / area - centre.squaredNorm()));
    if (std::fabs(aboutCentre) >= kWrapShare * area * radius) return sign(aboutCentre);
    if (std::fabs(vectorArea.z()) >= kLeanShare * area) return sign(vectorArea.z());
    return aboutCentre != 0 ? sign(aboutCentre) : sign(vectorArea.z());
  }
};

}  // namespace

OutwardWinding windOutward(std::vector<pcl::Vertices>& polygons, const Cloud& vertices,
                           const WindingHint& hint, const Progress& progress) {
  OutwardWinding result;
  const std::size_t vertexCount = vertices.points.size();
  // The triangles with three distinct corners that exist; other faces stay as they are.
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<std::uint32_t> faceOf;
  reserveBacked(triangles, polygons.size());
  reserveBacked(faceOf, polygons.size());
  for (std::uint32_t f = 0; f < polygons.size(); ++f) {
    const auto& v = polygons[f].vertices;
    if (v.size() != 3 || v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) continue;
    if (std::any_of(v.begin(), v.end(), [&](pcl::index_t i) {
          return i < 0 || static_cast<std::size_t>(i) >= vertexCount;
        }))
      continue;
    triangles.push_back({static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]),
                         static_cast<std::uint32_t>(v[2])});
    faceOf.push_back(f);
  }
  progress.report(0.1, "Orienting the surface");
  const std::vector<std::uint32_t> link = linkSides(triangles, vertexCount, progress);
  progress.report(0.5, "Orienting the surface");

  // Over each piece, smoothest joins first (Prim's order): a neighbour that
  // walks the shared edge the same way as its (already wound) neighbour is
  // to be turned, and of the joins that reach a triangle, the one across
  // which the two faces agree best decides. Where noise folds the surface
  // so that no winding agrees everywhere, the disagreement is left on the
  // folds, not on some smooth stretch the walk happened to reach last.
  std::vector<char> turn(triangles.size(), 0), reached(triangles.size(), 0);
  std::vector<std::uint32_t> queue;
  reserveBacked(queue, triangles.size());
  std::vector<std::uint32_t> pieceStart;
  auto point = [&](std::uint32_t i) { return vertices.points[i].getVector3fMap().cast<double>(); };
  std::vector<Eigen::Vector3f> facing;
  reserveBacked(facing, triangles.size());
  for (const auto& c : triangles) {
    const Eigen::Vector3f a = vertices.points[c[0]].getVector3fMap();
    const Eigen::Vector3f n = (vertices.points[c[1]].getVector3fMap() - a)
                                  .cross(vertices.points[c[2]].getVector3fMap() - a);
    const float length = n.norm();
    facing.push_back(length > 0 ? Eigen::Vector3f(n / length) : Eigen::Vector3f::Zero());
  }
  progress.throwIfCancelled();
  // Joins waiting, best agreement first: (triangle << 1 | turn) in buckets
  // of agreement, which is all the order the choice needs.
  JoinQueue joins;
  std::vector<PieceSums> sums;
  for (std::uint32_t first = 0; first < triangles.size(); ++first) {
    if (reached[first]) continue;
    const std::size_t begin = queue.size();
    pieceStart.push_back(static_cast<std::uint32_t>(begin));
    PieceSums piece;
    piece.reference = point(triangles[first][0]);
    joins.push(1.0f, std::uint64_t(first) << 1);
    while (!joins.empty()) {
      const std::uint64_t entry = joins.pop();
      const auto t = static_cast<std::uint32_t>(entry >> 1);
      if (reached[t]) continue;
      if (queue.size() % kCheckEvery == 0) progress.throwIfCancelled();
      reached[t] = 1;
      turn[t] = static_cast<char>(entry & 1);
      queue.push_back(t);
      const float own = turn[t] ? -1.0f : 1.0f;
      for (std::uint32_t j = 0; j < 3; ++j) {
        const std::uint32_t side = link[3 * t + j];
        if (side == kBorder) ++piece.borderSides;
        if (side >= kBorder) continue;
        const std::uint32_t u = side / 3;
        if (reached[u]) continue;
        const bool sameWay = triangles[u][side % 3] == triangles[t][j];
        const bool turnU = (turn[t] != 0) ^ sameWay;
        const float agreement = own * (turnU ? -1.0f : 1.0f) * facing[t].dot(facing[u]);
        joins.push(agreement, std::uint64_t(u) << 1 | std::uint64_t(turnU));
      }
      const auto& c = triangles[t];
      if (turn[t])
        piece.add(point(c[0]), point(c[2]), point(c[1]));
      else
        piece.add(point(c[0]), point(c[1]), point(c[2]));
    }
    sums.push_back(piece);
  }
  facing = {};
  pieceStart.push_back(static_cast<std::uint32_t>(queue.size()));
  result.pieces = sums.size();
  progress.report(0.8, "Orienting the surface");

  // Largest pieces first. A closed piece goes by its volume; an open one
  // that touches pieces already turned (at a corner, or across an edge that
  // three faces share) agrees with their faces there; the rest go by their
  // own shape.
  std::vector<std::uint32_t> bySize(sums.size());
  std::iota(bySize.begin(), bySize.end(), 0u);
  std::stable_sort(bySize.begin(), bySize.end(), [&](std::uint32_t a, std::uint32_t b) {
    return pieceStart[a + 1] - pieceStart[a] > pieceStart[b + 1] - pieceStart[b];
  });
  std::vector<Eigen::Vector3f> vertexNormal;
  reserveBacked(vertexNormal, vertexCount);
  vertexNormal.assign(vertexCount, Eigen::Vector3f::Zero());
  auto areaVector = [&](std::uint32_t t) {
    const auto& c = triangles[t];
    const Eigen::Vector3d a = point(c[0]);
    return (point(c[1]) - a).cross(point(c[2]) - a) * (turn[t] ? -0.5 : 0.5);
  };
  std::vector<char> turnPiece(sums.size(), 0);
  for (std::size_t k = 0; k < bySize.size(); ++k) {
    if (k % 4096 == 0) progress.throwIfCancelled();
    const std::uint32_t piece = bySize[k];
    const PieceSums& own = sums[piece];
    result.closedPieces += own.borderSides == 0 && own.area > 0;
    int facing = 0;
    if (own.borderSides != 0 && k > 0) {
      double agreement = 0;
      for (std::uint32_t q = pieceStart[piece]; q < pieceStart[piece + 1]; ++q) {
        const Eigen::Vector3d n = areaVector(queue[q]);
        for (const std::uint32_t v : triangles[queue[q]])
          agreement += n.dot(vertexNormal[v].cast<double>());
      }
      if (agreement != 0) facing = agreement < 0 ? -1 : 1;
    }
    if (facing == 0) facing = own.facing(hint);
    turnPiece[piece] = facing < 0;
    for (std::uint32_t q = pieceStart[piece]; q < pieceStart[piece + 1]; ++q) {
      const std::uint32_t t = queue[q];
      turn[t] ^= turnPiece[piece];
      const Eigen::Vector3f n = areaVector(t).cast<float>();
      for (const std::uint32_t v : triangles[t]) vertexNormal[v] += n;
    }
  }
  progress.report(0.9, "Orienting the surface");
  progress.throwIfCancelled();

  // Nothing has changed so far: a cancel above leaves the faces as they were.
  for (std::uint32_t t = 0; t < triangles.size(); ++t) {
    if (!turn[t]) continue;
    auto& v = polygons[faceOf[t]].vertices;
    std::swap(v[1], v[2]);
    ++result.turned;
  }
  for (std::uint32_t s = 0; s < link.size(); ++s) {
    const std::uint32_t other = link[s];
    if (other >= kBorder || other < s) continue;
    const bool sameWay = triangles[other / 3][other % 3] == triangles[s / 3][s % 3];
    result.inconsistentEdges += (sameWay ^ turn[s / 3] ^ turn[other / 3]) != 0;
  }
  progress.report(1.0, "Orienting the surface");
  return result;
}

OutwardWinding windOutward(pcl::PolygonMesh& mesh, const WindingHint& hint,
                           const Progress& progress) {
  Cloud vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  return windOutward(mesh.polygons, vertices, hint, progress);
}

}  // namespace core::surface
