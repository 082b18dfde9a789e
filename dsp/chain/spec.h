#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dsp/chain/kind.h"
#include "dsp/error.h"

namespace tesk::chain {

inline constexpr std::size_t MAX_BLOCKS = 24;
inline constexpr std::uint64_t KEY_TRACKS = 8;

// The refusals of chain preparation and of parameter setting. Carries no owned data, so the
// audio thread can return one.
struct ChainError {
  enum class Code : std::uint8_t {
    SampleRate,
    TooManyBlocks,
    BandCount,
    ValueCount,
    ValueRange,
    KeyTrackRange,
    SecondKeyTrack,
    StringLayout,
    NoSuchParameter,
    Oversampling,
    ImpulseResponse,
    ShapeOption,
    SidechainCycle,
    EngineError,
  };

  Code code = Code::SampleRate;
  std::uint64_t first = 0;   // block, track or bus, as the code says
  std::uint64_t second = 0;  // parameter or track
  std::string_view text;     // ImpulseResponse and ShapeOption
  Error engine = Error::InvalidParameter;  // EngineError

  static ChainError simple(Code code) { return make(code, 0, 0); }
  static ChainError value_count(std::uint64_t block) { return make(Code::ValueCount, block, 0); }
  static ChainError value_range(std::uint64_t block, std::uint64_t param) {
    return make(Code::ValueRange, block, param);
  }
  static ChainError key_track_range(std::uint64_t track) { return make(Code::KeyTrackRange, track, 0); }
  static ChainError with_text(Code code, std::string_view text) {
    ChainError e = make(code, 0, 0);
    e.text = text;
    return e;
  }
  static ChainError sidechain_cycle(std::uint64_t bus, std::uint64_t track) {
    return make(Code::SidechainCycle, bus, track);
  }
  static ChainError engine_error(Error error) {
    ChainError e = make(Code::EngineError, 0, 0);
    e.engine = error;
    return e;
  }

  std::string message() const;
  friend bool operator==(const ChainError&, const ChainError&) = default;

 private:
  static ChainError make(Code code, std::uint64_t first, std::uint64_t second) {
    ChainError e;
    e.code = code;
    e.first = first;
    e.second = second;
    return e;
  }
};

inline constexpr std::string_view PHASER_STAGES = "a phaser has 4, 6 or 8 stages";
inline constexpr std::string_view SPRING_COUNT = "a spring tank has 2 or 3 springs";

// Where a block came from in its document.
enum class Field : std::uint8_t { Attitude = 0, Environment = 1 };

struct BlockSpec {
  Kind kind;
  std::vector<double> values;  // one per entry of kind.params(), mix last
  Field field = Field::Attitude;

  // A block with every value at its default.
  static BlockSpec create(Kind kind, Field field);
  // Sets the first parameter of that name and scope, clamped; nothing when none matches.
  static std::optional<BlockSpec> with(BlockSpec spec, std::string_view name, std::optional<std::size_t> band,
                                       double value);
};

struct ChainSpec {
  std::vector<BlockSpec> blocks;  // signal order
  std::uint64_t seed = 0;

  // Chain parameter index of the first parameter of block n; n may equal the block count.
  std::size_t offset(std::size_t n) const;
  // Every parameter with its block position, in chain index order.
  std::vector<std::pair<std::size_t, ParamRef>> params() const;
  bool has_field(Field field) const;
  // The track of the first dynamics block keyed by a track.
  std::optional<std::uint64_t> key_track() const;
};

// The track number of a dynamics block keyed by a track.
std::optional<std::uint64_t> track_key(const Kind& kind);

// One chain parameter as prepared.
struct Address {
  double min;
  double max;
  std::uint16_t block;
  std::uint16_t param;
  bool is_mix;
};

// A batch of parameter changes small enough to pass by value on the audio thread.
struct ParamSet {
  struct Pair {
    std::uint16_t index;
    float value;
  };
  static constexpr std::size_t CAPACITY = 12;

  std::array<Pair, CAPACITY> pairs{};
  std::uint8_t count = 0;

  std::span<const Pair> iter() const;
};

// Orders buses so that every keyed bus comes after the buses its key track plays through.
// `keys` is indexed by bus number, `routes` by track number (a mask of buses).
std::expected<std::size_t, ChainError> key_order(std::span<const std::uint8_t> buses,
                                                 std::span<const std::optional<std::uint64_t>> keys,
                                                 std::span<const std::uint32_t> routes,
                                                 std::span<std::uint8_t> out);

}  // namespace tesk::chain
