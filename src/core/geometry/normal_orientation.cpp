#include "core/geometry/normal_orientation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/geometry/neighbour_grid.h"
#include "core/geometry/normals.h"

namespace core::geometry {
namespace {

constexpr std::uint32_t kNone = ~0u;

// The graph of the k nearest neighbours, made undirected: the neighbours of
// each point and the points that have it among theirs, in compressed rows.
struct NeighbourGraph {
  std::vector<std::uint64_t> start;  // point -> first entry; n + 1 of them
  std::vector<std::uint32_t> next;   // entries: original indices
};

NeighbourGraph buildGraph(const Cloud& cloud, int k, const std::vector<char>& usable,
                          const Progress& progress) {
  const std::size_t n = cloud.points.size();
  const std::size_t kk = static_cast<std::size_t>(k);
  const NeighbourGrid grid(cloud, k + 1, progress);  // a point is among its own neighbours
  const auto& order = grid.order();
  std::vector<std::uint32_t> nearest(n * kk, kNone);
  grid.forEachNeighbourhood(
      [&](std::size_t i, const pcl::Indices& neighbours, const std::vector<float>&) {
        const std::uint32_t self = order[i];
        if (!usable[self]) return;
        std::size_t filled = 0;
        for (const auto j : neighbours) {
          const std::uint32_t other = order[static_cast<std::size_t>(j)];
          if (other == self || !usable[other]) continue;
          if (filled == kk) break;
          nearest[self * kk + filled++] = other;
        }
      },
      resolveThreads(0), progress, "Orienting normals");

  NeighbourGraph graph;
  graph.start.assign(n + 1, 0);
  // At a large k these passes take a second: a cancel is looked for on the way.
  constexpr std::size_t kCheckEvery = 16384;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kCheckEvery == 0) progress.throwIfCancelled();
    for (std::size_t e = 0; e < kk && nearest[i * kk + e] != kNone; ++e) {
      ++graph.start[i + 1];
      ++graph.start[nearest[i * kk + e] + 1];
    }
  }
  for (std::size_t i = 0; i < n; ++i) graph.start[i + 1] += graph.start[i];
  graph.next.resize(graph.start[n]);
  std::vector<std::uint64_t> fill(graph.start.begin(), graph.start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kCheckEvery == 0) progress.throwIfCancelled();
    for (std::size_t e = 0; e < kk && nearest[i * kk + e] != kNone; ++e) {
      const std::uint32_t j = nearest[i * kk + e];
      graph.next[fill[i]++] = j;
      graph.next[fill[j]++] = static_cast<std::uint32_t>(i);
    }
  }
  return graph;
}

}  // namespace

std::size_t orientNormalsConsistently(const Cloud& cloud, NormalCloud& normals, int k,
                                      const Progress& progress) {
  if (k < 2)
    throw Error(Error::Kind::Parameter,
                "The orientation of the normals needs at least 2 neighbours per point.");
  if (normals.points.size() != cloud.points.size())
    throw Error(Error::Kind::Parameter, "There must be one normal for every point.");
  requireFinitePoints(cloud, "the orientation of the normals");
  const char* stage = "Orienting normals";
  progress.report(0, stage);
  progress.throwIfCancelled();
  const std::size_t n = cloud.points.size();
  if (n == 0) return 0;

  // Unit normals: the weights compare directions. The rest take no part.
  std::vector<Eigen::Vector3f> unit(n, Eigen::Vector3f::Zero());
  std::vector<char> usable(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3f m = normals.points[i].getNormalVector3fMap();
    const float length = m.norm();
    if (!std::isfinite(length) || length == 0) continue;
    unit[i] = m / length;
    usable[i] = 1;
  }
  const NeighbourGraph graph = buildGraph(cloud, k, usable, progress.part(0, 0.5));

  // Prim's minimum spanning tree over the graph, an edge the cheaper the
  // more parallel the normals at its ends, each point turned to agree with
  // the one it is reached from: the orientation travels along smooth parts
  // of the surface first and crosses sharp edges last. Parts the graph
  // leaves apart each start from their own highest point, turned up.
  std::vector<std::uint32_t> byHeight;
  byHeight.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (usable[i]) byHeight.push_back(static_cast<std::uint32_t>(i));
  std::sort(byHeight.begin(), byHeight.end(), [&](std::uint32_t a, std::uint32_t b) {
    return cloud.points[a].z > cloud.points[b].z ||
           (cloud.points[a].z == cloud.points[b].z && a < b);
  });
  const Progress propagating = progress.part(0.5, 1);
  std::vector<char> reached(n, 0);
  std::vector<float> cheapest(n, 2.0f);          // the cheapest edge seen into each point
  using Edge = std::pair<float, std::uint64_t>;  // weight, from << 32 | to
  std::priority_queue<Edge, std::vector<Edge>, std::greater<Edge>> front;
  std::size_t parts = 0, done = 0;
  auto reach = [&](std::uint32_t v) {
    reached[v] = 1;
    // A point costs about its k edges on the heap: at a large k a cancel
    // is looked for well before the next report.
    if (++done % 4096 == 0) {
      propagating.throwIfCancelled();
      if (done % 65536 == 0) propagating.report(static_cast<double>(done) / byHeight.size(), stage);
    }
    for (std::uint64_t e = graph.start[v]; e < graph.start[v + 1]; ++e) {
      const std::uint32_t w = graph.next[e];
      if (reached[w]) continue;
      const float weight = 1.0f - std::abs(unit[v].dot(unit[w]));
      if (weight >= cheapest[w]) continue;
      cheapest[w] = weight;
      front.emplace(weight, (std::uint64_t(v) << 32) | w);
    }
  };
  for (const std::uint32_t top : byHeight) {
    if (reached[top]) continue;
    ++parts;
    if (unit[top].z() < 0) unit[top] = -unit[top];
    reach(top);
    while (!front.empty()) {
      const std::uint64_t edge = front.top().second;
      front.pop();
      const auto from = static_cast<std::uint32_t>(edge >> 32);
      const auto to = static_cast<std::uint32_t>(edge);
      if (reached[to]) continue;
      if (unit[from].dot(unit[to]) < 0) unit[to] = -unit[to];
      reach(to);
    }
  }
  progress.throwIfCancelled();

  // Only a sign changes: the given values are kept to the bit.
  for (std::size_t i = 0; i < n; ++i) {
    if (!usable[i]) continue;
    pcl::Normal& m = normals.points[i];
    if (unit[i].dot(m.getNormalVector3fMap()) < 0) {
      m.normal_x = -m.normal_x;
      m.normal_y = -m.normal_y;
      m.normal_z = -m.normal_z;
    }
  }
  progress.report(1, stage);
  return parts;
}

void orientNormalsTowardsScanners(const Cloud& cloud, NormalCloud& normals,
                                  const std::vector<Eigen::Vector3d>& scanners,
                                  const std::vector<std::uint32_t>& scanOfPoint,
                                  const Progress& progress) {
  if (scanners.empty())
    throw Error(Error::Kind::Parameter, "Normals can be turned towards scanners only with one.");
  const std::size_t n = cloud.points.size();
  if (normals.points.size() != n)
    throw Error(Error::Kind::Parameter, "There must be one normal for every point.");
  if (!scanOfPoint.empty() && scanOfPoint.size() != n)
    throw Error(Error::Kind::Parameter, "There must be one scan number for every point.");
  for (const std::uint32_t scan : scanOfPoint)
    if (scan >= scanners.size())
      throw Error(Error::Kind::Parameter, "A point names scan " + std::to_string(scan) +
                                              ", but there are only " +
                                              std::to_string(scanners.size()) + " scanners.");
  const char* stage = "Orienting normals";
  progress.report(0, stage);
  constexpr std::size_t kCheckEvery = 65536;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kCheckEvery == 0) {
      progress.throwIfCancelled();
      progress.report(static_cast<double>(i) / n, stage);
    }
    const Eigen::Vector3d& scanner = scanners[scanOfPoint.empty() ? 0 : scanOfPoint[i]];
    pcl::Normal& m = normals.points[i];
    const Eigen::Vector3d normal = m.getNormalVector3fMap().cast<double>();
    const Eigen::Vector3d towards = scanner - cloud.points[i].getVector3fMap().cast<double>();
    if (normal.dot(towards) < 0) {  // false for NaN, 0 and a point at its scanner
      m.normal_x = -m.normal_x;
      m.normal_y = -m.normal_y;
      m.normal_z = -m.normal_z;
    }
  }
  progress.report(1, stage);
}

}  // namespace core::geometry
