#pragma once

#include <string>

namespace tesk {

// The form in which every message prints a 64-bit float: the shortest decimal digits that read
// back to the same value, written out in plain notation (never an exponent), no fraction for
// whole values; "-0" for negative zero, "NaN", "inf" and "-inf".
std::string number_text(double value);

}  // namespace tesk
