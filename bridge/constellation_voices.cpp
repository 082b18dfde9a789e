/*
 * Turns played notes into 16 lights on a sphere and hands them out through C functions as a flat
 * array of doubles. A press takes the next light round robin, derives its direction and shape from
 * key and velocity, and records the light and a generation number with the held note. A release
 * goes back through that record and changes the light only if the generation still matches. Banks
 * are found by handle in a per-thread registry, so a handle must be used on the thread that made
 * it.
 */
#include "bridge/constellation_voices.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <variant>

#include "bridge/tesk.h"

namespace tesk::constellation_voices {

namespace {

constexpr double PI = std::numbers::pi;
constexpr double HELD = 1000000.0;  // release lies this far past the start while the note is down

std::uint32_t latitude_class(double theta) {
  const double t = std::clamp(theta / PI, 0.0, 1.0);
  // 0 at the equator and 1 at a pole. Key 60 gives t of about 0.526 and l of about 0.053, just
  // above 0.05, so class 6.
  const double l = std::abs(t - 0.5) * 2.0;
  if (l > 0.9) return 0;
  if (l > 0.8) return 1;
  if (l > 0.66) return 2;
  if (l > 0.52) return 3;
  if (l > 0.38) return 4;
  if (l > 0.24) return 5;
  if (l > 0.05) return 6;
  return 7;
}

// Rounded with halves up, exactly (floor(p + 0.5) can round up below one half).
bool rounds_even(double p) {
  double r = std::floor(p);
  if (p - r >= 0.5) r += 1.0;
  return std::fmod(r, 2.0) == 0.0;
}

}  // namespace

std::uint32_t VoiceBank::note_on(const Params& params, double key, double velocity) {
  if (!std::isfinite(velocity)) velocity = 0.7;
  const double p = std::isfinite(key) ? key : 60.0;
  const double v = std::clamp(velocity, 0.0, 1.0);
  const double e = std::clamp((p - 24.0) / 76.0, 0.0, 1.0);
  // Key 24 and below sit at the bottom pole, key 100 and above at the top.
  const double theta = (1.0 - e) * PI;
  const double o = std::clamp((p - 36.0) / 48.0, 0.0, 1.0);
  double c = std::fmod(p, 12.0);
  if (c < 0.0) c += 12.0;
  // Spreads the whole pitch classes over 30 to 150 degrees: 0 gives PI/6 and 11 gives 5 PI/6. fmod
  // keeps the sign of a negative key, hence the shift above.
  const double a = ((c / 11.0) - 0.5) * 2.0 * PI / 3.0 + PI / 2.0;
  const double phi = params[1];

  note_count_ += 1.0;
  const std::uint32_t i = next_voice_;
  next_voice_ = (i + 1) % VOICES;
  serial_ += 1;
  // 0 is what reset writes into generations_, so a note must not carry it.
  if (serial_ == 0) serial_ = 1;
  generations_[i] = serial_;

  const double start = params[0];
  const double swirl = 0.55 + 0.25 * o;
  Light& light = lights_[i];
  light.x = std::sin(theta) * std::cos(a - phi);
  light.y = std::cos(theta);
  light.z = std::sin(theta) * std::sin(a - phi);
  light.start = start;
  light.release = start + HELD;
  light.level = (0.68 + 0.44 * v) * (1.0 - 0.25 * o);
  light.width = (0.85 + 0.3 * v) * (0.95 - 0.62 * o);
  light.swirl = rounds_even(p) ? swirl : -swirl;
  light.attack = 0.08 + 0.04 * (1.0 - o);
  light.release_span = 2.0 - 0.8 * o;
  light.ring_speed = PI / (2.5 - o);
  light.ring_width = 0.3 - 0.08 * o;
  light.ring_tint = v * (0.09 - 0.03 * o);
  light.spin = {params[2], params[3], params[4]};
  light.latitude_class = latitude_class(theta);

  // Turns -0 into 0. The stored key keeps a non-finite value so that its release can find it,
  // while p has become 60 for the geometry.
  const double stored_key = key == 0.0 ? 0.0 : key;
  const held_notes::HeldNote payload{stored_key, v, p, start, i, serial_};
  const held_notes::Report report = held_.apply(held_notes::Press{stored_key, payload});
  // The same key pressed again while held: its previous light starts to fade now.
  if (const auto* replaced = std::get_if<held_notes::Replaced>(&report)) {
    const held_notes::HeldNote& old = replaced->old;
    // If the round robin has come back to the same light, its generation is already the new
    // serial, and the check keeps the new note from fading at once.
    if (generations_[old.voice] == old.generation) lights_[old.voice].release = start;
  }
  return i;
}

std::optional<std::uint32_t> VoiceBank::note_off(double key, double time) {
  const held_notes::Report report = held_.apply(held_notes::ReleaseKey{key});
  const auto* released = std::get_if<held_notes::Released>(&report);
  if (released == nullptr) return std::nullopt;
  const held_notes::HeldNote& note = released->payload;
  if (generations_[note.voice] == note.generation) lights_[note.voice].release = time;
  // Returned even when a later note has taken the light over, in which case that light stays as it
  // is.
  return note.voice;
}

void VoiceBank::reset() {
  held_.apply(held_notes::Clear{});
  // serial_ and note_count_ run on across a reset, so new notes get fresh generations.
  generations_.fill(0);
  next_voice_ = 0;
  for (Light& light : lights_) {
    light.start = -10.0;
    light.release = -10.0;
    light.level = 0.0;
    light.spin = {};
  }
}

void VoiceBank::reset_spins() {
  for (Light& light : lights_) light.spin = {};
}

void VoiceBank::write_frame(std::span<double, FRAME_LEN> frame) const {
  std::size_t n = 0;
  for (const Light& l : lights_) {
    // Callers read these by position: 17 values for each of 16 lights, then three more, 275 in
    // all. A field added here must also raise STRIDE.
    for (double value : {l.x, l.y, l.z, l.start, l.release, l.level, l.width, l.swirl, l.attack,
                         l.release_span, l.ring_speed, l.ring_width, l.ring_tint, l.spin[0], l.spin[1],
                         l.spin[2], static_cast<double>(l.latitude_class)})
      frame[n++] = value;
  }
  frame[n++] = static_cast<double>(held_.size());
  frame[n++] = static_cast<double>(next_voice_);
  frame[n] = note_count_;
}

}  // namespace tesk::constellation_voices

namespace tesk::constellation_voices {
namespace {

struct Slot {
  VoiceBank bank;
  std::array<double, FRAME_LEN> frame{};
};

// Banks of the calling thread; map nodes keep each frame buffer in place until its handle is freed.
struct Registry {
  std::map<std::uint32_t, Slot> slots;
  std::uint32_t counter = 0;
};

Registry& registry() {
  thread_local Registry r;
  return r;
}

Slot* find(std::uint32_t handle) {
  auto& slots = registry().slots;
  const auto it = slots.find(handle);
  return it == slots.end() ? nullptr : &it->second;
}

}  // namespace
}  // namespace tesk::constellation_voices

extern "C" {

using tesk::constellation_voices::find;

uint32_t tesk_constellation_voices_version(void) { return 1; }
uint32_t tesk_constellation_voices_count(void) { return tesk::constellation_voices::VOICES; }
uint32_t tesk_constellation_voices_stride(void) { return tesk::constellation_voices::STRIDE; }
uint32_t tesk_constellation_voices_frame_len(void) { return tesk::constellation_voices::FRAME_LEN; }

uint32_t tesk_constellation_voices_new(void) {
  auto& r = tesk::constellation_voices::registry();
  // Handles count up and are not reused after a free; 0 is kept for failure.
  if (r.counter == std::numeric_limits<std::uint32_t>::max()) return 0;
  r.counter += 1;
  r.slots.try_emplace(r.counter);
  return r.counter;
}

void tesk_constellation_voices_free(uint32_t handle) {
  // Frees the frame buffer too, so pointers from the frame function end here. An unknown handle
  // erases nothing.
  tesk::constellation_voices::registry().slots.erase(handle);
}

size_t tesk_constellation_voices_live(void) { return tesk::constellation_voices::registry().slots.size(); }

uint32_t tesk_constellation_voices_on(uint32_t handle, double key, double velocity, double time,
                                      double rotation, double spin1, double spin2, double spin3) {
  auto* slot = find(handle);
  if (slot == nullptr) return 0;
  // Voices are reported from 1 to 16, which leaves 0 for an unknown handle.
  return slot->bank.note_on({time, rotation, spin1, spin2, spin3}, key, velocity) + 1;
}

uint32_t tesk_constellation_voices_off(uint32_t handle, double key, double time) {
  auto* slot = find(handle);
  if (slot == nullptr) return 0;
  const auto voice = slot->bank.note_off(key, time);
  return voice ? *voice + 1 : 0;
}

uint32_t tesk_constellation_voices_has(uint32_t handle, double key) {
  const auto* slot = find(handle);
  return slot != nullptr && slot->bank.has(key) ? 1 : 0;
}

size_t tesk_constellation_voices_held(uint32_t handle) {
  const auto* slot = find(handle);
  return slot == nullptr ? 0 : slot->bank.held();
}

const double* tesk_constellation_voices_frame(uint32_t handle) {
  auto* slot = find(handle);
  if (slot == nullptr) return nullptr;
  // Overwrites the slot's one buffer, so an earlier pointer shows the new values after this call.
  slot->bank.write_frame(slot->frame);
  return slot->frame.data();
}

void tesk_constellation_voices_reset(uint32_t handle) {
  if (auto* slot = find(handle)) slot->bank.reset();
}

void tesk_constellation_voices_reset_spins(uint32_t handle) {
  if (auto* slot = find(handle)) slot->bank.reset_spins();
}

}  // extern "C"
