#pragma once

// The compile-time proof that a document's parameters give usable numbers for every note it can
// be asked to play: the release mapping's inverse, and a strict sweep of the family plan over a
// fixed grid of notes, rates and control states.

#include <optional>
#include <string>
#include <vector>

#include "dsp/engine.h"
#include "instrument/compile/controls.h"
#include "instrument/compile/note_error.h"
#include "instrument/json.h"

namespace tesk::compile {

struct CompiledInstrument;

// While a probe sweep runs on this thread: the value of every note's three random variables.
// Initial-exec so that reading it on an audio thread never allocates thread storage lazily.
extern thread_local std::optional<double> PROBE_RAND [[gnu::tls_model("initial-exec")]];

// The random extremes every point is evaluated at: 0, then 1 - 2^-52.
inline constexpr double kProbeRandLow = 0;
inline constexpr double kProbeRandHigh = 0.9999999999999998;

// Holds PROBE_RAND for its lifetime and clears it on every way out.
class ProbeRand {
 public:
  explicit ProbeRand(double value) { PROBE_RAND = value; }
  ~ProbeRand() { PROBE_RAND.reset(); }
  ProbeRand(const ProbeRand&) = delete;
  ProbeRand& operator=(const ProbeRand&) = delete;
};

struct ProbePoint {
  double sample_rate = 48000;
  VoiceParams params;
  ControlValues controls;
  std::string label;
};

// The grid in evaluation order: 20 fixed points, two per macro, one per variation, then the two
// extremes.
std::vector<ProbePoint> probe_points(const CompiledInstrument& instrument);

// A strict evaluation's failure at a point as the document error the probe reports; absent for an
// engine refusal, which the sweep passes over.
std::optional<DefinitionError> probe_error(const CompiledInstrument& instrument, const NoteError& error,
                                           const std::string& label);

}  // namespace tesk::compile
