#pragma once

// Loads the plug-in bundle through the framework's VST3 hosting, as a DAW does.
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace tesk::test::host {

// The bundle under test: the one this build made, unless the command line named another.
juce::File bundle();
void setBundle(const juce::File& path);

juce::PluginDescription describe();
std::unique_ptr<juce::AudioPluginInstance> load(double sampleRate = 48000.0, int blockSize = 512);

// The hosted parameter with this name; null when there is none.
juce::AudioProcessorParameter* parameter(juce::AudioProcessor& plugin, const juce::String& name);

}  // namespace tesk::test::host
