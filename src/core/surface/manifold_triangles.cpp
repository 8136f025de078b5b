#include "core/surface/manifold_triangles.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "core/error.h"
#include "core/memory.h"

namespace core::surface {
namespace {

constexpr std::uint32_t kFree = 0xffffffffu;

// Entries filed under a vertex, in a slice of one array sized by a count
// beforehand: the few entries of a vertex are found by a short scan.
template <typename Entry>
class FiledByVertex {
 public:
  explicit FiledByVertex(std::vector<std::uint32_t> counts) : start_(std::move(counts)) {
    start_.insert(start_.begin(), 0);
    std::partial_sum(start_.begin(), start_.end(), start_.begin());
    reserveBacked(entries_, start_.back());
    entries_.resize(start_.back());
  }
  // The entry under `vertex` that `same` accepts, else a free one.
  template <typename Same>
  Entry& find(std::uint32_t vertex, const Same& same) {
    Entry* at = entries_.data() + start_[vertex];
    Entry* end = entries_.data() + start_[vertex + 1];
    for (; at < end - 1 && !at->free() && !same(*at); ++at) {
    }
    return *at;
  }

 private:
  std::vector<std::uint32_t> start_;
  std::vector<Entry> entries_;
};

// An edge filed under its lower vertex, with the triangles kept on it.
struct EdgeEntry {
  std::uint32_t high = kFree;
  std::uint32_t triangles = 0;
  bool free() const { return high == kFree; }
};

// A triangle filed under its lowest corner, by its two others in order.
struct CornerEntry {
  std::uint32_t middle = kFree, highest = kFree;
  bool free() const { return middle == kFree; }
};

}  // namespace

ManifoldTriangles manifoldTriangles(const std::vector<pcl::Vertices>& polygons,
                                    std::size_t vertexCount, const Progress& progress) {
  if (vertexCount >= kFree) throw Error(Error::Kind::Input, "The mesh has too many points.");
  ManifoldTriangles result;
  std::vector<Triangle> candidates;
  std::size_t corners = 0;
  for (const auto& polygon : polygons) corners += polygon.vertices.size();
  reserveBacked(candidates, corners / 3 + 1);
  for (const auto& polygon : polygons) {
    const auto& v = polygon.vertices;
    for (const auto index : v)
      if (index < 0 || static_cast<std::size_t>(index) >= vertexCount)
        throw Error(Error::Kind::Input, "A face refers to point " + std::to_string(index) +
                                            ", but the mesh has only " +
                                            std::to_string(vertexCount) + " points.");
    if (v.size() < 3) {
      ++result.degenerate;
      continue;
    }
    result.splitFaces += v.size() > 3;
    for (std::size_t i = 1; i + 1 < v.size(); ++i)
      candidates.push_back({static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[i]),
                            static_cast<std::uint32_t>(v[i + 1])});
  }
  progress.report(0.2, "Repairing surface");
  progress.throwIfCancelled();

  // Room for every use of an edge under its lower vertex, and for every
  // triangle under its lowest corner.
  std::vector<std::uint32_t> edgeUses(vertexCount, 0), lowestCorners(vertexCount, 0);
  for (const Triangle& t : candidates) {
    for (int j = 0; j < 3; ++j) ++edgeUses[std::min(t[j], t[(j + 1) % 3])];
    ++lowestCorners[*std::min_element(t.begin(), t.end())];
  }
  FiledByVertex<EdgeEntry> edges(std::move(edgeUses));
  FiledByVertex<CornerEntry> seen(std::move(lowestCorners));
  progress.report(0.4, "Repairing surface");
  progress.throwIfCancelled();

  reserveBacked(result.triangles, candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i % 65536 == 65535) {
      progress.report(0.4 + 0.6 * i / candidates.size(), "Repairing surface");
      progress.throwIfCancelled();
    }
    const Triangle& t = candidates[i];
    if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) {
      ++result.degenerate;
      continue;
    }
    Triangle sorted = t;
    std::sort(sorted.begin(), sorted.end());
    CornerEntry& same = seen.find(sorted[0], [&](const CornerEntry& e) {
      return e.middle == sorted[1] && e.highest == sorted[2];
    });
    if (!same.free()) {
      ++result.duplicates;
      continue;
    }
    same = {sorted[1], sorted[2]};
    EdgeEntry* uses[3];
    bool full = false;
    for (int j = 0; j < 3; ++j) {
      const std::uint32_t a = std::min(t[j], t[(j + 1) % 3]), b = std::max(t[j], t[(j + 1) % 3]);
      uses[j] = &edges.find(a, [b](const EdgeEntry& e) { return e.high == b; });
      uses[j]->high = b;
      full |= uses[j]->triangles >= 2;
    }
    if (full) {
      ++result.nonManifold;
      continue;
    }
    for (EdgeEntry* use : uses) ++use->triangles;
    result.triangles.push_back(t);
  }
  progress.report(1.0, "Repairing surface");
  return result;
}

}  // namespace core::surface
