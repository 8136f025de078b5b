#pragma once

#include <functional>
#include <string>

#include "core/block_writer.h"

namespace core {

struct SaveOptions {
  // Wait until the data is on disk before the file replaces the target, so
  // that a crash or power cut right after a save cannot leave it empty.
  bool syncToDisk = true;
};

// Writes a file through `produce` to a temporary file beside `path`, and
// moves it over `path` only after a complete, flushed write, so an existing
// file survives any failure. An exception thrown by `produce` (a cancel, for
// one) removes the temporary file and passes on. Throws Error of kind Output
// when the file cannot be written.
void replaceFile(const std::string& path, const std::function<void(BlockWriter&)>& produce,
                 const SaveOptions& options = {});

}  // namespace core
