// The PLY header parser and the check of its counts against the file size,
// on any bytes.
// fuzz-sources: core/io/ply_header.cpp
#include "core/io/ply_header.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto header = core::io::ply::parseHeader(text, true);
    if (header) {
      core::io::ply::declaresElement(*header, "face");
      core::io::ply::checkCountsAgainstSize(*header, size - header->bodyOffset);
    }
  } catch (const std::string&) {
    // a malformed header: the reason is the expected outcome
  }
  return 0;
}
