/* The real program end to end: the test plays the provisioning station on the
 * master side of a pseudo-terminal whose slave the program opens, or runs the
 * identity modes without a line.  Every run logs everything
 * (G_MESSAGES_DEBUG=all), and none may show the secret. */
#include <config.h>

#include <array>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "program-harness.h"

#define PHRASE KPA_CONFIRMATION_PHRASE
// TEST_SECRET_HEX is the text handed to the program with --secret in test_identity_modes.
#define TEST_SECRET_HEX "5ebc10356ae9cc0abccbe1c55063c6a0"
// test_secret's bytes go into every provisioning message the station sends, and they are what
// assert_secret_hidden searches each run's output for.
static const std::array<guint8, KPA_SECRET_SIZE> test_secret = {
  0x5e, 0xc7, 0x01, 0x9a, 0x3b, 0x44, 0xd2, 0x6f, 0x80, 0x17, 0xe9, 0x2c, 0xb5, 0x38, 0x71, 0x0d,
};
// TEST_PAYG_ID is also passed as the decimal text "305419896" in test_identity_modes, and it is
// checked in acknowledgements and log lines.
static constexpr guint32 TEST_PAYG_ID = 305419896;

using namespace kpt;

// Hands the secret's KPA_SECRET_SIZE bytes to assert_run_hides under the label "secret", so the
// run's output is checked for them.
static void
assert_secret_hidden (const ProgramRun *run, const guint8 *secret)
{
  assert_run_hides (run, secret, KPA_SECRET_SIZE, "secret");
}

using Fixture = StoreFixture;

// Sends one valid message for TEST_PAYG_ID and test_secret, then checks the answer, the exit and
// the store. The program must already be started and must have greeted, as both callers ensure
// before calling this.
static void
provision_and_expect_success (Fixture *fx, Pty &pty, ProgramRun &run)
{
  Message valid = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  pty.send (valid.data (), valid.size ());

  // The answer must be an acknowledgement naming TEST_PAYG_ID, with byte 6 equal to 0.
  Message ack = pty.receive ();
  g_assert_cmpuint (ack[0], ==, ANSWER_MARKER);
  g_assert_cmpuint (ack[1], ==, ANSWER_ACK);
  g_assert_cmpuint (answer_id (ack), ==, TEST_PAYG_ID);
  g_assert_cmpuint (ack[6], ==, 0);

  /* The line closes after two quiet seconds; the store is written then. */
  program_wait (&run);
  // A success means status 0, a store of 272 bytes and both progress lines on standard error, with
  // the secret absent from every output.
  g_assert_cmpint (run.status, ==, 0);
  g_assert_cmpuint (file_size (fx->store), ==, 272);
  g_assert_true (run.err.find ("Angaza account information received; please wait…") != std::string::npos);
  g_assert_true (run.err.find ("Angaza provisioning complete") != std::string::npos);
  assert_secret_hidden (&run, test_secret.data ());
}

static void
test_station_provisions (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;

  program_start (&run, fx->dir, station_args (fx, pty));
  expect_greeting (pty);
  provision_and_expect_success (fx, pty, run);
}

/* Messages the engine refuses keep the program waiting; a good one later
 * still provisions. */
static void
test_station_refused_then_provisions (Fixture *fx, gconstpointer)
{
  // These are four messages that must each draw a refusal. Each one starts from a valid message
  // and spoils a different part.
  Message wrong_mac = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  // One bit at byte 26 is flipped and then reseal_crc is applied. This separates it from bad_crc,
  // whose byte 35 is flipped without resealing and which expects reason 2 instead of 5.
  wrong_mac[26] ^= 0x01;
  reseal_crc (wrong_mac);
  Message wrong_key_secret = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  wrong_key_secret[12] ^= 0x80; /* secret changed after the MAC was made */
  reseal_crc (wrong_key_secret);
  // garbage is a whole Message filled with 'A' and must draw reason 1.
  Message garbage;
  garbage.fill ('A');
  Message bad_crc = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  bad_crc[35] ^= 0xff;

  struct Case
  {
    const Message *message;
    guint8 reason;
  };
  // The expected reason bytes are 1 for garbage, 2 for bad_crc and 5 for both resealed messages.
  const Case cases[] = {
    { &garbage, 1 },
    { &bad_crc, 2 },
    { &wrong_mac, 5 },
    { &wrong_key_secret, 5 },
  };

  Pty pty;
  ProgramRun run;

  program_start (&run, fx->dir, station_args (fx, pty));
  expect_greeting (pty);
  for (const auto &c : cases)
    {
      pty.send (c.message->data (), c.message->size ());
      Message refusal = pty.receive ();
      // Every refusal carries 3 in byte 6 and the case's reason in byte 7. The program must still
      // be running after each one.
      g_assert_cmpuint (refusal[0], ==, ANSWER_MARKER);
      g_assert_cmpuint (refusal[1], ==, ANSWER_REFUSAL);
      g_assert_cmpuint (refusal[6], ==, 3);
      g_assert_cmpuint (refusal[7], ==, c.reason);
      g_assert_false (program_has_exited (&run));
    }
  /* Longer than the quiet period: a refused message ends nothing. */
  g_usleep (2500 * 1000);
  // Only refusals came before this point, so no store may exist yet. The same line then carries a
  // valid message, which must still provision.
  g_assert_false (program_has_exited (&run));
  g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));

  provision_and_expect_success (fx, pty, run);
}

/* The station's end goes away before provisioning, as a pulled USB adapter
 * does: the run ends with the link's error, status 2, and no store. */
static void
test_station_hang_up (Fixture *fx, gconstpointer)
{
  // The test runs twice, each time with a fresh pty and program. The first pass hangs up straight
  // after the greeting; the second hangs up after one refused, zero-filled message.
  for (gboolean after_refusal : std::initializer_list<gboolean> { FALSE, TRUE })
    {
      Pty pty;
      ProgramRun run;

      program_start (&run, fx->dir, station_args (fx, pty));
      expect_greeting (pty);
      if (after_refusal)
        {
          Message garbage;
          garbage.fill (0);
          pty.send (garbage.data (), garbage.size ());
          // Only byte 1 is checked here: the message must be refused before the hang-up.
          g_assert_cmpuint (pty.receive ()[1], ==, ANSWER_REFUSAL);
        }
      pty.hang_up ();

      program_wait (&run);
      // In both passes the run must end with status 2, leave no store and print no completion
      // line.
      g_assert_cmpint (run.status, ==, 2);
      /* A pseudo-terminal reports the hang-up as an end of file or as an
       * I/O error; a USB adapter's removal as an I/O error. */
      g_autofree char *read_error = g_strdup_printf ("%s: Angaza provisioning failed: Failed to read from TTY: *", program_path ());
      g_autofree char *end_of_file = g_strdup_printf ("%s: Angaza provisioning failed: Tried to read 36 bytes from TTY; only read 0", program_path ());
      // Standard error may end with either of the two lines; if it ends with neither, the test
      // fails through g_error.
      if (!ends_with_line (run.err, read_error) && !ends_with_line (run.err, end_of_file))
        g_error ("standard error does not end with the link's error");
      g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));
      g_assert_true (run.err.find ("Angaza provisioning complete") == std::string::npos);
    }
}

// Runs the modes that provision without a line: once with an explicit PAYG ID and secret, and once
// with --simulate and the phrase. The second case must use the demonstration ID and secret.
static void
test_identity_modes (Fixture *fx, gconstpointer)
{
  struct Case
  {
    std::vector<const char *> args;
    guint32 payg_id;
    const guint8 *secret;
  };
  const Case cases[] = {
    { { "--payg-id", "305419896", "--secret", TEST_SECRET_HEX }, TEST_PAYG_ID, test_secret.data () },
    { { "--simulate", PHRASE }, KPA_DEMONSTRATION_PAYG_ID, kpa_demonstration_secret.data () },
  };

  for (const auto &c : cases)
    {
      std::vector<const char *> args = c.args;
      // Both cases get the same store options. g_remove deletes the store the previous case wrote,
      // so each case starts without one.
      args.insert (args.end (), { "--legacy", "--skip-sanity-check", "--nvm-path", fx->store });
      g_remove (fx->store);

      // The first run must provision, writing 272 bytes and logging the ID in decimal, e.g.
      // "Provisioning with PAYG ID: 305419896".
      ProgramRun first;
      program_run (&first, fx->dir, args);
      g_assert_cmpint (first.status, ==, 0);
      g_assert_cmpuint (file_size (fx->store), ==, 272);
      g_autofree char *providing = g_strdup_printf ("Provisioning with PAYG ID: %u", c.payg_id);
      g_assert_true (first.err.find (providing) != std::string::npos);
      assert_secret_hidden (&first, c.secret);

      // The store is read here so that the refused second run can be shown to leave it unchanged
      // byte for byte.
      g_autofree char *before = NULL;
      gsize before_len = 0;
      g_assert_true (g_file_get_contents (fx->store, &before, &before_len, NULL));

      ProgramRun second;
      program_run (&second, fx->dir, args);
      // A second run on the same store must end with status 2 and the already-provisioned line,
      // and it must still hide the secret.
      g_assert_cmpint (second.status, ==, 2);
      g_autofree char *line = g_strdup_printf ("%s: Angaza provisioning failed: Device is already provisioned", program_path ());
      if (!ends_with_line (second.err, line))
        g_error ("standard error does not end with \"%s\"", line);
      assert_secret_hidden (&second, c.secret);

      g_autofree char *after = NULL;
      gsize after_len = 0;
      g_assert_true (g_file_get_contents (fx->store, &after, &after_len, NULL));
      g_assert_cmpmem (before, before_len, after, after_len);
    }
}

// With --simulate-send and the phrase, the program writes a message to the slave. The test reads
// it on the master and compares it byte for byte with provisioning_message's output for the
// demonstration ID and secret.
static void
test_simulate_send (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;

  program_start (&run, fx->dir, { "--simulate-send", PHRASE, "--skip-sanity-check", "--tty", pty.slave.c_str () });
  Message sent = pty.receive ();
  Message expected = provisioning_message (KPA_DEMONSTRATION_PAYG_ID, kpa_demonstration_secret.data ());
  g_assert_cmpmem (sent.data (), sent.size (), expected.data (), expected.size ());

  program_wait (&run);
  g_assert_cmpint (run.status, ==, 0);
  assert_secret_hidden (&run, kpa_demonstration_secret.data ());

  /* Nothing is sent on a line that is not there. */
  ProgramRun relative;
  // A relative --tty path is refused with status 2 and the "not absolute" line.
  program_run (&relative, fx->dir, { "--simulate-send", PHRASE, "--skip-sanity-check", "--tty", "dev/ttyUSB9" });
  g_assert_cmpint (relative.status, ==, 2);
  g_autofree char *line = g_strdup_printf ("%s: TTY path ‘dev/ttyUSB9’ is not absolute", program_path ());
  if (!ends_with_line (relative.err, line))
    g_error ("standard error does not end with \"%s\"", line);
}

int
main (int argc, char **argv)
{
  // Removes these two variables from the test process's environment before any test is added or
  // run.
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

// Every test gets its own StoreFixture, set up before the test and torn down after it.
#define ADD(path, fn) g_test_add (path, Fixture, NULL, store_fixture_set_up, fn, store_fixture_tear_down)
  ADD ("/provision/program/station/provisions", test_station_provisions);
  ADD ("/provision/program/station/refused-then-provisions", test_station_refused_then_provisions);
  ADD ("/provision/program/station/hang-up", test_station_hang_up);
  ADD ("/provision/program/identity-modes", test_identity_modes);
  ADD ("/provision/program/simulate-send", test_simulate_send);
#undef ADD

  return g_test_run ();
}
