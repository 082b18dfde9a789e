/*
 * Plays a fixed phrase through the hosted bundle and turns the result into a WAV file and one line
 * of measurements. The patch is chosen through the host parameter and delivered by a silent block,
 * then the phrase is rendered block by block into one long buffer. Levels are taken from that
 * buffer before it is written. Each failure prints a message to stderr and returns 1.
 */
#include "tests/plugin/host/render.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "tests/plugin/host/host.h"

namespace tesk::test::host {
namespace {

constexpr double RATE = 48000.0;
constexpr int BLOCK = 512;

// Times are in seconds from the start of the phrase; key and velocity are MIDI values.
struct Note {
  double start, length;
  int key, velocity;
};

// A rising arpeggio, then the chord held and let ring.
constexpr Note PHRASE[] = {
    {0.00, 0.30, 48, 96}, {0.30, 0.30, 55, 84}, {0.60, 0.30, 60, 90}, {0.90, 0.30, 64, 80},
    {1.20, 1.40, 48, 100}, {1.20, 1.40, 60, 92}, {1.20, 1.40, 64, 88}, {1.20, 1.40, 67, 96},
};
// The chord ends at 1.20 + 1.40 = 2.60 s, which leaves 1.4 s for it to ring out.
constexpr double LENGTH = 4.0;

// The negated test sends zero, negative levels and NaN to "-inf" before the logarithm. A level of
// 0.5 gives "-6.0".
juce::String decibels(double level) {
  if (!(level > 0.0)) return "-inf";
  return juce::String(20.0 * std::log10(level), 1);
}

}  // namespace

int renderDemo(int patch, const juce::File& destination) {
  auto plugin = load(RATE, BLOCK);
  if (plugin == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", bundle().getFullPathName().toRawUTF8());
    return 1;
  }
  auto* instrument = parameter(*plugin, "Instrument");
  // The range check comes before the division below and keeps the normalised value within 0 to 1.
  if (instrument == nullptr || patch < 0 || patch >= instrument->getNumSteps()) {
    std::fprintf(stderr, "no patch %d\n", patch);
    return 1;
  }
  // The choices are spread evenly over 0 to 1, so the divisor is one less than their number: patch
  // 5 of 11 becomes 5 / 10 = 0.5.
  const float choice = static_cast<float>(patch) / static_cast<float>(instrument->getNumSteps() - 1);
  instrument->setValueNotifyingHost(choice);
  const juce::String name = instrument->getText(choice, 100);

  plugin->setPlayConfigDetails(0, 2, RATE, BLOCK);
  plugin->prepareToPlay(RATE, BLOCK);
  juce::AudioBuffer<float> block(2, BLOCK);
  juce::MidiBuffer midi;
  plugin->processBlock(block, midi);  // delivers the patch choice before the phrase starts

  // 4 s at 48 kHz are 192000 frames, exactly 375 blocks. Another length would end with a shorter
  // block, which count allows for.
  const auto frames = static_cast<juce::int64>(LENGTH * RATE);
  juce::AudioBuffer<float> take(2, static_cast<int>(frames));
  const auto began = std::chrono::steady_clock::now();
  for (juce::int64 at = 0; at < frames; at += BLOCK) {
    const int count = static_cast<int>(std::min<juce::int64>(BLOCK, frames - at));
    // The last argument keeps the memory already allocated when the size changes, so a short block
    // costs no allocation within the timed loop.
    block.setSize(2, count, false, false, true);
    midi.clear();
    for (const Note& note : PHRASE) {
      // An event belongs to the block whose half-open range holds its frame, so it is sent once
      // even on a block boundary. The second note starts at frame 14400, which falls into the
      // block beginning at 14336, at offset 64.
      const auto on = static_cast<juce::int64>(note.start * RATE);
      const auto off = static_cast<juce::int64>((note.start + note.length) * RATE);
      if (on >= at && on < at + count) midi.addEvent(juce::MidiMessage::noteOn(1, note.key, static_cast<juce::uint8>(note.velocity)), static_cast<int>(on - at));
      if (off >= at && off < at + count) midi.addEvent(juce::MidiMessage::noteOff(1, note.key), static_cast<int>(off - at));
    }
    plugin->processBlock(block, midi);
    for (int ch = 0; ch < 2; ++ch) take.copyFrom(ch, static_cast<int>(at), block, ch, 0, count);
  }
  // The measured time covers the rendering loop only, not loading, preparing or writing the file.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  plugin->releaseResources();

  double peak = 0.0, sum = 0.0;
  for (int ch = 0; ch < 2; ++ch)
    for (int i = 0; i < take.getNumSamples(); ++i) {
      const double x = take.getSample(ch, i);
      peak = std::max(peak, std::abs(x));
      sum += x * x;
    }
  // The sum runs over both channels, hence twice the number of frames.
  const double rms = std::sqrt(sum / (2.0 * static_cast<double>(frames)));

  destination.getParentDirectory().createDirectory();
  // A JUCE file stream appends to an existing file, so an old take has to be removed first.
  destination.deleteFile();
  juce::WavAudioFormat wav;
  std::unique_ptr<juce::AudioFormatWriter> writer(
      wav.createWriterFor(new juce::FileOutputStream(destination), RATE, 2, 24, {}, 0));
  if (writer == nullptr || !writer->writeFromAudioSampleBuffer(take, 0, take.getNumSamples())) {
    std::fprintf(stderr, "cannot write %s\n", destination.getFullPathName().toRawUTF8());
    return 1;
  }

  // The speed is the phrase's length over the time taken: 4 s rendered in 0.1 s gives 40.0x. The
  // lower bound prevents a division by zero.
  std::printf("%-16s peak %6s dBFS   rms %6s dBFS   %7.1fx real time\n", name.toRawUTF8(), decibels(peak).toRawUTF8(),
              decibels(rms).toRawUTF8(), LENGTH / std::max(seconds, 1e-9));
  return 0;
}

}  // namespace tesk::test::host
