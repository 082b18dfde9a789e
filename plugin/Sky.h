#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bridge/tesk.h"
#include "plugin/Constellation.h"

// The sky of the Constellation view, drawn in software: points on a sphere in one of six
// layouts, pulled and swirled by the lights of played notes, splatted into a floating-point
// buffer and tone-mapped into an image.
class Constellation::Sky {
 public:
  static constexpr int SIZE = 512;
  static constexpr int POINTS = 4800;
  static constexpr int LIGHTS = 16;
  using Vec = std::array<float, 3>;

  struct Point {
    Vec from, to, offset, velocity;
    float random;
  };

  struct Light {
    Vec direction;
    float brightness, width, swirl, phase, ring, tint, flash;
  };

  explicit Sky(TeskProcessor& processor);
  ~Sky();
  Sky(const Sky&) = delete;
  Sky& operator=(const Sky&) = delete;

  // Advances by dt seconds and redraws the image.
  void step(float dt);
  // Feeds the notes the processor has seen to the engine's sky and reads back its lights.
  void readLights();
  // Traces the logo figure around the centre.
  void badge();
  // Turns the accumulated light into the image.
  void toneMap();

  // Where point n sits in a layout.
  static Vec position(int layout, int n);
  static float randomOf(int n);
  // The point's size and colour class, by its place in its group.
  static int classOf(int n);
  static std::array<std::uint8_t, 4096> toneCurve();

  const juce::Image& picture() const { return image; }
  const Point& point(int n) const { return points[static_cast<std::size_t>(n)]; }
  int lightsInUse() const { return lightCount; }
  const Light& light(int i) const { return lights[static_cast<std::size_t>(i)]; }
  // Red, green and blue of each pixel, rows top to bottom.
  std::vector<float>& accumulation() { return accum; }
  float time() const { return clock; }

  float yaw = 0.46f;
  float pitch = -0.11f;

 private:
  struct SkyDeleter {
    void operator()(tesk_sky* sky) const { tesk_sky_destroy(sky); }
  };

  void splat(float sx, float sy, float radius, const Vec& colour);

  TeskProcessor& processor;
  std::unique_ptr<tesk_sky, SkyDeleter> handle;
  std::array<std::uint32_t, 128> lastHits{};
  std::array<bool, 128> lit{};
  std::array<Light, LIGHTS> lights{};
  int lightCount = 0;
  std::vector<Point> points;
  std::array<std::uint8_t, 4096> tone{};
  std::vector<float> accum;
  juce::Image image;
  int layout = 0;
  int previousLayout = 0;
  float clock = 0.0f;
  float morph = 1.0f;
};
