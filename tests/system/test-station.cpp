/* The real program against a station that misbehaves, on a pseudo-terminal,
 * and a soak of demonstration runs into fresh stores. */
#include <config.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "program-harness.h"

using namespace kpt;

static const std::array<guint8, KPA_SECRET_SIZE> test_secret = {
  0x5e, 0xc7, 0x01, 0x9a, 0x3b, 0x44, 0xd2, 0x6f, 0x80, 0x17, 0xe9, 0x2c, 0xb5, 0x38, 0x71, 0x0d,
};
static constexpr guint32 TEST_PAYG_ID = 305419896;

/* The station's line runs at 9600 baud, 8N1: 960 bytes a second is all a
 * station can send.  A pseudo-terminal has no such limit, so the flood is
 * paced to it. */
static constexpr gsize LINE_BYTES_PER_SECOND = 960;
/* Three seconds keep the suite short; the figure that matters is that the
 * memory stays flat while the flood lasts. */
static constexpr gint64 FLOOD_US = 3 * G_USEC_PER_SEC;
static constexpr gsize MAX_GROWTH_KIB = 1024;
static constexpr gint64 SOAK_US = 20 * G_USEC_PER_SEC;

using Fixture = StoreFixture;

/* A field of /proc/<pid>/status in KiB. */
static gsize
status_kib (GPid pid, const char *field)
{
  g_autofree char *path = g_strdup_printf ("/proc/%d/status", (int) pid);
  g_autofree char *text = NULL;
  g_assert_true (g_file_get_contents (path, &text, NULL, NULL));
  g_autofree char *key = g_strdup_printf ("\n%s:", field);
  const char *at = strstr (text, key);
  g_assert_nonnull (at);
  return (gsize) g_ascii_strtoull (at + strlen (key), NULL, 10);
}

static void
expect_link_error (const ProgramRun &run)
{
  g_autofree char *read_error = g_strdup_printf ("%s: Angaza provisioning failed: Failed to read from TTY: *", program_path ());
  g_autofree char *short_read = g_strdup_printf ("%s: Angaza provisioning failed: Tried to read 36 bytes from TTY; only read *", program_path ());
  if (!ends_with_line (run.err, read_error) && !ends_with_line (run.err, short_read))
    g_error ("standard error does not end with the link's error");
}

/* The station goes away in the middle of its message. */
static void
test_unplugged_mid_message (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;

  program_start (&run, fx->dir, station_args (fx, pty));
  expect_greeting (pty);
  Message valid = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  pty.send (valid.data (), 10);
  g_usleep (G_USEC_PER_SEC / 10);
  pty.hang_up ();

  program_wait (&run);
  g_assert_cmpint (run.status, ==, 2);
  expect_link_error (run);
  g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));
  g_assert_false (contains (run.err, "Angaza account information received"));
  assert_run_hides (&run, test_secret.data (), KPA_SECRET_SIZE, "secret");
}

/* Garbage at the line's full rate, then a good message: every piece of
 * garbage is refused, memory stays flat, and the device is provisioned. */
static void
test_flood_then_provisions (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;
  g_autoptr(GRand) rand = g_rand_new_with_seed (20240301);

  /* A sanitizer's quarantine holds freed memory back and would count as
   * growth; without a sanitizer the setting is ignored. */
  program_start (&run, fx->dir, station_args (fx, pty), [] (GSubprocessLauncher *launcher) {
    const char *asan = g_getenv ("ASAN_OPTIONS");
    g_autofree char *options = g_strconcat (asan != NULL && *asan != '\0' ? asan : "", asan != NULL && *asan != '\0' ? ":" : "",
                                            "quarantine_size_mb=0:thread_local_quarantine_size_kb=0", NULL);
    g_subprocess_launcher_setenv (launcher, "ASAN_OPTIONS", options, TRUE);
  });
  expect_greeting (pty);
  GPid pid = program_pid (&run);
  g_assert_cmpint (pid, >, 0);
  gsize rss_start = status_kib (pid, "VmRSS");
  gsize hwm_start = status_kib (pid, "VmHWM");

  /* Whole messages' worth of bytes, so that the good message afterwards
   * arrives framed; sent in odd-sized pieces. */
  gint64 start = g_get_monotonic_time ();
  gsize sent = 0, answers = 0;
  std::vector<guint8> garbage;
  for (;;)
    {
      gint64 elapsed = g_get_monotonic_time () - start;
      gsize due = (gsize) (elapsed * (gint64) LINE_BYTES_PER_SECOND / G_USEC_PER_SEC);
      if (elapsed >= FLOOD_US)
        due = (sent + KPA_UART_MESSAGE_SIZE - 1) / KPA_UART_MESSAGE_SIZE * KPA_UART_MESSAGE_SIZE;
      if (due > sent)
        {
          garbage.resize (due - sent);
          for (auto &byte : garbage)
            byte = (guint8) g_rand_int_range (rand, 0, 256);
          garbage[0] = 0x3f; /* some look like the start of a message */
          pty.send (garbage.data (), garbage.size ());
          sent = due;
        }
      answers += pty.drain ();
      if (elapsed >= FLOOD_US && sent % KPA_UART_MESSAGE_SIZE == 0)
        break;
      g_usleep (7 * 1000);
    }
  gsize rss_end = status_kib (pid, "VmRSS");
  gsize hwm_end = status_kib (pid, "VmHWM");
  g_test_message ("%zu bytes of garbage in %.1f s; VmRSS %zu -> %zu KiB, VmHWM %zu -> %zu KiB", (size_t) sent,
                  (double) FLOOD_US / G_USEC_PER_SEC, (size_t) rss_start, (size_t) rss_end, (size_t) hwm_start,
                  (size_t) hwm_end);
  g_assert_cmpuint (sent, >=, 2 * LINE_BYTES_PER_SECOND);
  g_assert_cmpuint (rss_end, <, rss_start + MAX_GROWTH_KIB);
  g_assert_cmpuint (hwm_end, <, hwm_start + MAX_GROWTH_KIB);
  g_assert_false (program_has_exited (&run));

  /* Every garbage message gets its refusal; then the acknowledgement. */
  Message valid = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  pty.send (valid.data (), valid.size ());
  gsize refusals = answers / KPA_UART_MESSAGE_SIZE;
  g_assert_cmpuint (answers % KPA_UART_MESSAGE_SIZE, ==, 0);
  for (;;)
    {
      Message m = pty.receive ();
      g_assert_cmpuint (m[0], ==, ANSWER_MARKER);
      if (m[1] == ANSWER_ACK)
        {
          g_assert_cmpuint (answer_id (m), ==, TEST_PAYG_ID);
          break;
        }
      g_assert_cmpuint (m[1], ==, ANSWER_REFUSAL);
      refusals++;
    }
  g_assert_cmpuint (refusals, ==, sent / KPA_UART_MESSAGE_SIZE);

  program_wait (&run);
  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpuint (file_size (fx->store), ==, 272);
  assert_run_hides (&run, test_secret.data (), KPA_SECRET_SIZE, "secret");
}

/* Demonstration runs into fresh stores, one after the other, for
 * SOAK_US: every one must provision.  tests/system/soak.sh runs as many as
 * asked. */
static void
test_soak (Fixture *fx, gconstpointer)
{
  gint64 start = g_get_monotonic_time ();
  guint runs = 0;

  while (g_get_monotonic_time () - start < SOAK_US)
    {
      g_autofree char *store = g_strdup_printf ("%s/soak-%u", fx->dir, runs);
      ProgramRun run;
      run.quiet = true;
      program_run (&run, fx->dir, { "--simulate", KPA_CONFIRMATION_PHRASE, "--legacy", "--skip-sanity-check", "--nvm-path", store });
      if (run.status != 0 || file_size (store) != 272 || !contains (run.err, "Angaza provisioning complete"))
        g_error ("run %u failed with status %d:\n%s", runs, run.status, run.err.c_str ());
      g_remove (store);
      runs++;
    }
  g_test_message ("%u demonstration runs in %.0f s, no failure", runs, (double) SOAK_US / G_USEC_PER_SEC);
  g_assert_cmpuint (runs, >, 0);
}

int
main (int argc, char **argv)
{
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

#define ADD(path, fn) g_test_add (path, Fixture, NULL, store_fixture_set_up, fn, store_fixture_tear_down)
  ADD ("/system/station/unplugged-mid-message", test_unplugged_mid_message);
  ADD ("/system/station/flood-then-provisions", test_flood_then_provisions);
  ADD ("/system/soak/demonstration", test_soak);
#undef ADD

  return g_test_run ();
}
