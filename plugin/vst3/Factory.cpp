// The module's VST3 factory: the framework's own factory (component and controller classes)
// with the plug-in compatibility class added after them, which the framework cannot publish.
#include <pluginterfaces/base/funknown.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/vsttypes.h>

#include "plugin/vst3/Compatibility.h"

#include <atomic>
#include <cstring>
#include <string>

// The framework's entry point, renamed when its client source is compiled.
extern "C" Steinberg::IPluginFactory* PLUGIN_API juceGetPluginFactory();

namespace {

using namespace Steinberg;

using tesk::vst3::COMPATIBILITY_CATEGORY;
using tesk::vst3::IPluginCompatibility;
using tesk::vst3::PLUGIN_COMPATIBILITY_IID;

// Differs from the component's id in its second word, so a host can tell the two classes apart in
// the same factory.
const TUID COMPATIBILITY_CID = INLINE_UID(0xABCDEF01, 0xC0DEF00D, JucePlugin_ManufacturerCode, JucePlugin_PluginCode);
// Has to equal the id under which the framework registers its component, because the compatibility
// JSON names that class as the current one.
const TUID COMPONENT_CID = INLINE_UID(0xABCDEF01, 0x9182FAEB, JucePlugin_ManufacturerCode, JucePlugin_PluginCode);

// Writes the 16 bytes in stored order as 32 upper-case digits. The cast matters because char may
// be signed, and a negative value would shift to a negative index.
std::string hex(const TUID id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// Reference counting shared by both COM-style objects here. The virtual destructor lets the delete
// in release run the derived class's cleanup.
template <typename Interface>
class RefCounted : public Interface {
 public:
  uint32 PLUGIN_API addRef() override { return ++refs; }
  uint32 PLUGIN_API release() override {
    // The count is copied to a local because the object, and refs with it, may be gone by the
    // return.
    const uint32 left = --refs;
    if (left == 0) delete this;
    return left;
  }
  virtual ~RefCounted() = default;

 private:
  // Starts at 1: whoever calls new already owns a reference and must release it.
  std::atomic<uint32> refs{1};
};

// An empty compatibility list: this plug-in replaces no earlier class.
class Compatibility final : public RefCounted<IPluginCompatibility> {
 public:
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (FUnknownPrivate::iidEqual(iid, PLUGIN_COMPATIBILITY_IID) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      // The returned pointer carries its own reference, which the caller has to release. For an
      // unknown interface the count stays as it was and the caller gets null.
      addRef();
      *obj = this;
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }

  tresult PLUGIN_API getCompatibilityJSON(IBStream* stream) override {
    if (stream == nullptr) return kInvalidArgument;
    // One entry with the component id as New and an empty Old array. The result returned is the
    // stream's own status.
    std::string json = "[{\"New\":\"" + hex(COMPONENT_CID) + "\",\"Old\":[]}]";
    int32 written = 0;
    return stream->write(json.data(), static_cast<int32>(json.size()), &written);
  }
};

// The single description behind the three class info calls, which narrow or widen it to the
// structure the host asked for.
PClassInfo2 compatibilityInfo() {
  return PClassInfo2(COMPATIBILITY_CID, PClassInfo::kManyInstances, COMPATIBILITY_CATEGORY, JucePlugin_Name, 0, "",
                     JucePlugin_Manufacturer, JucePlugin_VersionString, kVstVersionString);
}

class Factory;
// A pointer that holds no reference of its own. The destructor clears it, so a host that released
// the factory gets a fresh one on its next request.
Factory* globalFactory = nullptr;

class Factory final : public RefCounted<IPluginFactory3> {
 public:
  Factory() {
    IPluginFactory* framework = juceGetPluginFactory();
    if (framework != nullptr) {
      void* found = nullptr;
      // queryInterface adds a reference that inner keeps until the destructor, so the one from
      // juceGetPluginFactory is given back straight after. If the interface isn't offered, inner
      // stays null and the factory lists the compatibility class alone.
      if (framework->queryInterface(IPluginFactory3::iid, &found) == kResultOk) inner = static_cast<IPluginFactory3*>(found);
      framework->release();
    }
  }

  ~Factory() override {
    if (inner != nullptr) inner->release();
    if (globalFactory == this) globalFactory = nullptr;
  }

  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    // IPluginFactory3 extends the two older factory interfaces, so one pointer answers requests
    // for any of them.
    if (FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid) || FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid) ||
        FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
      addRef();
      *obj = static_cast<IPluginFactory3*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }

  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
    return inner != nullptr ? inner->getFactoryInfo(info) : kInternalError;
  }

  // The extra class takes the index after the framework's, which leaves their indices unchanged:
  // with two framework classes the count is 3 and index 2 is the compatibility class.
  int32 PLUGIN_API countClasses() override { return frameworkClasses() + 1; }

  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
    // An index equal to frameworkClasses() is valid and means the added class. Without an inner
    // factory that count is 0, so the forwarding line below can't be reached with a null inner.
    if (info == nullptr || index < 0 || index > frameworkClasses()) return kInvalidArgument;
    if (index < frameworkClasses()) return inner->getClassInfo(index, info);
    const PClassInfo2 full = compatibilityInfo();
    *info = PClassInfo(full.cid, full.cardinality, full.category, full.name);
    return kResultOk;
  }

  tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
    if (info == nullptr || index < 0 || index > frameworkClasses()) return kInvalidArgument;
    if (index < frameworkClasses()) return inner->getClassInfo2(index, info);
    *info = compatibilityInfo();
    return kResultOk;
  }

  tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
    if (info == nullptr || index < 0 || index > frameworkClasses()) return kInvalidArgument;
    if (index < frameworkClasses()) return inner->getClassInfoUnicode(index, info);
    // The description is kept in narrow characters, so it is converted to the wide structure here.
    info->fromAscii(compatibilityInfo());
    return kResultOk;
  }

  tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    *obj = nullptr;
    if (cid == nullptr || iid == nullptr) return kInvalidArgument;
    // Handled before forwarding, since the framework doesn't know this class id.
    if (FUnknownPrivate::iidEqual(cid, COMPATIBILITY_CID)) {
      auto* compatibility = new Compatibility();
      const tresult result = compatibility->queryInterface(iid, obj);
      // Drops the creation reference. After a successful query the host holds the remaining one;
      // after a failed query this call deletes the object.
      compatibility->release();
      return result;
    }
    return inner != nullptr ? inner->createInstance(cid, iid, obj) : kNoInterface;
  }

  tresult PLUGIN_API setHostContext(FUnknown* context) override {
    return inner != nullptr ? inner->setHostContext(context) : kNotImplemented;
  }

 private:
  int32 frameworkClasses() const { return inner != nullptr ? inner->countClasses() : 0; }

  IPluginFactory3* inner = nullptr;
};

}  // namespace

// The module's exported entry point. The first caller receives the creation reference and later
// callers an added one, so each call needs a matching release.
extern "C" SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory() {
  if (globalFactory == nullptr)
    globalFactory = new Factory();
  else
    globalFactory->addRef();
  return globalFactory;
}
