/*
 * Simulates and paints one frame of a glowing point sphere per call to step. Time moves first,
 * then readLights turns key state into lights stamped with the new clock, and a changed layout
 * restarts the morph. The point loop then bends the points towards those lights, projects them and
 * adds them with splat to the same float buffer that badge has drawn into. toneMap must come last,
 * because it converts the finished sums into image bytes. Point offsets and velocities carry over
 * from frame to frame, while the buffer starts again from zero.
 */
#include "plugin/Sky.h"

#include <algorithm>
#include <cmath>

#include "plugin/Artwork.h"
#include "plugin/Processor.h"

namespace {

using Vec = Constellation::Sky::Vec;
constexpr float PI = 3.14159265358979f;
// Points are numbered in runs of 120, so POINTS = 4800 gives 40 groups, each forming one curve of
// a layout.
constexpr int GROUP = 120;

// Indexed by classOf, as is PALETTE, so both tables need an entry for each of its results 0 to 7.
constexpr std::array<float, 8> DIAMETERS = {6.5f, 4.8f, 5.5f, 5.2f, 5.0f, 3.8f, 3.6f, 5.3f};
constexpr std::array<Vec, 8> PALETTE = {{
    {1.45f, 0.55f, 0.85f},
    {0.60f, 0.56f, 1.28f},
    {0.22f, 0.30f, 1.35f},
    {0.22f, 0.85f, 1.05f},
    {0.55f, 1.05f, 1.10f},
    {1.30f, 0.95f, 0.22f},
    {0.72f, 1.25f, 0.18f},
    {1.55f, 0.30f, 0.08f},
}};

Vec operator+(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec operator*(float s, const Vec& v) { return {s * v[0], s * v[1], s * v[2]}; }
float dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// The floor under the squared length avoids a division by zero: a zero vector comes back as zero,
// not as NaN. step relies on this when a point sits exactly on a light and their cross product
// vanishes.
Vec normalise(const Vec& v) {
  const float length = std::sqrt(std::max(dot(v, v), 1e-6f));
  return {v[0] / length, v[1] / length, v[2] / length};
}
float smoothstep(float x) { return x * x * (3.0f - 2.0f * x); }
float positive(float x) { return x > 0.0f ? x : 0.0f; }

// Runs from 0 at the first point of a group to exactly 1 at the last, index 119, so curves reach
// both of their ends.
float along(int n) { return static_cast<float>(n % GROUP) / 119.0f; }

// How far a point has moved from `from` to `to`: points early in their group move first.
float transition(float morph, float t) { return smoothstep(std::clamp((morph - 0.6f * t) * 2.5f, 0.0f, 1.0f)); }

// Mixes in a straight line and then pushes the result back out to the unit sphere, which keeps a
// morphing point on the surface instead of cutting through the inside.
Vec blend(const Vec& a, const Vec& b, float s) { return normalise((1.0f - s) * a + s * b); }

}  // namespace

// theta runs from pole to pole along a group, and a spreads the 40 groups over a full turn, 9
// degrees apart. The result is a unit vector, which the angle and blend calculations in step
// depend on.
Constellation::Sky::Vec Constellation::Sky::position(int layout, int n) {
  const int g = n / GROUP;
  const float t = along(n);
  const float a = static_cast<float>(g) * PI / 20.0f;
  const float b = 0.35f * static_cast<float>(g);
  const float theta = t * PI;
  const auto around = [theta](float u) { return Vec{std::cos(u) * std::sin(theta), std::cos(theta), std::sin(u) * std::sin(theta)}; };
  switch (layout) {
    // Rings of latitude: the group sets the height and 2 * theta goes once round. Group 20 is the
    // equator, while group 0 collapses onto the pole.
    case 1:
      return {std::cos(2.0f * theta) * std::sin(a / 2.0f), std::cos(a / 2.0f), std::sin(2.0f * theta) * std::sin(a / 2.0f)};
    // Each curve winds 2.6 times round the axis on its way between the poles.
    case 2:
      return around(a + 5.2f * theta);
    // Meridians with three sideways waves, shifted by 0.35 radians from one group to the next.
    case 3:
      return around(a + 0.34f * std::sin(6.0f * theta + b));
    // Here the polar angle swings 0.56 radians either side of the equator, so these bands leave
    // the poles empty.
    case 5: {
      const float phi = 1.5708f + 0.56f * std::sin(4.0f * theta + b);
      const float u = a + 2.7f * theta;
      return {std::cos(u) * std::sin(phi), std::cos(phi), std::sin(u) * std::sin(phi)};
    }
    // Layout 4 also lands here: it starts from plain meridians, and step adds its separately
    // tilting shells.
    default:
      return around(a);
  }
}

// Hashes the index to a fixed fraction, so a point keeps its brightness across frames and runs.
// Double precision matters because the sine is multiplied by a large factor before its whole part
// is dropped.
float Constellation::Sky::randomOf(int n) {
  const double i = n % GROUP;
  const double g = n / GROUP;
  const double x = std::sin((7.3 * i + 911.0 * g + 1.0) * 127.1 + 311.7) * 43758.5453;
  return static_cast<float>(x - std::floor(x));
}

int Constellation::Sky::classOf(int n) {
  // Distance from the middle of the group, 1 at both ends and near 0 at the centre. Point 30 gives
  // 0.496, which first exceeds the bound 0.38 and so gets class 4.
  const float d = std::abs(2.0f * along(n) - 1.0f);
  constexpr float bounds[] = {0.9f, 0.8f, 0.66f, 0.52f, 0.38f, 0.24f, 0.05f};
  for (int c = 0; c < 7; ++c)
    if (d > bounds[c]) return c;
  return 7;
}

// An exponential shoulder that compresses bright sums instead of clipping them: entry 0 is 0,
// entry 600 is 154 and the last entry is 244.
std::array<std::uint8_t, 4096> Constellation::Sky::toneCurve() {
  std::array<std::uint8_t, 4096> curve{};
  for (std::size_t n = 0; n < curve.size(); ++n)
    curve[n] = static_cast<std::uint8_t>(std::round(244.0 * (1.0 - std::exp(-static_cast<double>(n) / 600.0))));
  return curve;
}

Constellation::Sky::Sky(TeskProcessor& owner)
    : processor(owner),
      handle(tesk_sky_create()),
      points(POINTS),
      tone(toneCurve()),
      accum(static_cast<std::size_t>(SIZE * SIZE * 3), 0.0f),
      image(juce::Image::ARGB, SIZE, SIZE, true, juce::SoftwareImageType()),
      layout(owner.skyLayout.load()) {
  // Taking the current hit values as already seen keeps notes from before the view opened from
  // lighting up. A key that is still held is lit by the first readLights anyway, through its down
  // flag.
  for (std::size_t n = 0; n < 128; ++n) lastHits[n] = processor.keyHits[n].load();
  for (int n = 0; n < POINTS; ++n) {
    Point& p = points[static_cast<std::size_t>(n)];
    // Equal ends together with morph = 1 start the sky at rest in its layout, without an opening
    // transition.
    p.from = p.to = position(layout, n);
    p.offset = p.velocity = Vec{};
    p.random = randomOf(n);
  }
}

Constellation::Sky::~Sky() = default;

void Constellation::Sky::readLights() {
  if (handle == nullptr) return;
  for (std::uint32_t n = 0; n < 128; ++n) {
    const std::uint32_t hits = processor.keyHits[n].load();
    const bool down = processor.keyDown[n].load(std::memory_order_relaxed) != 0;
    // A changed hit value catches a new strike even if the key was already lit. The second test
    // catches a held key whose hits were taken as seen in the constructor.
    if (hits != lastHits[n] || (down && !lit[n])) {
      tesk_sky_on(handle.get(), n, static_cast<float>(hits % 128) / 127.0f, clock, yaw);
      lastHits[n] = hits;
      lit[n] = true;
      // The key was struck and released between two frames. Switching it off at the same clock
      // lets it flash and fade instead of staying lit.
      if (!down) {
        tesk_sky_off(handle.get(), n, clock);
        lit[n] = false;
      }
    } else if (!down && lit[n]) {
      tesk_sky_off(handle.get(), n, clock);
      lit[n] = false;
    }
  }

  std::array<float, TESK_SKY_FRAME_LEN> frame{};
  tesk_sky_frame(handle.get(), frame.data());
  lightCount = 0;
  for (int i = 0; i < LIGHTS; ++i) {
    // A light takes 13 floats, so the frame must hold at least 13 * 16 = 208 of them.
    const float* f = frame.data() + 13 * i;
    const float age = clock - f[3];
    // A released light is kept until its fade f[9] has ended and its ring has also travelled past
    // pi + 0.6 radians, beyond the far side of the sphere. Either one alone keeps it alive.
    if (f[5] <= 0.0f || age < 0.0f || (clock - f[4] > f[9] && f[10] * age > 3.7415929f)) continue;
    const float x = positive(std::min(1.0f, age / f[8]));
    // Before the off time f[4] the expression exceeds 1 and is clamped, so a held light stays at
    // full level; afterwards it falls linearly to 0 over f[9].
    const float y = positive(std::min(1.0f, 1.0f - (clock - f[4]) / f[9]));
    // Kept lights are packed to the front, so readers must stop at lightCount; later entries are
    // stale. The widths are stored as ready-made factors: 0.5 / f[6]^2 for a Gaussian, and 2 /
    // f[11] so that the ring profile ends half of f[11] from its front.
    lights[static_cast<std::size_t>(lightCount++)] = {
        {f[0], f[1], f[2]}, smoothstep(x) * y * f[5], 0.5f / (f[6] * f[6]), f[7], f[10] * age, 2.0f / f[11], f[12],
        std::exp(-3.5f * age) * f[5]};
  }
}

// Adds a soft disc, so overlapping splats brighten each other. The box is clamped to the image
// while still in float; a disc wholly outside leaves an empty range, as with sx = -20 and radius
// 3, where left is 0 and right is -17.
void Constellation::Sky::splat(float sx, float sy, float radius, const Vec& colour) {
  const float left = std::max(0.0f, std::trunc(sx - radius));
  const float right = std::min(static_cast<float>(SIZE - 1), std::trunc(sx + radius));
  const float top = std::max(0.0f, std::trunc(sy - radius));
  const float bottom = std::min(static_cast<float>(SIZE - 1), std::trunc(sy + radius));
  if (!(left <= right && top <= bottom)) return;  // off the image, or not a number
  const float r2 = radius * radius;
  for (int y = static_cast<int>(top); y <= static_cast<int>(bottom); ++y) {
    const float dy = static_cast<float>(y) - sy;
    float* row = accum.data() + static_cast<std::size_t>(y) * SIZE * 3;
    for (int x = static_cast<int>(left); x <= static_cast<int>(right); ++x) {
      const float dx = static_cast<float>(x) - sx;
      const float v = 1.0f - (dx * dx + dy * dy) / r2;
      if (v <= 0.0f) continue;
      // The cubed falloff reaches zero smoothly at the rim: half a radius out, v is 0.75 and the
      // weight about 0.42.
      const float w = v * v * v;
      float* pixel = row + 3 * x;
      pixel[0] += w * colour[0];
      pixel[1] += w * colour[1];
      pixel[2] += w * colour[2];
    }
  }
}

void Constellation::Sky::badge() {
  const float wobble = 0.25f + 0.48f * std::sin(0.6f * clock);
  // Narrowing x by this cosine looks like a turn about the vertical axis. wobble stays between
  // -0.23 and 0.73 radians, so the figure never mirrors or becomes narrower than about 0.75 of its
  // width.
  const float turn = std::cos(wobble);
  const auto dotAt = [&](float bx, float by, float phase) {
    const float x = 256.0f + 1.38f * (bx - 32.0f) * turn;
    const float y = 256.0f + 1.38f * (by - 32.0f);
    const float l = 0.73f * clock + phase;
    const Vec colour = {0.59f + 0.4f * std::cos(l), 0.6f + 0.33f * std::sin(l), 0.63f - 0.34f * std::cos(l)};
    splat(x, y, 3.0f, 0.49f * colour);
    splat(x, y, 6.7f, 0.028f * colour);
  };
  const auto& f = artwork::figure;
  for (int j = 0; j < 130; ++j) {
    const float angle = static_cast<float>(j) * 2.0f * PI / 130.0f;
    dotAt(f.ringX + f.ringRadius * std::cos(angle), f.ringY + f.ringRadius * std::sin(angle), 3.0f * angle);
  }
  // The first corner is repeated at the end so that the fourth side can interpolate back to it.
  const std::array<juce::Point<float>, 5> corners = {{{f.frameX, f.frameY},
                                                      {f.frameX + f.frameWidth, f.frameY},
                                                      {f.frameX + f.frameWidth, f.frameY + f.frameHeight},
                                                      {f.frameX, f.frameY + f.frameHeight},
                                                      {f.frameX, f.frameY}}};
  for (int m = 0; m < 176; ++m) {
    const auto side = static_cast<std::size_t>(m / 44);
    // Stops at 43/44, since the next side draws the shared corner; otherwise corners would be
    // drawn twice and look brighter.
    const float share = static_cast<float>(m % 44) / 44.0f;
    const auto p = corners[side] + (corners[side + 1] - corners[side]) * share;
    dotAt(p.x, p.y, 0.11f * static_cast<float>(m));
  }
}

void Constellation::Sky::toneMap() {
  constexpr int lift[3] = {9, 8, 15};
  juce::Image::BitmapData data(image, juce::Image::BitmapData::writeOnly);
  for (int y = 0; y < SIZE; ++y) {
    const float* row = accum.data() + static_cast<std::size_t>(y) * SIZE * 3;
    for (int x = 0; x < SIZE; ++x) {
      std::uint8_t bytes[3];
      for (int c = 0; c < 3; ++c) {
        // A sum of 1.1 becomes index 599 and tone 154, while sums above about 7.5 stay on the last
        // entry. The lift turns empty pixels into the dark background colour, and the min below is
        // needed because blue can reach 244 + 15 = 259.
        const float scaled = std::clamp(row[3 * x + c] * 545.0f, 0.0f, 4095.0f);
        bytes[c] = static_cast<std::uint8_t>(std::min(255, tone[static_cast<std::size_t>(scaled)] + lift[c]));
      }
      reinterpret_cast<juce::PixelARGB*>(data.getPixelPointer(x, y))->setARGB(255, bytes[0], bytes[1], bytes[2]);
    }
  }
}

void Constellation::Sky::step(float dt) {
  clock += dt;
  yaw += 0.082f * dt;
  morph = std::min(1.0f, morph + dt / 1.7f);
  readLights();

  const int wanted = processor.skyLayout.load();
  if (wanted != layout) {
    previousLayout = layout;
    layout = wanted;
    for (int n = 0; n < POINTS; ++n) {
      Point& p = points[static_cast<std::size_t>(n)];
      // Freezes the direction reached so far as the new start. This has to happen before p.to is
      // replaced and morph is reset, or points would jump when the layout changes in the middle of
      // a transition.
      p.from = blend(p.from, p.to, transition(morph, along(n)));
      p.to = position(layout, n);
    }
    morph = 0.0f;
  }

  const float psi = yaw;
  const float tau = pitch + 0.115f * std::sin(0.31f * clock);
  const float shellAngles[3] = {0.83f * std::sin(0.54f * clock), 0.62f * std::cos(0.43f * clock), 0.0f};
  std::fill(accum.begin(), accum.end(), 0.0f);
  badge();

  // Exponentials of dt make the smoothing and decay largely independent of the frame rate. At 60
  // frames per second k is about 0.125 and e about 0.97.
  const float k = 1.0f - std::exp(-8.0f * dt);
  const float e = std::exp(-1.75f * dt);
  const float h = 0.68f * dt;
  const float cosPsi = std::cos(psi), sinPsi = std::sin(psi);
  const float cosTau = std::cos(tau), sinTau = std::sin(tau);

  for (int n = 0; n < POINTS; ++n) {
    Point& p = points[static_cast<std::size_t>(n)];
    const float t = along(n);
    const int shell = (n / GROUP) % 3;
    const float s = transition(morph, t);
    // The share of layout 4 in the picture: it fades in with s when entering that layout and out
    // with 1 - s when leaving it.
    const float w = (layout == 4 ? s : 0.0f) + (previousLayout == 4 ? 1.0f - s : 0.0f);
    Vec q = blend(p.from, p.to, s);
    if (w > 0.0f) {
      const float alpha = shellAngles[shell];
      const Vec turned = {q[0], q[1] * std::cos(alpha) - q[2] * std::sin(alpha), q[1] * std::sin(alpha) + q[2] * std::cos(alpha)};
      q = blend(q, turned, w);
    }

    Vec drift{};
    float energy = 0.0f, ring = 0.0f, tint = 0.0f;
    for (int i = 0; i < lightCount; ++i) {
      const Light& l = lights[static_cast<std::size_t>(i)];
      // Rounding can push the dot product of two unit vectors just past 1, where acos would return
      // NaN.
      const float delta = std::acos(std::clamp(dot(q, l.direction), -1.0f, 1.0f));
      const float glow = std::exp(-delta * delta * l.width);
      const Vec around = normalise(cross(l.direction, q));
      // around is the sideways tangent at q and towards is the tangent leading to the light, so
      // the drift moves points along the surface.
      const Vec towards = cross(q, around);
      drift = drift + (glow * l.brightness) * (l.swirl * around + 0.38f * towards);
      energy += glow * (0.3f * l.brightness + l.flash);
      const float u = (delta - l.phase) * l.ring;
      if (std::abs(u) < 1.0f) {
        const float r = (0.5f + 0.5f * std::cos(PI * u)) * std::exp(-0.55f * delta);
        ring += r;
        tint += r * l.tint;
      }
    }
    // The drift steers a smoothed velocity, and the offset keeps decaying, so points ease back to
    // their layout place once the lights are gone.
    p.velocity = (1.0f - k) * p.velocity + k * drift;
    p.offset = e * p.offset + h * p.velocity;

    // With w = 1 the three shells have radii 0.68, 0.84 and 1. tanh limits the bulge from passing
    // rings to 12 percent, however many of them overlap.
    const float radius = (1.0f - 0.16f * static_cast<float>(2 - shell) * w) * (1.0f + 0.12f * std::tanh(tint / 0.12f));
    const Vec at = radius * normalise(q + p.offset);
    const float x1 = at[0] * cosPsi - at[2] * sinPsi;
    const float z1 = at[0] * sinPsi + at[2] * cosPsi;
    const float y2 = at[1] * cosTau - z1 * sinTau;
    const float z2 = at[1] * sinTau + z1 * cosTau;
    // Perspective from a viewer at distance 2.6: the nearest point of the unit sphere is enlarged
    // 1.625 times and the farthest shrinks to 0.72. The radius stays below 1.12, so the divisor
    // remains positive.
    const float f = 2.6f / (2.6f - z2);
    const float sx = 256.0f + 196.096f * f * x1;
    const float sy = 256.0f - 196.096f * f * y2;

    const float glow = positive(std::min(1.0f, 0.75f * energy + 0.94f * ring));
    const float depth = positive(std::min(1.0f, 0.5f * z2 + 0.5f));
    const int c = classOf(n);
    // The floor keeps small, distant points wide enough to cover at least one pixel centre, so
    // they don't flicker as they move.
    const float size = std::max(1.15f, DIAMETERS[static_cast<std::size_t>(c)] * 0.5767529f * (0.6f + 0.4f * depth) * f * (1.0f + 0.29f * glow));
    const float intensity = (0.25f + 0.75f * depth) * (0.45f + 0.6f * p.random) * (1.0f + 0.66f * glow);
    const Vec& tone3 = PALETTE[static_cast<std::size_t>(c)];
    const Vec colour = intensity * Vec{tone3[0] * (1.0f - 0.52f * glow) + 0.78f * glow,
                                       tone3[1] * (1.0f - 0.52f * glow) + 0.78f * glow,
                                       tone3[2] * (1.0f - 0.52f * glow) + 0.832f * glow};
    // A tight bright core followed by a wide faint halo, which gives the glow without a separate
    // blur pass.
    splat(sx, sy, 0.93f * size, 1.12f * colour);
    splat(sx, sy, 2.8f * size, 0.053f * colour);
  }
  toneMap();
}
