// Feeds arbitrary bytes to the text cloud reader, in both its layouts (XYZ,
// and PTS with count lines): each must end in a result that holds together
// or in an Error, never in a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>

#include "../opened_file_check.h"
#include "core/error.h"
#include "core/io/file_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (core::OpenKind kind : {core::OpenKind::Xyz, core::OpenKind::Pts}) {
    try {
      checkOpenedFile(
          core::readCloudData(reinterpret_cast<const char*>(data), size, kind, "fuzz.xyz"));
    } catch (const core::Error&) {
    }
  }
  return 0;
}
