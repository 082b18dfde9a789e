/*
 * Prepares plans for the engine and keeps the table of slots from which notes start.
 * Plan::with_chain prepares burst and chain and returns a plan by value; Plans::install then gives
 * it an engine bus and a slot. start_adjusted and live find it again by slot and generation, so a
 * caller with an old generation does not reach a newer plan. buses_ and tails_ are indexed by
 * engine bus minus FIRST_BUS, slots_ and parked_ by slot. Displaced plans and bursts leave through
 * the sink as Retired.
 */
#include "instrument/live.h"

#include <algorithm>

#include "dsp/chain/kind.h"
#include "dsp/fatal.h"
#include "instrument/json.h"

namespace tesk::live {

std::string PlanError::display() const {
  switch (kind) {
    case Kind::SlotOutOfRange:
      return json::cat({"plan slot ", std::to_string(slot), " is not below ", std::to_string(SLOTS)});
    case Kind::Refused:
      return text;
    case Kind::Engine:
      return json::cat({"cannot prepare the plan: ", message(engine)});
    case Kind::Chain:
      return json::cat({"cannot prepare the bus chain: ", text});
  }
  fatal("internal error: entered unreachable code");
}

std::uint64_t max_tail(double sample_rate) { return chain::frames(60.0 * sample_rate); }

std::expected<Plan, PlanError> Plan::with_chain(std::uint64_t slot, std::uint64_t generation,
                                                compile::CompiledInstrument instrument, double sample_rate,
                                                std::span<const double> host_random,
                                                std::optional<std::span<const double>> chain_values,
                                                const chain::ImpulseResolver& impulses) {
  if (slot >= SLOTS) return std::unexpected(PlanError::slot_out_of_range(slot));
  if (compile::family(instrument.plan) == compile::Family::Tonewheel && instrument.bus.cabinet.has_value())
    return std::unexpected(PlanError::refused(CABINET_REFUSAL));
  auto burst = instrument.prepared_burst(host_random, sample_rate);
  if (!burst) return std::unexpected(PlanError::engine_error(burst.error()));

  std::unique_ptr<chain::Chain> prepared;
  std::uint64_t tail = 0;
  if (instrument.chain.has_value()) {
    const chain::CompiledChain& compiled = *instrument.chain;
    // An engaged but empty span still counts as given values; only nullopt selects the defaults.
    auto result = chain_values ? compiled.prepare_values(sample_rate, *chain_values, impulses)
                               : compiled.prepare(sample_rate, compiled.default_inputs(), impulses);
    if (!result) return std::unexpected(PlanError::chain(result.error().display()));
    prepared = std::move(*result);
    tail = std::min(max_tail(sample_rate), prepared->tail());
  }
  // The instrument moves last, because compiled refers into it until the chain is prepared.
  return Plan{std::move(instrument), std::move(*burst), slot, generation, sample_rate, std::move(prepared), tail};
}

std::expected<Plan, PlanError> Plan::create(std::uint64_t slot, std::uint64_t generation,
                                            compile::CompiledInstrument instrument, double sample_rate,
                                            std::span<const double> host_random) {
  static const chain::NoFiles no_files;
  return with_chain(slot, generation, std::move(instrument), sample_rate, host_random, std::nullopt, no_files);
}

Plans::Plans(double sample_rate) : max_tail_(live::max_tail(sample_rate)) {}

void Plans::install(InstrumentEngine& engine, Plan plan, Sink sink) {
  const std::uint64_t slot = plan.slot;
  const std::uint64_t generation = plan.generation;
  // Burst and chain were prepared for one sample rate, so it must equal the engine's exactly. When
  // slot and rate are both wrong, the slot error is reported.
  if (slot >= SLOTS || plan.sample_rate != engine.sample_rate()) {
    sink(Rejected{slot, generation, slot >= SLOTS ? Error::InvalidParameter : Error::InvalidSampleRate});
    sink(Retired{std::move(plan)});
    return;
  }
  if (parked_[slot].has_value()) {
    // A slot has at most one waiting plan, so a newer one displaces it. The entry is emptied
    // before the sink runs.
    Plan waiting = std::move(*parked_[slot]);
    parked_[slot].reset();
    sink(Retired{std::move(waiting)});
  }
  const auto free = std::find(buses_.begin(), buses_.end(), BusState::Free);
  if (free == buses_.end()) {
    // A plan already installed in the slot stays as it is.
    parked_[slot].emplace(std::move(plan));
    sink(Parked{slot, generation});
    return;
  }
  const auto entry = static_cast<std::size_t>(free - buses_.begin());
  const std::size_t bus = FIRST_BUS + entry;

  // Binding comes before the bus and slot tables change, so a refusal leaves the slot's installed
  // plan and the bus states as they were. The error carries the burst back, which is returned to
  // the plan before it is retired.
  auto previous = engine.rebind_bus(bus, std::move(plan.burst));
  if (!previous) {
    plan.burst = std::move(previous.error().second);
    sink(Rejected{slot, generation, previous.error().first});
    sink(Retired{std::move(plan)});
    return;
  }
  // A moved-from optional still reports a value, so it is cleared once the engine has the burst.
  plan.burst.reset();
  if (previous->has_value()) sink(Retired{std::move(**previous)});

  buses_[entry] = BusState::InUse;
  tails_[entry] = plan.tail;
  // The new bus is taken before the old one is given up, so replacing a plan needs a second bus.
  // If the slot sits on bus 9 and bus 10 is the first free one, it moves to 10 and bus 9 becomes
  // Retired, which the search for Free skips.
  if (slots_[slot].has_value()) {
    Held old = std::move(*slots_[slot]);
    slots_[slot].reset();
    buses_[old.bus - FIRST_BUS] = BusState::Retired;
    sink(Retired{std::move(old.plan)});
  }
  // The chain goes to the handler, so the stored plan has none. This must precede the move of plan
  // below; during the call the slot is still empty.
  sink(Installed{plan.instrument.bus, slot, generation, bus, std::move(plan.chain)});
  slots_[slot].emplace(Held{std::move(plan), bus});
}

Plans::Held* Plans::current(std::uint64_t slot, std::uint64_t generation) {
  // The range test comes first because it guards the array access.
  if (slot >= SLOTS || !slots_[slot].has_value() || slots_[slot]->plan.generation != generation) return nullptr;
  return &*slots_[slot];
}

std::uint8_t Plans::start_adjusted(InstrumentEngine& engine, VoiceId id, std::uint64_t slot, std::uint64_t generation,
                                   const VoiceParams& params, const compile::ControlValues& controls, bool pending,
                                   std::size_t route) {
  Held* held = current(slot, generation);
  if (held == nullptr) return status(Error::NotPrepared);
  // Only a sampled plan starts pending.
  if (pending) return status(Error::InvalidParameter);
  return held->plan.instrument.start(engine, id, params, controls, route, held->bus);
}

std::uint8_t Plans::live(InstrumentEngine& engine, VoiceId id, std::uint64_t slot, std::uint64_t generation,
                         const VoiceParams& params, const compile::ControlValues& controls) {
  Held* held = current(slot, generation);
  if (held == nullptr) return STATUS_SUCCESS;
  const compile::CompiledInstrument& instrument = held->plan.instrument;
  const auto* modal = std::get_if<compile::modal::Plan>(&instrument.plan);
  if (modal == nullptr) return STATUS_SUCCESS;
  // Three results: an error returns its status, an empty optional means nothing to send, and a
  // value becomes one command.
  const auto values = modal->live_values(instrument, params, controls, engine.sample_rate());
  if (!values) return values.error().status();
  if (!values->has_value()) return STATUS_SUCCESS;
  Command update;
  update.kind = Command::Kind::Live;
  update.id = id;
  update.bowed = (*values)->bowed;
  update.bowed_set = update.bowed.flags != 0;
  update.synth = (*values)->ladder;
  update.synth_set = update.synth.mask != 0;
  return engine.command(update);
}

std::uint8_t Plans::legato(InstrumentEngine& engine, VoiceId id, std::uint64_t slot, std::uint64_t generation,
                           const VoiceParams& params, const compile::ControlValues& controls) {
  Command glide_to;
  glide_to.kind = Command::Kind::Legato;
  glide_to.id = id;
  glide_to.value = params.key;
  // The glide does not look at the slot, so it is sent even when the plan is stale; live then
  // returns success without sending more.
  const std::uint8_t glide = engine.command(glide_to);
  if (glide != STATUS_SUCCESS) return glide;
  return live(engine, id, slot, generation, params, controls);
}

std::size_t Plans::free_buses() const {
  // Retired buses are not counted. A new table gives 12, since Free is the zero value.
  return static_cast<std::size_t>(std::count(buses_.begin(), buses_.end(), BusState::Free));
}

void Plans::set_tail(std::size_t bus, std::uint64_t frames) {
  if (bus < FIRST_BUS || bus >= FIRST_BUS + SLOTS) return;
  tails_[bus - FIRST_BUS] = std::min(frames, max_tail_);
}

std::uint64_t Plans::tail(std::size_t bus) const {
  if (bus < FIRST_BUS || bus >= FIRST_BUS + SLOTS) return 0;
  return tails_[bus - FIRST_BUS];
}

const Plan* Plans::plan(std::uint64_t slot) const {
  if (slot >= SLOTS || !slots_[slot].has_value()) return nullptr;
  // The chain member is null here, because install handed it out.
  return &slots_[slot]->plan;
}

std::optional<std::size_t> Plans::bus(std::uint64_t slot) const {
  if (slot >= SLOTS || !slots_[slot].has_value()) return std::nullopt;
  return slots_[slot]->bus;
}

// A slot can have a parked plan and an installed one at the same time.
const Plan* Plans::parked(std::uint64_t slot) const {
  if (slot >= SLOTS || !parked_[slot].has_value()) return nullptr;
  return &*parked_[slot];
}

}  // namespace tesk::live
