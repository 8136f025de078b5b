#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cloud.h"

namespace core {

// The per-point lists of PointAttributes as the steps hand them on: a check
// that they follow their cloud, and the attributes of points a step makes
// from others.

// Throws Error of kind Parameter when a per-point list that is not empty
// has another length than the cloud has points; `what` names the step.
void requireAttributesMatch(const PointAttributes& attributes, std::size_t points,
                            const char* what);

// `from` grown (or cut) to `count` points: each per-point list it has keeps
// its entries and gains zeros (NaN normals) for the rest; the frame stays.
PointAttributes attributesResized(const PointAttributes& from, std::size_t count);

// Sets point `at` of `to` (sized by attributesResized) to a blend of the
// points `sources` of `from` with the given weights (any scale, not all 0):
// colours and intensities are the weighted means, a normal the weighted
// mean turned back to unit length, the scan that of the heaviest source.
void blendAttributes(const PointAttributes& from, const std::uint32_t* sources,
                     const float* weights, std::size_t count, PointAttributes& to, std::size_t at);

}  // namespace core
