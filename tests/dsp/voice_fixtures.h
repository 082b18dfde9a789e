/*
 * Builds fixed parameter sets by value, so a test can alter its own copy without touching
 * another's; inline lets several test sources include them.
 */
#pragma once

// Start values and family parts shared by the voice and engine tests.

#include "dsp/bowed.h"
#include "dsp/engine.h"
#include "dsp/partials.h"

namespace tesk::test {

// Only key and onset vary per call; velocity, release and gain stay fixed unless the caller
// overwrites them.
inline VoiceParams note(double key = 69.0, double onset = 0.0) {
  VoiceParams p;
  p.key = key;
  p.velocity = 0.8;
  p.onset = onset;
  p.release = 0.3;
  p.gain = 1.0;
  return p;
}

inline bowed::Profile bow() {
  bowed::Profile p;
  p.players = 1;
  p.position = 0.12f;
  p.pressure = 0.5f;
  p.speed = 0.5f;
  p.attack = 0.05f;
  p.bite = 1.0f;
  p.release = 0.1f;
  p.brightness = 16.0f;
  p.loss = 0.02f;
  p.body = 1.0f;
  p.level = 0.5f;
  return p;
}

// Shares one player and level 0.5 with bow().
inline partials::Profile pluck() {
  partials::Profile p;
  p.partials = 16;
  p.players = 1;
  p.level = 0.5f;
  p.position = 0.2f;
  p.excitation = partials::Pluck{0.1f};
  return p;
}

}  // namespace tesk::test
