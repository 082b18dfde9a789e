#pragma once

// The host's interface to a plug-in compatibility class: the list of earlier classes this
// plug-in replaces, as JSON.
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ibstream.h>

namespace tesk::vst3 {

inline constexpr const char* COMPATIBILITY_CATEGORY = "Plugin Compatibility Class";

class IPluginCompatibility : public Steinberg::FUnknown {
 public:
  virtual Steinberg::tresult PLUGIN_API getCompatibilityJSON(Steinberg::IBStream* stream) = 0;
};

inline const Steinberg::TUID PLUGIN_COMPATIBILITY_IID = INLINE_UID(0x4AFD4B6A, 0x35D7C240, 0xA5C31414, 0xFB7D15E6);

}  // namespace tesk::vst3
