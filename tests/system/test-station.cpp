/* The real program against a station that misbehaves, on a pseudo-terminal:
 * bytes that throw the framing off, input left on the line, a second tool on
 * the same line, the secret at every offset of the stream; and a soak of
 * demonstration runs into fresh stores. */
#include <config.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "program-harness.h"
#include "run-lock.h"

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

/* The station goes away in the middle of its message. */
static void
test_unplugged_mid_message (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;

  station_start (&run, fx, pty);
  Message valid = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  pty.send (valid.data (), 10);
  g_usleep (G_USEC_PER_SEC / 10);
  pty.hang_up ();

  program_wait (&run);
  g_assert_cmpint (run.status, ==, 2);
  expect_link_error (run, "*");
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
  station_start (&run, fx, pty, nullptr, [] (GSubprocessLauncher *launcher) {
    const char *asan = g_getenv ("ASAN_OPTIONS");
    g_autofree char *options = g_strconcat (asan != NULL && *asan != '\0' ? asan : "", asan != NULL && *asan != '\0' ? ":" : "",
                                            "quarantine_size_mb=0:thread_local_quarantine_size_kb=0", NULL);
    g_subprocess_launcher_setenv (launcher, "ASAN_OPTIONS", options, TRUE);
  });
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

  /* A sender held up for longer than the link waits for the rest of a
   * message (a loaded machine) has a fragment dropped, and the frames after
   * it shifted: a quiet moment first lets the link drop what is left of
   * such a frame, so that the good message arrives framed either way. */
  g_usleep (400 * 1000);
  answers += pty.drain ();

  /* Every garbage message gets its refusal; then the acknowledgement. */
  pty.send (provisioning_message (TEST_PAYG_ID, test_secret.data ()));
  gsize refusals = answers / KPA_UART_MESSAGE_SIZE;
  g_assert_cmpuint (answers % KPA_UART_MESSAGE_SIZE, ==, 0);
  Message ack = receive_past_refusals (pty, &refusals);
  g_assert_cmpuint (answer_id (ack), ==, TEST_PAYG_ID);

  expect_provisioned (&run, fx, test_secret.data ());
  /* Whole frames are refused one each; only a dropped fragment (which the
   * link logs) takes a frame with it. */
  if (strstr (run.err.c_str (), "Dropped an incomplete message") == NULL)
    g_assert_cmpuint (refusals, ==, sent / KPA_UART_MESSAGE_SIZE);
  else
    g_assert_cmpuint (refusals, <, sent / KPA_UART_MESSAGE_SIZE);
}

/* A station that waits for an answer before it sends again: a slow one. */
static constexpr gint64 STATION_RETRY_US = 3 * G_USEC_PER_SEC / 2;
/* A station may retry 0.3 s after a refusal and still be framed by its
 * first or second retry. */
static constexpr guint MAX_RETRIES = 2;

/* Bytes that throw the 36-byte framing off: a stray byte before the
 * station's message, alone or glued to it, or a message cut short.  Once
 * the line has been quiet for a moment the fragment is dropped, and the
 * station's next message, or at worst the one after, provisions the device:
 * also for a station that retries 0.3 s after each refusal. */
static void
test_resync (Fixture *fx, gconstpointer)
{
  static constexpr guint8 stray = 0x00;
  struct Case
  {
    const char *name;
    gsize fragment;      /* bytes of the valid message sent first */
    bool stray_before;   /* a stray byte before them */
    gint64 retry_us;     /* the station's pause before it sends (again) */
    bool refused;        /* what went first is refused */
    gsize dropped;       /* bytes dropped while the line was quiet */
  };
  static constexpr gsize WHOLE = KPA_UART_MESSAGE_SIZE;
  static constexpr gint64 AFTER_0_3_S = 3 * G_USEC_PER_SEC / 10;
  static constexpr gint64 AFTER_0_9_S = 9 * G_USEC_PER_SEC / 10;
  static constexpr Case cases[] = {
    { "stray byte, then a pause", 0, true, STATION_RETRY_US, false, 1 },
    { "stray byte glued to the message, retried after the refusal", WHOLE, true, STATION_RETRY_US, true, 1 },
    { "stray byte glued to the message, retried 0.9 s after each refusal", WHOLE, true, AFTER_0_9_S, true, 1 },
    { "stray byte glued to the message, retried 0.3 s after each refusal", WHOLE, true, AFTER_0_3_S, true, 1 },
    { "partial message, then a pause", 20, false, STATION_RETRY_US, false, 20 },
  };
  Message valid = provisioning_message (TEST_PAYG_ID, test_secret.data ());

  for (const Case &c : cases)
    {
      g_test_message ("%s", c.name);
      Pty pty;
      ProgramRun run;
      g_remove (fx->store);

      station_start (&run, fx, pty);
      std::vector<guint8> first;
      if (c.stray_before)
        first.push_back (stray);
      first.insert (first.end (), valid.begin (), valid.begin () + c.fragment);
      pty.send (first.data (), first.size ());
      if (c.refused)
        expect_answer (pty, ANSWER_REFUSAL);

      /* The station sends again after each refusal. */
      guint retries = 0;
      Message answer;
      do
        {
          g_usleep (c.retry_us);
          pty.send (valid);
          retries++;
          answer = pty.receive ();
          g_assert_cmpuint (answer[0], ==, ANSWER_MARKER);
        }
      while (answer[1] == ANSWER_REFUSAL && retries < MAX_RETRIES);
      g_test_message ("acknowledged at retry %u", retries);
      g_assert_cmpuint (answer[1], ==, ANSWER_ACK);
      g_assert_cmpuint (answer_id (answer), ==, TEST_PAYG_ID);

      expect_provisioned (&run, fx, test_secret.data ());
      g_autofree char *dropped = g_strdup_printf ("Dropped an incomplete message (%zu of 36 bytes)",
                                                  (size_t) c.dropped);
      g_assert_true (contains (run.err, dropped));
    }
}

/* What waits on the line before the program opens it, here a whole valid
 * provisioning message for another device, is never read. */
static void
test_input_before_open (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;
  Message stale = provisioning_message (42, test_secret.data ());

  /* Held in raw mode, as the bytes of a message; seen waiting through a
   * descriptor opened before the program's. */
  int probe = open (pty.slave.c_str (), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  g_assert_cmpint (probe, >=, 0);
  struct termios tio;
  g_assert_cmpint (tcgetattr (probe, &tio), ==, 0);
  cfmakeraw (&tio);
  g_assert_cmpint (tcsetattr (probe, TCSANOW, &tio), ==, 0);
  pty.send (stale.data (), stale.size ());
  gint64 deadline = g_get_monotonic_time () + ANSWER_TIMEOUT_US;
  int pending = 0;
  while (pending < (int) stale.size () && g_get_monotonic_time () < deadline)
    {
      g_assert_cmpint (ioctl (probe, FIONREAD, &pending), ==, 0);
      g_usleep (1000);
    }
  g_assert_cmpint (pending, ==, (int) stale.size ());

  station_start (&run, fx, pty);
  g_close (probe, NULL);

  /* Had the stale message been read, this one would be refused as coming
   * to a provisioned device. */
  send_provisioning (pty, TEST_PAYG_ID, test_secret.data ());
  expect_provisioned (&run, fx, test_secret.data ());
  g_assert_false (contains (run.err, "Dropped an incomplete message"));
}

/* A second tool started on a line in use fails at once, naming the line,
 * before it does anything else; the first goes on and provisions.  The
 * second takes a run lock of its own, as a tool that is not this program
 * would hold none: the line's exclusive use alone stops it. */
static void
test_second_tool (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun first;
  g_autofree char *other_store = g_build_filename (fx->dir, "other", NULL);
  g_autofree char *other_lock = g_build_filename (fx->dir, "other.lock", NULL);

  station_start (&first, fx, pty);

  ProgramRun second;
  program_run (&second, fx->dir,
               { "--tty", pty.slave.c_str (), "--legacy", "--skip-sanity-check", "--nvm-path", other_store },
               [&] (GSubprocessLauncher *launcher) {
                 g_subprocess_launcher_setenv (launcher, KPA_RUN_LOCK_PATH_ENV, other_lock, TRUE);
               });
  g_assert_cmpint (second.status, ==, 2);
  g_autofree char *busy = g_strdup_printf ("%s: Angaza provisioning failed: TTY %s is already in use by another program",
                                           program_path (), pty.slave.c_str ());
  g_assert_true (ends_with_line (second.err, busy));
  /* Stopped before storage and before the platform's variables are cleared. */
  g_assert_false (contains (second.err, "Starting Angaza provisioning"));
  g_assert_false (g_file_test (other_store, G_FILE_TEST_EXISTS));
  /* Nothing of its own reached the line. */
  g_assert_cmpuint (pty.drain (), ==, 0);
  g_assert_false (program_has_exited (&first));

  send_provisioning (pty, TEST_PAYG_ID, test_secret.data ());
  expect_provisioned (&first, fx, test_secret.data ());
}

/* The provisioning message at every offset 0 to 35 of the stream, each in a
 * block of 72 bytes that the program reads as two messages; the aligned one
 * last.  Every debug line is on, and no four consecutive bytes of the secret
 * show anywhere in the program's output. */
static void
test_sliding_secret (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;
  Message valid = provisioning_message (TEST_PAYG_ID, test_secret.data ());

  std::vector<guint8> stream;
  for (gsize step = 1; step <= KPA_UART_MESSAGE_SIZE; step++)
    {
      gsize offset = step % KPA_UART_MESSAGE_SIZE;
      stream.insert (stream.end (), offset, (guint8) 0x55);
      stream.insert (stream.end (), valid.begin (), valid.end ());
      stream.insert (stream.end (), KPA_UART_MESSAGE_SIZE - offset, (guint8) 0xAA);
    }

  station_start (&run, fx, pty);
  pty.send (stream.data (), stream.size ());

  /* Two refusals for each misaligned block, then the acknowledgement. */
  gsize refusals = 0;
  receive_past_refusals (pty, &refusals);
  g_assert_cmpuint (refusals, ==, 2 * (KPA_UART_MESSAGE_SIZE - 1));

  expect_provisioned (&run, fx, test_secret.data ());
  assert_bytes_hidden_window (run.err, test_secret.data (), KPA_SECRET_SIZE, 4, "secret");
  assert_bytes_hidden_window (run.out, test_secret.data (), KPA_SECRET_SIZE, 4, "secret");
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

  add_store_test ("/system/station/unplugged-mid-message", test_unplugged_mid_message);
  add_store_test ("/system/station/flood-then-provisions", test_flood_then_provisions);
  add_store_test ("/system/station/resync", test_resync);
  add_store_test ("/system/station/input-before-open", test_input_before_open);
  add_store_test ("/system/station/second-tool", test_second_tool);
  add_store_test ("/system/station/sliding-secret", test_sliding_secret);
  add_store_test ("/system/soak/demonstration", test_soak);

  return g_test_run ();
}
