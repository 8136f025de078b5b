/*
 * Measures the state of a mesh without changing it. The faces are first checked and flattened into
 * one corner array, from which the uses of each edge are filed under its lower vertex. One pass
 * over the runs of equal edges then fills the report, joins faces into pieces and joins the
 * vertices of border edges into borders. Pieces and borders are counted only after that pass, when
 * the groups are final.
 */
#include "core/surface/mesh_report.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>

#include "core/error.h"
#include "core/groups.h"
#include "core/memory.h"
#include "core/surface/edge_uses.h"

namespace core::surface {
namespace {

// Faces that are not triangles, compared corner by corner.
std::size_t duplicateOtherFaces(const std::vector<pcl::Vertices>& polygons) {
  std::vector<std::vector<pcl::index_t>> faces;
  for (const auto& polygon : polygons) {
    if (polygon.vertices.size() == 3) continue;
    faces.emplace_back(polygon.vertices.begin(), polygon.vertices.end());
    std::sort(faces.back().begin(), faces.back().end());
  }
  // The corners of each face are sorted first, so copies match whatever corner they start at or
  // way they turn; sorting the faces then makes copies neighbours.
  std::sort(faces.begin(), faces.end());
  std::size_t duplicates = 0;
  // Each copy after the first counts: three equal faces add 2.
  for (std::size_t i = 1; i < faces.size(); ++i) duplicates += faces[i] == faces[i - 1];
  return duplicates;
}

}  // namespace

MeshReport reportMesh(const std::vector<pcl::Vertices>& polygons, std::size_t vertexCount,
                      const Progress& progress) {
  // The corners of all faces in one flat array, checked on the way.
  std::vector<std::uint32_t> firstCorner(polygons.size() + 1, 0);
  std::size_t cornerCount = 0;
  for (std::size_t f = 0; f < polygons.size(); ++f) {
    cornerCount += polygons[f].vertices.size();
    firstCorner[f + 1] = static_cast<std::uint32_t>(cornerCount);
  }
  // The running total is a size_t and never falls, so this one check on its final value covers the
  // narrowed offsets in firstCorner before any of them is read.
  if (vertexCount >= kNoCorner || cornerCount >= kNoCorner)
    throw Error(Error::Kind::Input, "The mesh is too large to report on.");
  MeshReport report;
  report.triangles = polygons.size();
  std::vector<std::uint32_t> corners;
  reserveBacked(corners, firstCorner.back());
  std::vector<char> used(vertexCount, 0);
  bool others = false;
  for (const auto& polygon : polygons) {
    others |= polygon.vertices.size() != 3;
    for (const auto v : polygon.vertices) {
      if (v < 0 || static_cast<std::size_t>(v) >= vertexCount)
        throw Error(Error::Kind::Input, "A face refers to point " + std::to_string(v) +
                                            ", but the mesh has only " +
                                            std::to_string(vertexCount) + " points.");
      used[v] = 1;
      corners.push_back(static_cast<std::uint32_t>(v));
    }
  }
  report.unusedPoints = static_cast<std::size_t>(std::count(used.begin(), used.end(), 0));
  progress.report(0.2, "Checking the mesh");
  progress.throwIfCancelled();

  // Every use of an edge, filed under its lower vertex (a counting sort).
  auto forEachEdge = [&](const auto& put) {
    for (std::uint32_t f = 0; f < polygons.size(); ++f) {
      const std::uint32_t* c = corners.data() + firstCorner[f];
      const std::uint32_t size = firstCorner[f + 1] - firstCorner[f];
      for (std::uint32_t j = 0; j < size; ++j) {
        const std::uint32_t a = c[j], b = c[j + 1 == size ? 0 : j + 1];
        if (a == b) continue;
        // In a triangle the corner before c[j] is the one off the edge: for j = 0 the edge is c[0]
        // to c[1] and the opposite corner c[2]. Larger faces have no single such corner.
        const std::uint32_t opposite = size == 3 ? c[j == 0 ? 2 : j - 1] : kNoCorner;
        // The last field keeps the direction in which the face runs along the edge, which the
        // ordering by min and max would otherwise lose.
        put(std::min(a, b), EdgeUse{std::max(a, b), opposite, f, a < b});
      }
    }
  };
  std::vector<std::uint32_t> start;
  std::vector<EdgeUse> uses;
  fileEdgeUses(vertexCount, forEachEdge, start, uses);
  progress.report(0.6, "Checking the mesh");
  progress.throwIfCancelled();

  // Runs of the same edge: its users join one piece.
  Groups pieces(polygons.size());
  // Indexed by vertex, while pieces is indexed by face.
  Groups borders(vertexCount);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> borderEdges;
  countEdgeRuns(
      uses, start, report, [&](std::uint32_t a, std::uint32_t b) { pieces.join(a, b); },
      [&](std::uint32_t low, std::uint32_t high) {
        borders.join(low, high);
        borderEdges.emplace_back(low, high);
      });
  progress.report(0.9, "Checking the mesh");
  progress.throwIfCancelled();

  report.borderEdges = borderEdges.size();
  std::vector<std::uint32_t> edgesOfBorder(vertexCount, 0);  // by the border's root vertex
  for (const auto& edge : borderEdges) {
    // The first edge met under a root counts a new border, and each further one only lengthens it:
    // a hole of four edges adds 1 to borders and takes its count to 4. Holes that touch at a
    // vertex share a root and count as one border.
    std::uint32_t& count = edgesOfBorder[borders.root(edge.first)];
    report.borders += count == 0;
    report.largestBorderEdges = std::max<std::size_t>(report.largestBorderEdges, ++count);
  }
  // Each group has one face that is its own root, so counting those counts the pieces.
  for (std::uint32_t f = 0; f < polygons.size(); ++f) report.pieces += pieces.root(f) == f;
  // Adds to the count already in the report; the helper skips faces of three corners, so it counts
  // no triangle.
  if (others) report.duplicateTriangles += duplicateOtherFaces(polygons);
  progress.report(1.0, "Checking the mesh");
  return report;
}

}  // namespace core::surface
