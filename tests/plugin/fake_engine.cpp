/*
 * Implements the engine's C functions over a few globals: a script that decides results, a log
 * that tests read back, and counts of live handles. A test calls start() first, runs the processor
 * or a view, then inspects the log or the counts. Nothing here is locked, so calls must not
 * overlap between threads.
 */
#include "tests/plugin/fake_engine.h"

#include "bridge/catalog.h"
#include "bridge/tesk.h"

// The frame index runs on across render calls: blocks of 256 and 128 frames ask the signal for 0
// to 255, then 256 to 383.
struct tesk_engine {
  std::uint64_t frame = 0;
};

struct tesk_sky {};

namespace tesk::test::fake {
namespace {
Script script;
std::vector<Call> log;
int live = 0;
int skies = 0;

void record(Call call) {
  // Entries beyond the reserved capacity are dropped, since growing the vector would allocate.
  // Before the first start() the capacity may be zero, and then nothing is logged.
  if (log.size() < log.capacity()) log.push_back(call);
}
}  // namespace

// The live counts are left alone, so a handle leaked by one test still shows in the next one in
// the same process.
void start(Script s) {
  script = std::move(s);
  log.clear();
  log.reserve(1 << 16);
}

// Returns the log itself, so the contents change with later calls; callsOf() gives an independent
// copy.
const std::vector<Call>& calls() { return log; }

std::vector<Call> callsOf(Op op) {
  std::vector<Call> found;
  for (const Call& c : log)
    if (c.op == op) found.push_back(c);
  return found;
}

void clearCalls() { log.clear(); }
int liveEngines() { return live; }
int liveSkies() { return skies; }

}  // namespace tesk::test::fake

using tesk::test::fake::Call;
using tesk::test::fake::Op;

extern "C" {

tesk_engine* tesk_create(double rate) {
  tesk::test::fake::record({.op = Op::Create});
  const auto& s = tesk::test::fake::script;
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // attempt is already logged by then, so Create entries can outnumber engines.
  if (!(rate >= s.lowestRate && rate <= s.highestRate)) return nullptr;
  ++tesk::test::fake::live;
  return new tesk_engine{};
}

void tesk_destroy(tesk_engine* engine) {
  // Destroying null is accepted and leaves no entry, so each Destroy in the log stands for a real
  // engine.
  if (engine == nullptr) return;
  tesk::test::fake::record({.op = Op::Destroy});
  --tesk::test::fake::live;
  delete engine;
}

uint32_t tesk_latency(const tesk_engine* engine) {
  tesk::test::fake::record({.op = Op::Latency});
  return engine != nullptr ? tesk::test::fake::script.latency : 0;
}

void tesk_reset(tesk_engine*) { tesk::test::fake::record({.op = Op::Reset}); }

void tesk_instrument(tesk_engine*, uint32_t patch) {
  tesk::test::fake::record({.op = Op::Instrument, .patch = patch});
}

void tesk_controls(tesk_engine*, float a, float b, float c, float d, float e) {
  tesk::test::fake::record({.op = Op::Controls, .controls = {a, b, c, d, e}});
}

void tesk_event(tesk_engine*, uint8_t status, uint8_t data1, uint8_t data2) {
  tesk::test::fake::record({.op = Op::Event, .status = status, .data1 = data1, .data2 = data2});
}

void tesk_render(tesk_engine* engine, float* left, float* right, uint32_t frames) {
  // Logs the buffer addresses, not the samples, and does so before the null checks, so a call that
  // renders nothing still appears.
  tesk::test::fake::record({.op = Op::Render, .left = left, .right = right, .frames = frames});
  if (engine == nullptr || left == nullptr || right == nullptr) return;
  for (uint32_t i = 0; i < frames; ++i) {
    left[i] = right[i] = tesk::test::fake::script.signal(engine->frame++);
  }
}

tesk_sky* tesk_sky_create(void) {
  tesk::test::fake::record({.op = Op::SkyCreate});
  if (!tesk::test::fake::script.skyAvailable) return nullptr;
  ++tesk::test::fake::skies;
  return new tesk_sky{};
}

void tesk_sky_destroy(tesk_sky* sky) {
  if (sky == nullptr) return;
  tesk::test::fake::record({.op = Op::SkyDestroy});
  --tesk::test::fake::skies;
  delete sky;
}

void tesk_sky_on(tesk_sky*, uint32_t note, float velocity, double time, double) {
  tesk::test::fake::record({.op = Op::SkyOn, .note = note, .velocity = velocity, .time = time});
}

void tesk_sky_off(tesk_sky*, uint32_t note, double time) {
  tesk::test::fake::record({.op = Op::SkyOff, .note = note, .time = time});
}

void tesk_sky_frame(const tesk_sky* sky, float* out) {
  if (out == nullptr) return;
  // The caller's buffer must hold 208 floats; a null sky fills it with zeros.
  for (std::size_t i = 0; i < 208; ++i) out[i] = sky != nullptr ? tesk::test::fake::script.skyFrame[i] : 0.0f;
}

// Names and labels come from the real table; defaults may be scripted.
uint32_t tesk_count(void) { return static_cast<uint32_t>(tesk::catalog::PATCH_COUNT); }

const char* tesk_name(uint32_t patch) {
  // An index past the end gives an empty string rather than null, so callers can use the result
  // directly.
  return patch < tesk_count() ? tesk::catalog::PATCHES[patch].name : "";
}

const char* tesk_label(uint32_t patch, uint32_t slot) {
  return patch < tesk_count() && slot < 5 ? tesk::catalog::PATCHES[patch].labels[slot] : "";
}

float tesk_default(uint32_t patch, uint32_t slot) {
  // The range check comes before the script, so a scripted function sees only valid patches and
  // slots. An empty function selects the real table.
  if (patch >= tesk_count() || slot >= 5) return 0.5f;
  const auto& defaults = tesk::test::fake::script.defaults;
  return defaults ? defaults(patch, slot) : tesk::catalog::PATCHES[patch].defaults[slot];
}

}  // extern "C"
