/*
 * Moves the collected vertices, colours and faces out into an OpenedFile, so finish() is meant to
 * be called once per builder. If all vertices are finite they are swapped in as they are;
 * otherwise they are compacted and the faces renumbered to match.
 */
#include "core/io/model_builder.h"

#include <algorithm>

#include "core/memory.h"

namespace core::io {

OpenedFile ModelBuilder::finish(std::size_t mergedPoints) {
  OpenedFile result;
  result.mergedPoints = mergedPoints;
  result.cloud.reset(new Cloud);
  Cloud& cloud = *result.cloud;
  const std::size_t n = vertices_.size();
  std::vector<Rgb>& colours = colours_.colours();
  const bool coloured = n > 0 && colours.size() == n;
  const bool allFinite = std::all_of(vertices_.begin(), vertices_.end(), isFinitePoint);
  if (allFinite) {
    cloud.points.swap(vertices_);
    if (coloured) result.attributes.colours.swap(colours);
  } else {
    // Maps old indices to new ones, -1 for a dropped vertex. If vertex 1 of four is dropped the
    // map is 0, -1, 1, 2: face (0, 2, 3) becomes (0, 1, 2), and face (0, 1, 2) goes.
    std::vector<pcl::index_t> newIndex(n, -1);
    cloud.points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!isFinitePoint(vertices_[i])) continue;
      newIndex[i] = static_cast<pcl::index_t>(cloud.points.size());
      cloud.points.push_back(vertices_[i]);
      if (coloured) result.attributes.colours.push_back(colours[i]);
    }
    Cloud::VectorType().swap(vertices_);
    auto kept = faces_.begin();
    for (auto& face : faces_) {
      bool usable = true;
      for (auto& index : face.vertices) {
        index = newIndex[index];
        usable &= index >= 0;
      }
      if (!usable) continue;
      // Skips moving a face onto itself, which could empty its index list.
      if (&*kept != &face) *kept = std::move(face);
      ++kept;
    }
    result.droppedFaces = static_cast<std::size_t>(faces_.end() - kept);
    faces_.erase(kept, faces_.end());
  }
  cloud.width = static_cast<std::uint32_t>(cloud.points.size());
  cloud.height = 1;
  cloud.is_dense = true;
  result.droppedPoints = n - cloud.points.size();
  result.pointsInFile = n + mergedPoints;
  result.modelVertices.reset(new Cloud);
  reserveBacked(result.modelVertices->points, cloud.points.size());
  copyCloud(cloud, *result.modelVertices);
  result.modelFaces = std::move(faces_);
  result.hasModel = !result.modelFaces.empty();
  return result;
}

}  // namespace core::io
