/*
 * Runs a compiled instrument: it builds a note's variables, evaluates parameters over them, edits
 * the control settings and hands notes to the engine. `note_env` fills the variable slots, `eval`
 * turns a parameter index and those slots into a number within range, the family plan gathers such
 * numbers into a profile, and `start` passes the profile on. The instrument itself is not changed
 * by any of this; the control settings belong to the caller and are edited by reference. Only the
 * modal family has a working plan here, and the other families answer with an error, an empty
 * result or a no-op.
 */
#include "instrument/compile/instrument.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "dsp/fatal.h"
#include "instrument/compile/probe.h"

namespace tesk::compile {

namespace {

// Joins several lambdas into one visitor for `std::visit`. The using declaration puts their call
// operators into one overload set; without it a call would be ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Used both as the step between draws in `splitmix` and to mix the key in `note_env`, so a change
// alters the random slots of notes.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Gives the k-th number of a seed's sequence directly, without running through the earlier ones.
// The unsigned arithmetic wraps by design.
double splitmix(std::uint64_t seed, std::uint64_t k) {
  std::uint64_t z = seed + k * kGolden;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  // The shift leaves 53 bits, which a double holds exactly, so the result runs from 0 to 1 - 2^-53
  // and never reaches 1.
  return static_cast<double>(z >> 11) * 0x1p-53;
}

// floor(x) as a signed 64-bit number, saturating; 0 for a product that is not finite.
std::int64_t frame_of(double x) {
  // Converting NaN or an infinity to an integer is undefined, so both are caught before the cast.
  if (!std::isfinite(x)) return 0;
  const double f = std::floor(x);
  // 2^63 is the first double too large for the type, hence `>=` here. -2^63 itself still fits,
  // hence the strict `<` below.
  if (f >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (f < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Evaluates the expression with a single slot set and the rest zero. It bypasses `eval`, so the
// result is not clamped to the parameter's range.
std::optional<double> readout(const Param& param, std::size_t slot, double value) {
  expr::Variables vars{};
  vars[slot] = value;
  const auto result = param.ops.eval(vars);
  if (!result) return std::nullopt;
  return *result;
}

// The attack and release slots must match the places `note_env` writes them, 6 and 7, since the
// same expressions may be read both ways.
constexpr std::size_t kAttackSlot = 6;
constexpr std::size_t kReleaseSlot = 7;
constexpr std::size_t kHeardSlot = 9;

}  // namespace

// Subtracting the floor keeps the fraction positive for a negative product too: -0.25 gives 0.75.
// The same key gives the same number every time.
double key_hash(double key) {
  const double x = std::sin(12.9898 * key + 547.6310000000001) * 43758.5453;
  return x - std::floor(x);
}

expr::Variables CompiledInstrument::note_env(const VoiceParams& params, const ControlValues& controls, double sr,
                                             double hz) const {
  expr::Variables vars{};
  vars[0] = std::min(std::max(params.velocity, velocity_range.min), velocity_range.max);
  vars[1] = params.key;
  vars[2] = hz;
  // Position on the keyboard, from 0 at key 36 to 1 at key 84: key 60 gives 24 / 48 = 0.5, and
  // keys beyond either end are held there.
  vars[3] = std::min(std::max((params.key - 36.0) / 48.0, 0.0), 1.0);
  vars[4] = params.brightness;
  vars[5] = sr;
  vars[6] = params.attack;
  vars[7] = params.release;
  vars[8] = key_hash(params.key);
  if (PROBE_RAND) {
    vars[11] = vars[12] = vars[13] = *PROBE_RAND;
  } else {
    // The onset counts in whole frames: 0.5 s at 48000 Hz is frame 24000. Two notes of one key
    // that start within the same frame draw the same numbers. A negative frame wraps to unsigned,
    // which is well defined.
    const std::uint64_t n = static_cast<std::uint64_t>(frame_of(params.onset * sr));
    // Takes the key's bit pattern, not its integer part, so keys 60 and 60.5 get different seeds.
    const std::uint64_t seed = (std::bit_cast<std::uint64_t>(params.key) * kGolden) ^ n;
    // Draws 1 to 3 go to slots 11 to 13, the same three the probe pins.
    for (std::uint64_t k = 1; k <= 3; ++k) vars[10 + k] = splitmix(seed, k);
  }
  std::copy(controls.macros.begin(), controls.macros.end(), vars.begin() + expr::kMacroSlot);
  std::copy(controls.values.begin(), controls.values.end(), vars.begin() + expr::kValueSlot);
  return vars;
}

// Indexes come from compilation, so one outside the list is a broken invariant of the program and
// not an error in the document.
const Param& CompiledInstrument::param(std::size_t index) const {
  if (index >= params.size()) fatal("internal error: parameter index outside the instrument");
  return params[index];
}

std::expected<double, NoteError> CompiledInstrument::eval_unclamped(std::size_t index,
                                                                    const expr::Variables& vars) const {
  const auto value = param(index).ops.eval(vars);
  // The error carries the parameter's index, so a caller can tell which expression failed.
  if (!value) return std::unexpected(NoteError::expression_fault(value.error(), index));
  return *value;
}

// With a range of 0 to 4, a value of 5 is an error when strict and becomes 4 otherwise. An
// expression that faults is an error in both modes.
std::expected<double, NoteError> CompiledInstrument::eval(std::size_t index, const expr::Variables& vars, bool strict,
                                                          double sr) const {
  const auto value = eval_unclamped(index, vars);
  if (!value) return value;
  // The bounds are worked out for this sample rate, so the same value may be in range at one rate
  // and not at another.
  const auto [lo, hi] = param(index).range.bounds(sr);
  if (lo <= *value && *value <= hi) return value;
  if (strict) return std::unexpected(NoteError::out_of_range(index, *value));
  // An empty range (below 20 Hz of sample rate) gives its upper end.
  return std::min(std::max(*value, lo), hi);
}

ControlValues CompiledInstrument::default_controls() const {
  ControlValues controls;
  // Bounded by the list and by the control state's capacity; slots past the list keep their
  // initial value.
  for (std::size_t i = 0; i < macros.size() && i < kMaxMacros; ++i) controls.macros[i] = macros[i].default_value;
  for (std::size_t i = 0; i < values.size() && i < kMaxValues; ++i) controls.values[i] = values[i].value;
  return controls;
}

// The name is matched before the value is checked, so an unknown macro is reported even with a
// NaN. On failure the settings stay as they were.
std::expected<void, ControlError> CompiledInstrument::set_macro(ControlValues& controls, std::string_view name,
                                                                double value) const {
  for (std::size_t i = 0; i < macros.size() && i < kMaxMacros; ++i) {
    if (macros[i].name != name) continue;
    if (!std::isfinite(value)) return std::unexpected(ControlError{ControlError::Kind::NonFinite, {}});
    controls.macros[i] = std::min(std::max(value, macros[i].min), macros[i].max);
    return {};
  }
  return std::unexpected(ControlError{ControlError::Kind::UnknownMacro, std::string(name)});
}

std::expected<void, ControlError> CompiledInstrument::apply_variation(ControlValues& controls,
                                                                      std::string_view name) const {
  for (const Variation& variation : variations) {
    if (variation.name != name) continue;
    // Starting again from the defaults drops earlier macro and value settings, so variations do
    // not stack. An unknown name never gets here and leaves the settings alone.
    controls = default_controls();
    for (const auto& [index, value] : variation.macros) {
      if (index >= kMaxMacros) fatal("internal error: variation macro outside the control state");
      // Written as stored, without the clamp that `set_macro` applies.
      controls.macros[index] = value;
    }
    for (const auto& [index, value] : variation.values) {
      if (index >= kMaxValues) fatal("internal error: variation value outside the control state");
      controls.values[index] = value;
    }
    return {};
  }
  return std::unexpected(ControlError{ControlError::Kind::UnknownVariation, std::string(name)});
}

// Reads the caller's current setting, not the macro's default; an unknown name gives nothing.
std::optional<double> CompiledInstrument::macro_value(const ControlValues& controls, std::string_view name) const {
  for (std::size_t i = 0; i < macros.size() && i < kMaxMacros; ++i) {
    if (macros[i].name == name) return controls.macros[i];
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::size_t>> CompiledInstrument::macro_slots() const {
  std::vector<std::pair<std::string, std::size_t>> slots;
  // Must follow the layout of the copy in `note_env`, where macro i lands in slot `kMacroSlot +
  // i`.
  for (std::size_t i = 0; i < macros.size(); ++i) slots.emplace_back(macros[i].name, expr::kMacroSlot + i);
  return slots;
}

std::optional<double> CompiledInstrument::heard_attack(double attack) const {
  return readout(param(attack_param), kAttackSlot, attack);
}

std::optional<double> CompiledInstrument::release_time(double ms) const {
  // Converts to seconds with a floor of 0.05: 300 ms gives 0.3 and 20 ms gives 0.05. NaN needs its
  // own test because `std::max` with NaN as its first argument would return NaN.
  const double release = std::isnan(ms) ? 0.05 : std::max(ms / 1000.0, 0.05);
  return readout(param(release_param), kReleaseSlot, release);
}

// Reads the same expression as `release_time`, but takes seconds and applies no floor.
std::optional<double> CompiledInstrument::heard_release(double release) const {
  return readout(param(release_param), kReleaseSlot, release);
}

// Goes the other way, from the release heard to the setting, through the separate inverse
// expression.
std::optional<double> CompiledInstrument::release_setting(double heard) const {
  return readout(param(inverse_param), kHeardSlot, heard);
}

std::optional<double> CompiledInstrument::release_from_display(double heard) const {
  const auto setting = release_setting(heard);
  if (!setting) return std::nullopt;
  // The setting is in seconds and the display in milliseconds: 0.3 becomes 300.
  return *setting * 1000.0;
}

// Builds the full profile and discards it, keeping only the error. Unlike `profile` it passes on
// the caller's `strict`, so it can report values that a played note would clamp.
std::expected<void, NoteError> CompiledInstrument::evaluate_note(const VoiceParams& params,
                                                                 const ControlValues& controls, bool strict,
                                                                 double sr) const {
  return std::visit(Overloaded{[&](const modal::Plan& p) -> std::expected<void, NoteError> {
                                 const auto profile = p.evaluate(*this, params, controls, strict, sr);
                                 if (!profile) return std::unexpected(profile.error());
                                 return {};
                               },
                               []<Family F>(const NoPlanner<F>&) -> std::expected<void, NoteError> {
                                 return std::unexpected(NoteError::engine_error(Error::InvalidParameter));
                               }},
                    plan);
}

std::expected<instrument::InstrumentProfile, std::uint8_t> CompiledInstrument::profile(const VoiceParams& params,
                                                                                      const ControlValues& controls,
                                                                                      double sr) const {
  const auto* modal = std::get_if<modal::Plan>(&plan);
  if (!modal) return std::unexpected(status(Error::InvalidParameter));
  // Not strict: a value out of range is clamped, so it does not stop the note from playing.
  auto profile = modal->evaluate(*this, params, controls, false, sr);
  if (!profile) return std::unexpected(profile.error().status());
  return *std::move(profile);
}

std::uint8_t CompiledInstrument::start(InstrumentEngine& engine, VoiceId id, const VoiceParams& params,
                                       const ControlValues& controls, std::uint64_t route, std::uint64_t bus) const {
  return std::visit(Overloaded{[&](const modal::Plan&) -> std::uint8_t {
                                 // Built at the engine's own sample rate. If the profile fails,
                                 // its status is returned and the engine is not asked to start
                                 // anything.
                                 const auto p = profile(params, controls, engine.sample_rate());
                                 if (!p) return p.error();
                                 return engine.start_profile(id, params, *p, route, bus);
                               },
                               []<Family F>(const NoPlanner<F>&) { return status(Error::InvalidParameter); }},
                    plan);
}

// Has three outcomes: an error status, success with nothing to update, and success with new
// values. Callers must check both layers.
std::expected<std::optional<LiveValues>, std::uint8_t> CompiledInstrument::live_values(const VoiceParams& params,
                                                                                      const ControlValues& controls,
                                                                                      double sr) const {
  const auto* modal = std::get_if<modal::Plan>(&plan);
  if (!modal) return std::optional<LiveValues>{};
  const auto live = modal->live_values(*this, params, controls, sr);
  if (!live) return std::unexpected(live.error().status());
  return *live;
}

std::expected<bool, std::uint8_t> CompiledInstrument::mono(const VoiceParams& params, const ControlValues& controls,
                                                          double sr) const {
  const auto* modal = std::get_if<modal::Plan>(&plan);
  if (!modal) return false;
  const auto one = modal->mono(*this, params, controls, sr);
  if (!one) return std::unexpected(one.error().status());
  return *one;
}

std::expected<std::pair<instrument::InstrumentProfile, bool>, std::uint8_t> CompiledInstrument::voice_envelope(
    const VoiceParams& params, const ControlValues& controls, std::uint8_t, double sr) const {
  return std::visit(
      Overloaded{[&](const modal::Plan&) -> std::expected<std::pair<instrument::InstrumentProfile, bool>, std::uint8_t> {
                   auto p = profile(params, controls, sr);
                   if (!p) return std::unexpected(p.error());
                   // Read before the next line moves the profile out.
                   const bool tremolo = p->tremolo.has_value();
                   return std::pair{*std::move(p), tremolo};
                 },
                 []<Family F>(const NoPlanner<F>&)
                     -> std::expected<std::pair<instrument::InstrumentProfile, bool>, std::uint8_t> {
                   return std::unexpected(status(Error::InvalidParameter));
                 }},
      plan);
}

bool CompiledInstrument::needs_waveforms() const {
  return std::visit(Overloaded{[](const modal::Plan& p) { return p.needs_waveforms(); },
                               []<Family F>(const NoPlanner<F>&) { return false; }},
                    plan);
}

std::uint8_t CompiledInstrument::prepare(InstrumentEngine& engine, std::span<const double>) const {
  // The wave tables come before a pool, so a refused pool leaves them prepared.
  if (needs_waveforms()) {
    // A failure here returns at once, so no voice pool is requested after it.
    if (const std::uint8_t s = engine.prepare_waveforms(); s != STATUS_SUCCESS) return s;
  }
  return std::visit(Overloaded{[&](const modal::Plan& p) -> std::uint8_t {
                                 // The string is tested first, so a plan with both sources
                                 // prepares the partial voices only. A plan with neither needs no
                                 // pool.
                                 if (p.string) return engine.prepare_partial_voices();
                                 if (p.bowed) return engine.prepare_bowed_voices();
                                 return STATUS_SUCCESS;
                               },
                               []<Family F>(const NoPlanner<F>&) { return STATUS_SUCCESS; }},
                    plan);
}

// Only the tine, strings and tonewheel families carry a noise burst.
std::expected<std::optional<blocks::PreparedBurst>, Error> CompiledInstrument::prepared_burst(std::span<const double>,
                                                                                              double) const {
  return std::optional<blocks::PreparedBurst>{};
}

// Zero tells the caller that no host random values are needed.
std::uint64_t CompiledInstrument::noise_frames(double) const { return 0; }

}  // namespace tesk::compile

namespace tesk::sound {

VoiceParams voice_params(const compile::CompiledInstrument& instrument, const VoiceParams& base,
                         const Overrides& overrides) {
  VoiceParams out = base;
  // Defaults replace the base's three values and overrides then replace the defaults, so the order
  // of these steps sets the priority. An attack of 20 ms becomes 0.02 s and a brightness of 4250
  // becomes 0.5; an override is taken as it is, already in those units.
  if (instrument.defaults) {
    out.attack = instrument.defaults->attack_ms / 1000.0;
    out.release = instrument.defaults->release_ms / 1000.0;
    out.brightness = instrument.defaults->brightness / 8500.0;
  }
  if (overrides.attack) out.attack = *overrides.attack;
  if (overrides.release) out.release = *overrides.release;
  if (overrides.brightness) out.brightness = *overrides.brightness;
  return out;
}

}  // namespace tesk::sound
