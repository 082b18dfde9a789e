/*
 * Keeps the path of the bundle under test and opens that bundle through JUCE's VST3 hosting. The
 * path is shared state that describe() and load() read on each call, so setBundle() affects only
 * what is loaded after it. load() first scans the bundle for a description and then creates the
 * instance from it.
 */
#include "tests/plugin/host/host.h"

namespace tesk::test::host {
namespace {
juce::File chosen{juce::String::fromUTF8(TESK_BUNDLE)};
}

juce::File bundle() { return chosen; }
void setBundle(const juce::File& path) { chosen = path; }

juce::PluginDescription describe() {
  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> found;
  format.findAllTypesForFile(found, bundle().getFullPathName());
  // Only the first type found is used. A bundle that cannot be scanned gives an empty description
  // instead of an error.
  return found.isEmpty() ? juce::PluginDescription{} : *found[0];
}

// Null when the instance cannot be created; the error text is dropped, so callers report the
// failure themselves.
std::unique_ptr<juce::AudioPluginInstance> load(double sampleRate, int blockSize) {
  juce::VST3PluginFormat format;
  juce::String error;
  return format.createInstanceFromDescription(describe(), sampleRate, blockSize, error);
}

juce::AudioProcessorParameter* parameter(juce::AudioProcessor& plugin, const juce::String& name) {
  for (auto* p : plugin.getParameters())
    if (p->getName(100) == name) return p;
  return nullptr;
}

}  // namespace tesk::test::host
