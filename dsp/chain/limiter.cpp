#include "dsp/chain/limiter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "dsp/fatal.h"

namespace tesk::chain::limiter {

namespace {

// Frames of look-ahead: at least 1, saturating.
std::uint64_t lookahead_frames(double seconds, double rate) {
  const double frames = std::ceil(seconds * rate);
  if (!(frames >= 1.0)) return 1;
  if (frames >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

double ceiling_gain(double ceiling_db) { return std::pow(10.0, (ceiling_db - 0.05) / 20.0); }

float push_gain(double push_db) { return push_db == 0.0 ? 1.0f : static_cast<float>(std::pow(10.0, push_db / 20.0)); }

}  // namespace

std::uint64_t latency_frames(double lookahead_seconds, double rate) {
  const std::uint64_t d = lookahead_frames(lookahead_seconds, rate);
  return d > std::numeric_limits<std::uint64_t>::max() - 15 ? std::numeric_limits<std::uint64_t>::max() : d + 15;
}

std::array<Kernel, 3> kernels() {
  std::array<Kernel, 3> out{};
  const double phases[] = {0.25, 0.5, 0.75};
  for (std::size_t j = 0; j < 3; ++j) {
    std::array<double, 32> raw{};
    for (std::size_t k = 0; k < 32; ++k) {
      const double x = (static_cast<double>(k) - 15.0 - phases[j]) * std::numbers::pi;
      raw[k] = std::sin(x) / x * (0.5 + 0.5 * std::cos(x / 17.0));
    }
    const double sum = std::accumulate(raw.begin(), raw.end(), 0.0);
    for (std::size_t k = 0; k < 32; ++k) out[j][k] = static_cast<float>(raw[k] / sum);
  }
  return out;
}

MinWindow::MinWindow(std::size_t span) : values_(span + 1, 1.0), stamps_(span + 1, 0), span_(span) {}

double MinWindow::push(double value, std::uint64_t stamp) {
  const std::size_t capacity = values_.size();
  while (length_ > 0 && value <= values_[(head_ + length_ - 1) % capacity]) --length_;
  if (length_ == capacity) fatal("internal error: index out of range");
  const std::size_t back = (head_ + length_) % capacity;
  values_[back] = value;
  stamps_[back] = stamp;
  ++length_;
  while (stamp >= stamps_[head_] + span_) {
    head_ = (head_ + 1) % capacity;
    --length_;
  }
  return values_[head_];
}

Limiter Limiter::with_lookahead(std::span<const double> values, double rate, double lookahead_seconds) {
  if (values.size() < 2) fatal("internal error: index out of range");
  const std::uint64_t d = lookahead_frames(lookahead_seconds, rate);
  if (d > std::numeric_limits<std::size_t>::max() / 2) fatal("internal error: look-ahead too long");
  return Limiter(static_cast<std::size_t>(d), rate, values[CEILING_DB], values[RELEASE],
                 values.size() > PUSH_DB ? values[PUSH_DB] : 0.0);
}

Limiter::Limiter(std::size_t lookahead, double rate, double ceiling, double release, double push)
    : lookahead_(lookahead),
      window_(lookahead + 1),
      average_(lookahead, 1.0),
      delay_(lookahead + 15, Frame{0.0f, 0.0f}),
      rate_(rate),
      ceiling_gain_(limiter::ceiling_gain(ceiling)),
      release_coefficient_(dynamics::follower(release, rate)),
      kernels_(kernels()),
      average_sum_(static_cast<double>(lookahead)),
      push_gain_(limiter::push_gain(push)) {
  const double c = 1.0 - std::exp(-1.0 / (0.02 * rate));
  ceiling_ = {ceiling, ceiling, c};
  release_ = {release, release, c};
  push_ = {push, push, c};
}

void Limiter::control() {
  bool moving = false;
  for (util::Smooth* s : {&ceiling_, &release_, &push_}) {
    moving = moving || s->current != s->target;
    s->advance(16);
  }
  if (!moving) return;
  ceiling_gain_ = limiter::ceiling_gain(ceiling_.current);
  release_coefficient_ = dynamics::follower(release_.current, rate_);
  push_gain_ = limiter::push_gain(push_.current);
}

float Limiter::true_peak() const {
  float peak = 0.0f;
  auto consider = [&](float x) {
    const float m = std::abs(x);
    if (m > peak) peak = m;  // NaN never compares greater
  };
  for (const auto& h : history_) {
    const float* w = h.data() + history_index_;
    consider(w[15]);
    consider(w[16]);
    for (const Kernel& kernel : kernels_) {
      // Eight running sums, so the products vectorise.
      std::array<float, 8> lanes{};
      for (std::size_t k = 0; k < 32; k += 8)
        for (std::size_t i = 0; i < 8; ++i) lanes[i] += kernel[k + i] * w[k + i];
      consider(((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7])));
    }
  }
  return peak;
}

Frame Limiter::process(Frame input) {
  if (control_due(countdown_)) control();

  if (push_gain_ != 1.0f) input = {input.left * push_gain_, input.right * push_gain_};
  history_[0][history_index_] = history_[0][history_index_ + 32] = input.left;
  history_[1][history_index_] = history_[1][history_index_ + 32] = input.right;
  history_index_ = (history_index_ + 1) % 32;

  const double peak = true_peak();
  const double required = ceiling_gain_ < peak ? ceiling_gain_ / peak : 1.0;
  const double m = window_.push(required, frame_);
  gain_ = m < gain_ ? m : m + (gain_ - m) * release_coefficient_;
  if (gain_ > 0.999999999999) gain_ = 1.0;
  ++frame_;

  average_sum_ = average_sum_ + gain_ - average_[average_index_];
  average_[average_index_] = gain_;
  if (++average_index_ == lookahead_) {
    average_index_ = 0;
    average_sum_ = std::accumulate(average_.begin(), average_.end(), 0.0);
  }
  output_gain_ = std::min(average_sum_ / static_cast<double>(lookahead_), 1.0);

  const Frame out = delay_[delay_index_];
  delay_[delay_index_] = input;
  delay_index_ = (delay_index_ + 1) % delay_.size();

  if (output_gain_ < 1.0) {
    const float g = static_cast<float>(output_gain_);
    return {out.left * g, out.right * g};
  }
  return out;
}

void Limiter::set(std::size_t index, double value) {
  switch (index) {
    case CEILING_DB: ceiling_.target = value; break;
    case RELEASE: release_.target = value; break;
    case PUSH_DB: push_.target = value; break;
    default: break;  // not a limiter parameter
  }
}

void Limiter::reset() {
  window_.clear();
  for (auto& h : history_) h.fill(0.0f);
  history_index_ = 0;
  gain_ = 1.0;
  std::fill(average_.begin(), average_.end(), 1.0);
  average_index_ = 0;
  average_sum_ = static_cast<double>(lookahead_);
  std::fill(delay_.begin(), delay_.end(), Frame{0.0f, 0.0f});
  delay_index_ = 0;
  output_gain_ = 1.0;
}

}  // namespace tesk::chain::limiter
