#pragma once

#include "core/io/block_input.h"
#include "core/io/opened_file.h"

namespace core::io {

// Reads an uncompressed LAS file (versions 1.0 to 1.4, point data formats 0
// to 10): the positions (scaled integers, X * scale + offset in double), the
// intensity of every point, and the colour where the format has one (2, 3,
// 5, 7, 8 and 10; 16-bit, taken as 8-bit when no value is above 255).
// Records longer than their format's (extra bytes) are passed over; with
// LAS 1.4 the 64-bit point count counts when the older one is 0. The
// header's offsets, rounded, become the cloud's shift unless the points lie
// far from them. Every claim of the header (its size, where the points
// begin, how many there are and how long each is) is checked against the
// size of the file before anything is allocated. A compressed (LAZ) file is
// refused with an Error of kind Input that says so.
OpenedFile readLasCloud(ByteSource& source, const Progress& progress = {});

// The message for a compressed LAZ file, shared with the check by extension.
extern const char* const kLazRefusal;

}  // namespace core::io
