#pragma once

#include "core/io/block_input.h"
#include "core/io/opened_file.h"

namespace core::io {

// Text clouds: one point a line, x y z first and further columns ignored,
// separated by commas, spaces or tabs; empty lines and lines that begin
// with '#' are skipped, and so is a first line of column names ("x,y,z").
// In the PTS layout a line that holds a single whole number announces the
// count of the points that follow (a file may hold several such scans).
enum class TextLayout { Xyz, Pts };

OpenedFile readTextCloud(ByteSource& source, TextLayout layout, const Progress& progress = {});

}  // namespace core::io
