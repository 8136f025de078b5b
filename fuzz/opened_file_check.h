#pragma once

#include <cstdlib>

#include "core/io/opened_file.h"

// What every successful read must give, whatever the bytes were: a crash
// here is a fault the fuzzer has found.
inline void checkOpenedFile(const core::io::OpenedFile& read) {
  auto require = [](bool ok) {
    if (!ok) std::abort();
  };
  require(read.cloud != nullptr);
  const core::Cloud& cloud = *read.cloud;
  require(cloud.width == cloud.points.size() && cloud.height == 1);
  require(read.pointsInFile == cloud.size() + read.droppedPoints + read.mergedPoints);
  for (const auto& p : cloud.points) require(core::isFinitePoint(p));
  // Every per-point attribute is absent or follows the cloud.
  const core::PointAttributes& a = read.attributes;
  auto follows = [&](std::size_t n) { return n == 0 || n == cloud.size(); };
  require(follows(a.colours.size()) && follows(a.intensities.size()));
  require(!a.normals || a.normals->size() == cloud.size());
  require(follows(a.scanOfPoint.size()));
  for (auto scan : a.scanOfPoint) require(scan < a.scanners.size());
  require(a.offset.allFinite());
  require(read.missingReturns <= read.droppedPoints);
  if (!read.modelVertices) {
    require(read.modelFaces.empty());
    return;
  }
  require(read.modelVertices->size() == cloud.size());
  for (const auto& face : read.modelFaces) {
    require(face.vertices.size() >= 3);
    for (auto index : face.vertices)
      require(index >= 0 && static_cast<std::size_t>(index) < cloud.size());
  }
}
