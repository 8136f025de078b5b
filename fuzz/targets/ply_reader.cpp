// The whole PLY reader, header and body, on any bytes, read from memory.
// fuzz-sources: core/ply_reader.cpp core/ply_ascii_body.cpp core/ply_binary_body.cpp
// fuzz-sources: core/io/block_input.cpp core/ply_header.cpp core/job.cpp
#include "core/ply_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/error.h"
#include "core/io/block_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::io::MemorySource source(reinterpret_cast<const char*>(data), size, "fuzz.ply");
  try {
    const core::PlyCloud read = core::readPlyCloud(source);
    // What the reader promises about every cloud it returns.
    if (read.cloud->points.size() + read.droppedPoints != read.verticesInFile ||
        read.cloud->width != read.cloud->points.size() || read.trailingBytes > size)
      std::abort();
    for (const auto& p : read.cloud->points)
      if (!core::isFinitePoint(p)) std::abort();
  } catch (const core::Error& e) {
    if (e.kind() != core::Error::Kind::Input) std::abort();
  }
  return 0;
}
