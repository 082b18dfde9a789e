#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <string_view>

namespace artwork {

// One dot-matrix glyph: its rows from the top separated by single spaces, '#' a dot.
struct Letter {
  char32_t code;
  std::string_view rows;
};

extern const std::array<Letter, 63> letters;

// The glyph of a code point, or null when there is none.
const Letter* find(char32_t code);
// How many dot columns a glyph is wide: the length of its last row.
int width(const Letter& letter);

// Writes text as a dot matrix, its top-left dot cell at (x, y), dots `dot` pixels apart.
// Code points without a glyph are skipped. Returns the x after the last glyph.
float display(juce::Graphics& g, const juce::String& text, float x, float y, float dot, juce::Colour colour);

// The logo: a 64 x 64 SVG document, and the figure it draws (a ring and a square frame) in its
// own coordinates, which the sky's badge traces.
extern const char* const logo;
struct Figure {
  float ringX, ringY, ringRadius;
  float frameX, frameY, frameWidth, frameHeight;
};
inline constexpr Figure figure{40.0f, 24.0f, 14.0f, 10.0f, 24.0f, 32.0f, 32.0f};

}  // namespace artwork
