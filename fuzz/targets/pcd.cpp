// Feeds arbitrary bytes to the PCD reader: it must end in a result that
// holds together or in an Error, never in a crash, a hang or a leak.
// fuzz-sources: core/io/block_input.cpp core/io/cloud_writers.cpp core/io/file_formats.cpp
// fuzz-sources: core/io/lzf_stream.cpp core/io/model_builder.cpp core/io/obj_reader.cpp
// fuzz-sources: core/io/pcd_header.cpp core/io/pcd_reader.cpp core/io/stl_reader.cpp
// fuzz-sources: core/io/text_cloud_reader.cpp core/io/vertex_merger.cpp core/job.cpp
// fuzz-sources: core/io/ply_reader.cpp core/io/ply_ascii_body.cpp core/io/ply_binary_body.cpp
// fuzz-sources: core/io/ply_header.cpp core/io/ply_writer.cpp core/io/surface_writer.cpp
// fuzz-sources: core/io/replace_file.cpp core/io/float_format.cpp core/cloud.cpp
// fuzz-sources: core/io/las_reader.cpp core/io/ptx_reader.cpp core/io/scan_attributes.cpp
#include <cstddef>
#include <cstdint>

#include "../opened_file_check.h"
#include "core/error.h"
#include "core/io/file_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    checkOpenedFile(core::io::readCloudData(reinterpret_cast<const char*>(data), size,
                                            core::io::OpenKind::Pcd, "fuzz.pcd"));
  } catch (const core::Error&) {
  }
  return 0;
}
