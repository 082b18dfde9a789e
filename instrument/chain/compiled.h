#pragma once

// A validated effect chain read from documents, evaluated at control inputs and prepared into a
// running chain at a sample rate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsp/chain/chain.h"
#include "dsp/chain/kind.h"
#include "dsp/chain/spec.h"
#include "instrument/expr.h"

namespace tesk::chain {

inline constexpr std::size_t kMacros = 8;

// "attitude" or "environment".
std::string_view field_name(Field field);

// What the parameters of a compiled chain read: the macro values and one pad position per field.
struct ChainInputs {
  std::array<double, kMacros> macros{};
  std::array<std::array<double, 2>, 2> axes{};  // [field][x, y]

  bool operator==(const ChainInputs&) const = default;
};

// One named section of a chain.
struct FieldInfo {
  std::optional<std::string> description;
  std::vector<std::string> words;
  std::optional<std::string> name;
  std::optional<std::string> character;
  std::array<double, 2> axes{0.5, 0.5};
  std::size_t first_block = 0;
  std::size_t end_block = 0;
  Field field = Field::Attitude;
};

// The impulse of an impulse reverb as written: a file in the instrument's folder, or samples.
using ImpulseSource = std::variant<std::string, std::shared_ptr<const ImpulseData>>;

struct ChainBlock {
  Kind kind;  // a file impulse holds a one-sample placeholder until prepared
  std::string id;
  std::optional<ImpulseSource> impulse;
  std::string type;  // as written, so aliases stay visible
  std::size_t first_parameter = 0;
  std::size_t parameter_count = 0;
  Field field = Field::Attitude;

  // The file path of a file impulse.
  const std::string* impulse_path() const;
};

struct ChainParameter {
  Scope scope;
  std::string id;
  std::string path;  // where the value stands, or would stand, in the document
  std::string_view name;  // catalogue text
  std::string_view unit;  // catalogue text, may be empty
  expr::Expr expression;
  std::size_t index = 0;
  std::size_t block = 0;
  double min = 0.0;
  double max = 0.0;
  double smoothing = 0.0;
  Field field = Field::Attitude;

  // The value at these inputs: a faulting evaluation gives the minimum; clamped to the range.
  // Never allocates.
  double evaluate(const ChainInputs& inputs, double sample_rate) const;
  // Reads a macro, x or y.
  bool mapped() const;
};

// Loads the impulse files a chain names, for preparation.
class ImpulseResolver {
 public:
  virtual ~ImpulseResolver() = default;
  // The path exactly as written; the failure says why the file cannot be had.
  virtual std::expected<ImpulseData, std::string> load(std::string_view path) const = 0;
};

// The plug-in's resolver: it has no library folder to read from.
class NoFiles final : public ImpulseResolver {
 public:
  std::expected<ImpulseData, std::string> load(std::string_view path) const override;
};

struct PrepareError {
  struct Impulse {
    std::string path;
    std::string reason;
    bool operator==(const Impulse&) const = default;
  };
  std::variant<Impulse, ChainError> error;

  std::string display() const;
  bool operator==(const PrepareError&) const = default;
};

class CompiledChain {
 public:
  CompiledChain(std::vector<ChainBlock> blocks, std::vector<ChainParameter> parameters, std::vector<FieldInfo> fields,
                std::array<double, kMacros> macro_defaults, std::uint64_t seed, std::uint32_t cost)
      : blocks_(std::move(blocks)),
        parameters_(std::move(parameters)),
        fields_(std::move(fields)),
        macro_defaults_(macro_defaults),
        seed_(seed),
        cost_(cost) {}

  const std::vector<ChainBlock>& blocks() const { return blocks_; }
  // A parameter's position here is its number in the running chain.
  const std::vector<ChainParameter>& parameters() const { return parameters_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }
  const std::array<double, kMacros>& macro_defaults() const { return macro_defaults_; }
  std::uint64_t seed() const { return seed_; }
  std::uint32_t cost() const { return cost_; }  // budget units

  // Both pads at (0.5, 0.5) unless a section gives its own (the last section of a field wins),
  // and the macro defaults.
  ChainInputs default_inputs() const;

  std::vector<std::string_view> impulse_paths() const;
  bool has_environment() const;
  const FieldInfo* field(Field field) const;
  std::optional<std::uint64_t> key_track() const;
  const ChainParameter* parameter(std::string_view id) const;
  std::vector<double> values(double sample_rate, const ChainInputs& inputs) const;

  // Loads each file impulse once, in block order, and stops at the first that fails. Inline
  // samples are shared, not copied. A value list of the wrong length is refused.
  std::expected<ChainSpec, PrepareError> spec(std::span<const double> values, const ImpulseResolver& resolver) const;
  std::expected<std::unique_ptr<Chain>, PrepareError> prepare_values(double sample_rate, std::span<const double> values,
                                                                     const ImpulseResolver& resolver) const;
  std::expected<std::unique_ptr<Chain>, PrepareError> prepare(double sample_rate, const ChainInputs& inputs,
                                                              const ImpulseResolver& resolver) const;

 private:
  std::vector<ChainBlock> blocks_;
  std::vector<ChainParameter> parameters_;
  std::vector<FieldInfo> fields_;
  std::array<double, kMacros> macro_defaults_;
  std::uint64_t seed_;
  std::uint32_t cost_;
};

// The 64-bit FNV-1a hash of the text's bytes: the noise seed of a document's chain.
std::uint64_t chain_seed(std::string_view text);

}  // namespace tesk::chain
