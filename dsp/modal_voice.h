#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "dsp/biquad.h"
#include "dsp/bowed.h"
#include "dsp/ice/ice.h"
#include "dsp/instrument_profile.h"
#include "dsp/organ/organ.h"
#include "dsp/partials.h"
#include "dsp/piano/piano.h"
#include "dsp/resonator_voice/resonator_voice.h"
#include "dsp/rhodes/rhodes.h"
#include "dsp/scope.h"
#include "dsp/synth.h"
#include "dsp/target.h"
#include "dsp/waveform.h"

namespace tesk {

struct VoiceParams;
struct LevelRun;
struct MovingWaves;

inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr std::uint64_t NEVER = std::numeric_limits<std::uint64_t>::max();

// sin(2π·phase) in single precision for |phase| < 2^51, within 1.8e-7 of the exact value (three
// units in the last place near ±1): a minimax polynomial on a quarter cycle.
inline constexpr std::array<float, 5> SINE_C{6.28318501f, -41.3416176f, 81.5986786f, -76.4947052f, 39.1067696f};
inline float sine_cycles(double phase) {
  constexpr double ROUND = 0x1.8p52;  // adding and taking it away rounds to the nearest integer
  double d = phase - ((phase + ROUND) - ROUND);
  d = d > 0.25 ? 0.5 - d : (d < -0.25 ? -0.5 - d : d);  // exact: sin(π - x) = sin x
  const auto y = static_cast<float>(d);
  const float u = y * y;
  return y * (SINE_C[0] + u * (SINE_C[1] + u * (SINE_C[2] + u * (SINE_C[3] + u * SINE_C[4]))));
}
// The same for `count` phases at once.
void sine_cycles(const double* phase, std::size_t count, float* out);

// Seconds on the engine clock to a frame: rounded to 1/1024 frame first so that a hair above a
// whole frame stays on it, then up; saturating.
std::uint64_t frames(double seconds, double rate);

// One of a voice's eleven sources. What a steady run reads of it comes first, the flags before
// the rest, so that a run touches few of its lines; the table reader comes last.
struct Source {
  bool built = false;
  bool enabled = false;
  bool phase_set = false;
  bool ended = false;
  bool frozen = false;
  bool dynamic = false;
  bool dynamic_seen = false;
  bool dynamic_cents_seen = false;
  bool table_step = false;
  bool starts_at_release = false;
  std::uint8_t wave = instrument::DIRECT_SINE;
  std::int16_t wheel = -1;
  float hz = 0.0f;
  float level = 0.0f;
  float tube = 0.0f;
  float ratio = 1.0f;
  float cents_seen = std::numeric_limits<float>::quiet_NaN();
  float frozen_value = 0.0f;
  float turn_inc = std::numeric_limits<float>::quiet_NaN();
  Target pitch = Target::constant(0.0);  // cents
  double phase = 0.0;
  double decay = INF;
  double attack = 0.0;
  std::uint64_t end_frame = NEVER;
  double released_at = INF;  // seconds from the onset to the release, for a source started by it
  double fall = 0.0;         // ln(floor / |level|), so the decay needs no power per frame
  // The decay runs as a product from frame to frame, re-anchored on the exact law at every
  // 128-frame block and wherever the frames are not consecutive.
  double fall_gain = 0.0;
  double fall_step = 1.0;
  double fall_step_rate = std::numeric_limits<double>::quiet_NaN();  // the rate `fall_step` was made for
  std::uint64_t fall_next = NEVER;
  // The product's factor over a run's frames after its first, kept while the step and the run's
  // length do.
  double fall_span = 1.0;
  double fall_span_step = std::numeric_limits<double>::quiet_NaN();
  std::size_t fall_span_frames = 0;
  // A direct sine's turn over 0..8 frames at the increment and decay ratio it was made for, so
  // that runs of frames can step its phasor.
  double turn_ratio = std::numeric_limits<double>::quiet_NaN();
  std::array<double, 9> turn_cos{};
  std::array<double, 9> turn_sin{};
  double detune = 0.0;
  double end = INF;
  double phase0 = 0.0;
  std::optional<waveform::Oscillator> oscillator;
};

struct Ramp {
  double start = 0.0;
  double end = 0.0;
  double level = 0.0;
};

// The second, time-falling lowpass on the output.
struct Damping {
  std::array<biquad::Biquad, 2> stages;
  double damping = 0.0;
  unsigned counter = 0;
};

struct TremoloState {
  double phase = 0.0;
  float rate = 0.0f;
  float offset = 0.0f;
  float depth = 0.0f;
  bool placed = false;
};

struct KnockState {
  float stage1 = 0.0f;
  float stage2 = 0.0f;
  float level = 0.0f;
  float lowpass = 0.0f;
  float highpass = 0.0f;
  float decay = 0.0f;
  std::uint32_t noise = 1;
};

struct SweepState {
  enum Mode : std::uint8_t { Sweeping = 0, Held = 1, None = 2 };
  Mode mode = None;
  float held = 0.0f;
  double duration = 0.0;
  double q_db = 0.0;
  float from = 0.0f;
  float to = 0.0f;
  float cutoff = 0.0f;
  double per_frame = 1.0;  // the law's ratio per frame at `per_frame_rate`, once known
  double per_frame_rate = 0.0;
};

struct DriftState {
  std::array<float, 11> stage1{};
  std::array<float, 11> stage2{};
  std::uint32_t noise = 1;
  float coefficient = 0.0f;
  float gain = 0.0f;
  std::array<float, 11> value{};
  std::array<float, 11> increment{};
  unsigned counter = 0;
  // Warm-up steps still to run before the voice first sounds.
  std::uint64_t warming = 0;

  // The values of the warmed lanes.
  void warmed() {
    for (std::size_t k = 0; k < 11; ++k) value[k] = stage2[k] * gain;
    warming = 0;
  }
};

struct Glide {
  float current = 0.0f;  // cents
  float target = 0.0f;
  float coefficient = 0.0f;
};

// The output lowpass with its cached resonance.
struct OutputFilter {
  double q_db = 0.0;
  double q = 1.0;
  biquad::Biquad section;
};

struct OrganPart {
  organ::State state;
  std::optional<biquad::Biquad> click;  // the key click's highpass while the click sounds
  bool has_contacts = false;
  organ::Contacts contacts;
  std::optional<std::uint32_t> destination;
};

// What the engine keeps of a drum-pad voice.
struct DrumRecord {
  enum Token : std::uint8_t { NotRetained = 0, Retained = 1, Absent = 2 };
  Token token = Absent;
  bool stopped = false;
  bool cancelled = false;
  std::uint16_t value = 0;  // the pad byte above the choke-group byte
  std::uint64_t admission = 0;
  bool holds_sample = false;
  std::uint32_t token_id = 0;
  std::uint16_t layer = 0;
  std::uint64_t stop_frame = NEVER;
  bool choked = false;
  bool pool_stopped = false;
  bool fading = false;

  std::uint8_t pad() const { return static_cast<std::uint8_t>(value >> 8); }
  std::uint8_t group() const { return static_cast<std::uint8_t>(value & 0xff); }
};

// The family state a voice is started with, beside its profile.
struct TinePart {
  rhodes::TineProfile profile;
};
struct ResonatorPart {
  std::pair<float, float> damper{};
};
struct DrumPart {
  std::uint16_t value = 0;
};
using FamilyPart = std::variant<std::monostate, TinePart, ice::StringProfile, ResonatorPart, DrumPart>;

// What a voice reads of the engine for one frame.
struct SampleInputs {
  const waveform::WaveBank* waves = nullptr;
  const ice::Bank* strings = nullptr;
  std::span<const float> strings_noise;
  const scope::Read* scope = nullptr;
  float motor = 0.0f;
  std::optional<std::span<const float>> click;
  const std::array<float, 9>* drawbars = nullptr;
  const std::array<float, organ::kWheels>* wheels = nullptr;
  const std::array<float, organ::kWheels>* neighbours = nullptr;
  partials::Bank* partials = nullptr;
  bowed::Section* bowed = nullptr;
};

// Frames of a run rendered at once; the engine's runs never exceed it.
inline constexpr std::size_t RUN_FRAMES = 128;

// What the sources and the stages before the ladder leave for the rest of a run of frames.
struct Head {
  std::array<float, RUN_FRAMES> sum{};   // the source sum, then each stage's output in its place
  std::array<float, RUN_FRAMES> side{};  // the bowed section's side signal
  std::size_t begin = 0;  // the frames that reach the voice stages: begin .. end
  std::size_t end = 0;
  std::size_t valued = 0;  // the frames that took a volume value
  // The frames whose knock waits for the owner to step it (`run_knocks`): knock_from .. knock_to.
  std::size_t knock_from = 0;
  std::size_t knock_to = 0;
};

// One voice's knock over frames of its head.
struct KnockLane {
  KnockState* knock = nullptr;
  float* sum = nullptr;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Several voices' knocks stepped side by side, each lane as the voice alone would step it.
void run_knocks(std::span<const KnockLane> lanes);

// One voice's output lowpass over the frames of its head.
struct LowpassLane {
  biquad::Biquad* section = nullptr;
  float* samples = nullptr;  // frame k of the run: the ladder output in, the lowpass output out
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Several voices' output lowpasses stepped side by side, each lane as `render_lowpass` steps it.
void run_lowpasses(std::span<const LowpassLane> lanes);

class ModalVoice;

// One voice's sweeping output lowpass over the frames of its head.
struct SweepLane {
  ModalVoice* voice = nullptr;
  Head* head = nullptr;
};

// Several voices' sweeping output lowpasses over a run from `frame`, stepped side by side, each as
// `render_lowpass` steps it.
void run_sweeps(std::span<const SweepLane> lanes, std::uint64_t frame, double rate);

struct VoiceReport {
  double bend = 0.0;
  std::uint64_t activity = 0;
  bool released = false;
  bool finished = false;
  bool source_end = false;
};

// The one voice object of the engine: every sounding note of every family.
class ModalVoice {
 public:
  enum State : std::uint8_t { Sounding = 0, Released = 2, Finished = 3 };

  static ModalVoice idle(double rate);
  // With `defer_warm_up` a drift's lanes are left for the owner to warm (`DriftState::warming`).
  static std::uint8_t construct_into(ModalVoice& voice, const VoiceParams& params, std::uint64_t bus,
                                     const instrument::InstrumentProfile& profile, const FamilyPart& family,
                                     double rate, double now, bool defer_warm_up = false);

  VoiceReport state_report() const;
  void release(double at, double now);
  void stop(double now);
  void end(double at, double length, double now);
  void volume(std::uint64_t frame, double value, double rate);
  void pitch_bend(std::uint64_t frame, double semitones, double rate);
  float envelope_sample(double t) const;
  void resume_ramps(std::uint64_t from, std::uint64_t to, double rate);
  std::optional<float> fold_gain(const ModalVoice& other, double t) const;

  std::pair<float, float> sample(std::uint64_t frame, const SampleInputs& in, double rate);
  // `count` consecutive frames from `frame` on, as many calls of `sample` would give them; the
  // inputs hold for all of them.
  void render(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate, float* left,
              float* right);
  // The same in its parts, so that several voices' ladders and lowpasses can run side by side:
  // the sources and the stages before the ladder (at most RUN_FRAMES frames), then the ladder
  // (`synth::run`), the output lowpass and the stages after it.
  // With `defer_knock` a knock that nothing follows may be left for the owner to step beside
  // other voices' (`Head::knock_from`).
  void render_head(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate, Head& head,
                   bool defer_knock = false);
  // Whether `render_heads` may make this voice's head beside another's: a moving pitch, and
  // nothing after its sources but its own stages.
  bool pairs_heads(const SampleInputs& in) const;
  // Two such voices' heads over the same frames, each as `render_head` with `defer_knock` makes
  // it; where both run steady with moving pitches, their table reads step side by side.
  static void render_heads(ModalVoice& a, const SampleInputs& in_a, Head& head_a, ModalVoice& b,
                           const SampleInputs& in_b, Head& head_b, std::uint64_t frame, std::size_t count,
                           double rate);
  synth::Lane synth_lane(Head& head);
  // Whether the output lowpass keeps its coefficients over the frames of the head; then it may
  // run beside other voices' (`run_lowpasses`).
  bool lowpass_still(std::uint64_t frame, const Head& head, double rate) const;
  void render_lowpass(std::uint64_t frame, Head& head, double rate);
  LowpassLane lowpass_lane(Head& head) { return {&filter.section, head.sum.data(), head.begin, head.end}; }
  // With `mix`, the frames are also added to its two channels, as `simd::add_floats` adds them;
  // with `defer` as well, the frames of a settled envelope at a still volume may be only added
  // there, and left for `finish_tail` to make from the head while the caller keeps it.
  void render_tail(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate, const Head& head,
                   float* left, float* right, std::array<float*, 2> mix = {}, bool defer = false);
  // The frames the last `render_tail` left into `left` and `right`, as it would have made them;
  // false where it left none.
  bool finish_tail(float* left, float* right);
  std::optional<std::pair<float, float>> sample_tine(std::uint64_t frame, double rate, const rhodes::Tables& tables,
                                                     rhodes::Delay& delay, const scope::Read& scope,
                                                     std::span<const float> burst);
  // The frame of a resonator-piano voice rendered on its own, rendering ahead at most to `until`.
  std::optional<std::pair<float, float>> sample_resonator(std::uint64_t frame, bool sustain, std::uint64_t until,
                                                          double rate, resonator_voice::Slot& slot);

  // Whether each steady run taken from a kept plan is decided again in full and compared, ending
  // the process where they differ; on by default where assertions are. Gives the former setting.
  static bool check_plans(bool on);

  // The level of source j at r seconds after its start.
  float source_level(const Source& source, double r) const;

  std::array<Source, 11> sources;
  Target volume_target = Target::constant(0.0);
  std::optional<Ramp> ramp_asked;
  std::optional<Ramp> ramp;
  std::optional<std::uint64_t> first_frame;
  bool admission_start = false;
  double admitted_at = 0.0;
  std::optional<Damping> damping;
  std::optional<TremoloState> tremolo;
  std::optional<synth::State> synth;
  std::optional<ice::State> strings;
  std::optional<rhodes::State> tine;
  std::optional<OrganPart> organ;
  std::optional<piano::State> piano;
  std::optional<float> frozen_env;
  std::optional<float> held_env;
  std::optional<KnockState> knock;
  SweepState sweep;
  std::optional<DrumRecord> drum;
  std::optional<resonator_voice::State> resonator;
  std::uint64_t bus = 0;
  std::uint64_t route = 0;
  double onset = 0.0;
  std::uint64_t onset_frame = 0;
  double onset_fraction = 0.0;
  double rate = 0.0;
  double env_level = 0.0;
  double env_attack = 0.0;
  double env_release = 0.0;
  OutputFilter filter;
  std::pair<float, float> pan{1.0f, 1.0f};
  double bend = 0.0;
  double released_at = INF;
  double finish_at = INF;
  std::optional<DriftState> drift;
  Glide glide;
  float leak = -1.0f;
  bool rendered = false;
  bool max_length = false;
  bool source_end = false;
  bool partials = false;
  std::uint8_t family = 0;
  std::uint8_t state = Finished;

 private:
  // The time of a run's first frame after the onset, shared by its sources.
  std::uint64_t run_frame = NEVER;
  double run_rate = 0.0;
  double run_onset = 0.0;
  double run_time = 0.0;
  // The level rules of the sources at the first frame of the run `steady_frames` last measured.
  std::uint64_t run_rules_frame = NEVER;
  std::array<std::int8_t, 11> run_rules{};
  std::array<double, 11> run_start{};  // and each one's time in its level law at that frame
  // The law's exponential for the decays anchored at that frame, taken together so that the
  // calls overlap; bit j for source j.
  std::array<double, 11> run_law{};
  unsigned run_law_taken = 0;
  // One past the last source built: the runs' passes over the sources stop there.
  std::size_t built_end = 0;
  // What a block's first steady run decided, kept for the next block's first run while nothing
  // those decisions read changes but the time: every writer of such inputs drops it, and the
  // next run checks that each source's level rule still holds. A run that finds no plan, or
  // one made for another frame, decides in full.
  struct SteadyPlan {
    std::uint64_t next = NEVER;  // the first frame of the run it is kept for
    std::uint64_t end = NEVER;   // the first end frame of the sources still to reach theirs
    double rate = 0.0;
    std::size_t count = 0;  // the sources sounding, in source order
    std::array<std::uint8_t, 11> order{};
    std::array<double, 11> offset{};  // r = the time after the onset less this
    std::array<double, 11> below{};   // r below it keeps the level rule; past it the rule decides
    std::size_t anchors = 0;  // the decays anchored on the law at a block's first frame
    std::array<std::uint8_t, 11> anchored{};
    std::array<double, 11> anchor_offset{}, attack{}, span{}, fall{};
  } plan;
  // The run `steady_kept` last gave, so that its sums may be made again from what the run
  // before it did.
  std::uint64_t kept_run = NEVER;
  // The sources a full steady run over a block found and the adder calls it made, for the next
  // run of its kept plan, which makes the same calls with its own levels and phases rather than
  // walking the sources again. Made only where no pitch moves and no source has a motion.
  struct SteadyCalls {
    enum Kind : std::uint8_t { SinePair, Sine, WavePair, Wave };
    struct Call {
      Kind kind;
      std::uint8_t a, b;  // sources
    };
    std::uint64_t next = NEVER;  // the run they are kept for
    const waveform::WaveBank* waves = nullptr;
    std::size_t sources = 0;  // built and enabled, in source order
    std::array<std::uint8_t, 11> source{};
    unsigned adds = 0;  // those whose levels add; bit j for source j
    // The levels that stay one value while the plan holds, by source: the rules past the decay
    // and without one.
    std::array<double, 11> constant{};
    std::size_t sines = 0;  // the direct sines, in source order
    std::array<std::uint8_t, 11> slot{};  // by source
    std::array<std::uint8_t, 11> sine{};  // the source of each slot
    std::array<double, 11> step{};        // by slot: the run's whole phase step
    std::size_t reads = 0;  // the table sources
    std::array<std::uint8_t, 11> read{};
    std::array<const waveform::WaveTable*, 11> table{};
    std::array<bool, 11> exact{};
    std::array<float, 11> hz{}, table_inc{};
    std::size_t count = 0;
    std::array<Call, 11> call{};
  } calls;
  // What the last `render_tail` left of its frames to `finish_tail`: the pan of frames begin .. end.
  struct TailLeft {
    const float* low = nullptr;
    const float* side = nullptr;
    float volume = 0.0f, envelope = 0.0f, left = 0.0f, right = 0.0f;
    std::size_t begin = 0, end = 0;
  } tail_left;

  double envelope_at(double t) const;
  bool admitted_since(std::uint64_t block, double rate) const;
  void advance_drift();
  void place_phases(std::uint64_t frame, double rate, const waveform::WaveBank* waves);
  void place_phase(Source& source, float hz, bool suppress, double rate, const waveform::WaveBank* waves);
  void place_tremolo(double rate);
  float render_sources(std::uint64_t frame, const SampleInputs& in, double rate);
  void decide_mode(Source& source, std::size_t j, std::uint64_t block, double rate, bool admitted_in_block);
  // The sources' modes for the block from `block`, from source `from` on.
  void decide_modes(std::uint64_t block, double rate, std::size_t from = 0);
  float running_level(Source& source, std::uint64_t frame, double r, double rate);
  // The decay product's value at `frame` on the level law's decay, anchored on the law where due.
  double fall_gain_at(Source& source, std::uint64_t frame, double r, double rate, const double* law = nullptr);
  // The same value, for a run that notes where its product ends on its own.
  inline double fall_value(Source& source, std::uint64_t frame, double r, double rate, const double* law);
  // Whether the decay product of `frame` is anchored on the law rather than stepped on.
  static bool fall_anchored(const Source& source, std::uint64_t frame) {
    return source.fall_next != frame || frame % 128 == 0;
  }
  inline double time_of_run(std::uint64_t frame, double rate);
  std::size_t steady_frames(std::uint64_t frame, std::size_t count, double rate);
  std::size_t steady_decided(std::uint64_t frame, std::size_t count, double rate);
  // `steady_frames` from the plan kept, or 0 where it no longer holds.
  std::size_t steady_kept(std::uint64_t frame, std::size_t count, double rate);
  void check_kept(std::uint64_t frame, std::size_t count, double rate, std::size_t kept);
  // The exponentials of the anchored decays' exponents, into `run_law`.
  void take_laws(const double* exponent, const std::uint8_t* anchored, std::size_t anchors);
  void drop_plan() { plan.next = NEVER; }
  // Whether the run from `frame` may be made from `calls`: the plan kept and nothing the calls
  // were made for changed.
  bool replays(std::uint64_t frame, std::size_t count, const SampleInputs& in) const;
  void replay_steady(std::uint64_t frame, std::size_t count, double rate, float* sum);
  // The run made from `calls` and again by the walk over the sources, which must agree.
  void check_replay(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate, float* sum);
  // With `keep`, the last of a moving run's waves are left there for the caller to add.
  void render_steady(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate, float* sum,
                     MovingWaves* keep = nullptr);
  // `render_head`; with `keep`, true where a steady run over all the frames left its moving
  // waves there, the head then to be finished by `finish_head` once they are added.
  bool head_from(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate, Head& head,
                 bool defer_knock, MovingWaves* keep);
  void finish_head(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate, Head& head);
  inline bool level_run(Source& source, std::size_t j, std::uint64_t frame, std::size_t count, double rate,
                        LevelRun& level);
  // `level_run` for a decay, from its time in the law at `frame` and the law's value there, if taken.
  inline void product_run(Source& source, std::uint64_t frame, std::size_t count, double rate, double r0,
                          const double* law, LevelRun& level);
  void render_moving(Source& source, std::size_t j, float pitch, std::uint64_t frame, std::size_t count,
                     const SampleInputs& in, double rate, const std::array<std::array<float, RUN_FRAMES>, 11>* drifts,
                     const float* glides, MovingWaves& waves);
  bool envelope_settled(double t0, double t1) const;
  bool enter(std::uint64_t frame, const SampleInputs& in, double rate);
  std::optional<std::pair<float, float>> head_frame(std::uint64_t frame, const SampleInputs& in, double rate);
  void sweep_step(double e, double rate);
  float head_stages(float sum, std::uint64_t frame, const SampleInputs& in, double rate, float& side);
  void head_run(std::uint64_t frame, std::size_t count, const SampleInputs& in, double rate, float* sum, float* side,
                bool with_knock);
  std::pair<float, float> tail_stages(float low, float side, std::uint64_t frame, const SampleInputs& in,
                                      double rate, float volume);
};

}  // namespace tesk
