/*
 * Holds the catalogue of parameter templates for all block kinds and answers questions about a
 * kind from it. At compile time `build_info` turns row sizes into positions in one flat table, and
 * a static assertion checks those positions against the table. At run time a `Kind` passes its
 * variant index to `info`, and its member functions combine the positions found there with the
 * number of bands to count or list parameters. The table, the rows and `KindId` must therefore
 * keep the same order. Everything at file level is constant, so lookups share no mutable state.
 */
#include "dsp/chain/kind.h"

#include <array>

#include "dsp/fatal.h"

namespace tesk::chain {
namespace {

// The q at which a second-order low-pass or high-pass is maximally flat; it serves as the default
// q of an eq band.
constexpr double SQRT_HALF = 0.7071067811865476;

// name, unit, min, max, default, smoothing (s)
constexpr std::array<Param, TEMPLATE_COUNT> TEMPLATES = {{
    // shared mix of eq and dynamic_eq
    {"mix", "", 0, 1, 1, 0.03},
    // eq, per band
    {"frequency", "Hz", 20, 20000, 1000, 0.03},
    {"q", "", 0.1, 18, SQRT_HALF, 0.03},
    {"gain_db", "dB", -24, 24, 0, 0.03},
    // dynamic_eq, block
    {"knee_db", "dB", 0, 24, 6, 0.02},
    {"key_highpass", "Hz", 0, 12000, 0, 0.03},
    {"key_lowpass", "Hz", 500, 20000, 20000, 0.03},
    {"key_decay", "s", 0.005, 2, 0.12, 0.02},
    {"key_gain_db", "dB", -24, 24, 0, 0.02},
    // dynamic_eq, per band
    {"frequency", "Hz", 20, 20000, 2000, 0.03},
    {"q", "", 0.1, 18, 1, 0.03},
    {"threshold_db", "dB", -80, 0, -30, 0.02},
    {"ratio", ":1", 1, 20, 2, 0.02},
    {"attack", "s", 0.0005, 0.5, 0.01, 0.02},
    {"release", "s", 0.01, 3, 0.15, 0.02},
    {"range_db", "dB", 0, 24, 6, 0.02},
    {"gain_db", "dB", -24, 24, 0, 0.03},
    // compressor
    {"threshold_db", "dB", -60, 0, -18, 0.02},
    {"ratio", ":1", 1, 30, 3, 0.02},
    {"knee_db", "dB", 0, 24, 6, 0.02},
    {"attack", "s", 0.0001, 0.5, 0.01, 0.02},
    {"release", "s", 0.005, 3, 0.15, 0.02},
    {"makeup_db", "dB", -12, 24, 0, 0.02},
    {"range_db", "dB", 0, 60, 60, 0.02},
    {"key_highpass", "Hz", 0, 12000, 0, 0.03},
    {"key_lowpass", "Hz", 500, 20000, 20000, 0.03},
    {"key_decay", "s", 0.005, 2, 0.12, 0.02},
    {"key_gain_db", "dB", -24, 24, 0, 0.02},
    {"mix", "", 0, 1, 1, 0.03},
    // limiter
    {"ceiling_db", "dBTP", -24, 0, -1, 0.02},
    {"release", "s", 0.005, 1, 0.08, 0.02},
    {"push_db", "dB", 0, 24, 0, 0.02},
    {"mix", "", 0, 1, 1, 0.03},
    // saturation
    {"drive_db", "dB", 0, 36, 6, 0.03},
    {"bias", "", -1, 1, 0, 0.03},
    {"tone", "Hz", 1000, 20000, 20000, 0.03},
    {"output_db", "dB", -24, 12, 0, 0.02},
    {"mix", "", 0, 1, 1, 0.03},
    // tape
    {"wow", "%", 0, 2, 0.08, 0.05},
    {"wow_rate", "Hz", 0.1, 4, 0.55, 0.05},
    {"flutter", "%", 0, 0.5, 0.03, 0.05},
    {"flutter_rate", "Hz", 2, 25, 7, 0.05},
    {"drift", "", 0, 1, 0.3, 0.05},
    {"bump_db", "dB", 0, 6, 1.5, 0.03},
    {"bump_hz", "Hz", 30, 200, 85, 0.03},
    {"hf_loss", "Hz", 1500, 22000, 16000, 0.03},
    {"hiss_db", "dBFS", -120, -40, -96, 0.03},
    {"age", "", 0, 1, 0, 0.05},
    {"saturation_db", "dBFS", -30, 30, 30, 0.03},
    {"mix", "", 0, 1, 1, 0.03},
    // noise_floor
    {"hiss_db", "dBFS", -120, -30, -120, 0.03},
    {"hiss_tone", "Hz", 500, 20000, 8000, 0.03},
    {"hum_db", "dBFS", -120, -30, -120, 0.03},
    {"hum_hz", "Hz", 45, 65, 60, 0.1},
    {"hum_harmonics", "", 0, 1, 0.3, 0.03},
    {"crackle", "/s", 0, 60, 0, 0.05},
    {"crackle_db", "dBFS", -60, -6, -30, 0.03},
    {"rumble_db", "dBFS", -120, -30, -120, 0.03},
    {"follow", "", 0, 1, 1, 0.05},
    {"mix", "", 0, 1, 1, 0.03},
    // reverb
    {"size", "", 0, 1, 0.5, 0.3},
    {"decay", "s", 0.1, 20, 1.8, 0.05},
    {"predelay", "s", 0, 0.3, 0.02, 0.1},
    {"damping", "", 0, 1, 0.4, 0.05},
    {"damping_hz", "Hz", 500, 16000, 4500, 0.05},
    {"diffusion", "", 0, 1, 0.7, 0.05},
    {"modulation", "", 0, 1, 0.3, 0.05},
    {"width", "", 0, 1, 1, 0.03},
    {"early", "", 0, 1, 0.3, 0.03},
    {"low_cut", "Hz", 20, 1000, 80, 0.03},
    {"high_cut", "Hz", 1000, 20000, 12000, 0.03},
    {"mono_below", "Hz", 20, 1000, 20, 0.03},
    {"bass_ratio", "", 0.5, 2, 1, 0.05},
    {"mix", "", 0, 1, 0.25, 0.03},
    // impulse
    {"predelay", "s", 0, 0.3, 0, 0.1},
    {"gain_db", "dB", -24, 24, 0, 0.02},
    {"low_cut", "Hz", 20, 1000, 20, 0.03},
    {"high_cut", "Hz", 1000, 20000, 20000, 0.03},
    {"width", "", 0, 1, 1, 0.03},
    {"mix", "", 0, 1, 0.25, 0.03},
    // delay
    {"time", "s", 0.01, 2, 0.375, 0.25},
    {"feedback", "", 0, 0.95, 0.35, 0.03},
    {"tone", "Hz", 500, 20000, 4500, 0.03},
    {"low_cut", "Hz", 20, 1000, 120, 0.03},
    {"wobble", "", 0, 1, 0.2, 0.05},
    {"spread", "", 0, 1, 0.2, 0.05},
    {"drive", "", 0, 1, 0.2, 0.03},
    {"mix", "", 0, 1, 0.25, 0.03},
    // chorus
    {"rate", "Hz", 0.05, 8, 0.6, 0.05},
    {"depth", "ms", 0, 10, 2.5, 0.05},
    {"delay", "ms", 1, 30, 8, 0.2},
    {"spread", "", 0, 1, 1, 0.05},
    {"feedback", "", -0.6, 0.6, 0, 0.03},
    {"mix", "", 0, 1, 0.5, 0.03},
    // width
    {"width", "", 0, 2, 1, 0.03},
    {"bass_mono", "Hz", 0, 500, 0, 0.05},
    {"mix", "", 0, 1, 1, 0.03},
    // gain
    {"gain_db", "dB", -60, 24, 0, 0.02},
    {"pan", "", -1, 1, 0, 0.03},
    {"mix", "", 0, 1, 1, 0.03},
    // envelope_filter
    {"frequency", "Hz", 60, 5000, 320, 0.03},
    {"range", "oct", -5, 5, 3, 0.03},
    {"sensitivity_db", "dB", -24, 48, 12, 0.02},
    {"attack", "s", 0.0005, 0.2, 0.004, 0.02},
    {"release", "s", 0.005, 2, 0.15, 0.02},
    {"q", "", 0.5, 12, 3, 0.03},
    {"mix", "", 0, 1, 1, 0.03},
    // rotary
    {"speed", "", 0, 1, 0, 0.02},
    {"horn_slow", "Hz", 0, 3, 0.8, 0.05},
    {"horn_fast", "Hz", 2, 10, 6.75, 0.05},
    {"drum_slow", "Hz", 0, 3, 0.67, 0.05},
    {"drum_fast", "Hz", 2, 10, 5.7, 0.05},
    {"horn_rise", "s", 0.05, 5, 0.3, 0.05},
    {"horn_fall", "s", 0.05, 5, 0.6, 0.05},
    {"drum_rise", "s", 0.1, 10, 1.7, 0.05},
    {"drum_fall", "s", 0.1, 10, 2.2, 0.05},
    {"doppler", "", 0, 2, 1, 0.05},
    {"width", "", 0, 1, 0.75, 0.05},
    {"horn_db", "dB", -12, 12, 0, 0.03},
    {"reflection", "", 0, 1, 0.4, 0.05},
    {"mix", "", 0, 1, 1, 0.03},
    // motion
    {"frequency", "Hz", 80, 12000, 1800, 0.05},
    {"depth", "oct", 0, 4, 1, 0.05},
    {"rate", "Hz", 0.01, 2, 0.07, 0.05},
    {"drift", "", 0, 1, 0.5, 0.05},
    {"spread", "", 0, 1, 0.5, 0.05},
    {"q", "", 0.5, 6, 0.9, 0.05},
    {"pan", "", 0, 1, 0.2, 0.05},
    {"mix", "", 0, 1, 1, 0.03},
    // drawbars
    {"bar_16", "", 0, 4, 1, 0.01},
    {"bar_5_13", "", 0, 4, 1, 0.01},
    {"bar_8", "", 0, 4, 1, 0.01},
    {"bar_4", "", 0, 4, 1, 0.01},
    {"bar_2_23", "", 0, 4, 1, 0.01},
    {"bar_2", "", 0, 4, 1, 0.01},
    {"bar_1_35", "", 0, 4, 1, 0.01},
    {"bar_1_13", "", 0, 4, 1, 0.01},
    {"bar_1", "", 0, 4, 1, 0.01},
    {"level", "", 0, 4, 1, 0.01},
    {"mix", "", 0, 1, 1, 0.03},
    // motor
    {"rate", "Hz", 0, 12, 4.5, 0.35},
    {"depth", "", 0, 1, 0.5, 0.05},
    {"crossover", "Hz", 150, 5000, 1400, 0.05},
    {"upper", "", 0, 1, 0.2, 0.05},
    {"spread", "", 0, 1, 0.2, 0.05},
    {"per_bar", "", 0, 1, 0, 0.01},
    {"mix", "", 0, 1, 1, 0.03},
    // soundboard
    {"body", "dB", -48, 0, -14, 0.05},
    {"size", "", 0, 1, 0.5, 0.2},
    {"decay", "s", 0.03, 0.8, 0.18, 0.1},
    {"tone", "", -1, 1, 0, 0.05},
    {"early", "dB", -48, 0, -16, 0.05},
    {"room", "", 0, 1, 0.3, 0.3},
    {"width", "", 0, 1, 0.7, 0.05},
    {"mix", "", 0, 1, 1, 0.03},
    // string_resonance
    {"amount", "dB", -60, 0, -12, 0.03},
    {"decay", "s", 0.2, 20, 5, 0.1},
    {"damping", "Hz", 500, 20000, 4000, 0.05},
    {"spread", "", 0, 1, 0.6, 0.05},
    {"mix", "", 0, 1, 0.25, 0.03},
    // tremolo
    {"rate", "Hz", 0.1, 16, 4.5, 0.12},
    {"depth", "", 0, 1, 0.5, 0.05},
    {"spread", "", 0, 1, 1, 0.05},
    {"shape", "", 0, 1, 0, 0.05},
    {"mix", "", 0, 1, 1, 0.03},
    // transient
    {"attack_db", "dB", -18, 18, 0, 0.02},
    {"sustain_db", "dB", -18, 18, 0, 0.02},
    {"speed", "s", 0.002, 0.05, 0.012, 0.02},
    {"release", "s", 0.02, 2, 0.25, 0.02},
    {"mix", "", 0, 1, 1, 0.03},
    // scanner
    {"rate", "Hz", 1, 12, 7, 0.12},
    {"depth", "ms", 0, 1.5, 0.65, 0},
    {"mix", "", 0, 1, 1, 0.03},
    // plate
    {"decay", "s", 0.5, 8, 2.4, 0.05},
    {"predelay", "s", 0, 0.15, 0.01, 0},
    {"damping", "", 0, 1, 0.5, 0.05},
    {"damping_hz", "Hz", 1000, 16000, 5000, 0.05},
    {"low_cut", "Hz", 20, 1000, 120, 0.03},
    {"width", "", 0, 1, 1, 0.03},
    {"mix", "", 0, 1, 1, 0.03},
    // phaser
    {"rate", "Hz", 0.02, 10, 0.4, 0.1},
    {"depth", "oct", 0, 6, 3, 0.05},
    {"centre", "Hz", 100, 4000, 700, 0.05},
    {"feedback", "", -0.9, 0.9, 0, 0.03},
    {"spread", "", 0, 1, 0, 0.05},
    {"mix", "", 0, 1, 1, 0.03},
    // flanger
    {"delay", "ms", 0.1, 10, 2, 0.1},
    {"depth", "", 0, 1, 0.7, 0.05},
    {"rate", "Hz", 0.02, 5, 0.2, 0.1},
    {"feedback", "", -0.95, 0.95, 0, 0.03},
    {"spread", "", 0, 1, 0, 0.05},
    {"tone", "Hz", 1000, 20000, 20000, 0.03},
    {"mix", "", 0, 1, 1, 0.03},
    // spring
    {"decay", "s", 0.5, 6, 2, 0.05},
    {"tone", "Hz", 1000, 4500, 4500, 0.03},
    {"drive_db", "dB", 0, 24, 6, 0.03},
    {"width", "", 0, 1, 1, 0.03},
    {"mix", "", 0, 1, 1, 0.03},
    // amp
    {"drive_db", "dB", 0, 36, 12, 0.03},
    {"bass", "", 0, 1, 0.5, 0.05},
    {"mid", "", 0, 1, 0.5, 0.05},
    {"treble", "", 0, 1, 0.5, 0.05},
    {"sag", "", 0, 1, 0.3, 0.05},
    {"output_db", "dB", -24, 12, 0, 0.02},
    {"mix", "", 0, 1, 1, 0.03},
    // crush
    {"rate", "Hz", 1000, 48000, 26040, 0.05},
    {"bits", "bits", 1, 24, 12, 0.05},
    {"jitter", "", 0, 1, 0, 0.05},
    {"mix", "", 0, 1, 1, 0.03},
}};

// One kind without bands, described by its length alone: start positions are summed up from the
// sizes, so inserting a template means changing one size here and `TEMPLATE_COUNT`, not every
// later row.
struct Row {
  std::string_view name;
  std::uint8_t size;  // templates of the kind, its mix included
  // Copied into `KindInfo`, where `Kind::parallel` reads it.
  bool parallel;
};

// Kinds after the two equalisers, each followed by its templates in the table above.
constexpr std::array<Row, KIND_COUNT - 2> ROWS = {{
    {"compressor", 12, false},   {"limiter", 4, false},     {"saturation", 5, false},
    {"tape", 12, false},         {"noise_floor", 10, false}, {"reverb", 14, true},
    {"impulse", 6, true},        {"delay", 8, true},        {"chorus", 6, true},
    {"width", 3, false},         {"gain", 3, false},        {"envelope_filter", 7, false},
    {"rotary", 14, true},        {"motion", 8, false},      {"drawbars", 11, false},
    {"motor", 7, false},         {"soundboard", 8, false},  {"string_resonance", 5, true},
    {"tremolo", 5, false},       {"transient", 5, false},   {"scanner", 3, false},
    {"plate", 7, true},          {"phaser", 6, false},      {"flanger", 7, false},
    {"spring", 5, true},         {"amp", 7, false},         {"crush", 4, false},
}};

// Walks the rows with a running start position, so each kind begins where the one before it ended.
// The two equalisers are written out by hand because they have band templates and share a mix,
// which a row cannot express.
constexpr std::array<KindInfo, KIND_COUNT> build_info() {
  std::array<KindInfo, KIND_COUNT> info{};
  // No block templates, three band templates at 1 to 3, and the shared mix at 0. With a block
  // count of 0, the first position is never used to read a template.
  info[0] = {"eq", 1, 0, 1, 3, 0, false};
  // Five block templates at 4 to 8 and eight band templates at 9 to 16, again with the mix at 0.
  info[1] = {"dynamic_eq", 4, 5, 9, 8, 0, false};
  // The equalisers take 1 + 3 + 5 + 8 = 17 templates, so the first row starts at 17. A template
  // added to either of them moves this number, the positions above and the bound in `well_formed`.
  std::uint8_t first = 17;
  for (std::size_t k = 0; k < ROWS.size(); ++k) {
    const Row& row = ROWS[k];
    // The row size counts the mix, which is kept apart from the block parameters because it is
    // listed after any bands.
    const auto block_count = static_cast<std::uint8_t>(row.size - 1);
    // The offset of 2 skips the equalisers. The compressor starts at 17 with 11 block templates,
    // which puts its mix at 28; the limiter then starts at 29 and has its mix at 32.
    info[k + 2] = {row.name, first, block_count, 0, 0, static_cast<std::uint8_t>(first + block_count), row.parallel};
    // Positions are kept in 8 bits. The last row brings this to 209, which still fits; a catalogue
    // grown past 255 would wrap and needs wider fields in `KindInfo`.
    first = static_cast<std::uint8_t>(first + row.size);
  }
  return info;
}

constexpr std::array<KindInfo, KIND_COUNT> INFO = build_info();

// Catches a row size that disagrees with the table, since its mix position would then land on some
// other template. It does not compare names with the table, so the order of rows of equal size,
// such as tremolo and transient, has to be kept by hand.
constexpr bool well_formed() {
  for (const KindInfo& k : INFO) {
    if (TEMPLATES[k.mix].name != "mix") return false;
    // Only the shared mix at 0 may lie below 17, the part of the table that belongs to the
    // equalisers.
    if (k.mix < 17 && k.mix != 0) return false;
  }
  // The last mix must be the last entry: 208 of 209. Leftover entries at the end would otherwise
  // go unnoticed.
  return INFO[KIND_COUNT - 1].mix == TEMPLATE_COUNT - 1;
}
static_assert(well_formed(), "every kind must end with its mix and the table must be used exactly");

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const Param, TEMPLATE_COUNT> templates() { return TEMPLATES; }

// The reference points into a static table and can be kept. The range check also covers a variant
// left without a value: its index, cut to 8 bits, is 255 and so ends in `fatal`.
const KindInfo& info(KindId kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= KIND_COUNT) fatal("internal error: block kind out of range");
  return INFO[index];
}

std::string_view Kind::name() const { return info(id()).name; }

bool Kind::parallel() const { return info(id()).parallel; }

// Only the two equalisers hold a band list, so the count comes from the settings in the variant
// and not from the catalogue. `MAX_BANDS` is not enforced here.
std::size_t Kind::band_count() const {
  if (const auto* eq = std::get_if<kinds::Eq>(this)) return eq->bands.size();
  if (const auto* dynamic = std::get_if<kinds::DynamicEq>(this)) return dynamic->bands.size();
  return 0;
}

// The final 1 is the mix. An eq with two bands has 0 + 2 * 3 + 1 = 7 parameters, a dynamic_eq with
// three has 5 + 3 * 8 + 1 = 30, and a compressor has 11 + 0 + 1 = 12.
std::size_t Kind::param_count() const {
  const KindInfo& k = info(id());
  return k.block_count + band_count() * k.band_count + 1;
}

// The position in this list is the parameter's index, so the order of the three steps matters. For
// an eq with two bands, indices 0 to 2 belong to band 0, 3 to 5 to band 1, and 6 is the mix, which
// matches the value layout that `Eq` takes. Its length must agree with `param_count`.
std::vector<ParamRef> Kind::params() const {
  const KindInfo& k = info(id());
  std::vector<ParamRef> list;
  list.reserve(param_count());
  // An empty scope marks a parameter of the whole block.
  for (std::size_t i = 0; i < k.block_count; ++i) list.push_back({Scope{}, TEMPLATES[k.first + i]});
  const std::size_t bands = band_count();
  // The same templates are copied again for every band, so names repeat in the list and only the
  // scope tells one band's frequency from another's. Without bands the loop adds nothing.
  for (std::size_t b = 0; b < bands; ++b)
    for (std::size_t i = 0; i < k.band_count; ++i) list.push_back({Scope{b}, TEMPLATES[k.band_first + i]});
  // Stored first in the table for the equalisers but listed last for every kind, so the mix index
  // is `param_count()` - 1 and moves with the number of bands.
  list.push_back({Scope{}, TEMPLATES[k.mix]});
  return list;
}

}  // namespace tesk::chain
