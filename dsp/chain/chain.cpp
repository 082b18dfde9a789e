/*
 * Runs stereo sound through a row of slots, each with a wet/dry mix, an on/off fade and a delayed
 * dry path, and stops the work once input and state have fallen silent. Chain::prepare checks the
 * whole spec and builds the slots. Chain::process_frames then cuts the input at the rest tests and
 * hands each stretch to run, which takes it through one slot after another. Changes from set,
 * switch_slot, cut_slot and release_sources wake a resting chain, because resting skips the mix
 * glides and fades they may start.
 */
#include "dsp/chain/chain.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include <xmmintrin.h>

namespace tesk::chain {

std::atomic<bool> RESTING{true};

// Relaxed order is enough because the flag guards no other data. Turning it off does not wake a
// chain that already rests; it only stops later rest tests.
void set_resting(bool on) { RESTING.store(on, std::memory_order_relaxed); }

namespace {

constexpr double MIN_RATE = 8000.0;
constexpr double MAX_RATE = 384000.0;
constexpr double MIX_TIME = 0.03;   // seconds, the mix glide's time constant
constexpr double FADE_TIME = 0.02;  // seconds, a full on/off fade
constexpr double HALF_PI = 1.5707963267948966;
constexpr std::uint64_t SEED_SCALE = 0x9e3779b97f4a7c15;
constexpr std::uint64_t SEED_STEP = 0xbf58476d1ce4e5b9;
// Matches no mix value.
constexpr std::uint64_t NO_MIX = ~std::uint64_t{0};

// Exact comparison: -0.0 counts as silent, while NaN and the smallest non-zero sample do not.
bool silent(Frame f) { return f.left == 0.0f && f.right == 0.0f; }

// Whether some frame is silent, two frames to a vector.
bool any_silent(std::span<const Frame> frames) {
  const __m128 zero = _mm_setzero_ps();
  __m128 found = zero;
  std::size_t i = 0;
  for (; i + 2 <= frames.size(); i += 2) {
    const __m128 zeros = _mm_cmpeq_ps(_mm_loadu_ps(&frames[i].left), zero);
    // The shuffle swaps left and right within each frame, so a lane stays set only if both
    // channels are zero. Frames (0, 0.5) and (0.5, 0) leave nothing set, though each holds a zero.
    // The load relies on Frame being two packed floats.
    found = _mm_or_ps(found, _mm_and_ps(zeros, _mm_shuffle_ps(zeros, zeros, _MM_SHUFFLE(2, 3, 0, 1))));
  }
  return _mm_movemask_ps(found) != 0 || (i < frames.size() && silent(frames[i]));
}

float flushed(float x) { return std::isfinite(x) && std::abs(x) > 1e-30f ? x : 0.0f; }

Frame operator*(Frame f, float g) { return {f.left * g, f.right * g}; }
Frame operator+(Frame a, Frame b) { return {a.left + b.left, a.right + b.right}; }

// A one-pole glide that only creeps towards its target, so it snaps once within a relative 1e-9
// (1.5e-9 for a target of 0.5). Without the snap the exact tests in wet_alone and slot_rests might
// not pass.
double step_mix(Slot& s) {
  if (!(s.mix == s.mix_target)) {
    s.mix += (s.mix_target - s.mix) * s.mix_coefficient;
    if (std::abs(s.mix_target - s.mix) <= (std::abs(s.mix_target) + 1.0) * 1e-9) s.mix = s.mix_target;
  }
  return s.mix;
}

// Equal-power gains: a mix of 0.5 gives 0.707 for both, and their squares sum to 1. The key spares
// two trigonometric calls per frame once the mix has settled.
void cache_trig(Slot& s, double m) {
  if (std::bit_cast<std::uint64_t>(m) == std::bit_cast<std::uint64_t>(s.mix_key)) return;
  s.mix_sin = std::sin(m * HALF_PI);
  s.mix_cos = std::cos(m * HALF_PI);
  s.mix_key = m;
}

// v delayed by the slot's latency; the ring always takes v so the dry path stays current.
Frame through_dry(Slot& s, Frame v) {
  if (s.latency == 0) return v;
  const Frame d = s.dry[s.dry_index];
  // Read before write: the ring holds exactly `latency` frames, so the slot about to be
  // overwritten is the oldest. With a latency of 8, a frame comes back eight calls later.
  s.dry[s.dry_index] = v;
  if (++s.dry_index == s.dry.size()) s.dry_index = 0;
  return d;
}

bool dry_silent(const Slot& s) {
  return s.latency == 0 || std::all_of(s.dry.begin(), s.dry.end(), silent);
}

// Settled fully on and fully wet: the block's output is the slot's.
bool wet_alone(const Slot& s) { return s.on && s.fade == 1.0f && s.mix == s.mix_target && s.mix >= 1.0; }

Frame fully_on(Slot& s, Frame v, const KeyInputs& keys) {
  const Frame w = s.block.process(v, keys);
  const double m = step_mix(s);
  const Frame d = through_dry(s, v);
  if (m >= 1.0) return w;
  if (s.parallel) {
    cache_trig(s, m);
    return w * static_cast<float>(s.mix_sin) + d * static_cast<float>(s.mix_cos);
  }
  const auto mf = static_cast<float>(m);
  return w * mf + d * (1.0f - mf);
}

}  // namespace

std::expected<Chain, ChainError> Chain::prepare(const ChainSpec& spec, double rate) {
  using Code = ChainError::Code;
  // The finite test is needed for NaN, which would pass both range comparisons.
  if (!std::isfinite(rate) || rate < MIN_RATE || rate > MAX_RATE) return std::unexpected(ChainError::simple(Code::SampleRate));
  // This limit also bounds the fixed array of equalisers in run.
  if (spec.blocks.size() > MAX_BLOCKS) return std::unexpected(ChainError::simple(Code::TooManyBlocks));

  const double mix_coefficient = smoothing_coefficient(MIX_TIME, rate);
  const std::uint64_t seed_base = spec.seed * SEED_SCALE + SEED_STEP;

  Chain chain;
  chain.rate_ = rate;
  chain.slots_.reserve(spec.blocks.size());
  for (std::size_t k = 0; k < spec.blocks.size(); ++k) {
    const BlockSpec& b = spec.blocks[k];
    const std::vector<ParamRef> params = b.kind.params();
    if (b.values.size() != params.size()) return std::unexpected(ChainError::value_count(k));
    for (std::size_t m = 0; m < params.size(); ++m) {
      const Param& p = params[m].param;
      const double v = b.values[m];
      if (!std::isfinite(v) || v < p.min || v > p.max) return std::unexpected(ChainError::value_range(k, m));
      // Parameters get one flat index across the chain, and each block's last one is its mix.
      // Blocks with 3 and 2 parameters take indexes 0 to 2 and 3 to 4, with mixes at 2 and 4.
      chain.addresses_.push_back({p.min, p.max, static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(m),
                                  m + 1 == params.size()});
      chain.values_.push_back(v);
    }
    // Blocks that read a side-chain must agree on one track: 2, none, 2 passes, while 2 then 1 is
    // refused.
    if (const auto track = track_key(b.kind)) {
      if (*track >= KEY_TRACKS) return std::unexpected(ChainError::key_track_range(*track));
      if (!chain.key_track_) chain.key_track_ = track;
      if (*chain.key_track_ != *track) return std::unexpected(ChainError::simple(Code::SecondKeyTrack));
    }
    // SEED_STEP is odd, so its wrapping multiples differ for each k and no two slots share a seed,
    // even when their kinds are the same.
    const std::uint64_t seed = seed_base + k * SEED_STEP;
    auto block = Block::create(b.kind, b.values, rate, seed);
    if (!block) return std::unexpected(block.error());

    const std::uint64_t latency = latency_frames(b.kind, rate);
    // Needs a non-empty list, so every kind must have at least its mix. Mix and target start
    // equal, so a new chain does not glide.
    const double mix = b.values.back();
    chain.slots_.push_back(Slot{
        .block = std::move(*block),
        .mix = mix,
        .mix_target = mix,
        .mix_coefficient = mix_coefficient,
        .latency = latency,
        .mix_key = std::bit_cast<double>(NO_MIX),
        .dry = std::vector<Frame>(std::max<std::uint64_t>(latency, 1)),
        .field = b.field,
        .parallel = b.kind.parallel(),
    });
  }
  for (const Slot& s : chain.slots_) chain.tails_.push_back(s.block.tail_frames());
  chain.retotal();
  // Fade change per frame: 1/960 at 48000 Hz.
  chain.fade_step_ = static_cast<float>(1.0 / (FADE_TIME * rate));
  return chain;
}

Frame Chain::process(Frame frame, const KeyInputs& keys) {
  process_frames({&frame, 1}, {&keys, 1});
  return frame;
}

void Chain::process_frames(std::span<Frame> frames, std::span<const KeyInputs> keys) {
  if (keys.size() != frames.size()) fatal("internal error: key records do not match the frames");
  const std::size_t n = frames.size();
  std::size_t i = 0;
  while (i < n) {
    if (resting_) {
      if (silent(frames[i])) {
        idle();
        frames[i] = {};
        ++i;
        continue;
      }
      // Falls through, so the frame that ends the rest is itself processed.
      wake();
    }
    // The frames up to the next rest test run together; the test needs the state they leave.
    const std::size_t start = i;
    bool test = false;
    if (!any_silent(frames.subspan(i))) {
      // Sound throughout: no frame counts towards a test.
      silent_frames_ = 0;
      i = n;
    }
    for (; i < n; ++i) {
      if (!silent(frames[i])) {
        // Counts silent input frames in a row, across calls. From a count of zero, the 128th one
        // triggers the test; any sound starts the count again.
        silent_frames_ = 0;
      } else if (++silent_frames_ == REST_TEST_PERIOD) {
        silent_frames_ = 0;
        if (RESTING.load(std::memory_order_relaxed)) {
          test = true;
          break;
        }
      }
    }
    // Brings the state up to the frame before the test, as rests() must see it. The stretch is
    // empty when the test falls on its first frame.
    run(frames.subspan(start, i - start), keys.subspan(start, i - start));
    if (!test) continue;
    // The tested frame is not yet processed: it becomes either the first idle step or a run of its
    // own.
    if (rests()) {
      resting_ = true;
      idle();
      frames[i] = {};
    } else {
      run(frames.subspan(i, 1), keys.subspan(i, 1));
    }
    ++i;
  }
}

void Chain::run(std::span<Frame> frames, std::span<const KeyInputs> keys) {
  for (std::size_t s = 0; s < slots_.size();) {
    // Neighbouring equalisers whose output passes alone and undelayed go as one cascade.
    std::array<eq::Eq*, MAX_BLOCKS> eqs;
    std::size_t count = 0;
    if (frames.size() > 1) {
      for (; s + count < slots_.size(); ++count) {
        Slot& next = slots_[s + count];
        // A fully wet slot without latency has no fade, glide or ring to advance, so skipping
        // slot_frames loses nothing.
        eqs[count] = wet_alone(next) && next.latency == 0 ? next.block.state_if<eq::Eq>() : nullptr;
        if (eqs[count] == nullptr) break;
      }
    }
    // On false the frames must be untouched, since slot s then processes them alone and the
    // cascade is tried again from the next slot.
    if (count > 1 && eq::Eq::process_together(std::span(eqs).first(count), frames)) {
      s += count;
      continue;
    }
    slot_frames(slots_[s], frames, keys, tails_[s], fade_step_);
    ++s;
  }
  // `flushed` on two frames at a time: magnitudes above 1e-30 that are finite pass, the rest is 0.
  const __m128 sign = _mm_set1_ps(-0.0f), floor = _mm_set1_ps(1e-30f);
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  std::size_t i = 0;
  for (; i + 2 <= frames.size(); i += 2) {
    const __m128 x = _mm_loadu_ps(&frames[i].left);
    const __m128 a = _mm_andnot_ps(sign, x);
    // NaN fails both comparisons, so its mask is zero and it leaves as 0, like infinities and
    // values up to 1e-30.
    _mm_storeu_ps(&frames[i].left, _mm_and_ps(x, _mm_and_ps(_mm_cmpgt_ps(a, floor), _mm_cmplt_ps(a, infinity))));
  }
  for (; i < frames.size(); ++i) frames[i] = {flushed(frames[i].left), flushed(frames[i].right)};
}

Frame Chain::slot_frame(Slot& s, Frame v, const KeyInputs& keys, std::uint64_t tail_frames, float fade_step) {
  return s.on && s.fade == 1.0f ? fully_on(s, v, keys) : switching(s, v, keys, tail_frames, fade_step);
}

void Chain::slot_frames(Slot& s, std::span<Frame> frames, std::span<const KeyInputs> keys, std::uint64_t tail_frames,
                        float fade_step) {
  if (wet_alone(s)) {
    // Settled fully wet: the block's output alone, with the dry ring kept current.
    if (s.latency != 0) {
      // Frames the run itself would overwrite in the ring are skipped.
      const std::size_t skipped = frames.size() > s.dry.size() ? frames.size() - s.dry.size() : 0;
      // With 100 frames and a ring of 8, 92 are skipped and the index moves by 92 % 8 = 4. The
      // last 8 frames then go in as at most two pieces, split at the ring's end.
      s.dry_index = (s.dry_index + skipped) % s.dry.size();
      for (std::size_t i = skipped; i < frames.size();) {
        const std::size_t n = std::min(frames.size() - i, s.dry.size() - s.dry_index);
        std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(i), n,
                    s.dry.begin() + static_cast<std::ptrdiff_t>(s.dry_index));
        s.dry_index = s.dry_index + n == s.dry.size() ? 0 : s.dry_index + n;
        i += n;
      }
    }
    // Must follow the ring copy, because it overwrites the dry input in place.
    s.block.process_frames(frames, keys);
    return;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = slot_frame(s, frames[i], keys[i], tail_frames, fade_step);
}

Frame Chain::switching(Slot& s, Frame v, const KeyInputs& keys, std::uint64_t tail_frames, float fade_step) {
  // Neither block nor mix advances here, so a mix changed meanwhile starts gliding when the slot
  // is switched on again.
  if (s.rested && !s.on) return through_dry(s, v);
  if (s.rested) {
    // The block's state froze when it rested; the reset keeps that old sound out of the fade-in.
    if (!s.parallel) s.block.reset();
    s.rested = false;
    s.tail_count = 0;
  }
  // Clamping makes the ends exactly 0 and 1, which the equality tests elsewhere rely on. A switch
  // in mid-fade turns round from the current level.
  s.fade = s.on ? std::min(s.fade + fade_step, 1.0f) : std::max(s.fade - fade_step, 0.0f);
  const float e = s.fade;
  const Frame d = through_dry(s, v);
  const double m = step_mix(s);

  Frame out;
  if (s.parallel) {
    // Parallel kinds fade the block's input, so the tail rings on after the slot is off. With fade
    // and mix both 0.5, dry gets 0.5 + 0.707 * 0.5 = 0.854.
    const Frame w = s.block.process(v * e, keys);
    if (m >= 1.0) {
      out = d * (1.0f - e) + w;
    } else {
      cache_trig(s, m);
      out = d * ((1.0f - e) + static_cast<float>(s.mix_cos) * e) + w * static_cast<float>(s.mix_sin);
    }
  } else {
    const Frame w = s.block.process(v, keys);
    const auto mf = static_cast<float>(m);
    const Frame u = m >= 1.0 ? w : w * mf + d * (1.0f - mf);
    out = d * (1.0f - e) + u * e;
  }

  // A non-parallel block is already inaudible at fade 0 and rests at once. A parallel one runs on
  // until the count passes its tail: with 512 frames, it rests on the 513th.
  if (e == 0.0f && !s.on) {
    if (!s.parallel) {
      s.rested = true;
    } else if (++s.tail_count > tail_frames) {
      s.rested = true;
    }
  }
  return out;
}

// Slots that are off count too, since their dry path stays delayed; switching therefore does not
// change the total.
std::uint64_t Chain::latency() const {
  std::uint64_t sum = 0;
  for (const Slot& s : slots_) sum += s.latency;
  return sum;
}

void Chain::reset() {
  resting_ = false;
  silent_frames_ = 0;
  for (Slot& s : slots_) s.block.reset();
}

// Idle steps advance only the blocks, so a ring with sound in it, an unfinished fade or a gliding
// mix would freeze if the chain rested now.
bool Chain::slot_rests(const Slot& s) {
  if (!s.on) return dry_silent(s) && s.rested;
  return s.fade == 1.0f && dry_silent(s) && s.mix == s.mix_target && s.block.rests();
}

bool Chain::rests() const { return std::all_of(slots_.begin(), slots_.end(), slot_rests); }

// Call only while rests() holds: a block without an idle step is fatal here.
void Chain::idle() {
  for (Slot& s : slots_)
    if (s.on) s.block.idle();
}

void Chain::wake() {
  resting_ = false;
  silent_frames_ = 0;
}

// Tails add up because each slot feeds the next. Saturation keeps a huge tail from wrapping round
// to a short one.
void Chain::retotal() {
  std::uint64_t sum = 0;
  for (std::uint64_t t : tails_) sum = saturating_add(sum, t);
  tail_ = saturating_add(sum, latency());
}

std::expected<void, ChainError> Chain::set(std::size_t index, double value) {
  if (index >= addresses_.size()) return std::unexpected(ChainError::simple(ChainError::Code::NoSuchParameter));
  const Address& a = addresses_[index];
  if (!std::isfinite(value)) return std::unexpected(ChainError::value_range(a.block, a.param));
  // Finite values out of range are clamped here, whereas prepare refuses them: 1.5 in a range of 0
  // to 1 is stored as 1.
  const double v = std::clamp(value, a.min, a.max);
  values_[index] = v;
  wake();
  Slot& s = slots_[a.block];
  if (a.is_mix)
    s.mix_target = v;
  else
    s.block.set(a.param, v);
  // A new value may change the block's tail, so it is read again before the total.
  tails_[a.block] = s.block.tail_frames();
  retotal();
  return {};
}

std::size_t Chain::apply(const ParamSet& set) {
  std::size_t refused = 0;
  // A refused pair does not stop the rest. The parameter hides the method's name, hence `this->`.
  for (const ParamSet::Pair& p : set.iter())
    if (!this->set(p.index, static_cast<double>(p.value))) ++refused;
  return refused;
}

std::optional<std::array<float, 9>> Chain::drawbar_levels() const {
  for (const Slot& s : slots_)
    if (s.block.kind() == KindId::Drawbars) return s.block.drawbar_levels();
  return std::nullopt;
}

std::optional<BarMotor> Chain::bar_motor() const {
  for (const Slot& s : slots_)
    if (auto motor = s.block.bar_motor()) return motor;
  return std::nullopt;
}

bool Chain::has_field(Field field) const {
  return std::any_of(slots_.begin(), slots_.end(), [field](const Slot& s) { return s.field == field; });
}

// Uses the same test as rests(), so it is empty exactly when the chain could rest.
std::optional<std::size_t> Chain::restless_block() const {
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (!slot_rests(slots_[i])) return i;
  return std::nullopt;
}

std::uint64_t Chain::release_sources() {
  wake();
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].block.release_sources()) tails_[i] = slots_[i].block.tail_frames();
  retotal();
  return tail_;
}

void Chain::switch_slot(std::size_t slot, bool on) {
  if (slot >= slots_.size()) fatal("internal error: slot position past the chain");
  // Only the flag changes here; switching moves the fade frame by frame.
  slots_[slot].on = on;
  wake();
}

void Chain::cut_slot(std::size_t slot) {
  if (slot >= slots_.size()) fatal("internal error: slot position past the chain");
  Slot& s = slots_[slot];
  // Sets the state a finished fade-out leaves, so even a parallel block's tail is dropped.
  // Switching on again fades in from 0.
  s.on = false;
  s.rested = true;
  s.fade = 0.0f;
  s.tail_count = 0;
  wake();
}

std::string Chain::debug_text() const {
  char text[96];
  std::snprintf(text, sizeof text, "Chain { rate: %.17g, blocks: %zu, params: %zu }", rate_, slots_.size(),
                addresses_.size());
  return text;
}

}  // namespace tesk::chain
