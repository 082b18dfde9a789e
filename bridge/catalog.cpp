/*
 * Holds the fixed table of patches: the player finds a patch's sound by its identifier, turns on
 * special handling by comparing identifiers, and sends the row's defaults through its controls
 * when the patch is selected.
 */
#include "bridge/catalog.h"

namespace tesk::catalog {

// The row number is the patch number and also indexes the buses and plans, so moving a row
// renumbers patches. Labels and defaults share one order: the organ's Leslie, second in its row,
// starts at 0.25. Defaults stay in 0 to 1, the range Player::controls clamps to.
const std::array<Patch, PATCH_COUNT> PATCHES = {{
    {"tesk-piano", "Piano",
     {"Muffled to open", "Small room to big room", "Hammer", "Pedal", "Tape"},
     {0.5f, 0.5f, 0.45f, 0.4f, 0.4f}},
    {"tesk-phase-77", "Phase 77", {"Worn", "Pushed", "Far", "Vast", "Release"},
     {0.35f, 0.4f, 0.3f, 0.35f, 0.5f}},
    {"tesk-electric-piano", "Electric piano",
     {"Mellow to bite", "Dry to tremolo", "Tone", "Pedal", "Amp"},
     {0.3f, 0.35f, 0.55f, 0.3f, 0.35f}},
    {"tesk-organ", "Organ", {"Drawbars", "Leslie", "Percussion", "Drive", "Room"},
     {0.5f, 0.25f, 0.45f, 0.4f, 0.4f}},
    {"tesk-clav", "Clav", {"Thump to quack", "Clean to grit", "Wah", "Mute", "Room"},
     {0.5f, 0.3f, 0.3f, 0.3f, 0.35f}},
    {"tesk-bells", "Bells", {"Struck to bloom", "Close to shimmer", "Mallet", "Decay", "Space"},
     {0.12f, 0.15f, 0.25f, 0.5f, 0.35f}},
    {"tesk-waves", "Waves", {"Glow", "Motion", "Swell", "Drift", "Space"},
     {0.25f, 0.4f, 0.45f, 0.2f, 0.45f}},
    {"tesk-bass", "Bass", {"Flats to rounds", "Neck to bridge", "Tone", "Mute", "Drive"},
     {0.2f, 0.25f, 0.5f, 0.15f, 0.25f}},
    {"tesk-synth", "Analog synth",
     {"Dark to bright", "Pluck to brass", "Resonance", "Glide (one note at a time)", "Drive"},
     {0.35f, 0.35f, 0.4f, 0.0f, 0.25f}},
    {"tesk-strings", "Strings",
     {"Fingerboard to bridge", "Light to heavy bow", "Vibrato", "Section", "Attack"},
     {0.3f, 0.45f, 0.5f, 0.67f, 0.3f}},
    {"tesk-star-saw", "Star Saw",
     {"Dark to bright", "Stab to swell", "Resonance", "Phase speed", "Drive"},
     {0.42f, 0.22f, 0.45f, 0.3f, 0.3f}},
}};

}  // namespace tesk::catalog
