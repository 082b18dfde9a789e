#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "bridge/bus.h"
#include "dsp/engine.h"
#include "instrument/live.h"

namespace tesk::player {
namespace {

constexpr double RATE = 48000.0;
constexpr std::size_t CLAV = 4;

// The frames through a fresh Clav bus aligned by `delay` frames, in runs of many lengths, some
// longer than the ring.
std::vector<chain::Frame> through(std::size_t delay, const std::vector<chain::Frame>& in) {
  auto engine = InstrumentEngine::boxed(RATE);
  EXPECT_TRUE(engine && (*engine)->prepare_routing(1) == STATUS_SUCCESS);
  live::Plans plans(RATE);
  auto bus = Bus::create(**engine, plans, CLAV, RATE);
  EXPECT_TRUE(bus.has_value());
  bus->align(delay);
  std::vector<chain::Frame> out = in;
  std::size_t n = 0, length = 1;
  while (n < out.size()) {
    const std::size_t count = std::min(length, out.size() - n);
    bus->process(std::span(out).subspan(n, count), 0.0f);
    n += count;
    length = length * 7 % 300 + 1;
  }
  return out;
}

// A bus aligned by some frames gives what the same bus unaligned gives, as many frames later,
// after as many frames of silence.
TEST(BusAlignment, DelaysByTheRingExactly) {
  std::vector<chain::Frame> in(6000);
  for (std::size_t n = 0; n < in.size(); ++n) {
    const double x = 0.6 * std::exp(-static_cast<double>(n % 2000) / 700.0) * std::sin(0.05 * static_cast<double>(n));
    in[n] = {static_cast<float>(x), static_cast<float>(-0.7 * x)};
  }
  const std::vector<chain::Frame> plain = through(0, in);
  for (const std::size_t delay : {1, 37, 256}) {
    SCOPED_TRACE(delay);
    const std::vector<chain::Frame> delayed = through(delay, in);
    for (std::size_t n = 0; n < in.size(); ++n)
      ASSERT_EQ(delayed[n], n < delay ? chain::Frame{} : plain[n - delay]) << n;
  }
}

}  // namespace
}  // namespace tesk::player
