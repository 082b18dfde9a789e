#pragma once

// The "partials" source of a modal voice: an additive string, plucked or bowed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dsp/partials.h"
#include "instrument/compile/note_error.h"
#include "instrument/compile/params.h"
#include "instrument/json.h"

namespace tesk::compile::modal {

class Evaluator;

// Two parameters read together: loss and release laws, noise, glide and fret.
struct PairPlan {
  std::size_t first = 0;
  std::size_t second = 0;
  bool operator==(const PairPlan&) const = default;
};

struct VibratoPlan {
  std::size_t rate = 0;
  std::size_t depth = 0;
  std::size_t delay = 0;
  bool operator==(const VibratoPlan&) const = default;
};

struct BodyPlan {
  std::size_t hz = 0;
  std::size_t q = 0;
  std::size_t gain = 0;
  bool operator==(const BodyPlan&) const = default;
};

enum class Excitation : std::uint8_t { Pluck = 0, Bow = 1 };

struct StringPlan {
  std::optional<std::size_t> pickup;
  std::vector<BodyPlan> body;  // at most partials::MAX_BODY
  std::size_t position = 0;
  std::size_t width = 0;  // the finger's width for a pluck, the attack for a bow
  std::size_t partials = 0;
  std::size_t level = 0;
  std::size_t stiffness = 0;
  PairPlan loss;     // b1, b3
  PairPlan release;  // b1, b3
  std::size_t players = 0;
  std::size_t detune = 0;
  std::size_t stagger = 0;
  VibratoPlan vibrato;
  PairPlan noise;  // level, hz
  PairPlan glide;  // cents, time
  std::size_t onset = 0;
  PairPlan fret;  // level, hz
  Excitation bow = Excitation::Pluck;

  std::expected<partials::Profile, NoteError> evaluate(Evaluator& ev) const;
  bool operator==(const StringPlan&) const = default;
};

// The source object, its "type" already read.
json::Result<StringPlan> string_plan(Compiler& compiler, const json::Owned& source);

// A "vibrato" object of a string source; absent, three constant zeros under its path.
json::Result<VibratoPlan> vibrato_plan(Compiler& compiler, const json::Obj& source);

// A count from an evaluated parameter: the nearest integer, halves away from zero; below 0 is 0.
std::uint64_t rounded_count(double value);

}  // namespace tesk::compile::modal
