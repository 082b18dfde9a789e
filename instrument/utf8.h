#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesk::utf8 {

// One decoded character. An ill-formed byte decodes as U+FFFD with length 1, so a decoder
// always makes progress.
struct Scalar {
  char32_t value;
  std::size_t length;
};

Scalar decode(std::string_view text, std::size_t at);

// Number of characters (Unicode scalar values) in well-formed text.
std::size_t count(std::string_view text);

void append(std::string& out, char32_t value);

// Unicode white space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool white_space(char32_t c);

// True when the text is empty or only white space.
bool blank(std::string_view text);

// The text with each ill-formed byte replaced by U+FFFD.
std::string repaired(std::string_view text);

}  // namespace tesk::utf8
