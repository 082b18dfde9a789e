#pragma once

// The "bowed" source of a modal voice: a section of one to four bowed strings.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "dsp/bowed.h"
#include "instrument/compile/note_error.h"
#include "instrument/compile/params.h"
#include "instrument/compile/partials.h"
#include "instrument/json.h"

namespace tesk::compile::modal {

class Evaluator;

struct BowedPlan {
  std::size_t players = 0;
  std::size_t position = 0;
  std::size_t pressure = 0;
  std::size_t speed = 0;
  std::size_t attack = 0;
  std::size_t bite = 0;
  std::size_t settle = 0;
  std::size_t release = 0;
  VibratoPlan vibrato;
  std::size_t detune = 0;
  std::size_t stagger = 0;
  std::size_t noise = 0;
  std::size_t brightness = 0;
  std::size_t loss = 0;
  std::size_t body = 0;
  std::size_t bow_change = 0;
  std::size_t level = 0;
  std::size_t width = 0;
  std::uint8_t live = 0;  // bowed::Live flag bits: speed, pressure, position

  std::expected<bowed::Profile, NoteError> evaluate(Evaluator& ev) const;
  bool operator==(const BowedPlan&) const = default;
};

// The source object, its "type" already read.
json::Result<BowedPlan> bowed_plan(Compiler& compiler, const json::Owned& source);

}  // namespace tesk::compile::modal
