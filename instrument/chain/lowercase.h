#pragma once

namespace tesk::chain {

// True for a letter with the Unicode Lowercase property: "ß" and "é" are, "A" and "_" are not.
bool lowercase(char32_t c);

}  // namespace tesk::chain
