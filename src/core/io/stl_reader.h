#pragma once

#include "core/io/block_input.h"
#include "core/io/opened_file.h"

namespace core::io {

// Reads an STL file, ASCII or binary (told apart by the size a binary file
// must have and by its first bytes). STL repeats each corner in every
// triangle that has it: equal vertices are merged into one point, and the
// OpenedFile counts the repeats as mergedPoints.
OpenedFile readStlModel(ByteSource& source, const Progress& progress = {});

}  // namespace core::io
