/*
 * Checks the rules for file paths named by an instrument and how they resolve inside its folder.
 * plain_path, plain_name and plain_wav_path judge the text alone. folder_file also looks at the
 * disk, and the fixture gives it real files and links to meet. Its result is either a path or a
 * message, compared word for word.
 */
#include "instrument/library/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tesk::library {
namespace {

struct PathCase {
  std::string path;
  bool plain;
  bool wav;
};

TEST(LibraryPaths, PlainAndWavPaths) {
  // Shows the limits from both sides: four components pass and five fail, 196 + 4 = 200 characters
  // pass and 201 fail. A component may not be empty or start with a dot, which rules out "..",
  // while dots further in, as in "a..b", are fine. Only the ending of the last component decides
  // wav, so "x.wav/y" is plain but not wav.
  const PathCase cases[] = {
      {"a.wav", true, true},
      {"Kick.WAV", true, true},
      {"drums/snare.Wav", true, true},
      {"a/b/c/d.wav", true, true},
      {"a..b", true, false},
      {"x.", true, false},
      {"a_b-c.9", true, false},
      {"wav", true, false},
      {"a.wave", true, false},
      {"", false, false},
      {".wav", false, false},
      {"a/.wav", false, false},
      {"x.wav/y", true, false},
      {"/etc/x.wav", false, false},
      {"a/../b.wav", false, false},
      {"../b.wav", false, false},
      {"a//b.wav", false, false},
      {"./a.wav", false, false},
      {"a/./b.wav", false, false},
      {"a/", false, false},
      {"/a", false, false},
      {"a/b/c/d/e.wav", false, false},
      {"a b.wav", false, false},
      {"a\\b.wav", false, false},
      {"caf\xc3\xa9.wav", false, false},
      {std::string(196, 'a') + ".wav", true, true},
      {std::string(197, 'a') + ".wav", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_path(c.path), c.plain) << c.path;
    EXPECT_EQ(plain_wav_path(c.path), c.wav) << c.path;
  }
}

// A name is a single component, so the slash that a path may contain is refused here.
TEST(LibraryPaths, PlainNames) {
  EXPECT_TRUE(plain_name("a..b"));
  EXPECT_FALSE(plain_name(""));
  EXPECT_FALSE(plain_name("."));
  EXPECT_FALSE(plain_name(".."));
  EXPECT_FALSE(plain_name(".x"));
  EXPECT_FALSE(plain_name("a/b"));
}

class FolderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    root_ = std::filesystem::temp_directory_path() / ("tesk-paths-" + std::to_string(::getpid()));
    // Clears leftovers of a crashed run that had the same id; creating the links below would
    // otherwise fail because they exist.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "inst" / "real");
    std::filesystem::create_directories(root_ / "outside");
    std::ofstream(root_ / "inst" / "real" / "a.wav") << "x";
    std::ofstream(root_ / "outside" / "b.wav") << "x";
    std::filesystem::create_directory_symlink(root_ / "inst" / "real", root_ / "inst" / "linked");
    // This link leaves the instrument folder, while "linked" above stays within it; both must be
    // refused.
    std::filesystem::create_symlink(root_ / "outside" / "b.wav", root_ / "inst" / "b.wav");
    std::filesystem::create_directory_symlink(root_ / "inst", root_ / "inst-link");
  }
  // remove_all deletes the links themselves and does not follow them.
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

constexpr std::string_view kLinked =
    "is a symbolic link; files inside an instrument folder must be real files (link the whole instrument folder "
    "instead)";

TEST_F(FolderFile, ResolvesRealAndMissingFilesAndRefusesLinks) {
  EXPECT_EQ(folder_file(root_ / "inst", "real/a.wav"), root_ / "inst" / "real" / "a.wav");
  // A missing file still resolves, so opening it and reporting its absence is left to the caller.
  EXPECT_EQ(folder_file(root_ / "inst", "real/missing.wav"), root_ / "inst" / "real" / "missing.wav");
  // The folder itself may be reached through a link.
  EXPECT_EQ(folder_file(root_ / "inst-link", "real/a.wav"), root_ / "inst-link" / "real" / "a.wav");

  // A linked folder refuses even though its target lies inside the instrument folder.
  EXPECT_EQ(folder_file(root_ / "inst", "linked/a.wav").error(), kLinked);
  EXPECT_EQ(folder_file(root_ / "inst", "b.wav").error(), kLinked);
  // outside/b.wav does exist, so this refusal comes from the path rule and not from a failed
  // lookup.
  EXPECT_EQ(folder_file(root_ / "inst", "../outside/b.wav").error(), "is not " + std::string(kPathRule));
}

}  // namespace
}  // namespace tesk::library
