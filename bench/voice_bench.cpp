#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <vector>

#include "dsp/engine.h"
#include "dsp/modal_voice.h"

namespace {

using namespace tesk;

constexpr double RATE = 48000.0;
constexpr std::size_t BLOCK = 512;
constexpr std::size_t MAX_SOURCES = 11;

// A voice holds at most eleven modes, so larger counts are rendered by several voices; `shape`
// adds what else the voices' profile holds.
template <class Shape>
std::vector<ModalVoice> modal_voices(std::size_t modes, std::uint8_t wave, Shape shape) {
  std::vector<ModalVoice> voices;
  for (std::size_t first = 0; first < modes; first += MAX_SOURCES) {
    instrument::InstrumentProfile p;
    shape(p);
    p.attack = 0.002;
    p.level = 0.5;
    p.release = 0.3;
    const std::size_t count = std::min(MAX_SOURCES, modes - first);
    for (std::size_t i = 0; i < count; ++i) {
      p.sources[i].ratio = 1.0 + 0.97 * static_cast<double>(first + i);
      p.sources[i].level = 0.2 / static_cast<double>(i + 1);
      p.sources[i].decay = 30.0 / static_cast<double>(i + 1);
      p.sources[i].wave = wave;
      p.active |= 1u << i;
    }
    VoiceParams params;
    params.key = 48.0;
    params.velocity = 0.8;
    ModalVoice voice = ModalVoice::idle(RATE);
    if (ModalVoice::construct_into(voice, params, 0, p, std::monostate{}, RATE, 0.0) != STATUS_SUCCESS) return {};
    voices.push_back(voice);
  }
  return voices;
}

// Renders the voices block after block; false when they could not be set up.
bool run(benchmark::State& state, std::vector<ModalVoice>& voices) {
  auto bank = waveform::WaveBank::create(RATE);
  if (voices.empty() || !bank) {
    state.SkipWithError("voice set-up failed");
    return false;
  }
  SampleInputs in;
  in.waves = &*bank;
  std::uint64_t frame = 0;
  std::vector<float> left(BLOCK), right(BLOCK);
  for (auto _ : state) {
    // In runs, as the engine renders up to the player's horizon.
    float sum = 0.0f;
    for (ModalVoice& voice : voices) {
      voice.render(frame, BLOCK, in, RATE, left.data(), right.data());
      sum += left[BLOCK - 1];
    }
    frame += BLOCK;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * BLOCK), benchmark::Counter::kIsRate);
  return true;
}

template <class Shape = void (*)(instrument::InstrumentProfile&)>
void render(benchmark::State& state, std::uint8_t wave, Shape shape = [](instrument::InstrumentProfile&) {}) {
  std::vector<ModalVoice> voices = modal_voices(static_cast<std::size_t>(state.range(0)), wave, shape);
  if (!run(state, voices)) return;
  const double frames = static_cast<double>(state.iterations() * BLOCK);
  state.counters["voices"] = static_cast<double>(voices.size());
  state.counters["frames_per_second_per_voice"] =
      benchmark::Counter(frames * static_cast<double>(voices.size()), benchmark::Counter::kIsRate);
}

void BM_ModalVoiceSines(benchmark::State& state) { render(state, instrument::DIRECT_SINE); }
void BM_ModalVoiceSawTables(benchmark::State& state) { render(state, waveform::SAWTOOTH); }
BENCHMARK(BM_ModalVoiceSines)->Arg(4)->Arg(16)->Arg(64);
BENCHMARK(BM_ModalVoiceSawTables)->Arg(4)->Arg(16)->Arg(64);

// The output lowpass's cutoff falling for the whole run, and every mode's pitch drifting.
// A note start of an eleven-mode voice with a knock and a sweep, into a voice that sounded before,
// as the engine builds each note it admits.
void BM_ModalVoiceConstruct(benchmark::State& state) {
  instrument::InstrumentProfile p;
  p.attack = 0.002;
  p.level = 0.5;
  p.release = 0.3;
  for (std::size_t i = 0; i < MAX_SOURCES; ++i) {
    p.sources[i].ratio = 1.0 + 0.97 * static_cast<double>(i);
    p.sources[i].level = 0.2 / static_cast<double>(i + 1);
    p.sources[i].decay = 30.0 / static_cast<double>(i + 1);
    p.sources[i].wave = instrument::DIRECT_SINE;
    p.active |= 1u << i;
  }
  p.knock = instrument::Knock{0.3f, 3000.0f, 0.01f};
  p.sweep = instrument::Sweep{0.5, 3.0, 8000.0f, 500.0f};
  VoiceParams params;
  params.key = 60.0;
  params.velocity = 0.8;
  ModalVoice voice = ModalVoice::idle(RATE);
  for (auto _ : state) {
    params.key = params.key == 60.0 ? 61.0 : 60.0;
    if (ModalVoice::construct_into(voice, params, 0, p, std::monostate{}, RATE, 0.0, true) != STATUS_SUCCESS) {
      state.SkipWithError("voice set-up failed");
      return;
    }
    benchmark::DoNotOptimize(&voice);
  }
}
BENCHMARK(BM_ModalVoiceConstruct);

void BM_ModalVoiceSweep(benchmark::State& state) {
  render(state, instrument::DIRECT_SINE, [](instrument::InstrumentProfile& p) {
    p.sweep = instrument::Sweep{1e4, 3.0, 8000.0f, 200.0f};
  });
}
void drift(instrument::InstrumentProfile& p) { p.drift = instrument::Drift{8.0, 0.5}; }
void BM_ModalVoiceDriftSines(benchmark::State& state) { render(state, instrument::DIRECT_SINE, drift); }
void BM_ModalVoiceDriftSawTables(benchmark::State& state) { render(state, waveform::SAWTOOTH, drift); }
BENCHMARK(BM_ModalVoiceSweep)->Arg(1);
BENCHMARK(BM_ModalVoiceDriftSines)->Arg(11);
BENCHMARK(BM_ModalVoiceDriftSawTables)->Arg(11);

// A pad's voices on eight keys: four table modes and a sine, all drifting slowly, so that every
// mode's pitch moves every frame while the chord holds.
void BM_ModalVoiceDriftPad(benchmark::State& state) {
  constexpr std::array<double, 5> RATIOS{1.0, 1.0, 1.0, 2.0, 3.0};
  constexpr std::array<double, 5> DETUNES{0.0, 7.0, -7.0, 4.0, 0.0};
  constexpr std::array<std::uint8_t, 5> WAVES{waveform::TRIANGLE, waveform::SAWTOOTH, waveform::SAWTOOTH,
                                              waveform::TRIANGLE, instrument::DIRECT_SINE};
  instrument::InstrumentProfile p;
  p.drift = instrument::Drift{0.86, 0.31};
  p.attack = 0.002;
  p.level = 0.5;
  p.release = 0.3;
  for (std::size_t i = 0; i < WAVES.size(); ++i) {
    p.sources[i].ratio = RATIOS[i];
    p.sources[i].detune = DETUNES[i];
    p.sources[i].level = 0.1;
    p.sources[i].decay = 30.0;
    p.sources[i].wave = WAVES[i];
    p.active |= 1u << i;
  }
  std::vector<ModalVoice> voices(8, ModalVoice::idle(RATE));
  for (std::size_t v = 0; v < voices.size(); ++v) {
    VoiceParams params;
    params.key = 40.0 + 4.0 * static_cast<double>(v);
    params.velocity = 0.8;
    if (ModalVoice::construct_into(voices[v], params, 0, p, std::monostate{}, RATE, 0.0) != STATUS_SUCCESS) {
      voices.clear();
      break;
    }
  }
  if (!run(state, voices)) return;
  state.counters["frames_per_second_per_voice"] = benchmark::Counter(
      static_cast<double>(state.iterations() * BLOCK * voices.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModalVoiceDriftPad);

// Sweeping output lowpasses alone, over one run's head again and again within the first second of
// their sweeps, stepped side by side as the engine's batch steps them (second argument 1) or one
// voice after another (0).
void BM_ModalVoiceSweeps(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<ModalVoice> voices;
  for (std::size_t v = 0; v < count; ++v) {
    std::vector<ModalVoice> one = modal_voices(1, instrument::DIRECT_SINE, [v](instrument::InstrumentProfile& p) {
      p.sweep = instrument::Sweep{2.0, 3.0, 8000.0f - 100.0f * static_cast<float>(v), 200.0f};
    });
    if (one.empty()) {
      state.SkipWithError("voice set-up failed");
      return;
    }
    voices.push_back(one[0]);
  }
  std::vector<Head> heads(count);
  std::vector<SweepLane> lanes(count);
  for (std::size_t v = 0; v < count; ++v) {
    voices[v].render_head(RUN_FRAMES, RUN_FRAMES, {}, RATE, heads[v]);
    lanes[v] = {&voices[v], &heads[v]};
  }
  std::uint64_t frame = RUN_FRAMES;
  for (auto _ : state) {
    if (state.range(1) != 0) {
      run_sweeps(lanes, frame, RATE);
    } else {
      for (std::size_t v = 0; v < count; ++v) voices[v].render_lowpass(frame, heads[v], RATE);
    }
    frame = frame + RUN_FRAMES < static_cast<std::uint64_t>(RATE) ? frame + RUN_FRAMES : RUN_FRAMES;
    benchmark::DoNotOptimize(heads[0].sum.data());
  }
  state.counters["frames_per_second_per_voice"] = benchmark::Counter(
      static_cast<double>(state.iterations() * RUN_FRAMES * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModalVoiceSweeps)->ArgsProduct({{1, 4, 32}, {0, 1}});

// Still output lowpasses alone over a run of frames, as many as the engine's batch steps side by
// side; each run starts from the same input.
void BM_ModalVoiceLowpasses(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<biquad::Biquad> sections;
  std::vector<std::array<float, RUN_FRAMES>> input(count), samples(count);
  std::vector<LowpassLane> lanes(count);
  for (std::size_t v = 0; v < count; ++v) {
    sections.emplace_back(biquad::Coefficients::lowpass(2000.0 + 300.0 * static_cast<double>(v), RATE, 0.6));
    for (std::size_t k = 0; k < RUN_FRAMES; ++k) {
      input[v][k] = static_cast<float>((k * 37 + v * 11) % 64) / 64.0f - 0.5f;
    }
  }
  for (std::size_t v = 0; v < count; ++v) lanes[v] = {&sections[v], samples[v].data(), 0, RUN_FRAMES};
  for (auto _ : state) {
    samples = input;
    run_lowpasses(lanes);
    benchmark::DoNotOptimize(samples.data());
  }
  state.counters["frames_per_second_per_voice"] = benchmark::Counter(
      static_cast<double>(state.iterations() * RUN_FRAMES * count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModalVoiceLowpasses)->Arg(8)->Arg(32);

// Two detuned sawtooth tables through the ladder with both envelopes running.
void BM_SynthLadderVoice(benchmark::State& state) {
  instrument::InstrumentProfile p;
  p.attack = 0.005;
  p.level = 0.5;
  p.release = 0.3;
  p.active = 0x3;
  for (std::size_t i = 0; i < 2; ++i) {
    p.sources[i].wave = waveform::SAWTOOTH;
    p.sources[i].level = 0.4;
    p.sources[i].detune = i == 0 ? -7.0 : 7.0;
  }
  synth::Profile ladder;
  ladder.cutoff = 800.0f;
  ladder.env_octaves = 3.0f;
  ladder.resonance = 2.5f;
  ladder.drive = 1.5f;
  ladder.output = 1.0f;
  ladder.filter_env = {0.01f, 0.4f, 0.3f, 0.3f};
  ladder.amp_env = {0.005f, 0.2f, 0.8f, 0.3f};
  p.synth = ladder;
  VoiceParams params;
  params.key = 45.0;
  params.velocity = 0.8;
  std::vector<ModalVoice> voices(1, ModalVoice::idle(RATE));
  if (ModalVoice::construct_into(voices[0], params, 0, p, std::monostate{}, RATE, 0.0) != STATUS_SUCCESS) voices.clear();
  run(state, voices);
}
BENCHMARK(BM_SynthLadderVoice);

}  // namespace

// The heads of voices whose direct sines all decay, over one run again and again within the first
// second, where every run takes each mode's level anew: the per-run work of a struck note beside
// the turning of its phasors.
void BM_ModalVoiceDecayingHeads(benchmark::State& state) {
  const auto modes = static_cast<std::size_t>(state.range(0));
  std::vector<ModalVoice> voices = modal_voices(modes, instrument::DIRECT_SINE, [](instrument::InstrumentProfile&) {});
  if (voices.empty()) {
    state.SkipWithError("voice set-up failed");
    return;
  }
  Head head;
  std::uint64_t frame = RUN_FRAMES;
  for (auto _ : state) {
    for (ModalVoice& voice : voices) voice.render_head(frame, RUN_FRAMES, {}, RATE, head);
    frame = frame + RUN_FRAMES < static_cast<std::uint64_t>(RATE) ? frame + RUN_FRAMES : RUN_FRAMES;
    benchmark::DoNotOptimize(head.sum.data());
  }
  state.counters["frames_per_second_per_mode"] = benchmark::Counter(
      static_cast<double>(state.iterations() * RUN_FRAMES * modes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModalVoiceDecayingHeads)->Arg(8)->Arg(11);
