#pragma once

// The modal voice family: modes of sine or table oscillators in the voice's eleven source slots,
// an optional partials or bowed string, knock and drift, and a chain of an optional ladder, one
// lowpass, a tremolo and a pan. Planned once from the document, evaluated at every note.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/bowed.h"
#include "dsp/engine.h"
#include "dsp/instrument_profile.h"
#include "dsp/synth.h"
#include "instrument/compile/bowed.h"
#include "instrument/compile/ladder.h"
#include "instrument/compile/note_error.h"
#include "instrument/compile/params.h"
#include "instrument/compile/partials.h"
#include "instrument/expr.h"
#include "instrument/json.h"

namespace tesk::compile {
struct CompiledInstrument;
struct ControlValues;
}  // namespace tesk::compile

namespace tesk::compile::modal {

inline constexpr std::size_t kSlots = 11;

enum class Waveform : std::uint8_t { Sine = 0, SineTable = 1, Sawtooth = 2, Triangle = 3, Square = 4 };
enum class AtLimit : std::uint8_t { Drop = 0, Keep = 1, NoLimit = 2 };
enum class Start : std::uint8_t { Onset = 0, Release = 1 };

struct ModePlan {
  std::optional<std::size_t> decay;  // absent: the mode sustains
  double drop_fraction = 0;          // of the sample rate; read only with a limit
  AtLimit at_limit = AtLimit::NoLimit;
  std::size_t ratio = 0;
  std::size_t level = 0;
  std::size_t attack = 0;
  std::size_t detune = 0;
  std::size_t phase = 0;
  std::size_t tube = 0;
  Start start = Start::Onset;
  Waveform waveform = Waveform::Sine;
  bool operator==(const ModePlan&) const = default;
};

struct SourcePlan {
  std::size_t first = 0;  // into Plan::modes
  std::size_t count = 0;
  bool reject_if_empty = false;
  bool operator==(const SourcePlan&) const = default;
};

struct KnockPlan {
  std::size_t level = 0;
  std::size_t hz = 0;
  std::size_t decay = 0;
  bool operator==(const KnockPlan&) const = default;
};

struct DriftPlan {
  std::size_t cents = 0;
  std::size_t rate = 0;
  bool operator==(const DriftPlan&) const = default;
};

struct SweepPlan {
  std::size_t from = 0;
  std::size_t to = 0;
  std::size_t duration = 0;
  bool operator==(const SweepPlan&) const = default;
};

struct TremoloPlan {
  std::size_t rate = 0;
  std::size_t base = 0;
  std::size_t depth = 0;
  bool operator==(const TremoloPlan&) const = default;
};

struct Cost {
  std::uint32_t hundredths = 0;
  std::string breakdown;  // the unit prices
};

// The payload of a live update of a sounding note; a zero mask leaves that part alone.
struct LiveValues {
  bowed::Live bowed;
  synth::LiveUpdate ladder;
};

struct Plan {
  std::vector<SourcePlan> sources;  // the "modal" sources
  std::vector<ModePlan> modes;      // at most kSlots, over all modal sources
  std::optional<KnockPlan> knock;
  std::optional<DriftPlan> drift;
  std::optional<StringPlan> string;
  std::optional<BowedPlan> bowed;
  std::optional<LadderPlan> ladder;
  std::size_t cutoff = 0;
  std::size_t q = 0;
  std::optional<std::size_t> string_loss;
  std::optional<SweepPlan> sweep;
  std::optional<TremoloPlan> tremolo;
  std::optional<std::size_t> pan;
  std::size_t envelope_level = 0;
  bool ends_max_length = false;
  ParameterStart parameter_start = ParameterStart::FirstPull;

  Cost cost() const;
  // Whether a mode reads the engine's wave bank.
  bool needs_waveforms() const;

  // The note's start profile. Strict (the compile-time probe) reports values outside their
  // ranges and the family's rules; otherwise values are clamped and rules repaired. Allocates
  // nothing.
  std::expected<instrument::InstrumentProfile, NoteError> evaluate(const CompiledInstrument& instrument,
                                                                   const VoiceParams& params,
                                                                   const ControlValues& controls, bool strict,
                                                                   double sr) const;
  // Nothing when neither the ladder nor the bowed source follows the controls.
  std::expected<std::optional<LiveValues>, NoteError> live_values(const CompiledInstrument& instrument,
                                                                  const VoiceParams& params,
                                                                  const ControlValues& controls, double sr) const;
  // Whether the note plays one at a time (the ladder's mono switch).
  std::expected<bool, NoteError> mono(const CompiledInstrument& instrument, const VoiceParams& params,
                                      const ControlValues& controls, double sr) const;

  bool operator==(const Plan&) const = default;
};

// Reads the "voice" object of a document whose first source is "modal", "partials" or "bowed".
json::Result<Plan> plan(Compiler& compiler, const json::Obj& voice);

// The optional "live" list of a block: bit i for words[i].
json::Result<std::uint8_t> live_mask(const json::Obj& block, json::Words words);

// A required member compiled as a voice parameter in `range`.
json::Result<std::size_t> required_param(Compiler& compiler, const json::Obj& object, std::string_view key,
                                         const Range& range);
// An optional member, or a constant `fallback`, as a voice parameter in `range`.
json::Result<std::size_t> optional_param(Compiler& compiler, const json::Obj& object, std::string_view key,
                                         double fallback, const Range& range);

// A parameter member of a block, required when it has no fallback.
struct Site {
  std::size_t* index;
  std::string_view key;
  std::optional<double> fallback;
  Range range;
};
// The sites in order; the first refusal ends the reading.
json::Result<void> read_sites(Compiler& compiler, const json::Obj& object, std::span<const Site> sites);
// An object of the allowed members, then its sites.
json::Result<void> read_block(Compiler& compiler, json::Node node, json::Words allowed, std::span<const Site> sites);

// Evaluates a note's parameters in order. The first failure sticks: later values read 0 and the
// failure is what the evaluation returns.
class Evaluator {
 public:
  Evaluator(const CompiledInstrument& instrument, expr::Variables& vars, bool strict, double sr)
      : instrument_(instrument), vars_(vars), strict_(strict), sr_(sr) {}

  double operator()(std::size_t index);
  float f32(std::size_t index) { return static_cast<float>((*this)(index)); }
  void fail(NoteError error) {
    if (!error_) error_ = error;
  }

  bool strict() const { return strict_; }
  expr::Variables& vars() { return vars_; }
  const std::optional<NoteError>& error() const { return error_; }

  template <class T>
  std::expected<T, NoteError> result(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  const CompiledInstrument& instrument_;
  expr::Variables& vars_;
  bool strict_;
  double sr_;
  std::optional<NoteError> error_;
};

}  // namespace tesk::compile::modal
