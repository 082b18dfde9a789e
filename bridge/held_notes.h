#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace tesk::held_notes {

// What a held note remembers of its press.
struct HeldNote {
  double key = 0.0;       // as pressed, -0 stored as 0
  double velocity = 0.0;  // clamped to 0..1
  double pitch = 0.0;     // the key used for geometry; 60 for a non-finite key
  double start = 0.0;
  std::uint32_t voice = 0;
  std::uint64_t generation = 0;
};

struct Press {
  double key;
  HeldNote payload;
};
struct ReleaseKey {
  double key;
};
struct ReleaseOrder {
  std::uint64_t order;
};
struct Clear {};
using Operation = std::variant<Press, ReleaseKey, ReleaseOrder, Clear>;

struct Pressed {};
struct Replaced {
  HeldNote old;
  std::uint64_t order;
};
struct Exhausted {};
struct Released {
  HeldNote payload;
  std::uint64_t order;
};
struct NotHeld {};
struct Cleared {
  std::vector<HeldNote> payloads;
};
using Report = std::variant<Pressed, Replaced, Exhausted, Released, NotHeld, Cleared>;

// Keys compare as numbers, except that NaN matches NaN so a NaN press can be released.
bool same_key(double a, double b);

// The notes currently down, in press order.
class HeldNotes {
 public:
  Report apply(const Operation& operation);
  bool holds(double key) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    double key;
    std::uint64_t order;
    HeldNote payload;
  };
  template <class Match>
  Report release_first(Match match);

  std::vector<Entry> entries_;
  std::uint64_t order_counter_ = 0;
};

}  // namespace tesk::held_notes
