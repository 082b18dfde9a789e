/*
 * Converts between UTF-8 bytes and code points. decode does the validation, and count, blank and
 * repaired walk a text by adding the length it returns, so they treat ill-formed input alike, as
 * one replacement character per bad byte. append does the reverse conversion.
 */
#include "instrument/utf8.h"

namespace tesk::utf8 {

namespace {
constexpr Scalar kBad{0xFFFD, 1};

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

// at must be below text.size(), because the lead byte is read before any length check.
Scalar decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t left = text.size() - at;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length;
  char32_t value;
  char32_t smallest;
  // C0 and C1 could begin only overlong forms, and F5 upward only values past U+10FFFF, so those
  // leads fail at once.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return kBad;
  }
  if (left < length) return kBad;
  // Each step appends six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation(byte(i))) return kBad;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // smallest catches overlong forms such as E0 80 80, which spends three bytes on the value 0.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kBad;
  return {value, length};
}

std::size_t count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += decode(text, at).length) ++n;
  return n;
}

void append(std::string& out, char32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// U+FFFD is not white space, so an ill-formed byte makes the text non-blank.
bool blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Scalar s = decode(text, at);
    if (!white_space(s.value)) return false;
    at += s.length;
  }
  return true;
}

std::string repaired(std::string_view text) {
  std::string out;
  // A bad byte grows to the three bytes of U+FFFD, so out may outgrow this reservation;
  // well-formed text comes back unchanged.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Scalar s = decode(text, at);
    append(out, s.value);
    at += s.length;
  }
  return out;
}

}  // namespace tesk::utf8
