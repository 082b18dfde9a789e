/*
 * Turns a "ladder" block into a plan of parameter indices once, and that plan into a
 * synth::Profile for each note. ladder_plan checks the member names, compiles both envelopes, then
 * the voice's own parameters and the live list, and stops at the first refusal.
 * LadderPlan::evaluate reads the indices through the caller's Evaluator, so a failure left by an
 * earlier read is returned from here too.
 */
#include "instrument/compile/ladder.h"

#include <array>
#include <utility>

#include "instrument/compile/modal.h"

namespace tesk::compile::modal {

namespace {

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

// The order is a contract: a word's position is its bit in the live mask, and Plan::live_values
// lists its values in this same order. "resonance" at position 2 gives the mask value 4.
constexpr std::array<std::string_view, 5> kLiveWords = {"cutoff", "env_octaves", "resonance", "drive", "output"};
const Range kTime = Range::fixed(0, 1000000);

constexpr std::array<std::string_view, 4> kEnvelopeKeys = {"attack", "decay", "sustain", "release"};

json::Result<EnvelopePlan> envelope(Compiler& compiler, const json::Obj& block, std::string_view key) {
  const auto member = block.req(key);
  if (!member) return fail(member.error());
  EnvelopePlan plan;
  // The sites point into the local plan, so read_block fills the fields in place. With no
  // fallback, a missing member is a refusal.
  const Site sites[] = {{&plan.attack, "attack", std::nullopt, kTime},
                        {&plan.decay, "decay", std::nullopt, kTime},
                        {&plan.sustain, "sustain", std::nullopt, Range::fixed(0, 1)},
                        {&plan.release, "release", std::nullopt, kTime}};
  if (const auto read = read_block(compiler, *member, kEnvelopeKeys, sites); !read) return fail(read.error());
  return plan;
}

synth::Envelope evaluated(Evaluator& ev, const EnvelopePlan& plan) {
  synth::Envelope env;
  env.attack = ev.f32(plan.attack);
  env.decay = ev.f32(plan.decay);
  env.sustain = ev.f32(plan.sustain);
  env.release = ev.f32(plan.release);
  return env;
}

}  // namespace

json::Result<LadderPlan> ladder_plan(Compiler& compiler, json::Node block) {
  const auto ladder = block.object({"type", "cutoff", "env_octaves", "resonance", "drive", "output", "filter_env",
                                    "amp_env", "glide", "mono", "live"});
  if (!ladder) return fail(ladder.error());
  LadderPlan plan;
  const auto filter_env = envelope(compiler, *ladder, "filter_env");
  if (!filter_env) return fail(filter_env.error());
  plan.filter_env = *filter_env;
  const auto amp_env = envelope(compiler, *ladder, "amp_env");
  if (!amp_env) return fail(amp_env.error());
  plan.amp_env = *amp_env;

  // Only cutoff must be given. The fallbacks lie inside their ranges, so a block with just a
  // cutoff and the two envelopes compiles.
  const Site sites[] = {
      {&plan.cutoff, "cutoff", std::nullopt, Range::fixed(5, 40000)},
      {&plan.env_octaves, "env_octaves", 0.0, Range::fixed(-10, 10)},
      {&plan.resonance, "resonance", 0.0, Range::fixed(0, 4.5)},
      {&plan.drive, "drive", 1.0, Range::fixed(0.05, 20)},
      {&plan.output, "output", 1.0, Range::fixed(0, 16)},
      {&plan.glide, "glide", 0.0, kTime},
      {&plan.mono, "mono", 0.0, Range::fixed(0, 1)},
  };
  if (const auto read = read_sites(compiler, *ladder, sites); !read) return fail(read.error());
  const auto live = live_mask(*ladder, kLiveWords);
  if (!live) return fail(live.error());
  plan.live = *live;
  return plan;
}

std::expected<synth::Profile, NoteError> LadderPlan::evaluate(Evaluator& ev) const {
  synth::Profile p;
  p.cutoff = ev.f32(cutoff);
  p.env_octaves = ev.f32(env_octaves);
  p.resonance = ev.f32(resonance);
  p.drive = ev.f32(drive);
  p.output = ev.f32(output);
  p.filter_env = evaluated(ev, filter_env);
  p.amp_env = evaluated(ev, amp_env);
  p.glide = ev.f32(glide);
  // The switch is a number like the other parameters; exactly 0.5 still counts as off.
  p.mono = ev(mono) > 0.5;
  return ev.result(p);
}

}  // namespace tesk::compile::modal
