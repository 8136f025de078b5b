/*
 * Turns a cloud's attributes and coordinate shift into short texts for messages.
 */
#include "core/pipeline/attribute_text.h"

#include <cstdio>

namespace core::pipeline {

std::string attributesText(const PointAttributes& attributes,
                           std::optional<io::SaveFormat> format) {
  // An empty optional equals no format, so without one both flags are false and nothing is
  // filtered out.
  const bool geometryOnly = format == io::SaveFormat::Stl;
  const bool coloursOnly = format == io::SaveFormat::Obj;
  std::string text;
  auto add = [&](bool present, const char* name) {
    if (!present) return;
    text += (text.empty() ? "" : ", ") + std::string(name);
  };
  add(!geometryOnly && attributes.hasColours(), "colour");
  add(!geometryOnly && !coloursOnly && attributes.hasIntensities(), "intensity");
  add(!geometryOnly && !coloursOnly && attributes.hasNormals(), "normals");
  return text.empty() ? "none" : text;
}

std::string shiftText(const PointAttributes& attributes) {
  if (!attributes.hasShift()) return {};
  char text[96];
  // Ten significant digits print 5400000 in full, where the default six would give 5.4e+06. Three
  // such numbers with their punctuation stay well below 96 characters.
  std::snprintf(text, sizeof text, "(%.10g, %.10g, %.10g)", attributes.offset.x(),
                attributes.offset.y(), attributes.offset.z());
  return text;
}

}  // namespace core::pipeline
