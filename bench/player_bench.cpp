// The player as a host drives it, through the C interface: every patch with 1, 8 and 32 held
// notes re-struck every 2 s, the restrike block taken apart, a resting engine, and engine creation.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bridge/bus.h"
#include "bridge/tesk.h"
#include "dsp/denormals.h"
#include "dsp/engine.h"
#include "instrument/live.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double RATE = 48000.0;
constexpr std::uint32_t BLOCK = 256;
constexpr double SESSION_SECONDS = 10.0;
constexpr double RESTRIKE_SECONDS = 2.0;

struct Engine {
  tesk_engine* handle = tesk_create(RATE);
  Engine() = default;
  explicit Engine(std::uint32_t patch) {
    if (handle != nullptr) tesk_instrument(handle, patch);
  }
  ~Engine() { tesk_destroy(handle); }
};

void strike(tesk_engine* engine, int notes, bool on) {
  for (int k = 0; k < notes; ++k) {
    const auto key = static_cast<std::uint8_t>(40 + k);
    tesk_event(engine, on ? 0x90 : 0x80, key, on ? static_cast<std::uint8_t>(70 + (k * 13) % 50) : 0);
  }
}

// Renders a session block by block; the cost as a multiple of real time and the worst block as a
// share of its own duration.
void BM_Patch(benchmark::State& state) {
  const auto patch = static_cast<std::uint32_t>(state.range(0));
  const int notes = static_cast<int>(state.range(1));
  const long blocks = static_cast<long>(SESSION_SECONDS * RATE / BLOCK);
  const long restrike = static_cast<long>(RESTRIKE_SECONDS * RATE / BLOCK);
  std::array<float, BLOCK> left{};
  std::array<float, BLOCK> right{};
  double seconds = 0.0;
  double worst = 0.0;
  long rendered = 0;
  // Creation is part of each iteration's time; the counters time only the blocks.
  for (auto _ : state) {
    Engine engine(patch);
    if (engine.handle == nullptr) {
      state.SkipWithError("no engine");
      return;
    }
    for (long b = 0; b < blocks; ++b) {
      const auto start = Clock::now();
      if (b % restrike == 0) {
        if (b > 0) strike(engine.handle, notes, false);
        strike(engine.handle, notes, true);
      }
      tesk_render(engine.handle, left.data(), right.data(), BLOCK);
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      seconds += took;
      worst = std::max(worst, took);
      benchmark::DoNotOptimize(left.data());
    }
    rendered += blocks;
  }
  const double audio = static_cast<double>(rendered) * BLOCK / RATE;
  state.counters["realtime_x"] = audio / seconds;
  state.counters["worst_block_pct"] = 100.0 * worst / (BLOCK / RATE);
  state.SetLabel(tesk_name(patch));
}
BENCHMARK(BM_Patch)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 8, 32}})
    ->ArgNames({"patch", "notes"})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The block that re-strikes 32 held notes against the blocks around it: the note-offs and
// note-ons as they are handed over, the render of the restrike block, and an ordinary block's
// render, each as a share of a block's duration (worst and mean over the restrikes).
void BM_Restrike(benchmark::State& state) {
  const auto patch = static_cast<std::uint32_t>(state.range(0));
  constexpr int NOTES = 32;
  const long restrike = static_cast<long>(RESTRIKE_SECONDS * RATE / BLOCK);
  std::array<float, BLOCK> left{};
  std::array<float, BLOCK> right{};
  const double block = BLOCK / RATE;
  double events = 0.0, events_worst = 0.0, onset = 0.0, onset_worst = 0.0, plain = 0.0;
  long strikes = 0, plains = 0;
  const auto since = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
  for (auto _ : state) {
    Engine engine(patch);
    if (engine.handle == nullptr) {
      state.SkipWithError("no engine");
      return;
    }
    for (long b = 0; b < 3 * restrike; ++b) {
      auto start = Clock::now();
      if (b % restrike == 0) {
        if (b > 0) strike(engine.handle, NOTES, false);
        strike(engine.handle, NOTES, true);
        const double took = since(start);
        start = Clock::now();
        tesk_render(engine.handle, left.data(), right.data(), BLOCK);
        const double rendered = since(start);
        if (b > 0) {  // the first strike meets an empty engine
          events += took;
          events_worst = std::max(events_worst, took);
          onset += rendered;
          onset_worst = std::max(onset_worst, rendered);
          ++strikes;
        }
      } else {
        tesk_render(engine.handle, left.data(), right.data(), BLOCK);
        if (b > restrike) {
          plain += since(start);
          ++plains;
        }
      }
      benchmark::DoNotOptimize(left.data());
    }
  }
  const auto pct = [&](double seconds) { return 100.0 * seconds / block; };
  state.counters["events_pct"] = pct(events / static_cast<double>(strikes));
  state.counters["events_worst_pct"] = pct(events_worst);
  state.counters["onset_render_pct"] = pct(onset / static_cast<double>(strikes));
  state.counters["onset_render_worst_pct"] = pct(onset_worst);
  state.counters["plain_render_pct"] = pct(plain / static_cast<double>(plains));
  state.SetLabel(tesk_name(patch));
}
BENCHMARK(BM_Restrike)->DenseRange(0, 10, 1)->ArgNames({"patch"})->Iterations(4)->Unit(benchmark::kMillisecond);

// One patch's bus alone (gain, filters, bus compressor, chain, alignment) on a re-struck decaying
// tone that crosses its compressors' thresholds, as a multiple of real time. Second argument: the
// tone's peak in percent, 90 loud enough for every limiter, 20 as one held note reaches the bus.
void BM_Bus(benchmark::State& state) {
  const auto patch = static_cast<std::size_t>(state.range(0));
  const double peak = static_cast<double>(state.range(1)) / 100.0;
  auto engine = tesk::InstrumentEngine::boxed(RATE);
  if (!engine || (*engine)->prepare_routing(1) != tesk::STATUS_SUCCESS) {
    state.SkipWithError("no engine");
    return;
  }
  tesk::live::Plans plans(RATE);
  auto bus = tesk::player::Bus::create(**engine, plans, patch, RATE);
  if (!bus) {
    state.SkipWithError("no bus");
    return;
  }
  constexpr std::size_t FRAMES = 1 << 14;
  std::vector<tesk::chain::Frame> input(FRAMES);
  for (std::size_t n = 0; n < FRAMES; ++n) {
    const double envelope = peak * std::exp(-static_cast<double>(n % 4096) / 1500.0);
    const double x = envelope * std::sin(0.031 * static_cast<double>(n));
    input[n] = {static_cast<float>(x), static_cast<float>(0.8 * x)};
  }
  std::vector<tesk::chain::Frame> frames(FRAMES);
  const tesk::ScopedFlushDenormals flush;  // as the C interface renders
  for (auto _ : state) {
    frames = input;
    for (std::size_t n = 0; n < FRAMES; n += BLOCK) bus->process(std::span(frames).subspan(n, BLOCK), 0.7f);
    benchmark::DoNotOptimize(frames.data());
  }
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * FRAMES / RATE, benchmark::Counter::kIsRate);
  state.SetLabel(tesk_name(static_cast<std::uint32_t>(patch)));
}
BENCHMARK(BM_Bus)->ArgsProduct({benchmark::CreateDenseRange(0, 10, 1), {90, 20}})->ArgNames({"patch", "peak"});

// A player with nothing to play, after its last tail ended.
void BM_Idle(benchmark::State& state) {
  Engine engine;
  if (engine.handle == nullptr) {
    state.SkipWithError("no engine");
    return;
  }
  std::array<float, BLOCK> left{};
  std::array<float, BLOCK> right{};
  tesk_event(engine.handle, 0x90, 60, 100);
  for (int b = 0; b < 200; ++b) tesk_render(engine.handle, left.data(), right.data(), BLOCK);
  tesk_event(engine.handle, 0x80, 60, 0);
  for (long b = 0; b < static_cast<long>(14.0 * RATE / BLOCK); ++b)
    tesk_render(engine.handle, left.data(), right.data(), BLOCK);
  long rendered = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    tesk_render(engine.handle, left.data(), right.data(), BLOCK);
    benchmark::DoNotOptimize(left.data());
    ++rendered;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["realtime_x"] = static_cast<double>(rendered) * BLOCK / RATE / seconds;
}
BENCHMARK(BM_Idle);

// A field of /proc/self/status in KiB.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The growth of the peak resident memory while one engine is created, measured in a child
// process whose free heap has been handed back first; -1 when it cannot be measured.
double creation_peak_mib() {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1.0;
  const pid_t child = fork();
  if (child == 0) {
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = status_kib("VmRSS");
    tesk_engine* engine = tesk_create(RATE);
    const long peak = engine != nullptr ? status_kib("VmHWM") : -1;
    const double mib = before >= 0 && peak >= before ? static_cast<double>(peak - before) / 1024.0 : -1.0;
    if (write(pipe_ends[1], &mib, sizeof mib) != sizeof mib) _exit(1);
    _exit(0);
  }
  double mib = -1.0;
  if (child > 0) {
    if (read(pipe_ends[0], &mib, sizeof mib) != sizeof mib) mib = -1.0;
    waitpid(child, nullptr, 0);
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  return mib;
}

void BM_Create(benchmark::State& state) {
  for (auto _ : state) {
    tesk_engine* engine = tesk_create(RATE);
    if (engine == nullptr) state.SkipWithError("no engine");
    state.PauseTiming();
    tesk_destroy(engine);
    state.ResumeTiming();
  }
  state.counters["peak_MiB"] = creation_peak_mib();
}
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
