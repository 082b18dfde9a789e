#pragma once

// The drum-pad family as the engine reaches it. The drum synthesis is not built yet: its profiles
// are refused and its pool cannot be prepared.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "dsp/error.h"

namespace tesk::percussion {

// One drum hit of the pool.
class PercussionVoice {
 public:
  bool playing() const { return false; }
  // Ends the hit at once (its source ended).
  void clear();
  // Starts the short choke fade.
  void fade_out();
  // One raw stereo sample; `sample` plays a retained drum sample when the hit has one.
  std::pair<float, float> sample(bool sample);
  float remaining() const;
};

}  // namespace tesk::percussion

namespace tesk::percussion_voice {

struct Envelope {
  double attack = 0.0;
  double level = 0.0;
  double release = 0.0;
};

struct SampleRef {
  std::uint32_t id = 0;
  std::uint16_t layer = 0;
};

struct PercussionProfile {
  Envelope envelope;
  double velocity = 0.0;
  std::optional<SampleRef> sample;
  std::uint8_t seed = 0;
  std::uint8_t pad = 0;
  std::uint8_t choke = 0;

  bool valid() const;
};

class Pool {
 public:
  static std::expected<Pool, Error> create(std::size_t voices, double rate);

  std::size_t size() const { return 0; }
  void start(std::size_t slot, const PercussionProfile& profile, bool with_sample, std::uint32_t seed);
  // Counts the admission and gives its number.
  std::uint64_t admit(std::uint64_t onset_frame);
  percussion::PercussionVoice& voice(std::size_t slot);

  std::uint64_t next_check = UINT64_MAX;

 private:
  Pool() = default;
};

}  // namespace tesk::percussion_voice
