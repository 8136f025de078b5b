/*
 * Adds up a mesh report from batches of triangles. For each batch, add() files the counted edges
 * under their lower ends and lets countEdgeRuns join the faces into pieces and hand over the
 * border edges. What may continue in another batch is kept between calls in two union structures,
 * one over the shared triangles and one over the border vertices. finish() counts their groups and
 * adds the pieces that were whole within one batch.
 */
#include "core/tiles/merged_report.h"

#include <algorithm>

#include "core/surface/edge_uses.h"

namespace core::tiles {

MergedReport::MergedReport(std::size_t vertexCount, std::size_t sharedTriangles)
    : used_(vertexCount, false), sharedPieces_(sharedTriangles), sharedTriangles_(sharedTriangles) {
  // Shared triangles are counted once here, since they may come in several batches; add() counts
  // only a batch's own.
  report_.triangles = sharedTriangles;
}

// A vertex not met before becomes its own root. Parents are smaller than their children, so the
// walk ends.
std::uint32_t MergedReport::borderRoot(std::uint32_t v) {
  auto it = borderParent_.try_emplace(v, v).first;
  while (it->second != v) {
    v = it->second;
    it = borderParent_.find(v);
  }
  return v;
}

void MergedReport::add(const std::vector<TriangleIds>& own, const std::vector<TriangleIds>& shared,
                       const std::vector<std::uint32_t>& sharedIds,
                       const std::function<bool(std::uint32_t, std::uint32_t)>& counts,
                       std::uint32_t first, std::uint32_t span) {
  report_.triangles += own.size();
  const auto faceCount = static_cast<std::uint32_t>(own.size() + shared.size());
  // Faces are numbered with the batch's own first: with 10 own triangles, face 12 is shared[2].
  auto faceAt = [&](std::uint32_t f) -> const TriangleIds& {
    return f < own.size() ? own[f] : shared[f - own.size()];
  };
  for (std::uint32_t f = 0; f < faceCount; ++f)
    for (std::uint32_t v : faceAt(f)) used_[v] = true;

  // The vertices, numbered from 0 within the batch in their order: without
  // a span, the corners of every face with a counted edge.
  std::vector<std::uint32_t> ends;
  if (span == 0) {
    for (std::uint32_t f = 0; f < faceCount; ++f) {
      const TriangleIds& t = faceAt(f);
      for (int e = 0; e < 3; ++e)
        if (t[e] != t[(e + 1) % 3] && counts(t[e], t[(e + 1) % 3])) {
          // All three corners go in, not just the edge's ends, because the third corner is looked
          // up as well.
          ends.insert(ends.end(), t.begin(), t.end());
          break;
        }
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  }
  // Without a span the number is the place in the sorted list: among 7, 12 and 40, vertex 12 is 1.
  auto local = [&](std::uint32_t v) {
    return span > 0 ? v - first
                    : static_cast<std::uint32_t>(std::lower_bound(ends.begin(), ends.end(), v) -
                                                 ends.begin());
  };
  // A third corner below the span: the triangle's two lowest corners are
  // not both in the span, so its twin, if any, is counted in another batch.
  auto third = [&](std::uint32_t v) {
    return span > 0 && v < first ? surface::kNoCorner : local(v);
  };
  auto global = [&](std::uint32_t v) { return span > 0 ? v + first : ends[v]; };
  auto forEachEdge = [&](const auto& put) {
    for (std::uint32_t f = 0; f < faceCount; ++f) {
      const TriangleIds& t = faceAt(f);
      for (int e = 0; e < 3; ++e) {
        const std::uint32_t a = t[e], b = t[(e + 1) % 3];
        if (a == b || !counts(a, b)) continue;
        // An edge is filed under its lower end whichever way it runs; the flag la < lb keeps the
        // direction.
        const std::uint32_t la = local(a), lb = local(b);
        put(std::min(la, lb),
            surface::EdgeUse{std::max(la, lb), third(t[(e + 2) % 3]), f, la < lb});
      }
    }
  };
  std::vector<std::uint32_t> start;
  std::vector<surface::EdgeUse> uses;
  fileEdgeUses(span > 0 ? span : ends.size(), forEachEdge, start, uses);
  Groups pieces(faceCount);
  countEdgeRuns(
      uses, start, report_, [&](std::uint32_t a, std::uint32_t b) { pieces.join(a, b); },
      [&](std::uint32_t low, std::uint32_t high) {
        // Back to the mesh's own vertex numbers, as the borders outlive the batch and its
        // numbering.
        const std::uint32_t a = borderRoot(global(low)), b = borderRoot(global(high));
        // The smaller root becomes the parent, which borderRoot relies on.
        if (a != b) borderParent_[std::max(a, b)] = std::min(a, b);
        borderEnds_.push_back(global(low));
      });

  // A piece with a shared triangle may go on in another batch: it is known
  // by its shared triangles. One without is whole here.
  const auto ownCount = static_cast<std::uint32_t>(own.size());
  // Looked up by a piece's root face; -1 means no shared triangle, and 64 bits hold it beside
  // every id.
  std::vector<std::int64_t> sharedOfPiece(faceCount, -1);
  for (std::uint32_t f = ownCount; f < faceCount; ++f) {
    // The first shared triangle met stands for the piece and later ones are joined to it: 2 and 5
    // here, then 5 and 9 in another batch, make one piece.
    std::int64_t& known = sharedOfPiece[pieces.root(f)];
    const std::uint32_t id = sharedIds[f - ownCount];
    if (known < 0)
      known = id;
    else
      sharedPieces_.join(static_cast<std::uint32_t>(known), id);
  }
  for (std::uint32_t f = 0; f < ownCount; ++f)
    if (pieces.root(f) == f && sharedOfPiece[f] < 0) ++piecesOfTheirOwn_;
}

surface::MeshReport MergedReport::finish() {
  surface::MeshReport report = report_;
  report.unusedPoints = static_cast<std::size_t>(std::count(used_.begin(), used_.end(), false));
  report.pieces = piecesOfTheirOwn_;
  for (std::uint32_t f = 0; f < sharedTriangles_; ++f) report.pieces += sharedPieces_.root(f) == f;
  report.borderEdges = borderEnds_.size();
  std::unordered_map<std::uint32_t, std::size_t> edgesOfBorder;
  for (std::uint32_t v : borderEnds_) {
    std::size_t& count = edgesOfBorder[borderRoot(v)];
    // Tested before the count goes up below, so only a border's first edge adds a border.
    report.borders += count == 0;
    report.largestBorderEdges = std::max(report.largestBorderEdges, ++count);
  }
  return report;
}

}  // namespace core::tiles
