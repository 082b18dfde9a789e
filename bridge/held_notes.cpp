/*
 * Keeps the list of notes that are down: each operation passes through apply, which changes the
 * list and reports what happened, along with the payload a caller needs to act on the old note.
 */
#include "bridge/held_notes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tesk::held_notes {

bool same_key(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

namespace {

// Merges the lambdas below into one visitor for std::visit, which picks by operation type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

template <class Match>
Report HeldNotes::release_first(Match match) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), match);
  if (it == entries_.end()) return NotHeld{};
  // Copied out first, since the erase invalidates the iterator.
  Released released{it->payload, it->order};
  entries_.erase(it);
  return released;
}

Report HeldNotes::apply(const Operation& operation) {
  return std::visit(
      Overload{
          [&](const Press& p) -> Report {
            for (Entry& e : entries_)
              if (same_key(e.key, p.key)) {
                Replaced replaced{e.payload, e.order};
                // A repeated press keeps the entry's place and order number and uses no new one.
                e.payload = p.payload;
                return replaced;
              }
            // Checked after the replacement loop, so a held key can be pressed again even with the
            // counter used up.
            if (order_counter_ == std::numeric_limits<std::uint64_t>::max()) return Exhausted{};
            order_counter_ += 1;
            entries_.push_back(Entry{p.key, order_counter_, p.payload});
            return Pressed{};
          },
          [&](const ReleaseKey& r) -> Report {
            return release_first([&](const Entry& e) { return same_key(e.key, r.key); });
          },
          [&](const ReleaseOrder& r) -> Report {
            return release_first([&](const Entry& e) { return e.order == r.order; });
          },
          [&](const Clear&) -> Report {
            Cleared cleared;
            cleared.payloads.reserve(entries_.size());
            for (const Entry& e : entries_) cleared.payloads.push_back(e.payload);
            // order_counter_ runs on, so later entries do not repeat an old order number.
            entries_.clear();
            return cleared;
          },
      },
      operation);
}

bool HeldNotes::holds(double key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return same_key(e.key, key); });
}

}  // namespace tesk::held_notes
