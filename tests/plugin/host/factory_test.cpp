// The bundle's factory as a host reads it before creating anything.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <public.sdk/source/common/memorystream.h>

#include <array>
#include <cstring>
#include <string>

#include "plugin/vst3/Compatibility.h"
#include "tests/plugin/host/host.h"

namespace {

using namespace Steinberg;

using Uid = std::array<unsigned char, 16>;

// Builds an expected class id: the head bytes come first, then bytes 8 to 15 are overwritten with
// the eight fixed characters. The rows below pass eight bytes, which fill the first half exactly.
// A shorter head would leave zeros in the gap, and one longer than 16 would run past the array.
// The length 8 leaves out the literal's terminator.
Uid uid(std::initializer_list<unsigned char> head) {
  Uid id{};
  std::copy(head.begin(), head.end(), id.begin());
  std::memcpy(id.data() + 8, "QndlTkin", 8);
  return id;
}

// As a parameter TUID decays to a pointer, so the size has to be written out as 16. Copying into
// an array lets EXPECT_EQ compare the bytes instead of addresses.
Uid uidOf(const TUID cid) {
  Uid id;
  std::memcpy(id.data(), cid, 16);
  return id;
}

// Keeps the low byte of each UTF-16 unit up to the terminating zero, which is enough to compare
// plain ASCII texts.
std::string text(const char16* wide) {
  std::string narrow;
  for (; *wide != 0; ++wide) narrow += static_cast<char>(*wide);
  return narrow;
}

// Loads the shared library directly, without the framework's hosting, and goes through the module
// entry sequence anew for each test. The tests then talk to the raw factory pointer.
class Factory : public testing::Test {
 protected:
  void SetUp() override {
    // The library carries the bundle's name without its extension: X.vst3 holds
    // Contents/x86_64-linux/X.so.
    const juce::File so = tesk::test::host::bundle()
                              .getChildFile("Contents/x86_64-linux")
                              .getChildFile(tesk::test::host::bundle().getFileNameWithoutExtension() + ".so");
    // RTLD_NOW resolves the symbols at once, so a missing one fails here with a message from
    // dlerror() and not later in a call. RTLD_LOCAL keeps the bundle's symbols out of the global
    // lookup scope.
    module = dlopen(so.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using Entry = bool (*)(void*);
    // The entry point takes the handle from dlopen and has to succeed before the factory is asked
    // for.
    auto entry = reinterpret_cast<Entry>(dlsym(module, "ModuleEntry"));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry(module));
    auto get = reinterpret_cast<IPluginFactory* (*)()>(dlsym(module, "GetPluginFactory"));
    ASSERT_NE(get, nullptr);
    factory = get();
    ASSERT_NE(factory, nullptr);
  }

  // Runs even when an assertion in SetUp failed, hence the null checks. The order matters: the
  // factory is released and ModuleExit is called while the library's code is still mapped, and
  // dlclose comes last.
  void TearDown() override {
    if (factory != nullptr) factory->release();
    if (module != nullptr) {
      if (auto exit = reinterpret_cast<bool (*)()>(dlsym(module, "ModuleExit"))) exit();
      dlclose(module);
    }
  }

  // A successful queryInterface adds a reference, so the caller has to release the result. Null
  // means the factory does not offer the interface.
  template <typename Interface>
  Interface* as() {
    void* found = nullptr;
    if (factory->queryInterface(Interface::iid, &found) != kResultOk) return nullptr;
    return static_cast<Interface*>(found);
  }

  // Both pointers start as null, which tells TearDown how far SetUp got.
  void* module = nullptr;
  IPluginFactory* factory = nullptr;
};

TEST_F(Factory, Vendor) {
  PFactoryInfo info;
  ASSERT_EQ(factory->getFactoryInfo(&info), kResultOk);
  EXPECT_STREQ(info.vendor, "quondrel");
  EXPECT_STREQ(info.url, "");
  EXPECT_STREQ(info.email, "");
  EXPECT_EQ(info.flags, 16);
}

TEST_F(Factory, ThreeClasses) {
  // What the factory must report for one class. The position in the table is the class index, so
  // the order of the rows is tested too.
  struct Row {
    Uid cid;
    const char* category;
    uint32 flags;
    const char* subCategories;
  };
  const Row rows[] = {
      {uid({0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB}), "Audio Module Class", 2, "Instrument|Synth"},
      {uid({0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD}), "Component Controller Class", 2, "Instrument|Synth"},
      {uid({0xAB, 0xCD, 0xEF, 0x01, 0xC0, 0xDE, 0xF0, 0x0D}), "Plugin Compatibility Class", 0, ""},
  };
  // The two newer interfaces give further views of the same factory, and the loop checks that they
  // agree with the plain one. Each holds a reference of its own, released at the end of the test.
  auto* second = as<IPluginFactory2>();
  auto* third = as<IPluginFactory3>();
  ASSERT_NE(second, nullptr);
  ASSERT_NE(third, nullptr);
  ASSERT_EQ(factory->countClasses(), 3);
  for (int32 i = 0; i < 3; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.category);
    PClassInfo plain;
    ASSERT_EQ(factory->getClassInfo(i, &plain), kResultOk);
    EXPECT_EQ(uidOf(plain.cid), row.cid);
    EXPECT_STREQ(plain.category, row.category);
    EXPECT_STREQ(plain.name, "TESK Redorudoved");
    EXPECT_EQ(plain.cardinality, 0x7fffffff);

    PClassInfo2 info;
    ASSERT_EQ(second->getClassInfo2(i, &info), kResultOk);
    EXPECT_EQ(uidOf(info.cid), row.cid);
    EXPECT_STREQ(info.category, row.category);
    EXPECT_STREQ(info.name, "TESK Redorudoved");
    EXPECT_EQ(info.cardinality, 0x7fffffff);
    EXPECT_EQ(info.classFlags, row.flags);
    EXPECT_STREQ(info.subCategories, row.subCategories);
    EXPECT_STREQ(info.vendor, "quondrel");
    EXPECT_STREQ(info.version, "0.1.1");
    EXPECT_STREQ(info.sdkVersion, "VST 3.7.8");

    // The names and versions are UTF-16 in this structure and go through text(). The
    // sub-categories are narrow here as well, so they are compared directly.
    PClassInfoW wide;
    ASSERT_EQ(third->getClassInfoUnicode(i, &wide), kResultOk);
    EXPECT_EQ(uidOf(wide.cid), row.cid);
    EXPECT_EQ(text(wide.name), "TESK Redorudoved");
    EXPECT_EQ(text(wide.vendor), "quondrel");
    EXPECT_EQ(text(wide.version), "0.1.1");
    EXPECT_EQ(text(wide.sdkVersion), "VST 3.7.8");
    EXPECT_STREQ(wide.subCategories, row.subCategories);
  }
  // With three classes the valid indices are 0 to 2. One past the end and a negative index must
  // both be refused.
  PClassInfo2 beyond;
  EXPECT_NE(second->getClassInfo2(3, &beyond), kResultOk);
  EXPECT_NE(second->getClassInfo2(-1, &beyond), kResultOk);
  second->release();
  third->release();
}

TEST_F(Factory, CompatibilityClassListsNothingReplaced) {
  PClassInfo info;
  // Index 2 is the compatibility class in the table of ThreeClasses. Its id is taken from the
  // factory's own answer, as a host would do it.
  ASSERT_EQ(factory->getClassInfo(2, &info), kResultOk);
  void* object = nullptr;
  // The object comes back as a void pointer to the interface that was asked for, so the cast below
  // is right only for this interface id.
  ASSERT_EQ(factory->createInstance(info.cid, reinterpret_cast<FIDString>(tesk::vst3::PLUGIN_COMPATIBILITY_IID), &object),
            kResultOk);
  auto* compatibility = static_cast<tesk::vst3::IPluginCompatibility*>(object);
  MemoryStream stream;
  ASSERT_EQ(compatibility->getCompatibilityJSON(&stream), kResultOk);
  compatibility->release();
  // The stream's size sets the length of the string, so the JSON needs no terminating zero. The
  // stream holds the text itself, which is why the object can already be released.
  const std::string json(stream.getData(), static_cast<size_t>(stream.getSize()));
  const juce::var parsed = juce::JSON::parse(json);
  ASSERT_TRUE(parsed.isArray()) << json;
  ASSERT_EQ(parsed.size(), 1);
  // This is the id of the audio module class, row 0 of ThreeClasses, as 32 hex digits: the first
  // half, ABCDEF019182FAEB, matches the head bytes given there.
  EXPECT_EQ(parsed[0]["New"].toString(), "ABCDEF019182FAEB516E646C546B696E");
  ASSERT_TRUE(parsed[0]["Old"].isArray());
  EXPECT_EQ(parsed[0]["Old"].size(), 0);

  // An interface the class does not implement must give an error and leave the result pointer
  // null, so that a caller cannot use it by mistake.
  void* none = nullptr;
  EXPECT_NE(factory->createInstance(info.cid, reinterpret_cast<FIDString>(IPluginFactory_iid), &none), kResultOk);
  EXPECT_EQ(none, nullptr);
}

// A lookup through the handle covers the library and its dependencies, so null shows that neither
// exports the name.
TEST_F(Factory, ExportsOnlyTheModuleEntryPoints) {
  EXPECT_EQ(dlsym(module, "tesk_create"), nullptr);
  EXPECT_EQ(dlsym(module, "juceGetPluginFactory"), nullptr);
  EXPECT_EQ(dlsym(module, "createPluginFilter"), nullptr);
}

}  // namespace
