/*
 * Turns a block description and its values into a running block or an error. Block::create checks
 * the shape settings first, then visits the kind with Construct, whose matching overload builds
 * the state in place. A slot takes its delay from latency_frames, which needs only the kind and
 * the rate and so also answers for kinds that Construct refuses.
 */
#include "dsp/chain/block.h"

#include <algorithm>
#include <cmath>

namespace tesk::chain {
namespace {

using Built = std::expected<Block::State, ChainError>;

// The constructor of every kind the runtime can build; the others are refused.
struct Construct {
  std::span<const double> values;
  double rate;
  std::uint64_t seed;

  Built operator()(const kinds::Eq& k) const { return Block::State(std::in_place_type<eq::Eq>, k.bands, values, rate); }
  Built operator()(const kinds::DynamicEq& k) const {
    return Block::State(std::in_place_type<dynamics::DynamicEq>, k.key, k.bands, values, rate);
  }
  Built operator()(const kinds::Compressor& k) const {
    const auto detector = k.rms ? dynamics::Detector::Rms : dynamics::Detector::Peak;
    return Block::State(std::in_place_type<dynamics::Compressor>, k.key, detector, values, rate);
  }
  Built operator()(const kinds::Limiter&) const {
    return Block::State(std::in_place_type<limiter::Limiter>, values, rate);
  }
  Built operator()(const kinds::Width&) const {
    return Block::State(std::in_place_type<chorus::Width>, values, rate);
  }
  Built operator()(const kinds::Gain&) const {
    return Block::State(std::in_place_type<chorus::Gain>, values, rate);
  }
  // A plain overload beats this template on an exact match, so it catches just the kinds without
  // one, such as Saturation. A new kind added without an overload still compiles and is refused at
  // run time.
  template <class K>
  Built operator()(const K&) const {
    return std::unexpected(ChainError::engine_error(Error::NotPrepared));
  }
};

bool band_count_ok(std::size_t n) { return n >= 1 && n <= MAX_BANDS; }

bool string_layout_ok(const kinds::StringResonance& k) {
  constexpr unsigned LOWEST = 21, HIGHEST = 108, MAX_STRINGS = 48;
  if (k.lowest < LOWEST || k.lowest > HIGHEST || k.highest < LOWEST || k.highest > HIGHEST) return false;
  if (k.highest < k.lowest || (k.step != 1 && k.step != 2)) return false;
  // The quotient is the last string's index, so 48 strings pass and 49 fail. Keys 21 to 108 give
  // 87 at step 1, refused, and 43 at step 2, accepted. The checks above rule out a negative span
  // and a zero divisor.
  return static_cast<unsigned>((k.highest - k.lowest) / k.step) < MAX_STRINGS;
}

// The shape settings a kind needs before its constructor may run.
std::optional<ChainError> shape_error(const Kind& kind) {
  using Code = ChainError::Code;
  if (const auto* k = std::get_if<kinds::Eq>(&kind); k && !band_count_ok(k->bands.size()))
    return ChainError::simple(Code::BandCount);
  if (const auto* k = std::get_if<kinds::DynamicEq>(&kind); k && !band_count_ok(k->bands.size()))
    return ChainError::simple(Code::BandCount);
  if (const auto* k = std::get_if<kinds::Saturation>(&kind);
      k && k->oversampling != 1 && k->oversampling != 2 && k->oversampling != 4)
    return ChainError::simple(Code::Oversampling);
  if (const auto* k = std::get_if<kinds::StringResonance>(&kind); k && !string_layout_ok(*k))
    return ChainError::simple(Code::StringLayout);
  if (const auto* k = std::get_if<kinds::Phaser>(&kind); k && k->stages != 4 && k->stages != 6 && k->stages != 8)
    return ChainError::with_text(Code::ShapeOption, PHASER_STAGES);
  if (const auto* k = std::get_if<kinds::Spring>(&kind); k && k->springs != 2 && k->springs != 3)
    return ChainError::with_text(Code::ShapeOption, SPRING_COUNT);
  return std::nullopt;
}

}  // namespace

std::expected<Block, ChainError> Block::create(const Kind& kind, std::span<const double> values, double rate,
                                               std::uint64_t seed) {
  // Comes before the visit, so Saturation with oversampling 3 reports Oversampling, while a valid
  // one gets as far as Construct and its NotPrepared.
  if (auto error = shape_error(kind)) return std::unexpected(*error);
  Built state = std::visit(Construct{values, rate, seed}, static_cast<const KindVariant&>(kind));
  if (!state) return std::unexpected(state.error());
  return Block(kind.id(), std::move(*state));
}

// The slot sizes its dry ring from this number, so it must equal the block's own delay or wet and
// dry would mix out of step.
std::uint64_t latency_frames(const Kind& kind, double rate) {
  switch (kind.id()) {
    case KindId::Limiter:
      return limiter::latency_frames(limiter::CHAIN_LOOKAHEAD, rate);
    case KindId::Saturation:
      return std::get<kinds::Saturation>(kind).oversampling == 1 ? 0 : 192;
    case KindId::Flanger:
      return 8;
    case KindId::Amp:
      return 128;
    default:
      return 0;
  }
}

}  // namespace tesk::chain
