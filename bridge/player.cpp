/*
 * Plays the catalog's patches from MIDI events and renders stereo audio. Creation installs a bus
 * for each patch and aligns them to one latency; events then start, bend and release voices of the
 * current patch through its plan. render sweeps out ended keys, lets the engine fill the buffers
 * and passes them through the current bus. The key slots, pedal flags, pending onset and tail
 * counter are shared by these calls and must stay in step with the engine's voices.
 */
#include "bridge/player.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "bridge/catalog.h"
#include "dsp/chain/kind.h"

namespace tesk::player {

namespace {

// Every patch plays the plan it installed at creation.
constexpr std::uint64_t GENERATION = 1;

Command voice_command(Command::Kind kind, VoiceId id, double value = 0.0) {
  Command command;
  command.kind = kind;
  command.id = id;
  command.value = value;
  return command;
}

}  // namespace

bool Key::stacks(std::uint8_t n) const {
  // Entries from depth on are leftovers and must not match.
  return std::find(stack.begin(), stack.begin() + depth, n) != stack.begin() + depth;
}

// At a rate of 48000 the tail is ten seconds, 480000 frames, and the fade 25 ms, 1200 frames.
Player::Player(double rate, std::unique_ptr<InstrumentEngine> engine)
    : rate_(rate),
      engine_(std::move(engine)),
      plans_(rate),
      tail_length_(chain::frames(10.0 * rate)),
      fade_length_(static_cast<float>(std::floor(0.025 * rate))) {}

std::unique_ptr<Player> Player::create(double rate) {
  // Written as a negation so that NaN is refused too.
  if (!(rate >= 22050.0 && rate <= 192000.0)) return nullptr;
  auto engine = InstrumentEngine::boxed(rate);
  if (!engine) return nullptr;
  InstrumentEngine& e = **engine;
  if (e.prepare_routing(1) != STATUS_SUCCESS) return nullptr;
  if (e.prepare_waveforms() != STATUS_SUCCESS) return nullptr;
  if (e.prepare_bowed_voices() != STATUS_SUCCESS) return nullptr;
  if (e.prepare_partial_voices() != STATUS_SUCCESS) return nullptr;

  std::unique_ptr<Player> player(new Player(rate, std::move(*engine)));
  player->buses_.reserve(catalog::PATCH_COUNT);
  for (std::size_t patch = 0; patch < catalog::PATCH_COUNT; ++patch) {
    auto bus = Bus::create(*player->engine_, player->plans_, patch, rate);
    if (!bus) return nullptr;
    player->buses_.push_back(std::move(*bus));
  }
  std::uint64_t latency = 0;
  for (const Bus& bus : player->buses_) latency = std::max(latency, bus.latency());
  if (latency > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  // Buses with latencies of 100 and 300 frames get rings of 200 and 0, so changing patch does not
  // shift the timing.
  for (Bus& bus : player->buses_) bus.align(latency - bus.latency());
  player->latency_ = static_cast<std::uint32_t>(latency);
  return player;
}

std::uint64_t Player::clock() const { return engine_->clock(); }

bool Player::patch_is(std::string_view id) const { return catalog::PATCHES[current_].id == id; }

const compile::CompiledInstrument* Player::instrument() const {
  const live::Plan* plan = plans_.plan(current_);
  return plan == nullptr ? nullptr : &plan->instrument;
}

void Player::event(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  if (data1 >= 128 || data2 >= 128) return;
  const std::uint8_t type = status >> 4;
  const auto channel = static_cast<std::uint8_t>(status & 0x0F);
  switch (type) {
    case 0x9:
      // A note-on with velocity 0 is a note-off in MIDI.
      if (data2 > 0) {
        note_on(channel, data1, data2);
      } else {
        release(channel, true, data1);
      }
      return;
    case 0x8:
      release(channel, true, data1);
      return;
    case 0xB:
      switch (data1) {
        case 64:
          sustain(channel, data2 >= 64);
          return;
        case 120:
          reset();
          return;
        case 121:
          sustain(channel, false);
          bend_[channel] = 0.0;
          bend_keys(channel, 0.0);
          return;
        case 123:
          // Letting go and releasing are separate steps: the release call below ends these keys
          // unless the channel's pedal still holds them.
          for (auto& key : keys_) {
            if (key && key->channel == channel) key->held = false;
          }
          release(channel, false, 0);
          return;
        default:
          return;
      }
    case 0xE: {
      // The 14-bit value has its centre at 8192 and maps to -2 up to just under 2; data bytes 0
      // and 96 give 12288 and so 1.
      const double value = (static_cast<double>(data2) * 128.0 + static_cast<double>(data1) - 8192.0) / 4096.0;
      bend_[channel] = value;
      bend_keys(channel, value);
      return;
    }
    default:
      return;
  }
}

void Player::sustain(std::uint8_t channel, bool down) {
  sustain_[channel] = down;
  // The engine has one flag for all channels, so it stays set while another channel's pedal is
  // down.
  engine_->set_sustain(std::any_of(sustain_.begin(), sustain_.end(), [](bool s) { return s; }));
  if (!down) release(channel, false, 0);
}

void Player::bend_keys(std::uint8_t channel, double value) {
  for (auto& key : keys_) {
    if (key && key->channel == channel && !key->released)
      engine_->command(voice_command(Command::Kind::Bend, key->id, value));
  }
}

void Player::sweep() {
  // Further calls do nothing until render, or a new deadline in release, clears the flag.
  if (swept_) return;
  swept_ = true;
  const std::uint64_t now = clock();
  for (auto& key : keys_) {
    if (!key) continue;
    bool finished = key->deadline != NO_DEADLINE && now >= key->deadline;
    if (!finished) {
      const std::optional<VoiceReport> report = engine_->state(key->id);
      finished = !report || report->finished || report->source_end;
    }
    if (finished) {
      engine_->command(voice_command(Command::Kind::Finish, key->id));
      key.reset();
    }
  }
}

void Player::push_drawbars() {
  const Bus& bus = buses_[current_];
  if (const auto levels = bus.chain->drawbar_levels()) engine_->set_bus_drawbars(bus.engine_bus, *levels);
}

bool Player::glide(Key& key, std::uint8_t note) {
  // Only the key number moves: velocity and onset remain those of the press that started the
  // voice. The key record changes after success alone, so a refused glide leaves it as it was.
  VoiceParams moved = key.start;
  moved.key = static_cast<double>(note);
  if (plans_.legato(*engine_, key.id, current_, GENERATION, moved, buses_[current_].values) != STATUS_SUCCESS)
    return false;
  key.start = moved;
  key.note = note;
  return true;
}

// Ended keys are swept first to free their slots. Then a held mono key may glide to the note;
// otherwise a new voice starts in a free slot or one taken from another key.
void Player::note_on(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity) {
  sweep();
  Bus& bus = buses_[current_];
  VoiceParams start = bus.voice;
  start.key = static_cast<double>(note);
  start.velocity = static_cast<double>(velocity) / 127.0;
  start.onset = static_cast<double>(clock()) / rate_;

  bool mono = false;
  if (patch_is("tesk-synth")) {
    if (const compile::CompiledInstrument* synth = instrument()) {
      const auto answer = synth->mono(start, bus.values, rate_);
      mono = answer.has_value() && *answer;
    }
  }
  if (mono) {
    for (auto& key : keys_) {
      if (!key || !key->mono || key->channel != channel || !key->held) continue;
      if (!glide(*key, note)) continue;
      // A full stack drops its oldest note to make room for the newest.
      if (key->depth == STACK) {
        std::copy(key->stack.begin() + 1, key->stack.end(), key->stack.begin());
        --key->depth;
      }
      key->stack[key->depth++] = note;
      return;
    }
  }

  std::size_t chosen = KEYS;
  for (std::size_t i = 0; i < KEYS; ++i) {
    if (!keys_[i]) {
      chosen = i;
      break;
    }
  }
  if (chosen == KEYS) {
    chosen = 0;
    // false sorts before true, so the lowest rank is a released key, then one held by the pedal
    // alone, then one still pressed, with the oldest id first in each group. No slot is empty
    // here, so each can be dereferenced.
    auto rank = [](const Key& k) { return std::tuple(!k.released, k.held, k.id); };
    for (std::size_t i = 1; i < KEYS; ++i) {
      if (rank(*keys_[i]) < rank(*keys_[chosen])) chosen = i;
    }
  }
  if (keys_[chosen]) {
    engine_->command(voice_command(Command::Kind::Finish, keys_[chosen]->id));
    keys_[chosen].reset();
  }
  // Ids grow with each start, which lets rank and release compare ages by id.
  const VoiceId id = ++last_id_;
  push_drawbars();
  const std::uint8_t started = plans_.start_adjusted(*engine_, id, current_, GENERATION, start, bus.values, false, 0);
  if (started != STATUS_SUCCESS) return;

  Key key;
  key.mono = mono;
  key.stack[0] = note;
  key.depth = 1;
  key.start = start;
  key.id = id;
  key.channel = channel;
  key.note = note;
  keys_[chosen] = key;
  // Notes of 0.3 and 0.8 before the same render leave 0.8, which goes to the first frame of the
  // bus.
  pending_onset_ = std::max(pending_onset_, static_cast<float>(start.velocity));
  if (bend_[channel] != 0.0) engine_->command(voice_command(Command::Kind::Bend, id, bend_[channel]));
}

// With by_note, first lets go of the oldest held key that matches the note. Then, unless the pedal
// is down, releases the channel's keys that are no longer held; without by_note that second part
// runs alone.
void Player::release(std::uint8_t channel, bool by_note, std::uint8_t note) {
  if (by_note) {
    Key* oldest = nullptr;
    for (auto& key : keys_) {
      if (!key || !key->held || key->channel != channel) continue;
      // A mono key answers for the notes waiting in its stack as well as the one sounding.
      if (key->note != note && !(key->mono && key->stacks(note))) continue;
      if (oldest == nullptr || key->id < oldest->id) oldest = &*key;
    }
    if (oldest != nullptr) {
      Key& key = *oldest;
      if (!key.mono) {
        key.held = false;
      } else {
        const auto end = key.stack.begin() + key.depth;
        const auto found = std::find(key.stack.begin(), end, note);
        if (found != end) {
          std::copy(found + 1, end, found);
          --key.depth;
        }
        if (key.depth == 0 || found == end) {
          key.held = false;
        } else {
          // With 60, 64 and 67 stacked, letting go of 67 glides back to 64; letting go of 60 then
          // changes only the stack. The key stays held, so nothing is released.
          const std::uint8_t top = key.stack[key.depth - 1];
          if (top != key.note) {
            key.note = top;
            key.start.key = static_cast<double>(top);
            plans_.legato(*engine_, key.id, current_, GENERATION, key.start, buses_[current_].values);
          }
          return;
        }
      }
    }
  }
  if (sustain_[channel]) return;
  const compile::CompiledInstrument* deadlines =
      patch_is("tesk-organ") || patch_is("tesk-phase-77") ? instrument() : nullptr;
  for (auto& key : keys_) {
    if (!key || key->channel != channel || key->held || key->released) continue;
    key->released = true;
    if (deadlines != nullptr) {
      const std::optional<double> heard = deadlines->heard_release(key->start.release);
      // An answer of 0.4 gives 0.5 seconds, 24000 frames at 48000; no answer gives 1.1. The other
      // patches rely on the engine's report in sweep.
      const double seconds = heard ? *heard + 0.1 : 1.1;
      key->deadline = chain::saturating_add(clock(), chain::frames(std::ceil(seconds * rate_)));
      swept_ = false;
    }
    engine_->command(voice_command(Command::Kind::Release, key->id));
  }
}

void Player::reset() {
  for (auto& key : keys_) {
    if (!key) continue;
    engine_->command(voice_command(Command::Kind::Finish, key->id));
    key.reset();
  }
  engine_->set_sustain(false);
  sustain_.fill(false);
  pending_onset_ = 0.0f;
  bend_.fill(0.0);
  tail_ = 0;
  // select calls this before changing current_, so it clears the bus being left.
  buses_[current_].reset();
}

void Player::select(std::uint32_t patch) {
  if (patch >= buses_.size() || patch == current_) return;
  reset();
  current_ = patch;
  const std::array<float, 5>& d = catalog::PATCHES[patch].defaults;
  controls(d[0], d[1], d[2], d[3], d[4]);
}

void Player::controls(float pad_x, float pad_y, float knob1, float knob2, float knob3) {
  Bus& bus = buses_[current_];
  std::array<float, 5> next{pad_x, pad_y, knob1, knob2, knob3};
  // Skips the work below when nothing moved. NaN does not equal itself, so it passes here and the
  // next check drops the whole call, leaving last_controls finite.
  if (next == bus.last_controls) return;
  if (!std::all_of(next.begin(), next.end(), [](float v) { return std::isfinite(v); })) return;
  for (float& v : next) v = std::clamp(v, 0.0f, 1.0f);
  bus.last_controls = next;

  const live::Plan* plan = plans_.plan(current_);
  if (plan == nullptr || !plan->instrument.chain.has_value()) return;
  const compile::CompiledInstrument& instrument = plan->instrument;
  const chain::CompiledChain& compiled = *instrument.chain;
  if (instrument.metadata.id == "tesk-phase-77") {
    bus.chain_controls.set_axes(compiled, chain::Field::Attitude, next[0], next[1]);
    bus.chain_controls.set_axes(compiled, chain::Field::Environment, next[2], next[3]);
    const double k3 = next[4];
    // The two slopes meet at 0.7 for k3 = 0.5; 0 gives 0.05 and 1 gives 1.2. Keys already sounding
    // keep the release copied into their start.
    bus.voice.release = k3 <= 0.5 ? 1.3 * k3 + 0.05 : (k3 - 0.5) + 0.7;
  } else {
    static constexpr std::array<std::string_view, 5> NAMES{"pad_x", "pad_y", "k1", "k2", "k3"};
    for (std::size_t i = 0; i < NAMES.size(); ++i)
      (void)instrument.set_macro(bus.values, NAMES[i], static_cast<double>(next[i]));
    bus.chain_controls.set_macros(compiled, bus.values.macros);
  }
  chain::Chain& running = *bus.chain;
  bus.chain_controls.take_updates([&running](const chain::ParamSet& set) { running.apply(set); });
  for (const auto& key : keys_) {
    if (key) plans_.live(*engine_, key->id, current_, GENERATION, key->start, bus.values);
  }
}

// The frame count comes from left, so right must be at least as long. With keys down the whole
// call sounds and the tail is refilled; without keys the engine and bus run on until the tail is
// used up, and after that the output is silence.
void Player::render(std::span<float> left, std::span<float> right) {
  const std::size_t frames = left.size();
  auto silence = [&](std::size_t from) {
    std::fill(left.begin() + static_cast<std::ptrdiff_t>(from), left.end(), 0.0f);
    std::fill(right.begin() + static_cast<std::ptrdiff_t>(std::min(from, right.size())), right.end(), 0.0f);
  };
  sweep();
  swept_ = false;  // the frames move the clock and the voices
  const bool playing = std::any_of(keys_.begin(), keys_.end(), [](const auto& k) { return k.has_value(); });
  if (playing) {
    tail_ = tail_length_;
  } else if (tail_ == 0) {
    silence(0);
    return;
  }
  const std::uint64_t tail = tail_;
  Bus& bus = buses_[current_];
  push_drawbars();
  std::optional<Motor> motor;
  if (const auto bar = bus.chain->bar_motor()) motor = Motor{bar->phase, bar->rate, bar->depth};
  engine_->set_bus_motor(bus.engine_bus, motor);

  // While a key is held the whole call sounds; only a tail without keys ends inside a call.
  const std::size_t n = playing ? frames : static_cast<std::size_t>(std::min<std::uint64_t>(tail, frames));
  // n stops at the tail: with 100 tail frames left, a call for 256 renders 100 and fills the other
  // 156 with silence below.
  engine_->render_horizon = clock() + n;
  for (std::size_t i = 0; i < n;) {
    std::size_t taken = engine_->render_alone(&left[i], &right[i], n - i);
    if (taken == 0) {
      Stereo frame{0.0f, 0.0f};
      if (engine_->render_frame(frame) != STATUS_SUCCESS) {
        reset();
        silence(0);
        return;
      }
      left[i] = frame[0];
      right[i] = frame[1];
      taken = 1;
    }
    // A stretch ends with its first non-finite frame, so the last frame taken is the one to look at.
    const std::size_t last = i + taken - 1;
    if (!std::isfinite(left[last]) || !std::isfinite(right[last])) {
      // Caught before the bus sees the frame, since a NaN could stay in its filter memory. Frames
      // already written in this call are silenced too.
      reset();
      silence(0);
      return;
    }
    i += taken;
  }
  std::array<chain::Frame, Bus::RUN> run;
  for (std::size_t start = 0; start < n; start += run.size()) {
    const std::size_t count = std::min(run.size(), n - start);
    for (std::size_t k = 0; k < count; ++k) run[k] = {left[start + k], right[start + k]};
    bus.process(std::span(run).first(count), start == 0 ? pending_onset_ : 0.0f);
    if (playing) {
      for (std::size_t k = 0; k < count; ++k) {
        left[start + k] = std::clamp(run[k].left, -1.0f, 1.0f);
        right[start + k] = std::clamp(run[k].right, -1.0f, 1.0f);
      }
      continue;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = start + k;
      float fade = 1.0f;
      const auto remaining = static_cast<float>(tail - i);
      // At 48000, 600 frames before the end give a fade of 600 / 1200 = 0.5, and the last frame
      // gets 1 / 1200.
      if (remaining < fade_length_) fade = remaining / fade_length_;
      left[i] = std::clamp(run[k].left, -1.0f, 1.0f) * fade;
      right[i] = std::clamp(run[k].right, -1.0f, 1.0f) * fade;
    }
  }
  pending_onset_ = 0.0f;
  if (playing) return;
  tail_ = tail - n;
  // The tail ended within this call. Clearing the bus keeps leftovers in its ring and filters out
  // of the next note.
  if (frames >= tail) {
    bus.reset();
    silence(n);
  }
}

}  // namespace tesk::player
