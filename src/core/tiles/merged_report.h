#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/groups.h"
#include "core/surface/mesh_report.h"
#include "core/tiles/tile_files.h"

namespace core::tiles {

// The report of a surface too large to hold at once (see
// core::surface::reportMesh), counted from batches of its triangles. Each
// edge is counted in the one batch that holds every face using it. The
// triangles along the seams ("shared": numbered 0 .. shared - 1) may appear
// in several batches; the pieces of different batches meet through them.
class MergedReport {
 public:
  MergedReport(std::size_t vertexCount, std::size_t sharedTriangles);

  // A batch: triangles of its own, which no other batch holds, and shared
  // ones with their numbers. Counts the edges for which counts(a, b) holds;
  // the caller sees to it that the batch holds every use of such an edge
  // and that no other batch counts it. With `span` above 0, the ends of
  // the counted edges lie in first .. first + span - 1.
  void add(const std::vector<TriangleIds>& own, const std::vector<TriangleIds>& shared,
           const std::vector<std::uint32_t>& sharedIds,
           const std::function<bool(std::uint32_t, std::uint32_t)>& counts, std::uint32_t first = 0,
           std::uint32_t span = 0);

  surface::MeshReport finish();

 private:
  std::uint32_t borderRoot(std::uint32_t v);

  surface::MeshReport report_;
  std::vector<bool> used_;
  Groups sharedPieces_;
  std::size_t sharedTriangles_;
  std::size_t piecesOfTheirOwn_ = 0;  // pieces without a shared triangle
  std::unordered_map<std::uint32_t, std::uint32_t> borderParent_;
  std::vector<std::uint32_t> borderEnds_;  // the lower end of each border edge
};

}  // namespace core::tiles
