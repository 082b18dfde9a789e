// Reading one block of a chain: its type and the kind's settings, placement, id and parameters.

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <utility>

#include "instrument/chain/builder.h"
#include "instrument/chain/cost.h"
#include "instrument/compile/read.h"
#include "instrument/library/paths.h"

namespace tesk::chain {
namespace {

constexpr std::size_t kMaxId = 24;
// The refusal in samples() spells this number out in its text, so the two must change together.
constexpr std::size_t kMaxImpulseSamples = 768000;

// Ties a type name in the document to the kind it creates and the fields it may stand in. Names
// can share a kind, as "gain" and "trim" do, so code that must tell them apart has to look at the
// type text and not at the kind.
struct TypeRow {
  std::string_view type;
  KindId kind;
  bool attitude;
  bool environment;

  // The first field a type may stand in.
  Field home() const { return attitude ? Field::Attitude : Field::Environment; }
  bool allows(Field field) const { return field == Field::Attitude ? attitude : environment; }
};

// Every row allows at least one field, and home() relies on that: it answers Environment for a row
// without attitude and does not look at the other flag. The size is written out, so a new row
// needs a larger count, and a count that is too large would leave rows with an empty name at the
// end.
constexpr std::array<TypeRow, 30> kTypes = {{
    {"eq", KindId::Eq, true, false},
    {"dynamic_eq", KindId::DynamicEq, true, false},
    {"compressor", KindId::Compressor, true, false},
    {"limiter", KindId::Limiter, true, true},
    {"saturation", KindId::Saturation, true, false},
    {"tape", KindId::Tape, true, false},
    {"noise_floor", KindId::NoiseFloor, true, false},
    {"reverb", KindId::Reverb, false, true},
    {"delay", KindId::Delay, true, true},
    {"chorus", KindId::Chorus, true, false},
    {"ensemble", KindId::Chorus, true, false},
    {"width", KindId::Width, true, true},
    {"gain", KindId::Gain, true, true},
    {"trim", KindId::Gain, true, true},
    {"envelope_filter", KindId::EnvelopeFilter, true, false},
    {"rotary", KindId::Rotary, true, false},
    {"motion", KindId::Motion, true, false},
    {"drawbars", KindId::Drawbars, true, false},
    {"motor", KindId::Motor, true, false},
    {"soundboard", KindId::Soundboard, true, true},
    {"string_resonance", KindId::StringResonance, true, true},
    {"tremolo", KindId::Tremolo, true, false},
    {"transient", KindId::Transient, true, false},
    {"scanner", KindId::Scanner, true, false},
    {"plate", KindId::Plate, false, true},
    {"phaser", KindId::Phaser, true, false},
    {"flanger", KindId::Flanger, true, false},
    {"spring", KindId::Spring, true, true},
    {"amp", KindId::Amp, true, false},
    {"crush", KindId::Crush, true, false},
}};

// Built from the table at compile time, so the accepted words and the list in the error message
// follow kTypes without a second list to maintain.
constexpr auto kTypeNames = [] {
  std::array<std::string_view, kTypes.size()> names{};
  for (std::size_t i = 0; i < kTypes.size(); ++i) names[i] = kTypes[i].type;
  return names;
}();

template <class T>
using Result = json::Result<T>;

// The position of the chosen word in its list.
template <std::size_t N>
Result<std::size_t> choose(const json::Owned& node, const std::array<std::string_view, N>& words) {
  const auto word = node.choice(json::Words(words));
  if (!word) return std::unexpected(word.error());
  // The word was accepted from this same list, so the search finds it. Many callers cast the
  // position straight to an enum, so the order of such a word list must match the order of the
  // enumerators.
  return static_cast<std::size_t>(std::find(words.begin(), words.end(), *word) - words.begin());
}

// A missing key gives position 0, which makes the first word of the list the default: a saturation
// without "curve" gets "tape". Reordering a list therefore changes defaults as well as meanings.
template <std::size_t N>
Result<std::size_t> optional_choice(const json::Obj& object, std::string_view key,
                                    const std::array<std::string_view, N>& words) {
  const auto node = object.get(key);
  return node ? choose(*node, words) : Result<std::size_t>(0);
}

// The fallback is returned without being compared with lo and hi, so the caller must pass one that
// lies in the range.
Result<std::uint64_t> optional_integer(const json::Obj& object, std::string_view key, std::uint64_t lo,
                                       std::uint64_t hi, std::uint64_t fallback) {
  const auto node = object.get(key);
  return node ? node->integer(lo, hi) : Result<std::uint64_t>(fallback);
}

DefinitionError at(const json::Owned& node, std::uint8_t kind, std::string message) {
  return node.error(kind, std::move(message));
}

// Reads what a compressor or dynamic equaliser listens to. A missing key gives the default
// KeySource, the value Builder::block() compares against when it refuses keys in a rack.
Result<KeySource> key(const json::Obj& block) {
  const auto node = block.get("key");
  if (!node) return KeySource{};
  if (node->type() == json::Type::String) {
    constexpr std::array<std::string_view, 3> words = {"self", "notes", "beat"};
    const auto tag = choose(*node, words);
    if (!tag) return std::unexpected(tag.error());
    return KeySource{static_cast<KeySource::Tag>(*tag), 0};
  }
  if (node->type() == json::Type::Object) {
    const auto object = node->object({"track"});
    if (!object) return std::unexpected(object.error());
    const auto track = object->req("track");
    if (!track) return std::unexpected(track.error());
    // Tracks count from 0, so the highest one accepted is KEY_TRACKS - 1.
    const auto n = track->integer(0, KEY_TRACKS - 1);
    if (!n) return std::unexpected(n.error());
    return KeySource{KeySource::Tag::Track, *n};
  }
  return std::unexpected(
      at(*node, DefinitionError::WrongType, R"(key is "self", "notes", "beat" or {"track": n})"));
}

// Either eq or dynamic is filled, depending on the flag given to bands(). The nodes stay in step
// with them, entry n belonging to band n, because Builder::block() goes back to the nodes for the
// parameter values of each band.
struct Bands {
  std::vector<json::Owned> nodes;
  std::vector<EqBand> eq;
  std::vector<DynamicBand> dynamic;
};

Result<EqBand> eq_band(const json::Obj& band) {
  constexpr std::array<std::string_view, 6> shapes = {"highpass", "lowpass", "low_shelf", "high_shelf", "peak",
                                                      "bandpass"};
  const auto shape_node = band.req("shape");
  if (!shape_node) return std::unexpected(shape_node.error());
  const auto shape = choose(*shape_node, shapes);
  if (!shape) return std::unexpected(shape.error());
  EqBand out{static_cast<EqShape>(*shape), 12};
  const auto slope = band.get("slope");
  // Without a slope the 12 set above stays, whatever the shape. A written slope is refused for the
  // four shapes that have none, even if it says 12.
  if (!slope) return out;
  if (out.shape != EqShape::Highpass && out.shape != EqShape::Lowpass) {
    return std::unexpected(at(*slope, DefinitionError::UnknownField, "only high-pass and low-pass bands have a slope"));
  }
  const auto n = slope->integer(12, 24);
  if (!n) return std::unexpected(n.error());
  // The range check lets the numbers between the two slopes through, so 18 gets this far and is
  // refused here.
  if (*n != 12 && *n != 24) return std::unexpected(at(*slope, DefinitionError::OutOfRange, "slope is 12 or 24 (dB per octave)"));
  out.slope = static_cast<std::uint8_t>(*n);
  return out;
}

Result<DynamicBand> dynamic_band(const json::Obj& band) {
  constexpr std::array<std::string_view, 3> shapes = {"peak", "low_shelf", "high_shelf"};
  constexpr std::array<std::string_view, 2> modes = {"compress", "expand"};
  const auto shape_node = band.req("shape");
  if (!shape_node) return std::unexpected(shape_node.error());
  const auto shape = choose(*shape_node, shapes);
  if (!shape) return std::unexpected(shape.error());
  // Left out, the mode is "compress", the first word.
  const auto mode = optional_choice(band, "mode", modes);
  if (!mode) return std::unexpected(mode.error());
  return DynamicBand{static_cast<DynamicShape>(*shape), static_cast<DynamicMode>(*mode)};
}

// "bands": 1 to 8 band objects, read as equaliser or dynamic equaliser bands.
Result<Bands> bands(const json::Obj& block, bool dynamic) {
  const auto node = block.req("bands");
  if (!node) return std::unexpected(node.error());
  auto entries = node->array();
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty() || entries->size() > MAX_BANDS) {
    return std::unexpected(at(*node, DefinitionError::OutOfRange, json::cat({"1-", std::to_string(MAX_BANDS), " bands"})));
  }
  Bands out;
  for (const json::Owned& entry : *entries) {
    const auto band = entry.map();
    if (!band) return std::unexpected(band.error());
    if (dynamic) {
      const auto b = dynamic_band(*band);
      if (!b) return std::unexpected(b.error());
      out.dynamic.push_back(*b);
    } else {
      const auto b = eq_band(*band);
      if (!b) return std::unexpected(b.error());
      out.eq.push_back(*b);
    }
  }
  // Moved out last, because the loop above still reads the entries.
  out.nodes = std::move(*entries);
  return out;
}

// One channel of inline samples: 1 to 768000 numbers in -16..=16.
Result<std::vector<float>> samples(const json::Owned& node) {
  // The array reader is called here just for its error. Valid input is read from the raw value
  // instead, which avoids building a node with its path for each of up to 768000 samples.
  if (!node.value().is_array()) {
    auto mismatch = node.array();
    return std::unexpected(std::move(mismatch.error()));
  }
  const auto& values = node.value().get_ref<const json::Value::array_t&>();
  if (values.empty() || values.size() > kMaxImpulseSamples) {
    return std::unexpected(at(node, DefinitionError::OutOfRange, "1 to 768000 samples"));
  }
  std::vector<float> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const json::Value& v = values[i];
    // Anything that is not a number becomes NaN, fails the range test below and goes to the
    // element reader for its error message.
    const double x = v.is_number() ? v.get<double>() : NAN;
    // Negated so that NaN counts as outside; x < -16.0 || x > 16.0 would let it pass.
    if (!(x >= -16.0 && x <= 16.0)) {
      // The element reader words every refusal; paths are formed only for a refused element.
      const json::Owned element(v, json::element_path(node.path(), i));
      const auto checked = compile::number_in(element, -16, 16);
      if (!checked) return std::unexpected(checked.error());
    }
    out.push_back(static_cast<float>(x));
  }
  return out;
}

Result<ImpulseSource> impulse_source(const json::Owned& node) {
  const auto object = node.object({"path", "rate", "left", "right"});
  if (!object) return std::unexpected(object.error());
  if (const auto path = object->get("path")) {
    if (object->get("left") || object->get("right")) {
      return std::unexpected(at(node, DefinitionError::WrongType, "an impulse is a file path or inline samples, not both"));
    }
    const auto text = path->str();
    if (!text) return std::unexpected(text.error());
    // Just the form of the path is judged here. The file itself is first asked for when
    // CompiledChain::spec() calls the resolver, so a missing file shows up at preparation and not
    // while reading.
    if (!library::plain_wav_path(*text)) {
      return std::unexpected(
          at(*path, DefinitionError::WrongType, json::cat({"an impulse path is a .wav file as ", library::kPathRule})));
    }
    return ImpulseSource(std::string(*text));
  }
  const auto rate_node = object->req("rate");
  if (!rate_node) return std::unexpected(rate_node.error());
  const auto rate = compile::number_in(*rate_node, 8000, 384000);
  if (!rate) return std::unexpected(rate.error());
  const auto left_node = object->req("left");
  if (!left_node) return std::unexpected(left_node.error());
  auto left = samples(*left_node);
  if (!left) return std::unexpected(std::move(left.error()));
  ImpulseData data{std::move(*left), std::nullopt, *rate};
  if (const auto right_node = object->get("right")) {
    auto right = samples(*right_node);
    if (!right) return std::unexpected(std::move(right.error()));
    // Checked before the right channel is stored. Without a "right" key the field stays empty.
    if (right->size() != data.left.size()) {
      return std::unexpected(at(node, DefinitionError::OutOfRange, "left and right have different lengths"));
    }
    data.right = std::move(*right);
  }
  // Held by a shared pointer so that the block's kind and its impulse source can refer to the same
  // samples without a copy.
  return ImpulseSource(std::make_shared<const ImpulseData>(std::move(data)));
}

// What a block's extra keys settle.
struct Settings {
  Kind kind;
  // Set for impulse reverbs and empty for all other blocks.
  std::optional<ImpulseSource> impulse;
  // The document nodes of an equaliser's bands, indexed by the band number of a parameter; empty
  // for kinds without bands.
  std::vector<json::Owned> bands;
};

// Default-constructs the alternative whose position equals id. The id is known at run time but
// emplace needs its index at compile time, so the fold compares id with every index and acts on
// the one that matches: for an id of value 3, emplace<3>() alone runs. This needs the KindId
// values to follow the order of the alternatives in Kind.
template <std::size_t... I>
Kind plain_kind(KindId id, std::index_sequence<I...>) {
  Kind kind;
  ((static_cast<std::size_t>(id) == I ? (void)kind.emplace<I>() : void()), ...);
  return kind;
}

// Reads the extra keys of the block's type, in their order, and lists them as allowed.
Result<Settings> settings(const TypeRow& row, const json::Obj& block, std::vector<std::string_view>& allowed) {
  using Id = KindId;
  Settings out{plain_kind(row.kind, std::make_index_sequence<KIND_COUNT>()), std::nullopt, {}};
  // The cases add their keys to allowed, and Builder::block() checks the block against that list
  // afterwards. A key read here but not listed would be refused there, and one listed but not read
  // would be accepted without effect.
  switch (row.kind) {
    case Id::Eq: {
      allowed.push_back("bands");
      auto b = bands(block, false);
      if (!b) return std::unexpected(std::move(b.error()));
      out.kind = kinds::Eq{std::move(b->eq)};
      out.bands = std::move(b->nodes);
      break;
    }
    case Id::DynamicEq: {
      allowed.insert(allowed.end(), {"bands", "key"});
      const auto k = key(block);
      if (!k) return std::unexpected(k.error());
      auto b = bands(block, true);
      if (!b) return std::unexpected(std::move(b.error()));
      out.kind = kinds::DynamicEq{*k, std::move(b->dynamic)};
      out.bands = std::move(b->nodes);
      break;
    }
    case Id::Compressor: {
      allowed.insert(allowed.end(), {"key", "detector"});
      // Caught ahead of the general check for unknown keys so that the message can say where such
      // a compressor belongs.
      if (block.get("preset")) {
        return std::unexpected(block.error(DefinitionError::Unsupported,
                                           "a preset compressor belongs in the instrument's bus head; a chain "
                                           "compressor takes threshold_db, ratio, knee_db, attack, release ..."));
      }
      const auto detector = optional_choice(block, "detector", std::array<std::string_view, 2>{"peak", "rms"});
      if (!detector) return std::unexpected(detector.error());
      const auto k = key(block);
      if (!k) return std::unexpected(k.error());
      // Position 1 is "rms", so a compressor without a detector uses the peak one.
      out.kind = kinds::Compressor{*k, *detector == 1};
      break;
    }
    case Id::Saturation: {
      allowed.insert(allowed.end(), {"curve", "oversampling"});
      const auto curve =
          optional_choice(block, "curve", std::array<std::string_view, 3>{"tape", "tube", "transformer"});
      if (!curve) return std::unexpected(curve.error());
      const auto factor = optional_integer(block, "oversampling", 1, 4, 2);
      if (!factor) return std::unexpected(factor.error());
      // A 3 passes the range 1 to 4 and has to be refused separately. Reading the key again is
      // sound because the fallback is 2, so a 3 can only have come from a key that is present.
      if (*factor == 3) return std::unexpected(at(*block.get("oversampling"), DefinitionError::OutOfRange, "oversampling is 1, 2 or 4"));
      out.kind = kinds::Saturation{static_cast<std::uint32_t>(*factor), static_cast<SaturationCurve>(*curve)};
      break;
    }
    case Id::Reverb: {
      allowed.insert(allowed.end(), {"algorithm", "impulse"});
      const auto algorithm = optional_choice(block, "algorithm", std::array<std::string_view, 2>{"fdn", "impulse"});
      if (!algorithm) return std::unexpected(algorithm.error());
      // Keeps the plain reverb made at the top. The other algorithm changes the kind itself, from
      // Reverb to Impulse.
      if (*algorithm == 0) {
        // "impulse" is on the allowed list for both algorithms, so without this test it would be
        // accepted here and ignored.
        if (const auto impulse = block.get("impulse")) {
          return std::unexpected(at(*impulse, DefinitionError::UnknownField, R"(an impulse response needs "algorithm": "impulse")"));
        }
        break;
      }
      const auto node = block.req("impulse");
      if (!node) return std::unexpected(node.error());
      auto source = impulse_source(*node);
      if (!source) return std::unexpected(std::move(source.error()));
      if (const auto* data = std::get_if<std::shared_ptr<const ImpulseData>>(&*source)) {
        out.kind = kinds::Impulse{*data};
      } else {
        // Stands in for the file until the chain is prepared.
        out.kind = kinds::Impulse{std::make_shared<const ImpulseData>(ImpulseData{{1.0f}, std::nullopt, 48000.0})};
      }
      // Kept beside the kind because the placeholder does not show that a file is meant: spec()
      // takes the path from here to load it, and block_cost() sees from it that the flat file rate
      // applies.
      out.impulse = std::move(*source);
      break;
    }
    case Id::Chorus:
      // Both names share one kind, so the type text decides; this is the one setting that does not
      // come from a key.
      out.kind = kinds::Chorus{row.type == "ensemble"};
      break;
    case Id::EnvelopeFilter: {
      allowed.push_back("shape");
      const auto shape = optional_choice(block, "shape", std::array<std::string_view, 2>{"lowpass", "bandpass"});
      if (!shape) return std::unexpected(shape.error());
      out.kind = kinds::EnvelopeFilter{static_cast<EnvelopeShape>(*shape)};
      break;
    }
    case Id::StringResonance: {
      allowed.insert(allowed.end(), {"lowest", "highest", "step"});
      // The defaults, 28 to 75 at step 1, make exactly 48 strings, the most allowed. Raising just
      // "highest" to 76 is refused with 49, while adding a step of 2 brings it to 25.
      const auto lowest = optional_integer(block, "lowest", 21, 108, 28);
      if (!lowest) return std::unexpected(lowest.error());
      const auto highest = optional_integer(block, "highest", 21, 108, 75);
      if (!highest) return std::unexpected(highest.error());
      const auto step = optional_integer(block, "step", 1, 2, 1);
      if (!step) return std::unexpected(step.error());
      // Has to come before the string count: the numbers are unsigned, so highest - lowest in the
      // message below would wrap to a huge value.
      if (*highest < *lowest) {
        return std::unexpected(block.error(DefinitionError::OutOfRange,
                                           json::cat({"highest (", std::to_string(*highest), ") is below lowest (",
                                                      std::to_string(*lowest), ")"})));
      }
      const kinds::StringResonance k{static_cast<std::uint8_t>(*lowest), static_cast<std::uint8_t>(*highest),
                                     static_cast<std::uint8_t>(*step)};
      // Keys, order and step have passed by now, so an empty result can only mean too many
      // strings. The full range 21 to 108 makes 88 at step 1 and is refused, but 44 at step 2 and
      // fits.
      if (!resonance_strings(k.lowest, k.highest, k.step)) {
        return std::unexpected(block.error(
            DefinitionError::OutOfRange,
            json::cat({"a string resonance holds at most 48 strings: keys ", std::to_string(*lowest), "..=",
                       std::to_string(*highest), " every ", std::to_string(*step), " make ",
                       std::to_string((*highest - *lowest) / *step + 1)})));
      }
      out.kind = k;
      break;
    }
    case Id::Phaser: {
      allowed.push_back("stages");
      const auto stages = optional_integer(block, "stages", 4, 8, 4);
      if (!stages) return std::unexpected(stages.error());
      // Refuses 5 and 7. The fallback of 4 is even, so an odd count means the key is present and
      // can be read again for the error.
      if (*stages % 2 != 0) return std::unexpected(at(*block.get("stages"), DefinitionError::OutOfRange, "a phaser has 4, 6 or 8 stages"));
      out.kind = kinds::Phaser{static_cast<std::uint8_t>(*stages)};
      break;
    }
    case Id::Flanger: {
      allowed.push_back("through_zero");
      bool through_zero = false;
      if (const auto node = block.get("through_zero")) {
        const auto b = node->boolean();
        if (!b) return std::unexpected(b.error());
        through_zero = *b;
      }
      out.kind = kinds::Flanger{through_zero};
      break;
    }
    case Id::Spring: {
      allowed.push_back("springs");
      const auto springs = optional_integer(block, "springs", 2, 3, 2);
      if (!springs) return std::unexpected(springs.error());
      out.kind = kinds::Spring{static_cast<std::uint8_t>(*springs)};
      break;
    }
    case Id::Amp: {
      allowed.push_back("cabinet");
      const auto cabinet =
          optional_choice(block, "cabinet", std::array<std::string_view, 4>{"combo", "suitcase", "bass", "none"});
      if (!cabinet) return std::unexpected(cabinet.error());
      out.kind = kinds::Amp{static_cast<Cabinet>(*cabinet)};
      break;
    }
    case Id::Crush: {
      allowed.push_back("filter");
      const auto filter = optional_choice(block, "filter", std::array<std::string_view, 2>{"none", "sampler"});
      if (!filter) return std::unexpected(filter.error());
      // Position 1 is "sampler"; without the key there is no filter.
      out.kind = kinds::Crush{*filter == 1};
      break;
    }
    // Kinds without extra keys keep their default-constructed form. A new kind with settings also
    // ends up here, without a compile error, until it gets a case of its own.
    default:
      break;
  }
  return out;
}

}  // namespace

// Reads one block and appends it with its parameters. blocks_, parameters_ and cost_ are touched
// at the very end, after the last check, so a refused block leaves all three as they were. Ids
// have to be unique among the blocks from position base on.
json::Result<void> Builder::block(Field field, json::Node node, std::size_t base) {
  // Read first without a list of allowed keys, because that list depends on the type and is
  // complete only after the settings and parameters are known.
  const auto object = node.map();
  if (!object) return std::unexpected(object.error());
  const auto type_node = object->req("type");
  if (!type_node) return std::unexpected(type_node.error());
  const auto type = type_node->choice(json::Words(kTypeNames));
  if (!type) {
    return std::unexpected(
        compile::unsupported_choice(type.error(), json::cat({"chain blocks: ", json::joined(json::Words(kTypeNames))})));
  }
  // The type was accepted from kTypeNames, which mirrors this table, so a row is found. The
  // reference stays valid because the table is a constant.
  const TypeRow& row = *std::find_if(kTypes.begin(), kTypes.end(), [&](const TypeRow& r) { return r.type == *type; });

  std::vector<std::string_view> allowed = {"type", "id"};
  auto read = settings(row, *object, allowed);
  if (!read) return std::unexpected(std::move(read.error()));
  Settings& s = *read;

  if (rack_) {
    const auto* compressor = std::get_if<kinds::Compressor>(&s.kind);
    const auto* dynamic = std::get_if<kinds::DynamicEq>(&s.kind);
    // Any key that differs from the default source is refused, whether it names the notes, the
    // beat or a track.
    if ((compressor && compressor->key != KeySource{}) || (dynamic && dynamic->key != KeySource{})) {
      return std::unexpected(
          object->error(DefinitionError::Unsupported, "a rack unit listens only to its own input (no key)"));
    }
    if (s.impulse) {
      return std::unexpected(
          object->error(DefinitionError::Unsupported, "a rack's reverb is the algorithmic one (no impulse files)"));
    }
    // A rack ignores the field passed in and uses the first one the type allows: a reverb goes to
    // the environment, and a limiter, which may stand in both, to the attitude. The placement test
    // below therefore passes for rack units.
    field = row.home();
  }
  if (!row.allows(field)) {
    const Field home = row.home();
    return std::unexpected(type_node->error(
        DefinitionError::Unsupported,
        json::cat({row.type, " belongs in the ", field_name(home), " (",
                   home == Field::Attitude ? "how it is treated" : "where it lives", "), not the ", field_name(field)})));
  }

  // Looks just at the blocks from base on, so an id used before that point may be used again. The
  // std::min keeps the start iterator inside the vector if base lies beyond its end.
  const auto taken = [&](std::string_view id) {
    return std::any_of(blocks_.begin() + static_cast<std::ptrdiff_t>(std::min(base, blocks_.size())), blocks_.end(),
                       [&](const ChainBlock& b) { return b.id == id; });
  };
  std::string id;
  if (const auto id_node = object->get("id")) {
    auto given = compile::ident(*id_node, "block id", kMaxId);
    if (!given) return std::unexpected(std::move(given.error()));
    if (taken(*given)) {
      return std::unexpected(id_node->error(DefinitionError::Duplicate,
                                            json::cat({"block id '", *given, "' is used twice in the ", field_name(field)})));
    }
    id = std::move(*given);
  } else {
    id = std::string(row.type);
    // A second unnamed "eq" becomes "eq_2" and a third "eq_3". Names given in the document count
    // as taken too, so if "eq_2" was written by hand the counter moves on to 3.
    for (unsigned n = 2; taken(id); ++n) id = json::cat({row.type, "_", std::to_string(n)});
  }

  // Asked of the finished kind, after settings() has put the bands in, because the band numbers in
  // these entries index s.bands below.
  const std::vector<ParamRef> refs = s.kind.params();
  for (const ParamRef& r : refs) {
    // Band parameters are written inside their band object, so their names are not accepted on the
    // block itself.
    if (!r.scope.band) allowed.push_back(r.param.name);
  }
  // The allowed list is complete at this point, with type, id, the settings of the kind and its
  // parameter names, so a misspelt key is refused here instead of silently leaving a default in
  // place.
  if (const auto checked = node.object(json::Words(allowed)); !checked) return std::unexpected(checked.error());

  const std::string label = section_label(field);
  std::vector<ChainParameter> params;
  params.reserve(refs.size());
  for (const ParamRef& r : refs) {
    const std::string_view name = r.param.name;
    std::optional<json::Obj> band_object;
    std::string pid;
    if (r.scope.band) {
      const std::string n = std::to_string(*r.scope.band);
      // Dereferenced without a test because bands() has already mapped this same node and refused
      // the block if that failed.
      band_object.emplace(*s.bands[*r.scope.band].map());
      // Band numbers count from 0, so the first band of a block "eq" has ids of the form
      // label.eq.bands.0.name. CompiledChain::parameter() looks parameters up by this text, which
      // makes its form part of the interface.
      pid = json::cat({label, ".", id, ".bands.", n, ".", name});
    } else {
      pid = json::cat({label, ".", id, ".", name});
    }
    const json::Obj& owner = band_object ? *band_object : *object;
    // Stands when the document does not give the value. A written value is read against the
    // parameter's range, and the default is taken as it is.
    auto expression = expr::Expr::constant(r.param.default_value);
    if (const auto value = owner.get(name)) {
      auto read_value = this->expression(*value, r.param.min, r.param.max);
      if (!read_value) return std::unexpected(std::move(read_value.error()));
      expression = std::move(*read_value);
    }
    // The parameters of this block are still in the local list, so the index adds both sizes: with
    // 10 stored and 2 collected, the next one is number 12. The block number is right because
    // blocks_ has not grown yet. Both numbers must match the final positions, since ChainControls
    // uses them to index its vectors and the blocks.
    params.push_back(ChainParameter{
        .scope = r.scope,
        .id = std::move(pid),
        .path = owner.member_path(name),
        .name = name,
        .unit = r.param.unit,
        .expression = std::move(expression),
        .index = parameters_.size() + params.size(),
        .block = blocks_.size(),
        .min = r.param.min,
        .max = r.param.max,
        .smoothing = r.param.smoothing,
        .field = field,
    });
  }

  // Has to run before the kind and the impulse are moved into the block below.
  cost_ += block_cost(s.kind, s.impulse ? &*s.impulse : nullptr);
  // Taken before the append, when the size is still the position of this block's first parameter.
  // CompiledChain::spec() cuts the value list with this pair, so a block's parameters must stay
  // contiguous.
  const std::size_t first = parameters_.size();
  const std::size_t count = params.size();
  std::move(params.begin(), params.end(), std::back_inserter(parameters_));
  blocks_.push_back(ChainBlock{
      .kind = std::move(s.kind),
      .id = std::move(id),
      .impulse = std::move(s.impulse),
      .type = std::string(row.type),
      .first_parameter = first,
      .parameter_count = count,
      .field = field,
  });
  return {};
}

}  // namespace tesk::chain
