/*
 * Describes an effect chain as plain data and answers questions about it before audio runs. A
 * block keeps its values in the order its kind lists its parameters, and the chain numbers
 * parameters straight through its blocks, so position in those lists is what ties a value to its
 * meaning. Separate from that, buses are put in an order that respects their sidechain keys.
 * Refusals a caller can cause come back as ChainError and become text in one place, while broken
 * internal assumptions go to fatal.
 */
#include "dsp/chain/spec.h"

#include <string>

#include "dsp/fatal.h"

namespace tesk::chain {

// Builds an owned string and so may allocate, which the error value itself does not.
std::string ChainError::message() const {
  switch (code) {
    case Code::SampleRate:
      return "chains run at 8-384 kHz";
    case Code::TooManyBlocks:
      return "a chain holds at most " + std::to_string(MAX_BLOCKS) + " blocks";
    case Code::BandCount:
      return "an EQ holds 1-" + std::to_string(MAX_BANDS) + " bands";
    case Code::ValueCount:
      return "block " + std::to_string(first) + " has the wrong number of values";
    case Code::ValueRange:
      return "block " + std::to_string(first) + " parameter " + std::to_string(second) +
             " is not finite or out of range";
    case Code::KeyTrackRange:
      return "key track " + std::to_string(first) + " is not below " + std::to_string(KEY_TRACKS);
    case Code::SecondKeyTrack:
      return "a chain listens to at most one track key";
    case Code::StringLayout:
      return "a string resonance holds 1-48 strings on keys 21-108, every 1 or 2 keys";
    case Code::NoSuchParameter:
      return "unknown parameter";
    case Code::Oversampling:
      return "oversampling is 1, 2 or 4";
    case Code::ImpulseResponse:
    case Code::ShapeOption:
      // The view is copied here, so the characters it points to must still exist when the message
      // is asked for.
      return std::string(text);
    case Code::SidechainCycle:
      return "bus " + std::to_string(first) + " is keyed by track " + std::to_string(second) +
             ", which plays through bus " + std::to_string(first) +
             " (directly or through other keyed buses): a sidechain cycle";
    case Code::EngineError:
      return std::string(tesk::message(engine));
  }
  fatal("internal error: chain error code out of range");
}

BlockSpec BlockSpec::create(Kind kind, Field field) {
  std::vector<double> values;
  for (const ParamRef& p : kind.params()) values.push_back(p.param.default_value);
  // The defaults are read from the kind above, before it is moved from.
  return {std::move(kind), std::move(values), field};
}

std::optional<BlockSpec> BlockSpec::with(BlockSpec spec, std::string_view name, std::optional<std::size_t> band,
                                         double value) {
  const std::vector<ParamRef> params = spec.kind.params();
  // A shorter value list would be indexed past its end below; surplus values are left alone.
  if (spec.values.size() < params.size()) fatal("internal error: block specification lacks values");
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].param.name != name || params[i].scope.band != band) continue;
    spec.values[i] = params[i].param.clamp(value);
    return spec;
  }
  return std::nullopt;
}

// With blocks of 3 and 5 parameters, offset(0) is 0, offset(1) is 3 and offset(2) is 8, the size
// of the whole list.
std::size_t ChainSpec::offset(std::size_t n) const {
  if (n > blocks.size()) fatal("internal error: block position past the chain");
  std::size_t total = 0;
  for (std::size_t k = 0; k < n; ++k) total += blocks[k].kind.param_count();
  return total;
}

std::vector<std::pair<std::size_t, ParamRef>> ChainSpec::params() const {
  std::vector<std::pair<std::size_t, ParamRef>> list;
  for (std::size_t k = 0; k < blocks.size(); ++k)
    for (const ParamRef& p : blocks[k].kind.params()) list.emplace_back(k, p);
  return list;
}

bool ChainSpec::has_field(Field field) const {
  for (const BlockSpec& b : blocks)
    if (b.field == field) return true;
  return false;
}

// A kind holds one alternative at a time, so at most one of the two lookups sets the pointer; it
// stays null for the other kinds.
std::optional<std::uint64_t> track_key(const Kind& kind) {
  const KeySource* key = nullptr;
  if (const auto* k = std::get_if<kinds::DynamicEq>(&kind)) key = &k->key;
  if (const auto* k = std::get_if<kinds::Compressor>(&kind)) key = &k->key;
  if (key == nullptr || key->tag != KeySource::Tag::Track) return std::nullopt;
  return key->track;
}

std::optional<std::uint64_t> ChainSpec::key_track() const {
  for (const BlockSpec& b : blocks)
    if (auto track = track_key(b.kind)) return track;
  return std::nullopt;
}

std::span<const ParamSet::Pair> ParamSet::iter() const {
  // The count is a public byte and can exceed the array, which would make the span below reach
  // past it.
  if (count > CAPACITY) fatal("internal error: parameter set holds more than twelve pairs");
  return std::span(pairs).first(count);
}

// Places unkeyed buses first, then passes over the rest until all are placed. Say bus 1 is keyed
// by a track playing through bus 2, and bus 2 by one playing through bus 0: 0 goes first, the
// first pass skips 1 and places 2, the second places 1, giving 0, 2, 1. After an error, `out` may
// be partly written.
std::expected<std::size_t, ChainError> key_order(std::span<const std::uint8_t> buses,
                                                 std::span<const std::optional<std::uint64_t>> keys,
                                                 std::span<const std::uint32_t> routes,
                                                 std::span<std::uint8_t> out) {
  if (out.size() < buses.size()) fatal("internal error: no room for the bus order");
  std::uint32_t given = 0;
  for (std::uint8_t bus : buses) {
    // Bus numbers become bits of a 32-bit mask, where a larger shift would be undefined.
    if (bus >= 32) fatal("internal error: bus number out of range");
    if (given & (1u << bus)) fatal("internal error: bus listed twice");
    given |= 1u << bus;
  }
  auto key_of = [&](std::uint8_t bus) { return bus < keys.size() ? keys[bus] : std::nullopt; };
  // Buses outside the list are masked away, since waiting for one would never end.
  auto route_of = [&](std::uint64_t track) { return track < routes.size() ? routes[track] & given : 0u; };

  std::size_t placed = 0;
  std::uint32_t done = 0;
  for (std::uint8_t bus : buses) {
    if (key_of(bus)) continue;
    out[placed++] = bus;
    done |= 1u << bus;
  }
  while (placed < buses.size()) {
    bool progress = false;
    for (std::uint8_t bus : buses) {
      const std::uint32_t bit = 1u << bus;
      if (done & bit) continue;
      // Unkeyed buses are already in `done`, so the optional holds a track here.
      const std::uint64_t track = *key_of(bus);
      const std::uint32_t route = route_of(track);
      if (route & bit) return std::unexpected(ChainError::sidechain_cycle(bus, track));
      if (route & ~done) continue;
      out[placed++] = bus;
      done |= bit;
      progress = true;
    }
    // A pass that places nothing would repeat unchanged forever, because the remaining buses wait
    // on one another.
    if (!progress) {
      for (std::uint8_t bus : buses)
        if (!(done & (1u << bus))) return std::unexpected(ChainError::sidechain_cycle(bus, *key_of(bus)));
    }
  }
  return placed;
}

}  // namespace tesk::chain
