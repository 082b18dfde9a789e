/*
 * Runs a fixed set of voice slots on one sample clock: the start functions check a request and
 * admit it into a slot, commands and settings alter what sounds, and rendering sums the slots into
 * a stereo frame and advances the clock. Starts go through admit_status, which builds the voice in
 * a staging slot and copies it into a free one once its checks have passed. Generic voices with no
 * per-frame dependencies are rendered ahead to the horizon in a batch, and later frames are read
 * back from its mix or from each voice's own buffer. The prepare functions make their banks only
 * while the clock is at zero. Failures leave as status bytes; fatal marks broken internal
 * invariants.
 */
#include "dsp/engine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>

#include "dsp/drift.h"
#include "dsp/fatal.h"
#include "dsp/simd.h"

namespace tesk {

namespace {

// Serves as mix_seed's increment and, in start_resonator, as the multiplier that spreads a key
// index over 64 bits. It is odd, so multiplying modulo 2^64 keeps distinct indices distinct.
constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;

// admit casts this byte straight back to Error, so the two must share their numbering and no error
// may equal STATUS_SUCCESS.
std::uint8_t fail(Error error) { return status(error); }

// The SplitMix64 finaliser, truncated to 32 bits.
std::uint32_t mix_seed(std::uint64_t z) {
  // Without the increment an input of 0 would stay 0 through every later step. With it, a start at
  // frame 0 with no salt gets the seed 0x7B1DCDAF.
  z += GOLDEN;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  // The last shift folds the high bits into the low half, which is the half the cast keeps.
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

// Equal temperament around key 69: key 81 gives 880 Hz, key 57 gives 220 Hz, and a fractional key
// such as 69.5 lies a quarter tone above 440.
double note_hz(double key) { return 440.0 * std::exp2((key - 69.0) / 12.0); }

// Tells whether a bus's scope can serve another voice as it stands. A bus holds a single scope
// that its voices share, so admit_status refuses a start that would need a different one instead
// of replacing it under the voices already there.
bool scopes_equal(const BusScope& a, std::uint8_t kind, const scope::ScopeProfile& profile) {
  const scope::ScopeProfile& mine = a.scope.profile();
  return a.kind == kind && mine.modulators[0] == profile.modulators[0] &&
         mine.modulators[1] == profile.modulators[1] && mine.count == profile.count;
}

// Rounds up to whole 128-frame blocks without first adding 127, which could wrap for a frame near
// the top of the range. Frame 256 gives 2, frame 257 gives 3 and frame 0 gives 0.
std::uint64_t block_up(std::uint64_t frame) { return frame / 128 + (frame % 128 != 0 ? 1 : 0); }

// Room for a batch's values, each made where it is first set: clearing all of them on every batch
// would cost more than the few a batch uses.
template <class T, std::size_t N>
class Room {
  // Room runs no destructors on its elements, so only types that need none may be kept in it.
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  // The elements are created inside raw bytes, so the pointer is laundered before it may reach
  // them. An index that make has not set holds indeterminate bytes and must not be read.
  T* data() { return std::launder(reinterpret_cast<T*>(bytes_)); }
  T& operator[](std::size_t i) { return data()[i]; }
  // Starts the element's lifetime. Calling it again on the same index replaces the value, which is
  // allowed because nothing needs destroying.
  void make(std::size_t i, const T& value) { std::construct_at(data() + i, value); }

 private:
  alignas(T) std::byte bytes_[N * sizeof(T)];
};

}  // namespace

// Queues an event that render_frame hands to the sender's predecessors at the end of the same
// frame. render_resonator pushes at most one event per voice and frame, which keeps the count
// within the number of slots.
void DamperEvents::push(VoiceId id, std::uint8_t kind) {
  if (count >= events.size()) fatal("internal error: more damper events than voice slots");
  events[count++] = {id, kind};
}

InstrumentEngine::InstrumentEngine(double rate) : rate_(rate) {
  staging_.voice = ModalVoice::idle(rate);
  // One-pole step with a 10 ms time constant: at 48000 Hz it is 1 - exp(-1/480), about 0.00208 per
  // frame, so a drawbar covers some 63 percent of its way in 10 ms and 95 percent in 30 ms.
  drawbar_glide_ = static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.01)));
}

std::expected<std::unique_ptr<InstrumentEngine>, Error> InstrumentEngine::boxed(double sample_rate) {
  // The rate is tested before construction because the constructor divides by it and has no way to
  // report an error. NaN and infinity fail the first test, zero and negative rates the second.
  if (!std::isfinite(sample_rate) || !(sample_rate > 0.0)) return std::unexpected(Error::InvalidSampleRate);
  return std::unique_ptr<InstrumentEngine>(new InstrumentEngine(sample_rate));
}

// ---- voices ---------------------------------------------------------------------------------

bool InstrumentEngine::voice_on_bus(std::uint64_t bus) const {
  // rebind_bus refuses while this holds, and set_bus_drawbars uses it to choose between gliding
  // and jumping to the new levels.
  return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return live(s) && s.voice.bus == bus; });
}

bool InstrumentEngine::any_live() const {
  // Asked beside the clock when preparing, because a voice can be admitted at frame 0 before
  // anything has been rendered; a zero clock alone does not show that nothing has started.
  return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return live(s); });
}

// Gives VOICES when no present slot holds the id. It reads ids_ and present_ in place of the
// slots, so admission has to keep both in step with slots_.
std::size_t InstrumentEngine::slot_of(VoiceId id) const {
  // Four ids to a compare: the slots holding `id`, of which the first present.
  std::uint32_t holding = 0;
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(id));
  for (std::size_t i = 0; i < VOICES; i += 4) {
    const __m128i ids = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ids_.data() + i));
    // The mask has one bit for each compared id, shifted to the group's first slot: a match in
    // slot 6 is bit 2 of the second compare and lands on bit 6. The loads need VOICES to be a
    // multiple of 4, and the mask needs it to be at most 32.
    holding |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(ids, wanted)))) << i;
  }
  // An entry of ids_ means nothing until its slot has been filled, so whatever stands there must
  // not count as a match.
  holding &= present_;
  // A finished voice keeps its id until its slot is reused, so an id can be held twice. Admission
  // takes the lowest free slot and counts finished ones as free, so the newer voice has the lower
  // index and the lowest set bit finds it.
  return holding == 0 ? VOICES : static_cast<std::size_t>(std::countr_zero(holding));
}

InstrumentEngine::Slot* InstrumentEngine::find(VoiceId id) {
  const std::size_t i = slot_of(id);
  return i < VOICES ? &slots_[i] : nullptr;
}

const ModalVoice* InstrumentEngine::voice(std::size_t slot) const {
  if (slot >= VOICES) fatal("internal error: voice slot out of range");
  // A finished voice is still returned, since its slot stays present; only a slot that is not
  // present gives null.
  return slots_[slot].present ? &slots_[slot].voice : nullptr;
}

// Gives back the samples that finished voices hold. Rendering merely marks a voice Finished, so
// the start functions and command call this first, before anything takes new holds or reuses a
// slot.
void InstrumentEngine::cleanup() {
  if (!piano_) return;
  for (Slot& slot : slots_) {
    if (!slot.present || slot.voice.state != ModalVoice::Finished) continue;
    if (slot.voice.piano) slot.voice.piano->release(*piano_);
    if (slot.voice.drum && slot.voice.drum->token != DrumRecord::Absent) {
      const bool retained = slot.voice.drum->token == DrumRecord::Retained;
      // Cleared first because the finished voice stays in its slot and later cleanups meet it
      // again; an Absent token keeps them from releasing the same sample twice. A NotRetained
      // token is cleared too, with nothing to give back.
      slot.voice.drum->token = DrumRecord::Absent;
      if (retained) piano_->release_one(slot.voice.drum->token_id, slot.voice.drum->layer);
    }
  }
}

std::expected<std::size_t, Error> InstrumentEngine::admit(VoiceId id, const VoiceParams& params,
                                                         std::uint64_t route, std::uint64_t bus,
                                                         const instrument::InstrumentProfile& profile,
                                                         const std::optional<SampledStart>& piano,
                                                         const FamilyPart& family,
                                                         std::optional<std::uint32_t> organ) {
  // The slot number means something only on success, so it leaves this function only as the
  // expected value.
  std::size_t slot = 0;
  const std::uint8_t result = admit_status(id, params, route, bus, profile, family, slot, piano, organ);
  if (result != STATUS_SUCCESS) return std::unexpected(static_cast<Error>(result));
  return slot;
}

std::uint8_t InstrumentEngine::admit_status(VoiceId id, const VoiceParams& params, std::uint64_t route,
                                            std::uint64_t bus, const instrument::InstrumentProfile& profile,
                                            const FamilyPart& family, std::size_t& slot,
                                            const std::optional<SampledStart>& piano,
                                            std::optional<std::uint32_t> organ) {
  // A bus out of range is treated as a caller's error, not a refusal: the start functions have
  // already turned such requests away.
  if (bus >= BUSES) fatal("internal error: bus index out of range");
  for (const Slot& s : slots_) {
    if (live(s) && s.id == id) return fail(Error::DuplicateVoice);
  }
  // Each attempt overwrites staging_, so a refusal between here and the copy into slots_ has no
  // half-built slot to undo.
  staging_.id = id;
  staging_.present = true;
  ModalVoice& voice = staging_.voice;
  const std::uint8_t built = ModalVoice::construct_into(voice, params, bus, profile, family, rate_, now(), true);
  if (built != STATUS_SUCCESS) return built;
  voice.route = route;

  // A pending start builds its state from the profile alone, while the other form reads the
  // prepared piano and is refused without one.
  if (piano) {
    std::expected<piano::State, Error> state =
        piano->pending ? piano::State::pending_profile(piano->profile, rate_, params.onset)
        : piano_       ? piano::State::with_profile(*piano_, clock_, piano->profile, rate_, params.onset)
                       : std::unexpected(Error::NotPrepared);
    if (!state) return fail(state.error());
    voice.piano = std::move(*state);
  }

  if ((voice.strings && !strings_) || (voice.tine && !tine_)) return fail(Error::NotPrepared);
  // A burst bound to this bus takes the place of the bank's own in the comparisons below.
  const blocks::PreparedBurst* bus_prepared = bursts_ ? ((*bursts_)[bus] ? &*(*bursts_)[bus] : nullptr) : nullptr;
  // An organ can do without the organ bank if its bus has a burst of its own.
  if (voice.organ && !organ_ && bus_prepared == nullptr) return fail(Error::NotPrepared);

  std::optional<BusScope>* bus_scope = scopes_ ? &(*scopes_)[bus] : nullptr;
  std::optional<std::pair<std::uint8_t, scope::ScopeProfile>> wanted;
  if (voice.tine) {
    // Burst samples are made beforehand and shared, so the profile's hammer must equal the burst
    // the voice will actually read: the bus's if it has one, otherwise the bank's.
    const blocks::NoiseBurst& reference = bus_prepared ? bus_prepared->burst : tine_->burst();
    if (!(voice.tine->profile().hammer == reference)) return fail(Error::NotPrepared);
    // Kind 0 marks a scope that render_frame steps with the tine bank's sine, kind 1 one that it
    // steps with the SINE wave table.
    wanted = {{0, voice.tine->profile().scope}};
  } else if (voice.strings) {
    const blocks::NoiseBurst& reference = bus_prepared ? bus_prepared->burst : strings_->burst();
    if (!(voice.strings->profile().thump == reference)) return fail(Error::NotPrepared);
    wanted = {{1, voice.strings->profile().scope}};
  }
  if (wanted) {
    // ensure_tables makes the scope table whenever a tine or string bank is prepared, and the
    // presence of that bank was checked above.
    if (bus_scope == nullptr) fatal("internal error: scope table missing beside a tine or string bank");
    if (*bus_scope && !scopes_equal(**bus_scope, wanted->first, wanted->second)) {
      return fail(Error::InvalidParameter);
    }
  }

  // Only an organ with a click reads burst samples, so one without a click is admitted whatever
  // burst is prepared.
  if (voice.organ && voice.organ->state.profile().click) {
    const blocks::NoiseBurst* reference = nullptr;
    if (bus_prepared) {
      reference = &bus_prepared->burst;
    } else if (organ_ && organ_->burst()) {
      reference = &*organ_->burst();
    }
    if (reference == nullptr || !(voice.organ->state.profile().click->burst == *reference)) {
      return fail(Error::InvalidParameter);
    }
  }

  std::size_t free = VOICES;
  for (std::size_t i = 0; i < VOICES; ++i) {
    // The lowest free slot is taken, which slot_of relies on. The start functions run cleanup
    // first, so a finished voice found here has already given back its samples and overwriting it
    // loses no hold.
    if (!slots_[i].present || slots_[i].voice.state == ModalVoice::Finished) {
      free = i;
      break;
    }
  }
  // A full set of slots refuses the new voice; no sounding voice is taken over for it.
  if (free == VOICES) return fail(Error::Capacity);

  if (voice.tine) {
    // The delay belongs to the slot, not to the voice, so it may still carry the sound of the tine
    // that used the slot before.
    tine_->delay(free).reset();
    if (!*bus_scope) *bus_scope = BusScope{0, scope::Scope(wanted->second, clock_)};
  }

  if (organ) {
    if (!destinations_) return fail(Error::NotPrepared);
    // Activation changes the destination, so it waits until the checks and the search for a slot
    // have passed; a start refused by those leaves the destination as it was.
    const std::uint8_t activated = destinations_->activate(*organ, clock_);
    if (activated != STATUS_SUCCESS) return activated;
    if (voice.organ) voice.organ->destination = *organ;
  }

  if (voice.piano && voice.piano->holds_samples()) {
    // Retaining is the last step that can fail. A refusal after it would leave a hold with no
    // voice in a slot for cleanup to release it from.
    const std::uint8_t retained = voice.piano->retain(*piano_);
    if (retained != STATUS_SUCCESS) return retained;
  }

  // The batch's voices now sound beside the new one, each from its own frames.
  const std::uint32_t deferred = batch_.holds(clock_) ? batch_.deferred : 0u;
  // A mixed batch may leave its voices' own frames unmade. They must be finished before mixed is
  // cleared below, since render_frame then reads each voice's buffer. Deferred tails of a batch
  // that no longer covers the clock are simply dropped.
  batch_.deferred = 0;
  // Clearing the lowest set bit each round visits just the marked slots: a mask of 10100 in binary
  // gives slot 2, then slot 4.
  for (std::uint32_t left = deferred; left != 0; left &= left - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(left));
    slots_[i].voice.finish_tail(ahead_[i].left.data(), ahead_[i].right.data());
  }
  slots_[free] = staging_;
  // ids_ and present_ mirror the slot for slot_of and must change together with it.
  ids_[free] = staging_.id;
  present_ |= std::uint32_t{1} << free;
  // Leaves the warm-up to the next full frame, where warm_drifts takes every voice admitted since
  // in one pass.
  if (slots_[free].voice.drift && slots_[free].voice.drift->warming != 0) drifts_waiting_ = true;
  // Frames rendered ahead for the slot's former voice must not be read as the new one's.
  ahead_[free].count = 0;
  batch_.mixed = false;  // the new voice sounds beside the mix, so each voice adds its own frames
  // Moves the slot to the end of the start order and drops its older entry, so a slot appears once
  // at most: with the order 2, 0, 1, restarting slot 0 gives 2, 1, 0.
  const auto end = std::remove(start_order_.begin(), start_order_.begin() + start_count_, free);
  start_count_ = static_cast<std::size_t>(end - start_order_.begin());
  start_order_[start_count_++] = static_cast<std::uint8_t>(free);

  if (slots_[free].voice.strings && !*bus_scope) *bus_scope = BusScope{1, scope::Scope(wanted->second, clock_)};
  slot = free;
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::check_place(std::uint64_t route, std::uint64_t bus) const {
  // The bus test also shields admit_status, where a bus out of range is fatal.
  return bus >= BUSES || route >= route_count_ ? fail(Error::InvalidParameter) : STATUS_SUCCESS;
}

// ---- starts ---------------------------------------------------------------------------------

std::uint8_t InstrumentEngine::start_tine(VoiceId id, const VoiceParams& params, const rhodes::TineProfile& profile,
                                          std::uint64_t route, std::uint64_t bus) {
  cleanup();
  if (check_place(route, bus) != STATUS_SUCCESS || !profile.valid()) return fail(Error::InvalidParameter);
  std::size_t slot = 0;
  const std::uint8_t admitted =
      admit_status(id, params, route, bus, instrument::InstrumentProfile::tine(profile), TinePart{profile}, slot);
  if (admitted != STATUS_SUCCESS) return admitted;
  ModalVoice& voice = slots_[slot].voice;
  // set_sustain tells only the tines live at the moment the pedal moves, so a new one has to be
  // given the current state here.
  voice.tine->set_sustain(sustain_, params.onset);
  // A restrike: an older tine of the same key, bus and route that has neither stopped nor died
  // away gets its pending segment limited to the new onset. Other tines are left alone.
  for (std::size_t k = 0; k < VOICES; ++k) {
    ModalVoice& other = slots_[k].voice;
    if (k == slot || !live(slots_[k]) || !other.tine || other.bus != bus || other.route != route) continue;
    if (other.tine->key() != voice.tine->key() || other.tine->stopped() || other.tine->sound_ended()) continue;
    if (other.tine->pending_segment()) other.tine->limit_segment(params.onset);
  }
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::start_profile(VoiceId id, const VoiceParams& params,
                                             const instrument::InstrumentProfile& profile, std::uint64_t route,
                                             std::uint64_t bus) {
  cleanup();
  // Organ profiles belong to start_organ_profile, which validates the organ part; nothing here
  // would.
  if (check_place(route, bus) != STATUS_SUCCESS || profile.organ) return fail(Error::InvalidParameter);
  // A profile with both partials and a bowed part counts as a partial one throughout this
  // function: only the partials are validated, need their pool and are started.
  if (profile.partials ? !profile.partials->valid() : (profile.bowed && !profile.bowed->valid())) {
    return fail(Error::InvalidParameter);
  }
  bool tables = false;
  for (std::size_t i = 0; i < profile.sources.size(); ++i) {
    // Bit i of active switches source i on, so an active value of 101 in binary looks at sources 0
    // and 2 only. An inactive source cannot make the wave bank necessary.
    if ((profile.active & (1u << i)) && profile.sources[i].wave != instrument::DIRECT_SINE) tables = true;
  }
  if ((tables && !waves_) || (profile.partials && !partials_) || (!profile.partials && profile.bowed && !bowed_)) {
    return fail(Error::NotPrepared);
  }
  std::size_t slot = 0;
  const std::uint8_t admitted = admit_status(id, params, route, bus, profile, std::monostate{}, slot);
  if (admitted != STATUS_SUCCESS) return admitted;
  const double f = note_hz(params.key);
  // The pools are indexed by voice slot, so their voice can be started only after admission has
  // chosen one.
  if (profile.partials) {
    if (slot < partials_->size()) (*partials_)[slot].start(*profile.partials, f, params.onset);
  } else if (profile.bowed) {
    if (slot < bowed_->size()) (*bowed_)[slot].start(*profile.bowed, f, params.onset);
  }
  // A later Legato command measures its glide from this key.
  if (slots_[slot].voice.synth) slots_[slot].voice.synth->base_key = params.key;
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::start_sampled(VoiceId id, const VoiceParams& params,
                                             const piano::SampledProfile& profile, bool pending, std::uint64_t route,
                                             std::uint64_t bus) {
  cleanup();
  if (check_place(route, bus) != STATUS_SUCCESS || !profile.valid()) return fail(Error::InvalidParameter);
  // admit_status accepts a pending start without a piano, but render_frame is fatal on a piano
  // voice when none is prepared, so the refusal has to come here.
  if (pending && !piano_) return fail(Error::NotPrepared);
  std::size_t slot = 0;
  return admit_status(id, params, route, bus, instrument::InstrumentProfile::sampled(profile), std::monostate{},
                      slot, SampledStart{profile, pending});
}

std::uint8_t InstrumentEngine::start_strings(VoiceId id, const VoiceParams& params,
                                             const instrument::InstrumentProfile& profile,
                                             const ice::StringProfile& strings, std::uint64_t route,
                                             std::uint64_t bus) {
  cleanup();
  // 0x1ff means that sources 0 to 8 are all active. Of these the first eight must read wave tables
  // and the ninth must be a direct sine, as tested below.
  if (check_place(route, bus) != STATUS_SUCCESS || profile.organ || profile.active != 0x1ff) {
    return fail(Error::InvalidParameter);
  }
  for (std::size_t i = 0; i < 8; ++i) {
    if (profile.sources[i].wave == instrument::DIRECT_SINE) return fail(Error::InvalidParameter);
  }
  if (profile.sources[8].wave != instrument::DIRECT_SINE || !strings.valid()) return fail(Error::InvalidParameter);
  std::size_t slot = 0;
  return admit_status(id, params, route, bus, profile, strings, slot);
}

std::uint8_t InstrumentEngine::start_resonator(VoiceId id, const VoiceParams& params,
                                               const resonator_voice::ResonatorProfile& profile,
                                               const resonator_piano::Tables* tables, std::uint64_t route,
                                               std::uint64_t bus) {
  cleanup();
  if (check_place(route, bus) != STATUS_SUCCESS || !profile.valid()) return fail(Error::InvalidParameter);
  if (!resonators_) return fail(Error::NotPrepared);
  // The chain is made before admission because it can fail; afterwards a voice would already sit
  // in a slot.
  auto chain = resonator_voice::Chain::create(profile, rate_);
  if (!chain) return fail(chain.error());
  std::size_t s = 0;
  const std::uint8_t admitted =
      admit_status(id, params, route, bus, instrument::InstrumentProfile::resonator(profile),
                   ResonatorPart{{profile.damper, profile.lift}}, s);
  if (admitted != STATUS_SUCCESS) return admitted;
  ModalVoice& voice = slots_[s].voice;
  const auto [on_piano, index] = profile.key(params.key);
  // 255 marks a key off the piano; open_strings_step leaves it out with its test against 127.
  voice.resonator->key = on_piano ? index : 255;

  // Ids can be used again, so an older voice may still name this id as successor from an earlier
  // use. The link is cut before new ones are made, otherwise this voice's damper events would
  // reach a voice it did not supersede.
  for (std::size_t k = 0; k < VOICES; ++k) {
    ModalVoice& other = slots_[k].voice;
    if (k != s && live(slots_[k]) && other.resonator && other.resonator->has_successor &&
        other.resonator->successor == id) {
      other.resonator->has_successor = false;
    }
  }
  if (on_piano) {
    bool superseded = false;
    for (std::size_t k = 0; k < VOICES; ++k) {
      ModalVoice& other = slots_[k].voice;
      if (k == s || !live(slots_[k]) || !other.resonator || other.resonator->stopped) continue;
      if (other.bus != bus || other.route != route || other.resonator->key != index) continue;
      if (k >= resonators_->size() || !resonators_->is_active(k)) continue;
      // The new strike lifts the dampers of its key, so an older voice whose dampers are already
      // down is lifted along with it.
      if (other.resonator->dampers_down) {
        resonators_->relift(k);
        other.resonator->dampers_down = false;
      }
      // From here the older voice follows its successor: render_resonator no longer lowers its
      // dampers on its own release, and render_frame passes the successor's damper events on to
      // it.
      other.resonator->successor = id;
      other.resonator->has_successor = true;
      superseded = true;
    }
    // Makes render_resonator take single frames at multiples of 32, where render_frame may fold
    // the older voice into this one.
    if (superseded) voice.resonator->restruck = true;
  }

  if (profile.sympathy > 0.0 && !open_strings_.empty()) {
    // The first pass seeks a bank already bound to this route and bus, the second one that is
    // unbound or no longer rings. The value size() stands for none found, and the voice then
    // starts without being tied to a bank.
    std::size_t chosen = open_strings_.size();
    for (std::size_t b = 0; b < open_strings_.size() && chosen == open_strings_.size(); ++b) {
      if (open_strings_[b].bound && open_strings_[b].route == route && open_strings_[b].bus == bus) chosen = b;
    }
    for (std::size_t b = 0; b < open_strings_.size() && chosen == open_strings_.size(); ++b) {
      if (!open_strings_[b].bound || !open_strings_[b].ringing) chosen = b;
    }
    if (chosen < open_strings_.size()) {
      open_strings::Bank& strings = open_strings_[chosen];
      // A bank already bound here keeps ringing under the new strike; only one that changes its
      // place is cleared.
      if (!(strings.bound && strings.route == route && strings.bus == bus)) {
        strings.clear();
        strings.bound = true;
        strings.route = route;
        strings.bus = bus;
      }
      // Tables are compared by address, so a strike with the same tables does not tune the bank
      // again.
      if (strings.tables != tables) strings.tune(tables);
      // The voices of one route and bus share the bank, so the latest start sets its gain and hold
      // level for all of them.
      strings.input_gain = static_cast<float>(profile.sympathy);
      strings.hold_level = static_cast<float>(profile.hold);
      voice.resonator->bank = static_cast<std::uint8_t>(chosen);
    }
  }

  if (s < resonators_->size()) {
    // Salting with the key gives the notes of a chord struck on one frame different seeds. Index 0
    // and keys off the piano leave the onset frame alone to decide, so the same start repeats the
    // same seed.
    const std::uint64_t salt = on_piano ? static_cast<std::uint64_t>(index) * GOLDEN : 0;
    const std::uint32_t seed = mix_seed(frames(params.onset, rate_) ^ salt);
    resonators_->start(s, tables, on_piano, index, seed, profile, *chain);
  }
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::start_percussion(VoiceId id, const VoiceParams& params,
                                                const percussion_voice::PercussionProfile& profile,
                                                std::uint64_t route, std::uint64_t bus) {
  cleanup();
  if (check_place(route, bus) != STATUS_SUCCESS || !profile.valid()) return fail(Error::InvalidParameter);
  if (!percussion_) return fail(Error::NotPrepared);
  std::optional<piano::resources::DrumSample> sample;
  // A drum whose sample cannot be found still starts; the pool is told whether there is one.
  if (profile.sample && piano_) sample = piano_->drum_sample(profile.sample->id, profile.sample->layer);
  std::size_t slot = 0;
  // The pad goes into the high byte and the choke group into the low one: pad 3 with choke 1
  // becomes 0x0301. drum_chokes compares the two separately.
  const std::uint8_t admitted =
      admit_status(id, params, route, bus, instrument::InstrumentProfile::percussion(profile.envelope),
                   DrumPart{static_cast<std::uint16_t>(profile.pad << 8 | profile.choke)}, slot);
  if (admitted != STATUS_SUCCESS) return admitted;
  // Retained only after admission, so a refused start holds nothing. If retaining fails, the hit
  // goes on without its sample.
  if (sample && piano_->retain_one(sample->id, sample->layer) != STATUS_SUCCESS) sample.reset();
  const std::uint64_t f = frames(params.onset, rate_);
  const std::uint32_t seed = mix_seed(f ^ (static_cast<std::uint64_t>(profile.seed) * 0xD1B54A32D192ED03ull));
  if (slot < percussion_->size()) {
    percussion_->start(slot, profile, sample.has_value(), seed);
    // The count orders hits that share an onset frame: drum_chokes treats the one with the lower
    // admission as the earlier.
    const std::uint64_t count = percussion_->admit(f);
    DrumRecord& drum = *slots_[slot].voice.drum;
    drum.admission = count;
    drum.holds_sample = sample.has_value();
    // cleanup releases only a Retained token, so the id and layer below are needed in that case
    // alone.
    drum.token = sample ? DrumRecord::Retained : DrumRecord::NotRetained;
    if (sample) {
      drum.token_id = sample->id;
      drum.layer = sample->layer;
    }
  }
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::start_organ_profile(VoiceId id, const VoiceParams& params,
                                                   const instrument::InstrumentProfile& profile,
                                                   std::optional<std::uint32_t> destination, std::uint64_t route,
                                                   std::uint64_t bus) {
  cleanup();
  if (destination) {
    // With a destination, the route has to be the destination's own number and the bus the one
    // that destinations play on, so the prepared route count is not consulted.
    if (route != *destination || (destinations_ && bus != destinations_bus_)) return fail(Error::InvalidParameter);
    if (bus >= BUSES) return fail(Error::InvalidParameter);  // the bus selects engine tables
  } else if (check_place(route, bus) != STATUS_SUCCESS) {
    return fail(Error::InvalidParameter);
  }
  if (!profile.organ || !profile.organ->valid(profile.active)) return fail(Error::InvalidParameter);
  if (profile.contacts && !profile.contacts->valid()) return fail(Error::InvalidParameter);
  std::size_t slot = 0;
  return admit_status(id, params, route, bus, profile, std::monostate{}, slot, std::nullopt, destination);
}

// ---- preparation ----------------------------------------------------------------------------

void InstrumentEngine::ensure_tables() {
  // Both tables are made together and only when absent, so preparing a second bank keeps the
  // bursts and scopes already bound to buses.
  if (!scopes_) scopes_.emplace();
  if (!bursts_) bursts_.emplace();
}

// Success means either that the pool exists or that it may be made now; callers test the pool
// again to tell which. Asking again for an existing pool therefore succeeds even after the start.
std::uint8_t InstrumentEngine::prepare_pool(bool exists) {
  if (exists) return STATUS_SUCCESS;
  if (clock_ != 0 || any_live()) return fail(Error::PreparationAfterStart);
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::prepare_waveforms() {
  // Strings and organ preparation call this as well, so a repeated request must succeed.
  if (waves_) return STATUS_SUCCESS;
  if (clock_ != 0) return fail(Error::PreparationAfterStart);
  auto bank = waveform::WaveBank::create(rate_);
  if (!bank) return fail(bank.error());
  waves_ = std::move(*bank);
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::prepare_routing(std::uint64_t routes) {
  // An organ voice's route equals its destination number, so the route count may not fall below
  // the number of destinations.
  if (routes == 0 || (destinations_ && routes < destinations_->count())) return fail(Error::InvalidParameter);
  if (clock_ != 0 || any_live()) return fail(Error::PreparationAfterStart);
  route_count_ = routes;
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::prepare_tine(std::span<const double> host, const blocks::NoiseBurst& burst) {
  // A second request succeeds only for the same burst: admitted voices were compared with the
  // bank's burst, and the bank is never rebuilt here.
  if (tine_) return tine_->burst() == burst ? STATUS_SUCCESS : fail(Error::InvalidParameter);
  if (clock_ != 0) return fail(Error::PreparationAfterStart);
  auto bank = rhodes::Bank::create(VOICES, host, rate_, burst);
  if (!bank) return fail(bank.error());
  tine_ = std::move(*bank);
  ensure_tables();
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::prepare_strings(const blocks::NoiseBurst& burst) {
  if (strings_) return strings_->burst() == burst ? STATUS_SUCCESS : fail(Error::InvalidParameter);
  if (clock_ != 0) return fail(Error::PreparationAfterStart);
  // String voices read eight table waves, so the wave bank comes first. If the string bank then
  // fails, the wave bank stays prepared and a retry finds it.
  const std::uint8_t tables = prepare_waveforms();
  if (tables != STATUS_SUCCESS) return tables;
  auto bank = ice::Bank::create(burst, rate_);
  if (!bank) return fail(bank.error());
  strings_ = std::move(*bank);
  ensure_tables();
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::prepare_organ_with(const std::optional<blocks::NoiseBurst>& burst) {
  if (organ_) {
    const std::optional<blocks::NoiseBurst>& mine = organ_->burst();
    // Equal when neither side has a burst, or both have one and they match; the count of bursts is
    // compared before either is dereferenced.
    const bool same = mine.has_value() == burst.has_value() && (!burst || *mine == *burst);
    return same ? STATUS_SUCCESS : fail(Error::InvalidParameter);
  }
  if (clock_ != 0) return fail(Error::PreparationAfterStart);
  auto bank = organ::Bank::with_burst(burst, rate_);
  if (!bank) return fail(bank.error());
  const std::uint8_t tables = prepare_waveforms();
  if (tables != STATUS_SUCCESS) return tables;
  // The bank waits in a local until the wave tables are ready, so a failure leaves organ_ unset
  // and the whole preparation can be tried again.
  organ_ = std::move(*bank);
  drawbars_.emplace();
  wheels_.emplace(rate_);
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::prepare_bowed_voices() {
  const std::uint8_t allowed = prepare_pool(bowed_.has_value());
  if (allowed == STATUS_SUCCESS && !bowed_) bowed_.emplace(VOICES, rate_);
  return allowed;
}

std::uint8_t InstrumentEngine::prepare_partial_voices() {
  const std::uint8_t allowed = prepare_pool(partials_.has_value());
  if (allowed == STATUS_SUCCESS && !partials_) partials_.emplace(VOICES, rate_);
  return allowed;
}

std::uint8_t InstrumentEngine::prepare_resonator_voices() {
  const std::uint8_t allowed = prepare_pool(resonators_.has_value());
  if (allowed != STATUS_SUCCESS || resonators_) return allowed;
  auto pool = resonator_voice::Pool::create(VOICES, rate_);
  if (!pool) return fail(pool.error());
  // The open string banks are collected locally and stored together with the pool. Since
  // resonators_ alone decides whether this preparation is done, storing it before a bank failed
  // would make a retry skip the banks.
  std::vector<open_strings::Bank> banks;
  for (std::size_t b = 0; b < OPEN_STRING_BANKS; ++b) {
    auto bank = open_strings::Bank::create(rate_);
    if (!bank) return fail(bank.error());
    banks.push_back(std::move(*bank));
  }
  resonators_ = std::move(*pool);
  open_strings_ = std::move(banks);
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::prepare_percussion_voices() {
  const std::uint8_t allowed = prepare_pool(percussion_.has_value());
  if (allowed != STATUS_SUCCESS || percussion_) return allowed;
  auto pool = percussion_voice::Pool::create(VOICES, rate_);
  if (!pool) return fail(pool.error());
  percussion_ = std::move(*pool);
  return STATUS_SUCCESS;
}

// ---- commands and settings ------------------------------------------------------------------

std::uint8_t InstrumentEngine::command(const Command& command) {
  cleanup();
  using Kind = Command::Kind;
  // These two address an organ destination by their id, not a voice, so they are handled before
  // the voice lookup could reject it.
  if (command.kind == Kind::Speed || command.kind == Kind::Chorus) {
    if (!destinations_) return fail(Error::NotPrepared);
    return command.kind == Kind::Speed ? destinations_->speed(command.id) : destinations_->chorus(command.id);
  }
  Slot* slot = find(command.id);
  if (slot == nullptr) return fail(Error::UnknownVoice);
  ModalVoice& voice = slot->voice;
  switch (command.kind) {
    case Kind::Release:
      if (command.time && !std::isfinite(*command.time)) return fail(Error::InvalidParameter);
      // A release without a time takes effect now.
      voice.release(command.time.value_or(now()), now());
      return STATUS_SUCCESS;
    case Kind::Stop:
      voice.stop(now());
      return STATUS_SUCCESS;
    case Kind::Bend: {
      if (!std::isfinite(command.value)) return fail(Error::InvalidParameter);
      // Voices other than the sampled piano bend through their pitch automation and accept the
      // value here without a limit.
      if (!voice.piano) {
        voice.pitch_bend(clock_, command.value, rate_);
        return STATUS_SUCCESS;
      }
      // A bend for a piano voice that is no longer in the Sounding state is ignored and still
      // counts as success.
      if (voice.state != ModalVoice::Sounding) return STATUS_SUCCESS;
      const double bend = std::clamp(command.value, -2.0, 2.0);
      const std::uint8_t bent = voice.piano->bend(bend);
      if (bent != STATUS_SUCCESS) return bent;
      // Recorded only after the piano state has accepted the bend, so it matches what is in force.
      voice.piano->bend_value = bend;
      return STATUS_SUCCESS;
    }
    case Kind::Volume:
      // Tested after narrowing because a finite double such as 1e300 is no longer finite as a
      // float.
      if (!std::isfinite(static_cast<float>(command.value))) return fail(Error::InvalidParameter);
      voice.volume(clock_, command.value, rate_);
      return STATUS_SUCCESS;
    case Kind::Finish:
      // Ends the voice without a release. Its samples go back at the next cleanup.
      voice.state = ModalVoice::Finished;
      return STATUS_SUCCESS;
    case Kind::Legato: {
      if (!std::isfinite(command.value) || !voice.synth) return fail(Error::InvalidParameter);
      // In cents from the key the voice started on: base key 60 and a value of 64.5 give 450.
      voice.glide.target = static_cast<float>((command.value - voice.synth->base_key) * 100.0);
      // The floor of 1 ms keeps a glide time of zero from dividing by zero in the next line.
      const double time = std::max(static_cast<double>(voice.synth->profile().glide), 0.001);
      // The factor 3 leaves e^-3, about 5 percent, of the distance once the glide time has passed.
      // At 48000 Hz and 0.1 s the step is 1 - exp(-3/4800), about 0.000625 per frame.
      voice.glide.coefficient = static_cast<float>(1.0 - std::exp(-3.0 / (rate_ * time)));
      return STATUS_SUCCESS;
    }
    case Kind::Live: {
      if (voice.synth && command.synth_set) voice.synth->set_live(command.synth);
      // The bowed pool is indexed by slot, so the index is recovered from the slot's address.
      const std::size_t index = static_cast<std::size_t>(slot - slots_.data());
      if (voice.family == instrument::BOWED && command.bowed_set && bowed_ && index < bowed_->size()) {
        (*bowed_)[index].set_live(command.bowed);
      }
      return STATUS_SUCCESS;
    }
    // Both were answered before the lookup; they stand here to keep the switch complete.
    case Kind::Speed:
    case Kind::Chorus:
      break;
  }
  return fail(Error::InvalidParameter);
}

std::optional<VoiceReport> InstrumentEngine::state(VoiceId id) const {
  const std::size_t i = slot_of(id);
  if (i == VOICES) return std::nullopt;
  return slots_[i].voice.state_report();
}

void InstrumentEngine::set_sustain(bool pressed) {
  // Only the press acts on resonators here. When the pedal comes up, render_resonator sees
  // sustain_ false and lowers the dampers of voices past their release frame.
  if (pressed && !sustain_ && resonators_) {
    for (std::size_t k = 0; k < VOICES; ++k) {
      ModalVoice& voice = slots_[k].voice;
      if (!live(slots_[k]) || !voice.resonator || !voice.resonator->dampers_down || voice.resonator->stopped) continue;
      if (k < resonators_->size() && resonators_->is_active(k)) {
        resonators_->relift(k);
        voice.resonator->dampers_down = false;
      }
    }
  }
  for (Slot& slot : slots_) {
    if (!live(slot) || !slot.voice.tine) continue;
    ModalVoice& voice = slot.voice;
    // Only a tine that reports a change needs new end times.
    if (!voice.tine->set_sustain(pressed, now())) continue;
    const double ring = voice.tine->ring_end(now(), voice.env_release);
    for (Source& source : voice.sources) {
      if (!std::isfinite(source.end)) continue;
      // An end only ever moves later: a source ending at 2.0 s under a tine that rings to 5.0 s
      // now ends at 5.1 s. The frame is worked out again because rendering compares frames, not
      // seconds. Sources with no finite end were skipped above.
      source.end = std::max(source.end, ring + 0.1);
      source.end_frame = frames(source.end, rate_);
    }
  }
  // Stored last, since the test at the top needs the previous state to tell a press from a
  // repeated one.
  sustain_ = pressed;
}

std::uint8_t InstrumentEngine::set_bus_drawbars(std::uint64_t bus, const std::array<float, DRAWBARS>& levels) {
  if (bus >= BUSES) return fail(Error::InvalidParameter);
  for (float level : levels) {
    if (!std::isfinite(level) || level < 0.0f) return fail(Error::InvalidParameter);
  }
  if (!drawbars_) return fail(Error::NotPrepared);
  BusDrawbars& record = (*drawbars_)[bus];
  record.target = levels;
  // With no voice on the bus, or no earlier setting to start from, the levels apply at once.
  // Otherwise current keeps its place and render_frame glides it towards the target.
  if (!voice_on_bus(bus) || !record.set) record.current = levels;
  record.set = true;
  return STATUS_SUCCESS;
}

std::uint8_t InstrumentEngine::set_bus_motor(std::uint64_t bus, const std::optional<Motor>& motor) {
  if (bus >= BUSES) return fail(Error::InvalidParameter);
  if (!motor) {
    motors_[bus] = BusMotor{};
    // motors_on_ mirrors the enabled flags, so render_frame steps the running motors without
    // looking at the others.
    motors_on_ &= ~(std::uint32_t{1} << bus);
    return STATUS_SUCCESS;
  }
  // The depth test is written as a negated range so that NaN, which fails every comparison, is
  // refused too.
  if (!std::isfinite(motor->phase) || !std::isfinite(motor->rate) || motor->rate < 0.0 ||
      !(motor->depth >= 0.0 && motor->depth <= 1.0)) {
    return fail(Error::InvalidParameter);
  }
  // Keeps the fraction of a turn: a phase of 2.25 becomes 0.25 and -0.25 becomes 0.75.
  motors_[bus] = BusMotor{motor->phase - std::floor(motor->phase), motor->rate, static_cast<float>(motor->depth), true};
  motors_on_ |= std::uint32_t{1} << bus;
  return STATUS_SUCCESS;
}

std::expected<std::optional<blocks::PreparedBurst>, std::pair<Error, std::optional<blocks::PreparedBurst>>>
InstrumentEngine::rebind_bus(std::uint64_t bus, std::optional<blocks::PreparedBurst> burst) {
  // A refusal hands the burst back inside the error, so the caller keeps its samples.
  auto refuse = [&](Error error) { return std::unexpected(std::make_pair(error, std::move(burst))); };
  if (bus >= BUSES || (destinations_ && bus == destinations_bus_)) return refuse(Error::InvalidParameter);
  if (burst && burst->rate != rate_) return refuse(Error::InvalidSampleRate);
  // A live voice may be reading the samples of the bus's current burst, so the bus must be silent
  // before they are exchanged.
  if (voice_on_bus(bus)) return refuse(Error::PreparationAfterStart);
  if (burst && !bursts_) return refuse(Error::NotPrepared);
  // A scope or drawbar setting left from before would bind the next voices of the bus:
  // admit_status refuses a tine or string profile that differs from an existing scope.
  if (scopes_) (*scopes_)[bus].reset();
  if (drawbars_) (*drawbars_)[bus] = BusDrawbars{};
  if (!bursts_) return std::optional<blocks::PreparedBurst>{};
  // The former burst moves out to the caller and is not destroyed here.
  std::optional<blocks::PreparedBurst> previous = std::move((*bursts_)[bus]);
  (*bursts_)[bus] = std::move(burst);
  return previous;
}

const blocks::PreparedBurst* InstrumentEngine::bus_burst(std::uint64_t bus) const {
  if (!bursts_) return nullptr;
  if (bus >= BUSES) fatal("internal error: bus index out of range");
  return (*bursts_)[bus] ? &*(*bursts_)[bus] : nullptr;
}

std::optional<double> InstrumentEngine::organ_held_trigger(std::uint64_t bus, std::uint64_t route,
                                                           double time) const {
  for (const Slot& slot : slots_) {
    const ModalVoice& voice = slot.voice;
    if (!live(slot) || !voice.organ || voice.bus != bus || voice.route != route) continue;
    // The held span is half open: a voice released exactly at the given time no longer counts. The
    // first match in slot order answers, with its own onset when its profile names no trigger.
    if (voice.onset <= time && time < voice.released_at) {
      return voice.organ->state.profile().percussion_trigger.value_or(voice.onset);
    }
  }
  return std::nullopt;
}

const BusDrawbars* InstrumentEngine::drawbars(std::uint64_t bus) const {
  if (bus >= BUSES) fatal("internal error: bus index out of range");
  return drawbars_ ? &(*drawbars_)[bus] : nullptr;
}

const BusScope* InstrumentEngine::bus_scope(std::uint64_t bus) const {
  if (bus >= BUSES) fatal("internal error: bus index out of range");
  return scopes_ && (*scopes_)[bus] ? &*(*scopes_)[bus] : nullptr;
}

std::span<const float> InstrumentEngine::burst_samples(std::uint64_t bus) const {
  const blocks::PreparedBurst* burst = bus_burst(bus);
  // An empty span means that the bus has no burst of its own; callers then fall back on their
  // bank.
  return burst ? std::span<const float>(burst->samples) : std::span<const float>();
}

// ---- rendering ------------------------------------------------------------------------------

std::uint8_t InstrumentEngine::process(std::span<float> left, std::span<float> right) {
  if (left.size() != right.size()) return fail(Error::UnequalChannels);
  for (std::size_t i = 0; i < left.size(); ++i) {
    std::array<float, 2> frame{0.0f, 0.0f};
    // On an error the frames already written stay, the failing one is not written, and the clock
    // has not moved past it.
    const std::uint8_t result = render_frame(frame);
    if (result != STATUS_SUCCESS) return result;
    left[i] = frame[0];
    right[i] = frame[1];
  }
  return STATUS_SUCCESS;
}

// A warm-up is a long chain of dependent steps; a restrike's voices take theirs side by side. A
// lane reaches the pitch only of its own source, so only the lanes of built sources settle.
void InstrumentEngine::warm_drifts() {
  std::array<drift::Warming, VOICES> warmings;
  std::array<DriftState*, VOICES> drifts;
  std::size_t n = 0;
  for (Slot& slot : slots_) {
    // A count of zero means that the drift needs no settling.
    if (!slot.present || !slot.voice.drift || slot.voice.drift->warming == 0) continue;
    DriftState& d = *slot.voice.drift;
    std::uint32_t lanes = 0;
    // Bit j stands for source j: with only sources 0 and 3 built, the mask is 1001 in binary.
    for (std::size_t j = 0; j < drift::LANES; ++j) lanes |= slot.voice.sources[j].built ? 1u << j : 0u;
    drifts[n] = &d;
    // The entry points into the voice's own drift state, so the slots must stay where they are
    // until the shared warm-up returns.
    warmings[n++] = {&d.noise, d.coefficient, &d.stage1, &d.stage2, d.warming, lanes};
  }
  drift::warm_up_together({warmings.data(), n});
  for (std::size_t i = 0; i < n; ++i) drifts[i]->warmed();
  drifts_waiting_ = false;
}

// Settles which drum hits cut which, once for each hit when its onset arrives. A cut is stored as
// a stop frame that render_drum acts on.
void InstrumentEngine::drum_chokes(std::uint64_t c) {
  // Gathers the nearest onset still to come, so render_frame can skip this whole pass until then.
  std::uint64_t next = NEVER;
  for (std::size_t i = 0; i < VOICES; ++i) {
    if (!live(slots_[i]) || !slots_[i].voice.drum) continue;
    DrumRecord& drum = *slots_[i].voice.drum;
    // choked means that this hit has already had its effect on the others, not that it has been
    // silenced.
    if (drum.cancelled || drum.choked) continue;
    const ModalVoice& voice = slots_[i].voice;
    if (voice.onset_frame > c) {
      next = std::min(next, voice.onset_frame);
      continue;
    }
    std::uint64_t cut = NEVER;
    for (std::size_t k = 0; k < VOICES; ++k) {
      if (k == i || !live(slots_[k]) || !slots_[k].voice.drum || slots_[k].voice.drum->cancelled) continue;
      ModalVoice& other = slots_[k].voice;
      DrumRecord& theirs = *other.drum;
      if (other.bus != voice.bus || other.route != voice.route) continue;
      // Onset frame decides first and admission order breaks a tie, so two hits of one pad on the
      // same frame still leave the later admission sounding.
      const bool earlier = other.onset_frame < voice.onset_frame ||
                           (other.onset_frame == voice.onset_frame && theirs.admission < drum.admission);
      const bool same_pad = theirs.pad() == drum.pad();
      // Group 0 means no group: such hits choke only others on the same pad.
      if (earlier && (same_pad || (drum.group() != 0 && drum.group() == theirs.group()))) {
        // The minimum keeps the earliest cut when several hits choke the same one.
        theirs.stop_frame = std::min(theirs.stop_frame, voice.onset_frame);
      } else if (!earlier && theirs.choked && (same_pad || (theirs.group() != 0 && theirs.group() == drum.group()))) {
        // Covers a hit that is handled after its choker: if a hit at frame 200 has already run and
        // one with onset 150 on the same pad is admitted late, the latter gets the stop frame 200.
        cut = std::min(cut, other.onset_frame);
      }
    }
    drum.choked = true;
    drum.stop_frame = std::min(drum.stop_frame, cut);
  }
  percussion_->next_check = next;
}

std::pair<float, float> InstrumentEngine::render_drum(std::size_t i, std::uint64_t c, double t) {
  if (!percussion_) fatal("prepared percussion voices");
  ModalVoice& voice = slots_[i].voice;
  DrumRecord& drum = *voice.drum;
  if (drum.cancelled) {
    voice.state = ModalVoice::Finished;
    voice.source_end = true;
    return {0.0f, 0.0f};
  }
  // Silent before the onset, and source_end stays untouched so that the waiting voice is not taken
  // for one that has ended.
  if (c < voice.onset_frame || i >= percussion_->size()) return {0.0f, 0.0f};
  percussion::PercussionVoice& hit = percussion_->voice(i);
  // The pool's voice is cleared once, at the end frame; pool_stopped keeps later frames from
  // repeating it.
  if (!drum.pool_stopped && c >= voice.sources[0].end_frame) {
    hit.clear();
    drum.pool_stopped = true;
  }
  // A choked hit fades instead of being cut off. The flag is set even if the hit was already
  // silent, so the fade starts once at most.
  if (!drum.fading && c >= drum.stop_frame) {
    if (hit.playing()) hit.fade_out();
    drum.fading = true;
  }
  const auto [left, right] = hit.sample(drum.holds_sample);
  const float m = voice.envelope_sample(t);
  const float v = voice.volume_target.value(c, rate_);
  // The voice may end when its release ramp is over or the hit itself has run out, whichever comes
  // first.
  voice.source_end = (voice.ramp && t >= voice.ramp->end) || !hit.playing();
  return {left * m * v, right * m * v};
}

std::pair<float, float> InstrumentEngine::render_resonator(std::size_t i, std::uint64_t c, double t) {
  if (!resonators_) fatal("prepared resonator voices");
  ModalVoice& voice = slots_[i].voice;
  if (c < voice.onset_frame || i >= resonators_->size()) return {0.0f, 0.0f};
  resonator_voice::State& r = *voice.resonator;
  resonator_voice::Slot& slot = resonators_->slot(i);
  const std::uint64_t end_frame = voice.sources[0].end_frame;
  if (!r.stopped && c >= end_frame) {
    slot.stop();
    r.stopped = true;
    r.stop_pending = true;
  }
  // The dampers may fall only if no successor holds the key, the pedal is up and they are not down
  // already. A release under the pedal just waits: once the pedal rises, the current frame is past
  // release_frame and the test below succeeds.
  const bool lift_held = !r.has_successor && !sustain_ && !r.dampers_down;
  if (lift_held && r.release_frame && c >= *r.release_frame) {
    slot.release(r.damper);
    r.dampers_down = true;
    r.damper_pending = true;
  }
  // Pitch is read once every 32 frames, converted from cents to semitones, and passed on only when
  // it has changed.
  if (c % 32 == 0) {
    const float semitones = voice.sources[0].pitch.value(c, rate_) / 100.0f;
    if (semitones != r.bend) {
      r.bend = semitones;
      slot.bend(semitones);
    }
  }
  if (!slot.holds(c)) {
    // The run ends before anything that could alter it: the next multiple of 32, the horizon, the
    // voice's end and its release. At frame 40 with an end at 50 and a far horizon, the limit
    // drops from 64 to 50 and ten frames are rendered.
    std::uint64_t e = std::min(c / 32 * 32 + 32, render_horizon);
    if (!r.stopped) e = std::min(e, end_frame);
    if (!r.has_successor && !sustain_ && !r.dampers_down && r.release_frame && *r.release_frame > c) {
      e = std::min(e, *r.release_frame);
    }
    // One frame at a time while a successor may send damper events on any frame, and for a
    // restruck voice at a multiple of 32, since a fold at the end of that frame changes the sound
    // of the next.
    if (r.has_successor || (c % 32 == 0 && r.restruck)) e = c + 1;
    // A horizon at or behind the current frame would give an empty run, but this frame still has
    // to be made.
    std::uint64_t count = e > c ? e - c : 1;
    count = std::min<std::uint64_t>(count, std::min<std::uint64_t>(slot.room(), 32));
    slot.render(c, static_cast<std::size_t>(std::max<std::uint64_t>(count, 1)));
  }
  const auto [left, right] = slot.take();
  const float m = voice.envelope_sample(t);
  const float v = voice.volume_target.value(c, rate_);
  const std::pair<float, float> out{left * m * v, right * m * v};
  voice.source_end = (voice.ramp && t >= voice.ramp->end) || !slot.is_active();
  // A stop outranks a damper when both fall on one frame, so a single event goes out: kind 1 for
  // the stop, kind 0 for the damper.
  if (r.stop_pending) {
    dampers_.push(slots_[i].id, 1);
  } else if (r.damper_pending) {
    dampers_.push(slots_[i].id, 0);
  }
  r.stop_pending = r.damper_pending = false;
  if (!open_strings_.empty() && r.bank < open_strings_.size()) {
    // Feeds the mono average after envelope and volume. open_strings_step rings the bank later in
    // the same frame, once all voices have added to it.
    open_strings_[r.bank].input += (out.first + out.second) * 0.5f;
  }
  return out;
}

SampleInputs InstrumentEngine::generic_inputs(std::size_t i, const BusMotor*& motor) {
  const ModalVoice& voice = slots_[i].voice;
  const std::uint64_t bus = voice.bus;
  SampleInputs in;
  in.waves = waves_ ? &*waves_ : nullptr;
  const std::span<const float> burst = burst_samples(bus);
  if (strings_) {
    in.strings = &*strings_;
    in.strings_noise = bus_burst(bus) ? burst : strings_->samples();
  }
  if (scopes_ && (*scopes_)[bus]) in.scope = &(*scopes_)[bus]->scope;
  motor = nullptr;
  // The first six routes have records of their own, which take precedence over the bus's motor.
  // The drawbars below follow the same rule.
  if (voice.route <= 5 && motors_[ROUTE_RECORDS + voice.route].enabled) {
    motor = &motors_[ROUTE_RECORDS + voice.route];
  } else if (motors_[bus].enabled) {
    motor = &motors_[bus];
  }
  if (motor != nullptr) {
    // A raised cosine scaled by depth: phase 0 gives 0, phase 0.25 half the depth and phase 0.5
    // the full depth.
    in.motor = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * motor->phase)) * motor->depth;
  }
  if (bus_burst(bus)) {
    in.click = burst;
  } else if (organ_) {
    in.click = organ_->samples();
  }
  if (drawbars_) {
    const BusDrawbars* record = nullptr;
    if (voice.route <= 5 && (*drawbars_)[ROUTE_RECORDS + voice.route].set) {
      record = &(*drawbars_)[ROUTE_RECORDS + voice.route];
    } else if ((*drawbars_)[bus].set) {
      record = &(*drawbars_)[bus];
    }
    // With no setting for the route or the bus, no drawbar levels are passed in.
    if (record != nullptr) in.drawbars = &record->current;
  }
  if (wheels_) {
    in.wheels = &wheels_->output();
    in.neighbours = &wheels_->neighbours();
  }
  slot_inputs(i, in);
  return in;
}

// Fills the inputs that belong to the slot itself. render_batch copies the rest from another voice
// of the same bus and route and then calls this, without which the voice would read its
// neighbour's partials or bowed section.
TESK_INLINE void InstrumentEngine::slot_inputs(std::size_t i, SampleInputs& in) {
  in.partials = partials_ && i < partials_->size() ? &(*partials_)[i] : nullptr;
  in.bowed = bowed_ && i < bowed_->size() ? &(*bowed_)[i] : nullptr;
}

std::pair<float, float> InstrumentEngine::render_generic(std::size_t i, std::uint64_t c) {
  ModalVoice& voice = slots_[i].voice;
  Ahead& ahead = ahead_[i];
  const BusMotor* motor = nullptr;
  const SampleInputs in = generic_inputs(i, motor);
  // Up to the horizon nothing but rendering happens, so a voice that reads no per-frame engine
  // state (organ, strings, a moving motor) renders its frames in one run.
  const bool held = !voice.organ && !voice.strings && motor == nullptr;
  if (held && render_horizon > c + 1) {
    // Also stops at the next multiple of Ahead::FRAMES, so a run fits the buffer. A voice admitted
    // while a batch is still running is rendered this way until the next batch can take it in.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(render_horizon - c, Ahead::FRAMES - c % Ahead::FRAMES));
    voice.render(c, count, in, rate_, ahead.left.data(), ahead.right.data());
    ahead.start = c;
    ahead.count = count;
    return {ahead.left[0], ahead.right[0]};
  }
  const std::pair<float, float> out = voice.sample(c, in, rate_);
  // Asks for the wheels to advance at the start of the next frame; with no such voice they stand
  // still.
  if (voice.leak >= 0.0f && voice.state != ModalVoice::Finished) wheels_active_ = true;
  return out;
}

// Every generic voice that renders ahead to the horizon renders its frames now, side by side:
// their sources one voice after another, then their ladders and lowpasses stepped together.
void InstrumentEngine::render_batch(std::uint64_t c) {
  // Like a single voice's run, the batch stops at the horizon or at the next multiple of
  // Ahead::FRAMES.
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(render_horizon - c, Ahead::FRAMES - c % Ahead::FRAMES));
  batch_.start = c;
  batch_.count = count;
  std::uint32_t batched = 0;  // the voices rendered together
  Room<SampleInputs, VOICES> inputs;
  std::array<std::uint8_t, VOICES> order{};
  std::size_t used = 0;
  // A voice that may make its head beside the next such voice's waits for it.
  constexpr std::size_t NONE = VOICES;
  std::size_t waiting = NONE;
  // Voices of one bus and route read the same inputs but their slots' own, and nothing those
  // read changes while the heads are made: the last voice's are taken again.
  std::size_t shared = NONE;
  const BusMotor* shared_motor = nullptr;
  const auto head_of_waiting = [&] {
    if (waiting != NONE) slots_[waiting].voice.render_head(c, count, inputs[waiting], rate_, heads_[waiting], true);
    waiting = NONE;
  };
  for (std::size_t i = 0; i < VOICES; ++i) {
    Slot& slot = slots_[i];
    // A voice still playing frames from its own earlier run stays out of this batch and is counted
    // among the others below.
    if (!slot.present || ahead_[i].holds(c)) continue;
    ModalVoice& voice = slot.voice;
    if (voice.drum || voice.resonator || voice.piano || voice.tine || voice.organ || voice.strings) continue;
    if (voice.state == ModalVoice::Finished) continue;  // a finished voice renders silence and changes nothing
    const BusMotor* motor = shared_motor;
    if (shared != NONE && slots_[shared].voice.bus == voice.bus && slots_[shared].voice.route == voice.route) {
      inputs.make(i, inputs[shared]);
      slot_inputs(i, inputs[i]);
    } else {
      inputs.make(i, generic_inputs(i, motor));
      shared = i;
      shared_motor = motor;
    }
    // A moving motor changes from frame to frame, so this voice is left out and goes through
    // render_generic frame by frame.
    if (motor != nullptr) continue;
    // A bowed section notes its frames here and renders beside the others below.
    if (inputs[i].bowed != nullptr && voice.family == instrument::BOWED) inputs[i].bowed->defer();
    if (!voice.pairs_heads(inputs[i])) {
      head_of_waiting();
      voice.render_head(c, count, inputs[i], rate_, heads_[i], true);
    } else if (waiting != NONE) {
      // Two consecutive voices that can pair make their heads in one call, which clears the
      // waiting place for the next pair.
      ModalVoice::render_heads(slots_[waiting].voice, inputs[waiting], heads_[waiting], voice, inputs[i], heads_[i], c,
                               count, rate_);
      waiting = NONE;
    } else {
      waiting = i;
    }
    // Slots are taken in ascending order, so order lists the batched voices in the order they are
    // later summed.
    order[used++] = static_cast<std::uint8_t>(i);
    batched |= 1u << i;
  }
  // With an odd number of pairing voices the last has no partner and makes its head alone. Every
  // head must exist before the steps below read it.
  head_of_waiting();
  if (bowed_) bowed_->render_deferred();
  // The knocks the heads left step side by side, before the ladders take the sums.
  Room<KnockLane, VOICES> knocks;
  std::size_t knock_count = 0;
  for (std::size_t n = 0; n < used; ++n) {
    Head& head = heads_[order[n]];
    // An empty range means that no knock sounds within this batch.
    if (head.knock_to > head.knock_from) {
      knocks.make(knock_count++, {&*slots_[order[n]].voice.knock, head.sum.data(), head.knock_from, head.knock_to});
    }
  }
  run_knocks({knocks.data(), knock_count});

  Room<synth::Lane, VOICES> ladders;
  Room<LowpassLane, VOICES> lowpasses;
  Room<SweepLane, VOICES> sweeps;
  std::size_t ladder_count = 0, lowpass_count = 0, sweep_count = 0;
  for (std::size_t n = 0; n < used; ++n) {
    ModalVoice& voice = slots_[order[n]].voice;
    Head& head = heads_[order[n]];
    if (voice.synth && head.begin < head.end) ladders.make(ladder_count++, voice.synth_lane(head));
  }
  // The ladders run to completion before the lowpasses, which filter their result.
  synth::run({ladders.data(), ladder_count}, c, rate_);
  for (std::size_t n = 0; n < used; ++n) {
    ModalVoice& voice = slots_[order[n]].voice;
    Head& head = heads_[order[n]];
    if (head.begin >= head.end) continue;
    // Lowpasses that stay still over the batch share the plain lanes; those that move go to the
    // sweeps, which also need the frame and the rate.
    if (voice.lowpass_still(c, head, rate_)) {
      lowpasses.make(lowpass_count++, voice.lowpass_lane(head));
    } else {
      sweeps.make(sweep_count++, {&voice, &head});
    }
  }
  run_lowpasses({lowpasses.data(), lowpass_count});
  run_sweeps({sweeps.data(), sweep_count}, c, rate_);

  // The mix is the frame's sum only when every other voice is silent; the sum runs in slot order,
  // each voice added as soon as its tail is made.
  batch_.mixed = true;
  // Collects the present voices outside the batch. A finished one does not spoil the mix, but it
  // stays on the list because a finished tine's frame must still run.
  batch_.others = 0;
  for (std::size_t i = 0; i < VOICES; ++i) {
    if (!slots_[i].present || (batched >> i & 1u)) continue;
    batch_.others |= std::uint32_t{1} << i;
    if (slots_[i].voice.state != ModalVoice::Finished) batch_.mixed = false;
  }
  if (batch_.mixed) {
    // The tails add into the mix, so it starts from silence; when it is not used, clearing it is
    // spared.
    std::fill(batch_.left.begin(), batch_.left.end(), 0.0f);
    std::fill(batch_.right.begin(), batch_.right.end(), 0.0f);
  }
  // Until the batch's last frame only events change what a frame steps, and an admission unmixes
  // the batch: a frame with no voice beside the mix and nothing of the engine moving is the mix
  // alone. Voices beside it must be silent and stay so: finished, no tine (its frame runs even
  // then), no frames rendered ahead.
  const std::uint64_t end = c + count;
  bool alone = batch_.mixed && !destinations_ && motors_on_ == 0 && !(percussion_ && percussion_->next_check < end);
  for (std::uint32_t on = batch_.others; alone && on != 0; on &= on - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(on));
    const Ahead& ahead = ahead_[i];
    // The batch's first frame still takes the full path, so only another voice's frames from c + 1
    // onwards would be missed.
    alone = slots_[i].voice.state == ModalVoice::Finished && !slots_[i].voice.tine &&
            !(ahead.count > 0 && ahead.start < end && ahead.start + ahead.count > c + 1);
  }
  if (alone && drawbars_) {
    alone = std::none_of(drawbars_->begin(), drawbars_->end(), [](const BusDrawbars& r) { return r.set; });
  }
  // A scope steps frame by frame for the voices reading it, the batch's own among them.
  if (alone && scopes_) {
    alone = std::none_of(scopes_->begin(), scopes_->end(), [](const auto& s) { return s.has_value(); });
  }
  // A bound bank can ring or change its state even when no voice feeds it, so it needs the full
  // path.
  for (const open_strings::Bank& bank : open_strings_) alone = alone && !bank.bound;
  batch_.alone = alone;
  // While the batch stays mixed no voice's own frames are read: a tail may leave them to be made
  // where an admission unmixes it.
  batch_.deferred = batch_.mixed ? batched : 0;
  for (std::size_t n = 0; n < used; ++n) {
    const std::size_t i = order[n];
    Ahead& ahead = ahead_[i];
    // Null pointers tell the tail that there is no mix to add to.
    const std::array<float*, 2> mix =
        batch_.mixed ? std::array<float*, 2>{batch_.left.data(), batch_.right.data()} : std::array<float*, 2>{};
    slots_[i].voice.render_tail(c, count, inputs[i], rate_, heads_[i], ahead.left.data(), ahead.right.data(), mix,
                                batch_.mixed);
    // Marked as held even if the tail left the frames unmade: they are read only once the batch is
    // unmixed, and admit_status finishes them before that.
    ahead.start = c;
    ahead.count = count;
  }
}

// Lets the open string banks answer to what this frame's resonators fed them. It must follow the
// voices, whose output forms the input, and adds to the frame they have made.
void InstrumentEngine::open_strings_step(std::uint64_t c, std::array<float, 2>& frame) {
  // Which keys are held changes slowly, so it is gathered afresh from the live voices once every
  // 32 frames.
  if (c % 32 == 0) {
    std::array<bool, OPEN_STRING_BANKS> used{};
    for (open_strings::Bank& bank : open_strings_) bank.held.fill(false);
    for (const Slot& slot : slots_) {
      if (!live(slot) || !slot.voice.resonator) continue;
      const resonator_voice::State& r = *slot.voice.resonator;
      if (r.bank >= open_strings_.size()) continue;
      if (r.key <= 127) open_strings_[r.bank].held[r.key] = true;
      used[r.bank] = true;
    }
    for (std::size_t b = 0; b < open_strings_.size(); ++b) {
      open_strings::Bank& bank = open_strings_[b];
      if (!bank.bound) continue;
      // The pedal lifts the hold to at least 1; otherwise the level of the latest strike applies.
      bank.hold = std::max(bank.hold_level, sustain_ ? 1.0f : 0.0f);
      // Counts 32-frame steps without a voice on the bank and stays at the maximum, because
      // wrapping to 0 would make a long idle bank look newly used.
      bank.idle = used[b] ? 0 : (bank.idle == UINT32_MAX ? UINT32_MAX : bank.idle + 1);
      bank.update();
    }
  }
  for (open_strings::Bank& bank : open_strings_) {
    if (!bank.bound || (!bank.ringing && bank.input == 0.0f)) continue;
    const float x = bank.input * bank.input_gain;
    // Consumed on each frame; voices add to it, so anything left would be heard again on the next
    // one.
    bank.input = 0.0f;
    if (x != 0.0f) {
      bank.ringing = true;
      bank.idle = 0;
    }
    if (!bank.ringing) continue;
    const auto [left, right] = bank.ring(x);
    frame[0] += left;
    frame[1] += right;
  }
}

// Copies up to count frames from a batch that sounds alone and returns how many it took. Zero
// means that the next frame needs render_frame. Unlike render_frame it overwrites the output
// instead of adding to it.
std::size_t InstrumentEngine::render_alone(float* left, float* right, std::size_t count) {
  const std::uint64_t c = clock_;
  // The same condition as render_frame's short path. The two must agree, or the output would
  // depend on which function rendered the frame.
  if (!(batch_.alone && batch_.holds(c) && batch_.mixed && motors_on_ == 0 && !wheels_active_ && dampers_.count == 0)) {
    return 0;
  }
  const std::size_t from = static_cast<std::size_t>(c - batch_.start);
  // Stops at the end of the batch, where the next one has to be made by a full frame.
  const std::size_t n = std::min(count, batch_.count - from);
  const float* __restrict l = batch_.left.data() + from;
  const float* __restrict r = batch_.right.data() + from;
  float* __restrict out_l = left;
  float* __restrict out_r = right;
  // 0 + x as render_frame adds, so a -0 leaves as +0. A non-finite value has every exponent bit set,
  // which takes its masked complement to 0 and the 0 - 1 below to the top bit: integer steps vectorise.
  constexpr std::uint32_t EXPONENT = 0x7f800000u;
  std::uint32_t any = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const float a = 0.0f + l[k];
    const float b = 0.0f + r[k];
    out_l[k] = a;
    out_r[k] = b;
    // For 1.0, 0x3F800000, the masked complement is 0x40000000 and subtracting 1 leaves the top
    // bit clear. For infinity it is 0, and subtracting 1 gives 0xFFFFFFFF, which sets it.
    any |= ((~std::bit_cast<std::uint32_t>(a) & EXPONENT) - 1u) | ((~std::bit_cast<std::uint32_t>(b) & EXPONENT) - 1u);
  }
  std::size_t taken = n;
  // The search runs only if some frame was not finite. The count then ends with the first such
  // frame, and the clock stands just after it; what was copied beyond it does not count.
  for (std::size_t k = 0; (any >> 31) != 0 && k < n; ++k) {
    if (!std::isfinite(left[k]) || !std::isfinite(right[k])) {
      taken = k + 1;
      break;
    }
  }
  clock_ = c + taken;
  return taken;
}

std::uint8_t InstrumentEngine::render_frame(std::array<float, 2>& frame) {
  const std::uint64_t c = clock_;
  // Conditions that can change within the batch are tested again on each frame: an admission
  // clears mixed, and a motor may have been switched on since alone was set.
  if (batch_.alone && batch_.holds(c) && batch_.mixed && motors_on_ == 0 && !wheels_active_ && dampers_.count == 0) {
    frame[0] += batch_.left[c - batch_.start];
    frame[1] += batch_.right[c - batch_.start];
    ++clock_;
    return STATUS_SUCCESS;
  }
  // Out of line, so that a frame of a batch sounding alone saves no registers for it.
  const auto full = [&]() __attribute__((noinline)) -> std::uint8_t {
    const double t = static_cast<double>(c) / rate_;
    // Has to precede rendering, since the voices' pitch reads the settled lanes.
    if (drifts_waiting_) warm_drifts();

    if (wheels_active_ && wheels_) wheels_->advance();
    // Cleared for this frame; render_generic sets it again if a voice still hears the wheels.
    wheels_active_ = false;

    // Motors step before the voices, so all voices of a frame read the same phase.
    for (std::uint32_t on = motors_on_; on != 0; on &= on - 1) {
      BusMotor& motor = motors_[static_cast<std::size_t>(std::countr_zero(on))];
      const double phase = motor.phase + motor.rate / rate_;
      motor.phase = phase - std::floor(phase);
    }

    if (drawbars_) {
      for (BusDrawbars& record : *drawbars_) {
        if (!record.set) continue;
        for (std::size_t k = 0; k < DRAWBARS; ++k) {
          record.current[k] += (record.target[k] - record.current[k]) * drawbar_glide_;
        }
      }
    }

    if (scopes_ && std::any_of(scopes_->begin(), scopes_->end(), [](const auto& s) { return s.has_value(); })) {
      // A scope steps once per frame however many voices read it, and not at all when none does,
      // so the readers are marked for each bus first.
      std::array<bool, BUSES> reads{};
      for (std::size_t n = 0; n < start_count_; ++n) {
        const Slot& slot = slots_[start_order_[n]];
        if (!live(slot) || reads[slot.voice.bus]) continue;
        const ModalVoice& voice = slot.voice;
        if (voice.tine) {
          reads[voice.bus] = true;
        } else if (voice.strings && voice.strings->scope_motion() && voice.onset_frame / 128 <= c / 128) {
          for (std::size_t j = 0; j < 8; ++j) {
            // A string source reads the scope to the end of the 128-frame block it ends in: an end
            // at frame 300 rounds up to block 3, so frames through 383 still count.
            if (voice.sources[j].built && block_up(voice.sources[j].end_frame) > c / 128) reads[voice.bus] = true;
          }
        }
      }
      for (std::size_t bus = 0; bus < BUSES; ++bus) {
        std::optional<BusScope>& scope = (*scopes_)[bus];
        if (!scope || !reads[bus]) continue;
        if (scope->kind == 1) {
          if (!waves_) fatal("prepared waveforms");
          scope->scope.next(c, waves_->table(waveform::SINE));
        } else {
          if (!tine_) fatal("prepared tine bank");
          scope->scope.next(c, tine_->sine());
        }
      }
    }

    // Before the voices render, so a hit starting on this frame cuts its predecessors on this same
    // frame.
    if (percussion_ && c >= percussion_->next_check) drum_chokes(c);

    // A horizon only one frame away leaves nothing to render ahead, so the voices then go frame by
    // frame.
    if (!batch_.holds(c) && render_horizon > c + 1) render_batch(c);
    // Beside a mixed batch only the voices present then and not in it can sound: a voice admitted
    // since has unmixed the batch.
    std::uint32_t visit = ~std::uint32_t{0};
    if (batch_.holds(c) && batch_.mixed) {
      // The mix already contains the batch's voices, so visiting them too would add them twice.
      visit = batch_.others;
      frame[0] += batch_.left[c - batch_.start];
      frame[1] += batch_.right[c - batch_.start];
    }
    for (; visit != 0; visit &= visit - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(visit));
      Slot& slot = slots_[i];
      if (!slot.present) continue;
      if (const Ahead& ahead = ahead_[i]; ahead.holds(c)) {  // a generic voice rendered ahead
        frame[0] += ahead.left[c - ahead.start];
        frame[1] += ahead.right[c - ahead.start];
        continue;
      }
      ModalVoice& voice = slot.voice;
      const bool family = voice.drum || voice.resonator || voice.piano;
      if (family) {
        if (voice.state == ModalVoice::Finished) continue;
        // Drum, resonator and piano voices end here when their time is up; for the others the test
        // is left to their own rendering.
        if (t >= voice.finish_at) {
          voice.state = ModalVoice::Finished;
          continue;
        }
      }
      std::pair<float, float> out{0.0f, 0.0f};
      if (voice.drum) {
        out = render_drum(i, c, t);
      } else if (voice.resonator) {
        out = render_resonator(i, c, t);
      } else if (voice.piano) {
        if (!piano_) fatal("prepared Piano samples");
        const float m = voice.envelope_sample(t);
        const float v = voice.volume_target.value(c, rate_);
        auto raw = voice.piano->sample(*piano_, voice);
        // Leaves before the clock moves, so a repeated call starts on the same frame number.
        if (!raw) return fail(raw.error());
        out = {raw->first * m * v, raw->second * m * v};
        voice.source_end = voice.piano->ended();
      } else if (voice.tine) {
        if (!scopes_) fatal("prepared scopes");
        if (!(*scopes_)[voice.bus]) fatal("prepared tine scope");
        if (!tine_) fatal("prepared tine bank");
        const rhodes::Tables tables{&*tine_};
        const auto rendered = voice.sample_tine(c, rate_, tables, tine_->delay(i), (*scopes_)[voice.bus]->scope,
                                                burst_samples(voice.bus));
        if (rendered) out = *rendered;
      } else {
        if (voice.state == ModalVoice::Finished) continue;  // silent, and nothing of it moves
        out = render_generic(i, c);
        if (voice.organ && voice.organ->destination) {
          if (!destinations_) fatal("prepared Organ destinations");
          // An organ with a destination goes into its cabinet as a mono signal and not into the
          // frame; the cabinets' stereo sound is added once all voices have fed them.
          destinations_->input(*voice.organ->destination) += out.first;
          continue;
        }
      }
      frame[0] += out.first;
      frame[1] += out.second;
    }

    if (destinations_) {
      auto cabinets = destinations_->sample();
      if (!cabinets) return fail(cabinets.error());
      frame[0] += cabinets->first;
      frame[1] += cabinets->second;
    }

    // Delivered after every voice has rendered, so a predecessor hears the event from the next
    // frame on, whichever of the two has the lower slot number.
    for (std::size_t e = 0; e < dampers_.count; ++e) {
      const auto [id, kind] = dampers_.events[e];
      for (std::size_t k = 0; k < VOICES; ++k) {
        ModalVoice& voice = slots_[k].voice;
        if (!slots_[k].present || !voice.resonator || !voice.resonator->has_successor) continue;
        if (voice.resonator->successor != id || !resonators_ || k >= resonators_->size()) continue;
        voice.resonator->apply_damper(resonators_->slot(k), kind);
      }
    }
    dampers_.count = 0;

    // Every 32 frames an older resonator whose successor has started may be folded into it, which
    // ends the cost of rendering both.
    if (c % 32 == 0 && resonators_) {
      for (std::size_t k = 0; k < VOICES; ++k) {
        ModalVoice& voice = slots_[k].voice;
        if (!live(slots_[k]) || !voice.resonator || !voice.resonator->has_successor || voice.resonator->stopped) {
          continue;
        }
        for (std::size_t l = 0; l < VOICES; ++l) {
          if (!slots_[l].present || slots_[l].id != voice.resonator->successor) continue;
          const std::optional<float> gain = voice.fold_gain(slots_[l].voice, t);
          // Only a completed absorb stops the older voice, whose sound the successor then carries.
          // If it is refused, both go on and the next multiple of 32 tries again.
          if (gain && k < resonators_->size() && l < resonators_->size() && resonators_->absorb(l, k, *gain)) {
            voice.resonator->stopped = true;
          }
          break;
        }
      }
    }

    // Follows the voices and the folding, since the banks consume what the resonators fed them in
    // this frame.
    if (!open_strings_.empty()) open_strings_step(c, frame);

    ++clock_;
    return STATUS_SUCCESS;
  };
  return full();
}

}  // namespace tesk
