#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tesk::chain {

// Kind numbers; the same order numbers the alternatives of `Kind` and of the running blocks.
enum class KindId : std::uint8_t {
  Eq,
  DynamicEq,
  Compressor,
  Limiter,
  Saturation,
  Tape,
  NoiseFloor,
  Reverb,
  Impulse,
  Delay,
  Chorus,
  Width,
  Gain,
  EnvelopeFilter,
  Rotary,
  Motion,
  Drawbars,
  Motor,
  Soundboard,
  StringResonance,
  Tremolo,
  Transient,
  Scanner,
  Plate,
  Phaser,
  Flanger,
  Spring,
  Amp,
  Crush,
};

inline constexpr std::size_t KIND_COUNT = 29;
inline constexpr std::size_t TEMPLATE_COUNT = 209;
// Band limits of eq and dynamic_eq blocks.
inline constexpr std::size_t MAX_BANDS = 8;

// One stereo frame as blocks exchange it.
struct Frame {
  float left = 0.0f;
  float right = 0.0f;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The side-chain inputs of one frame, the same for every block of a chain.
struct KeyInputs {
  std::span<const Frame> tracks;  // indexed by track number; may be empty
  float notes = 0.0f;
  float beat = 0.0f;
};

// A tail that never ends; sums that include it saturate here.
inline constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

// A frame count from a length in frames: truncated, negative or NaN gives 0, too large gives UNBOUNDED.
inline std::uint64_t frames(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return UNBOUNDED;
  return static_cast<std::uint64_t>(x);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UNBOUNDED - b ? UNBOUNDED : a + b; }

// The per-step coefficient of a one-pole glide with this time constant.
inline double smoothing_coefficient(double seconds, double rate) { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

// One parameter template of the catalogue.
struct Param {
  std::string_view name;
  std::string_view unit;
  double min;
  double max;
  double default_value;
  double smoothing;  // seconds

  // NaN passes unchanged.
  double clamp(double x) const { return x < min ? min : (x > max ? max : x); }
};

// Absent band: the parameter belongs to the block as a whole.
struct Scope {
  std::optional<std::size_t> band;
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct ParamRef {
  Scope scope;
  Param param;
};

enum class EqShape : std::uint8_t { Highpass, Lowpass, LowShelf, HighShelf, Peak, Bandpass };

struct EqBand {
  EqShape shape = EqShape::Peak;
  std::uint8_t slope = 12;  // dB per octave, 12 or 24; pass shapes only
  friend bool operator==(const EqBand&, const EqBand&) = default;
};

enum class DynamicShape : std::uint8_t { Peak, LowShelf, HighShelf };
enum class DynamicMode : std::uint8_t { Compress, Expand };

struct DynamicBand {
  DynamicShape shape = DynamicShape::Peak;
  DynamicMode mode = DynamicMode::Compress;
  friend bool operator==(const DynamicBand&, const DynamicBand&) = default;
};

// Where a dynamics block's side-chain detector listens.
struct KeySource {
  enum class Tag : std::uint64_t { Self = 0, Notes = 1, Beat = 2, Track = 3 };
  Tag tag = Tag::Self;
  std::uint64_t track = 0;  // for Tag::Track
  friend bool operator==(const KeySource&, const KeySource&) = default;
};

// An impulse response, shared by every copy of a specification and the block built from it.
struct ImpulseData {
  std::vector<float> left;
  std::optional<std::vector<float>> right;  // absent for a mono response
  double rate = 0.0;
};

enum class SaturationCurve : std::uint8_t { Tape, Tube, Transformer };
enum class EnvelopeShape : std::uint8_t { Lowpass, Bandpass };
enum class Cabinet : std::uint8_t { Combo, Suitcase, Bass, None };

// The shape settings of each kind; fixed when a chain is prepared.
namespace kinds {
struct Eq { std::vector<EqBand> bands; };
struct DynamicEq { KeySource key; std::vector<DynamicBand> bands; };
struct Compressor { KeySource key; bool rms = false; };
struct Limiter {};
struct Saturation { std::uint32_t oversampling = 1; SaturationCurve curve = SaturationCurve::Tape; };
struct Tape {};
struct NoiseFloor {};
struct Reverb {};
struct Impulse { std::shared_ptr<const ImpulseData> impulse; };
struct Delay {};
struct Chorus { bool ensemble = false; };
struct Width {};
struct Gain {};
struct EnvelopeFilter { EnvelopeShape shape = EnvelopeShape::Lowpass; };
struct Rotary {};
struct Motion {};
struct Drawbars {};
struct Motor {};
struct Soundboard {};
struct StringResonance { std::uint8_t lowest = 0, highest = 0, step = 1; };
struct Tremolo {};
struct Transient {};
struct Scanner {};
struct Plate {};
struct Phaser { std::uint8_t stages = 4; };
struct Flanger { bool through_zero = false; };
struct Spring { std::uint8_t springs = 2; };
struct Amp { Cabinet cabinet = Cabinet::Combo; };
struct Crush { bool sampler = false; };
}  // namespace kinds

using KindVariant =
    std::variant<kinds::Eq, kinds::DynamicEq, kinds::Compressor, kinds::Limiter, kinds::Saturation, kinds::Tape,
                 kinds::NoiseFloor, kinds::Reverb, kinds::Impulse, kinds::Delay, kinds::Chorus, kinds::Width,
                 kinds::Gain, kinds::EnvelopeFilter, kinds::Rotary, kinds::Motion, kinds::Drawbars, kinds::Motor,
                 kinds::Soundboard, kinds::StringResonance, kinds::Tremolo, kinds::Transient, kinds::Scanner,
                 kinds::Plate, kinds::Phaser, kinds::Flanger, kinds::Spring, kinds::Amp, kinds::Crush>;
static_assert(std::variant_size_v<KindVariant> == KIND_COUNT);

// A block kind with its shape settings. Copying shares the impulse data.
struct Kind : KindVariant {
  using KindVariant::KindVariant;

  KindId id() const { return static_cast<KindId>(index()); }
  std::string_view name() const;
  // Sends its input to a parallel slot: equal-power mix, rings out when switched off.
  bool parallel() const;
  // The block's parameters in index order, "mix" last.
  std::vector<ParamRef> params() const;
  static std::vector<ParamRef> params(const Kind& kind) { return kind.params(); }
  std::size_t param_count() const;
  std::size_t band_count() const;  // 0 for kinds without bands
};

// Where a kind's templates sit in the catalogue. The list of one block is the block templates,
// then the band templates once per band, then the mix template.
struct KindInfo {
  std::string_view name;
  std::uint8_t first;
  std::uint8_t block_count;
  std::uint8_t band_first;
  std::uint8_t band_count;
  std::uint8_t mix;
  bool parallel;
};

// The 209 templates, each kind's contiguous and in kind order.
std::span<const Param, TEMPLATE_COUNT> templates();
const KindInfo& info(KindId kind);

}  // namespace tesk::chain
