#pragma once

#include <string>

#include "cli/options.h"

namespace cli {

// Why the run would write over one of its own files (the output or the
// report over the input, or the two over each other), naming both paths;
// empty when every file is its own. Files are compared as the system sees
// them (device and inode), so "./a.ply", "../dir/a.ply" and a symbolic link
// to a.ply are all a.ply; a file not yet there is compared by its folder's
// real path and its name.
std::string fileClash(const Options& options);

}  // namespace cli
