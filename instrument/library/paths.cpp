/*
 * Decides whether a relative file name is plain, then finds the file it names below a folder.
 * plain_path splits the text at '/' and tests each part with plain_name; plain_wav_path adds the
 * ending, and folder_file runs the same test before it looks at the disk for symbolic links.
 */
#include "instrument/library/paths.h"

#include <system_error>

namespace tesk::library {
namespace {

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Calls `part` with each '/'-separated part in order until it returns false.
template <class F>
bool each_part(std::string_view path, F part) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    // Empty parts are passed on too: "a//b" gives "a", "" and "b", so plain_name gets to refuse
    // doubled, leading and trailing slashes.
    if (!part(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

bool plain_name(std::string_view name) {
  // The test for a leading '.' rules out "." and "..", so a path cannot climb.
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name) {
    if (!plain_char(c)) return false;
  }
  return true;
}

bool plain_path(std::string_view path) {
  if (path.size() > kMaxPathBytes) return false;
  std::size_t parts = 1;
  for (const char c : path) parts += c == '/' ? 1 : 0;
  if (parts > kMaxPathParts) return false;
  return each_part(path, plain_name);
}

bool plain_wav_path(std::string_view path) {
  // The size test keeps the subtraction below from wrapping.
  if (!plain_path(path) || path.size() < 4) return false;
  constexpr std::string_view ending = ".wav";
  const std::string_view tail = path.substr(path.size() - 4);
  for (std::size_t i = 0; i < 4; ++i) {
    if (ascii_lower(tail[i]) != ending[i]) return false;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> folder_file(const std::filesystem::path& folder,
                                                              std::string_view relative) {
  if (!plain_path(relative)) return std::unexpected("is not " + std::string(kPathRule));
  std::filesystem::path at = folder;
  bool linked = false;
  each_part(relative, [&](std::string_view part) {
    at /= std::filesystem::path(part);
    std::error_code error;
    // symlink_status looks at the link itself, where status would follow it.
    const auto status = std::filesystem::symlink_status(at, error);
    // Unreadable or missing entries are the caller's to report.
    linked = !error && std::filesystem::is_symlink(status);
    // Stopping here keeps linked true; a further part would overwrite it.
    return !linked;
  });
  if (linked) {
    return std::unexpected(
        "is a symbolic link; files inside an instrument folder must be real files (link the whole instrument folder "
        "instead)");
  }
  return at;
}

}  // namespace tesk::library
