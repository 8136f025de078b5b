#pragma once

#include <pcl/Vertices.h>

#include <cstdint>
#include <vector>

#include "core/io/opened_file.h"
#include "core/io/scan_attributes.h"

namespace core::io {

// Collects the vertices and faces of a mesh file and turns them into an
// OpenedFile: non-finite vertices leave the cloud, and the faces that use
// them leave the model.
class ModelBuilder {
 public:
  static constexpr std::size_t kMaxVertices = 0x7fffffff;

  // Records the next vertex of the file.
  void addVertex(float x, float y, float z) { vertices_.emplace_back(x, y, z); }
  std::size_t vertexCount() const { return vertices_.size(); }
  Cloud::VectorType& vertices() { return vertices_; }
  // A face of indices into the vertices, checked by the caller: at most
  // kMaxVertices vertices can be indexed.
  void addFace(pcl::Vertices&& face) { faces_.push_back(std::move(face)); }
  std::vector<pcl::Vertices>& faces() { return faces_; }

  // The colour of each vertex, when the file gives one to every vertex
  // (else they are dropped at the end: nothing is invented).
  ColourList& colours() { return colours_; }

  OpenedFile finish(std::size_t mergedPoints = 0);

 private:
  ColourList colours_{ColourRange::UnitOrBytes};
  Cloud::VectorType vertices_;
  std::vector<pcl::Vertices> faces_;
};

}  // namespace core::io
