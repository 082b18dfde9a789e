/*
 * Compiles a modal voice into a Plan of parameter indices and evaluates that Plan into an engine
 * profile for every note. plan() reads the sources first, then the chain, the envelope level and
 * the end and start settings, and returns the first refusal. Plan::evaluate builds the note's
 * variables and passes one Evaluator through modes, filter, effects and the string, bowed and
 * ladder parts, so they share variables and the first error. live_values and mono run the same
 * evaluation without strictness and pick their answers from the resulting profile.
 */
#include "instrument/compile/modal.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "instrument/compile/instrument.h"
#include "instrument/compile/read.h"
#include "instrument/compile/voice.h"

namespace tesk::compile::modal {

namespace {

// The result converts to a json::Result of any value type, so functions with different results can
// all return it.
std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

constexpr std::array<std::string_view, 3> kSourceWords = {"modal", "partials", "bowed"};
constexpr std::array<std::string_view, 4> kChainWords = {"lowpass", "tremolo", "pan", "ladder"};
// A word's position is its Waveform value and also its index into kWaves, so the three lists must
// keep the same order. "square" is position 4, becomes Waveform::Square and reaches the engine as
// wave 1.
constexpr std::array<std::string_view, 5> kWaveforms = {"sine", "sine_table", "sawtooth", "triangle", "square"};
// The engine's wave numbers of the waveforms above: a direct sine, then the wave bank's tables.
constexpr std::array<std::uint8_t, 5> kWaves = {instrument::DIRECT_SINE, 0, 2, 3, 1};

constexpr std::array<std::string_view, 3> kKnockKeys = {"level", "hz", "decay"};
constexpr std::array<std::string_view, 2> kDriftKeys = {"cents", "rate"};
// "type" is allowed here because read_block gets the whole chain element, whose type read_chain
// has already used to choose the reader. The pan keys below carry it for the same reason.
constexpr std::array<std::string_view, 4> kTremoloKeys = {"type", "rate", "base", "depth"};
constexpr std::array<std::string_view, 2> kPanKeys = {"type", "position"};

// Prices in hundredths of a unit.
constexpr std::uint32_t kSineOscillator = 153;
constexpr std::uint32_t kTableOscillator = 303;
constexpr std::uint32_t kTableVoice = 147;
constexpr std::uint32_t kModeDecay = 79;
constexpr std::uint32_t kLowpass = 29;
constexpr std::uint32_t kSweep = 305;
constexpr std::uint32_t kTremolo = 46;
// Zero: cost() names the pan in its breakdown and has nothing to add for it.
constexpr std::uint32_t kPan = 0;
constexpr std::uint32_t kEnvelope = 151;

// Callers pass words that choice(kWaveforms) has accepted, so the loop finds a match and the final
// return is only a fallback.
Waveform waveform_of(std::string_view word) {
  for (std::size_t i = 0; i < kWaveforms.size(); ++i) {
    if (kWaveforms[i] == word) return static_cast<Waveform>(i);
  }
  return Waveform::Sine;
}

// Which of a voice's sources have been read so far.
struct Seen {
  // One Seen lives through the whole source list, so a knock on a second modal source is refused
  // when the first already had one.
  bool knock = false;
  bool drift = false;
  bool partials = false;
  bool bowed = false;
};

// Appends the source's modes to plan.modes, which all modal sources share. The waveform, fraction
// and limit arguments are the source's settings and are copied into each mode; a mode can override
// only the waveform. Modes already appended stay in the plan after a refusal, which does no harm
// because plan() then discards it.
json::Result<void> read_modes(Compiler& compiler, const json::Obj& source, Waveform waveform, double fraction,
                              AtLimit at_limit, Plan& plan) {
  const auto modes_node = source.req("modes");
  if (!modes_node) return fail(modes_node.error());
  const auto modes = modes_node->array();
  if (!modes) return fail(modes.error());
  if (modes->empty()) {
    return fail(modes_node->error(DefinitionError::OutOfRange, "a modal source needs at least one mode"));
  }
  for (const json::Owned& element : *modes) {
    // Checked before the element is read and counted over all sources. If an earlier source filled
    // 8 slots, the fourth mode of this one is refused as mode 12 of 11.
    if (plan.modes.size() >= kSlots) {
      return fail(element.error(DefinitionError::TooManyModes,
                                json::cat({"mode ", std::to_string(plan.modes.size() + 1), " exceeds the voice's ",
                                           std::to_string(kSlots), " source slots (all sources together)"})));
    }
    const auto mode =
        element.object({"ratio", "level", "attack", "decay", "detune", "waveform", "phase", "start", "tube"});
    if (!mode) return fail(mode.error());
    ModePlan m;
    m.drop_fraction = fraction;
    m.at_limit = at_limit;
    m.waveform = waveform;
    const auto tube = optional_param(compiler, *mode, "tube", 0, Range::fixed(0, 1));
    if (!tube) return fail(tube.error());
    m.tube = *tube;
    const auto ratio = required_param(compiler, *mode, "ratio", Range::fixed(0.000001, 64));
    if (!ratio) return fail(ratio.error());
    m.ratio = *ratio;
    const auto level = required_param(compiler, *mode, "level", Range::fixed(-4, 4));
    if (!level) return fail(level.error());
    m.level = *level;
    const auto phase = optional_param(compiler, *mode, "phase", 0, Range::fixed(0, 1));
    if (!phase) return fail(phase.error());
    m.phase = *phase;
    if (const auto start = mode->get("start")) {
      const auto word = start->choice({"onset", "release"});
      if (!word) return fail(word.error());
      m.start = *word == "release" ? Start::Release : Start::Onset;
    }
    const auto attack = optional_param(compiler, *mode, "attack", 0, Range::fixed(0, 10));
    if (!attack) return fail(attack.error());
    m.attack = *attack;
    // An explicit null means the same as leaving the member out: decay stays empty, and evaluate()
    // gives the mode an infinite decay.
    if (const auto decay = mode->get("decay"); decay && decay->type() != json::Type::Null) {
      const auto index = compiler.param(*decay, kVoiceMask, Range::fixed(0.001, 120));
      if (!index) return fail(index.error());
      m.decay = *index;
    }
    const auto detune = optional_param(compiler, *mode, "detune", 0, Range::fixed(-2400, 2400));
    if (!detune) return fail(detune.error());
    m.detune = *detune;
    if (const auto word_node = mode->get("waveform")) {
      const auto word = word_node->choice(kWaveforms);
      if (!word) return fail(word.error());
      m.waveform = waveform_of(*word);
    }
    plan.modes.push_back(m);
  }
  return {};
}

// Reads the settings that belong to the whole source before its modes, because read_modes copies
// them into each mode. Knock and drift belong to the voice, though they are written on a source,
// so they go straight into the plan.
json::Result<void> read_modal_source(Compiler& compiler, const json::Owned& element, Seen& seen, Plan& plan) {
  const auto source = element.object({"type", "waveform", "drop_above", "if_empty", "modes", "drift", "knock"});
  if (!source) return fail(source.error());

  if (const auto knock_node = source->get("knock")) {
    if (seen.knock)
      return fail(knock_node->error(DefinitionError::Unsupported, "one knock for the voice (on one source)"));
    seen.knock = true;
    // Filled as a local and stored only after every site has been read, so plan.knock is never
    // half set.
    KnockPlan knock;
    const Site sites[] = {{&knock.level, "level", std::nullopt, Range::fixed(0, 4)},
                          {&knock.hz, "hz", std::nullopt, Range::fixed(10, 20000)},
                          {&knock.decay, "decay", std::nullopt, Range::fixed(0, 10)}};
    if (const auto read = read_block(compiler, *knock_node, kKnockKeys, sites); !read) return read;
    plan.knock = knock;
  }

  if (const auto drift_node = source->get("drift")) {
    if (seen.drift)
      return fail(drift_node->error(DefinitionError::Unsupported, "one drift for the voice (on one source)"));
    seen.drift = true;
    DriftPlan drift;
    const Site sites[] = {{&drift.cents, "cents", std::nullopt, Range::fixed(0, 50)},
                          {&drift.rate, "rate", std::nullopt, Range::fixed(0.01, 5)}};
    if (const auto read = read_block(compiler, *drift_node, kDriftKeys, sites); !read) return read;
    plan.drift = drift;
  }

  Waveform waveform = Waveform::Sine;
  if (const auto word_node = source->get("waveform")) {
    const auto word = word_node->choice(kWaveforms);
    if (!word) return fail(word.error());
    waveform = waveform_of(*word);
  }

  // Without "drop_above" the limit is NoLimit and the fraction is not looked at.
  double fraction = 0;
  AtLimit at_limit = AtLimit::NoLimit;
  if (const auto drop_node = source->get("drop_above")) {
    const auto drop = drop_node->object({"fraction_of_sr", "at_limit"});
    if (!drop) return fail(drop.error());
    const auto fraction_node = drop->req("fraction_of_sr");
    if (!fraction_node) return fail(fraction_node.error());
    // The fraction is kept as a plain number, not a parameter index, so it is the same for every
    // note; only the sample rate and the mode's frequency vary in the comparison.
    const auto value = number_in(*fraction_node, 0.01, 0.5);
    if (!value) return fail(value.error());
    fraction = *value;
    // Giving "drop_above" alone already turns the limit on. Keep lets a mode exactly at the limit
    // sound, and Drop silences it.
    at_limit = AtLimit::Keep;
    if (const auto limit_node = drop->get("at_limit")) {
      const auto word = limit_node->choice({"keep", "drop"});
      if (!word) return fail(word.error());
      if (*word == "drop") at_limit = AtLimit::Drop;
    }
  }

  bool reject = false;
  if (const auto empty_node = source->get("if_empty")) {
    const auto word = empty_node->choice({"silent", "reject"});
    if (!word) return fail(word.error());
    reject = *word == "reject";
  }

  // Taken before read_modes appends, so the source is recorded as a run in the shared list. With 3
  // modes already present and 4 read here, the SourcePlan holds first 3 and count 4.
  const std::size_t first = plan.modes.size();
  if (const auto modes = read_modes(compiler, *source, waveform, fraction, at_limit, plan); !modes) return modes;
  plan.sources.push_back(SourcePlan{first, plan.modes.size() - first, reject});
  return {};
}

// Each element is opened twice: first as a plain map to find its type, then by the reader for that
// type, which checks the member names. Modal sources may repeat and mix with one partials or one
// bowed source.
json::Result<void> read_sources(Compiler& compiler, const json::Obj& voice, Plan& plan) {
  const auto sources_node = voice.req("sources");
  if (!sources_node) return fail(sources_node.error());
  const auto sources = sources_node->array();
  if (!sources) return fail(sources.error());
  Seen seen;
  for (const json::Owned& element : *sources) {
    const auto source = element.map();
    if (!source) return fail(source.error());
    const auto type_node = source->req("type");
    if (!type_node) return fail(type_node.error());
    const auto type = type_node->choice(kSourceWords);
    if (!type)
      return fail(unsupported_choice(type.error(), "a modal voice compiles modal, partials and bowed sources"));
    if (*type == "modal") {
      if (const auto read = read_modal_source(compiler, element, seen, plan); !read) return read;
    } else if (*type == "partials") {
      // Partials and bowed exclude each other in either order, so both branches test both flags.
      // This one does so in two steps to give a repeated partials source its own message.
      if (seen.bowed)
        return fail(element.error(DefinitionError::Unsupported, "one partials or bowed source per voice"));
      if (seen.partials) return fail(element.error(DefinitionError::Unsupported, "one partials source per voice"));
      seen.partials = true;
      auto string = string_plan(compiler, element);
      if (!string) return fail(std::move(string.error()));
      plan.string = *std::move(string);
    } else {
      if (seen.partials || seen.bowed) {
        return fail(element.error(DefinitionError::Unsupported, "one partials or bowed source per voice"));
      }
      seen.bowed = true;
      auto bowed = bowed_plan(compiler, element);
      if (!bowed) return fail(std::move(bowed.error()));
      plan.bowed = *bowed;
    }
  }
  return {};
}

// Reads the cutoff and q, plus the optional string loss and sweep. The sweep is looked up before
// the cutoff because its presence decides the cutoff's range.
json::Result<void> read_lowpass(Compiler& compiler, const json::Owned& element, Plan& plan) {
  const auto lowpass = element.object({"type", "cutoff", "q", "sweep", "string_loss"});
  if (!lowpass) return fail(lowpass.error());
  if (const auto loss_node = lowpass->get("string_loss")) {
    const auto loss = compiler.param(*loss_node, kVoiceMask, Range::fixed(0, 0.000001));
    if (!loss) return fail(loss.error());
    plan.string_loss = *loss;
  }
  const auto sweep_node = lowpass->get("sweep");
  // A swept cutoff only starts the sweep, so it is not bound to the sample rate.
  const Range cutoff_range = sweep_node ? Range::fixed(10, 24000) : Range::audible_to_nyquist();
  const auto cutoff = required_param(compiler, *lowpass, "cutoff", cutoff_range);
  if (!cutoff) return fail(cutoff.error());
  plan.cutoff = *cutoff;
  const auto q = optional_param(compiler, *lowpass, "q", 0.707, Range::fixed(0.0001, 40));
  if (!q) return fail(q.error());
  plan.q = *q;
  if (sweep_node) {
    const auto sweep = sweep_node->object({"from", "to", "duration"});
    if (!sweep) return fail(sweep.error());
    // Compiled with kCutoffMask, so the expression may use the filter's own cutoff, and an absent
    // member falls back to exactly that. Sweeping from the cutoff to some other value therefore
    // needs only "to". evaluate() must store the cutoff before it reads these two indices.
    const auto from = compiler.opt_param_expr(*sweep, "from", kCutoffMask, "cutoff");
    if (!from) return fail(from.error());
    const auto to = compiler.opt_param_expr(*sweep, "to", kCutoffMask, "cutoff");
    if (!to) return fail(to.error());
    const auto duration = required_param(compiler, *sweep, "duration", Range::fixed(0.001, 30));
    if (!duration) return fail(duration.error());
    plan.sweep = SweepPlan{*from, *to, *duration};
  }
  return {};
}

json::Result<void> read_tremolo(Compiler& compiler, const json::Owned& element, Plan& plan) {
  TremoloPlan tremolo;
  const Site sites[] = {{&tremolo.rate, "rate", std::nullopt, Range::fixed(0.01, 40)},
                        {&tremolo.base, "base", std::nullopt, Range::fixed(0, 4)},
                        {&tremolo.depth, "depth", std::nullopt, Range::fixed(0, 4)}};
  if (const auto read = read_block(compiler, element, kTremoloKeys, sites); !read) return read;
  plan.tremolo = tremolo;
  return {};
}

json::Result<void> read_pan(Compiler& compiler, const json::Owned& element, Plan& plan) {
  std::size_t position = 0;
  const Site sites[] = {{&position, "position", std::nullopt, Range::fixed(-1, 1)}};
  if (const auto read = read_block(compiler, element, kPanKeys, sites); !read) return read;
  plan.pan = position;
  return {};
}

// Enforces the order ladder, lowpass, tremolo, pan. The flags record what has been read, and each
// branch refuses a repeat of its own block or one that should have come earlier. The lowpass is
// the only block that must be present.
json::Result<void> read_chain(Compiler& compiler, const json::Obj& voice, Plan& plan) {
  const auto chain_node = voice.req("chain");
  if (!chain_node) return fail(chain_node.error());
  const auto chain = chain_node->array();
  if (!chain) return fail(chain.error());
  bool ladder = false, lowpass = false, tremolo = false, pan = false;
  for (const json::Owned& element : *chain) {
    const auto block = element.map();
    if (!block) return fail(block.error());
    const auto type_node = block->req("type");
    if (!type_node) return fail(type_node.error());
    const auto type = type_node->choice(kChainWords);
    if (!type) return fail(unsupported_choice(type.error(), "a modal voice compiles lowpass, tremolo and pan"));
    const auto refuse = [&](std::string_view message) {
      return fail(element.error(DefinitionError::Unsupported, std::string(message)));
    };
    if (*type == "ladder") {
      // Any flag already set means the ladder is repeated or is not first, so one test covers both
      // cases.
      if (ladder || lowpass || tremolo || pan) return refuse("the voice has one ladder, first in its chain");
      ladder = true;
      auto read = ladder_plan(compiler, element);
      if (!read) return fail(std::move(read.error()));
      plan.ladder = *read;
    } else if (*type == "lowpass") {
      if (lowpass || tremolo || pan) return refuse("the voice has one lowpass, before any tremolo and pan");
      lowpass = true;
      if (const auto read = read_lowpass(compiler, element, plan); !read) return read;
    } else if (*type == "tremolo") {
      // Requiring the lowpass flag refuses a tremolo written ahead of the lowpass at the tremolo
      // itself, not later at the lowpass.
      if (pan || !lowpass || tremolo) return refuse("the voice has one tremolo, after the lowpass and before any pan");
      tremolo = true;
      if (const auto read = read_tremolo(compiler, element, plan); !read) return read;
    } else {
      if (pan) return refuse("the voice has one pan");
      pan = true;
      if (const auto read = read_pan(compiler, element, plan); !read) return read;
    }
  }
  // Only the end of the list can show that the lowpass is missing, so the error is placed on the
  // chain and not on an element.
  if (!lowpass)
    return fail(chain_node->error(DefinitionError::Unsupported, "a modal voice requires one lowpass in the chain"));
  return {};
}

std::string price(std::uint32_t hundredths) { return cost::shown(hundredths); }

}  // namespace

json::Result<std::size_t> required_param(Compiler& compiler, const json::Obj& object, std::string_view key,
                                         const Range& range) {
  const auto member = object.req(key);
  if (!member) return fail(member.error());
  return compiler.param(*member, kVoiceMask, range);
}

json::Result<std::size_t> optional_param(Compiler& compiler, const json::Obj& object, std::string_view key,
                                         double fallback, const Range& range) {
  return compiler.opt_param(object, key, kVoiceMask, fallback, range);
}

json::Result<void> read_sites(Compiler& compiler, const json::Obj& object, std::span<const Site> sites) {
  for (const Site& site : sites) {
    // A fallback of 0.0 still counts as a fallback, since the test is whether the optional holds a
    // value. The index is written only on success, so a refused site leaves its target unchanged.
    const auto index = site.fallback ? optional_param(compiler, object, site.key, *site.fallback, site.range)
                                     : required_param(compiler, object, site.key, site.range);
    if (!index) return fail(index.error());
    *site.index = *index;
  }
  return {};
}

json::Result<void> read_block(Compiler& compiler, json::Node node, json::Words allowed, std::span<const Site> sites) {
  const auto object = node.object(allowed);
  if (!object) return fail(object.error());
  return read_sites(compiler, *object, sites);
}

// An absent list gives 0, which means nothing follows the controls. Repeating a word sets the same
// bit again. The mask is eight bits wide, so a word list may hold at most eight words. With the
// ladder's words, ["drive", "cutoff"] gives 8 | 1 = 9.
json::Result<std::uint8_t> live_mask(const json::Obj& block, json::Words words) {
  const auto member = block.get("live");
  if (!member) return std::uint8_t{0};
  const auto elements = member->array();
  if (!elements) return fail(elements.error());
  std::uint8_t mask = 0;
  for (const json::Owned& element : *elements) {
    const auto word = element.choice(words);
    if (!word) return fail(word.error());
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == *word) mask |= static_cast<std::uint8_t>(1u << i);
    }
  }
  return mask;
}

json::Result<Plan> plan(Compiler& compiler, const json::Obj& voice) {
  Plan plan;
  if (const auto sources = read_sources(compiler, voice, plan); !sources) return fail(sources.error());
  if (const auto chain = read_chain(compiler, voice, plan); !chain) return fail(chain.error());
  const auto level = linear_envelope(compiler, voice);
  if (!level) return fail(level.error());
  plan.envelope_level = *level;
  // Without "ends" the flag stays false, the same as writing "release".
  if (const auto ends = voice.get("ends")) {
    const auto word = ends->choice({"release", "max_length"});
    if (!word) return fail(unsupported_choice(word.error(), "a modal voice ends by release or max_length"));
    plan.ends_max_length = *word == "max_length";
  }
  const auto start = parameter_start(voice, true);
  if (!start) return fail(start.error());
  plan.parameter_start = *start;
  return plan;
}

// "sine_table" counts as well: it is a sine read from a table, unlike the direct sine of
// Waveform::Sine.
bool Plan::needs_waveforms() const {
  for (const ModePlan& m : modes) {
    if (m.waveform != Waveform::Sine) return true;
  }
  return false;
}

// Adds up the prices in hundredths of a unit. The table voice is charged once, however many modes
// use tables. For a direct sine with a decay and a sawtooth without one, with no sweep or tremolo:
// 29 + 151 + 147 + 153 + 79 + 303 = 862. The text lists the unit prices and does not depend on the
// plan.
Cost Plan::cost() const {
  std::uint32_t total = kLowpass + kEnvelope + (needs_waveforms() ? kTableVoice : 0);
  for (const ModePlan& m : modes) {
    total += m.waveform == Waveform::Sine ? kSineOscillator : kTableOscillator;
    // Tests whether a decay index is present, not its value, so index 0 is charged too.
    if (m.decay) total += kModeDecay;
  }
  if (sweep) total += kSweep;
  if (tremolo) total += kTremolo;
  std::string text = json::cat({"sine oscillator ", price(kSineOscillator), ", table oscillator ",
                                price(kTableOscillator), ", table voice ", price(kTableVoice), ", mode decay ",
                                price(kModeDecay), ", lowpass ", price(kLowpass), ", sweep ", price(kSweep),
                                ", tremolo ", price(kTremolo), ", pan ", price(kPan), ", envelope ", price(kEnvelope)});
  return Cost{total, std::move(text)};
}

}  // namespace tesk::compile::modal

namespace tesk::compile::modal {

namespace {

constexpr std::string_view kDecayRule = "mode decay must be longer than its attack";
constexpr std::string_view kMaxLengthRule =
    "with ends: \"max_length\" the first mode must have the lowest ratio (the voice reports source end from it)";

// The place in the note's variables where evaluate() stores the resolved cutoff for the sweep's
// "from" and "to" expressions.
constexpr std::size_t kCutoffSlot = 10;

// Refuses NaN and infinity before they can reach an expression. The gain is checked again as a
// float because a value such as 1e300 is finite as a double but too large for a float.
bool finite(const VoiceParams& p) {
  const double values[] = {p.key, p.velocity, p.onset, p.release, p.brightness, p.gain, p.attack};
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return std::isfinite(static_cast<float>(p.gain));
}

// Compares the mode's frequency with its share of the sample rate. With a fraction of 0.5 at 48000
// the limit is 24000; a mode of ratio 8 on a 3000 Hz note sits exactly on it, so Keep sounds and
// Drop does not. Detune is not part of the comparison.
bool sounds(const ModePlan& mode, double ratio, double hz, double sr) {
  switch (mode.at_limit) {
    case AtLimit::NoLimit:
      return true;
    case AtLimit::Keep:
      return mode.drop_fraction * sr >= ratio * hz;
    case AtLimit::Drop:
      return mode.drop_fraction * sr > ratio * hz;
  }
  return true;
}

// A slot no mode fills: all zero, a direct sine.
constexpr instrument::Source kUnused{0, 0, 0, 0, 0, 0, 0, instrument::DIRECT_SINE, 0};

}  // namespace

// After a failure nothing more is evaluated and 0 is returned, so callers can read a run of values
// and check error() once. They must check it before drawing conclusions from those values, since a
// 0 may stand for a failure.
double Evaluator::operator()(std::size_t index) {
  if (error_) return 0;
  const auto value = instrument_.eval(index, vars_, strict_, sr_);
  if (!value) {
    error_ = value.error();
    return 0;
  }
  return *value;
}

// Works in stages: input checks, modes, rules over the modes, filter and effects, then the string,
// bowed and ladder parts. Errors are checked between stages, so no rule is judged on the zeros
// that follow a failure.
std::expected<instrument::InstrumentProfile, NoteError> Plan::evaluate(const CompiledInstrument& instrument,
                                                                       const VoiceParams& params,
                                                                       const ControlValues& controls, bool strict,
                                                                       double sr) const {
  if (!(std::isfinite(sr) && sr > 0)) return std::unexpected(NoteError::engine_error(Error::InvalidSampleRate));
  // Equal temperament around key 69: key 69 gives 440 Hz and key 81 gives 880 Hz. A finite but
  // huge key can overflow exp2, so hz is checked next to the inputs.
  const double hz = 440.0 * std::exp2((params.key - 69.0) / 12.0);
  if (!finite(params) || !std::isfinite(hz)) return std::unexpected(NoteError::engine_error(Error::InvalidParameter));
  // Not const, because the sweep adds the cutoff further down. The Evaluator keeps a reference to
  // vars, so it sees that change, and vars must outlive it.
  expr::Variables vars = instrument.note_env(params, controls, sr, hz);
  Evaluator ev(instrument, vars, strict, sr);

  instrument::InstrumentProfile out;
  out.level = ev(envelope_level);
  out.attack = ev(instrument.attack_param);
  out.release = ev(instrument.release_param);

  std::array<double, kSlots> ratios{};
  for (std::size_t i = 0; i < modes.size() && i < kSlots; ++i) {
    const ModePlan& mode = modes[i];
    instrument::Source& s = out.sources[i];
    s.ratio = ev(mode.ratio);
    s.attack = ev(mode.attack);
    s.decay = std::numeric_limits<double>::infinity();
    if (mode.decay) {
      s.decay = ev(*mode.decay);
      // After a failure both values may be 0 and would seem to break the rule, so it is tested
      // only while there is no error. A strict run reports the decay parameter. Otherwise the
      // decay is moved just past the attack: attack 0.5 with decay 0.3 becomes 0.501.
      if (!ev.error() && !(s.decay > s.attack)) {
        if (strict) ev.fail(NoteError::rule(*mode.decay, kDecayRule));
        s.decay = s.attack + 0.001;
      }
    }
    s.level = ev(mode.level);
    s.detune = ev(mode.detune);
    s.phase = ev(mode.phase);
    s.tube = ev.f32(mode.tube);
    s.wave = kWaves[static_cast<std::size_t>(mode.waveform)];
    s.trigger = static_cast<std::uint8_t>(mode.start);
    ratios[i] = s.ratio;
    // A mode over its limit keeps its slot and values; only its bit in active stays clear. Slot i
    // and bit i belong to modes[i], which the source check below relies on.
    if (sounds(mode, s.ratio, hz, sr)) out.active |= 1u << i;
  }
  for (std::size_t i = modes.size(); i < kSlots; ++i) out.sources[i] = kUnused;
  // Must come before the two rules below: a failed ratio reads as 0 and could wrongly look like
  // the lowest one.
  if (ev.error()) return std::unexpected(*ev.error());

  // Checked only in a strict run; a note played later skips it. Equal ratios pass: 1, 1, 2 is
  // accepted, while 1, 2, 0.5 is refused and reported on the first mode's ratio.
  if (strict && ends_max_length) {
    for (std::size_t i = 1; i < modes.size(); ++i) {
      if (ratios[i] < ratios[0]) return std::unexpected(NoteError::rule(modes[0].ratio, kMaxLengthRule));
    }
  }
  for (const SourcePlan& source : sources) {
    // A mask over the source's run of slots: first 3 and count 4 give 15 << 3 = 120, bits 3 to 6.
    // If none of them is active, a source with "reject" refuses the note, in strict and ordinary
    // runs alike.
    const std::uint32_t bits = ((1u << source.count) - 1u) << source.first;
    if (source.reject_if_empty && (out.active & bits) == 0) {
      return std::unexpected(NoteError::engine_error(Error::InvalidParameter));
    }
  }

  out.filter.cutoff = ev(cutoff);
  out.filter.q_db = ev(q);
  if (sweep) {
    // The order matters here. The cutoff goes into the variables first, since "from" and "to" may
    // refer to it, and only then does the sweep's start replace it in the filter. With cutoff 800
    // and no "from", the sweep starts from 800.
    vars[kCutoffSlot] = out.filter.cutoff;
    instrument::Sweep s;
    s.from = ev.f32(sweep->from);
    s.to = ev.f32(sweep->to);
    s.duration = ev(sweep->duration);
    s.q_db = out.filter.q_db;
    out.filter.cutoff = s.from;
    out.sweep = s;
  }

  // Braced initialisers are evaluated from left to right, so the values are read in the order
  // written and the first failure is the one reported.
  if (tremolo) out.tremolo = instrument::Tremolo{ev(tremolo->rate), ev(tremolo->base), ev(tremolo->depth)};
  if (pan) out.pan = ev.f32(*pan);
  out.damping = string_loss ? ev(*string_loss) : 0.0;
  if (knock) out.knock = instrument::Knock{ev.f32(knock->level), ev.f32(knock->hz), ev.f32(knock->decay)};
  if (drift) out.drift = instrument::Drift{ev(drift->cents), ev(drift->rate)};
  // Checked before the parts below, so they start with an Evaluator that has no error and any
  // failure they return is their own.
  if (ev.error()) return std::unexpected(*ev.error());

  if (string) {
    const auto part = string->evaluate(ev);
    if (!part) return std::unexpected(part.error());
    out.partials = *part;
  }
  if (bowed) {
    const auto part = bowed->evaluate(ev);
    if (!part) return std::unexpected(part.error());
    out.bowed = *part;
    // Only a bowed source changes the family; without one the profile keeps its default.
    out.family = instrument::BOWED;
  }
  if (ladder) {
    const auto part = ladder->evaluate(ev);
    if (!part) return std::unexpected(part.error());
    out.synth = *part;
  }
  out.max_length = ends_max_length;
  out.admission_start = parameter_start == ParameterStart::Admission;
  return out;
}

// Evaluates the whole note again with the current controls and copies out the values that can
// follow them. An empty optional means there is nothing to update, while an error means the
// evaluation failed. The run is not strict, so out-of-range values do not refuse the update.
std::expected<std::optional<LiveValues>, NoteError> Plan::live_values(const CompiledInstrument& instrument,
                                                                      const VoiceParams& params,
                                                                      const ControlValues& controls, double sr) const {
  const bool live_ladder = ladder && ladder->live != 0;
  const bool live_bowed = bowed && bowed->live != 0;
  if (!live_ladder && !live_bowed) return std::optional<LiveValues>{};
  const auto profile = evaluate(instrument, params, controls, false, sr);
  if (!profile) return std::unexpected(profile.error());
  LiveValues live;
  // Filled for any bowed source, even when only the ladder is live; its mask is then 0.
  if (bowed && profile->bowed) {
    live.bowed = bowed::Live{profile->bowed->speed, profile->bowed->pressure, profile->bowed->position, bowed->live};
  }
  if (live_ladder && profile->synth) {
    const synth::Profile& s = *profile->synth;
    // The values must stay in the order of the ladder's live words, because bit i of the mask
    // refers to value i: bit 0 is the cutoff and bit 4 the output.
    live.ladder = synth::LiveUpdate{{s.cutoff, s.env_octaves, s.resonance, s.drive, s.output}, ladder->live};
  }
  return live;
}

// A voice without a ladder has no synth part and answers false. The whole note is evaluated to
// find out, so a failure in an unrelated parameter comes back as an error, not as false.
std::expected<bool, NoteError> Plan::mono(const CompiledInstrument& instrument, const VoiceParams& params,
                                          const ControlValues& controls, double sr) const {
  const auto profile = evaluate(instrument, params, controls, false, sr);
  if (!profile) return std::unexpected(profile.error());
  return profile->synth && profile->synth->mono;
}

}  // namespace tesk::compile::modal
