/* KpaGlue over a recording engine, a test clock and a memory backend.
 *
 * The engine is chosen at link time: this program defines the engine's entry
 * points itself and records every call. */
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "glue.h"
#include "nvm-angaza.h"
#include "nvm-backend-memory.h"
#include "payg.h"
#include "real-clock.h"
#include "test-clock.h"
#include "test-engine.h"
#include "test-image.h"

// Wall-clock seconds each test clock starts at; the first-pass cases stamp stored images relative
// to it, so NOW - 10000 means a store last written 10,000 s earlier.
static constexpr gint64 NOW = 1700000000;
// Boot-time seconds each test clock starts at; test_clock_backwards moves the clock to BOOT - 30
// to put it behind the first pass.
static constexpr gint64 BOOT = 100;

/* The recording engine ----------------------------------------------------- */

struct Engine
{
  /* "init;", "process:<s>;", "deinit;" in call order. */
  std::string log;
  // Each seconds_elapsed argument in call order; assert_processed compares against it.
  std::vector<guint32> processed;
  // Counts payg_all_init calls, so tests can show that a second attach, a busy glue or a failed
  // guard did not start the engine again.
  guint inits = 0;
  guint deinits = 0;
  /* What payg_all_process returns. */
  guint32 next_interval = 60;
  /* payg_all_init requests processing, as an engine does. */
  bool request_on_init = true;
  /* Number of coming passes that request processing again from inside. */
  guint rerequests = 0;
  /* Every pass expects the warning of a clock that makes no timer source. */
  bool expect_source_warning = false;
};

// One global record, because the engine entry points are free C functions with no user data; each
// Fixture resets it to Engine{} so no counts or settings carry over between tests.
static Engine engine;

extern "C" {

// Records the call and, when request_on_init is set, asks for processing from inside init; the
// tests then expect the first pass "process:0" to follow "init;" before attach returns.
void
payg_all_init (void)
{
  engine.inits++;
  engine.log += "init;";
  if (engine.request_on_init)
    g_assert_cmpint (prod_mainloop_request_processing (), ==, 0);
}

// Counts calls so detach, dispose and repeated detaches can be checked against exactly one deinit
// per started engine.
void
payg_all_deinit (void)
{
  engine.deinits++;
  engine.log += "deinit;";
}

// Records the elapsed seconds, then optionally registers a warning expectation and a fresh
// request, and returns next_interval, which tests read back through
// kpg_test_clock_get_last_interval.
uint32_t
payg_all_process (uint32_t seconds_elapsed)
{
  engine.processed.push_back (seconds_elapsed);
  engine.log += "process:" + std::to_string (seconds_elapsed) + ";";
  // Registered on every pass, so that each warning in the repeated passes of
  // test_timer_fallback_zero has its own expectation to match.
  if (engine.expect_source_warning)
    g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                           "kpa_glue_process: kpg_clock_source_new_seconds() failed: Test clock refuses sources");
  // A request made from inside the pass; G_MAXUINT makes every pass ask again, which is how the
  // flush tests show that a flush stops after a bounded number of passes.
  if (engine.rerequests > 0)
    {
      engine.rerequests--;
      g_assert_cmpint (prod_mainloop_request_processing (), ==, 0);
    }
  // The glue arms its next timer with this many seconds; 60 by default, so most tests see an
  // interval of 60.
  return engine.next_interval;
}

} // extern "C"

/* Helpers ------------------------------------------------------------------ */

/* A store image holding no block, stamped @timestamp_us. */
static GBytes *
image_with_time (gint64 timestamp_us)
{
  // The GBytes copies the image bytes, so it stays valid after the local TestImage is gone.
  TestImage image = test_image_new (KPN_NVM_ANGAZA_FILE_VERSION, 0, timestamp_us);
  return g_bytes_new (image.data (), image.size ());
}

/* Runs every source that is ready now. */
static guint
run_pending (void)
{
  // Non-blocking iterations return TRUE while something was dispatched, so the count is the number
  // of sources run; tests use it to show that three coalesced requests give one dispatch.
  guint n = 0;
  while (g_main_context_iteration (NULL, FALSE))
    n++;
  return n;
}

// Sizes are compared first so the index loop below never reads past either vector.
static void
assert_processed (const std::vector<guint32> &want)
{
  g_assert_cmpuint (engine.processed.size (), ==, want.size ());
  for (gsize i = 0; i < want.size (); i++)
    g_assert_cmpuint (engine.processed[i], ==, want[i]);
}

/* A glue on a store bound to a memory backend.  A backend holding an image
 * stamped @stored_us when @stored is set, an empty backend otherwise. */
struct Fixture
{
  // The four objects the fixture owns; the destructor releases each, and a test may clear glue
  // itself first.
  KpgTestClock *clock = nullptr;
  KpnNvmBackendMemory *backend = nullptr;
  KpnNvmAngaza *nvm = nullptr;
  KpaGlue *glue = nullptr;

  // Defaults give an empty backend and a clock at NOW, so the first pass has no stored time and
  // processes 0 seconds.
  explicit Fixture (bool stored = false, gint64 stored_us = 0, gint64 wallclock = NOW)
  {
    // Reset before any object is built, so calls made while constructing the glue are recorded
    // from zero.
    engine = Engine{};
    clock = kpg_test_clock_new (wallclock, BOOT);
    // Image set before the store is bound, so resolving the backend loads the stamped image.
    backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, 0);
    if (stored)
      {
        g_autoptr(GBytes) image = image_with_time (stored_us);
        kpn_nvm_backend_memory_set_image (backend, image);
      }
    nvm = kpn_nvm_angaza_new (KPG_CLOCK (clock));
    g_autoptr(GError) error = nullptr;
    // The store must be bound to the backend before the glue is made; a failure ends the test
    // here.
    g_assert_true (kpn_nvm_resolve_backend (KPN_NVM (nvm), KPN_NVM_BACKEND (backend), nullptr, &error));
    g_assert_no_error (error);
    // Glue and store share the one test clock, so advancing it drives the engine timer and the
    // store's timestamps together.
    glue = kpa_glue_new (nvm, KPG_CLOCK (clock));
    g_assert_nonnull (glue);
  }

  // Detaches first so the engine is stopped and its sources removed while the store is still
  // alive, then drops references, then dispatches leftover sources on the default context so none
  // runs during the next test.
  ~Fixture ()
  {
    // Null when the test has already released the glue, as test_dispose_detaches does.
    if (glue != nullptr)
      kpa_glue_detach (glue);
    g_clear_object (&glue);
    g_clear_object (&nvm);
    g_clear_object (&backend);
    g_clear_object (&clock);
    run_pending ();
  }

  // Asserts success on every call; test_attach_twice relies on a second attach of the same glue
  // also returning TRUE with no error.
  void attach ()
  {
    g_autoptr(GError) error = nullptr;
    g_assert_true (kpa_glue_attach (glue, &error));
    g_assert_no_error (error);
  }
};

/* Processing --------------------------------------------------------------- */

static void
test_first_pass_catch_up (void)
{
  // Stored timestamps are in microseconds while the wall clock is in seconds.
  static constexpr gint64 S = G_USEC_PER_SEC;
  // Each case gives the passes the first pass must make. For "10,000 s old": 10000 > 4290 gives
  // 4290, leaving 5710 > 4290 gives 4290, leaving 1420. For "microseconds truncated": (NOW - 100)
  // * S + 999999 divides down to NOW - 100, so delta 100. A future stamp or a wall clock before
  // the epoch gives delta 0.
  const struct
  {
    const char *name;
    bool stored;
    gint64 stored_us;
    gint64 wallclock;
    std::vector<guint32> want;
  } cases[] = {
    { "nothing stored", false, 0, NOW, { 0 } },
    { "stored time zero", true, 0, NOW, { 0 } },
    { "stored time negative", true, -5 * S, NOW, { 0 } },
    { "10,000 s old", true, (NOW - 10000) * S, NOW, { 4290, 4290, 1420 } },
    { "exactly one slice", true, (NOW - 4290) * S, NOW, { 4290 } },
    { "one slice and one more second", true, (NOW - 4291) * S, NOW, { 4290, 1 } },
    { "exactly two slices", true, (NOW - 8580) * S, NOW, { 4290, 4290 } },
    { "microseconds truncated", true, (NOW - 100) * S + 999999, NOW, { 100 } },
    { "stored time in the future", true, (NOW + 500) * S, NOW, { 0 } },
    { "wall clock before the epoch", true, 1000 * S, -20, { 0 } },
  };

  for (const auto &c : cases)
    {
      g_test_message ("%s", c.name);
      // A fresh fixture per case, so each first pass starts from its own stored image and a reset
      // engine.
      Fixture f (c.stored, c.stored_us, c.wallclock);

      // Only a positive stored time leads to a "delta from last timestamp" debug line; an empty
      // backend, a zero stamp or a negative stamp get no expectation here.
      if (c.stored && c.stored_us > 0)
        {
          // Recomputes the glue's line: stamp truncated to seconds, wall clock clamped at 0, delta
          // clamped at 0. For stored 1000 s with wall clock -20: wall clock 0, delta MAX(0 - 1000,
          // 0) = 0.
          gint64 stored_secs = c.stored_us / S;
          gint64 wallclock = MAX (c.wallclock, 0);
          gint64 delta = MAX (wallclock - stored_secs, 0);
          g_autofree char *line = g_strdup_printf ("kpa_glue_process: delta from last timestamp %"
                                                   G_GINT64_FORMAT " to now %" G_GINT64_FORMAT
                                                   " is %" G_GINT64_FORMAT,
                                                   stored_secs, wallclock, delta);
          g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, line);
        }
      // Attach runs init and the whole catch-up before returning, so the checks below need no
      // main-loop iteration.
      f.attach ();
      g_test_assert_expected_messages ();

      assert_processed (c.want);
      /* The temporary must outlive the macro's use of its string. */
      const std::string first_call = engine.log.substr (0, 5);
      // The engine must be initialised before any process call.
      g_assert_cmpstr (first_call.c_str (), ==, "init;");
      // After the catch-up passes the timer is armed once, with the 60 the last pass returned.
      g_assert_cmpuint (kpg_test_clock_get_last_interval (f.clock), ==, 60);
    }
}

/* Every record the log writer gets; debug records are swallowed while
 * debug output is switched on for a test, so that they stay off the TAP
 * stream. */
static bool swallow_debug;
// Counts debug records announcing a slice; test_catch_up_quiet reads it to show whether the glue
// emitted any.
static guint n_slice_lines;

// Installed for the whole program in main. The MESSAGE field is searched only when its length is
// negative, meaning a NUL-terminated string, so strstr stays within the value.
static GLogWriterOutput
counting_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  if ((level & G_LOG_LEVEL_DEBUG) != 0)
    {
      for (gsize i = 0; i < n_fields; i++)
        if (g_strcmp0 (fields[i].key, "MESSAGE") == 0 && fields[i].length < 0
            && strstr (static_cast<const char *> (fields[i].value), "slicing into multiple calls") != nullptr)
          n_slice_lines++;
      // Counted records are still counted before being swallowed, so a zero count means the glue
      // logged none, not that the writer dropped them.
      if (swallow_debug)
        return G_LOG_WRITER_HANDLED;
    }
  return g_log_writer_default (level, fields, n_fields, user_data);
}

/* Debug output on, as with G_MESSAGES_DEBUG naming the domain. */
struct DebugOutput
{
  // Turns debug output on for one scope and off again at its end, so later tests run with debug
  // records disabled.
  DebugOutput ()
  {
    g_log_set_debug_enabled (TRUE);
    swallow_debug = true;
  }
  ~DebugOutput ()
  {
    g_log_set_debug_enabled (FALSE);
    swallow_debug = false;
  }
};

static void
test_catch_up_log (void)
{
  // Store stamped 10,000 s before NOW, giving the 4290, 4290, 1420 catch-up.
  Fixture f (true, (NOW - 10000) * G_USEC_PER_SEC);
  // A value other than the default 60, so the "returned 42" line shows the value of the pass.
  engine.next_interval = 42;
  // Declared after the fixture, so debug output is switched off before the fixture is torn down.
  DebugOutput debug;

  // In order: a slicing line for 10000, a 4290 call, a slicing line for the remaining 5710,
  // another 4290 call, then the 1420 call, which fits and gets no slicing line. Other debug lines
  // are not matched against these expectations.
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
                         "kpa_glue_process: delta 10000 is larger than the maximum supported value 4290, "
                         "slicing into multiple calls to catch up");
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "kpa_glue_process: calling payg_all_process(4290)");
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
                         "kpa_glue_process: delta 5710 is larger than the maximum supported value 4290, "
                         "slicing into multiple calls to catch up");
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "kpa_glue_process: calling payg_all_process(4290)");
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "kpa_glue_process: calling payg_all_process(1420)");
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "kpa_glue_process: payg_all_process() returned 42");
  f.attach ();
  g_test_assert_expected_messages ();
}

/* With debug output off, a long absence is caught up in full without a line
 * per slice: ten years are some 73,000 of them. */
static void
test_catch_up_quiet (void)
{
  // 315,360,000 seconds; with 4290-second slices that is 73,510 full slices and a last one of
  // 2,100 s.
  static constexpr gint64 TEN_YEARS = G_GINT64_CONSTANT (10) * 365 * 24 * 3600;

  {
    // The same 10,000 s absence as the log test, with debug on: two slices announced, one per
    // split.
    Fixture f (true, (NOW - 10000) * G_USEC_PER_SEC);
    DebugOutput debug;
    n_slice_lines = 0;
    f.attach ();
    g_assert_cmpuint (n_slice_lines, ==, 2);
  }

  // Created only after the inner scope has ended, with debug output off and the engine reset again
  // by the new fixture.
  Fixture f (true, (NOW - TEN_YEARS) * G_USEC_PER_SEC);
  n_slice_lines = 0;
  f.attach ();
  // The writer counts before swallowing, so zero here shows the glue emitted no slicing records at
  // all with debug off.
  g_assert_cmpuint (n_slice_lines, ==, 0);

  // The last call is the remainder: 315,360,000 % 4290 = 2,100, hence one call beyond the full
  // slices.
  const gsize full = TEN_YEARS / KPA_GLUE_MAX_PROCESS_SECONDS;
  g_assert_cmpuint (engine.processed.size (), ==, full + 1);
  for (gsize i = 0; i < full; i++)
    g_assert_cmpuint (engine.processed[i], ==, KPA_GLUE_MAX_PROCESS_SECONDS);
  g_assert_cmpuint (engine.processed[full], ==, TEN_YEARS % KPA_GLUE_MAX_PROCESS_SECONDS);
}

/* Later passes measure boot time since the last pass, sliced the same way. */
static void
test_later_pass_slices (void)
{
  // Empty backend, so the first pass processes 0.
  Fixture f;
  f.attach ();
  assert_processed ({ 0 });

  // The 60-second timer fires and the pass measures 9000 s of boot time since the first pass: 4290
  // + 4290 + 420.
  kpg_test_clock_advance (f.clock, 9000);
  run_pending ();
  assert_processed ({ 0, 4290, 4290, 420 });

  /* Only boot time counts once running: a wall-clock jump is not catch-up. */
  kpg_test_clock_set_wallclock_time (f.clock, NOW + 1000000);
  // The pass measures the 60 s of boot time only; the wall-clock jump before it adds nothing.
  kpg_test_clock_advance (f.clock, 60);
  run_pending ();
  assert_processed ({ 0, 4290, 4290, 420, 60 });
}

static void
test_clock_backwards (void)
{
  // The first pass runs at boot time BOOT and becomes the reference for the next one.
  Fixture f;
  f.attach ();
  assert_processed ({ 0 });
  g_assert_cmpuint (kpg_test_clock_get_last_interval (f.clock), ==, 60);

  // Set now so the next successful pass can show it arms the timer with the new value.
  engine.next_interval = 99;
  // Puts the clock's time 30 s before the pass that ran at BOOT.
  kpg_test_clock_set_time (f.clock, BOOT - 30);
  prod_mainloop_request_processing ();
  // The pass stops at this check, before calling the engine or arming a timer.
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_glue_process: assertion 'now_secs >= self->last_process_secs' failed");
  run_pending ();
  g_test_assert_expected_messages ();

  /* Nothing processed, no timer asked for. */
  assert_processed ({ 0 });
  // Still the interval from attach: the aborted pass armed nothing new.
  g_assert_cmpuint (kpg_test_clock_get_last_interval (f.clock), ==, 60);

  /* The next pass still measures from the last one that ran. */
  kpg_test_clock_set_time (f.clock, BOOT + 25);
  prod_mainloop_request_processing ();
  run_pending ();
  assert_processed ({ 0, 25 });
  g_assert_cmpuint (kpg_test_clock_get_last_interval (f.clock), ==, 99);
}

/* Timer -------------------------------------------------------------------- */

static void
test_timer_rearms (void)
{
  Fixture f;
  // The attach pass arms a 77-second timer.
  engine.next_interval = 77;
  f.attach ();
  assert_processed ({ 0 });
  g_assert_cmpuint (kpg_test_clock_get_last_interval (f.clock), ==, 77);

  engine.next_interval = 5;
  // One second short of 77, so nothing is due; the next second makes it due and the pass sees 77.
  kpg_test_clock_advance (f.clock, 76);
  run_pending ();
  assert_processed ({ 0 });
  kpg_test_clock_advance (f.clock, 1);
  run_pending ();
  assert_processed ({ 0, 77 });
  g_assert_cmpuint (kpg_test_clock_get_last_interval (f.clock), ==, 5);

  /* The old timer is gone: only the new interval fires, once per pass. */
  kpg_test_clock_advance (f.clock, 5);
  run_pending ();
  assert_processed ({ 0, 77, 5 });

  /* A requested pass replaces the pending timer. */
  engine.next_interval = 50;
  kpg_test_clock_advance (f.clock, 2);
  prod_mainloop_request_processing ();
  run_pending ();
  assert_processed ({ 0, 77, 5, 2 });
  kpg_test_clock_advance (f.clock, 5);
  run_pending ();
  assert_processed ({ 0, 77, 5, 2 });
  kpg_test_clock_advance (f.clock, 45);
  run_pending ();
  assert_processed ({ 0, 77, 5, 2, 50 });
}

// One-shot: returns G_SOURCE_REMOVE, so the source is gone once it has fired.
static gboolean
set_flag_cb (gpointer data)
{
  *static_cast<gboolean *> (data) = TRUE;
  return G_SOURCE_REMOVE;
}

/* Without a clock source the next pass comes from a GLib timeout: the test
 * clock never fires here, since its boot time does not move. */
static void
test_timer_fallback (void)
{
  Fixture f;
  // From here the clock refuses to make timer sources, so every pass warns and falls back to a
  // GLib timeout.
  kpg_test_clock_set_fail_sources (f.clock, TRUE);
  // One real second until the fallback timeout fires.
  engine.next_interval = 1;

  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                         "kpa_glue_process: kpg_clock_source_new_seconds() failed: Test clock refuses sources");
  f.attach ();
  g_test_assert_expected_messages ();
  assert_processed ({ 0 });
  g_assert_cmpuint (kpg_test_clock_get_last_interval (f.clock), ==, 1);

  gboolean timed_out = FALSE;
  // Guard so the blocking loop below ends after 30 real seconds even if the fallback never fires.
  guint guard_id = g_timeout_add_seconds (30, set_flag_cb, &timed_out);
  // The second pass re-arms and so warns again.
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                         "kpa_glue_process: kpg_clock_source_new_seconds() failed: Test clock refuses sources");
  // Blocking iterations wait in real time for the GLib timeout.
  while (engine.processed.size () < 2 && !timed_out)
    g_main_context_iteration (NULL, TRUE);
  g_test_assert_expected_messages ();
  g_assert_false (timed_out);
  // The guard has not fired, as asserted above, so it is still attached and can be removed.
  g_source_remove (guard_id);
  // The second pass processes 0 because the test clock's boot time has not moved.
  assert_processed ({ 0, 0 });
}

/* An engine asking to run again at once gets a fallback timeout of at least
 * a second.  A 0-second timeout is due again at once for the first quarter
 * of every second, and the loop then does nothing but run the engine:
 * hundreds of thousands of passes a second. */
static void
test_timer_fallback_zero (void)
{
  Fixture f;
  kpg_test_clock_set_fail_sources (f.clock, TRUE);
  engine.next_interval = 0;
  // Each pass warns, so payg_all_process registers the expectation on every pass.
  engine.expect_source_warning = true;

  gint64 start = g_get_monotonic_time ();
  f.attach ();
  gboolean done = FALSE;
  // Ends the loop after 1.2 real seconds; the pass count also stops it at 1000.
  guint guard_id = g_timeout_add (1200, set_flag_cb, &done);
  while (!done && engine.processed.size () < 1000)
    g_main_context_iteration (NULL, TRUE);
  // A fired guard has already removed itself, so only an unfired one is removed here.
  if (!done)
    g_source_remove (guard_id);
  // Whole seconds, truncated: a loop ended by the guard at 1.2 s gives 1, allowing at most 4
  // passes.
  gint64 elapsed_secs = (g_get_monotonic_time () - start) / G_USEC_PER_SEC;
  g_test_assert_expected_messages ();

  /* One pass at attach, then at most one a second. */
  g_assert_cmpuint (engine.processed.size (), <=, (guint) elapsed_secs + 3);
  // Cleared so no pass run during the fixture's teardown registers a warning expectation.
  engine.expect_source_warning = false;
}

/* Attach and detach -------------------------------------------------------- */

static void
test_attach_twice (void)
{
  Fixture f;
  f.attach ();
  // The second attach succeeds without calling init or processing again.
  f.attach ();
  g_assert_cmpuint (engine.inits, ==, 1);
  g_assert_cmpstr (engine.log.c_str (), ==, "init;process:0;");
}

// Counts the send and returns TRUE so the send is reported as handled.
static gboolean
take_message_cb (KpaGlue *, gpointer, guint, gpointer data)
{
  (*static_cast<guint *> (data))++;
  return TRUE;
}

static void
test_second_glue_busy (void)
{
  Fixture f;
  // A second glue on the same store and clock, not attached.
  g_autoptr(KpaGlue) other = kpa_glue_new (f.nvm, KPG_CLOCK (f.clock));
  guint taken_first = 0, taken_other = 0;
  g_signal_connect (f.glue, "uart-send-message", G_CALLBACK (take_message_cb), &taken_first);
  g_signal_connect (other, "uart-send-message", G_CALLBACK (take_message_cb), &taken_other);
  f.attach ();

  g_autoptr(GError) error = nullptr;
  // While the first glue is attached the second fails with G_IO_ERROR_BUSY, and the engine is not
  // initialised again.
  g_assert_false (kpa_glue_attach (other, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_BUSY);
  g_assert_cmpstr (error->message, ==, "Only one instance of KpaGlue can be attached at a time");
  g_assert_cmpuint (engine.inits, ==, 1);

  /* The first glue still serves the engine. */
  const guint8 msg[4] = { 1, 2, 3, 4 };
  // The engine's send reaches only the attached glue's handler.
  g_assert_true (prod_uart_send_message (msg, sizeof msg));
  g_assert_cmpuint (taken_first, ==, 1);
  g_assert_cmpuint (taken_other, ==, 0);

  /* Once the first is detached the other can take over. */
  kpa_glue_detach (f.glue);
  g_clear_error (&error);
  g_assert_true (kpa_glue_attach (other, &error));
  g_assert_no_error (error);
  g_assert_true (prod_uart_send_message (msg, sizeof msg));
  g_assert_cmpuint (taken_other, ==, 1);
  kpa_glue_detach (other);
  // Each attach gives init and a 0-second pass, each detach a deinit, since the clock never moved.
  g_assert_cmpstr (engine.log.c_str (), ==, "init;process:0;deinit;init;process:0;deinit;");
}

static void
test_detach_not_attached (void)
{
  Fixture f;
  g_autoptr(KpaGlue) other = kpa_glue_new (f.nvm, KPG_CLOCK (f.clock));
  f.attach ();

  // Detaching a glue that was never attached, even twice, leaves the engine running.
  kpa_glue_detach (other);
  kpa_glue_detach (other);
  g_assert_cmpuint (engine.deinits, ==, 0);

  /* The attached glue keeps its timer and its host functions. */
  kpg_test_clock_advance (f.clock, 60);
  run_pending ();
  assert_processed ({ 0, 60 });
  // Block id 3 written and read back through the host functions, which still reach the attached
  // glue's store.
  payg_nv_block_t block = test_block_new (3, 0x30);
  prod_nv_write (&block, 1);
  payg_nv_block_t out = {};
  g_assert_cmpint (prod_nv_read (3, &out), ==, 0);
  g_assert_cmpmem (out.bytes, sizeof out.bytes, block.bytes, sizeof block.bytes);
}

/* Detach runs what is pending, stops the engine and removes the sources; a
 * later attach measures from the last pass. */
static void
test_detach_and_reattach (void)
{
  Fixture f;
  f.attach ();
  // Seven seconds on, a pass is requested but not yet run.
  kpg_test_clock_advance (f.clock, 7);
  prod_mainloop_request_processing ();

  // Detach runs the pending 7-second pass before deinit.
  kpa_glue_detach (f.glue);
  g_assert_cmpstr (engine.log.c_str (), ==, "init;process:0;process:7;deinit;");

  /* Neither the timer nor a request survives the detach. */
  kpg_test_clock_advance (f.clock, 3600);
  // With no glue attached a request only logs a critical and schedules nothing.
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "prod_mainloop_request_processing: assertion 'singleton != NULL' failed");
  prod_mainloop_request_processing ();
  g_test_assert_expected_messages ();
  // An hour later nothing runs: the timer was removed with the detach.
  run_pending ();
  g_assert_cmpstr (engine.log.c_str (), ==, "init;process:0;process:7;deinit;");

  // A second detach of the same glue does not call deinit again.
  kpa_glue_detach (f.glue);
  g_assert_cmpuint (engine.deinits, ==, 1);

  // Boot time is BOOT + 3607 and the last pass ran at BOOT + 7, so the first pass after
  // re-attaching processes 3600.
  f.attach ();
  g_assert_cmpstr (engine.log.c_str (), ==, "init;process:0;process:7;deinit;init;process:3600;");
}

static void
test_dispose_detaches (void)
{
  Fixture f;
  f.attach ();
  // Dropping the last reference detaches: the engine gets deinit.
  g_clear_object (&f.glue);
  g_assert_cmpstr (engine.log.c_str (), ==, "init;process:0;deinit;");

  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "prod_uart_send_message: assertion 'KPA_IS_GLUE (singleton)' failed");
  const guint8 msg[1] = { 0 };
  // No glue is attached now, so the send fails its check and returns FALSE.
  g_assert_false (prod_uart_send_message (msg, sizeof msg));
  g_test_assert_expected_messages ();

  /* Its timer went with it. */
  kpg_test_clock_advance (f.clock, 60);
  run_pending ();
  assert_processed ({ 0 });

  /* And another glue may be attached. */
  g_autoptr(KpaGlue) other = kpa_glue_new (f.nvm, KPG_CLOCK (f.clock));
  g_autoptr(GError) error = nullptr;
  g_assert_true (kpa_glue_attach (other, &error));
  g_assert_no_error (error);
  kpa_glue_detach (other);

  /* Dispose of a detached glue, run twice, is harmless. */
  g_object_run_dispose (G_OBJECT (other));
  g_object_run_dispose (G_OBJECT (other));
  g_assert_cmpuint (engine.deinits, ==, 2);
}

/* Processing requests ------------------------------------------------------ */

static void
test_request_during_flush (void)
{
  Fixture f;
  // Every pass asks again; an unbounded flush would never end.
  engine.rerequests = G_MAXUINT;
  // The init request and the first pass's request give two passes; the second pass's request stays
  // pending.
  f.attach ();
  /* Two passes, then attach returns with the third request pending. */
  assert_processed ({ 0, 0 });

  engine.rerequests = 0;
  // The leftover request is one idle dispatch; with rerequests cleared it asks for nothing more.
  g_assert_cmpuint (run_pending (), ==, 1);
  assert_processed ({ 0, 0, 0 });

  /* An explicit flush is bounded the same way. */
  engine.rerequests = G_MAXUINT;
  prod_mainloop_request_processing ();
  kpa_glue_flush_queue (f.glue);
  assert_processed ({ 0, 0, 0, 0, 0 });
  engine.rerequests = 0;
  g_assert_cmpuint (run_pending (), ==, 1);
  assert_processed ({ 0, 0, 0, 0, 0, 0 });

  /* Nothing pending: a flush does nothing. */
  kpa_glue_flush_queue (f.glue);
  assert_processed ({ 0, 0, 0, 0, 0, 0 });
}

static void
test_request_coalesced (void)
{
  Fixture f;
  f.attach ();

  // Three requests before the loop runs merge into one pass, which sees the 4 s.
  kpg_test_clock_advance (f.clock, 4);
  for (int i = 0; i < 3; i++)
    g_assert_cmpint (prod_mainloop_request_processing (), ==, 0);
  g_assert_cmpuint (run_pending (), ==, 1);
  assert_processed ({ 0, 4 });

  /* A request made during a pass is a new one. */
  engine.rerequests = 1;
  prod_mainloop_request_processing ();
  g_assert_cmpuint (run_pending (), ==, 2);
  assert_processed ({ 0, 4, 0, 0 });
}

/* Sources go to the thread-default context of the glue's creation, not to
 * the one current when the engine asks. */
static void
test_request_own_context (void)
{
  GMainContext *context = g_main_context_new ();
  // The glue is made while context is the thread default, so its sources go to context.
  g_main_context_push_thread_default (context);
  // On the heap so it can be destroyed before context is drained and unreferenced; a stack fixture
  // would outlive the unref.
  auto *f = new Fixture ();
  // Attach and requests below run with the default context current again.
  g_main_context_pop_thread_default (context);

  // Set after the fixture, which resets engine; attach then makes no pass, so the first pass can
  // be traced to the request below.
  engine.request_on_init = false;
  f->attach ();
  g_assert_true (engine.processed.empty ());

  prod_mainloop_request_processing ();
  // The default context has nothing to run; the pass waits on context.
  g_assert_cmpuint (run_pending (), ==, 0);
  g_assert_true (engine.processed.empty ());
  g_assert_true (g_main_context_iteration (context, FALSE));
  assert_processed ({ 0 });

  /* The timer too. */
  kpg_test_clock_advance (f->clock, 60);
  g_assert_cmpuint (run_pending (), ==, 0);
  g_assert_true (g_main_context_iteration (context, FALSE));
  assert_processed ({ 0, 60 });

  // The fixture's teardown drains only the default context, so context's remaining sources are
  // drained here before the unref.
  delete f;
  while (g_main_context_iteration (context, FALSE))
    ;
  g_main_context_unref (context);
}

/* Signals and host functions ----------------------------------------------- */

struct SendRecord
{
  // Handler ids in call order, the value each handler returns, and the data pointer and length the
  // first handler saw.
  std::vector<int> calls;
  gboolean results[2];
  gpointer data;
  guint length;
};

// Connected first, so it runs first; it keeps the arguments for the checks.
static gboolean
send_handler_1 (KpaGlue *, gpointer data, guint length, gpointer user_data)
{
  auto *r = static_cast<SendRecord *> (user_data);
  r->calls.push_back (1);
  r->data = data;
  r->length = length;
  return r->results[0];
}

static gboolean
send_handler_2 (KpaGlue *, gpointer, guint, gpointer user_data)
{
  auto *r = static_cast<SendRecord *> (user_data);
  r->calls.push_back (2);
  return r->results[1];
}

static void
test_uart_send_message (void)
{
  // Handler 1 runs first; TRUE from it ends the emission, FALSE lets handler 2 run. The send
  // counts as handled when a handler that ran returned TRUE, and never with no handlers.
  const struct
  {
    int n_handlers;
    gboolean results[2];
    std::vector<int> calls;
    bool handled;
  } cases[] = {
    { 0, { FALSE, FALSE }, {}, false },
    { 2, { TRUE, TRUE }, { 1 }, true },
    { 2, { TRUE, FALSE }, { 1 }, true },
    { 2, { FALSE, TRUE }, { 1, 2 }, true },
    { 2, { FALSE, FALSE }, { 1, 2 }, false },
  };
  // Distinct byte values fill the message.
  std::array<guint8, PAYG_UART_MESSAGE_SIZE> msg;
  for (gsize i = 0; i < msg.size (); i++)
    msg[i] = (guint8) i;

  for (const auto &c : cases)
    {
      Fixture f;
      SendRecord r = {};
      r.results[0] = c.results[0];
      r.results[1] = c.results[1];
      if (c.n_handlers > 0)
        {
          g_signal_connect (f.glue, "uart-send-message", G_CALLBACK (send_handler_1), &r);
          g_signal_connect (f.glue, "uart-send-message", G_CALLBACK (send_handler_2), &r);
        }
      f.attach ();
      g_assert_true (prod_uart_send_message (msg.data (), msg.size ()) == c.handled);
      g_assert_cmpuint (r.calls.size (), ==, c.calls.size ());
      for (gsize i = 0; i < c.calls.size (); i++)
        g_assert_cmpint (r.calls[i], ==, c.calls[i]);
      if (c.n_handlers > 0)
        {
          // The handler gets the caller's own buffer pointer, not a copy.
          g_assert_true (r.data == msg.data ());
          g_assert_cmpuint (r.length, ==, PAYG_UART_MESSAGE_SIZE);
        }
    }
}

// Keeps each script number in the order emitted.
static void
feedback_cb (KpaGlue *, gint script, gpointer data)
{
  static_cast<std::vector<gint> *> (data)->push_back (script);
}

static void
state_change_cb (KpaGlue *, gpointer data)
{
  (*static_cast<guint *> (data))++;
}

static void
test_feedback_and_state_change (void)
{
  Fixture f;
  std::vector<gint> scripts;
  guint state_changes = 0;
  g_signal_connect (f.glue, "feedback-start", G_CALLBACK (feedback_cb), &scripts);
  g_signal_connect (f.glue, "handle-state-change", G_CALLBACK (state_change_cb), &state_changes);
  f.attach ();

  // Each feedback start returns 0 and emits its script, in call order.
  g_assert_cmpint (prod_feedback_start (7), ==, 0);
  g_assert_cmpint (prod_feedback_start (1), ==, 0);
  prod_feedback_handle_state_change ();
  g_assert_cmpuint (scripts.size (), ==, 2);
  g_assert_cmpint (scripts[0], ==, 7);
  g_assert_cmpint (scripts[1], ==, 1);
  g_assert_cmpuint (state_changes, ==, 1);
}

static void
test_nv_blocks (void)
{
  // A stored image 10 s old, so the store starts from a backend image.
  Fixture f (true, (NOW - 10) * G_USEC_PER_SEC);
  f.attach ();
  // Cleared after attach so only the writes below show in the backend log.
  kpn_nvm_backend_memory_clear_log (f.backend);

  // The block id is in bytes[0]; ids 0, 1 and 31 with different fill bytes.
  const std::array<payg_nv_block_t, 3> blocks = {
    test_block_new (0, 0x10), test_block_new (1, 0x20), test_block_new (31, 0x30),
  };
  // Two blocks in one call and one more in a second call.
  g_assert_cmpint (prod_nv_write (blocks.data (), 2), ==, 0);
  g_assert_cmpint (prod_nv_write (&blocks[2], 1), ==, 0);

  /* The blocks are in the store, and read back through the engine's side. */
  for (const auto &b : blocks)
    {
      payg_nv_block_t in_store = {}, through_glue = {};
      guint8 id = b.bytes[0];
      // Checks the store directly, then the engine's read path; both must give the written eight
      // bytes.
      g_assert_cmpint (kpn_nvm_angaza_read (f.nvm, id, &in_store), ==, 0);
      g_assert_cmpmem (in_store.bytes, 8, b.bytes, 8);
      g_assert_cmpint (prod_nv_read (id, &through_glue), ==, 0);
      g_assert_cmpmem (through_glue.bytes, 8, b.bytes, 8);
    }

  /* A block never written is reported as such, the record left alone. */
  payg_nv_block_t untouched;
  // 0xa5 fill shows whether the read touched the record.
  memset (&untouched, 0xa5, sizeof untouched);
  // Block 2 was never written: the read returns 1.
  g_assert_cmpint (prod_nv_read (2, &untouched), ==, 1);
  for (guint8 byte : untouched.bytes)
    g_assert_cmphex (byte, ==, 0xa5);

  /* The store reaches its backend in one idle flush. */
  run_pending ();
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "do_flush:272;");
}

static void
test_host_without_glue (void)
{
  // No fixture: the engine record is reset by hand, and each earlier fixture detached its glue.
  engine = Engine{};
  payg_nv_block_t block;
  memset (&block, 0xa5, sizeof block);
  const guint8 msg[1] = { 0 };

  // With no glue attached each host function logs a critical and returns a fallback: request 0,
  // feedback 2, send FALSE, write 0, read 1.
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "prod_mainloop_request_processing: assertion 'singleton != NULL' failed");
  g_assert_cmpint (prod_mainloop_request_processing (), ==, 0);
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "prod_feedback_start: assertion 'singleton != NULL' failed");
  g_assert_cmpint (prod_feedback_start (1), ==, 2);
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "prod_feedback_handle_state_change: assertion 'KPA_IS_GLUE (singleton)' failed");
  prod_feedback_handle_state_change ();
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "prod_uart_send_message: assertion 'KPA_IS_GLUE (singleton)' failed");
  g_assert_false (prod_uart_send_message (msg, sizeof msg));
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "prod_nv_write: assertion 'KPA_IS_GLUE (singleton)' failed");
  g_assert_cmpint (prod_nv_write (&block, 1), ==, 0);
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "prod_nv_read: assertion 'KPA_IS_GLUE (singleton)' failed");
  g_assert_cmpint (prod_nv_read (0, &block), ==, 1);
  g_test_assert_expected_messages ();

  // The failed read left the record as filled.
  for (guint8 byte : block.bytes)
    g_assert_cmphex (byte, ==, 0xa5);
  // Nothing was scheduled and the engine was never called.
  g_assert_cmpuint (run_pending (), ==, 0);
  g_assert_true (engine.processed.empty ());
}

/* Construction and guards -------------------------------------------------- */

static void
test_properties (void)
{
  const struct
  {
    const char *name;
    const char *nick;
    const char *blurb;
    GType type;
  } cases[] = {
    { "nvm", "NVM", "Non-volatile storage implementation", KPN_TYPE_NVM_ANGAZA },
    { "clock", "Clock", "Clock implementation", KPG_TYPE_CLOCK },
  };
  // No backend is bound; only properties and signals are examined.
  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, BOOT);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (KPG_CLOCK (clock));
  g_autoptr(KpaGlue) glue = kpa_glue_new (nvm, KPG_CLOCK (clock));
  GObjectClass *klass = G_OBJECT_GET_CLASS (glue);

  for (const auto &c : cases)
    {
      GParamSpec *pspec = g_object_class_find_property (klass, c.name);
      g_assert_nonnull (pspec);
      g_assert_cmpstr (g_param_spec_get_nick (pspec), ==, c.nick);
      g_assert_cmpstr (g_param_spec_get_blurb (pspec), ==, c.blurb);
      g_assert_true (pspec->value_type == c.type);
      // Both flag sets must be fully present: readable, writable and construct-only.
      g_assert_cmphex (pspec->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY), ==,
                       G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY);
      g_assert_true (pspec->flags & G_PARAM_STATIC_NAME);
    }

  g_assert_cmpstr (g_type_name (KPA_TYPE_GLUE), ==, "KpaGlue");
  // Each signal exists on the type and runs its class handler last.
  for (const char *name : { "feedback-start", "handle-state-change", "uart-send-message" })
    {
      GSignalQuery query;
      g_signal_query (g_signal_lookup (name, KPA_TYPE_GLUE), &query);
      g_assert_cmpstr (query.signal_name, ==, name);
      g_assert_true (query.signal_flags & G_SIGNAL_RUN_LAST);
    }

  /* The objects given are the ones kept; no clock: a real one. */
  g_autoptr(GObject) got_nvm = nullptr;
  g_autoptr(GObject) got_clock = nullptr;
  g_object_get (glue, "nvm", &got_nvm, "clock", &got_clock, NULL);
  g_assert_true (got_nvm == G_OBJECT (nvm));
  g_assert_true (got_clock == G_OBJECT (clock));

  // A NULL clock makes the glue create a real one.
  g_autoptr(KpaGlue) glue_real = kpa_glue_new (nvm, NULL);
  g_autoptr(GObject) real_clock = nullptr;
  g_object_get (glue_real, "clock", &real_clock, NULL);
  g_assert_true (KPG_IS_REAL_CLOCK (real_clock));
}

static void
test_guards (void)
{
  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, BOOT);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (KPG_CLOCK (clock));
  g_autoptr(KpaGlue) glue = kpa_glue_new (nvm, KPG_CLOCK (clock));

  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_glue_new: assertion 'KPN_IS_NVM_ANGAZA (nvm)' failed");
  // A NULL store is refused and no glue is made.
  g_assert_null (kpa_glue_new (NULL, KPG_CLOCK (clock)));
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_glue_new: assertion 'clock == NULL || KPG_IS_CLOCK (clock)' failed");
  // A store passed as a clock fails the clock type check.
  g_assert_null (kpa_glue_new (nvm, (KpgClock *) nvm));
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_glue_attach: assertion 'KPA_IS_GLUE (self)' failed");
  g_assert_false (kpa_glue_attach (NULL, NULL));

  // An error already set makes attach refuse and keep that error.
  g_autoptr(GError) error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_glue_attach: assertion 'error == NULL || *error == NULL' failed");
  g_assert_false (kpa_glue_attach (glue, &error));
  g_assert_cmpstr (error->message, ==, "earlier");

  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_glue_flush_queue: assertion 'singleton == self' failed");
  // Flushing needs this glue to be the attached one; it is not attached.
  kpa_glue_flush_queue (glue);
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_glue_flush_queue: assertion 'KPA_IS_GLUE (self)' failed");
  kpa_glue_flush_queue (NULL);
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_glue_detach: assertion 'KPA_IS_GLUE (self)' failed");
  kpa_glue_detach (NULL);
  g_test_assert_expected_messages ();

  /* None of it started the engine. */
  g_assert_cmpuint (engine.inits, ==, 0);
}

/* Programming errors end the process. */
struct FatalCase
{
  // Test path, stderr glob the failing child must print, and the code the child runs.
  const char *path;
  const char *stderr_pattern;
  void (*run) (void);
};

// Builds a glue with both properties set, then sets one again with the object it already holds,
// through the class handler, so the glue's own check is reached.
static void
set_property_again (const char *name)
{
  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, BOOT);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (KPG_CLOCK (clock));
  g_autoptr(KpaGlue) glue = kpa_glue_new (nvm, KPG_CLOCK (clock));
  GObject *object = G_OBJECT (glue);
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), name);
  g_auto(GValue) value = G_VALUE_INIT;
  g_value_init (&value, pspec->value_type);
  g_value_set_object (&value, g_str_equal (name, "nvm") ? G_OBJECT (nvm) : G_OBJECT (clock));
  /* Construct-only: GObject itself refuses a second set, so go to the class. */
  G_OBJECT_GET_CLASS (object)->set_property (object, pspec->param_id, &value, pspec);
}

static void
fatal_nvm_set_twice (void)
{
  set_property_again ("nvm");
}

static void
fatal_clock_set_twice (void)
{
  set_property_again ("clock");
}

// A glue made with no store fails in its constructed handler.
static void
fatal_no_nvm (void)
{
  g_object_unref (g_object_new (KPA_TYPE_GLUE, NULL));
}

// Asks the class handler for an id outside those installed, reaching the glue's unreachable
// branch.
static void
fatal_unknown_property (void)
{
  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, BOOT);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (KPG_CLOCK (clock));
  g_autoptr(KpaGlue) glue = kpa_glue_new (nvm, KPG_CLOCK (clock));
  GObject *object = G_OBJECT (glue);
  GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (object), "nvm");
  g_auto(GValue) value = G_VALUE_INIT;
  g_value_init (&value, pspec->value_type);
  G_OBJECT_GET_CLASS (object)->get_property (object, 99, &value, pspec);
}

// Each entry is registered as its own test path in main.
static const FatalCase fatal_cases[] = {
  { "/glue/construct/fatal/nvm-set-twice", "*kpa_glue_set_property: assertion failed: (self->nvm == NULL)*",
    fatal_nvm_set_twice },
  { "/glue/construct/fatal/clock-set-twice", "*kpa_glue_set_property: assertion failed: (self->clock == NULL)*",
    fatal_clock_set_twice },
  { "/glue/construct/fatal/no-nvm", "*kpa_glue_constructed: assertion failed: (self->nvm != NULL)*",
    fatal_no_nvm },
  { "/glue/construct/fatal/unknown-property", "*kpa_glue_get_property: code should not be reached*",
    fatal_unknown_property },
};

// The parent reruns this same test path in a child; the child runs the case and must fail, with
// stderr matching the pattern.
static void
test_fatal (gconstpointer data)
{
  const auto *c = static_cast<const FatalCase *> (data);

  if (g_test_subprocess ())
    {
      c->run ();
      return;
    }
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_failed ();
  g_test_trap_assert_stderr (c->stderr_pattern);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  // Cleared before any test runs, so every test sees the same environment.
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  /* Debug output stays off unless a test switches it on. */
  g_unsetenv ("G_MESSAGES_DEBUG");
  // Installed before any test so every record passes through the counting writer.
  g_log_set_writer_func (counting_writer, NULL, NULL);

  g_test_add_func ("/glue/process/first-pass-catch-up", test_first_pass_catch_up);
  g_test_add_func ("/glue/process/catch-up-log", test_catch_up_log);
  g_test_add_func ("/glue/process/catch-up-quiet", test_catch_up_quiet);
  g_test_add_func ("/glue/process/later-pass-slices", test_later_pass_slices);
  g_test_add_func ("/glue/process/clock-backwards", test_clock_backwards);
  g_test_add_func ("/glue/timer/re-arms", test_timer_rearms);
  g_test_add_func ("/glue/timer/fallback-timeout", test_timer_fallback);
  g_test_add_func ("/glue/timer/fallback-timeout-zero", test_timer_fallback_zero);
  g_test_add_func ("/glue/attach/twice", test_attach_twice);
  g_test_add_func ("/glue/attach/second-glue-busy", test_second_glue_busy);
  g_test_add_func ("/glue/detach/not-attached", test_detach_not_attached);
  g_test_add_func ("/glue/detach/reattach", test_detach_and_reattach);
  g_test_add_func ("/glue/detach/dispose", test_dispose_detaches);
  g_test_add_func ("/glue/request/during-flush", test_request_during_flush);
  g_test_add_func ("/glue/request/coalesced", test_request_coalesced);
  g_test_add_func ("/glue/request/own-context", test_request_own_context);
  g_test_add_func ("/glue/signals/uart-send-message", test_uart_send_message);
  g_test_add_func ("/glue/signals/feedback-and-state-change", test_feedback_and_state_change);
  g_test_add_func ("/glue/host/nv-blocks", test_nv_blocks);
  g_test_add_func ("/glue/host/without-glue", test_host_without_glue);
  g_test_add_func ("/glue/construct/properties", test_properties);
  g_test_add_func ("/glue/construct/guards", test_guards);
  // Each entry is passed by its address in the static table, which lives as long as the program.
  for (const auto &c : fatal_cases)
    g_test_add_data_func (c.path, &c, test_fatal);

  return g_test_run ();
}
