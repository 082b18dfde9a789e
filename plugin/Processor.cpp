/*
 * Plays MIDI and on-screen notes through a tesk engine into a stereo block. prepareToPlay()
 * creates the engine; without one, processBlock() outputs silence. Each block applies the patch,
 * the controls, the gain target and the on-screen key in that order, then renders between MIDI
 * events and runs the gain ramp with a hard limit. Editor and audio code meet in atomics:
 * pendingGuiNote comes in, while keyDown, keyHits and peak go out. State is a fixed-size binary
 * record, checked in full before it is applied.
 */
#include "plugin/Processor.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "plugin/Editor.h"

namespace {

constexpr std::uint32_t STATE_MAGIC = 0x544B4931;  // "TKI1"
// Nine 4-byte words in version 1; version 2 appends two more for the sky settings.
constexpr int STATE_V1_SIZE = 36;
constexpr int STATE_V2_SIZE = 44;
// The low nibble F puts on-screen keys on MIDI channel 16.
constexpr int GUI_CHANNEL_NOTE_OFF = 0x8F;
constexpr int GUI_CHANNEL_NOTE_ON = 0x9F;
constexpr int GUI_VELOCITY = 88;

// Relative comparison, with an absolute floor for values near zero. Infinities are compared first
// because their difference would be NaN.
bool nearlyEqual(float a, float b) {
  if (std::isinf(a) || std::isinf(b)) return a == b;
  const float difference = std::abs(a - b);
  return difference < std::numeric_limits<float>::min() ||
         difference <= std::numeric_limits<float>::epsilon() * std::max(std::abs(a), std::abs(b));
}

// Low byte first whatever the host's byte order: 31 49 4B 54 reads as 0x544B4931.
std::uint32_t readWord(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void writeWord(std::uint8_t* bytes, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

juce::NormalisableRange<float> percentRange() { return {-100.0f, 100.0f, 0.1f}; }

}  // namespace

void GainRamp::reset(float value) {
  current = target = value;
  remaining = 0;
}

// Called once per block, so an unchanged value must return early and leave a running ramp alone;
// restarting it each time would stretch the fade. A new value starts from the present level. With
// length 4, going from 0 to 1 makes next() return 0.25, 0.5, 0.75 and 1.
void GainRamp::setTarget(float value) {
  if (nearlyEqual(value, target)) return;
  if (length <= 0) {
    reset(value);
    return;
  }
  target = value;
  remaining = length;
  step = (target - current) / static_cast<float>(length);
}

float GainRamp::next() {
  if (remaining <= 0) return target;
  --remaining;
  // The last step takes the target itself, so rounding errors from the repeated additions do not
  // remain.
  current = remaining == 0 ? target : current + step;
  return current;
}

TeskProcessor::TeskProcessor()
    : juce::AudioProcessor(BusesProperties().withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
  juce::StringArray choices;
  for (std::uint32_t i = 0; i < tesk_count(); ++i) choices.add(juce::String::fromUTF8(tesk_name(i)));
  auto choice = std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{"instrument", 1}, "Instrument",
                                                             choices, 0);
  // The base class owns the parameter once it is added; the raw pointer kept here stays valid for
  // the processor's lifetime.
  instrument = choice.get();
  addParameter(choice.release());

  static constexpr std::array<const char*, 5> ids = {"padX", "padY", "knob1", "knob2", "knob3"};
  static constexpr std::array<const char*, 5> names = {"Pad X", "Pad Y", "Control 1", "Control 2", "Control 3"};
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto sound = std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{ids[k], 1}, names[k], percentRange(), 0.0f,
        juce::AudioParameterFloatAttributes().withLabel("%"));
    sounds[k] = sound.get();
    addParameter(sound.release());
  }

  // The parsing function reads output when it is called, not when it is built, so it may refer to
  // the pointer assigned just below.
  auto level = std::make_unique<juce::AudioParameterFloat>(
      juce::ParameterID{"output", 1}, "Output", juce::NormalisableRange<float>{-60.0f, 0.0f, 0.1f}, -6.0f,
      juce::AudioParameterFloatAttributes()
          .withLabel("dB")
          .withStringFromValueFunction([](float value, int) { return outputText(value); })
          .withValueFromStringFunction(
              [this](const juce::String& text) { return outputValue(text, output->get()); }));
  output = level.get();
  addParameter(level.release());

  // Hit counts are zeroed here and not in clearKeys(), so they keep counting when keys are
  // released or the engine is reset.
  for (auto& hits : keyHits) hits.store(0, std::memory_order_relaxed);
  clearKeys();
}

TeskProcessor::~TeskProcessor() { engine.reset(); }

// Scales each side of the patch default separately so that both ends stay reachable. With a
// default of 0.25, -100 gives 0, 0 gives 0.25, +50 gives 0.625 and +100 gives 1. A default at or
// beyond an end takes a plain clamped offset: 0 with +30 gives 0.3.
float TeskProcessor::soundValue(int patch, int slot, float percent) {
  const float d = tesk_default(static_cast<std::uint32_t>(patch), static_cast<std::uint32_t>(slot));
  if (!(d > 0.0f && d < 1.0f)) return std::clamp(d + percent * 0.01f, 0.0f, 1.0f);
  return d + percent * 0.01f * (percent < 0.0f ? d : 1.0f - d);
}

// The bottom of the range is true silence rather than the 0.001 that the formula would give; -6 dB
// gives about 0.5.
float TeskProcessor::targetGain() const {
  const float v = output->get();
  return v > -60.0f ? std::pow(10.0f, v * 0.05f) : 0.0f;
}

juce::String TeskProcessor::outputText(float decibels) {
  if (decibels <= -60.0f) return "Mute";
  return juce::String(decibels, 1);
}

// Accepts an optional dB suffix and the mute spellings, including the "Mute" that outputText()
// writes. "-12.5 dB" gives -12.5 and "-90" is raised to -60, while "3" or unreadable text keeps
// the current value.
float TeskProcessor::outputValue(const juce::String& text, float current) {
  juce::String t = text.trim();
  if (t.endsWithIgnoreCase("db")) t = t.dropLastCharacters(2).trimEnd();
  if (t.equalsIgnoreCase("Mute") || t.equalsIgnoreCase("-inf") || t == juce::String::fromUTF8("-\xe2\x88\x9e"))
    return -60.0f;

  const std::string number = t.toStdString();
  std::string_view digits = number;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // Shuts out exponents, "inf" and "nan", which from_chars would take. Needing a digit also means
  // the text is not empty, which the front() call below relies on.
  const bool wellFormed = digits.find_first_not_of("0123456789.") == std::string_view::npos &&
                          digits.find_first_of("0123456789") != std::string_view::npos &&
                          std::count(digits.begin(), digits.end(), '.') <= 1;
  if (!wellFormed) return current;

  // from_chars takes no '+' and reads the same in every locale.
  std::string_view signedDigits = number;
  if (signedDigits.front() == '+') signedDigits.remove_prefix(1);
  float value = 0.0f;
  const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (error != std::errc{} || end != signedDigits.data() + signedDigits.size()) return current;
  if (std::isfinite(value) && value <= 0.0f) return std::max(value, -60.0f);
  return current;
}

const juce::String TeskProcessor::getName() const { return "TESK Redorudoved"; }

void TeskProcessor::prepareToPlay(double sampleRate, int) {
  // The old engine is destroyed before its replacement is created, so two never exist at once.
  engine.reset();
  engine.reset(tesk_create(sampleRate));
  engineMissing.store(engine == nullptr);
  clearKeys();
  // pendingGuiNote is left as it is, so an on-screen key still down is struck again by the first
  // block.
  heldGuiNote = -1;
  wasPlaying = false;
  // Matching the patch selected below keeps the first block from selecting it again and clearing
  // the keys.
  currentPatch = instrument->getIndex();
  setLatencySamples(engine != nullptr ? static_cast<int>(tesk_latency(engine.get())) : 0);
  if (engine == nullptr) return;
  tesk_instrument(engine.get(), static_cast<std::uint32_t>(currentPatch));
  // The ramp lasts 12 ms, about 576 samples at 48 kHz. reset() then starts at the target, so
  // playback does not begin with a fade.
  gain.length = static_cast<int>(std::floor(sampleRate * 0.012));
  gain.reset(targetGain());
}

void TeskProcessor::releaseResources() {
  engine.reset();
  clearKeys();
  heldGuiNote = -1;
  pendingGuiNote.exchange(-1);
}

// Unlike a patch change, this also withdraws the pending on-screen key, so a note held by the
// mouse does not restart by itself in the next block.
void TeskProcessor::reset() {
  if (engine != nullptr) tesk_reset(engine.get());
  wasPlaying = false;
  heldGuiNote = -1;
  pendingGuiNote.exchange(-1);
  clearKeys();
  peak.exchange(0.0f);
}

void TeskProcessor::clearKeys() {
  for (auto& down : keyDown) down.store(0, std::memory_order_relaxed);
}

// Packs count and velocity into one word so that a reader gets a matching pair, and a repeated
// note is visible even at equal velocity. From 0, velocity 88 stores 128 + 88 = 216; velocity 100
// next stores 256 + 100 = 356. The separate load and store need a single writing thread.
void TeskProcessor::hit(int note, int velocity) {
  auto& hits = keyHits[static_cast<std::size_t>(note)];
  const std::uint32_t count = (hits.load(std::memory_order_relaxed) & ~0x7Fu) + 128u;
  hits.store(count | static_cast<std::uint32_t>(velocity & 0x7F), std::memory_order_relaxed);
  keyDown[static_cast<std::size_t>(note)].store(1, std::memory_order_relaxed);
}

// A note-on with velocity 0 counts as a release, and controllers 120 and 123 (all sound off, all
// notes off) clear the whole key display. Keys are tracked by note alone, whatever the channel.
// The engine gets the message in each case; processBlock() has checked that it exists.
void TeskProcessor::dispatch(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  const int kind = status & 0xF0;
  if (data1 > 127) {
    // not a key: nothing to keep track of
  } else if (kind == 0x90 && data2 > 0) {
    hit(data1, data2);
  } else if (kind == 0x80 || kind == 0x90) {
    keyDown[data1].store(0, std::memory_order_relaxed);
  } else if (kind == 0xB0 && (data1 == 120 || data1 == 123)) {
    clearKeys();
  }
  tesk_event(engine.get(), status, data1, data2);
}

void TeskProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
  juce::ScopedNoDenormals noDenormals;
  if (engine == nullptr || buffer.getNumChannels() != 2) {
    buffer.clear();
    midi.clear();
    return;
  }

  if (auto* head = getPlayHead()) {
    if (const auto position = head->getPosition()) {
      // Acts on the change from playing to stopped, so live playing with the transport at rest is
      // not cut off in each block.
      if (wasPlaying && !position->getIsPlaying()) reset();
      wasPlaying = position->getIsPlaying();
    }
  }

  const int patch = instrument->getIndex();
  if (patch != currentPatch) {
    currentPatch = patch;
    tesk_instrument(engine.get(), static_cast<std::uint32_t>(patch));
    clearKeys();
    // Forgetting the held note, but not the pending one, makes the comparison below strike a
    // still-pressed on-screen key on the new patch.
    heldGuiNote = -1;
  }

  std::array<float, 5> controls{};
  for (std::size_t k = 0; k < controls.size(); ++k)
    controls[k] = soundValue(patch, static_cast<int>(k), sounds[k]->get());
  tesk_controls(engine.get(), controls[0], controls[1], controls[2], controls[3], controls[4]);

  gain.setTarget(targetGain());

  const std::int32_t pending = pendingGuiNote.load();
  // The old note is released before the new one starts, so sliding from 60 to 62 sends off 60,
  // then on 62. A pending -1 sends just the release.
  if (pending != heldGuiNote) {
    if (heldGuiNote >= 0 && heldGuiNote <= 127) {
      keyDown[static_cast<std::size_t>(heldGuiNote)].store(0, std::memory_order_relaxed);
      tesk_event(engine.get(), GUI_CHANNEL_NOTE_OFF, static_cast<std::uint8_t>(heldGuiNote), 0);
    }
    if (pending >= 0 && pending <= 127) {
      hit(pending, GUI_VELOCITY);
      tesk_event(engine.get(), GUI_CHANNEL_NOTE_ON, static_cast<std::uint8_t>(pending), GUI_VELOCITY);
    }
    heldGuiNote = pending;
  }

  const int samples = buffer.getNumSamples();
  float* left = samples > 0 ? buffer.getWritePointer(0) : nullptr;
  float* right = samples > 0 ? buffer.getWritePointer(1) : nullptr;
  int pos = 0;
  for (const auto event : midi) {
    // Two-byte messages such as program change and channel pressure are passed over, as are system
    // messages.
    if (event.numBytes != 3 || event.data[0] >= 0xF0) continue;
    const int at = std::clamp(event.samplePosition, 0, samples);
    // Audio up to the event is rendered before the event is sent, which keeps its timing exact to
    // the sample. In a 512-sample block, events at 100, 100 and 300 give spans of 100, 200 and
    // finally 212 samples; the second event at 100 renders nothing.
    if (at > pos) {
      tesk_render(engine.get(), left + pos, right + pos, static_cast<std::uint32_t>(at - pos));
      pos = at;
    }
    if (((event.data[1] | event.data[2]) & 0x80) != 0) continue;
    dispatch(event.data[0], event.data[1], event.data[2]);
  }
  midi.clear();
  if (pos < samples)
    tesk_render(engine.get(), left + pos, right + pos, static_cast<std::uint32_t>(samples - pos));

  float blockPeak = 0.0f;
  for (int i = 0; i < samples; ++i) {
    // Taken once per sample and shared by both channels; calling it per channel would halve the
    // ramp time and split the stereo levels.
    const float g = gain.next();
    for (float* channel : {left, right}) {
      const float x = channel[i];
      // Non-finite samples become silence before they can reach the host or the peak, and the rest
      // are limited to 0.98 after the gain.
      const float y = std::isfinite(x) ? std::clamp(x * g, -0.98f, 0.98f) : 0.0f;
      channel[i] = y;
      blockPeak = std::max(blockPeak, std::abs(y));
    }
  }
  // A quieter block leaves the stored peak alone, so a short burst stays visible until the value
  // is taken down elsewhere, as reset() does.
  if (blockPeak > peak.load()) peak.store(blockPeak);
}

double TeskProcessor::getTailLengthSeconds() const { return 12.0; }
bool TeskProcessor::acceptsMidi() const { return true; }
bool TeskProcessor::producesMidi() const { return false; }
bool TeskProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* TeskProcessor::createEditor() { return new Editor(*this); }
bool TeskProcessor::hasEditor() const { return true; }
int TeskProcessor::getNumPrograms() { return 1; }
int TeskProcessor::getCurrentProgram() { return 0; }
void TeskProcessor::setCurrentProgram(int) {}
const juce::String TeskProcessor::getProgramName(int) { return {}; }
void TeskProcessor::changeProgramName(int, const juce::String&) {}

// The field order is the format: setStateInformation() reads by the same indices. Floats are
// stored as bit patterns, so they return exactly.
void TeskProcessor::getStateInformation(juce::MemoryBlock& destination) {
  std::array<std::uint8_t, STATE_V2_SIZE> record{};
  std::array<std::uint32_t, 11> fields = {
      STATE_MAGIC,
      2,
      static_cast<std::uint32_t>(instrument->getIndex()),
      std::bit_cast<std::uint32_t>(sounds[0]->get()),
      std::bit_cast<std::uint32_t>(sounds[1]->get()),
      std::bit_cast<std::uint32_t>(sounds[2]->get()),
      std::bit_cast<std::uint32_t>(sounds[3]->get()),
      std::bit_cast<std::uint32_t>(sounds[4]->get()),
      std::bit_cast<std::uint32_t>(output->get()),
      skyVisible.load() ? 1u : 0u,
      static_cast<std::uint32_t>(skyLayout.load()),
  };
  for (std::size_t i = 0; i < fields.size(); ++i) writeWord(record.data() + 4 * i, fields[i]);
  destination.replaceAll(record.data(), record.size());
}

// Checks come before the first assignment, so a rejected record leaves the present state
// untouched. The size must also fit the version: 36 bytes for 1 and 44 for 2.
void TeskProcessor::setStateInformation(const void* data, int size) {
  if (data == nullptr || (size != STATE_V1_SIZE && size != STATE_V2_SIZE)) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const auto word = [bytes](int field) { return readWord(bytes + 4 * field); };
  const auto real = [&word](int field) { return std::bit_cast<float>(word(field)); };

  if (word(0) != STATE_MAGIC) return;
  const std::uint32_t version = word(1);
  if (!((version == 1 && size == STATE_V1_SIZE) || (version == 2 && size == STATE_V2_SIZE))) return;
  const auto patch = static_cast<std::int32_t>(word(2));
  if (patch < 0 || static_cast<std::uint32_t>(patch) >= tesk_count()) return;

  std::array<float, 5> values{};
  for (int k = 0; k < 5; ++k) {
    values[static_cast<std::size_t>(k)] = real(3 + k);
    if (!std::isfinite(values[static_cast<std::size_t>(k)])) return;
  }
  const float level = real(8);
  for (const float v : values)
    if (std::abs(v) > 100.0f) return;
  if (!std::isfinite(level) || level < -60.0f || level > 0.0f) return;

  // Version 1 records have no sky fields and get these values: visible, layout 0.
  std::int32_t visible = 1;
  std::int32_t layout = 0;
  if (version == 2) {
    visible = static_cast<std::int32_t>(word(9));
    layout = static_cast<std::int32_t>(word(10));
    if (visible != 0 && visible != 1) return;
    if (layout < 0 || layout > 5) return;
  }

  skyVisible.exchange(visible == 1);
  skyLayout.exchange(layout);
  for (std::size_t k = 0; k < sounds.size(); ++k) *sounds[k] = values[k];
  *output = level;
  *instrument = patch;
}

// Matches processBlock(), which silences buffers that do not have two channels.
bool TeskProcessor::isBusesLayoutSupported(const BusesLayout& layout) const {
  return layout.getMainInputChannelSet().isDisabled() &&
         layout.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

// The framework's plug-in client creates the processor through this hook.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TeskProcessor(); }
