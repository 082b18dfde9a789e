/*
 * Prices a chain block from its kind and settings. block_cost() visits the kind with Price, whose
 * overloads return a flat number or a sum built from the settings. Price carries the impulse
 * source along because the kind of a file impulse holds just a placeholder. resonance_strings()
 * both counts strings for the price and decides which key ranges the block reader accepts.
 */
#include "instrument/chain/cost.h"

#include <cmath>
#include <variant>

namespace tesk::chain {
namespace {

constexpr unsigned kLowestKey = 21;
constexpr unsigned kHighestKey = 108;
constexpr unsigned kMaxStrings = 48;

std::uint32_t impulse_cost(const ImpulseSource* impulse) {
  constexpr std::uint32_t kFile = 5000;
  const auto* data = impulse ? std::get_if<std::shared_ptr<const ImpulseData>>(impulse) : nullptr;
  if (data == nullptr || !*data) return kFile;
  // Length in sixtieths of a second, rounded up: 48000 samples at a rate of 48000 give 60, so the
  // price is 4460.
  const double length = std::ceil(static_cast<double>((*data)->left.size()) / (*data)->rate * 60.0);
  // Converting a double outside the target's range is undefined, so NaN becomes 0 and the rest is
  // bounded. The upper bound leaves room for the 4400, so the sum cannot wrap.
  const double bounded = std::isnan(length) ? 0.0 : std::fmin(std::fmax(length, 0.0), 4294967295.0 - 4400.0);
  return 4400 + static_cast<std::uint32_t>(bounded);
}

// std::visit needs an overload for every alternative, so a new kind without a price does not
// compile.
struct Price {
  const ImpulseSource* impulse;

  std::uint32_t operator()(const kinds::Eq& k) const {
    std::uint32_t cost = 135;
    // One band with slope 24 and one with slope 12 give 135 + 45 + 30 = 210.
    for (const EqBand& b : k.bands) cost += b.slope == 24 ? 45 : 30;
    return cost;
  }
  std::uint32_t operator()(const kinds::DynamicEq& k) const {
    return 300 + 250 * static_cast<std::uint32_t>(k.bands.size());
  }
  std::uint32_t operator()(const kinds::Compressor&) const { return 420; }
  std::uint32_t operator()(const kinds::Limiter&) const { return 800; }
  std::uint32_t operator()(const kinds::Saturation& k) const {
    return k.oversampling == 4 ? 6500 : (k.oversampling == 2 ? 2300 : 300);
  }
  std::uint32_t operator()(const kinds::Tape&) const { return 850; }
  std::uint32_t operator()(const kinds::NoiseFloor&) const { return 580; }
  std::uint32_t operator()(const kinds::Reverb&) const { return 1600; }
  std::uint32_t operator()(const kinds::Impulse&) const { return impulse_cost(impulse); }
  std::uint32_t operator()(const kinds::Delay&) const { return 500; }
  std::uint32_t operator()(const kinds::Chorus& k) const { return k.ensemble ? 1300 : 520; }
  std::uint32_t operator()(const kinds::Width&) const { return 100; }
  std::uint32_t operator()(const kinds::Gain&) const { return 80; }
  std::uint32_t operator()(const kinds::EnvelopeFilter&) const { return 200; }
  std::uint32_t operator()(const kinds::Rotary&) const { return 1400; }
  std::uint32_t operator()(const kinds::Motion&) const { return 250; }
  std::uint32_t operator()(const kinds::Drawbars&) const { return 10; }
  std::uint32_t operator()(const kinds::Motor&) const { return 230; }
  std::uint32_t operator()(const kinds::Soundboard&) const { return 900; }
  std::uint32_t operator()(const kinds::StringResonance& k) const {
    // Keys 28 to 75 at step 1 are 48 strings: 160 + 45 * 48 = 2320. A refused range counts as no
    // strings.
    return 160 + 45 * resonance_strings(k.lowest, k.highest, k.step).value_or(0);
  }
  std::uint32_t operator()(const kinds::Tremolo&) const { return 100; }
  std::uint32_t operator()(const kinds::Transient&) const { return 400; }
  std::uint32_t operator()(const kinds::Scanner&) const { return 250; }
  std::uint32_t operator()(const kinds::Plate&) const { return 1600; }
  std::uint32_t operator()(const kinds::Phaser& k) const {
    // The subtraction is unsigned, so fewer than 4 stages would wrap; the block reader accepts 4,
    // 6 or 8. Six stages cost 650.
    return 600 + 25 * (static_cast<std::uint32_t>(k.stages) - 4);
  }
  std::uint32_t operator()(const kinds::Flanger& k) const { return k.through_zero ? 950 : 650; }
  std::uint32_t operator()(const kinds::Spring& k) const { return k.springs == 3 ? 2350 : 1800; }
  std::uint32_t operator()(const kinds::Amp&) const { return 3400; }
  std::uint32_t operator()(const kinds::Crush& k) const { return k.sampler ? 450 : 400; }
};

}  // namespace

std::optional<unsigned> resonance_strings(std::uint8_t lowest, std::uint8_t highest, std::uint8_t step) {
  if (lowest < kLowestKey || lowest > kHighestKey || highest < kLowestKey || highest > kHighestKey) return std::nullopt;
  if (highest < lowest || (step != 1 && step != 2)) return std::nullopt;
  // The division drops a top key the step does not reach: 21 to 24 at step 2 gives d = 1, the keys
  // 21 and 23, two strings. That is why the limit is tested with >= before the 1 is added.
  const unsigned d = (static_cast<unsigned>(highest) - lowest) / step;
  if (d >= kMaxStrings) return std::nullopt;
  return d + 1;
}

std::uint32_t block_cost(const Kind& kind, const ImpulseSource* impulse) {
  return std::visit(Price{impulse}, static_cast<const KindVariant&>(kind));
}

}  // namespace tesk::chain
