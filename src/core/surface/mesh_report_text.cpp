/*
 * Turns the counts of a finished report, plus two lengths, into either JSON for programs or
 * sentences for people. Both forms share one test of whether a length is usable and one number
 * formatter, but JSON keeps full precision while the text rounds to four significant digits.
 * Nothing is counted here and no state is kept between calls.
 */
#include "core/surface/mesh_report_text.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace core::surface {
namespace {

bool known(double value) {
  return std::isfinite(value) && value > 0;
}

// Locale-free: the window runs under the user's locale, whose decimal
// separator may be a comma.
std::string number(double value, int digits) {
  char text[32];
  // With digits above 0 these are significant digits, not decimals: 0.0123456 at 4 gives 0.01235.
  // With 0 it is the shortest form that reads back as the same double, at most 24 characters, so
  // the buffer suffices.
  const auto end =
      digits > 0
          ? std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits).ptr
          : std::to_chars(text, text + sizeof text, value).ptr;
  // to_chars writes no terminating null, so the end pointer must bound the string.
  return std::string(text, end);
}

// Zero takes the plural: "0 pieces", "1 piece", "2 pieces".
std::string count(std::size_t value, const char* one, const char* many) {
  return std::to_string(value) + " " + (value == 1 ? one : many);
}

}  // namespace

std::string meshReportJson(const MeshReport& report, double pointSpacing, double searchRadius) {
  const std::pair<const char*, std::size_t> counts[] = {
      {"triangles", report.triangles},
      {"border_edges", report.borderEdges},
      {"borders", report.borders},
      {"largest_border_edges", report.largestBorderEdges},
      {"non_manifold_edges", report.nonManifoldEdges},
      {"inconsistent_edges", report.inconsistentEdges},
      {"pieces", report.pieces},
      {"duplicate_triangles", report.duplicateTriangles},
      {"unused_points", report.unusedPoints},
  };
  std::string json = "{\n";
  // Every count can end in a comma because the two lengths always follow, even as null.
  for (const auto& [key, value] : counts)
    json += std::string("  \"") + key + "\": " + std::to_string(value) + ",\n";
  auto real = [](double value) { return known(value) ? number(value, 0) : std::string("null"); };
  json += "  \"point_spacing\": " + real(pointSpacing) + ",\n";
  json += "  \"search_radius\": " + real(searchRadius) + "\n}\n";
  return json;
}

std::string meshReportText(const MeshReport& report, double pointSpacing, double searchRadius) {
  std::string text = count(report.triangles, "triangle", "triangles") + " in " +
                     count(report.pieces, "piece", "pieces") + "; " +
                     count(report.unusedPoints, "point", "points") + " unused.\n";
  // A report without triangles has no borders either, but gets neither sentence rather than being
  // called closed.
  if (report.borders == 0 && report.triangles > 0)
    text += "No borders: the surface is closed.\n";
  else if (report.borders > 0)
    text += count(report.borders, "border", "borders") + " (holes and outer edges), " +
            count(report.borderEdges, "edge", "edges") + " in all, the largest " +
            count(report.largestBorderEdges, "edge", "edges") + ".\n";
  text += count(report.nonManifoldEdges, "non-manifold edge", "non-manifold edges") + ", " +
          count(report.inconsistentEdges, "inconsistent edge", "inconsistent edges") + ", " +
          count(report.duplicateTriangles, "duplicate triangle", "duplicate triangles") + ".\n";
  // One usable length is enough for the line, with the other shown as unknown.
  if (known(pointSpacing) || known(searchRadius))
    text += "Point spacing " + (known(pointSpacing) ? number(pointSpacing, 4) : "unknown") +
            ", search radius " + (known(searchRadius) ? number(searchRadius, 4) : "unknown") +
            ".\n";
  return text;
}

}  // namespace core::surface
