/*
 * Replaces a file by filling a temporary one and renaming it over the target. replaceFile resolves
 * links, refuses unusable targets, then lets the caller produce the content through a BlockWriter.
 * System errors from writing onwards are kept in one variable that the later steps check, while
 * exceptions from the caller's function pass on after the cleanup.
 */
#include "core/io/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace core::io {
namespace {

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string directoryOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void failWrite(const std::string& path, const std::string& why) {
  throw Error(Error::Kind::Output, "Cannot write \"" + path + "\": " + why);
}

// Permissions for the new file: those of the file it replaces, else what a
// plain create would give under the current umask.
mode_t targetMode(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return info.st_mode & 07777;
  // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// readlink cuts a long target without an error, so a completely filled buffer means another try at
// double the size. Empty means failure.
std::string readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), &target[0], target.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::string resolveSaveTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    // lstat looks at the link itself, not at what it points to. A name that does not exist ends
    // the chain, so a new file can be saved.
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    const std::string target = readLink(current);
    if (target.empty()) return current;
    // A relative link counts from its own folder: /a/l pointing to b becomes /a/b.
    current = target[0] == '/' ? target : directoryOf(current) + "/" + target;
  }
  failWrite(path, "too many levels of symbolic links");
}

void checkSaveTarget(const std::string& path) {
  const std::string target = resolveSaveTarget(path);
  struct stat info;
  if (::stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) failWrite(path, "it is a folder");
    if (!S_ISREG(info.st_mode))
      failWrite(path, "it is not a regular file (a device, a fifo or a socket); it was left alone");
    return;
  }
  // A missing target is accepted as long as its folder exists.
  if (errno != ENOENT) failWrite(path, std::strerror(errno));
  if (::stat(directoryOf(target).c_str(), &info) != 0) failWrite(path, std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) failWrite(path, std::strerror(ENOTDIR));
}

void replaceFile(const std::string& path, const std::function<void(BlockWriter&)>& produce,
                 const SaveOptions& options, const Progress& progress) {
  checkSaveTarget(path);
  const std::string target = resolveSaveTarget(path);

  // In the target's folder, because rename cannot cross file systems. mkstemp fills in the X's in
  // place.
  std::string temp = directoryOf(target) + "/.saving-XXXXXX";
  int fd = ::mkstemp(&temp[0]);
  if (fd < 0) failWrite(path, std::strerror(errno));

  int error = 0;
  constexpr std::size_t kWriteBehind = 8 << 20;
  std::size_t writtenSoFar = 0, flushedTo = 0;
  BlockWriter out([&](const char* data, std::size_t n) {
    // write may take part of a block, so the rest is offered again, as after EINTR. Once an error
    // is kept, later blocks are discarded.
    while (n > 0 && error == 0) {
      ssize_t written = ::write(fd, data, n);
      if (written < 0) {
        if (errno != EINTR) error = errno;
        continue;
      }
      data += written;
      n -= static_cast<std::size_t>(written);
      writtenSoFar += static_cast<std::size_t>(written);
    }
    // Start writing finished parts to disk while the rest is formatted, so
    // that the closing fsync has little left to wait for.
    if (options.syncToDisk && writtenSoFar - flushedTo >= kWriteBehind) {
#ifdef SYNC_FILE_RANGE_WRITE
      ::sync_file_range(fd, static_cast<off_t>(flushedTo),
                        static_cast<off_t>(writtenSoFar - flushedTo), SYNC_FILE_RANGE_WRITE);
#endif
      flushedTo = writtenSoFar;
    }
  });
  try {
    produce(out);
    out.finish();
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // mkstemp creates the file for its owner alone, so the mode is set before the rename.
  if (error == 0 && ::fchmod(fd, targetMode(target)) != 0) error = errno;
  if (error == 0 && options.syncToDisk && ::fsync(fd) != 0) error = errno;
  // Closed even after an error. close can itself report a failed write; the first error wins.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && progress.cancelRequested()) {  // asked for while the disk caught up
    ::unlink(temp.c_str());
    progress.throwIfCancelled();
  }
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    failWrite(path, std::strerror(error));
  }
}

}  // namespace core::io
