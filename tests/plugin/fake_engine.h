#pragma once

// A scripted stand-in for the engine's C interface, linked into the processor tests in place of
// the real bridge. It records every handle call and renders samples from a script.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace tesk::test::fake {

enum class Op { Create, Destroy, Latency, Reset, Instrument, Controls, Event, Render, SkyCreate, SkyDestroy, SkyOn, SkyOff };

struct Call {
  Op op;
  std::uint32_t patch = 0;                // Instrument
  float controls[5] = {};                 // Controls
  std::uint8_t status = 0, data1 = 0, data2 = 0;  // Event
  const float* left = nullptr;            // Render
  const float* right = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t note = 0;   // SkyOn, SkyOff
  float velocity = 0.0f;    // SkyOn
  double time = 0.0;        // SkyOn, SkyOff
};

struct Script {
  double lowestRate = 22050.0;
  double highestRate = 192000.0;
  std::uint32_t latency = 0;
  // The value of every rendered frame, by the frame's index since creation.
  std::function<float(std::uint64_t frame)> signal = [](std::uint64_t) { return 0.0f; };
  // Control defaults by patch and slot, for patches 0..10; the real table unless replaced.
  std::function<float(std::uint32_t patch, std::uint32_t slot)> defaults = {};
  // The sky frame every sky reports; and whether a sky can be created at all.
  std::array<float, 208> skyFrame = {};
  bool skyAvailable = true;
};

// Clears the log and installs a script; the log's memory is reserved so that a block's calls
// allocate nothing.
void start(Script script = {});
const std::vector<Call>& calls();
std::vector<Call> callsOf(Op op);
void clearCalls();
// Engines and skies created and not yet destroyed.
int liveEngines();
int liveSkies();

}  // namespace tesk::test::fake
