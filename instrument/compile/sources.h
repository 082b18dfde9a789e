#pragma once

// Fragments several voice families are written with: fixed orders of sources and chain blocks,
// the ending, level envelopes, gain blocks and the waveshaper.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "dsp/blocks.h"
#include "instrument/compile/note_error.h"
#include "instrument/compile/params.h"
#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::compile {
struct CompiledInstrument;
}

namespace tesk::blocks {

// Every word the format knows, in the order their choice messages list them.
inline constexpr std::array<std::string_view, 12> kSourceTypes = {
    "modal", "samples", "drawbars", "percussion", "fm", "string", "oscillator", "noise", "resonator_piano", "drum_kit",
    "partials", "bowed"};
inline constexpr std::array<std::string_view, 11> kChainBlocks = {
    "lowpass", "tremolo", "pan", "low_shelf", "highpass", "high_shelf", "shaper", "gain", "delay", "amp", "ladder"};
inline constexpr std::array<std::string_view, 5> kEndings = {"release", "max_length", "samples", "resonator",
                                                             "percussion"};

inline constexpr std::size_t kMaxStages = 4;

// The voice's "sources" and "chain", each exactly the family's words in the family's order.
json::Result<std::vector<json::Owned>> sources_in_order(json::Node sources, json::Words expected);
json::Result<std::vector<json::Owned>> chain_in_order(json::Node chain, json::Words expected);

// The voice's optional "ends": only "release" compiles.
json::Result<void> release_end(const json::Obj& voice);

struct StagePlan {
  std::size_t to = 0;
  std::size_t end = 0;
  std::optional<std::size_t> over;
  bool operator==(const StagePlan&) const = default;
};

struct LevelPlan {
  struct Staged {
    std::size_t from = 0;
    std::vector<StagePlan> stages;  // 1..4, in document order
    bool operator==(const Staged&) const = default;
  };
  std::variant<std::size_t, Staged> form;  // a constant level's parameter, or stages

  // The note's envelope. Stage ends that do not increase are moved 0.0001 s apart, or refused
  // when strict.
  std::expected<Stages, compile::NoteError> evaluate(const compile::CompiledInstrument& instrument,
                                                     const expr::Variables& vars, bool strict, double sr) const;
  bool operator==(const LevelPlan&) const = default;
};

// A level parameter in `range`, or {"from", "stages"}.
json::Result<LevelPlan> level(compile::Compiler& compiler, json::Node node, const compile::Range& range);
json::Result<LevelPlan> stages(compile::Compiler& compiler, const json::Obj& level);

// The "value" parameter of a gain block.
json::Result<std::size_t> gain(compile::Compiler& compiler, json::Node node);

// The "drive" parameter of a shaper block on the family's prepared curve.
json::Result<std::size_t> shaper(compile::Compiler& compiler, json::Node node, std::string_view curve);

}  // namespace tesk::blocks
