/*
 * Reads the bus array into a BusProfile and derives the filter coefficients for its optional
 * lowpass. bus_profile walks the blocks once, mapping each type word to a rank that must keep
 * rising, which enforces both the order and the absence of duplicates. Blocks store their settings
 * in the profile as they are met, while local flags and paths record which ones appeared. Rules
 * that concern the whole array, such as required or paired blocks, are checked after the loop.
 */
#include "instrument/compile/bus.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

#include "instrument/compile/read.h"

namespace tesk::compile {

namespace {

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

// The order a block takes in the bus, by its type word.
enum Order : std::size_t { Scanner = 0, Rotary = 1, Gain = 2, Lowpass = 3, Compressor = 4, Trim = 5 };

// In the order the choice message lists them, with the order each takes in the bus.
constexpr std::array<std::string_view, 6> kWords = {"gain", "lowpass", "compressor", "trim", "scanner_chorus",
                                                    "rotary_cabinet"};
// Parallel to kWords: entry i is the rank of word i, so both arrays must be edited together. For
// example "trim" is word 3, and kOrders[3] is Trim, rank 5.
constexpr std::array<Order, 6> kOrders = {Gain, Lowpass, Compressor, Trim, Scanner, Rotary};

// Reads a required number; a missing key and a failed number_in both come back as the error, so
// callers check once.
json::Result<double> member_in(const json::Obj& block, std::string_view key, double lo, double hi) {
  const auto member = block.req(key);
  if (!member) return fail(member.error());
  return number_in(*member, lo, hi);
}

}  // namespace

// There are three outcomes: an error if the coefficients can't be made for this rate and cutoff,
// an empty optional if the bus has no lowpass, or the coefficients. Callers must test both layers.
std::expected<std::optional<biquad::Coefficients>, Error> BusProfile::lowpass_coefficients(double rate) const {
  if (!lowpass) return std::optional<biquad::Coefficients>{};
  const auto c = biquad::Coefficients::create(biquad::Kind::Lowpass, rate, *lowpass, kBusLowpassQ, 0);
  if (!c) return std::unexpected(c.error());
  return std::optional<biquad::Coefficients>{*c};
}

json::Result<BusProfile> bus_profile(json::Node bus) {
  const auto blocks = bus.array();
  if (!blocks) return fail(blocks.error());
  BusProfile profile;
  std::optional<std::string> scanner;
  std::optional<std::string> rotary;
  // These flags are needed because the profile's own defaults, such as a trim of 1, can't show
  // whether a block was present.
  bool compressor = false;
  bool trim = false;
  // The smallest rank the next block may have.
  std::size_t lowest = 0;

  for (const json::Owned& element : *blocks) {
    const auto block = element.map();
    if (!block) return fail(block.error());
    const auto type = block->req("type");
    if (!type) return fail(type.error());
    const auto word = type->choice(kWords);
    if (!word) {
      return fail(type->error(DefinitionError::Unsupported,
                              json::cat({word.error().message, " (no other bus blocks are compiled yet)"})));
    }
    // The search can't miss, since choice has already accepted the word from this same list.
    const Order order = kOrders[static_cast<std::size_t>(std::find(kWords.begin(), kWords.end(), *word) - kWords.begin())];
    if (order < lowest) {
      return fail(element.error(DefinitionError::Unsupported,
                                "bus blocks appear at most once, in the order scanner_chorus, rotary_cabinet, gain, "
                                "lowpass, compressor, trim"));
    }
    // Going one past the current rank also bars a repeat. After lowpass (3) the limit is 4: a
    // second lowpass is refused, a compressor (4) passes, and gain may be skipped entirely.
    lowest = order + 1;

    switch (order) {
      case Scanner:
        scanner = std::string(element.path());
        break;
      case Rotary:
        rotary = std::string(element.path());
        break;
      case Gain: {
        const auto object = element.object({"type", "value"});
        if (!object) return fail(object.error());
        const auto value = member_in(*object, "value", 0, 4);
        if (!value) return fail(value.error());
        profile.gain = *value;
        break;
      }
      case Lowpass: {
        const auto object = element.object({"type", "cutoff"});
        if (!object) return fail(object.error());
        const auto cutoff = member_in(*object, "cutoff", 20, 20000);
        if (!cutoff) return fail(cutoff.error());
        profile.lowpass = *cutoff;
        break;
      }
      case Compressor: {
        const auto object = element.object({"type", "preset"});
        if (!object) return fail(object.error());
        const auto preset = object->req("preset");
        if (!preset) return fail(preset.error());
        const auto name = preset->choice({"suite", "rhodes"});
        if (!name) return fail(name.error());
        // The result is dereferenced directly, so the words allowed above must all be names that
        // compressor::preset knows.
        profile.compressor = *compressor::preset(*name);
        compressor = true;
        break;
      }
      case Trim: {
        const auto object = element.object({"type", "balance_db", "gain"});
        if (!object) return fail(object.error());
        const auto balance = member_in(*object, "balance_db", -24, 24);
        if (!balance) return fail(balance.error());
        // Converts decibels to a linear amplitude factor after a fixed 4.7 dB offset: a balance of
        // 4.7 gives 1, and 0 gives about 0.58.
        profile.trim = std::pow(10.0, (*balance - 4.7) / 20.0);
        // The optional gain is linear and multiplies the converted balance, so 0 makes the whole
        // trim 0; leaving it out keeps the balance alone.
        if (const auto gain = object->get("gain")) {
          const auto g = number_in(*gain, 0, 4);
          if (!g) return fail(g.error());
          profile.trim *= *g;
        }
        trim = true;
        break;
      }
    }
  }

  // True when just one of the pair is present; the error then points at that block. Having neither
  // is accepted, and the rank check has already put the scanner first when both exist.
  if (scanner.has_value() != rotary.has_value()) {
    return fail(DefinitionError(DefinitionError::Unsupported, scanner ? *scanner : *rotary,
                                "the scanner chorus and rotary cabinet are one composite block in this engine: write "
                                "scanner_chorus, then rotary_cabinet"));
  }
  // The cabinet's own settings are the tonewheel family's to read; its path serves the refusal
  // of a cabinet under any other voice.
  if (scanner) profile.cabinet = BusCabinet{*scanner};
  // An empty array passes the loop and is refused here. Gain and lowpass have no such check:
  // without them the gain stays 1 and the lowpass stays absent.
  if (!compressor) return fail(bus.error(DefinitionError::Missing, "the bus needs a compressor block"));
  if (!trim) return fail(bus.error(DefinitionError::Missing, "the bus needs a trim block"));
  return profile;
}

}  // namespace tesk::compile
