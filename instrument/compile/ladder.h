#pragma once

// The optional "ladder" block that opens a modal voice's chain: an analogue-style filter voice
// with its own envelopes, drive, output, glide and mono switch.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "dsp/synth.h"
#include "instrument/compile/note_error.h"
#include "instrument/compile/params.h"
#include "instrument/json.h"

namespace tesk::compile::modal {

class Evaluator;

struct EnvelopePlan {
  std::size_t attack = 0;
  std::size_t decay = 0;
  std::size_t sustain = 0;
  std::size_t release = 0;
  bool operator==(const EnvelopePlan&) const = default;
};

struct LadderPlan {
  EnvelopePlan filter_env;
  EnvelopePlan amp_env;
  std::size_t cutoff = 0;
  std::size_t env_octaves = 0;
  std::size_t resonance = 0;
  std::size_t drive = 0;
  std::size_t output = 0;
  std::size_t glide = 0;
  std::size_t mono = 0;
  std::uint8_t live = 0;  // synth::Live bits

  // The note's synth part; its mono flag is set when the mono value is above 0.5.
  std::expected<synth::Profile, NoteError> evaluate(Evaluator& ev) const;
  bool operator==(const LadderPlan&) const = default;
};

json::Result<LadderPlan> ladder_plan(Compiler& compiler, json::Node block);

}  // namespace tesk::compile::modal
