#include "core/surface/consistent_winding.h"

#include <algorithm>
#include <numeric>

#include "core/groups.h"
#include "core/memory.h"

namespace core::surface {
namespace {

constexpr std::uint32_t kNone = 0xffffffffu;
constexpr std::size_t kCheckEvery = 65536;

// For every side (triangle * 3 + j, the edge from corner j to corner j + 1):
// the side of the other triangle on that edge, or kNone.
std::vector<std::uint32_t> facingSides(const std::vector<Triangle>& triangles,
                                       std::size_t vertexCount, const Progress& progress) {
  // Sides filed under their edge's lower vertex (a counting sort).
  std::vector<std::uint32_t> start(vertexCount + 1, 0);
  for (const Triangle& t : triangles)
    for (int j = 0; j < 3; ++j) ++start[std::min(t[j], t[(j + 1) % 3]) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> filed(start.back());
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (std::uint32_t s = 0; s < 3 * triangles.size(); ++s) {
      const Triangle& t = triangles[s / 3];
      filed[next[std::min(t[s % 3], t[(s % 3 + 1) % 3])]++] = s;
    }
  }
  progress.throwIfCancelled();
  auto high = [&](std::uint32_t s) {
    const Triangle& t = triangles[s / 3];
    return std::max(t[s % 3], t[(s % 3 + 1) % 3]);
  };
  std::vector<std::uint32_t> facing(3 * triangles.size(), kNone);
  for (std::size_t v = 0; v < vertexCount; ++v) {
    if (v % kCheckEvery == 0) progress.throwIfCancelled();
    for (std::uint32_t i = start[v]; i < start[v + 1]; ++i)
      for (std::uint32_t k = i + 1; k < start[v + 1]; ++k)
        if (high(filed[i]) == high(filed[k])) {
          facing[filed[i]] = filed[k];
          facing[filed[k]] = filed[i];
        }
  }
  return facing;
}

}  // namespace

ConsistentWinding windConsistently(std::vector<Triangle>& triangles, std::size_t vertexCount,
                                   const Progress& progress) {
  ConsistentWinding result;
  std::vector<std::uint32_t> facing = facingSides(triangles, vertexCount, progress);
  progress.report(0.3, "Repairing surface");

  // Breadth first from each piece's first triangle: a neighbour that walks
  // the shared edge the same way is turned, unless it was reached already,
  // and then the edge is a seam.
  std::vector<char> reached(triangles.size(), 0);
  std::vector<std::uint32_t> queue;
  for (std::uint32_t first = 0; first < triangles.size(); ++first) {
    if (first % kCheckEvery == 0) {
      progress.report(0.3 + 0.3 * first / triangles.size(), "Repairing surface");
      progress.throwIfCancelled();
    }
    if (reached[first]) continue;
    reached[first] = 1;
    queue.assign(1, first);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t t = queue[q];
      for (std::uint32_t j = 0; j < 3; ++j) {
        const std::uint32_t side = facing[3 * t + j];
        if (side == kNone) continue;
        const std::uint32_t u = side / 3;
        const bool same = triangles[u][side % 3] == triangles[t][j];  // both sides start alike
        if (!reached[u]) {
          reached[u] = 1;
          queue.push_back(u);
          if (same) {  // turn u round: corners 1 and 2 swap, and so do its sides
            Triangle& w = triangles[u];
            std::swap(w[1], w[2]);
            const std::uint32_t b = 3 * u;
            // Old sides 0 (0-1), 1 (1-2), 2 (2-0) become 2 (0-1 now 2-0),
            // 1 (1-2 now 2-1) and 0 (2-0 now 0-2).
            std::swap(facing[b], facing[b + 2]);
            for (std::uint32_t k = 0; k < 3; ++k)
              if (facing[b + k] != kNone) facing[facing[b + k]] = b + k;
            ++result.turned;
          }
        } else if (same) {
          facing[3 * t + j] = kNone;
          facing[side] = kNone;
          ++result.seams;
        }
      }
    }
  }
  progress.report(0.6, "Repairing surface");
  progress.throwIfCancelled();

  // Corners of triangles that share an edge at a point belong to one fan.
  Groups fans(3 * triangles.size());
  for (std::uint32_t s = 0; s < 3 * triangles.size(); ++s) {
    if (s % kCheckEvery == 0) progress.throwIfCancelled();
    const std::uint32_t other = facing[s];
    if (other == kNone || other < s) continue;
    // Side s runs from corner s % 3 to the next; the facing side runs the
    // other way, so its start is s's end and its end s's start.
    const std::uint32_t t = s / 3, j = s % 3, u = other / 3, k = other % 3;
    fans.join(3 * t + j, 3 * u + (k + 1) % 3);
    fans.join(3 * t + (j + 1) % 3, 3 * u + k);
  }
  progress.report(0.8, "Repairing surface");

  // The first fan around a point keeps it; every further one gets a copy.
  reserveBacked(result.origin, vertexCount);
  result.origin.resize(vertexCount);
  std::iota(result.origin.begin(), result.origin.end(), 0u);
  std::vector<std::uint32_t> firstFan(vertexCount, kNone);
  std::vector<std::uint32_t> copyOfFan(3 * triangles.size(), kNone);
  for (std::uint32_t c = 0; c < 3 * triangles.size(); ++c) {
    if (c % kCheckEvery == 0) progress.throwIfCancelled();
    std::uint32_t& v = triangles[c / 3][c % 3];
    const std::uint32_t fan = fans.root(c);
    if (firstFan[v] == kNone) firstFan[v] = fan;
    if (firstFan[v] == fan) continue;
    if (copyOfFan[fan] == kNone) {
      copyOfFan[fan] = static_cast<std::uint32_t>(result.origin.size());
      result.origin.push_back(v);
      ++result.copies;
    }
    v = copyOfFan[fan];
  }
  progress.report(1.0, "Repairing surface");
  return result;
}

}  // namespace core::surface
