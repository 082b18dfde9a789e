#pragma once

// The instruments a host application can play: the built-ins and up to twelve loaded custom
// definitions, one per live-plan slot. Changes are staged (compiled, given a slot and a
// generation) and then committed; a commit is refused when the set changed in between.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "instrument/chain/compiled.h"
#include "instrument/compile/instrument.h"
#include "instrument/json.h"
#include "instrument/live.h"

namespace tesk::set {

bool is_builtin(std::string_view id);
// 1 to 64 characters of a-z, 0-9, '_' and '-', starting with a letter.
bool valid_id(std::string_view id);

struct SetError {
  struct BuiltIn {
    std::string id;
  };
  struct InvalidId {
    std::string id;
  };
  struct IdMismatch {
    std::string requested;
    std::string document;
  };
  struct Definition {
    DefinitionError error;
  };
  struct Refused {
    std::string id;
    std::string_view message;
  };
  struct Full {};
  struct NotLoaded {
    std::string id;
  };
  struct Stale {
    std::string id;
  };
  struct NotFound {
    std::string id;
  };
  struct Plan {
    live::PlanError error;
  };
  std::variant<BuiltIn, InvalidId, IdMismatch, Definition, Refused, Full, NotLoaded, Stale, NotFound, Plan> error;

  std::string display() const;
};

struct Custom {
  compile::CompiledInstrument instrument;
  std::optional<std::uint64_t> slot;  // absent while parked
  std::string id;
  std::string text;
  std::uint64_t generation = 0;

  // A plan for the custom's slot and generation from a copy of its instrument.
  std::expected<live::Plan, SetError> plan(std::span<const double> host_random, double sample_rate) const;
  std::expected<live::Plan, SetError> plan_with(std::span<const double> host_random,
                                                const chain::ImpulseResolver& impulses, double sample_rate) const;
};

// A change waiting to be committed.
struct Staged : Custom {
  std::uint64_t version = 0;  // of the set when staged
  bool replaces = false;      // a custom with this id existed then
};

struct Committed {
  std::optional<std::uint64_t> slot;
  std::uint64_t generation = 0;
  std::uint32_t cost = 0;  // whole units
  bool replaces = false;
};

struct Builtin {
  std::string_view id;
  std::string_view text;
};
using Entry = std::variant<Builtin, const Custom*>;

// The slot and generation a custom played with.
struct Played {
  std::optional<std::uint64_t> slot;
  std::uint64_t generation = 0;
  bool operator==(const Played&) const = default;
};

class InstrumentSet {
 public:
  std::expected<Staged, SetError> stage(std::string_view id, std::string_view text) const;
  // Compiles without claiming a slot.
  std::expected<Staged, SetError> stage_parked(std::string_view id, std::string_view text) const;
  // Re-stages an existing custom so that it plays.
  std::expected<Staged, SetError> stage_load(std::string_view id) const;
  std::expected<Committed, SetError> commit(Staged staged);
  std::expected<Committed, SetError> put(std::string_view id, std::string_view text);
  // The slot and generation it played with; nothing when it was not loaded.
  std::expected<std::optional<Played>, SetError> park(std::string_view id);
  // What a removal would free; changes nothing.
  std::expected<Played, SetError> removal(std::string_view id) const;
  std::expected<Played, SetError> remove(std::string_view id);

  std::expected<live::Plan, SetError> plan(std::string_view id, std::span<const double> host_random,
                                           double sample_rate) const;

  std::optional<Entry> get(std::string_view id) const;
  // The built-ins in their order, then the customs in order of first commit.
  std::vector<Entry> entries() const;
  const Custom* custom(std::string_view id) const;
  std::size_t loaded_count() const;
  // The lowest slot no custom holds.
  static std::optional<std::uint64_t> free_slot(std::span<const Custom> customs);

  std::span<const Custom> customs() const { return customs_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t version() const { return version_; }

 private:
  std::expected<Staged, SetError> stage_as(std::string_view id, std::string_view text, bool load) const;
  std::vector<Custom>::iterator find(std::string_view id);
  std::vector<Custom>::const_iterator find(std::string_view id) const;

  std::vector<Custom> customs_;
  std::uint64_t generation_ = 0;
  std::uint64_t version_ = 0;
};

}  // namespace tesk::set
