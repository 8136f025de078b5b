/*
 * Refuses clouds with non-finite coordinates and gathers the attributes of chosen points.
 */
#include "core/cloud.h"

#include <string>

#include "core/error.h"

namespace core {

void requireFinitePoints(const Cloud& cloud, const char* what) {
  for (const auto& p : cloud.points)
    if (!isFinitePoint(p))
      throw Error(Error::Kind::Parameter,
                  std::string("The cloud has points with undefined or infinite coordinates; ") +
                      what + " cannot use them. Open the file again to leave them out.");
}

PointAttributes PointAttributes::select(const std::vector<int>& indices) const {
  PointAttributes out;
  out.scanners = scanners;
  out.offset = offset;
  auto pick = [&](const auto& from, auto& to) {
    if (from.empty()) return;
    to.reserve(indices.size());
    // Indices may repeat and are not range-checked: 4, 4, 1 gives the entries 4, 4 and 1, in line
    // with a cloud picked by the same indices.
    for (int i : indices) to.push_back(from[static_cast<std::size_t>(i)]);
  };
  pick(colours, out.colours);
  pick(intensities, out.intensities);
  pick(scanOfPoint, out.scanOfPoint);
  if (hasNormals()) {
    out.normals.reset(new NormalCloud);
    pick(normals->points, out.normals->points);
    // Filling the points vector directly leaves width and height behind, so they are set here.
    out.normals->width = static_cast<std::uint32_t>(out.normals->points.size());
    out.normals->height = 1;
  }
  return out;
}

}  // namespace core
