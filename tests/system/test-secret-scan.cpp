/* No run of the program, in any mode and with every debug line on
 * (G_MESSAGES_DEBUG=all), shows the device secret or the key that
 * authenticates provisioning messages: not in hexadecimal of either case,
 * not spread over a hex dump, not raw; neither in its output, nor in the run
 * report (--report) every run writes here, nor in the journal entries it
 * sends (to a stand-in journal, where this process may make one).  The data store key of an eMMC store
 * is scanned for in test-machine.cpp, where such a store is reachable. */
#include <config.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "journal-stand-in.h"
#include "program-harness.h"

using namespace kpt;

#define PHRASE KPA_CONFIRMATION_PHRASE
#define TEST_SECRET_HEX "5ec7019a3b44d26f8017e92cb538710d"
#define TEST_SECRET_HEX_UPPER "5EC7019A3B44D26F8017E92CB538710D"
static const std::array<guint8, KPA_SECRET_SIZE> test_secret = {
  0x5e, 0xc7, 0x01, 0x9a, 0x3b, 0x44, 0xd2, 0x6f, 0x80, 0x17, 0xe9, 0x2c, 0xb5, 0x38, 0x71, 0x0d,
};
static const std::array<guint8, 16> mac_key = { KPA_PROVISIONING_MAC_KEY_BYTES };
static constexpr guint32 TEST_PAYG_ID = 305419896;

using Fixture = StoreFixture;

/* Every run's journal, when one can be made. */
static JournalStandIn *journal;

/* Where every run below writes its report. */
static std::string
report_path (const Fixture *fx)
{
  g_autofree char *path = g_build_filename (fx->dir, "report.json", NULL);
  return path;
}

static std::vector<const char *>
with_report (std::vector<const char *> args, const std::string &report)
{
  args.insert (args.end (), { "--report", report.c_str () });
  return args;
}

/* The run's output, and its report, which the run must have written (and
 * which goes, so that the next run's is its own). */
static void
scan (const ProgramRun &run, const char *mode, const std::string &report)
{
  g_test_message ("%s: status %d", mode, run.status);
  assert_run_hides (&run, test_secret.data (), test_secret.size (), "secret");
  assert_run_hides (&run, kpa_demonstration_secret.data (), kpa_demonstration_secret.size (), "demonstration secret");
  assert_run_hides (&run, mac_key.data (), mac_key.size (), "provisioning MAC key");
  /* The run said something: an empty output would pass any scan. */
  g_assert_cmpuint (run.err.size () + run.out.size (), >, 0);

  g_autofree char *content = NULL;
  gsize len = 0;
  if (!g_file_get_contents (report.c_str (), &content, &len, NULL))
    g_error ("%s: no report", mode);
  std::string text (content, len);
  g_assert_true (contains (text, "\"exit_status\""));
  assert_bytes_hidden (text, test_secret.data (), test_secret.size (), "secret (report)");
  assert_bytes_hidden (text, kpa_demonstration_secret.data (), kpa_demonstration_secret.size (), "demonstration secret (report)");
  assert_bytes_hidden (text, mac_key.data (), mac_key.size (), "provisioning MAC key (report)");
  g_assert_cmpint (g_remove (report.c_str ()), ==, 0);

  if (journal == nullptr)
    return;
  std::vector<JournalEntry> entries = journal->take ();
  g_assert_cmpuint (entries.size (), >, 0);
  for (const JournalEntry &e : entries)
    {
      std::string entry = e.text ();
      assert_bytes_hidden (entry, test_secret.data (), test_secret.size (), "secret (journal)");
      assert_bytes_hidden (entry, kpa_demonstration_secret.data (), kpa_demonstration_secret.size (),
                           "demonstration secret (journal)");
      assert_bytes_hidden (entry, mac_key.data (), mac_key.size (), "provisioning MAC key (journal)");
    }
}

/* The scan itself finds every form it is meant to find. */
static void
test_scanner (void)
{
  if (g_test_subprocess ())
    {
      int form = atoi (g_getenv ("SCAN_FORM"));
      std::string text = "kiv-payg-DEBUG: ";
      switch (form)
        {
        case 0:
          text += TEST_SECRET_HEX;
          break;
        case 1:
          text += TEST_SECRET_HEX_UPPER;
          break;
        case 2:
          {
            /* An unmasked dump of a message carrying the secret. */
            std::array<guint8, KPA_UART_MESSAGE_SIZE> message {};
            std::copy (test_secret.begin (), test_secret.end (), message.begin () + 10);
            g_autofree char *dump = kpa_hexdump (message.data (), message.size ());
            text += dump;
          }
          break;
        case 3:
          text.append (reinterpret_cast<const char *> (test_secret.data ()), test_secret.size ());
          break;
        case 4:
          /* A part of it is enough. */
          text += "secret tail: b538710d";
          break;
        default:
          g_assert_not_reached ();
        }
      assert_bytes_hidden (text, test_secret.data (), test_secret.size (), "secret");
      return;
    }

  for (int form = 0; form < 5; form++)
    {
      g_autofree char *value = g_strdup_printf ("%d", form);
      g_setenv ("SCAN_FORM", value, TRUE);
      g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
      g_test_trap_assert_failed ();
      g_test_trap_assert_stderr ("*the secret is shown*");
    }
  g_unsetenv ("SCAN_FORM");

  /* The message masked as the program logs it passes. */
  Message m = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  g_autofree char *logged = kpa_uart_message_dump_for_log (m.data (), m.size ());
  assert_bytes_hidden (logged, test_secret.data (), test_secret.size (), "secret");
}

static void
test_identity_modes (Fixture *fx, gconstpointer)
{
  struct Case
  {
    const char *mode;
    std::vector<const char *> args;
    int status;
  };
  Pty pty;
  g_autofree char *other_store = g_build_filename (fx->dir, "other", NULL);
  const Case cases[] = {
    { "command line", { "--payg-id", "305419896", "--secret", TEST_SECRET_HEX, "--legacy", "--skip-sanity-check", "--nvm-path", fx->store }, 0 },
    { "command line, already provisioned", { "--payg-id", "305419896", "--secret", TEST_SECRET_HEX_UPPER, "--legacy", "--skip-sanity-check", "--nvm-path", fx->store }, 2 },
    { "demonstration, already provisioned", { "--simulate", PHRASE, "--legacy", "--skip-sanity-check", "--nvm-path", fx->store }, 2 },
    { "command line, line named", { "--payg-id", "305419896", "--secret", TEST_SECRET_HEX, "--tty", pty.slave.c_str (), "--legacy", "--skip-sanity-check", "--nvm-path", other_store }, 0 },
    { "command line, wrong length", { "--payg-id", "7", "--secret", TEST_SECRET_HEX "0", "--skip-sanity-check" }, 1 },
    { "command line, not hex", { "--payg-id", "7", "--secret", "gec7019a3b44d26f8017e92cb538710d", "--skip-sanity-check" }, 1 },
    { "command line, store directory not writable", { "--payg-id", "7", "--secret", TEST_SECRET_HEX, "--legacy", "--skip-sanity-check", "--nvm-path", "/proc/angaza" }, 2 },
    { "command line, store directory is a file", { "--payg-id", "7", "--secret", TEST_SECRET_HEX, "--legacy", "--skip-sanity-check", "--nvm-path", "/dev/null/angaza" }, 2 },
    { "command line, checks", { "--payg-id", "7", "--secret", TEST_SECRET_HEX }, 2 },
    { "demonstration, wrong phrase", { "--simulate", "irrevocably", "--skip-sanity-check" }, 1 },
    { "demonstration with a secret", { "--simulate", PHRASE, "--payg-id", "7", "--secret", TEST_SECRET_HEX, "--skip-sanity-check" }, 1 },
  };

  std::string report = report_path (fx);
  for (const Case &c : cases)
    {
      ProgramRun run;
      program_run (&run, fx->dir, with_report (c.args, report));
      g_assert_cmpint (run.status, ==, c.status);
      scan (run, c.mode, report);
    }
  g_assert_cmpuint (file_size (fx->store), ==, 272);

  /* Finishing the provisioned store; and one that holds nothing. */
  ProgramRun finish;
  program_run (&finish, fx->dir, with_report ({ "--finish", "--legacy", "--skip-sanity-check", "--nvm-path", fx->store }, report));
  g_assert_cmpint (finish.status, ==, 0);
  scan (finish, "finish", report);
  ProgramRun nothing;
  program_run (&nothing, fx->dir, with_report ({ "--finish", "--skip-sanity-check", "--nvm-path", other_store }, report));
  g_assert_cmpint (nothing.status, ==, 2);
  scan (nothing, "finish, nothing to finish", report);

  /* Demonstration into a fresh store. */
  g_remove (fx->store);
  ProgramRun demo;
  program_run (&demo, fx->dir, with_report ({ "--simulate", PHRASE, "--legacy", "--skip-sanity-check", "--nvm-path", fx->store }, report));
  g_assert_cmpint (demo.status, ==, 0);
  scan (demo, "demonstration", report);
}

static void
test_line_modes (Fixture *fx, gconstpointer)
{
  std::string report = report_path (fx);

  /* Station: a refused message carrying the secret, then the good one. */
  {
    Pty pty;
    ProgramRun run;
    station_start (&run, fx, pty, report.c_str ());
    Message wrong_mac = provisioning_message (TEST_PAYG_ID, test_secret.data ());
    wrong_mac[26] ^= 1;
    reseal_crc (wrong_mac);
    pty.send (wrong_mac);
    expect_answer (pty, ANSWER_REFUSAL);
    send_provisioning (pty, TEST_PAYG_ID, test_secret.data ());
    program_wait (&run);
    g_assert_cmpint (run.status, ==, 0);
    scan (run, "station", report);
  }

  /* Station again: already provisioned, the station's message refused. */
  {
    Pty pty;
    ProgramRun run;
    program_run (&run, fx->dir, station_args (fx, pty, report.c_str ()));
    g_assert_cmpint (run.status, ==, 2);
    scan (run, "station, already provisioned", report);
  }

  /* Station lost in the middle of the message. */
  {
    Pty pty;
    ProgramRun run;
    g_autofree char *fresh = g_build_filename (fx->dir, "fresh", NULL);
    program_start (&run, fx->dir, with_report ({ "--tty", pty.slave.c_str (), "--legacy", "--skip-sanity-check", "--nvm-path", fresh }, report));
    expect_greeting (pty);
    Message valid = provisioning_message (TEST_PAYG_ID, test_secret.data ());
    pty.send (valid.data (), 30);
    g_usleep (G_USEC_PER_SEC / 10);
    pty.hang_up ();
    program_wait (&run);
    g_assert_cmpint (run.status, ==, 2);
    scan (run, "station, line lost", report);
  }

  /* Simulated station: the demonstration secret goes down the line, and
   * only there. */
  {
    Pty pty;
    ProgramRun run;
    program_start (&run, fx->dir, with_report ({ "--simulate-send", PHRASE, "--skip-sanity-check", "--tty", pty.slave.c_str () }, report));
    Message sent = pty.receive ();
    Message expected = provisioning_message (KPA_DEMONSTRATION_PAYG_ID, kpa_demonstration_secret.data ());
    g_assert_cmpmem (sent.data (), sent.size (), expected.data (), expected.size ());
    program_wait (&run);
    g_assert_cmpint (run.status, ==, 0);
    scan (run, "simulated station", report);
  }
}

int
main (int argc, char **argv)
{
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

  g_autofree char *reason = NULL;
  std::unique_ptr<JournalStandIn> stand_in;
  if (journal_stand_in_possible (&reason))
    {
      stand_in = std::make_unique<JournalStandIn> ();
      journal = stand_in.get ();
      program_set_common_setup (journal->setup ());
    }
  else
    g_test_message ("journal entries not scanned: %s", reason);

  g_test_add_func ("/system/secret-scan/scanner", test_scanner);
  add_store_test ("/system/secret-scan/identity-modes", test_identity_modes);
  add_store_test ("/system/secret-scan/line-modes", test_line_modes);

  int status = g_test_run ();
  program_set_common_setup (nullptr);
  return status;
}
