#pragma once

#include <pcl/Vertices.h>

#include <cstddef>
#include <vector>

#include "core/job.h"

namespace core::surface {

// What a user needs to judge a reconstructed surface, counted from its faces
// alone. An edge is an unordered pair of vertices that follow each other
// around a face.
struct MeshReport {
  std::size_t triangles = 0;           // faces, whatever their number of corners
  std::size_t borderEdges = 0;         // edges that only one face uses
  std::size_t borders = 0;             // connected groups of border edges (see reportMesh)
  std::size_t largestBorderEdges = 0;  // border edges of the largest border
  std::size_t nonManifoldEdges = 0;    // edges that three or more faces use
  // Edges of two faces that walk them the same way: the faces disagree on
  // which side is out.
  std::size_t inconsistentEdges = 0;
  std::size_t pieces = 0;              // groups of faces joined through shared edges
  // Faces with the same corners as another face, in any order: k equal
  // faces count k - 1.
  std::size_t duplicateTriangles = 0;
  std::size_t unusedPoints = 0;  // vertices that no face uses
};

// Counts the report of the faces over vertices 0 .. vertexCount - 1.
// Border edges that share a vertex belong to the same border, so two holes
// that touch at one vertex count as one border: a walk around the border
// passes through that vertex from one hole into the other. Faces that touch
// only at a vertex are separate pieces. A face edge from a vertex to itself
// (a degenerate face) is no edge, and a triangle with a repeated corner is
// never counted as a duplicate. Throws Error of kind Input when a face
// refers to a vertex that does not exist, Cancelled on a cancel.
MeshReport reportMesh(const std::vector<pcl::Vertices>& polygons, std::size_t vertexCount,
                      const Progress& progress = {});

}  // namespace core::surface
