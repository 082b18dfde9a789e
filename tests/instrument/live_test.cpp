/*
 * Checks how compiled instruments are put into a running engine and replaced there. A Plan binds
 * an instrument to a slot, a generation and a sample rate; Plans installs it on an engine bus and
 * reports what happened through a callback. Replaced or refused plans are handed back through that
 * callback as Retired, so their owner decides when they are destroyed. Start, update and legato
 * requests name a slot and a generation, which catches requests meant for a plan that is no longer
 * current. The last test holds install, start, update and legato to making no allocation.
 */
#include "instrument/live.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dsp/engine.h"
#include "instrument/compile/compile.h"
#include "tests/support/alloc_counter.h"

namespace tesk::live {
namespace {

// The engine, the Plans object and the plans share this rate; a plan made for another one is
// rejected.
constexpr double RATE = 48000.0;

// A plain modal instrument; `chain` is the attitude chain, when it has one.
std::string document(const std::string& chain) {
  // The closing brace of the document is left off here so that an attitude member can still be
  // appended.
  std::string text = R"json({
  "format": "tesk.instrument/1",
  "id": "fixture",
  "version": 1,
  "name": "Fixture", "gm_program": 0,
  "license": "test",
  "description": "A sine with two modes.",
  "voice": {
    "sources": [
      { "type": "modal", "waveform": "sine",
        "modes": [ { "ratio": 1.0, "level": 0.4, "decay": 1.0 }, { "ratio": 2.0, "level": 0.1, "decay": 0.5 } ] }
    ],
    "chain": [ { "type": "lowpass", "q": 0.6, "cutoff": 6000 } ],
    "envelope": { "curve": "linear", "level": "0.3 + 0.3 * v" },
    "ends": "release"
  },
  "controls": {
    "shown": ["release"],
    "attack": { "seconds": 0.004 },
    "release": { "seconds": "max(0.2, 0.65 * release)", "inverse": "heard / 0.65" }
  },
  "bus": [ { "type": "compressor", "preset": "suite" }, { "type": "trim", "balance_db": 4.7 } ])json";
  // The added text starts with the comma that separates it from "bus"; without a chain, no stray
  // comma may remain.
  if (!chain.empty()) {
    text += R"json(,
  "attitude": { "name": "Test", "description": "A test chain.", "words": ["test"], "chain": )json" +
            chain + " }";
  }
  return text + "\n}";
}

const std::string GAIN_CHAIN = R"json([ { "type": "gain", "gain_db": -3 } ])json";

compile::CompiledInstrument instrument(const std::string& chain = "") {
  auto compiled = compile::compile(document(chain));
  if (!compiled) {
    // There is no instrument to return after a failure, so the error is recorded first and the
    // process then stops.
    ADD_FAILURE() << compiled.error().display();
    std::abort();
  }
  return std::move(*compiled);
}

Plan plan(std::uint64_t slot, std::uint64_t generation, double rate = RATE, const std::string& chain = "") {
  auto made = Plan::create(slot, generation, instrument(chain), rate, {});
  if (!made) {
    ADD_FAILURE() << made.error().display();
    std::abort();
  }
  return std::move(*made);
}

// Outcomes as short texts, in order.
std::string describe(const Outcome& outcome) {
  // std::visit needs an overload for each alternative, so a new kind of outcome will not compile
  // until it gets a text here.
  struct Visitor {
    std::string operator()(const Installed& o) const {
      return "installed " + std::to_string(o.slot) + "/" + std::to_string(o.generation) + " on " +
             std::to_string(o.engine_bus) + (o.chain ? " with chain" : "");
    }
    std::string operator()(const Parked& o) const {
      return "parked " + std::to_string(o.slot) + "/" + std::to_string(o.generation);
    }
    std::string operator()(const Rejected& o) const {
      return "rejected " + std::to_string(o.slot) + "/" + std::to_string(o.generation) + " code " +
             std::to_string(status(o.code));
    }
    std::string operator()(const Retired& o) const {
      // A retired object is either a whole plan or something else, which has no slot or generation
      // to print.
      if (const Plan* p = std::get_if<Plan>(&o.object))
        return "retired " + std::to_string(p->slot) + "/" + std::to_string(p->generation);
      return "retired burst";
    }
  };
  return std::visit(Visitor{}, outcome);
}

class LivePlans : public ::testing::Test {
 protected:
  std::vector<std::string> install(Plan p) {
    std::vector<std::string> log;
    // Outcomes are turned into text inside the callback, so the log keeps their order without
    // keeping any plan.
    plans.install(*engine, std::move(p), [&log](Outcome&& o) { log.push_back(describe(o)); });
    return log;
  }

  VoiceParams note(double key = 60.0) const {
    VoiceParams p;
    p.key = key;
    p.velocity = 0.8;
    // The engine clock counts frames; dividing by the rate gives seconds, so the note is due right
    // now.
    p.onset = static_cast<double>(engine->clock()) / RATE;
    p.release = 0.7;
    p.brightness = 1.0;
    p.attack = 0.016;
    return p;
  }

  // One engine and one Plans per test, so buses used up in one test are free again in the next.
  std::unique_ptr<InstrumentEngine> engine = std::move(*InstrumentEngine::boxed(RATE));
  Plans plans{RATE};
  compile::ControlValues controls{};
};

using Log = std::vector<std::string>;

TEST_F(LivePlans, InstallsOnTheLowestFreeBusAndNeverReusesARetiredOne) {
  // The twelve plan buses are engine buses 9 to 20.
  EXPECT_EQ(plans.free_buses(), 12u);
  EXPECT_EQ(install(plan(0, 1)), Log{"installed 0/1 on 9"});
  EXPECT_EQ(install(plan(1, 1)), Log{"installed 1/1 on 10"});
  EXPECT_EQ(install(plan(2, 1)), Log{"installed 2/1 on 11"});
  EXPECT_EQ(plans.free_buses(), 9u);

  // The old plan retires before the new one is reported, and the new one takes bus 12 although bus
  // 10 has just lost its plan. Each install therefore uses up a bus for good: free buses fall from
  // 9 to 8.
  EXPECT_EQ(install(plan(1, 2)), (Log{"retired 1/1", "installed 1/2 on 12"}));
  EXPECT_EQ(plans.free_buses(), 8u);
  EXPECT_EQ(plans.bus(1), 12u);
  ASSERT_NE(plans.plan(1), nullptr);
  EXPECT_EQ(plans.plan(1)->generation, 2u);
}

TEST_F(LivePlans, RefusedPlansComeBackRetired) {
  // The plan was prepared for 44100 but the engine runs at 48000. The rejection gives the reason,
  // and the retirement that follows gives the plan back.
  EXPECT_EQ(install(plan(0, 1, 44100.0)), (Log{"rejected 0/1 code 0", "retired 0/1"}));
  Plan far = plan(3, 1);
  // Plan::create refuses slot 12 itself, so the slot is changed afterwards to reach the check
  // inside install.
  far.slot = 12;
  EXPECT_EQ(install(std::move(far)), (Log{"rejected 12/1 code 1", "retired 12/1"}));
  // Neither refusal may cost a bus.
  EXPECT_EQ(plans.free_buses(), 12u);
  EXPECT_EQ(plans.plan(0), nullptr);
}

TEST_F(LivePlans, ABusWithASoundingVoiceCannotBeRebound) {
  // A voice of another plan already sounds on engine bus 9, the first free one.
  const compile::CompiledInstrument other = instrument();
  ASSERT_EQ(other.start(*engine, 1, note(), controls, 0, 9), STATUS_SUCCESS);
  // The install fails with code 8 instead of moving on to bus 10, and bus 9 still counts as free.
  EXPECT_EQ(install(plan(0, 1)), (Log{"rejected 0/1 code 8", "retired 0/1"}));
  EXPECT_EQ(plans.free_buses(), 12u);
}

TEST_F(LivePlans, PlansWaitParkedOnceEveryBusHasBeenUsed) {
  // Twelve installs over six slots use all twelve buses, since replacing never gives one back.
  // Slot 4 is filled at i = 4 and again at i = 10, which leaves it with generation 11.
  for (std::uint64_t i = 0; i < 12; ++i) install(plan(i % 6, i + 1));
  EXPECT_EQ(plans.free_buses(), 0u);
  EXPECT_EQ(install(plan(4, 20)), Log{"parked 4/20"});
  // A slot holds one parked plan at most: the newer one pushes out the one waiting, which retires
  // without ever having played.
  EXPECT_EQ(install(plan(4, 21)), (Log{"retired 4/20", "parked 4/21"}));
  ASSERT_NE(plans.parked(4), nullptr);
  EXPECT_EQ(plans.parked(4)->generation, 21u);
  // The slot still plays the plan installed before.
  EXPECT_EQ(plans.plan(4)->generation, 11u);
}

TEST_F(LivePlans, RequestsNamingAnotherGenerationAreRefusedOrSkipped) {
  install(plan(0, 1));
  // Three ways to miss: a generation not installed, a slot with no plan, and a slot number past
  // the last one, 11. All give the same status and start no voice.
  EXPECT_EQ(plans.start_adjusted(*engine, 1, 0, 2, note(), controls, false, 0), status(Error::NotPrepared));
  EXPECT_EQ(plans.start_adjusted(*engine, 1, 5, 1, note(), controls, false, 0), status(Error::NotPrepared));
  EXPECT_EQ(plans.start_adjusted(*engine, 1, 12, 1, note(), controls, false, 0), status(Error::NotPrepared));
  EXPECT_FALSE(engine->state(1).has_value());
  // An update for a plan that is gone is skipped and reported as success, because there is nothing
  // left to update; a start in the same situation is an error.
  EXPECT_EQ(plans.live(*engine, 1, 0, 2, note(), controls), STATUS_SUCCESS);

  EXPECT_EQ(plans.start_adjusted(*engine, 1, 0, 1, note(), controls, false, 0), STATUS_SUCCESS);
  ASSERT_TRUE(engine->state(1).has_value());
  // The voice sounds on the engine bus given to the plan, not on the slot number.
  EXPECT_EQ(engine->voice(0)->bus, 9u);
}

TEST_F(LivePlans, LegatoPassesOnTheGlideRefusal) {
  install(plan(0, 1));
  // Voice 77 was never started. The plan does match, so the status comes from the engine.
  EXPECT_EQ(plans.legato(*engine, 77, 0, 1, note(64.0), controls), status(Error::UnknownVoice));
  ASSERT_EQ(plans.start_adjusted(*engine, 1, 0, 1, note(), controls, false, 0), STATUS_SUCCESS);
  // A voice without a glide refuses the legato command.
  EXPECT_EQ(plans.legato(*engine, 1, 0, 1, note(64.0), controls), status(Error::InvalidParameter));
}

TEST_F(LivePlans, TailsAreKeptPerPlanBusUpToAMinute) {
  // 60 seconds at 48000 frames each: 2880000 frames.
  const std::uint64_t minute = 60 * 48000;
  EXPECT_EQ(plans.max_tail(), minute);
  // Buses 8 and 21 lie just outside 9 to 20, so both calls change nothing. The loop also reads
  // past 21 to show that other buses simply answer 0.
  plans.set_tail(8, 100);
  plans.set_tail(21, 100);
  for (std::size_t bus = 0; bus < 27; ++bus) EXPECT_EQ(plans.tail(bus), 0u) << bus;
  // A longer tail is cut to the minute; bus 20, the last plan bus, keeps its 100 as given.
  plans.set_tail(9, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(plans.tail(9), minute);
  plans.set_tail(20, 100);
  EXPECT_EQ(plans.tail(20), 100u);

  Plan chained = plan(0, 1, RATE, GAIN_CHAIN);
  ASSERT_NE(chained.chain, nullptr);
  // A plan's tail comes from its chain and is held to the same minute. Without a chain it is 0, as
  // the last line of this test shows.
  EXPECT_EQ(chained.tail, std::min(minute, chained.chain->tail()));
  EXPECT_EQ(install(std::move(chained)), Log{"installed 0/1 on 9 with chain"});
  EXPECT_EQ(plan(1, 1).tail, 0u);
}

TEST(LivePlan, ErrorsReadAsTheirMessages) {
  // Slots run from 0 to 11, and creation already refuses the first one past them.
  auto far = Plan::create(12, 1, instrument(), RATE, {});
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().display(), "plan slot 12 is not below 12");

  const std::vector<std::pair<PlanError, std::string>> cases = {
      {PlanError::refused(CABINET_REFUSAL), std::string(CABINET_REFUSAL)},
      {PlanError::engine_error(Error::InvalidSampleRate),
       "cannot prepare the plan: " + std::string(message(Error::InvalidSampleRate))},
      {PlanError::chain("impulse 'hall.wav': not found"),
       "cannot prepare the bus chain: impulse 'hall.wav': not found"},
  };
  // Each kind of error adds its own lead-in to the text, except a plain refusal, which shows its
  // text unchanged.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST_F(LivePlans, InstallingStartingAndUpdatingAllocateNothing) {
  // Building plans allocates, so both are made before counting starts.
  Plan first = plan(0, 1, RATE, GAIN_CHAIN);
  Plan second = plan(0, 2, RATE, GAIN_CHAIN);
  std::size_t outcomes = 0;
  std::unique_ptr<chain::Chain> kept;
  auto sink = [&](Outcome&& o) {
    ++outcomes;
    // Takes the chain out of the outcome, as a real receiver would, so that it lives on after the
    // callback returns.
    if (auto* done = std::get_if<Installed>(&o)) kept = std::move(done->chain);
  };
  test::AllocationScope scope;
  plans.install(*engine, std::move(first), sink);
  plans.install(*engine, std::move(second), sink);
  // Results are stored and checked only after the count has been read, so allocations made by
  // gtest cannot enter it.
  const std::uint8_t started = plans.start_adjusted(*engine, 1, 0, 2, note(), controls, false, 0);
  const std::uint8_t updated = plans.live(*engine, 1, 0, 2, note(), controls);
  const std::uint8_t glided = plans.legato(*engine, 1, 0, 2, note(62.0), controls);
  EXPECT_EQ(scope.count(), 0u);
  // Installed 0/1, then retired 0/1 and installed 0/2.
  EXPECT_EQ(outcomes, 3u);
  EXPECT_EQ(started, STATUS_SUCCESS);
  EXPECT_EQ(updated, STATUS_SUCCESS);
  // The voice has no glide, so legato is refused; the refusal must not allocate either.
  EXPECT_EQ(glided, status(Error::InvalidParameter));
}

}  // namespace
}  // namespace tesk::live
