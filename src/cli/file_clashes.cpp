/*
 * Tells whether the input, output and report paths lead to one file, returning a message for the
 * first clash found or an empty string. Identities are compared, not spellings, so a link to the
 * input counts as the input.
 */
#include "cli/file_clashes.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "core/io/replace_file.h"

namespace cli {
namespace {

// What identifies the file a path names, or will name once written.
std::string identity(const std::string& path) {
  struct stat info;
  // Device and inode together identify an existing file, since inode numbers repeat across
  // devices.
  if (::stat(path.c_str(), &info) == 0)
    return "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  const std::string target = core::io::resolveSaveTarget(path);
  const std::size_t slash = target.find_last_of('/');
  // The slash stays, so "/a.ply" gives the folder "/" and not an empty one.
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  char real[PATH_MAX];
  // Only the folder is resolved, as the file may not exist yet: from /data, "./a.ply" becomes
  // "path /data/a.ply".
  if (::realpath(folder.c_str(), real) == nullptr) return "path " + target;
  return std::string("path ") + real + "/" + name;
}

}  // namespace

std::string fileClash(const Options& options) {
  const std::string input = identity(options.input), output = identity(options.output);
  if (input == output)
    return "OUTPUT \"" + options.output + "\" is the input \"" + options.input +
           "\"; the input would be overwritten";
  if (options.reportPath.empty()) return {};
  const std::string report = identity(options.reportPath);
  if (report == input)
    return "--report \"" + options.reportPath + "\" is the input \"" + options.input +
           "\"; the input would be overwritten";
  if (report == output)
    return "--report \"" + options.reportPath + "\" is the OUTPUT \"" + options.output +
           "\"; one would overwrite the other";
  return {};
}

}  // namespace cli
