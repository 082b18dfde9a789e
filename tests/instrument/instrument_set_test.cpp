/*
 * Checks a set that keeps custom instruments beside the built-in ones and gives each loaded custom
 * one of twelve slots. A change takes two steps: stage prepares it and leaves the set as it was,
 * then commit applies it; put does the same in one call. A staged change goes stale once another
 * is committed, so the order of calls matters. Parking frees a slot but keeps the custom, while
 * removing drops it. The tests follow slots, generations and the set's version through these
 * steps.
 */
#include "instrument/instrument_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument/registry.h"

namespace tesk::set {
namespace {

constexpr double RATE = 48000.0;

// A small modal definition with the given document id; `decay` tells versions apart.
std::string definition(const std::string& id, double decay = 1.0) {
  // The json delimiter is needed because the release expression ends in )" and would close a plain
  // raw string. The id is pasted in without escaping, and std::to_string writes six decimals, so a
  // decay of 2.0 appears as 2.000000.
  return R"json({
  "format": "tesk.instrument/1", "id": ")json" +
         id +
         R"json(", "version": 1, "name": "Custom", "gm_program": 0, "license": "test", "description": "A custom test voice.",
  "voice": {
    "sources": [ { "type": "modal", "waveform": "sine", "modes": [ { "ratio": 1.0, "level": 0.4, "decay": )json" +
         std::to_string(decay) + R"json( } ] } ],
    "chain": [ { "type": "lowpass", "q": 0.6, "cutoff": 6000 } ],
    "envelope": { "curve": "linear", "level": 0.5 },
    "ends": "release"
  },
  "controls": {
    "attack": { "seconds": 0.004 },
    "release": { "seconds": "max(0.2, 0.65 * release)", "inverse": "heard / 0.65" }
  },
  "bus": [ { "type": "compressor", "preset": "suite" }, { "type": "trim", "balance_db": 4.7 } ]
})json";
}

// A success gets a text of its own, so an unexpected one fails the comparison readably instead of
// reading an error that is not there.
template <class T>
std::string failure(const std::expected<T, SetError>& result) {
  return result ? std::string("success") : result.error().display();
}

TEST(InstrumentSetIds, FollowTheIdRule) {
  const std::string long_id(65, 'a');
  // The length limit is tried from both sides, at 64 and 65 characters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"my-glass_2", true},
      {"a", true},
      {std::string(64, 'z'), true},
      {"Glass", false},
      {"1glass", false},
      {"glass!", false},
      {long_id, false},
      {"", false},
      {"-glass", false},
      {"gl\xc3\xa4ss", false},
      {"glass space", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(valid_id(id), valid) << id;

  const InstrumentSet set;
  // Argument and definition carry the same id in both calls, so the refusal is about the id itself
  // and not about a mismatch.
  EXPECT_EQ(failure(set.stage("Glass", definition("Glass"))),
            "'Glass' is not a valid instrument id: use 1-64 characters of a-z, 0-9, _ and -, starting with a letter");
  EXPECT_EQ(failure(set.stage("glass", definition("glass"))),
            "'glass' is a built-in instrument; built-ins cannot be replaced or removed (choose another id)");
  for (std::string_view id : registry::builtin_ids()) EXPECT_TRUE(is_builtin(id)) << id;
  EXPECT_FALSE(is_builtin("tesk-piano"));
}

TEST(InstrumentSetStaging, RefusesDefinitionsThatDoNotFit) {
  const InstrumentSet set;
  // The id is given twice, as an argument and inside the text, and the two have to agree.
  EXPECT_EQ(failure(set.stage("cold", definition("warm"))), "the definition's id is 'warm', not 'cold'");
  const auto broken = set.stage("cold", "{");
  ASSERT_FALSE(broken.has_value());
  ASSERT_TRUE(std::holds_alternative<SetError::Definition>(broken.error().error));
  // An error from reading the definition is wrapped in SetError, and its text passes through
  // unchanged.
  EXPECT_EQ(broken.error().display(), std::get<SetError::Definition>(broken.error().error).error.display());
  EXPECT_EQ(set.version(), 0u);
  EXPECT_TRUE(set.customs().empty());
}

TEST(InstrumentSetStaging, TwelveLoadedCustomsFillEverySlot) {
  InstrumentSet set;
  for (int i = 0; i < 12; ++i) {
    const std::string id = std::string("c").append(std::to_string(i));
    const auto committed = set.put(id, definition(id));
    ASSERT_TRUE(committed.has_value()) << failure(committed);
    EXPECT_EQ(committed->slot, static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(set.loaded_count(), 12u);
  EXPECT_EQ(InstrumentSet::free_slot(set.customs()), std::nullopt);
  // With no slot left, staging itself fails and does not wait for commit. stage_parked asks for no
  // slot and still works, but loading that custom later meets the same refusal.
  EXPECT_EQ(failure(set.stage("extra", definition("extra"))),
            "12 instruments are already playing at once; stop using one first");
  const auto parked = set.stage_parked("extra", definition("extra"));
  ASSERT_TRUE(parked.has_value()) << failure(parked);
  EXPECT_EQ(parked->slot, std::nullopt);
  ASSERT_TRUE(set.commit(std::move(*parked)).has_value());
  EXPECT_EQ(set.loaded_count(), 12u);
  EXPECT_EQ(failure(set.stage_load("extra")), "12 instruments are already playing at once; stop using one first");

  // Parking one frees its slot for the waiting custom.
  const auto freed = set.park("c3");
  ASSERT_TRUE(freed.has_value());
  // Played is a slot and a generation: c3 was the fourth custom put, so it leaves slot 3 with
  // generation 4.
  EXPECT_EQ(*freed, (Played{3, 4}));
  const auto loaded = set.stage_load("extra");
  ASSERT_TRUE(loaded.has_value()) << failure(loaded);
  EXPECT_EQ(loaded->slot, 3u);
  // True because extra is already in the set, although it is parked.
  EXPECT_TRUE(loaded->replaces);
}

TEST(InstrumentSetCommits, ChangesStagedFromOneStateCommitOnce) {
  InstrumentSet set;
  // Both are staged from the empty set, so both get slot 0 and generation 1. If beta could still
  // be committed after alpha, two customs would hold the same slot.
  auto first = set.stage("alpha", definition("alpha"));
  auto second = set.stage("beta", definition("beta"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(second->slot, 0u);  // staging claims nothing
  ASSERT_TRUE(set.commit(std::move(*first)).has_value());
  EXPECT_EQ(failure(set.commit(std::move(*second))),
            "the instrument set changed after 'beta' was staged; stage it again");
  EXPECT_EQ(set.customs().size(), 1u);
  EXPECT_EQ(set.version(), 1u);
  EXPECT_EQ(set.generation(), 1u);
}

TEST(InstrumentSetCommits, ReplacingALoadedCustomKeepsItsSlot) {
  InstrumentSet set;
  ASSERT_TRUE(set.put("alpha", definition("alpha")).has_value());
  ASSERT_TRUE(set.put("beta", definition("beta")).has_value());
  // alpha and beta took generations 1 and 2, so the new alpha gets 3. It stays in slot 0 and first
  // in the list, and its generation tells it from the alpha that held the slot before.
  const auto again = set.put("alpha", definition("alpha", 2.0));
  ASSERT_TRUE(again.has_value()) << failure(again);
  EXPECT_EQ(again->slot, 0u);
  EXPECT_EQ(again->generation, 3u);
  EXPECT_TRUE(again->replaces);
  EXPECT_GT(again->cost, 0u);
  ASSERT_EQ(set.customs().size(), 2u);
  EXPECT_EQ(set.customs()[0].id, "alpha");
  EXPECT_EQ(set.customs()[0].text, definition("alpha", 2.0));
  EXPECT_EQ(set.customs()[0].generation, 3u);
}

TEST(InstrumentSetParking, ParkingUnloadsOnceAndKeepsStagedChangesValid) {
  InstrumentSet set;
  ASSERT_TRUE(set.put("alpha", definition("alpha")).has_value());
  EXPECT_EQ(failure(set.park("glass")),
            "'glass' is a built-in instrument; built-ins cannot be replaced or removed (choose another id)");
  EXPECT_EQ(failure(set.park("nobody")), "no custom instrument has the id 'nobody'");

  const auto unloaded = set.park("alpha");
  ASSERT_TRUE(unloaded.has_value());
  EXPECT_EQ(*unloaded, (Played{0, 1}));
  // Parking a loaded custom counts as a change: put made version 1 and park makes version 2.
  EXPECT_EQ(set.version(), 2u);
  EXPECT_EQ(set.loaded_count(), 0u);

  auto staged = set.stage("beta", definition("beta"));
  ASSERT_TRUE(staged.has_value());
  // alpha is parked already, so there is nothing to unload: the result is empty and the version
  // stays at 2. That is why beta, staged just before this call, can still be committed.
  const auto again = set.park("alpha");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(set.version(), 2u);
  EXPECT_TRUE(set.commit(std::move(*staged)).has_value());

  // Re-defining a parked custom keeps it parked unless the change loads it.
  const auto redefined = set.commit(*set.stage_parked("alpha", definition("alpha", 3.0)));
  ASSERT_TRUE(redefined.has_value());
  EXPECT_EQ(redefined->slot, std::nullopt);
  // A parked custom has no slot to plan for, so planning is refused until it is loaded again.
  EXPECT_EQ(failure(set.custom("alpha")->plan({}, RATE)), "'alpha' is not loaded");
  const auto loaded = set.put("alpha", definition("alpha", 4.0));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->slot, 1u);  // beta took slot 0 while alpha was parked
}

TEST(InstrumentSetRemoval, RemovesCustomsOnly) {
  InstrumentSet set;
  ASSERT_TRUE(set.put("alpha", definition("alpha")).has_value());
  EXPECT_EQ(failure(set.removal("nobody")), "no custom instrument has the id 'nobody'");
  EXPECT_EQ(failure(set.remove("ice")),
            "'ice' is a built-in instrument; built-ins cannot be replaced or removed (choose another id)");
  // removal describes the change without making it, so alpha is still in the set afterwards;
  // remove then carries it out and returns an equal description.
  const auto preview = set.removal("alpha");
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(set.customs().size(), 1u);
  const auto removed = set.remove("alpha");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, *preview);
  EXPECT_TRUE(set.customs().empty());
  EXPECT_EQ(set.version(), 2u);
}

TEST(InstrumentSetEntries, StartWithTheBuiltIns) {
  InstrumentSet set;
  ASSERT_TRUE(set.put("alpha", definition("alpha")).has_value());
  ASSERT_TRUE(set.commit(*set.stage_parked("beta", definition("beta"))).has_value());
  // Nine built-ins come first, in the order of builtin_ids(), then the customs in the order they
  // were added. Parked customs are listed too, so there are eleven entries but one loaded custom.
  const std::vector<Entry> entries = set.entries();
  ASSERT_EQ(entries.size(), 11u);
  const auto builtins = registry::builtin_ids();
  for (std::size_t i = 0; i < builtins.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<Builtin>(entries[i]));
    EXPECT_EQ(std::get<Builtin>(entries[i]).id, builtins[i]);
    EXPECT_EQ(std::get<Builtin>(entries[i]).text, *registry::bundled(builtins[i]));
  }
  EXPECT_EQ(std::get<const Custom*>(entries[9])->id, "alpha");
  EXPECT_EQ(std::get<const Custom*>(entries[10])->id, "beta");
  EXPECT_EQ(set.loaded_count(), 1u);

  EXPECT_TRUE(std::holds_alternative<Builtin>(*set.get("rhodes")));
  EXPECT_EQ(std::get<const Custom*>(*set.get("beta"))->slot, std::nullopt);
  EXPECT_FALSE(set.get("gamma").has_value());
}

TEST(InstrumentSetPlans, APlanCarriesTheSlotAndGeneration) {
  InstrumentSet set;
  ASSERT_TRUE(set.put("alpha", definition("alpha")).has_value());
  auto staged = set.stage("beta", definition("beta"));
  ASSERT_TRUE(staged.has_value());
  // A staged change can be planned before its commit. alpha holds slot 0 and generation 1, so
  // beta's plan already carries slot 1 and generation 2, while alpha's plan below is unaffected.
  const auto early = staged->plan({}, RATE);
  ASSERT_TRUE(early.has_value()) << failure(early);
  EXPECT_EQ(early->slot, 1u);
  EXPECT_EQ(early->generation, 2u);

  const auto committed = set.plan("alpha", {}, RATE);
  ASSERT_TRUE(committed.has_value()) << failure(committed);
  EXPECT_EQ(committed->slot, 0u);
  EXPECT_EQ(committed->generation, 1u);
  EXPECT_EQ(failure(set.plan("organ", {}, RATE)),
            "'organ' is a built-in instrument; built-ins cannot be replaced or removed (choose another id)");
  EXPECT_EQ(failure(set.plan("gamma", {}, RATE)), "no custom instrument has the id 'gamma'");
}

}  // namespace
}  // namespace tesk::set
