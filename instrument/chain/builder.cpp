/*
 * Reads JSON chain sections into blocks and parameters and turns them into one priced
 * CompiledChain. section and chain also record a FieldInfo for each chain they read, while body
 * and rack_units add only blocks; all of them pass single entries to block. The collected lists
 * grow across calls, so the order of calls is the order of the signal. A read stops at its first
 * error and returns it. finish comes last, because it moves the collected parts out of the
 * builder.
 */
#include "instrument/chain/builder.h"

#include <algorithm>

#include "dsp/fatal.h"
#include "instrument/chain/cost.h"
#include "instrument/chain/lowercase.h"
#include "instrument/chain/probe.h"
#include "instrument/compile/read.h"
#include "instrument/number_text.h"
#include "instrument/utf8.h"

namespace tesk::chain {
namespace {

constexpr std::size_t kMaxName = 48;
constexpr std::size_t kMaxDescription = 280;
constexpr std::size_t kMaxWords = 8;
constexpr std::size_t kMaxWord = 24;
constexpr std::size_t kMaxCharacterId = 64;

bool word_char(char32_t c) { return lowercase(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-'; }

// The length is checked first, so an empty or overlong word fails before any character is decoded.
// The loop then steps by each character's encoded length, not by bytes.
bool valid_word(std::string_view word) {
  const std::size_t n = utf8::count(word);
  if (n < 1 || n > kMaxWord) return false;
  for (std::size_t at = 0; at < word.size();) {
    const utf8::Scalar s = utf8::decode(word, at);
    if (!word_char(s.value)) return false;
    at += s.length;
  }
  return true;
}

// The limit counts bytes, which equals characters here because only ASCII passes. The empty test
// must stay ahead of the calls to front().
bool valid_character_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCharacterId || id.front() < 'a' || id.front() > 'z') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

// A missing key is a success with an empty optional; only a present value that is not text or is
// too long gives an error.
json::Result<std::optional<std::string>> optional_text(const json::Obj& object, std::string_view key,
                                                       std::size_t limit) {
  const auto node = object.get(key);
  if (!node) return std::nullopt;
  auto text = bounded(*node, limit);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

json::Result<std::vector<std::string>> words(const json::Obj& section) {
  std::vector<std::string> out;
  const auto node = section.get("words");
  if (!node) return out;
  auto entries = node->array();
  if (!entries) return std::unexpected(std::move(entries.error()));
  // The count is checked before any entry is read, which also keeps the linear search for
  // duplicates below to at most eight words.
  if (entries->size() > kMaxWords) {
    return std::unexpected(node->error(DefinitionError::OutOfRange, json::cat({"at most ", std::to_string(kMaxWords), " words"})));
  }
  for (const json::Owned& entry : *entries) {
    const auto word = entry.str();
    if (!word) return std::unexpected(word.error());
    if (!valid_word(*word)) {
      return std::unexpected(entry.error(DefinitionError::WrongType, "a word is 1-24 lowercase characters"));
    }
    if (std::find(out.begin(), out.end(), *word) != out.end()) {
      return std::unexpected(entry.error(DefinitionError::Duplicate, json::cat({"'", *word, "' is listed twice"})));
    }
    out.emplace_back(*word);
  }
  return out;
}

// Clears the builder's section state however the reading of a section ends.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

json::Result<std::string> bounded(json::Node node, std::size_t limit) {
  const auto text = node.str();
  if (!text) return std::unexpected(text.error());
  // The limit applies to the count from utf8::count, not to the size in bytes, so accented text is
  // not cut short.
  if (utf8::count(*text) > limit) {
    return std::unexpected(
        node.error(DefinitionError::OutOfRange, json::cat({"longer than ", std::to_string(limit), " characters"})));
  }
  return std::string(*text);
}

json::Result<Human> human(const json::Obj& section) {
  Human h;
  auto name = optional_text(section, "name", kMaxName);
  if (!name) return std::unexpected(std::move(name.error()));
  h.name = std::move(*name);
  auto description = optional_text(section, "description", kMaxDescription);
  if (!description) return std::unexpected(std::move(description.error()));
  h.description = std::move(*description);
  auto list = words(section);
  if (!list) return std::unexpected(std::move(list.error()));
  h.words = std::move(*list);
  return h;
}

json::Result<std::array<double, 2>> axes(const json::Obj& section) {
  // Each coordinate keeps its default on its own: a node with only x = 0.2 gives {0.2, 0.5}.
  std::array<double, 2> out{0.5, 0.5};
  const auto node = section.get("axes");
  if (!node) return out;
  const auto object = node->object({"x", "y"});
  if (!object) return std::unexpected(object.error());
  const std::string_view keys[] = {"x", "y"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto member = object->get(keys[i]);
    if (!member) continue;
    const auto v = compile::number_in(*member, 0, 1);
    if (!v) return std::unexpected(v.error());
    out[i] = *v;
  }
  return out;
}

Builder::Builder(std::span<const expr::Name> names, std::span<const compile::MacroSpec> macros)
    : macros_(macros.begin(), macros.end()) {
  // finish writes one default per macro into an array of kMacros entries without checking again,
  // so this limit protects that loop.
  if (macros.size() > kMacros) fatal("internal error: a chain takes at most eight macros");
  names_.push_back({"x", static_cast<std::uint8_t>(expr::kXSlot)});
  names_.push_back({"y", static_cast<std::uint8_t>(expr::kYSlot)});
  for (const expr::Name& n : names) {
    if (n.slot >= expr::kMacroSlot && n.slot < expr::kMacroSlot + kMacros) names_.push_back(n);
  }
}

// The override set by body or rack_units wins over the field's own name; without it their blocks
// would be labelled as attitude.
std::string Builder::section_label(Field field) const {
  return section_name_ ? *section_name_ : std::string(field_name(field));
}

json::Result<std::vector<json::Owned>> Builder::bus_entries(json::Node node) const {
  auto entries = node.array();
  // Blocks from earlier sections count too: with 20 held, a chain of 4 fits and one of 5 is
  // refused. If the node is no array, its error is returned unchanged.
  if (entries && blocks_.size() + entries->size() > kMaxBusBlocks) {
    return std::unexpected(node.error(DefinitionError::OutOfRange,
                                      json::cat({"a bus chain holds at most ", std::to_string(kMaxBusBlocks), " blocks"})));
  }
  return entries;
}

json::Result<void> Builder::section(Field field, json::Node node) {
  const auto object = node.object({"name", "description", "words", "character", "axes", "chain"});
  if (!object) return std::unexpected(object.error());
  auto h = human(*object);
  if (!h) return std::unexpected(std::move(h.error()));
  std::optional<std::string> character;
  if (const auto member = object->get("character")) {
    const auto id = member->str();
    if (!id || !valid_character_id(*id)) {
      return std::unexpected(member->error(DefinitionError::WrongType,
                                           "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter"));
    }
    character.emplace(*id);
  }
  const auto position = axes(*object);
  if (!position) return std::unexpected(position.error());
  const auto chain_node = object->req("chain");
  if (!chain_node) return std::unexpected(chain_node.error());
  // The chain is read only after the descriptive members have passed, so an error in those leaves
  // the builder as it was.
  return chain(field, *chain_node, std::move(*h), std::move(character), *position);
}

json::Result<void> Builder::chain(Field field, json::Node node, Human human, std::optional<std::string> character,
                                  std::array<double, 2> axes) {
  const auto entries = bus_entries(node);
  if (!entries) return std::unexpected(entries.error());
  // Serves both as the start of this field's block range and as the base for unique ids, so an id
  // may appear again in another section.
  const std::size_t first = blocks_.size();
  for (const json::Owned& entry : *entries) {
    if (auto read = block(field, entry, first); !read) return read;
  }
  // The range is half-open: a chain of 2 read after 3 blocks gives 3 to 5. An empty chain is
  // recorded too, with equal ends, so finish still produces a chain for it.
  fields_.push_back(FieldInfo{
      .description = std::move(human.description),
      .words = std::move(human.words),
      .name = std::move(human.name),
      .character = std::move(character),
      .axes = axes,
      .first_block = first,
      .end_block = blocks_.size(),
      .field = field,
  });
  return {};
}

json::Result<void> Builder::body(json::Node node) {
  const auto object = node.object({"description", "chain"});
  if (!object) return std::unexpected(object.error());
  if (const auto description = object->get("description")) {
    // The description is only checked for type and length; its text is not kept.
    if (auto text = compile::text(*description, kMaxDescription); !text) return std::unexpected(text.error());
  }
  const auto chain_node = object->req("chain");
  if (!chain_node) return std::unexpected(chain_node.error());
  const auto entries = bus_entries(*chain_node);
  if (!entries) return std::unexpected(entries.error());
  section_name_ = "body";
  // Runs on the error returns as well, so the "body" label cannot reach a section read later.
  const Finally clear{[this] { section_name_.reset(); }};
  const std::size_t base = blocks_.size();
  for (const json::Owned& entry : *entries) {
    if (auto read = block(Field::Attitude, entry, base); !read) return read;
  }
  return {};
}

json::Result<void> Builder::rack_units(json::Node node) {
  const auto entries = node.array();
  if (!entries) return std::unexpected(entries.error());
  // Only this array's own length is limited here; unlike bus_entries, blocks already held are not
  // counted.
  if (entries->size() > kMaxRackUnits) {
    return std::unexpected(node.error(DefinitionError::OutOfRange,
                                      json::cat({"a rack holds at most ", std::to_string(kMaxRackUnits), " units"})));
  }
  section_name_ = "rack";
  rack_ = true;
  // The label and the rack flag are reset together, since either one left behind would change how
  // later blocks are read.
  const Finally clear{[this] {
    section_name_.reset();
    rack_ = false;
  }};
  for (const json::Owned& entry : *entries) {
    // Base 0 makes ids unique across all blocks the builder holds, not just this rack.
    if (auto read = block(Field::Attitude, entry, 0); !read) return read;
  }
  return {};
}

json::Result<std::optional<CompiledChain>> Builder::finish(std::string_view seed_text, std::uint32_t budget,
                                                           std::string_view error_path) && {
  // A chain that was read but empty has left a FieldInfo and goes on; an empty body or rack leaves
  // nothing and gives no chain.
  if (fields_.empty() && blocks_.empty()) return std::nullopt;
  const std::vector<MacroSet> sets = macro_sets(macros_);
  if (auto probed = probe(parameters_, sets); !probed) return std::unexpected(std::move(probed.error()));
  if (auto keyed = single_track_key(blocks_, error_path); !keyed) return std::unexpected(std::move(keyed.error()));

  // Summed in 64 bits so that the surcharges cannot wrap a large 32-bit cost back under the
  // budget.
  std::uint64_t total = cost_;
  for (const ChainBlock& b : blocks_) {
    const auto* saturation = std::get_if<kinds::Saturation>(&b.kind);
    if (saturation == nullptr || saturation->oversampling != 2) continue;
    const expr::Expr& drive = parameters_[b.first_parameter].expression;
    // A constant drive is judged by its value, any other by its highest value over the macro sets.
    // The surcharge applies only strictly above kHotDriveDb, and only to saturation with
    // oversampling 2.
    const auto hottest = drive.constant_value() ? drive.constant_value() : grid_max(drive, sets);
    if (hottest && *hottest > kHotDriveDb) total += kHotSaturation;
  }
  // Rounds hundredths up to whole units: 1600 gives 16 and 1601 gives 17.
  const std::uint64_t units = (total + 99) / 100;
  if (units > budget) {
    return std::unexpected(DefinitionError(
        DefinitionError::OverBudget, std::string(error_path),
        json::cat({"bus chain cost ", std::to_string(units), " exceeds the budget of ", std::to_string(budget), " (",
                   number_text(static_cast<double>(units) * kNanosecondsPerUnit), " ns per bus-sample)"})));
  }

  // Slots beyond the document's macros stay 0, as in a MacroSet.
  std::array<double, kMacros> defaults{};
  for (std::size_t i = 0; i < macros_.size(); ++i) defaults[i] = macros_[i].default_value;
  // The moves empty the lists, so the pricing above has to come first. Narrowing units is lossless
  // because it is no larger than the 32-bit budget.
  return CompiledChain(std::move(blocks_), std::move(parameters_), std::move(fields_), defaults, chain_seed(seed_text),
                       static_cast<std::uint32_t>(units));
}

}  // namespace tesk::chain
