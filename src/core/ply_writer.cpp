/*
 * Formats a cloud and its polygons as ASCII PLY, into a string or a file. writeLayout makes the
 * text for both, through a BlockWriter whose callback either appends to the string or writes to a
 * descriptor. A file is first written under a temporary name in the target's folder and renamed
 * over the target as the last step, so a write that fails leaves an earlier file as it was.
 */
#include "core/ply_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "core/error.h"
#include "core/float_format.h"

namespace core {
namespace {

// Appends text to a buffer that is flushed to a callback in large blocks.
class BlockWriter {
 public:
  // finish() must follow the last piece of text, as no destructor flushes what is left.
  template <typename Flush>
  explicit BlockWriter(Flush flush) : flush_(flush) {
    buffer_.resize(kBlock + kSlack);
  }

  void text(const char* s) {
    const std::size_t n = std::strlen(s);
    ensure(n);
    std::memcpy(buffer_.data() + used_, s, n);
    used_ += n;
  }
  void number(std::uint64_t value) {
    // 32 bytes are ample for the 20 digits of the largest 64-bit value, so the result needs no
    // check.
    ensure(kNumberMax);
    auto r = std::to_chars(buffer_.data() + used_, buffer_.data() + used_ + kNumberMax, value);
    used_ = static_cast<std::size_t>(r.ptr - buffer_.data());
  }
  // Room for n bytes at the returned position; commit() says how far it was used.
  char* reserve(std::size_t n) {
    ensure(n);
    return buffer_.data() + used_;
  }
  // end must lie within the last reserve(), with no other call in between, since that could flush
  // or move the buffer.
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
  void finish() {
    if (used_ > 0) flush_(buffer_.data(), used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kSlack = 64;
  static constexpr std::size_t kNumberMax = 32;

  // Flushes before growing, so a resize happens with nothing pending. A single request larger than
  // the buffer, such as a face with very many vertices, enlarges it for good.
  void ensure(std::size_t n) {
    if (used_ + n <= buffer_.size()) return;
    finish();
    if (n > buffer_.size()) buffer_.resize(n);
  }

  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::function<void(const char*, std::size_t)> flush_;
};

void writeLayout(BlockWriter& out, const Cloud& cloud, const std::vector<pcl::Vertices>& polygons) {
  out.text("ply\nformat ascii 1.0\nelement vertex ");
  out.number(static_cast<std::uint64_t>(cloud.points.size()));
  out.text("\nproperty float32 x\nproperty float32 y\nproperty float32 z\n");
  // Without polygons the face element is left out altogether, so a reader finds no face line in a
  // file of points alone.
  if (!polygons.empty()) {
    out.text("element face ");
    out.number(static_cast<std::uint64_t>(polygons.size()));
    out.text("\nproperty list uint8 int32 vertex_indices\n");
  }
  out.text("end_header\n");
  for (const auto& p : cloud.points) {
    // 24 bytes for each coordinate plus one for each separator, 75 in all.
    char* at = out.reserve(3 * 24 + 3);
    at = formatFloat6(at, p.x);
    *at++ = ' ';
    at = formatFloat6(at, p.y);
    *at++ = ' ';
    at = formatFloat6(at, p.z);
    *at++ = '\n';
    out.commit(at);
  }
  for (const auto& polygon : polygons) {
    const std::size_t count = polygon.vertices.size();
    // A triangle reserves 12 * 4 + 1 = 49 bytes; an index has at most 10 digits and a space. Its
    // line reads "3 0 1 2" with a space before the newline.
    char* at = out.reserve(12 * (count + 1) + 1);
    at = std::to_chars(at, at + 12, static_cast<std::uint64_t>(count)).ptr;
    *at++ = ' ';
    for (std::uint32_t index : polygon.vertices) {
      at = std::to_chars(at, at + 11, index).ptr;
      *at++ = ' ';
    }
    *at++ = '\n';
    out.commit(at);
  }
  out.finish();
}

// "/a/b.ply" gives "/a", "/b.ply" gives "/" and a bare "b.ply" gives the current folder.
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
  // The umask can be read only by setting it, so it is set and put back at once. A umask of 022
  // gives 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

// With 4 points the indices 0 to 3 fit and 4 does not; an empty list of polygons fits any cloud.
bool polygonsFitCloud(const std::vector<pcl::Vertices>& polygons, std::size_t points) {
  for (const auto& polygon : polygons)
    for (std::uint32_t index : polygon.vertices)
      if (index >= points) return false;
  return true;
}

std::string formatAsciiPly(const Cloud& cloud, const std::vector<pcl::Vertices>& polygons) {
  std::string text;
  BlockWriter out([&text](const char* data, std::size_t n) { text.append(data, n); });
  writeLayout(out, cloud, polygons);
  return text;
}

void writeAsciiPly(const std::string& path, const Cloud& cloud,
                   const std::vector<pcl::Vertices>& polygons, const SaveOptions& options) {
  // Checked before any file is touched.
  if (!polygonsFitCloud(polygons, cloud.points.size()))
    throw Error(Error::Kind::Parameter,
                "The reconstructed surface no longer matches the current points. "
                "Reconstruct the surface again before saving.");
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) failWrite(path, "it is a folder");

  // In the target's own folder because rename cannot move a file between file systems.
  std::string temp = directoryOf(path) + "/.saving-XXXXXX";
  int fd = ::mkstemp(&temp[0]);
  if (fd < 0) failWrite(path, std::strerror(errno));

  int error = 0;
  constexpr std::size_t kWriteBehind = 8 << 20;
  std::size_t writtenSoFar = 0, flushedTo = 0;
  BlockWriter out([&](const char* data, std::size_t n) {
    // write may take only part of the data or be interrupted, so the loop goes on from where it
    // stopped. After a real error the later blocks are discarded, and the first error is the one
    // reported.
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
  writeLayout(out, cloud, polygons);
  // mkstemp creates the file readable and writable by its owner alone, so the mode is set before
  // the file takes its final name.
  if (error == 0 && ::fchmod(fd, targetMode(path)) != 0) error = errno;
  // Must precede the rename, so that the target's name does not come to point at data not yet on
  // disk.
  if (error == 0 && options.syncToDisk && ::fsync(fd) != 0) error = errno;
  // close can report a late write error, so it counts as a failure too, but does not replace an
  // earlier one.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    failWrite(path, std::strerror(error));
  }
}

}  // namespace core
