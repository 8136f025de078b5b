// Feeds arbitrary bytes to the STL reader: it must end in a result that
// holds together or in an Error, never in a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>

#include "../opened_file_check.h"
#include "core/error.h"
#include "core/io/file_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    checkOpenedFile(core::readCloudData(reinterpret_cast<const char*>(data), size,
                                        core::OpenKind::Stl, "fuzz.stl"));
  } catch (const core::Error&) {
  }
  return 0;
}
