#pragma once

#include <optional>
#include <string>

#include "core/cloud.h"
#include "core/io/file_formats.h"

namespace core::pipeline {

// The attributes a cloud or surface carries, as words for a message:
// "colour, intensity, normals", or "none". With a format, only those that
// format writes (OBJ colours alone, STL none).
std::string attributesText(const PointAttributes& attributes,
                           std::optional<io::SaveFormat> format = std::nullopt);
// The shift taken off the coordinates, "(512000, 5400000, 0)", or empty.
std::string shiftText(const PointAttributes& attributes);

}  // namespace core::pipeline
