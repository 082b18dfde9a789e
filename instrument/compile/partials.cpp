/*
 * Compiles the description of a plucked or bowed string into a plan of parameter indices, and
 * later turns that plan into the numeric profile of one note. Compilation reads the JSON,
 * registers each value with the compiler and keeps just the returned index; evaluation asks an
 * evaluator for the value behind each index. Parameters are numbered in the order they are read,
 * so moving a read shifts the indices after it and can change which error is reported first.
 * Absent groups still get constant parameters, which lets evaluation read them without a special
 * case; the pickup alone may have no index.
 */
#include "instrument/compile/partials.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "instrument/compile/modal.h"

namespace tesk::compile::modal {

namespace {

std::unexpected<DefinitionError> fail(DefinitionError e) { return std::unexpected(std::move(e)); }

// Despite its name it still has limits: a negative constant is refused, as is one above 1000000.
const Range kUnbounded = Range::fixed(0, 1000000);

// One half of a two-member group. The fallback is not used when the group is present but lacks
// this key, since both are then required.
struct Member {
  std::string_view key;
  Range range;
  double fallback;  // when the whole group is absent
};

// An optional group of two required members; absent, two constants under the group's path.
json::Result<PairPlan> pair(Compiler& compiler, const json::Obj& source, std::string_view key, const Member& first,
                            const Member& second) {
  const auto member = source.get(key);
  if (!member) {
    const std::string path = source.member_path(key);
    // Both constants are registered under the paths the members would have had, the first before
    // the second, so an absent group takes as many indices as a present one.
    const std::size_t a = compiler.constant(json::member_path(path, first.key), first.range, first.fallback);
    const std::size_t b = compiler.constant(json::member_path(path, second.key), second.range, second.fallback);
    return PairPlan{a, b};
  }
  PairPlan plan;
  const std::array<std::string_view, 2> keys = {first.key, second.key};
  // The sites point into the local plan, and read_block writes the indices through them. A nullopt
  // default marks the member as required.
  const Site sites[] = {{&plan.first, first.key, std::nullopt, first.range},
                        {&plan.second, second.key, std::nullopt, second.range}};
  if (const auto read = read_block(compiler, *member, keys, sites); !read) return fail(read.error());
  return plan;
}

json::Result<std::vector<BodyPlan>> body(Compiler& compiler, const json::Obj& source) {
  std::vector<BodyPlan> plans;
  const auto member = source.get("body");
  if (!member) return plans;
  const auto entries = member->array();
  if (!entries) return fail(entries.error());
  // Checked before any entry is compiled, so an overlong list adds no parameters. The limit
  // matches the fixed body array that evaluation fills.
  if (entries->size() > partials::MAX_BODY) {
    return fail(member->error(DefinitionError::OutOfRange, "at most 8 body resonances"));
  }
  constexpr std::array<std::string_view, 3> keys = {"hz", "q", "gain"};
  for (const json::Owned& element : *entries) {
    // A fresh plan for each entry, because the sites hold pointers into it; it is copied into the
    // list after its three indices are filled in.
    BodyPlan plan;
    const Site sites[] = {{&plan.hz, "hz", std::nullopt, Range::fixed(10, 20000)},
                          {&plan.q, "q", std::nullopt, Range::fixed(0.1, 200)},
                          {&plan.gain, "gain", std::nullopt, Range::fixed(0, 4)}};
    if (const auto read = read_block(compiler, element, keys, sites); !read) return fail(read.error());
    plans.push_back(plan);
  }
  return plans;
}

}  // namespace

// Rounding comes first, so 2.5 gives 3 and 0.4 gives 0.
std::uint64_t rounded_count(double value) {
  const double r = std::round(value);
  // The negated test also catches NaN, which would pass a plain "r <= 0" check and reach the cast.
  if (!(r > 0)) return 0;
  // The constant is 2 to the power 64, the first double too large for the result type. Converting
  // it or anything above it is undefined, so such values, infinity included, saturate at the
  // maximum.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

json::Result<VibratoPlan> vibrato_plan(Compiler& compiler, const json::Obj& source) {
  const auto member = source.get("vibrato");
  if (!member) {
    const std::string path = source.member_path("vibrato");
    return VibratoPlan{compiler.constant(json::member_path(path, "rate"), kUnbounded, 0),
                       compiler.constant(json::member_path(path, "depth"), kUnbounded, 0),
                       compiler.constant(json::member_path(path, "delay"), kUnbounded, 0)};
  }
  constexpr std::array<std::string_view, 3> keys = {"rate", "depth", "delay"};
  VibratoPlan plan;
  // Once the object is present, rate and depth must be given; delay alone may be left out and is
  // then zero.
  const Site sites[] = {{&plan.rate, "rate", std::nullopt, kUnbounded},
                        {&plan.depth, "depth", std::nullopt, kUnbounded},
                        {&plan.delay, "delay", 0.0, kUnbounded}};
  if (const auto read = read_block(compiler, *member, keys, sites); !read) return fail(read.error());
  return plan;
}

json::Result<StringPlan> string_plan(Compiler& compiler, const json::Owned& element) {
  // Lists the keys a string source may have. "type" is among them though it was read earlier,
  // since the object still contains it.
  const auto source = element.object({"type",      "excitation", "position", "width",  "attack", "partials", "level",
                                      "stiffness", "loss",       "release",  "pickup", "body",   "players",  "detune",
                                      "stagger",   "vibrato",    "noise",    "glide",  "onset",  "fret"});
  if (!source) return fail(source.error());
  StringPlan plan;
  const auto excitation_node = source->req("excitation");
  if (!excitation_node) return fail(excitation_node.error());
  const auto excitation = excitation_node->choice({"pluck", "bow"});
  if (!excitation) return fail(excitation.error());
  // Set before the width is read further down, because that read picks its key and range by the
  // excitation.
  plan.bow = *excitation == "bow" ? Excitation::Bow : Excitation::Pluck;

  // Loss and release share these two members; the group key passed to pair keeps their paths
  // apart.
  const Member b1{"b1", kUnbounded, 0}, b3{"b3", kUnbounded, 0};
  const auto loss = pair(compiler, *source, "loss", b1, b3);
  if (!loss) return fail(loss.error());
  plan.loss = *loss;
  const auto release = pair(compiler, *source, "release", b1, b3);
  if (!release) return fail(release.error());
  plan.release = *release;
  auto resonances = body(compiler, *source);
  if (!resonances) return fail(std::move(resonances.error()));
  plan.body = *std::move(resonances);
  const auto vibrato = vibrato_plan(compiler, *source);
  if (!vibrato) return fail(vibrato.error());
  plan.vibrato = *vibrato;
  // Without a noise group the level is 0, yet hz falls back to 1000 because 0 would lie outside
  // its own range of 10 to 20000. The fret group below does the same with 3000.
  const auto noise =
      pair(compiler, *source, "noise", {"level", Range::fixed(0, 4), 0}, {"hz", Range::fixed(10, 20000), 1000});
  if (!noise) return fail(noise.error());
  plan.noise = *noise;
  const auto glide = pair(compiler, *source, "glide", {"cents", kUnbounded, 0}, {"time", kUnbounded, 0});
  if (!glide) return fail(glide.error());
  plan.glide = *glide;
  const auto fret =
      pair(compiler, *source, "fret", {"level", Range::fixed(0, 100), 0}, {"hz", Range::fixed(10, 20000), 3000});
  if (!fret) return fail(fret.error());
  plan.fret = *fret;

  const auto position = required_param(compiler, *source, "position", Range::fixed(0, 0.5));
  if (!position) return fail(position.error());
  plan.position = *position;
  // Only the key of the excitation is read; the other one is allowed and ignored.
  const auto width = plan.bow == Excitation::Bow ? optional_param(compiler, *source, "attack", 0, Range::fixed(0, 10))
                                                 : optional_param(compiler, *source, "width", 0, Range::fixed(0, 0.5));
  if (!width) return fail(width.error());
  // One field serves both excitations: it holds the index of "attack" (up to 10) for a bow and of
  // "width" (up to 0.5) for a pluck. Evaluation has to look at plan.bow to know which.
  plan.width = *width;

  const Site sites[] = {
      {&plan.partials, "partials", std::nullopt, Range::fixed(1, 128)},
      {&plan.level, "level", std::nullopt, Range::fixed(0, 4)},
      {&plan.stiffness, "stiffness", 0.0, kUnbounded},
  };
  if (const auto read = read_sites(compiler, *source, sites); !read) return fail(read.error());
  // Optional without a default: when it is absent no parameter is registered and the index stays
  // empty. Reading it between the two site lists puts its index after stiffness and before
  // players.
  if (const auto pickup = source->get("pickup")) {
    const auto index = compiler.param(*pickup, kVoiceMask, Range::fixed(0, 0.5));
    if (!index) return fail(index.error());
    plan.pickup = *index;
  }
  const Site rest[] = {
      {&plan.players, "players", 1.0, Range::fixed(1, 4)},
      {&plan.detune, "detune", 0.0, kUnbounded},
      {&plan.stagger, "stagger", 0.0, kUnbounded},
      {&plan.onset, "onset", 0.0, Range::fixed(0, 10)},
  };
  if (const auto read = read_sites(compiler, *source, rest); !read) return fail(read.error());
  return plan;
}

// No single read is tested for failure here; ev.result at the end decides between the finished
// profile and an error, so the profile must not be used before that call.
std::expected<partials::Profile, NoteError> StringPlan::evaluate(Evaluator& ev) const {
  partials::Profile p;
  for (std::size_t i = 0; i < body.size() && i < partials::MAX_BODY; ++i) {
    p.body[i].hz = ev.f32(body[i].hz);
    p.body[i].q = ev.f32(body[i].q);
    p.body[i].gain = ev.f32(body[i].gain);
  }
  p.body_count = body.size();
  p.position = ev.f32(position);
  // Read once for both excitations; the branch below decides whether the number is a bow's attack
  // or a finger's width.
  const float w = ev.f32(width);
  if (bow == Excitation::Bow) {
    p.excitation = partials::Bow{w};
  } else {
    p.excitation = partials::Pluck{w};
  }
  // Counts are read as doubles and rounded, so an expression giving 12.6 yields 13 partials. The
  // players below are treated alike.
  p.partials = rounded_count(ev(partials));
  p.level = ev.f32(level);
  p.stiffness = ev.f32(stiffness);
  p.loss.b1 = ev.f32(loss.first);
  p.loss.b3 = ev.f32(loss.second);
  p.release.b1 = ev.f32(release.first);
  p.release.b3 = ev.f32(release.second);
  // With no index the profile keeps the pickup value it was constructed with.
  if (pickup) p.pickup = ev.f32(*pickup);
  p.players = rounded_count(ev(players));
  p.detune = ev.f32(detune);
  p.stagger = ev.f32(stagger);
  p.vibrato.rate = ev.f32(vibrato.rate);
  p.vibrato.depth = ev.f32(vibrato.depth);
  p.vibrato.delay = ev.f32(vibrato.delay);
  p.noise.level = ev.f32(noise.first);
  p.noise.hz = ev.f32(noise.second);
  p.glide.cents = ev.f32(glide.first);
  p.glide.time = ev.f32(glide.second);
  p.onset = ev.f32(onset);
  p.fret.level = ev.f32(fret.first);
  p.fret.hz = ev.f32(fret.second);
  return ev.result(p);
}

}  // namespace tesk::compile::modal
