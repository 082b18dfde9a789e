#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dsp/blocks.h"
#include "dsp/bowed.h"
#include "dsp/error.h"
#include "dsp/ice/ice.h"
#include "dsp/instrument_profile.h"
#include "dsp/modal_voice.h"
#include "dsp/open_strings/open_strings.h"
#include "dsp/organ/organ.h"
#include "dsp/partials.h"
#include "dsp/percussion_voice/percussion_voice.h"
#include "dsp/piano/piano.h"
#include "dsp/piano/resources.h"
#include "dsp/resonator_voice/resonator_voice.h"
#include "dsp/rhodes/rhodes.h"
#include "dsp/scope.h"
#include "dsp/synth.h"
#include "dsp/waveform.h"

namespace tesk {

// The caller-chosen id of a sounding voice.
using VoiceId = std::uint32_t;

// The start values of a voice.
struct VoiceParams {
  double key = 60.0;      // MIDI key, fractions allowed
  double velocity = 0.0;  // 0..1
  double onset = 0.0;     // seconds on the engine clock
  double release = 0.0;   // seconds
  double brightness = 0.0;
  double gain = 1.0;    // the voice's starting volume, linear
  double attack = 0.0;  // seconds
};

inline constexpr std::size_t VOICES = 32;
inline constexpr std::size_t BUSES = 27;
inline constexpr std::size_t DRAWBARS = 9;
inline constexpr std::size_t OPEN_STRING_BANKS = 4;
// The last six bus records double as the records of routes 0..5.
inline constexpr std::size_t ROUTE_RECORDS = 21;

struct Motor {
  double phase = 0.0;  // cycles
  double rate = 0.0;   // cycles per second
  double depth = 0.0;  // 0..1
};

struct BusMotor {
  double phase = 0.0;
  double rate = 0.0;
  float depth = 0.0f;
  bool enabled = false;
};

struct BusDrawbars {
  std::array<float, DRAWBARS> target{1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::array<float, DRAWBARS> current{1, 1, 1, 1, 1, 1, 1, 1, 1};
  bool set = false;
};

// A bus's modulators and which sine table they read: the tine bank's (0) or the wave bank's (1).
struct BusScope {
  std::uint8_t kind = 0;
  scope::Scope scope;
};

struct Command {
  enum class Kind : std::uint32_t {
    Speed = 0,    // the id holds a rotor-speed index
    Chorus = 1,   // the id holds a chorus-setting index
    Release = 2,  // at `time`, or now
    Stop = 3,
    Bend = 4,     // `value` semitones
    Volume = 5,   // `value` linear
    Finish = 6,
    Legato = 7,   // `value` the target key
    Live = 8,
  };
  Kind kind = Kind::Finish;
  VoiceId id = 0;
  std::optional<double> time;
  double value = 0.0;
  bowed::Live bowed;
  bool bowed_set = false;
  synth::LiveUpdate synth;
  bool synth_set = false;
};

// Damper events of resonator voices collected during one frame, one per voice slot.
struct DamperEvents {
  std::array<std::pair<VoiceId, std::uint8_t>, VOICES> events{};
  std::size_t count = 0;

  void push(VoiceId id, std::uint8_t kind);
};

// The sampled part handed to admission: bound to the sample cache, or pending until it is.
struct SampledStart {
  piano::SampledProfile profile;
  bool pending = false;
};

// The real-time voice engine: 32 voice slots, the bus settings and every family's resources.
class InstrumentEngine {
 public:
  static std::expected<std::unique_ptr<InstrumentEngine>, Error> boxed(double sample_rate);

  std::expected<std::size_t, Error> admit(VoiceId id, const VoiceParams& params, std::uint64_t route,
                                          std::uint64_t bus, const instrument::InstrumentProfile& profile,
                                          const std::optional<SampledStart>& piano, const FamilyPart& family,
                                          std::optional<std::uint32_t> organ);

  std::uint8_t start_tine(VoiceId id, const VoiceParams& params, const rhodes::TineProfile& profile,
                          std::uint64_t route, std::uint64_t bus);
  std::uint8_t start_profile(VoiceId id, const VoiceParams& params, const instrument::InstrumentProfile& profile,
                             std::uint64_t route, std::uint64_t bus);
  std::uint8_t start_sampled(VoiceId id, const VoiceParams& params, const piano::SampledProfile& profile,
                             bool pending, std::uint64_t route, std::uint64_t bus);
  std::uint8_t start_strings(VoiceId id, const VoiceParams& params, const instrument::InstrumentProfile& profile,
                             const ice::StringProfile& strings, std::uint64_t route, std::uint64_t bus);
  std::uint8_t start_resonator(VoiceId id, const VoiceParams& params,
                               const resonator_voice::ResonatorProfile& profile,
                               const resonator_piano::Tables* tables, std::uint64_t route, std::uint64_t bus);
  std::uint8_t start_percussion(VoiceId id, const VoiceParams& params,
                                const percussion_voice::PercussionProfile& profile, std::uint64_t route,
                                std::uint64_t bus);
  std::uint8_t start_organ_profile(VoiceId id, const VoiceParams& params,
                                   const instrument::InstrumentProfile& profile,
                                   std::optional<std::uint32_t> destination, std::uint64_t route,
                                   std::uint64_t bus);

  std::uint8_t prepare_waveforms();
  std::uint8_t prepare_routing(std::uint64_t routes);
  std::uint8_t prepare_tine(std::span<const double> host, const blocks::NoiseBurst& burst);
  std::uint8_t prepare_strings(const blocks::NoiseBurst& burst);
  std::uint8_t prepare_organ_with(const std::optional<blocks::NoiseBurst>& burst);
  std::uint8_t prepare_bowed_voices();
  std::uint8_t prepare_partial_voices();
  std::uint8_t prepare_resonator_voices();
  std::uint8_t prepare_percussion_voices();

  std::uint8_t command(const Command& command);
  std::optional<VoiceReport> state(VoiceId id) const;
  void set_sustain(bool pressed);
  std::uint8_t set_bus_drawbars(std::uint64_t bus, const std::array<float, DRAWBARS>& levels);
  std::uint8_t set_bus_motor(std::uint64_t bus, const std::optional<Motor>& motor);
  // The bus's previous burst, or the error with the burst handed back.
  std::expected<std::optional<blocks::PreparedBurst>, std::pair<Error, std::optional<blocks::PreparedBurst>>>
  rebind_bus(std::uint64_t bus, std::optional<blocks::PreparedBurst> burst);
  const blocks::PreparedBurst* bus_burst(std::uint64_t bus) const;
  std::optional<double> organ_held_trigger(std::uint64_t bus, std::uint64_t route, double time) const;

  std::uint8_t render_frame(std::array<float, 2>& frame);
  // The frames render_frame would give zeroed frames while a batch sounds alone, taken as a stretch:
  // up to `count`, ending after the first non-finite one. Returns how many were taken (0 when the
  // next frame needs render_frame).
  std::size_t render_alone(float* left, float* right, std::size_t count);
  std::uint8_t process(std::span<float> left, std::span<float> right);

  std::uint64_t clock() const { return clock_; }
  double sample_rate() const { return rate_; }
  std::uint64_t route_count() const { return route_count_; }
  bool sustain() const { return sustain_; }
  const organ::Wheels* wheels() const { return wheels_ ? &*wheels_ : nullptr; }
  const BusDrawbars* drawbars(std::uint64_t bus) const;
  const BusScope* bus_scope(std::uint64_t bus) const;
  const ModalVoice* voice(std::size_t slot) const;
  std::span<const std::uint8_t> start_order() const { return {start_order_.data(), start_count_}; }

  // The frame up to which the caller renders in its present run; resonator voices never render past it.
  std::uint64_t render_horizon = 0;

 private:
  struct Slot {
    bool present = false;
    VoiceId id = 0;
    ModalVoice voice;
  };

  // Frames a generic voice rendered ahead of the clock, up to the render horizon.
  struct Ahead {
    static constexpr std::size_t FRAMES = 128;
    std::uint64_t start = 0;
    std::size_t count = 0;
    std::array<float, FRAMES> left{};
    std::array<float, FRAMES> right{};

    bool holds(std::uint64_t frame) const { return frame >= start && frame - start < count; }
  };

  // The frames the generic voices rendered together up to the render horizon, each in its
  // `Ahead`, and mixed in slot order when no other voice sounds beside them.
  struct Batch {
    std::uint64_t start = 0;
    std::size_t count = 0;
    std::uint32_t others = 0;  // the voices present beside them
    bool mixed = false;
    bool alone = false;  // after its first frame the mix is the whole frame, and nothing else steps
    std::uint32_t deferred = 0;  // the voices whose tails may have left their own frames to be made
    std::array<float, Ahead::FRAMES> left{};
    std::array<float, Ahead::FRAMES> right{};

    bool holds(std::uint64_t frame) const { return frame >= start && frame - start < count; }
  };

  explicit InstrumentEngine(double rate);

  double now() const { return static_cast<double>(clock_) / rate_; }
  bool live(const Slot& slot) const { return slot.present && slot.voice.state != ModalVoice::Finished; }
  bool voice_on_bus(std::uint64_t bus) const;
  bool any_live() const;
  Slot* find(VoiceId id);
  // The first present slot holding `id`, or VOICES.
  std::size_t slot_of(VoiceId id) const;
  void cleanup();
  std::uint8_t check_place(std::uint64_t route, std::uint64_t bus) const;
  std::uint8_t admit_status(VoiceId id, const VoiceParams& params, std::uint64_t route, std::uint64_t bus,
                            const instrument::InstrumentProfile& profile, const FamilyPart& family,
                            std::size_t& slot, const std::optional<SampledStart>& piano = std::nullopt,
                            std::optional<std::uint32_t> organ = std::nullopt);
  std::uint8_t prepare_pool(bool exists);
  void ensure_tables();
  std::span<const float> burst_samples(std::uint64_t bus) const;

  // Warms the drifts of the voices started since the last frame, side by side.
  void warm_drifts();
  void drum_chokes(std::uint64_t c);
  std::pair<float, float> render_drum(std::size_t i, std::uint64_t c, double t);
  std::pair<float, float> render_resonator(std::size_t i, std::uint64_t c, double t);
  std::pair<float, float> render_generic(std::size_t i, std::uint64_t c);
  SampleInputs generic_inputs(std::size_t i, const BusMotor*& motor);
  // The inputs that are slot i's own rather than its bus's.
  void slot_inputs(std::size_t i, SampleInputs& in);
  void render_batch(std::uint64_t c);
  void open_strings_step(std::uint64_t c, std::array<float, 2>& frame);

  std::array<Slot, VOICES> slots_{};
  // The slots' ids and presence beside them, so that finding a voice reads none of the voices.
  std::array<VoiceId, VOICES> ids_{};
  std::uint32_t present_ = 0;
  std::array<Ahead, VOICES> ahead_{};
  std::array<Head, VOICES> heads_{};
  Batch batch_;
  Slot staging_;
  std::array<std::uint8_t, VOICES> start_order_{};
  std::size_t start_count_ = 0;
  std::uint64_t clock_ = 0;
  double rate_ = 0.0;
  std::uint64_t route_count_ = 1;
  bool sustain_ = false;
  bool wheels_active_ = false;
  bool drifts_waiting_ = false;  // a started voice's drift is still to warm
  float drawbar_glide_ = 0.0f;
  std::array<BusMotor, BUSES> motors_{};
  std::uint32_t motors_on_ = 0;  // the buses whose motor is enabled
  DamperEvents dampers_;

  std::optional<waveform::WaveBank> waves_;
  std::optional<ice::Bank> strings_;
  std::optional<rhodes::Bank> tine_;
  std::optional<organ::Bank> organ_;
  std::optional<organ::Wheels> wheels_;
  std::optional<organ::Destinations> destinations_;
  std::uint64_t destinations_bus_ = 0;
  std::optional<piano::resources::Bank> piano_;
  std::optional<resonator_voice::Pool> resonators_;
  std::vector<open_strings::Bank> open_strings_;
  std::optional<percussion_voice::Pool> percussion_;
  std::optional<partials::Pool> partials_;
  std::optional<bowed::Pool> bowed_;
  std::optional<std::array<std::optional<blocks::PreparedBurst>, BUSES>> bursts_;
  std::optional<std::array<std::optional<BusScope>, BUSES>> scopes_;
  std::optional<std::array<BusDrawbars, BUSES>> drawbars_;
};

}  // namespace tesk
