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

// The text with each ill-formed byte replaced by U+FFFD.
std::string repaired(std::string_view text);

}  // namespace tesk::utf8
