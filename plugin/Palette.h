/*
 * Defines shared opaque ARGB constants, inline so that each has a single definition however many
 * source files include the header.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

// The editor's colours.
namespace palette {
inline const juce::Colour ink{0xFFF3F2EDu};
inline const juce::Colour dim{0xFFAAA9A6u};
inline const juce::Colour paper{0xFF0D0D0Cu};
inline const juce::Colour panel{0xFF1A1A19u};
inline const juce::Colour mint{0xFF4CDDBEu};
inline const juce::Colour gold{0xFFF8DF55u};
inline const juce::Colour pink{0xFFF0A6CFu};
inline const juce::Colour blue{0xFF94CFF3u};
}  // namespace palette
