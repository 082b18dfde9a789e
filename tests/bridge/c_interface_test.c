/* The engine driven the way a host application in C drives it: only through tesk.h. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bridge/tesk.h"

/* Failed checks are counted rather than ending the run, so one run reports as many problems as
   possible; main turns the count into the exit code. */
static int failures = 0;

/* The do-while wrapper makes the macro a single statement, so it works with a following semicolon
   and inside an unbraced if. */
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

#define BLOCK 256
#define RATE 48000.0

/* Shared scratch buffers: render overwrites them, and several tests fill them beforehand to see
   what the engine writes. */
static float left[BLOCK];
static float right[BLOCK];

/* Renders `frames` frames in blocks; counts samples that are not exactly zero and checks that
 * every sample is finite and within -1..1. */
static long render(tesk_engine* engine, long frames) {
  long sounding = 0;
  while (frames > 0) {
    /* The last block may be shorter: 24000 frames are 93 blocks of 256 and one of 192. */
    uint32_t n = frames < BLOCK ? (uint32_t)frames : BLOCK;
    tesk_render(engine, left, right, n);
    for (uint32_t i = 0; i < n; ++i) {
      CHECK(isfinite(left[i]) && isfinite(right[i]));
      CHECK(left[i] >= -1.0f && left[i] <= 1.0f && right[i] >= -1.0f && right[i] <= 1.0f);
      /* A frame counts once if either channel is nonzero. The comparison is exact, so even a tiny
         residue is not silence. */
      if (left[i] != 0.0f || right[i] != 0.0f) ++sounding;
    }
    frames -= n;
  }
  return sounding;
}

/* The accepted range includes both ends, 22050 and 192000, and the values 0.1 outside must be
   refused. A refused rate yields NULL, which is then passed to tesk_destroy, so that call has to
   accept it. */
static void test_creation_rates(void) {
  static const struct {
    double rate;
    int works;
  } cases[] = {
      {22050.0, 1}, {44100.0, 1}, {192000.0, 1}, {22049.9, 0}, {192000.1, 0}, {8000.0, 0}, {0.0, 0}, {-48000.0, 0},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    tesk_engine* engine = tesk_create(cases[i].rate);
    /* CHECK prints only the expression, so the rate is printed here to show which case failed. */
    if ((engine != NULL) != cases[i].works) fprintf(stderr, "rate %.1f\n", cases[i].rate);
    CHECK((engine != NULL) == cases[i].works);
    tesk_destroy(engine);
  }
  CHECK(tesk_create(NAN) == NULL);
  CHECK(tesk_create(INFINITY) == NULL);
}

static void test_patch_table(void) {
  CHECK(tesk_count() == 11);
  CHECK(strcmp(tesk_name(0), "Piano") == 0);
  CHECK(strcmp(tesk_name(10), "Star Saw") == 0);
  /* Eleven patches make 10 the last valid index. Past it, names and labels must be empty strings
     rather than NULL, and defaults fall back to 0.5. */
  CHECK(strcmp(tesk_name(11), "") == 0);
  CHECK(strcmp(tesk_name(0xFFFFFFFFu), "") == 0);
  CHECK(strcmp(tesk_label(8, 3), "Glide (one note at a time)") == 0);
  CHECK(strcmp(tesk_label(0, 0), "Muffled to open") == 0);
  CHECK(strcmp(tesk_label(0, 5), "") == 0);
  CHECK(strcmp(tesk_label(11, 0), "") == 0);
  CHECK(tesk_default(8, 3) == 0.0f);
  CHECK(tesk_default(9, 3) == 0.67f);
  CHECK(tesk_default(11, 0) == 0.5f);
  CHECK(tesk_default(0, 5) == 0.5f);
}

static void test_null_handle(void) {
  tesk_destroy(NULL);
  CHECK(tesk_latency(NULL) == 0);
  tesk_reset(NULL);
  tesk_instrument(NULL, 3);
  tesk_controls(NULL, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f);
  tesk_event(NULL, 0x90, 60, 100);
  /* 7 lies outside the audio range, so finding zeros afterwards proves that rendering without an
     engine writes silence instead of leaving the buffers alone. */
  for (int i = 0; i < BLOCK; ++i) left[i] = right[i] = 7.0f;
  tesk_render(NULL, left, right, BLOCK);
  for (int i = 0; i < BLOCK; ++i) CHECK(left[i] == 0.0f && right[i] == 0.0f);
}

/* Arguments the engine must ignore: nothing is written and nothing changes. */
static void test_bad_arguments(tesk_engine* engine) {
  /* The same marker works the other way round here: it must survive. Using one buffer for both
     channels, a missing buffer or zero frames makes the call do nothing, even when the engine is
     NULL too. */
  for (int i = 0; i < BLOCK; ++i) left[i] = right[i] = 7.0f;
  tesk_render(engine, left, left, BLOCK);
  tesk_render(engine, left, NULL, BLOCK);
  tesk_render(engine, NULL, right, BLOCK);
  tesk_render(engine, left, right, 0);
  tesk_render(NULL, left, left, BLOCK);
  for (int i = 0; i < BLOCK; ++i) CHECK(left[i] == 7.0f && right[i] == 7.0f);

  tesk_instrument(engine, 11);
  tesk_instrument(engine, 0xFFFFFFFFu);
  /* Controls that are not finite or lie outside 0..1 must not upset the later output. */
  tesk_controls(engine, NAN, 0.5f, 0.5f, 0.5f, 0.5f);
  tesk_controls(engine, INFINITY, -INFINITY, 2.0f, -1.0f, 0.5f);
  /* Data bytes above 127, a first byte without the status bit, and message kinds that must not
     start a note. */
  tesk_event(engine, 0x90, 128, 100);
  tesk_event(engine, 0x90, 60, 200);
  tesk_event(engine, 0x45, 60, 100);
  tesk_event(engine, 0xF0, 0, 0);
  tesk_event(engine, 0xA0, 60, 100);
  tesk_event(engine, 0xC0, 5, 0);
  tesk_event(engine, 0xD0, 60, 0);
  /* test_silencers shows that a real note is heard within four blocks, so silence over the same
     length means none of these events started one. */
  CHECK(render(engine, 4 * BLOCK) == 0);
}

static void test_fresh_player_is_silent(tesk_engine* engine) { CHECK(render(engine, 8 * BLOCK) == 0); }

static void test_every_patch_sounds(tesk_engine* engine) {
  for (uint32_t patch = 0; patch < tesk_count(); ++patch) {
    /* Switching patches silences whatever still rings, as test_silencers checks, so the sound
       counted below comes from the new patch. */
    tesk_instrument(engine, patch);
    tesk_event(engine, 0x90, 60, 100);
    tesk_event(engine, 0x90, 67, 90);
    long sounding = render(engine, (long)(0.5 * RATE));
    if (sounding == 0) fprintf(stderr, "patch %u (%s) is silent\n", patch, tesk_name(patch));
    CHECK(sounding > 0);
    tesk_event(engine, 0x80, 60, 0);
    tesk_event(engine, 0x80, 67, 0);
    render(engine, (long)(0.2 * RATE));
  }
}

/* Every patch sounds through the same output delay: nothing before tesk_latency frames, then sound
 * at once (the voices start within a few frames). */
static void test_latency(tesk_engine* engine) {
  static float l[8192], r[8192];
  uint32_t latency = tesk_latency(engine);
  /* The upper bound also keeps latency + 512 within the 8192 frames of l and r. */
  CHECK(latency > 0 && latency < 4096);
  for (uint32_t patch = 0; patch < tesk_count(); ++patch) {
    tesk_instrument(engine, patch);
    tesk_event(engine, 0x90, 60, 127);
    tesk_render(engine, l, r, latency + 512);
    uint32_t first = 0;
    while (first < latency + 512 && l[first] == 0.0f && r[first] == 0.0f) ++first;
    /* A patch that stays silent leaves first at latency + 512, which fails the upper limit as
       well. */
    if (first < latency || first >= latency + 256) fprintf(stderr, "patch %u first sounds at %u\n", patch, first);
    CHECK(first >= latency && first < latency + 256);
    /* Clears the ringing note and anything still in the output delay, so the next patch is
       measured from silence. */
    tesk_reset(engine);
  }
}

/* Plays a second note after `rest` seconds of silence following a released first note. */
static void note_after_rest(double rest, float* out, uint32_t frames) {
  static float r[8192];
  tesk_engine* engine = tesk_create(RATE);
  CHECK(engine != NULL);
  if (engine == NULL) return;
  tesk_instrument(engine, 4);
  tesk_event(engine, 0x90, 60, 100);
  render(engine, (long)(0.2 * RATE));
  tesk_event(engine, 0x80, 60, 0);
  /* Start of the current unbroken run of silent blocks, or -1 while there is sound. A block that
     sounds again resets it, so a short gap in the tail isn't taken for its end. */
  long silent_from = -1;
  long total = (long)(rest * RATE);
  /* Advances in whole blocks: 12 seconds are exactly 2250 of them, while 14.5 seconds round up to
     2719. */
  for (long done = 0; done < total; done += BLOCK) {
    tesk_render(engine, left, right, BLOCK);
    int block_silent = 1;
    for (int i = 0; i < BLOCK; ++i) block_silent = block_silent && left[i] == 0.0f && right[i] == 0.0f;
    if (!block_silent) silent_from = -1;
    if (block_silent && silent_from < 0) silent_from = done;
  }
  /* The release and the ten seconds of tail are over well before the rest ends. */
  CHECK(silent_from >= 0 && silent_from < (long)(11.5 * RATE));
  tesk_event(engine, 0x90, 72, 100);
  /* Only the left channel is handed back for comparison; r just receives the right one. */
  tesk_render(engine, out, r, frames);
  tesk_destroy(engine);
}

/* Once the tail is over the engine stands still: how long it rested leaves no trace. */
static void test_rest_leaves_no_trace(void) {
  static float early[4096], late[4096];
  note_after_rest(12.0, early, 4096);
  note_after_rest(14.5, late, 4096);
  /* Compares the bytes, so the two notes must match to the last bit and not merely sound alike. */
  CHECK(memcmp(early, late, sizeof early) == 0);
  int sounding = 0;
  /* Two silent buffers would match as well, so the note must be shown to sound. */
  for (int i = 0; i < 4096; ++i) sounding = sounding || early[i] != 0.0f;
  CHECK(sounding);
}

/* Each of these makes the very next render exactly silent. */
static void test_silencers(tesk_engine* engine) {
  for (int which = 0; which < 3; ++which) {
    tesk_instrument(engine, 5);
    tesk_event(engine, 0x90, 72, 127);
    /* The note has to be heard first, or the silence checked below would prove nothing. */
    CHECK(render(engine, 4 * BLOCK) > 0);
    /* Controller 120 is MIDI's All Sound Off, which cuts ringing notes instead of releasing them. */
    if (which == 0) tesk_event(engine, 0xB0, 120, 0);
    if (which == 1) tesk_reset(engine);
    if (which == 2) tesk_instrument(engine, 6);
    CHECK(render(engine, 4 * BLOCK) == 0);
  }
  /* Selecting the current patch again, or one that does not exist, is not a switch. */
  tesk_instrument(engine, 5);
  /* The note is started before both selections, so it is still heard only if neither of them
     counts as a switch. */
  tesk_event(engine, 0x90, 72, 127);
  tesk_instrument(engine, 5);
  tesk_instrument(engine, 11);
  CHECK(render(engine, 4 * BLOCK) > 0);
  /* Leaves the engine silent for test_latency, which looks for the first nonzero frame. */
  tesk_reset(engine);
}

int main(void) {
  test_creation_rates();
  test_patch_table();
  test_null_handle();

  tesk_engine* engine = tesk_create(RATE);
  CHECK(engine != NULL);
  if (engine != NULL) {
    /* The order matters on this shared engine: the first two tests expect silence, so they run
       before any test that plays a note. */
    test_fresh_player_is_silent(engine);
    test_bad_arguments(engine);
    test_every_patch_sounds(engine);
    test_silencers(engine);
    test_latency(engine);
    tesk_destroy(engine);
  }
  /* Creates its own two engines, so that both notes start from the same fresh state. */
  test_rest_leaves_no_trace();
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
