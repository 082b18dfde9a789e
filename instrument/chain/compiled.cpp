/*
 * Evaluates the parameters of a validated chain at given control inputs and builds a running chain
 * from the results. prepare() calls values() and passes the list to prepare_values(), which has
 * spec() turn it into a ChainSpec and hands that to Chain::prepare. Values travel as one flat list
 * in parameter order, and a block finds its own by first_parameter and parameter_count. The
 * CompiledChain methods are const, so one compiled chain can be evaluated and prepared again at
 * other rates or inputs.
 */
#include "instrument/chain/compiled.h"

#include "dsp/fatal.h"
#include "instrument/json.h"

namespace tesk::chain {
namespace {

// The 0xFF covers eight macro slots and must grow with kMacros. Slot 5, where evaluate() puts the
// sample rate, is not added, so reading the rate alone does not make a parameter mapped.
constexpr std::uint64_t kMappedSlots =
    (std::uint64_t{0xFF} << expr::kMacroSlot) | (std::uint64_t{1} << expr::kXSlot) | (std::uint64_t{1} << expr::kYSlot);

// Row of ChainInputs::axes for a field. ChainControls::set_axes spells out the same mapping, so
// both must change together.
std::size_t field_index(Field field) { return field == Field::Environment ? 1 : 0; }

}  // namespace

std::string_view field_name(Field field) { return field == Field::Environment ? "environment" : "attitude"; }

// Null in two cases: the block has no impulse at all, or its impulse is inline samples.
const std::string* ChainBlock::impulse_path() const { return impulse ? std::get_if<std::string>(&*impulse) : nullptr; }

double ChainParameter::evaluate(const ChainInputs& inputs, double sample_rate) const {
  expr::Variables vars{};
  vars[5] = sample_rate;
  for (std::size_t i = 0; i < kMacros; ++i) vars[expr::kMacroSlot + i] = inputs.macros[i];
  const auto& axes = inputs.axes[field_index(field)];
  vars[expr::kXSlot] = axes[0];
  vars[expr::kYSlot] = axes[1];
  const auto result = expression.eval(vars);
  const double v = result ? *result : min;
  return v < min ? min : (v > max ? max : v);
}

bool ChainParameter::mapped() const { return (expression.mask() & kMappedSlots) != 0; }

std::expected<ImpulseData, std::string> NoFiles::load(std::string_view path) const {
  return std::unexpected(json::cat({"impulse file '", path, "' needs the host's library folder; this host loads none"}));
}

std::string PrepareError::display() const {
  if (const auto* impulse = std::get_if<Impulse>(&error)) return json::cat({"impulse '", impulse->path, "': ", impulse->reason});
  return std::get<ChainError>(error).message();
}

ChainInputs CompiledChain::default_inputs() const {
  ChainInputs inputs;
  inputs.axes = {{{0.5, 0.5}, {0.5, 0.5}}};
  for (const FieldInfo& f : fields_) inputs.axes[field_index(f.field)] = f.axes;
  inputs.macros = macro_defaults_;
  return inputs;
}

// The views point into strings owned by blocks_, so they must not outlive this chain. Two blocks
// naming the same file give two entries.
std::vector<std::string_view> CompiledChain::impulse_paths() const {
  std::vector<std::string_view> paths;
  for (const ChainBlock& b : blocks_) {
    if (const std::string* path = b.impulse_path()) paths.push_back(*path);
  }
  return paths;
}

bool CompiledChain::has_environment() const { return field(Field::Environment) != nullptr; }

// Gives the first section of that field, or null when the chain has none. The pointer refers into
// fields_ and lives no longer than this chain.
const FieldInfo* CompiledChain::field(Field field) const {
  for (const FieldInfo& f : fields_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// The first keyed block answers for the whole chain, which relies on the rule single_track_key()
// checks: keyed blocks share one track.
std::optional<std::uint64_t> CompiledChain::key_track() const {
  for (const ChainBlock& b : blocks_) {
    if (auto track = track_key(b.kind)) return track;
  }
  return std::nullopt;
}

const ChainParameter* CompiledChain::parameter(std::string_view id) const {
  for (const ChainParameter& p : parameters_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::vector<double> CompiledChain::values(double sample_rate, const ChainInputs& inputs) const {
  std::vector<double> out;
  out.reserve(parameters_.size());
  for (const ChainParameter& p : parameters_) out.push_back(p.evaluate(inputs, sample_rate));
  return out;
}

std::expected<ChainSpec, PrepareError> CompiledChain::spec(std::span<const double> values,
                                                           const ImpulseResolver& resolver) const {
  if (values.size() != parameters_.size()) {
    // Named after the first block whose values are not all there (the last one for a long list).
    std::size_t k = 0;
    while (k + 1 < blocks_.size() && blocks_[k].first_parameter + blocks_[k].parameter_count <= values.size()) ++k;
    // With blocks of 3, 2 and 4 parameters and 4 values, block 0 ends at 3 and fits, block 1 ends
    // at 5 and does not, so k is 1.
    return std::unexpected(PrepareError{ChainError::value_count(k)});
  }
  ChainSpec spec;
  spec.seed = seed_;
  spec.blocks.reserve(blocks_.size());
  for (const ChainBlock& b : blocks_) {
    BlockSpec block{b.kind, {}, b.field};
    if (const std::string* path = b.impulse_path()) {
      auto loaded = resolver.load(*path);
      if (!loaded) return std::unexpected(PrepareError{PrepareError::Impulse{*path, std::move(loaded.error())}});
      // Replaces the placeholder in the copy of the kind; the compiled block keeps its own and can
      // be prepared again.
      block.kind = kinds::Impulse{std::make_shared<const ImpulseData>(std::move(*loaded))};
    }
    const auto own = values.subspan(b.first_parameter, b.parameter_count);
    block.values.assign(own.begin(), own.end());
    spec.blocks.push_back(std::move(block));
  }
  return spec;
}

std::expected<std::unique_ptr<Chain>, PrepareError> CompiledChain::prepare_values(double sample_rate,
                                                                                  std::span<const double> values,
                                                                                  const ImpulseResolver& resolver) const {
  // The local variable hides the method of the same name from its declaration on, hence this->.
  auto spec = this->spec(values, resolver);
  if (!spec) return std::unexpected(std::move(spec.error()));
  auto chain = Chain::prepare(*spec, sample_rate);
  if (!chain) return std::unexpected(PrepareError{chain.error()});
  return std::make_unique<Chain>(std::move(*chain));
}

std::expected<std::unique_ptr<Chain>, PrepareError> CompiledChain::prepare(double sample_rate, const ChainInputs& inputs,
                                                                           const ImpulseResolver& resolver) const {
  return prepare_values(sample_rate, values(sample_rate, inputs), resolver);
}

std::uint64_t chain_seed(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    // Without the cast, a byte above 0x7F would be sign-extended where char is signed and would
    // change the upper bits of the hash too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace tesk::chain
