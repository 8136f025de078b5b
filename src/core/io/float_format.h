#pragma once

namespace core::io {

// Writes v as "stream << v" does with the default six significant digits
// (printf's %g): general notation, trailing zeros dropped, exponent of at
// least two digits. Returns the end of the text; `out` needs 24 bytes of room.
char* formatFloat6(char* out, float v);

// Writes v so that it reads back as the same float: as formatFloat6 does
// where those six digits read back as v, else in the fewest digits that do
// (general notation). Returns the end of the text; `out` needs 24 bytes.
char* formatFloat(char* out, float v);

}  // namespace core::io
