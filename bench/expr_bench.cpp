/*
 * Times the evaluation alone of one arithmetic expression, parsed once before the loop.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "instrument/expr.h"

namespace {

using tesk::expr::Expr;

// A typical velocity-and-key shaped level: ten operations after folding.
void BM_ExprEvalTenOps(benchmark::State& state) {
  const std::vector<tesk::expr::Name> names;
  const tesk::expr::Scope scope{names, 0x39FF};
  const auto expr = Expr::parse("exp(v * 0.8 + pitch_t * (1 - b))", scope);
  // Holds the benchmark to its name: a different operation count is reported as an error instead
  // of a misleading rate.
  if (!expr || expr->ops().size() != 10) {
    state.SkipWithError("the benchmark expression is not ten operations");
    return;
  }
  tesk::expr::Variables vars{};
  vars[0] = 0.7;
  vars[3] = 0.5;
  vars[4] = 0.25;
  for (auto _ : state) {
    // Makes the compiler assume vars may have changed, so it cannot evaluate once and reuse the
    // result.
    benchmark::DoNotOptimize(vars);
    auto r = expr->eval(vars);
    benchmark::DoNotOptimize(r);
  }
  state.counters["evals_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExprEvalTenOps);

}  // namespace
