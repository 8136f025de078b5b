#pragma once

#include "core/io/block_input.h"
#include "core/io/opened_file.h"

namespace core::io {

// Reads the vertices ("v x y z ...") and faces ("f" with 1-based, negative
// (relative) or v/vt/vn indices, any number of corners) of a Wavefront OBJ
// file; texture coordinates, normals, groups and materials are skipped.
OpenedFile readObjModel(ByteSource& source, const Progress& progress = {});

}  // namespace core::io
