// The whole PLY reader, header and body, on any file contents. The bytes go
// to an in-memory file that the reader opens by its path.
// fuzz-sources: core/io/ply_reader.cpp core/io/ply_ascii_body.cpp core/io/ply_binary_body.cpp
// fuzz-sources: core/io/ply_header.cpp core/io/scan_attributes.cpp core/job.cpp
#include "core/io/ply_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"

namespace {

class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("fuzz.ply", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& hold(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))
      std::abort();
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  const std::string& path = file.hold(data, size);
  try {
    const core::io::PlyCloud read = core::io::readPlyCloud(path);
    // What the reader promises about every cloud it returns.
    if (read.cloud->points.size() + read.droppedPoints != read.verticesInFile ||
        read.cloud->width != read.cloud->points.size() || read.trailingBytes > size)
      std::abort();
    for (const auto& p : read.cloud->points)
      if (!core::isFinitePoint(p)) std::abort();
    const std::size_t n = read.cloud->points.size();
    const core::PointAttributes& a = read.attributes;
    if ((!a.colours.empty() && a.colours.size() != n) ||
        (!a.intensities.empty() && a.intensities.size() != n) ||
        (a.normals && a.normals->size() != n) || !a.offset.allFinite())
      std::abort();
    for (const auto& face : read.faces) {
      if (face.vertices.size() < 3) std::abort();
      for (auto index : face.vertices)
        if (index < 0 || static_cast<std::size_t>(index) >= n) std::abort();
    }
  } catch (const core::Error& e) {
    if (e.kind() != core::Error::Kind::Input) std::abort();
  }
  return 0;
}
