#pragma once

#include "core/io/block_input.h"
#include "core/io/opened_file.h"

namespace core::io {

// Reads the vertices ("v x y z ...") and faces ("f" with 1-based, negative
// (relative) or v/vt/vn indices, any number of corners) of a Wavefront OBJ
// file, with a colour per vertex ("v x y z r g b", 0..1, or 0..255 where a
// value is above 1) when every vertex has one; texture coordinates, normals,
// groups and materials are skipped. Far coordinates are shifted as in the
// text clouds.
OpenedFile readObjModel(ByteSource& source, const Progress& progress = {});

}  // namespace core::io
