/* TESK Redorudoved sound engine: the C interface.
 *
 * Handle functions are not reentrant: the caller serialises every call on one handle.
 * The table functions (tesk_count, tesk_name, tesk_label, tesk_default) read constant
 * data and may be called from any thread. Bad arguments are ignored, never reported. */
#ifndef TESK_H
#define TESK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One engine: the player with its patch buses. */
typedef struct tesk_engine tesk_engine;

/* Null when the rate lies outside 22050..192000 Hz or construction fails. */
tesk_engine* tesk_create(double sample_rate);
void tesk_destroy(tesk_engine* engine);
/* Output latency in frames; 0 for a null handle. */
uint32_t tesk_latency(const tesk_engine* engine);
void tesk_reset(tesk_engine* engine);
/* Selects patch 0..10; an out-of-range or unchanged index is ignored. */
void tesk_instrument(tesk_engine* engine, uint32_t patch);
/* The five sound controls, each 0..1: pad X, pad Y, knob 1, knob 2, knob 3. */
void tesk_controls(tesk_engine* engine, float pad_x, float pad_y, float knob1, float knob2, float knob3);
/* One three-byte MIDI channel message. */
void tesk_event(tesk_engine* engine, uint8_t status, uint8_t data1, uint8_t data2);
/* Writes the next frames of both channels. Does nothing when the pointers are equal or null or
 * the count is 0; a null handle writes zeros. */
void tesk_render(tesk_engine* engine, float* left, float* right, uint32_t frames);

/* The patch table. Strings are static; an out-of-range index gives "" (or 0.5 for defaults). */
uint32_t tesk_count(void);
const char* tesk_name(uint32_t patch);
const char* tesk_label(uint32_t patch, uint32_t slot);
float tesk_default(uint32_t patch, uint32_t slot);

/* The sky: up to 16 lights for played notes, for the editor's Constellation view. Times are the
 * caller's clock in seconds. One sky is used by one thread. */
typedef struct tesk_sky tesk_sky;

#define TESK_SKY_FRAME_LEN 208 /* 16 lights of 13 floats */

tesk_sky* tesk_sky_create(void);
void tesk_sky_destroy(tesk_sky* sky);
/* A note-on (0..127), or a note-off when velocity <= 0. Non-finite values are ignored;
 * rotation is the viewer's yaw in radians. */
void tesk_sky_on(tesk_sky* sky, uint32_t note, float velocity, double time, double rotation);
void tesk_sky_off(tesk_sky* sky, uint32_t note, double time);
/* Writes TESK_SKY_FRAME_LEN floats, per light: direction x, y, z; start time; release time;
 * level; angular width; swirl; attack time; release span; ring speed; ring width; ring tint.
 * A null sky writes zeros. */
void tesk_sky_frame(const tesk_sky* sky, float* out);

/* Light-voice banks by handle. Handles belong to the calling thread, are never reused,
 * and 0 is never valid; an absent handle does nothing and gives 0 or null. */
uint32_t tesk_constellation_voices_version(void);
uint32_t tesk_constellation_voices_count(void);     /* voices per bank */
uint32_t tesk_constellation_voices_stride(void);    /* values per voice in a frame */
uint32_t tesk_constellation_voices_frame_len(void); /* values in a frame */
/* 0 when no handle is left. */
uint32_t tesk_constellation_voices_new(void);
void tesk_constellation_voices_free(uint32_t handle);
size_t tesk_constellation_voices_live(void);
/* The voice taken, plus 1. */
uint32_t tesk_constellation_voices_on(uint32_t handle, double key, double velocity, double time,
                                      double rotation, double spin1, double spin2, double spin3);
/* The voice of the released note, plus 1 (even when another note has taken it since);
 * 0 when the key was not held. */
uint32_t tesk_constellation_voices_off(uint32_t handle, double key, double time);
uint32_t tesk_constellation_voices_has(uint32_t handle, double key);
size_t tesk_constellation_voices_held(uint32_t handle);
/* The handle's frame, written afresh; valid until the handle is freed. */
const double* tesk_constellation_voices_frame(uint32_t handle);
void tesk_constellation_voices_reset(uint32_t handle);
/* Sets the three spin values of every voice to 0. */
void tesk_constellation_voices_reset_spins(uint32_t handle);

#ifdef __cplusplus
}
#endif

#endif
