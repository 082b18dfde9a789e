#pragma once

// Voice plan selection: the first source's type picks the synthesis family, whose planner
// compiles the whole "voice" member into the instrument's one family plan.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "instrument/compile/modal.h"
#include "instrument/compile/params.h"
#include "instrument/compile/scope.h"
#include "instrument/json.h"

namespace tesk::compile {

enum class Family : std::uint8_t { Modal = 0, Sampled = 1, Tonewheel = 2, Tine = 3, Strings = 4, Resonator = 5, Percussion = 6 };

// The family a first source's type selects; absent for "oscillator", "noise" and unknown words.
std::optional<Family> family_of(std::string_view word);

// Stands in the plan union for a family whose planner is not part of this build; never
// constructed by `voice_plan`, which refuses such families.
template <Family F>
struct NoPlanner {
  bool operator==(const NoPlanner&) const = default;
};

// One alternative per family, in family order, so the index is the family number.
using VoicePlan = std::variant<modal::Plan, NoPlanner<Family::Sampled>, NoPlanner<Family::Tonewheel>,
                               NoPlanner<Family::Tine>, NoPlanner<Family::Strings>, NoPlanner<Family::Resonator>,
                               NoPlanner<Family::Percussion>>;

inline Family family(const VoicePlan& plan) { return static_cast<Family>(plan.index()); }

struct VelocityRange {
  double min = 0;
  double max = 1;
  bool operator==(const VelocityRange&) const = default;
};

struct PlannedVoice {
  VelocityRange velocity_range;
  bool ignores_velocity = false;
  VoicePlan plan;
};

// A plan's raw cost in hundredths of a unit, and its breakdown in the family's own wording.
struct PlanCost {
  std::uint32_t hundredths = 0;
  std::string breakdown;
};

PlanCost plan_cost(const VoicePlan& plan);

// Reads "voice": its members, the shared velocity settings, the family of the first source and
// the family's plan. A family that reads no modulators refuses a scope that declares any.
json::Result<PlannedVoice> voice_plan(Compiler& compiler, json::Node voice, const blocks::ScopePlan& scope);

}  // namespace tesk::compile

namespace tesk::cost {

// Hundredths of a cost unit as whole units and exactly two decimals: 3421 prints "34.21".
std::string shown(std::uint32_t hundredths);

}  // namespace tesk::cost
