#pragma once

// Paths travel through the tool as UTF-16 strings (std::u16string), exactly as the command line
// gave them, and are turned back into the bytes the file system expects only where a file is
// opened or a path is printed.
//
// Linux file names are byte strings and need not be valid UTF-8. So that such a name still
// reaches exactly the file the user named, a byte that is not part of a well-formed UTF-8
// sequence is carried as a lone low surrogate U+DC80..U+DCFF (the "surrogate escape" scheme) and
// WideToUtf8 turns it back into that same byte. Well-formed UTF-8 never yields a lone surrogate
// (the UTF-8 form of a surrogate is itself ill-formed), so the round trip is exact for every byte
// string.

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 bytes to UTF-16; an empty input gives an empty string.
std::u16string Utf8ToWide(const char* bytes, std::size_t length);
inline std::u16string Utf8ToWide(std::string_view bytes) { return Utf8ToWide(bytes.data(), bytes.size()); }

// UTF-16 back to the bytes it came from (see above for escaped bytes). A lone surrogate that is
// not an escaped byte, which no conversion of ours produces, becomes U+FFFD.
std::string WideToUtf8(std::u16string_view text);
