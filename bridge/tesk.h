/* TESK Redorudoved sound engine: the C interface.
 *
 * Handle functions are not reentrant: the caller serialises every call on one handle.
 * The table functions (tesk_count, tesk_name, tesk_label, tesk_default) read constant
 * data and may be called from any thread. Bad arguments are ignored, never reported. */
#ifndef TESK_H
#define TESK_H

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

#ifdef __cplusplus
}
#endif

#endif
