#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "dsp/error.h"

namespace tesk::waveform {

// Wave kinds, in bank order.
inline constexpr std::uint8_t SINE = 0;
inline constexpr std::uint8_t SQUARE = 1;
inline constexpr std::uint8_t SAWTOOTH = 2;
inline constexpr std::uint8_t TRIANGLE = 3;
inline constexpr std::size_t KINDS = 4;

// A band-limited single-cycle table of one shape for one rate: `levels` copies of the cycle,
// each a third of an octave lower in band limit than the one before.
struct WaveTable {
  std::vector<float> data;  // level l at l·points .. (l + 1)·points - 1
  std::uint32_t len = 0;
  std::uint32_t points = 0;
  std::uint32_t levels = 0;
  float hz_per_step = 0.0f;
  float steps_per_hz = 0.0f;  // table steps per frame for 1 Hz
  float sine_limit = 0.0f;    // below it the sine reads level 0 alone
  // Each level's points beside the next level's (the last level beside itself), point i of
  // level l at 2·(l·(points + 1) + i) and its neighbour on the next, so that a read of two
  // levels takes the four points it mixes with one load; a level's last pair is followed by its
  // first. Empty where not made, as for the sine, which mostly reads one level; a change to
  // `data` makes them anew with `pair_levels`.
  std::vector<float> pairs;

  static std::expected<WaveTable, Error> create(std::uint8_t kind, double rate);
  // The sine table with every sounding level replaced by the exact sine cycle.
  static std::expected<WaveTable, Error> canonical_sine(double rate);

  const float* level(std::uint32_t l) const { return data.data() + static_cast<std::size_t>(l) * points; }
  void pair_levels();

  float sample(double position, float hz) const;
  // Higher-order interpolation for slow reads, where linear interpolation would be audible.
  float sample_precise(double position, float hz) const;

  // What `sample` decides from the frequency alone, so that a run of reads at one frequency
  // decides it once.
  struct Reading {
    enum Mode : std::uint8_t { Precise, Single, Mixed };
    Mode mode = Precise;
    float hz = 0.0f;
    const float* lo = nullptr;
    const float* hi = nullptr;
    float fraction = 0.0f;
    std::uint32_t paired = 0;  // where lo's point 0 is in `pairs`, where they are made and two levels mix
  };
  Reading reading(float hz) const;
  Reading precise_reading(float hz) const { return {Reading::Precise, hz, nullptr, nullptr, 0.0f, 0}; }
  // Equal to `sample(position, r.hz)` for r = reading(hz).
  float read(const Reading& r, double position) const {
    if (r.mode == Reading::Precise) return sample_precise(position, r.hz);
    std::uint64_t i = 0;
    if (position >= 0x1p64) {
      i = UINT64_MAX;
    } else if (position > 0.0) {
      i = static_cast<std::uint64_t>(position);
    }
    const auto x = static_cast<float>(position - static_cast<double>(i));
    const std::uint64_t mask = points - 1;  // points is a power of two
    const std::uint64_t a = i & mask, b = (i + 1) & mask;
    const float lo = r.lo[a] + (r.lo[b] - r.lo[a]) * x;
    if (r.mode == Reading::Single) return lo;
    const float hi = r.hi[a] + (r.hi[b] - r.hi[a]) * x;
    return lo + (hi - lo) * r.fraction;
  }
};

struct WaveBank {
  std::array<WaveTable, KINDS> tables;

  static std::expected<WaveBank, Error> create(double rate);

  const WaveTable& table(std::uint8_t kind) const;
};

struct Oscillator;

// One oscillator's run at one frequency and increment, as `Oscillator::run` takes it.
struct SteadyRun {
  Oscillator* oscillator;
  const WaveTable* table;
  bool exact;
  float hz, increment;
  float* out;
};

// A phase-accumulating table reader. Out of exact mode it computes four phases at a time in
// single precision and re-anchors the phase exactly at every 128-frame block end.
struct Oscillator {
  bool cache_valid = false;
  std::array<float, 4> cached{};
  std::uint64_t block_start = 0;
  double block_base = 0.0;
  std::uint64_t block_len = 0;
  std::uint64_t block_len4 = 0;
  float block_increment = 0.0f;
  double position = 0.0;  // table steps, kept in 0..points
  // The block's first position in single precision, and how many cached positions are made.
  float block_base_f = 0.0f;
  std::uint8_t ready = 4;
  // The last reading made, so that a steady frequency finds its levels once.
  const WaveTable* reading_table = nullptr;
  float reading_hz = 0.0f;
  WaveTable::Reading last_reading;
  // The last varying run's level offset, so that a steady base frequency finds its logarithm once.
  const WaveTable* offset_table = nullptr;
  float offset_base = 0.0f, offset_step = 0.0f;
  double offset = 0.0;

  float next_with_increment(const WaveTable& table, std::uint64_t frame, bool exact, float hz, float increment);
  float next(const WaveTable& table, std::uint64_t frame, bool exact, float hz) {
    return next_with_increment(table, frame, exact, hz, hz * table.steps_per_hz);
  }
  // `count` frames from `frame` on at one frequency and increment, as that many calls of
  // `next_with_increment` would give them.
  void run(const WaveTable& table, std::uint64_t frame, std::size_t count, bool exact, float hz, float increment,
           float* out);
  // The runs of several oscillators over the same frames, each as its own `run` gives it (the
  // oscillators and outputs all distinct). Two runs reading whole groups in their blocks read
  // them side by side, so that the phase of neither waits on the other's.
  static void run_together(std::span<const SteadyRun> runs, std::uint64_t frame, std::size_t count);
  // The same for a frequency and an increment of their own at every frame, the frequency read
  // at being base · 2^octaves[k] up to its rounding (nullptr where it is not, as when clamped).
  // At most 128 frames read at once; longer runs, and slow reads, go frame by frame.
  void run_varying(const WaveTable& table, std::uint64_t frame, std::size_t count, bool exact, const float* hz,
                   const float* increment, float base, const float* octaves, float* out);

  // What a varying run reads at each frame besides its position: the level position and whether
  // level 0 is read alone (made only where the table reads level 0 alone at some frequency);
  // whether every increment steps forward by at least a slow read's and by less than a quarter
  // table, as readers side by side step; and whether some read is slow, which goes frame by frame.
  struct Levels {
    alignas(16) std::array<float, 128> lambda;
    alignas(16) std::array<int, 128> single;
    bool singles = false;
    bool near = false;
    bool slow = false;
  };
  // The frequencies base · ratio[k] clamped to ±half, their increments and the levels of a
  // varying run reading them, for `count` frames of at most 128, the ratios being the powers of
  // `octaves`; whether any frequency was clamped. Where the frequencies are made this way, a run
  // given the levels finds none of its own.
  bool frequencies(const WaveTable& table, float base, float half, const float* ratio, const float* octaves,
                   std::size_t count, float* hz, float* increment, Levels& levels);

  // What one oscillator's `run_varying` is given, but for the frames.
  struct Varying {
    Oscillator* oscillator = nullptr;
    const WaveTable* table = nullptr;
    bool exact = false;
    const float* hz = nullptr;
    const float* increment = nullptr;
    float base = 0.0f;
    const float* octaves = nullptr;
    float* out = nullptr;
    Levels* levels = nullptr;  // found with the frequencies, or none
  };
  // `run_varying` for up to eight oscillators over the same frames, as each alone would run it;
  // the block positions of those that read at once step side by side, one oscillator a lane.
  static void run_varying(std::span<const Varying> runs, std::uint64_t frame, std::size_t count);

 private:
  const WaveTable::Reading& cached_reading(const WaveTable& table, float hz);
  // 3 log2(|base| / hz_per_step) + 1, the level position of the base frequency.
  inline double level_offset(const WaveTable& table, float base);
  float step(const WaveTable& table, const WaveTable::Reading& reading, bool blocked, std::uint64_t frame,
             float increment);
  float read_groups(const WaveTable& table, const WaveTable::Reading& reading, std::size_t groups, float* out);
  bool enter_block(const WaveTable& table, std::uint64_t frame, std::size_t left, float increment);
  std::size_t lead_groups(const WaveTable& table, std::uint64_t frame, std::size_t count, bool exact, float hz,
                          float increment);
  void leave_groups(const WaveTable& table, std::uint64_t end, float last, float increment);
  void finish_lead(const SteadyRun& run, std::uint64_t frame, std::size_t count, std::size_t groups, float last);
  // `run_together` in the AVX2 form for runs that each read the block from `frame`, its first, whole
  // and forward from the levels' pairs; false, having read none, where some run does not.
  static bool run_blocks(std::span<const SteadyRun> runs, std::uint64_t frame);
};

}  // namespace tesk::waveform
