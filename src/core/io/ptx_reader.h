#pragma once

#include "core/io/block_input.h"
#include "core/io/opened_file.h"

namespace core::io {

// Reads a PTX file: one or more scans, each a header (columns, rows, the
// scanner's position, its three axes, a 4x4 transform) and columns * rows
// lines "x y z intensity [r g b]". Each scan's points are moved into the
// common frame by its transform, row vectors times the matrix (the
// translation in the last row), in double precision and shifted when far.
// The scanner of each scan is its origin moved the same way (the position
// line as it is, where the transform is the identity), and every point
// names its scan in scanOfPoint. Positions 0 0 0 stand for no return: they
// are left out and counted as missingReturns (and droppedPoints). Colours
// are kept when the first point line has them; every point line then needs
// them. Each scan's size is checked against the rest of the file before
// anything is allocated.
OpenedFile readPtxCloud(ByteSource& source, const Progress& progress = {});

}  // namespace core::io
