#pragma once

// The instrument documents that ship with the program, and the lookups that find them by id. The
// texts are constant data embedded at build time from instrument/documents/<registry>/<id>.json.
// Every lookup compares the whole id byte for byte.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "instrument/json.h"

namespace tesk::registry {

// One embedded document file: its registry folder ("builtin", "signature", "suite", "kit"), its
// id (the file name) and its bytes.
struct Embedded {
  std::string_view folder;
  std::string_view id;
  std::string_view text;
};

// Every embedded document file, ordered by folder, then id.
std::span<const Embedded> embedded();

// The registries' ids in table order.
std::span<const std::string_view> builtin_ids();
std::span<const std::string_view> signature_ids();

// The built-in document text of `id`.
std::optional<std::string_view> bundled(std::string_view id);
// The signature document text of `id` (only the four signature ids).
std::optional<std::string_view> signature(std::string_view id);

// A base id is cut to this many characters before a section name is added, so that a character
// id stays within the 64 characters of a document id.
inline constexpr std::size_t kCharacterBaseLimit = 52;

// The id of the character taken from section `field` ("attitude" or "environment") of the
// shipped document `base`: the cut base, "-" and the field.
std::string character_id(std::string_view base, std::string_view field);

// A signature id, a suite id, or the id of a character derived from one of them.
bool is_signature_id(std::string_view id);

// The character document made from `section`, the member `field` of the shipped document `base`.
// Members the section lacks are null; "axes" is copied only when the section has it.
json::Value character(std::string_view base, std::string_view field, const json::Value& section);

// The characters of the signature documents: for each in table order, its attitude, then its
// environment, when the document has that section.
std::vector<json::Value> signature_characters();

}  // namespace tesk::registry

namespace tesk::kits {

std::span<const std::string_view> ids();

// The drum kit document text of `id`.
std::optional<std::string_view> kit(std::string_view id);

}  // namespace tesk::kits

namespace tesk::suite {

// The suite ids; the position of an id in this table is its patch position.
std::span<const std::string_view> ids();

// The suite document text of `id`.
std::optional<std::string_view> suite(std::string_view id);
std::optional<std::size_t> suite_position(std::string_view id);
bool is_suite_id(std::string_view id);

// A suite macro setting (fraction 0..1) that carries an older instrument's sound onto the suite.
struct ControlSetting {
  std::string_view name;
  double value;
  bool operator==(const ControlSetting&) const = default;
};

struct Migration {
  std::string_view from;
  std::string_view to;
  std::span<const ControlSetting> controls;
};

// Where an older instrument id lives on in the suite, or nothing for any other id.
std::optional<Migration> migrate(std::string_view id);

}  // namespace tesk::suite
