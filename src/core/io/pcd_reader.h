#pragma once

#include "core/io/block_input.h"
#include "core/io/opened_file.h"

namespace core::io {

// Reads x, y and z of every point of a PCD file (DATA ascii, binary or
// binary_compressed; fields of any PCD type, in any order, other fields
// skipped). What the header claims is checked against the size of the file
// before anything is allocated; a binary_compressed body is decoded a chunk
// at a time, so its announced size allocates nothing either.
OpenedFile readPcdCloud(ByteSource& source, const Progress& progress = {});

}  // namespace core::io
