/*
 * Times how long a compiled patch takes to turn one note's parameters into a profile. The patch
 * text is looked up by id and compiled once before the loop, which then calls plan.evaluate with
 * the patch's default controls. One function serves four patches, each captured with its own id.
 */
#include <benchmark/benchmark.h>

#include <string_view>
#include <variant>

#include "instrument/compile/compile.h"
#include "instrument/compile/modal.h"
#include "instrument/registry.h"

namespace {

// One note start's evaluation of a shipped modal-family patch, on the audio thread's path.
void BM_ModalNoteEvaluation(benchmark::State& state, std::string_view id) {
  const auto text = tesk::suite::suite(id);
  // A failed lookup becomes an error value too, so the check below covers lookup, compilation and
  // plan type together.
  const auto instrument = text ? tesk::compile::compile(*text) : std::unexpected(tesk::DefinitionError(0, "$", ""));
  if (!instrument || !std::holds_alternative<tesk::compile::modal::Plan>(instrument->plan)) {
    state.SkipWithError("the patch does not compile to a modal plan");
    return;
  }
  // plan refers into instrument, which therefore has to stay alive through the loop.
  const auto& plan = std::get<tesk::compile::modal::Plan>(instrument->plan);
  const tesk::compile::ControlValues controls = instrument->default_controls();
  tesk::VoiceParams note;
  note.key = 60;
  note.velocity = 0.7;
  note.release = 0.7;
  note.brightness = 1;
  note.attack = 0.016;
  for (auto _ : state) {
    benchmark::DoNotOptimize(note);
    auto profile = plan.evaluate(*instrument, note, controls, false, 48000);
    benchmark::DoNotOptimize(profile);
  }
  state.counters["notes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_ModalNoteEvaluation, bells, "tesk-bells");
BENCHMARK_CAPTURE(BM_ModalNoteEvaluation, synth, "tesk-synth");
BENCHMARK_CAPTURE(BM_ModalNoteEvaluation, bass, "tesk-bass");
BENCHMARK_CAPTURE(BM_ModalNoteEvaluation, strings, "tesk-strings");

}  // namespace
