#pragma once

#include <string>

#include "core/surface/mesh_report.h"

namespace core::surface {

// The report as one JSON object with the keys triangles, border_edges,
// borders, largest_border_edges, non_manifold_edges, inconsistent_edges, pieces,
// duplicate_triangles, unused_points, point_spacing and search_radius; a
// spacing or radius that is not a finite number greater than 0 is null.
// Numbers never depend on the locale.
std::string meshReportJson(const MeshReport& report, double pointSpacing, double searchRadius);

// The report in a few lines of plain text, each ending in a newline, for the
// window and for standard error.
std::string meshReportText(const MeshReport& report, double pointSpacing, double searchRadius);

}  // namespace core::surface
