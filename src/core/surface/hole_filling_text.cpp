/*
 * Puts the counters of a finished filling into words. The text starts with the outcome, takes a
 * clause for each kind of hole or piece left open, then a sentence on unfaired patches, and last a
 * line on the triangles dropped in the repair. Counters at zero add nothing.
 */
#include <string>

#include "core/surface/hole_filling.h"

namespace core::surface {
namespace {

std::string count(std::size_t value, const char* one, const char* many) {
  return std::to_string(value) + " " + (value == 1 ? one : many);
}

}  // namespace

std::string filledSurfaceText(const FilledSurface& s) {
  if (s.filledHoles + s.holesLeftOpen + s.holesNotFillable + s.loosePiecesLeftOpen == 0)
    return "No holes: the surface is closed.";
  // The early return above leaves at least one of the four counts above zero, so "No hole filled"
  // is followed by one or more clauses saying what stayed open.
  std::string text = s.filledHoles == 0
                         ? std::string("No hole filled")
                         : "Filled " + count(s.filledHoles, "hole", "holes") + " with " +
                               count(s.addedTriangles, "triangle", "triangles");
  if (s.holesLeftOpen > 0)
    text += "; " + count(s.holesLeftOpen, "larger hole", "larger holes") + " left open";
  if (s.holesNotFillable > 0)
    text += "; " + count(s.holesNotFillable, "hole", "holes") + " could not be filled";
  if (s.loosePiecesLeftOpen > 0)
    text += "; " + count(s.loosePiecesLeftOpen, "loose piece", "loose pieces") + " left open";
  text += ".";
  if (s.patchesLeftUnfaired > 0)
    text += " " + count(s.patchesLeftUnfaired, "patch stays", "patches stay") +
            " flat, not bent to follow the surface.";
  std::string dropped;
  auto add = [&](std::size_t n, const char* what) {
    if (n == 0) return;
    if (!dropped.empty()) dropped += ", ";
    dropped += std::to_string(n) + " " + what;
  };
  add(s.droppedDuplicateTriangles, "duplicate");
  add(s.droppedNonManifoldTriangles, "non-manifold");
  add(s.droppedDegenerateTriangles, "degenerate");
  if (!dropped.empty()) {
    const std::size_t all =
        s.droppedDuplicateTriangles + s.droppedNonManifoldTriangles + s.droppedDegenerateTriangles;
    // Only the last comma turns into "and": counts of 2, 1 and 3 read "2 duplicate, 1 non-manifold
    // and 3 degenerate triangles". A single entry has no comma and stays as it is.
    const auto last = dropped.rfind(", ");
    if (last != std::string::npos) dropped.replace(last, 2, " and ");
    text += "\nDropped " + dropped + (all == 1 ? " triangle" : " triangles") + " first.";
  }
  return text;
}

}  // namespace core::surface
