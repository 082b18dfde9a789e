/*
 * Keeps the list of custom instruments and changes definitions in two steps: a const staging call
 * compiles and checks, then commit stores the result only if the set has not changed in between.
 * The version counter moves on each commit, removal and effective park and is what makes a staged
 * change stale, while the generation counter moves only with a commit. A custom that holds a slot
 * is loaded and can be planned; one without a slot is parked but keeps its definition. Built-ins
 * come from the registry and are only listed beside the customs, never stored among them by the
 * text staging path.
 */
#include "instrument/instrument_set.h"

#include <algorithm>

#include "instrument/compile/compile.h"
#include "instrument/registry.h"

namespace tesk::set {

namespace {

// The message for an invalid id writes this limit out by hand, so the two must change together.
constexpr std::size_t MAX_ID = 64;

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_builtin(std::string_view id) { return registry::bundled(id).has_value(); }

bool valid_id(std::string_view id) {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (id.empty() || id.size() > MAX_ID || !lower(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return lower(c) || digit(c) || c == '_' || c == '-'; });
}

std::string SetError::display() const {
  // One overload for each kind of error; std::visit does not compile if a kind is left without
  // one.
  struct Visitor {
    std::string operator()(const BuiltIn& e) const {
      return json::cat(
          {"'", e.id, "' is a built-in instrument; built-ins cannot be replaced or removed (choose another id)"});
    }
    std::string operator()(const InvalidId& e) const {
      return json::cat({"'", e.id,
                        "' is not a valid instrument id: use 1-64 characters of a-z, 0-9, _ and -, starting with a "
                        "letter"});
    }
    std::string operator()(const IdMismatch& e) const {
      return json::cat({"the definition's id is '", e.document, "', not '", e.requested, "'"});
    }
    std::string operator()(const Definition& e) const { return e.error.display(); }
    std::string operator()(const Refused& e) const { return json::cat({"'", e.id, "': ", e.message}); }
    std::string operator()(const Full&) const {
      return json::cat({std::to_string(live::SLOTS), " instruments are already playing at once; stop using one first"});
    }
    std::string operator()(const NotLoaded& e) const { return json::cat({"'", e.id, "' is not loaded"}); }
    std::string operator()(const Stale& e) const {
      return json::cat({"the instrument set changed after '", e.id, "' was staged; stage it again"});
    }
    std::string operator()(const NotFound& e) const {
      return json::cat({"no custom instrument has the id '", e.id, "'"});
    }
    std::string operator()(const Plan& e) const { return e.error.display(); }
  };
  return std::visit(Visitor{}, error);
}

std::expected<live::Plan, SetError> Custom::plan(std::span<const double> host_random, double sample_rate) const {
  // One shared resolver, built on the first call, serves callers that supply none of their own.
  static const chain::NoFiles no_files;
  return plan_with(host_random, no_files, sample_rate);
}

std::expected<live::Plan, SetError> Custom::plan_with(std::span<const double> host_random,
                                                      const chain::ImpulseResolver& impulses,
                                                      double sample_rate) const {
  // A parked instrument has no slot to plan for, and the slot is dereferenced just below.
  if (!slot.has_value()) return std::unexpected(SetError{SetError::NotLoaded{id}});
  auto plan = live::Plan::with_chain(*slot, generation, instrument, sample_rate, host_random, std::nullopt, impulses);
  if (!plan) return std::unexpected(SetError{SetError::Plan{std::move(plan.error())}});
  return std::move(*plan);
}

// Returns end() when the id is absent. At most one entry matches, since commit replaces an entry
// with the same id instead of adding a second.
std::vector<Custom>::iterator InstrumentSet::find(std::string_view id) {
  return std::find_if(customs_.begin(), customs_.end(), [id](const Custom& c) { return c.id == id; });
}

std::vector<Custom>::const_iterator InstrumentSet::find(std::string_view id) const {
  return std::find_if(customs_.begin(), customs_.end(), [id](const Custom& c) { return c.id == id; });
}

// Picks the lowest unused slot: with 0 and 2 taken it gives 1. An empty slot never equals a
// number, so parked instruments take up none.
std::optional<std::uint64_t> InstrumentSet::free_slot(std::span<const Custom> customs) {
  for (std::uint64_t s = 0; s < live::SLOTS; ++s) {
    if (std::none_of(customs.begin(), customs.end(), [s](const Custom& c) { return c.slot == s; })) return s;
  }
  return std::nullopt;
}

// Changes nothing in the set; the result takes effect only through commit. The id is checked
// before the text is compiled, so a bad id is reported even when the text is broken too.
std::expected<Staged, SetError> InstrumentSet::stage_as(std::string_view id, std::string_view text, bool load) const {
  if (is_builtin(id)) return std::unexpected(SetError{SetError::BuiltIn{std::string(id)}});
  if (!valid_id(id)) return std::unexpected(SetError{SetError::InvalidId{std::string(id)}});
  auto compiled = compile::compile(text);
  if (!compiled) return std::unexpected(SetError{SetError::Definition{std::move(compiled.error())}});
  // The definition carries its own id, and it must match the one it will be stored and looked up
  // under.
  if (compiled->metadata.id != id)
    return std::unexpected(SetError{SetError::IdMismatch{std::string(id), compiled->metadata.id}});
  if (compile::family(compiled->plan) == compile::Family::Tonewheel && compiled->bus.cabinet.has_value())
    return std::unexpected(SetError{SetError::Refused{std::string(id), live::CABINET_REFUSAL}});

  const auto existing = find(id);
  const bool exists = existing != customs_.end();
  std::optional<std::uint64_t> slot;
  // A loaded instrument keeps its slot even when load is false, so staging it as parked does not
  // unload it. A parked one stays parked unless load is set, and a new one without load starts
  // with no slot.
  if (exists && (existing->slot.has_value() || !load)) {
    slot = existing->slot;
  } else if (load) {
    slot = free_slot(customs_);
    // Full arises only when a fresh slot is needed; replacing a loaded instrument works even with
    // every slot taken.
    if (!slot) return std::unexpected(SetError{SetError::Full{}});
  }
  Staged staged;
  staged.instrument = std::move(*compiled);
  staged.slot = slot;
  staged.id = std::string(id);
  staged.text = std::string(text);
  // Provisional: two changes staged from the same state carry the same number, and the version
  // check lets only the first of them commit.
  staged.generation = generation_ + 1;
  staged.version = version_;
  staged.replaces = exists;
  return staged;
}

std::expected<Staged, SetError> InstrumentSet::stage(std::string_view id, std::string_view text) const {
  return stage_as(id, text, true);
}

std::expected<Staged, SetError> InstrumentSet::stage_parked(std::string_view id, std::string_view text) const {
  return stage_as(id, text, false);
}

// Loads from the stored definition without compiling it again. An instrument that is already
// loaded keeps its slot but still gets a new generation.
std::expected<Staged, SetError> InstrumentSet::stage_load(std::string_view id) const {
  const auto existing = find(id);
  if (existing == customs_.end()) return std::unexpected(SetError{SetError::NotFound{std::string(id)}});
  std::optional<std::uint64_t> slot = existing->slot;
  if (!slot) {
    slot = free_slot(customs_);
    if (!slot) return std::unexpected(SetError{SetError::Full{}});
  }
  Staged staged;
  // Copies the whole stored entry first; the slot and generation set below then replace the old
  // ones, so the order matters.
  static_cast<Custom&>(staged) = *existing;
  staged.slot = slot;
  staged.generation = generation_ + 1;
  staged.version = version_;
  staged.replaces = true;
  return staged;
}

std::expected<Committed, SetError> InstrumentSet::commit(Staged staged) {
  // Any change since staging counts, even to another id, because the chosen slot may have been
  // taken. Two new instruments staged together can both pick slot 1; the second must be staged
  // again.
  if (staged.version != version_) return std::unexpected(SetError{SetError::Stale{std::move(staged.id)}});
  generation_ = staged.generation;
  ++version_;
  // Taken before the moves below, which empty the staged value.
  Committed summary{staged.slot, staged.generation, staged.instrument.cost, staged.replaces};
  const auto existing = find(staged.id);
  if (existing != customs_.end()) {
    *existing = std::move(static_cast<Custom&>(staged));
  } else {
    customs_.push_back(std::move(static_cast<Custom&>(staged)));
  }
  return summary;
}

// Stages and commits in one call, so with no change in between the version check passes.
std::expected<Committed, SetError> InstrumentSet::put(std::string_view id, std::string_view text) {
  auto staged = stage(id, text);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return commit(std::move(*staged));
}

std::expected<std::optional<Played>, SetError> InstrumentSet::park(std::string_view id) {
  if (is_builtin(id)) return std::unexpected(SetError{SetError::BuiltIn{std::string(id)}});
  const auto existing = find(id);
  if (existing == customs_.end()) return std::unexpected(SetError{SetError::NotFound{std::string(id)}});
  // Already parked: success with an empty result, and staged changes stay valid because the
  // version does not move.
  if (!existing->slot) return std::optional<Played>{};
  // Copied before the reset, so the caller still learns which slot and generation were in use.
  const Played played{existing->slot, existing->generation};
  existing->slot.reset();
  // Freeing a slot makes earlier staged changes stale, as they were worked out while it was still
  // taken.
  ++version_;
  return played;
}

// Reports what remove would return without removing anything. The slot in the result is empty for
// a parked instrument.
std::expected<Played, SetError> InstrumentSet::removal(std::string_view id) const {
  if (is_builtin(id)) return std::unexpected(SetError{SetError::BuiltIn{std::string(id)}});
  const auto existing = find(id);
  if (existing == customs_.end()) return std::unexpected(SetError{SetError::NotFound{std::string(id)}});
  return Played{existing->slot, existing->generation};
}

std::expected<Played, SetError> InstrumentSet::remove(std::string_view id) {
  auto result = removal(id);
  if (!result) return result;
  // The check above proved that the id is present, so this is never end(), which erase must not be
  // given.
  customs_.erase(find(id));
  ++version_;
  return result;
}

std::expected<live::Plan, SetError> InstrumentSet::plan(std::string_view id, std::span<const double> host_random,
                                                        double sample_rate) const {
  if (is_builtin(id)) return std::unexpected(SetError{SetError::BuiltIn{std::string(id)}});
  const Custom* found = custom(id);
  if (found == nullptr) return std::unexpected(SetError{SetError::NotFound{std::string(id)}});
  return found->plan(host_random, sample_rate);
}

std::optional<Entry> InstrumentSet::get(std::string_view id) const {
  // Built-ins are searched first, so they win over a custom with the same id.
  for (std::string_view builtin : registry::builtin_ids()) {
    if (builtin == id) return Entry{Builtin{builtin, *registry::bundled(builtin)}};
  }
  // The entry points into the custom list, so it must not be kept across a commit or a removal,
  // which can move or destroy the elements.
  if (const Custom* found = custom(id)) return Entry{found};
  return std::nullopt;
}

// Built-ins come first, then customs in the order they were first added; replacing one keeps its
// place. The custom entries are pointers with the same lifetime limit as in get.
std::vector<Entry> InstrumentSet::entries() const {
  std::vector<Entry> all;
  all.reserve(registry::builtin_ids().size() + customs_.size());
  for (std::string_view id : registry::builtin_ids()) all.emplace_back(Builtin{id, *registry::bundled(id)});
  for (const Custom& c : customs_) all.emplace_back(&c);
  return all;
}

// Null means that no custom has this id, and built-in ids are not looked up here.
const Custom* InstrumentSet::custom(std::string_view id) const {
  const auto existing = find(id);
  return existing == customs_.end() ? nullptr : &*existing;
}

std::size_t InstrumentSet::loaded_count() const {
  return static_cast<std::size_t>(
      std::count_if(customs_.begin(), customs_.end(), [](const Custom& c) { return c.slot.has_value(); }));
}

}  // namespace tesk::set
