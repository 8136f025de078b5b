#include "core/surface/box_caps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace core::surface {
namespace {

// The borders as loops of vertices, each in the order its faces walk it;
// none where a vertex starts two border edges.
std::vector<std::vector<std::uint32_t>> borderLoops(const std::vector<pcl::Vertices>& polygons) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // (unordered key, from << 32 | to)
  for (const auto& polygon : polygons) {
    const auto& v = polygon.vertices;
    for (std::size_t j = 0; j < v.size(); ++j) {
      const std::uint64_t a = static_cast<std::uint32_t>(v[j]);
      const std::uint64_t b = static_cast<std::uint32_t>(v[(j + 1) % v.size()]);
      if (a == b) continue;
      edges.emplace_back(std::min(a, b) << 32 | std::max(a, b), a << 32 | b);
    }
  }
  std::sort(edges.begin(), edges.end());
  std::unordered_map<std::uint32_t, std::uint32_t> next;
  std::unordered_map<std::uint32_t, int> starts;
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i + 1;
    while (j < edges.size() && edges[j].first == edges[i].first) ++j;
    if (j - i == 1) {
      const auto from = static_cast<std::uint32_t>(edges[i].second >> 32);
      next[from] = static_cast<std::uint32_t>(edges[i].second);
      ++starts[from];
    }
    i = j;
  }
  std::vector<std::vector<std::uint32_t>> loops;
  std::unordered_map<std::uint32_t, char> taken;
  for (const auto& [first, unused] : next) {
    if (taken.count(first)) continue;
    std::vector<std::uint32_t> loop;
    bool simple = true;
    std::uint32_t at = first;
    do {
      if (taken.count(at) || starts[at] != 1) simple = false;
      taken[at] = 1;
      loop.push_back(at);
      const auto found = next.find(at);
      if (found == next.end()) {
        simple = false;
        break;
      }
      at = found->second;
    } while (at != first && loop.size() <= next.size());
    if (simple && at == first && loop.size() >= 3) loops.push_back(std::move(loop));
  }
  return loops;
}

// Triangles over a simple polygon in the plane, by clipping ears, each in
// the polygon's own turning direction; a fan where no ear is left.
std::vector<std::array<std::size_t, 3>> clipEars(const std::vector<Eigen::Vector2d>& polygon) {
  std::vector<std::array<std::size_t, 3>> triangles;
  double area = 0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const Eigen::Vector2d& a = polygon[i];
    const Eigen::Vector2d& b = polygon[(i + 1) % polygon.size()];
    area += a.x() * b.y() - b.x() * a.y();
  }
  const double turning = area < 0 ? -1 : 1;
  auto cross = [&](std::size_t a, std::size_t b, std::size_t c) {
    const Eigen::Vector2d u = polygon[b] - polygon[a], w = polygon[c] - polygon[a];
    return turning * (u.x() * w.y() - u.y() * w.x());
  };
  std::vector<std::size_t> left(polygon.size());
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = i;
  while (left.size() > 3) {
    bool clipped = false;
    for (std::size_t i = 0; i < left.size() && !clipped; ++i) {
      const std::size_t a = left[(i + left.size() - 1) % left.size()], b = left[i],
                        c = left[(i + 1) % left.size()];
      if (cross(a, b, c) <= 0) continue;
      bool empty = true;
      for (const std::size_t p : left) {
        if (p == a || p == b || p == c) continue;
        if (cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0) {
          empty = false;
          break;
        }
      }
      if (!empty) continue;
      triangles.push_back({a, b, c});
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
      clipped = true;
    }
    if (!clipped) break;
  }
  for (std::size_t i = 1; i + 1 < left.size(); ++i)
    triangles.push_back({left[0], left[i], left[i + 1]});
  return triangles;
}

}  // namespace

BoxCaps capBoxBorders(Cloud& vertices, std::vector<pcl::Vertices>& polygons, const Box& box,
                      const Eigen::Vector3d& dataFacing) {
  BoxCaps caps;
  const double tolerance = box.half * 1e-4;
  // The walls a point lies on, as bits: axis * 2 + (1 for the high side).
  auto wallsOf = [&](std::uint32_t v) {
    const Eigen::Vector3d p = vertices.points[v].getVector3fMap().cast<double>() - box.centre;
    int walls = 0;
    for (int axis = 0; axis < 3; ++axis) {
      if (std::fabs(p[axis] + box.half) < tolerance) walls |= 1 << (2 * axis);
      if (std::fabs(p[axis] - box.half) < tolerance) walls |= 1 << (2 * axis + 1);
    }
    return walls;
  };
  auto add = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (a == b || b == c || a == c) return;
    pcl::Vertices triangle;
    triangle.vertices = {static_cast<pcl::index_t>(a), static_cast<pcl::index_t>(b),
                         static_cast<pcl::index_t>(c)};
    polygons.push_back(std::move(triangle));
  };
  // The inside of the data lies away from the way its normals face: a
  // border over several walls is carried to the wall on that side.
  int targetAxis = 2, targetSide = 0;
  {
    Eigen::Vector3d::Index axis = 0;
    dataFacing.cwiseAbs().maxCoeff(&axis);
    targetAxis = static_cast<int>(axis);
    targetSide = dataFacing[axis] > 0 ? 0 : 1;
  }

  for (const std::vector<std::uint32_t>& loop : borderLoops(polygons)) {
    int common = ~0;
    bool onWalls = true;
    for (const std::uint32_t v : loop) {
      const int walls = wallsOf(v);
      onWalls &= walls != 0;
      common &= walls;
    }
    if (!onWalls) continue;
    ++caps.borders;
    caps.borderEdges += loop.size();

    int axis = targetAxis, side = targetSide;
    if (common != 0) {  // all on one wall: that wall closes it
      const int bit = __builtin_ctz(static_cast<unsigned>(common));
      axis = bit / 2;
      side = bit % 2;
    }
    const double plane = box.centre[axis] + (side ? box.half : -box.half);
    // Each loop point carried along the axis onto the closing wall; a point
    // already there stands for itself.
    std::vector<std::uint32_t> carried(loop.size());
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const pcl::PointXYZ& p = vertices.points[loop[i]];
      if (std::fabs(p.data[axis] - plane) < tolerance) {
        carried[i] = loop[i];
        continue;
      }
      pcl::PointXYZ q = p;
      q.data[axis] = static_cast<float>(plane);
      carried[i] = static_cast<std::uint32_t>(vertices.points.size());
      vertices.points.push_back(q);
    }
    // The skirt along the walls: the faces walk the loop one way, the
    // closure the other.
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const std::size_t j = (i + 1) % loop.size();
      add(loop[j], loop[i], carried[i]);
      add(loop[j], carried[i], carried[j]);
    }
    // The closing wall, over the carried loop in reverse.
    std::vector<std::uint32_t> lid(carried.rbegin(), carried.rend());
    lid.erase(std::unique(lid.begin(), lid.end()), lid.end());
    while (lid.size() > 1 && lid.front() == lid.back()) lid.pop_back();
    if (lid.size() < 3) continue;
    std::vector<Eigen::Vector2d> flat;
    const int u = (axis + 1) % 3, w = (axis + 2) % 3;
    for (const std::uint32_t v : lid)
      flat.emplace_back(vertices.points[v].data[u], vertices.points[v].data[w]);
    for (const auto& t : clipEars(flat)) add(lid[t[0]], lid[t[1]], lid[t[2]]);
  }
  vertices.width = static_cast<std::uint32_t>(vertices.points.size());
  vertices.height = 1;
  return caps;
}

}  // namespace core::surface
