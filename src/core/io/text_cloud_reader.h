#pragma once

#include "core/io/block_input.h"
#include "core/io/opened_file.h"

namespace core::io {

// Text clouds: one point a line, x y z first;
// empty lines and lines that begin with '#' are skipped, and so is a UTF-8
// byte order mark. How fields are separated is decided once per file, by the
// first row in its first 256 KiB whose x, y and z hold a comma: "1,5 2,5 3,5"
// makes it spaces or tabs with a decimal comma, "1.5,2.5,3.5" or "1, 2, 3"
// commas; without such a row, spaces or tabs with a decimal point. Every row
// is read by that rule, and one that does not fit it (an empty field, a
// comma in a file of blanks) is an error naming its line. A first row with
// no digit at all is taken for column names, skipped and reported; any other
// row that is no point is an error.
// In the PTS layout a line that holds a single whole number announces the
// count of the points that follow (a file may hold several such scans).
//
// Columns after z are kept as attributes: those a row of column names names
// when it begins with x, y and z (r g b or red green blue, intensity, nx ny
// nz; "//X Y Z R G B" too); in PTS without names, x y z intensity r g b (or
// x y z r g b); elsewhere without names, r g b when every point row of the
// first block holds exactly three whole numbers of 0 to 255 after z. A point
// row that lacks a kept column is an error naming its line. Coordinates
// beyond CoordinateShift::kFar in the first point are read in double and
// shifted (see OpenedFile::attributes).
enum class TextLayout { Xyz, Pts };

OpenedFile readTextCloud(ByteSource& source, TextLayout layout, const Progress& progress = {});

}  // namespace core::io
