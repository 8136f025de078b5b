#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/memory.h"
#include "core/surface/mesh_report.h"

// The uses of edges by faces, sorted so that the uses of one edge follow
// each other: what the mesh report counts edges from.
namespace core::surface {

constexpr std::uint32_t kNoCorner = 0xffffffffu;

// One use of an edge by a face, filed under the edge's lower vertex.
struct EdgeUse {
  std::uint32_t high;      // the edge's other vertex
  std::uint32_t opposite;  // a triangle's third corner, kNoCorner for other faces
  std::uint32_t face;
  bool fromLow;  // the face walks the edge from its lower vertex to its higher
  bool operator<(const EdgeUse& o) const {
    return high != o.high ? high < o.high : opposite < o.opposite;
  }
};

// Sorts a short run in place: most runs hold a handful of entries.
inline void sortRun(EdgeUse* begin, EdgeUse* end) {
  if (end - begin > 16) {
    std::sort(begin, end);
    return;
  }
  for (EdgeUse* i = begin + 1; i < end; ++i) {
    const EdgeUse v = *i;
    EdgeUse* j = i;
    for (; j > begin && v < *(j - 1); --j) *j = *(j - 1);
    *j = v;
  }
}

// Files every use that forEachEdge(put) hands to put(low, use) under its
// lower vertex `low` (0 .. vertexCount - 1), by a counting sort: the uses of
// vertex v are uses[start[v] .. start[v + 1]).
template <typename ForEachEdge>
void fileEdgeUses(std::size_t vertexCount, const ForEachEdge& forEachEdge,
                  std::vector<std::uint32_t>& start, std::vector<EdgeUse>& uses) {
  start.assign(vertexCount + 1, 0);
  forEachEdge([&](std::uint32_t low, const EdgeUse&) { ++start[low + 1]; });
  std::partial_sum(start.begin(), start.end(), start.begin());
  uses.clear();
  reserveBacked(uses, start.back());
  uses.resize(start.back());
  std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
  forEachEdge([&](std::uint32_t low, const EdgeUse& use) { uses[next[low]++] = use; });
}

// Goes through the filed uses edge by edge: the users of an edge are
// joined (join(faceA, faceB)); one user makes a border edge (border(low,
// high)), two that walk it the same way an inconsistent one, three or more
// a non-manifold one. Two triangles on the same edge with the same third
// corner are the same triangle; each is counted on the edge of its two
// lowest corners only.
template <typename Join, typename Border>
void countEdgeRuns(std::vector<EdgeUse>& uses, const std::vector<std::uint32_t>& start,
                   MeshReport& report, const Join& join, const Border& border) {
  const auto vertexCount = static_cast<std::uint32_t>(start.size() - 1);
  for (std::uint32_t low = 0; low < vertexCount; ++low) {
    EdgeUse* begin = uses.data() + start[low];
    EdgeUse* end = uses.data() + start[low + 1];
    sortRun(begin, end);
    for (EdgeUse* i = begin; i < end;) {
      EdgeUse* j = i + 1;
      for (; j < end && j->high == i->high; ++j) {
        join(i->face, j->face);
        if (j->opposite == (j - 1)->opposite && j->opposite != kNoCorner && j->opposite > j->high)
          ++report.duplicateTriangles;
      }
      if (j - i == 1) {
        border(low, i->high);
      } else if (j - i == 2) {
        report.inconsistentEdges += i->fromLow == (i + 1)->fromLow;
      } else if (j - i >= 3) {
        ++report.nonManifoldEdges;
      }
      i = j;
    }
  }
}

}  // namespace core::surface
