/*
 * Turns a bowed source description into a BowedPlan, and later that plan into the numbers of a
 * bowed::Profile. bowed_plan stops at the first error; on success the plan holds std::size_t
 * references, not values, and BowedPlan::evaluate passes them to an Evaluator to get the values. A
 * parameter from the site table therefore has to agree in three places: the accepted keys, its
 * table row and its line in evaluate.
 */
#include "instrument/compile/bowed.h"

#include <array>
#include <optional>
#include <utility>

#include "instrument/compile/modal.h"

namespace tesk::compile::modal {

namespace {

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

constexpr std::array<std::string_view, 3> kLiveWords = {"speed", "pressure", "position"};

}  // namespace

json::Result<BowedPlan> bowed_plan(Compiler& compiler, const json::Owned& element) {
  // The keys vibrato, live and level have no row in the table below, but must be listed because
  // vibrato_plan, live_mask and required_param read them from this same object.
  const auto source = element.object({"type",   "players", "position",   "pressure", "speed",   "attack", "bite",
                                      "settle", "release", "vibrato",    "detune",   "stagger", "noise",  "brightness",
                                      "loss",   "body",    "bow_change", "level",    "width",   "live"});
  if (!source) return fail(source.error());
  BowedPlan plan;
  const auto vibrato = vibrato_plan(compiler, *source);
  if (!vibrato) return fail(vibrato.error());
  plan.vibrato = *vibrato;

  const Range unbounded = Range::fixed(0, 1000000);
  // Each row ties a key to the plan field it fills, with a default and a range. Position, pressure
  // and speed carry std::nullopt where the others have a default number. The rows point into the
  // local plan, so it must stay in place until read_sites returns.
  const Site sites[] = {
      {&plan.players, "players", 1.0, Range::fixed(1, 4)},
      {&plan.position, "position", std::nullopt, Range::fixed(0.01, 0.45)},
      {&plan.pressure, "pressure", std::nullopt, Range::fixed(0, 1)},
      {&plan.speed, "speed", std::nullopt, Range::fixed(0.001, 5)},
      {&plan.attack, "attack", 0.05, Range::fixed(0, 10)},
      {&plan.bite, "bite", 1.0, Range::fixed(1, 10)},
      {&plan.settle, "settle", 0.0, unbounded},
      {&plan.release, "release", 0.1, Range::fixed(0, 10)},
      {&plan.detune, "detune", 0.0, unbounded},
      {&plan.stagger, "stagger", 0.0, unbounded},
      {&plan.noise, "noise", 0.0, Range::fixed(0, 1)},
      {&plan.brightness, "brightness", 16.0, Range::fixed(0.5, 1000)},
      {&plan.loss, "loss", 0.02, Range::fixed(0, 0.49)},
      {&plan.body, "body", 1.0, Range::fixed(0.05, 4)},
      {&plan.bow_change, "bow_change", 0.0, unbounded},
      {&plan.width, "width", 0.0, Range::fixed(0, 0.2)},
  };
  if (const auto read = read_sites(compiler, *source, sites); !read) return fail(read.error());
  const auto live = live_mask(*source, kLiveWords);
  if (!live) return fail(live.error());
  plan.live = *live;
  const auto level = required_param(compiler, *source, "level", Range::fixed(0, 4));
  if (!level) return fail(level.error());
  plan.level = *level;
  return plan;
}

std::expected<bowed::Profile, NoteError> BowedPlan::evaluate(Evaluator& ev) const {
  bowed::Profile p;
  // A section has a whole number of players, so this value is rounded to a count while the others
  // stay floating point.
  p.players = rounded_count(ev(players));
  p.position = ev.f32(position);
  p.pressure = ev.f32(pressure);
  p.speed = ev.f32(speed);
  p.attack = ev.f32(attack);
  p.bite = ev.f32(bite);
  p.settle = ev.f32(settle);
  p.release = ev.f32(release);
  p.vibrato_rate = ev.f32(vibrato.rate);
  p.vibrato_depth = ev.f32(vibrato.depth);
  p.vibrato_delay = ev.f32(vibrato.delay);
  p.detune = ev.f32(detune);
  p.stagger = ev.f32(stagger);
  p.noise = ev.f32(noise);
  p.brightness = ev.f32(brightness);
  p.loss = ev.f32(loss);
  p.body = ev.f32(body);
  p.width = ev.f32(width);
  p.bow_change = ev.f32(bow_change);
  p.level = ev.f32(level);
  // No read above is checked by itself; success or a NoteError is decided here, so this call has
  // to follow the last evaluation.
  return ev.result(p);
}

}  // namespace tesk::compile::modal
