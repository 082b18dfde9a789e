#pragma once

// Playable plans: a compiled instrument bound to one engine bus with its noise burst and its
// prepared effect chain, and the twelve plan slots through which every note starts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "dsp/blocks.h"
#include "dsp/chain/chain.h"
#include "dsp/engine.h"
#include "dsp/error.h"
#include "instrument/chain/compiled.h"
#include "instrument/compile/bus.h"
#include "instrument/compile/controls.h"
#include "instrument/compile/instrument.h"

namespace tesk::live {

inline constexpr std::size_t SLOTS = 12;
// Plan slot buses are engine buses FIRST_BUS..FIRST_BUS + SLOTS - 1.
inline constexpr std::size_t FIRST_BUS = 9;

inline constexpr std::string_view CABINET_REFUSAL =
    "a custom tonewheel (Organ-family) definition cannot use the bus blocks scanner_chorus and "
    "rotary_cabinet: those cabinets are prepared once per engine for the built-in Organ. Put a rotary "
    "block in the attitude instead";

struct PlanError {
  enum class Kind : std::uint8_t { SlotOutOfRange, Refused, Engine, Chain };

  Kind kind = Kind::Engine;
  std::uint64_t slot = 0;                  // SlotOutOfRange
  Error engine = Error::InvalidParameter;  // Engine
  std::string text;                        // Refused: the fixed message; Chain: the chain error's text

  static PlanError slot_out_of_range(std::uint64_t slot) { return {Kind::SlotOutOfRange, slot, {}, {}}; }
  static PlanError refused(std::string_view message) { return {Kind::Refused, 0, {}, std::string(message)}; }
  static PlanError engine_error(Error error) { return {Kind::Engine, 0, error, {}}; }
  static PlanError chain(std::string text) { return {Kind::Chain, 0, {}, std::move(text)}; }

  std::string display() const;
};

// 60 s of frames at the rate, truncated and saturating.
std::uint64_t max_tail(double sample_rate);

struct Plan {
  compile::CompiledInstrument instrument;
  std::optional<blocks::PreparedBurst> burst;
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
  double sample_rate = 0.0;
  std::unique_ptr<chain::Chain> chain;  // absent without an instrument chain
  std::uint64_t tail = 0;               // frames

  // `chain_values` are stored parameter values of the instrument's chain; without them the chain
  // starts from its default inputs.
  static std::expected<Plan, PlanError> with_chain(std::uint64_t slot, std::uint64_t generation,
                                                   compile::CompiledInstrument instrument, double sample_rate,
                                                   std::span<const double> host_random,
                                                   std::optional<std::span<const double>> chain_values,
                                                   const chain::ImpulseResolver& impulses);
  // With the default chain inputs and no impulse files.
  static std::expected<Plan, PlanError> create(std::uint64_t slot, std::uint64_t generation,
                                               compile::CompiledInstrument instrument, double sample_rate,
                                               std::span<const double> host_random);
};

// What an install reports, in the order it happens.
struct Installed {
  compile::BusProfile bus;
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
  std::size_t engine_bus = 0;
  std::unique_ptr<chain::Chain> chain;  // the caller takes it
};
struct Parked {
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
};
struct Rejected {
  std::uint64_t slot = 0;
  std::uint64_t generation = 0;
  Error code = Error::InvalidParameter;
};
// An object that left the engine or the table; the caller releases it.
struct Retired {
  std::variant<Plan, blocks::PreparedBurst> object;
};
using Outcome = std::variant<Installed, Parked, Rejected, Retired>;

// A non-owning reference to the caller's outcome handler, valid for one call.
class Sink {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Sink>)
      Sink(F&& f)  // NOLINT: implicit so that a lambda can be passed directly
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Outcome&& outcome) {
          (*static_cast<std::remove_reference_t<F>*>(object))(std::move(outcome));
        }) {}

  void operator()(Outcome&& outcome) const { call_(object_, std::move(outcome)); }

 private:
  void* object_;
  void (*call_)(void*, Outcome&&);
};

class Plans {
 public:
  explicit Plans(double sample_rate);

  // Every problem becomes a Rejected report with the plan handed back as Retired.
  void install(InstrumentEngine& engine, Plan plan, Sink sink);

  // 7 (NotPrepared) for a slot that is empty or holds another generation.
  std::uint8_t start_adjusted(InstrumentEngine& engine, VoiceId id, std::uint64_t slot, std::uint64_t generation,
                              const VoiceParams& params, const compile::ControlValues& controls, bool pending,
                              std::size_t route);
  // A stale plan or nothing to update: 255 and nothing sent.
  std::uint8_t live(InstrumentEngine& engine, VoiceId id, std::uint64_t slot, std::uint64_t generation,
                    const VoiceParams& params, const compile::ControlValues& controls);
  std::uint8_t legato(InstrumentEngine& engine, VoiceId id, std::uint64_t slot, std::uint64_t generation,
                      const VoiceParams& params, const compile::ControlValues& controls);

  std::size_t free_buses() const;
  // For engine buses 9..20; others are ignored.
  void set_tail(std::size_t bus, std::uint64_t frames);
  std::uint64_t tail(std::size_t bus) const;
  std::uint64_t max_tail() const { return max_tail_; }

  // The plan installed in a slot and its engine bus; null when the slot is empty or out of range.
  const Plan* plan(std::uint64_t slot) const;
  std::optional<std::size_t> bus(std::uint64_t slot) const;
  const Plan* parked(std::uint64_t slot) const;

 private:
  enum class BusState : std::uint8_t { Free, InUse, Retired };
  struct Held {
    Plan plan;
    std::size_t bus;
  };

  // The installed plan of this generation, or null.
  Held* current(std::uint64_t slot, std::uint64_t generation);

  std::array<BusState, SLOTS> buses_{};
  std::uint64_t max_tail_;
  std::array<std::uint64_t, SLOTS> tails_{};
  std::array<std::optional<Held>, SLOTS> slots_;
  std::array<std::optional<Plan>, SLOTS> parked_;
};

}  // namespace tesk::live
