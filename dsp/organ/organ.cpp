/*
 * Runs 91 sine oscillators as rotating phasors and prepares the key-click noise. The constructor
 * sets each phasor's turn per frame and its starting phase, then publishes; each advance turns
 * them all by one frame and publishes again, so outputs and neighbour sums belong to the same
 * frame. A bank is returned only once its rate and burst have been accepted.
 */
#include "dsp/organ/organ.h"

#include <cmath>
#include <numbers>

#include "dsp/fatal.h"

namespace tesk::organ {

namespace {
constexpr double kLowestWheel = 32.70319566257483;
[[noreturn]] void unbuilt() { fatal("internal error: organ model not built"); }
}  // namespace

Wheels::Wheels(double rate) {
  // A fixed seed gives the same phases on each construction; it must not be zero, which xorshift
  // never leaves.
  std::uint32_t x = 625341585u;
  for (std::size_t i = 0; i < kWheels; ++i) {
    const double w = 2.0 * std::numbers::pi * (kLowestWheel * std::exp2(static_cast<double>(i) / 12.0)) / rate;
    rotation_[i] = {std::cos(w), std::sin(w)};
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const double phi = (static_cast<double>(x) / 4294967295.0) * 2.0 * std::numbers::pi;
    re_[i] = std::cos(phi);
    im_[i] = std::sin(phi);
  }
  publish();
}

std::optional<int> Wheels::wheel(double hz) {
  if (!(hz > 0.0)) return std::nullopt;
  // Rounds to the nearest semitone: 440 Hz is 45 steps above the lowest wheel, giving 45.
  const double k = std::round(12.0 * std::log2(hz / kLowestWheel));
  // Checked before the cast, since converting an infinite or oversized double to int is undefined.
  if (!(k >= 0.0 && k < static_cast<double>(kWheels))) return std::nullopt;
  return static_cast<int>(k);
}

void Wheels::advance() {
  for (std::size_t i = 0; i < kWheels; ++i) {
    const auto [c, s] = rotation_[i];
    const double re = re_[i];
    const double im = im_[i];
    re_[i] = c * re - s * im;
    im_[i] = s * re + c * im;
  }
  // Rounding makes the phasors' lengths drift, so every 4096 frames they are scaled back to 1.
  if (++frames_ > 4095) {
    frames_ = 0;
    for (std::size_t i = 0; i < kWheels; ++i) {
      const double length = std::hypot(re_[i], im_[i]);
      re_[i] /= length;
      im_[i] /= length;
    }
  }
  publish();
}

double Wheels::magnitude(std::size_t i) const { return std::hypot(re_[i], im_[i]); }

void Wheels::publish() {
  // All outputs come first, because the sums below also read the wheel above.
  for (std::size_t i = 0; i < kWheels; ++i) output_[i] = static_cast<float>(im_[i]);
  for (std::size_t i = 0; i < kWheels; ++i) {
    float sum = 0.0f;
    if (i > 0) sum += output_[i - 1];
    if (i + 1 < kWheels) sum += output_[i + 1];
    // The partner lies 48 wheels away: 0 pairs with 48 and 42 with 90, while 43 to 47 have none.
    const std::size_t partner = i < 48 ? i + 48 : i - 48;
    if (partner < kWheels) sum += output_[partner];
    neighbours_[i] = sum;
  }
}

bool VoiceProfile::valid(std::uint32_t) const { return false; }

bool Contacts::valid() const { return false; }

float Contacts::gate(std::size_t, float, float) const { unbuilt(); }

std::expected<Bank, Error> Bank::with_burst(const std::optional<blocks::NoiseBurst>& burst, double rate) {
  if (!(std::isfinite(rate) && rate >= 8000.0 && rate <= 384000.0)) return std::unexpected(Error::InvalidSampleRate);
  Bank bank;
  if (!burst) return bank;
  if (burst->random.kind == blocks::Random::Kind::Host) return std::unexpected(Error::InvalidParameter);
  auto samples = burst->prepare({}, rate);
  if (!samples) return std::unexpected(samples.error());
  bank.burst_ = *burst;
  bank.samples_ = std::move(*samples);
  return bank;
}

float State::click(std::span<const float>, std::uint64_t, bool, double, float) { unbuilt(); }

std::uint8_t Destinations::speed(std::uint32_t) { unbuilt(); }
std::uint8_t Destinations::chorus(std::uint32_t) { unbuilt(); }
std::uint8_t Destinations::activate(std::uint32_t, std::uint64_t) { unbuilt(); }
std::expected<std::pair<float, float>, Error> Destinations::sample() { unbuilt(); }
float& Destinations::input(std::size_t) { unbuilt(); }

}  // namespace tesk::organ
