#pragma once
// Runs of frames against frames taken one at a time, for blocks with `process(Frame)` and
// `process_frames(span<Frame>)`.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "dsp/chain/kind.h"

namespace tesk::test {

// Two copies of a block take the same stereo signal, one frame by frame and one in runs of changing
// lengths; both get `param` set to `value` around frame 3000. Every frame must match bit for bit.
template <class Block>
void expect_runs_match_frames(Block& one, Block& runs, std::size_t param, double value, const char* what) {
  using chain::Frame;
  std::vector<Frame> in;
  for (int n = 0; n < 9000; ++n)
    in.push_back({static_cast<float>(std::sin(0.01 * n)), static_cast<float>(0.5 * std::sin(0.037 * n + 1))});
  std::vector<Frame> by_run = in;
  for (std::size_t n = 0, length = 1; n < in.size(); n += length, length = length * 7 % 45 + 1) {
    if (n >= 3000 && n < 3050) {
      one.set(param, value);
      runs.set(param, value);
    }
    const std::size_t count = std::min(length, in.size() - n);
    for (std::size_t k = n; k < n + count; ++k) in[k] = one.process(in[k]);
    runs.process_frames(std::span(by_run).subspan(n, count));
    for (std::size_t k = n; k < n + count; ++k) ASSERT_EQ(by_run[k], in[k]) << what << " at " << k;
  }
}

}  // namespace tesk::test
