#pragma once

// The rule for file names inside instrument documents: sample and impulse files are named by
// plain relative paths inside the instrument's folder, so a document can never reach outside it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tesk::library {

inline constexpr std::size_t kMaxPathBytes = 200;
inline constexpr std::size_t kMaxPathParts = 4;

// The rule as messages state it.
inline constexpr std::string_view kPathRule =
    "a relative path in the instrument's folder: plain names of a-z, A-Z, 0-9, '.', '_' and '-' (not starting "
    "with '.') joined by '/', at most 4 parts and 200 characters";

// One non-empty name of a-z, A-Z, 0-9, '.', '_' and '-' that does not start with '.'.
bool plain_name(std::string_view name);

// At most 200 bytes of 1 to 4 plain names joined by '/'.
bool plain_path(std::string_view path);

// A plain path ending in ".wav" in any case.
bool plain_wav_path(std::string_view path);

// The file a plain path names inside `folder`. Refused: a path that breaks the rule ("is not "
// and the rule) and a path through a symbolic link below the folder. A missing file is not
// refused here; the folder itself may be a link.
std::expected<std::filesystem::path, std::string> folder_file(const std::filesystem::path& folder,
                                                              std::string_view relative);

}  // namespace tesk::library
