/*
 * Converts file names between UTF-8 bytes and UTF-16 text without losing bytes. Utf8ToWide decodes
 * each well-formed sequence, splitting code points above U+FFFF into surrogate pairs. Each byte
 * that starts no well-formed sequence becomes one lone unit 0xDC80..0xDCFF. WideToUtf8 encodes
 * pairs and ordinary units back to UTF-8 and turns those units back into the raw byte, so a
 * byte-string name survives the round trip.
 */
#include "common/wide_text.h"

#include <cstdint>

namespace {

constexpr char16_t kEscapeBase = 0xDC00;  // escaped byte b (0x80..0xFF) travels as 0xDC00 + b

// Length of the well-formed UTF-8 sequence that starts at `s[i]`, or 0 when the bytes there do
// not form one (overlong forms, surrogates and values above U+10FFFF are ill-formed).
std::size_t SequenceLength(const unsigned char* s, std::size_t i, std::size_t n, char32_t* out) {
  const unsigned char b0 = s[i];
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  // Each check covers both the end of the input and the 10xxxxxx pattern. A sequence cut off by
  // the end of the string yields 0, and its bytes are escaped one by one.
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and a lone continuation byte
  // 0x80..0xBF matches no branch. Both reach the final return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    *out = (char32_t(b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char b1 = s[i + 1];
    // For example, E0 80 80 would spell U+0000 in three bytes.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate range
    *out = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char b1 = s[i + 1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    *out = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
           (char32_t(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    return 4;
  }
  return 0;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToWide(const char* bytes, std::size_t length) {
  std::u16string result;
  if (length == 0) return result;
  // One input byte never yields more than one UTF-16 unit, since four bytes give two units. The
  // reserve is therefore enough.
  result.reserve(length);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  while (i < length) {
    char32_t c = 0;
    const std::size_t len = SequenceLength(s, i, length, &c);
    // Only the first byte is consumed, so the bytes after it get a fresh chance. For example, C3
    // 28 becomes 0xDCC3 followed by '('.
    if (len == 0) {
      result += char16_t(kEscapeBase + s[i]);  // s[i] >= 0x80 here: ASCII is always well-formed
      ++i;
      continue;
    }
    // For example, U+1F600 leaves 0xF600 after subtracting 0x10000. That gives a high unit of
    // 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      result += char16_t(0xD800 + (c >> 10));
      result += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      result += char16_t(c);
    }
    i += len;
  }
  return result;
}

std::string WideToUtf8(std::u16string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // Pairs are tested first, so the low half of a real pair is never mistaken for an escaped
    // byte.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      AppendUtf8(result, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF) {
      result += char(u - kEscapeBase);  // an escaped byte of an ill-formed name
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      AppendUtf8(result, 0xFFFD);
    } else {
      AppendUtf8(result, u);
    }
  }
  return result;
}
