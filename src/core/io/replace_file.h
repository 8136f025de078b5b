#pragma once

#include <functional>
#include <string>

#include "core/io/block_writer.h"
#include "core/job.h"

namespace core::io {

struct SaveOptions {
  // Wait until the data is on disk before the file replaces the target, so
  // that a crash or power cut right after a save cannot leave it empty.
  bool syncToDisk = true;
};

// The file that a save to `path` replaces: `path` itself, or, when it is a
// symbolic link, the file at the end of its chain of links (which need not
// exist yet). Throws Error of kind Output for a loop of links.
std::string resolveSaveTarget(const std::string& path);

// Throws Error of kind Output, before anything is written, when a save to
// `path` cannot work: the target exists and is no regular file (a folder, a
// device such as /dev/null, a fifo, a socket), or its folder does not exist.
void checkSaveTarget(const std::string& path);

// Writes a file through `produce` to a temporary file beside the target (see
// resolveSaveTarget), and moves it over the target only after a complete,
// flushed write, so an existing file survives any failure. A symbolic link
// stays a link: the file it points to is replaced. An exception thrown by
// `produce` (a cancel, for one) removes the temporary file and passes on;
// so does a cancel requested through `progress` before the final move.
// Throws Error of kind Output when the file cannot be written.
void replaceFile(const std::string& path, const std::function<void(BlockWriter&)>& produce,
                 const SaveOptions& options = {}, const Progress& progress = {});

}  // namespace core::io
