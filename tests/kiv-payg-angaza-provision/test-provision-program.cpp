/* The real program end to end: the test plays the provisioning station on the
 * master side of a pseudo-terminal whose slave the program opens, or runs the
 * identity modes without a line, or runs it on a test machine (machine.h) to
 * finish a device and to read its run reports.  Every run logs everything
 * (G_MESSAGES_DEBUG=all), and none may show the secret. */
#include <config.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include "cmdline.h"
#include "efi.h"
#include "journal-stand-in.h"
#include "journal.h"
#include "machine.h"
#include "program-harness.h"

#define PHRASE KPA_CONFIRMATION_PHRASE
#define TEST_SECRET_HEX "5ec7019a3b44d26f8017e92cb538710d"
static const std::array<guint8, KPA_SECRET_SIZE> test_secret = {
  0x5e, 0xc7, 0x01, 0x9a, 0x3b, 0x44, 0xd2, 0x6f, 0x80, 0x17, 0xe9, 0x2c, 0xb5, 0x38, 0x71, 0x0d,
};
static constexpr guint32 TEST_PAYG_ID = 305419896;

using namespace kpt;

static void
assert_secret_hidden (const ProgramRun *run, const guint8 *secret)
{
  assert_run_hides (run, secret, KPA_SECRET_SIZE, "secret");
}

using Fixture = StoreFixture;

static void
provision_and_expect_success (Fixture *fx, Pty &pty, ProgramRun &run)
{
  Message ack = send_provisioning (pty, TEST_PAYG_ID, test_secret.data ());
  g_assert_cmpuint (ack[6], ==, 0);
  /* Whatever the station has received, the store is already there: a
   * station that counts the device now never counts one without it. */
  g_assert_cmpuint (file_size (fx->store), ==, 272);

  /* The line closes after two quiet seconds. */
  expect_provisioned (&run, fx, test_secret.data ());
  g_assert_true (contains (run.err, "Angaza account information received; please wait…"));
}

static void
test_station_provisions (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;

  station_start (&run, fx, pty);
  provision_and_expect_success (fx, pty, run);
}

/* Messages the engine refuses keep the program waiting; a good one later
 * still provisions. */
static void
test_station_refused_then_provisions (Fixture *fx, gconstpointer)
{
  Message wrong_mac = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  wrong_mac[26] ^= 0x01;
  reseal_crc (wrong_mac);
  Message wrong_key_secret = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  wrong_key_secret[12] ^= 0x80; /* secret changed after the MAC was made */
  reseal_crc (wrong_key_secret);
  Message garbage;
  garbage.fill ('A');
  Message bad_crc = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  bad_crc[35] ^= 0xff;
  Message wrong_type = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  wrong_type[1] = 0x02;
  reseal_crc (wrong_type);
  Message bad_padding = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  bad_padding[8] = 0x00;
  reseal_crc (bad_padding);

  struct Case
  {
    const Message *message;
    guint8 reason;
    const char *word; /* what the operator reads */
  };
  const Case cases[] = {
    { &garbage, 1, "bad-marker" },
    { &bad_crc, 2, "bad-crc" },
    { &wrong_type, 3, "unknown-type" },
    { &bad_padding, 4, "bad-padding" },
    { &wrong_mac, 5, "bad-mac" },
    { &wrong_key_secret, 5, "bad-mac" },
  };

  Pty pty;
  ProgramRun run;

  station_start (&run, fx, pty);
  for (const auto &c : cases)
    {
      pty.send (*c.message);
      Message refusal = expect_answer (pty, ANSWER_REFUSAL);
      g_assert_cmpuint (refusal[6], ==, 3);
      g_assert_cmpuint (refusal[7], ==, c.reason);
      g_assert_false (program_has_exited (&run));
    }
  /* Longer than the quiet period: a refused message ends nothing. */
  g_usleep (2500 * 1000);
  g_assert_false (program_has_exited (&run));
  g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));

  provision_and_expect_success (fx, pty, run);

  /* The operator saw the wait begin on this line, one line per refusal in
   * order, with its reason as a word, and the identity provisioned. */
  std::vector<std::string> lines;
  g_auto(GStrv) all = g_strsplit (run.err.c_str (), "\n", -1);
  for (char **l = all; *l != NULL; l++)
    if (strstr (*l, "-Message: ") != NULL)
      lines.push_back (strstr (*l, "-Message: ") + strlen ("-Message: "));
  auto after_time = [] (const std::string &line) { return line.substr (line.find (": ") + 2); };
  std::vector<std::string> refusals;
  gboolean waiting = FALSE, provisioned = FALSE;
  g_autofree char *waiting_line = g_strdup_printf ("Waiting for the provisioning station on %s", pty.slave.c_str ());
  g_autofree char *provisioned_line = g_strdup_printf ("Provisioned PAYG ID %u", TEST_PAYG_ID);
  for (const std::string &line : lines)
    {
      std::string text = after_time (line);
      if (text == waiting_line)
        {
          g_assert_true (refusals.empty ());
          waiting = TRUE;
        }
      else if (g_str_has_prefix (text.c_str (), "The engine refused a message from the provisioning station: "))
        refusals.push_back (text.substr (strlen ("The engine refused a message from the provisioning station: ")));
      else if (text == provisioned_line)
        provisioned = TRUE;
    }
  g_assert_true (waiting);
  g_assert_true (provisioned);
  g_assert_cmpuint (refusals.size (), ==, G_N_ELEMENTS (cases));
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++)
    g_assert_cmpstr (refusals[i].c_str (), ==, cases[i].word);
}

/* The station's end goes away before provisioning, as a pulled USB adapter
 * does: the run ends with the link's error, status 2, and no store. */
static void
test_station_hang_up (Fixture *fx, gconstpointer)
{
  for (gboolean after_refusal : std::initializer_list<gboolean> { FALSE, TRUE })
    {
      Pty pty;
      ProgramRun run;

      station_start (&run, fx, pty);
      if (after_refusal)
        {
          Message garbage;
          garbage.fill (0);
          pty.send (garbage);
          expect_answer (pty, ANSWER_REFUSAL);
        }
      pty.hang_up ();

      program_wait (&run);
      g_assert_cmpint (run.status, ==, 2);
      /* A pseudo-terminal reports the hang-up as an end of file or as an
       * I/O error; a USB adapter's removal as an I/O error. */
      expect_link_error (run, "0");
      g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));
      g_assert_true (run.err.find ("Angaza provisioning complete") == std::string::npos);
    }
}

/* The line as a later program finds it: its settings, and whether it is
 * held for exclusive use. */
struct LineState
{
  struct termios tio;
  int exclusive;
};

static LineState
line_state (int fd)
{
  LineState state = {};
  g_assert_cmpint (tcgetattr (fd, &state.tio), ==, 0);
  g_assert_cmpint (ioctl (fd, TIOCGEXCL, &state.exclusive), ==, 0);
  return state;
}

/* A signal while the program waits on the station: before the device is
 * provisioned it stops with nothing stored, after the station's answer the
 * store is there and only the completion steps are left.  Either way the
 * exit status is 2, the report says which signal stopped the run, and the
 * line goes back as it was found. */
static void
test_station_signals (Fixture *fx, gconstpointer)
{
  struct Case
  {
    int signum;
    const char *name;
    gboolean after_answer;
  };
  const Case cases[] = {
    { SIGINT, "SIGINT", FALSE },
    { SIGHUP, "SIGHUP", FALSE },
    { SIGTERM, "SIGTERM", TRUE },
    { SIGINT, "SIGINT", TRUE },
  };

  for (const auto &c : cases)
    {
      Pty pty;
      ProgramRun run;
      g_autofree char *report = g_build_filename (fx->dir, "report.json", NULL);
      g_remove (fx->store);
      g_test_message ("%s %s the answer", c.name, c.after_answer ? "after" : "before");

      /* Held open by the test throughout: a pseudo-terminal whose device
       * side nobody holds reports a hang-up to the station side. */
      int line = open (pty.slave.c_str (), O_RDWR | O_NOCTTY | O_CLOEXEC);
      g_assert_cmpint (line, >=, 0);
      LineState found = line_state (line);
      station_start (&run, fx, pty, report);
      if (c.after_answer)
        send_provisioning (pty, TEST_PAYG_ID, test_secret.data ());
      g_assert_cmpint (kill (program_pid (&run), c.signum), ==, 0);
      program_wait (&run);

      g_assert_cmpint (run.status, ==, 2);
      g_autofree char *last_line =
          c.after_answer
              ? g_strdup_printf ("%s: Interrupted by %s after the device was provisioned; run again with "
                                 "--finish to complete it",
                                 program_path (), c.name)
              : g_strdup_printf ("%s: Angaza provisioning failed: Interrupted by %s; nothing was provisioned",
                                 program_path (), c.name);
      expect_last_line (run, last_line);
      g_assert_cmpuint (file_size (fx->store), ==, c.after_answer ? 272 : 0);
      g_assert_false (contains (run.err, "Angaza provisioning complete"));

      g_autoptr(JsonParser) parser = json_parser_new ();
      g_autoptr(GError) error = NULL;
      g_assert_true (json_parser_load_from_file (parser, report, &error));
      g_assert_no_error (error);
      JsonObject *root = json_node_get_object (json_parser_get_root (parser));
      g_assert_cmpstr (json_object_get_string_member (root, "state"), ==, "interrupted");
      g_assert_cmpstr (json_object_get_string_member (root, "signal"), ==, c.name);
      g_assert_cmpint (json_object_get_int_member (root, "exit_status"), ==, 2);
      if (c.after_answer)
        g_assert_cmpint (json_object_get_int_member (root, "payg_id"), ==, TEST_PAYG_ID);
      else
        g_assert_true (json_object_get_null_member (root, "payg_id"));

      LineState left = line_state (line);
      close (line);
      g_assert_cmpint (left.exclusive, ==, 0);
      g_assert_cmpuint (left.tio.c_iflag, ==, found.tio.c_iflag);
      g_assert_cmpuint (left.tio.c_oflag, ==, found.tio.c_oflag);
      g_assert_cmpuint (left.tio.c_cflag, ==, found.tio.c_cflag);
      g_assert_cmpuint (left.tio.c_lflag, ==, found.tio.c_lflag);
      g_assert_cmpuint (cfgetospeed (&left.tio), ==, cfgetospeed (&found.tio));
      assert_secret_hidden (&run, test_secret.data ());
    }
}

/* The line ends right after the station's answer, as a pulled adapter
 * does: the store was committed before the answer left, so the run only
 * warns and completes. */
static void
test_station_hang_up_after_answer (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;

  station_start (&run, fx, pty);
  send_provisioning (pty, TEST_PAYG_ID, test_secret.data ());
  pty.hang_up ();

  expect_provisioned (&run, fx, test_secret.data ());
  g_assert_true (contains (run.err, "The station's line ended after the device was provisioned: "));
}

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
      args.insert (args.end (), { "--legacy", "--skip-sanity-check", "--nvm-path", fx->store });
      g_remove (fx->store);

      ProgramRun first;
      program_run (&first, fx->dir, args);
      g_assert_cmpint (first.status, ==, 0);
      g_assert_cmpuint (file_size (fx->store), ==, 272);
      g_autofree char *providing = g_strdup_printf ("Provisioning with PAYG ID: %u", c.payg_id);
      g_assert_true (first.err.find (providing) != std::string::npos);
      assert_secret_hidden (&first, c.secret);

      g_autofree char *before = NULL;
      gsize before_len = 0;
      g_assert_true (g_file_get_contents (fx->store, &before, &before_len, NULL));

      ProgramRun second;
      program_run (&second, fx->dir, args);
      g_assert_cmpint (second.status, ==, 2);
      expect_program_line (second, "Angaza provisioning failed: Device is already provisioned");
      assert_secret_hidden (&second, c.secret);

      g_autofree char *after = NULL;
      gsize after_len = 0;
      g_assert_true (g_file_get_contents (fx->store, &after, &after_len, NULL));
      g_assert_cmpmem (before, before_len, after, after_len);
    }
}

/* The simulated station sends its message and says, on its closing line,
 * what the other end answered: nothing, a refusal (by its reason) or an
 * answer that is no refusal (the engine's answers: marker '!', type 0x11
 * acknowledgement or 0x12 refusal, the reason at byte 7).  It waits for an
 * answer that comes late, as a device's does after committing its store. */
static void
test_simulate_send (Fixture *fx, gconstpointer)
{
  struct Case
  {
    guint8 answer_type; /* 0: no answer */
    guint8 reason;
    guint delay_ms;   /* before the answer */
    const char *said; /* the closing line's end */
  };
  static const Case cases[] = {
    { 0, 0, 0, "no answer came back" },
    { 0x12, 5, 0, "the other end refused it: bad-mac" },
    { 0x11, 0, 0, "the other end answered without refusing it" },
    { 0x11, 0, 500, "the other end answered without refusing it" },
  };

  for (const Case &c : cases)
    {
      Pty pty;
      ProgramRun run;

      program_start (&run, fx->dir, { "--simulate-send", PHRASE, "--skip-sanity-check", "--tty", pty.slave.c_str () });
      Message sent = pty.receive ();
      Message expected = provisioning_message (KPA_DEMONSTRATION_PAYG_ID, kpa_demonstration_secret.data ());
      g_assert_cmpmem (sent.data (), sent.size (), expected.data (), expected.size ());
      if (c.answer_type != 0)
        {
          Message answer = {};
          answer[0] = '!';
          answer[1] = c.answer_type;
          answer[7] = c.reason;
          g_usleep (c.delay_ms * 1000);
          pty.send (answer.data (), answer.size ());
        }

      program_wait (&run);
      g_assert_cmpint (run.status, ==, 0);
      assert_secret_hidden (&run, kpa_demonstration_secret.data ());
      g_autofree char *verdict =
          g_strdup_printf ("Result: the provisioning message for PAYG ID 4278190079 was sent on %s; %s",
                           pty.slave.c_str (), c.said);
      g_assert_cmpstr (run.verdict.c_str (), ==, verdict);
    }

  /* Nothing is sent on a line that is not there. */
  ProgramRun relative;
  program_run (&relative, fx->dir, { "--simulate-send", PHRASE, "--skip-sanity-check", "--tty", "dev/ttyUSB9" });
  g_assert_cmpint (relative.status, ==, 2);
  expect_program_line (relative, "TTY path ‘dev/ttyUSB9’ is not absolute");
  g_assert_cmpstr (relative.verdict.c_str (), ==,
                   "Result: failed; nothing was changed on this device, and the other end on dev/ttyUSB9 may not have "
                   "received the provisioning message");
}

/* The identity is 32 bits wide: the largest is provisioned as it is, anything
 * larger is a usage error that writes nothing. */
static void
test_payg_id_range (Fixture *fx, gconstpointer)
{
  struct Case
  {
    const char *payg_id;
    int status;
  };
  const Case cases[] = {
    { "4294967295", 0 },
    { "4294967296", 1 },
    { "99999999999", 1 },
    { "0x100000001", 1 },
  };

  for (const Case &c : cases)
    {
      g_remove (fx->store);
      ProgramRun run;
      program_run (&run, fx->dir, { "--payg-id", c.payg_id, "--secret", TEST_SECRET_HEX, "--legacy",
                                    "--skip-sanity-check", "--nvm-path", fx->store });
      g_assert_cmpint (run.status, ==, c.status);
      /* The harness runs on the in-memory key store, which is announced. */
      g_assert_true (contains (run.err, "WARNING **: ") &&
                     contains (run.err, "FAKE_EFI_KEYSTORE is set: UEFI variables and the data store key are kept in "
                                        "memory and lost at exit"));
      if (c.status == 0)
        {
          g_assert_cmpuint (file_size (fx->store), ==, 272);
          g_assert_true (contains (run.err, "Provisioned PAYG ID 4294967295"));
        }
      else
        {
          expect_program_line (run, "PAYG ID must be between 1 and 4294967295");
          g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));
        }
      assert_secret_hidden (&run, test_secret.data ());
    }
}

/* ---- finishing a device, and run reports, on a test machine ---- */

#define GUID KIVPAYG_EFI_VENDOR_GUID
#define PK_NAME "PK-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID
#define DEMO_ID_ARG "angaza:4278190079"
#define SERIAL "5CD1234XYZ"
#define UUID "4c4c4544-0042-3510-8052-b4c04f565931"

/* The machine's variables of this system, name and content. */
static std::vector<std::pair<std::string, std::string>>
payg_variables (Machine &m)
{
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto &v : m.snapshot ())
    if (g_str_has_prefix (v.first.c_str (), KIVPAYG_EFI_NAME_PREFIX))
      kept.push_back (v);
  return kept;
}

static std::string
capsule (Machine &m)
{
  return m.boot + "/BIOS.cap";
}

/* A device provisioned in UEFI variables whose enrollment script failed:
 * every later run finds it provisioned, and --finish with a working script
 * completes it without touching the stored state. */
static void
test_finish_failed_enrollment (void)
{
  if (skip_without_machines ())
    return;

  Machine m;
  m.set_keygen (Keygen::FAILS);
  ProgramRun failed;
  program_run (&failed, m.root.c_str (), { "--simulate", PHRASE }, m.setup ());
  g_assert_cmpint (failed.status, ==, 2);
  expect_last_line (failed, "*CRITICAL*: Unable to create and enroll secure boot keys");
  g_assert_false (m.has_variable (PK_NAME));

  ProgramRun again;
  program_run (&again, m.root.c_str (), { "--simulate", PHRASE }, m.setup ());
  g_assert_cmpint (again.status, ==, 2);
  expect_program_line (again, "Angaza provisioning failed: Device is already provisioned");

  /* The capsule is back (a firmware update tool put it there again). */
  g_assert_true (g_file_set_contents (capsule (m).c_str (), "capsule", -1, NULL));
  g_assert_cmpint (g_unlink (m.keygen_args.c_str ()), ==, 0);
  auto stored = payg_variables (m);
  m.set_keygen (Keygen::ENROLLS);

  ProgramRun finish;
  program_run (&finish, m.root.c_str (), { "--finish" }, m.setup ());
  g_assert_cmpint (finish.status, ==, 0);
  g_assert_true (contains (finish.err, "Finishing the device provisioned with PAYG ID 4278190079"));
  g_assert_false (contains (finish.err, "Starting Angaza provisioning"));
  g_assert_false (contains (finish.err, "FAKE_EFI_KEYSTORE"));
  std::vector<std::string> expected_argv = { "-i", DEMO_ID_ARG, "-e" };
  g_assert_true (m.keygen_argv () == expected_argv);
  g_assert_false (g_file_test (capsule (m).c_str (), G_FILE_TEST_EXISTS));
  g_assert_cmpuint (m.read_variable (PK_NAME).size (), >, 0);
  g_assert_true (payg_variables (m) == stored);
  assert_run_hides (&finish, kpa_demonstration_secret.data (), KPA_SECRET_SIZE, "demonstration secret");

  /* Finished: the platform key now stops the readiness checks, as for any
   * finished device. */
  ProgramRun twice;
  program_run (&twice, m.root.c_str (), { "--finish" }, m.setup ());
  g_assert_cmpint (twice.status, ==, 2);
  expect_last_line (twice, "*CRITICAL*: Failed because a secure boot platform key is already set");
}

/* An image of the block store with no blocks at all, written now: a time
 * stamp far in the past would have the engine catch up on decades of time,
 * slice by slice, before it says anything. */
static std::string
empty_store_image (void)
{
  std::string image (272, '\0');
  image[3] = 2; /* version */
  guint64 written = (guint64) g_get_real_time ();
  for (int i = 0; i < 8; i++)
    image[8 + i] = (char) (written >> (56 - 8 * i));
  return image;
}

static void
write_file (const char *path, const std::string &content)
{
  g_assert_true (g_file_set_contents (path, content.data (), (gssize) content.size (), NULL));
}

/* A store that holds no identity is refused, and left byte for byte as it
 * was: missing, empty, or with a block lost. */
static void
test_finish_not_provisioned (Fixture *fx, gconstpointer)
{
  /* A provisioned store, then the same without its first block. */
  ProgramRun provision;
  program_run (&provision, fx->dir, { "--simulate", PHRASE, "--legacy", "--skip-sanity-check", "--nvm-path", fx->store });
  g_assert_cmpint (provision.status, ==, 0);
  std::string damaged = read_file (fx->store);
  damaged[7] &= (char) ~1; /* block 0 no longer in the bitmap */

  struct Case
  {
    const char *name;
    const std::string *content; /* NULL: no store file */
  };
  const std::string empty = empty_store_image ();
  const Case cases[] = {
    { "no store", NULL },
    { "empty store", &empty },
    { "store without its first block", &damaged },
  };

  for (const Case &c : cases)
    {
      g_test_message ("%s", c.name);
      g_remove (fx->store);
      if (c.content != NULL)
        write_file (fx->store, *c.content);

      ProgramRun run;
      program_run (&run, fx->dir, { "--finish", "--skip-sanity-check", "--nvm-path", fx->store });
      g_assert_cmpint (run.status, ==, 2);
      expect_program_line (run, "Device is not provisioned; nothing to finish");
      g_assert_false (contains (run.err, "Cleaning up previous BIOS data"));
      if (c.content == NULL)
        g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));
      else
        g_assert_true (read_file (fx->store) == *c.content);
    }
}

/* A machine that was never provisioned: nothing changes, not even the data
 * store marker a run would write first. */
static void
test_finish_fresh_machine (void)
{
  if (skip_without_machines ())
    return;

  Machine m;
  m.set_keygen (Keygen::ENROLLS);
  auto before = m.snapshot ();

  ProgramRun run;
  program_run (&run, m.root.c_str (), { "--finish" }, m.setup ());
  g_assert_cmpint (run.status, ==, 2);
  expect_program_line (run, "Device is not provisioned; nothing to finish");
  g_assert_true (m.snapshot () == before);
  g_assert_true (g_file_test (capsule (m).c_str (), G_FILE_TEST_EXISTS));
  g_assert_false (g_file_test (m.keygen_args.c_str (), G_FILE_TEST_EXISTS));
}

/* ---- run reports ---- */

struct ExpectedReport
{
  const char *mode;
  int exit_status;
  const char *error;         /* NULL: null */
  gboolean checks_skipped;
  std::array<const char *, 5> checks;
  const char *storage_kind;  /* NULL: storage null */
  const char *storage_location;
  gint64 payg_id;            /* -1: null */
  std::array<const char *, 3> steps;
  const char *error_domain = NULL; /* the error's, when a GError is behind it */
  int error_code = -1;
};

static constexpr std::array<const char *, 5> CHECK_NAMES = {
  "rtc-open", "rtc-read", "secure-boot-off-setup-mode", "model-setting", "no-platform-key",
};
static constexpr std::array<const char *, 3> STEP_NAMES = {
  "remove-bios-capsule", "enroll-secure-boot-keys", "check-platform-key",
};
#define ALL_CHECKS_PASSED { "passed", "passed", "passed", "passed", "passed" }
#define NO_STEPS_RUN { "not-run", "not-run", "not-run" }

static void
expect_members (JsonObject *object, const std::vector<const char *> &names)
{
  g_autoptr(GList) members = json_object_get_members (object);
  g_assert_cmpuint (g_list_length (members), ==, names.size ());
  for (const char *name : names)
    if (!json_object_has_member (object, name))
      g_error ("report has no member \"%s\"", name);
}

static void
expect_string_or_null (JsonObject *object, const char *member, const char *value)
{
  JsonNode *node = json_object_get_member (object, member);
  g_assert_nonnull (node);
  if (value == NULL)
    {
      if (!JSON_NODE_HOLDS_NULL (node))
        g_error ("\"%s\" is not null", member);
      return;
    }
  g_assert_true (JSON_NODE_HOLDS_VALUE (node));
  g_assert_cmpint (json_node_get_value_type (node), ==, G_TYPE_STRING);
  g_assert_cmpstr (json_node_get_string (node), ==, value);
}

template <gsize N>
static void
expect_outcomes (JsonArray *array, const std::array<const char *, N> &names, const std::array<const char *, N> &outcomes)
{
  g_assert_cmpuint (json_array_get_length (array), ==, N);
  for (guint i = 0; i < N; i++)
    {
      JsonObject *entry = json_array_get_object_element (array, i);
      expect_members (entry, { "name", "outcome" });
      g_assert_cmpstr (json_object_get_string_member (entry, "name"), ==, names[i]);
      g_assert_cmpstr (json_object_get_string_member (entry, "outcome"), ==, outcomes[i]);
    }
}

/* "...Z" in UTC, within [@after_us - 1 ms, @before_us]. */
static gint64
expect_time (JsonObject *object, const char *member, gint64 not_before_us, gint64 not_after_us)
{
  const char *text = json_object_get_string_member (object, member);
  g_assert_nonnull (text);
  g_assert_true (g_str_has_suffix (text, "Z"));
  g_autoptr(GDateTime) time = g_date_time_new_from_iso8601 (text, NULL);
  if (time == NULL)
    g_error ("\"%s\" is not ISO 8601: %s", member, text);
  g_assert_cmpint (g_date_time_get_utc_offset (time), ==, 0);
  gint64 us = g_date_time_to_unix (time) * G_USEC_PER_SEC + g_date_time_get_microsecond (time);
  g_assert_cmpint (us, >=, not_before_us - 1000);
  g_assert_cmpint (us, <=, not_after_us);
  return us;
}

/* A 128-bit ID as the journal writes it, from a file or a variable. */
static std::string
journal_id (const char *text)
{
  std::string id;
  for (const char *p = text; p != NULL && *p != '\0' && *p != '\n'; p++)
    if (*p != '-')
      id += g_ascii_tolower (*p);
  return id;
}

static std::string
journal_id_of_file (const char *path)
{
  g_autofree char *contents = NULL;
  if (!g_file_get_contents (path, &contents, NULL, NULL))
    return "";
  return journal_id (contents);
}

static void
expect_id (JsonObject *object, const char *member, const std::string &id)
{
  expect_string_or_null (object, member, id.empty () ? NULL : id.c_str ());
  if (!id.empty ())
    {
      g_assert_cmpuint (id.size (), ==, 32);
      g_assert_true (id.find_first_not_of ("0123456789abcdef") == std::string::npos);
    }
}

/* What a record says about the build and the run's machine, the same in
 * every record of a run. */
static void
assert_common_fields (JsonObject *root, const char *invocation_id)
{
  JsonObject *build = json_object_get_object_member (root, "build");
  expect_members (build, { "engine", "mac_key_fingerprint", "fake_keystore" });
  expect_string_or_null (build, "engine", g_getenv ("KPA_TEST_ENGINE_DESCRIPTION"));
  expect_string_or_null (build, "mac_key_fingerprint", g_getenv ("KPA_TEST_MAC_KEY_FINGERPRINT"));

  expect_id (root, "machine_id", journal_id_of_file ("/etc/machine-id"));
  expect_id (root, "boot_id", journal_id_of_file ("/proc/sys/kernel/random/boot_id"));
  expect_id (root, "invocation_id", journal_id (invocation_id));
}

static JsonNode *
load_report (const char *path)
{
  g_autoptr(JsonParser) parser = json_parser_new ();
  g_autoptr(GError) error = NULL;
  g_assert_true (json_parser_load_from_file (parser, path, &error));
  g_assert_no_error (error);
  return json_node_copy (json_parser_get_root (parser));
}

#define REPORT_MEMBERS                                                                                                 \
  "format", "tool", "tool_version", "state", "signal", "mode", "started_at", "ended_at", "duration_ms", "exit_status", \
      "error", "machine_id", "boot_id", "invocation_id", "build", "platform", "readiness_checks", "storage",           \
      "payg_id", "completion_steps", "error_domain", "error_code", "station_answered", "run_id", "outcome", "step",    \
      "tty", "payg_id_requested", "platform_key_enrolled", "enrollment"

/* Parses the report at @path and checks every field. */
static void
assert_report (const char *path, const ExpectedReport &e, gint64 launched_us, gint64 ended_us,
               const char *invocation_id = NULL)
{
  GStatBuf st;
  g_assert_cmpint (g_stat (path, &st), ==, 0);
  g_assert_cmpuint (st.st_mode & 07777, ==, 0644);

  /* Nothing but the report is left in its directory by the writing. */
  g_autofree char *dir = g_path_get_dirname (path);
  g_autofree char *base = g_path_get_basename (path);
  g_autofree char *tmp_prefix = g_strdup_printf (".%s.", base);
  g_autoptr(GDir) listing = g_dir_open (dir, 0, NULL);
  for (const char *name = g_dir_read_name (listing); name != NULL; name = g_dir_read_name (listing))
    g_assert_false (g_str_has_prefix (name, tmp_prefix));

  g_autoptr(JsonNode) document = load_report (path);
  JsonObject *root = json_node_get_object (document);
  g_assert_nonnull (root);

  expect_members (root, { REPORT_MEMBERS });
  g_assert_cmpint (json_object_get_int_member (root, "format"), ==, 4);
  g_assert_cmpstr (json_object_get_string_member (root, "tool"), ==, "kiv-payg-angaza-provision");
  g_assert_cmpstr (json_object_get_string_member (root, "tool_version"), ==, "1");
  expect_string_or_null (root, "state", e.exit_status == 0 ? "succeeded" : "failed");
  expect_string_or_null (root, "signal", NULL);
  expect_string_or_null (root, "mode", e.mode);

  gint64 started = expect_time (root, "started_at", launched_us, ended_us);
  gint64 ended = expect_time (root, "ended_at", started, ended_us);
  /* The duration comes from a steady clock, the times from the wall clock:
   * they agree to within the millisecond rounding of either. */
  gint64 duration_ms = json_object_get_int_member (root, "duration_ms");
  g_assert_cmpint (duration_ms, >=, 0);
  g_assert_cmpint (ABS (duration_ms - (ended - started) / 1000), <=, 2);

  g_assert_cmpint (json_object_get_int_member (root, "exit_status"), ==, e.exit_status);
  expect_string_or_null (root, "error", e.error);
  expect_string_or_null (root, "error_domain", e.error_domain);
  if (e.error_domain == NULL)
    g_assert_true (json_object_get_null_member (root, "error_code"));
  else
    g_assert_cmpint (json_object_get_int_member (root, "error_code"), ==, e.error_code);
  /* No station in these modes. */
  g_assert_true (json_object_get_null_member (root, "station_answered"));
  assert_common_fields (root, invocation_id);

  JsonObject *platform = json_object_get_object_member (root, "platform");
  expect_members (platform, { "vendor", "product", "bios_version", "product_serial", "product_uuid" });
  expect_string_or_null (platform, "vendor", "Hewlett-Packard");
  expect_string_or_null (platform, "product", "HP 250 15.6 inch G10 Notebook PC");
  expect_string_or_null (platform, "bios_version", "F.10");
  expect_string_or_null (platform, "product_serial", SERIAL);
  expect_string_or_null (platform, "product_uuid", UUID);

  JsonObject *checks = json_object_get_object_member (root, "readiness_checks");
  expect_members (checks, { "skipped", "checks" });
  g_assert_cmpint (json_object_get_boolean_member (checks, "skipped"), ==, e.checks_skipped);
  expect_outcomes (json_object_get_array_member (checks, "checks"), CHECK_NAMES, e.checks);

  if (e.storage_kind == NULL)
    g_assert_true (json_object_get_null_member (root, "storage"));
  else
    {
      JsonObject *storage = json_object_get_object_member (root, "storage");
      expect_members (storage, { "kind", "location" });
      g_assert_cmpstr (json_object_get_string_member (storage, "kind"), ==, e.storage_kind);
      g_assert_cmpstr (json_object_get_string_member (storage, "location"), ==, e.storage_location);
    }

  if (e.payg_id < 0)
    g_assert_true (json_object_get_null_member (root, "payg_id"));
  else
    g_assert_cmpint (json_object_get_int_member (root, "payg_id"), ==, e.payg_id);

  expect_outcomes (json_object_get_array_member (root, "completion_steps"), STEP_NAMES, e.steps);
}

/* One success and the failures a line meets most, each report read back
 * field by field.  Each case runs on the machine the one before left. */
static void
test_report (void)
{
  if (skip_without_machines ())
    return;

  struct Case
  {
    const char *name;
    gboolean fresh_machine;
    Keygen keygen;
    std::vector<const char *> args;
    ExpectedReport expected;
    const char *invocation_id = NULL; /* the service's, in the environment */
  };
  const Case cases[] = {
    { "success, under a service",
      TRUE,
      Keygen::ENROLLS,
      { "--simulate", PHRASE },
      { "demonstration",
        0,
        NULL,
        FALSE,
        ALL_CHECKS_PASSED,
        "efi-variables",
        "/sys/firmware/efi/efivars",
        KPA_DEMONSTRATION_PAYG_ID,
        { "passed", "passed", "passed" } },
      "5d1e2f3a4b5c6d7e8f90a1b2c3d4e5f6" },
    /* Validation comes after the readiness checks; the mode is the one the
     * options ask for. */
    { "usage error",
      TRUE,
      Keygen::ENROLLS,
      { "--simulate", "irrevocably" },
      { "demonstration", 1, "Incorrect magic phrase", FALSE, ALL_CHECKS_PASSED, NULL, NULL, -1, NO_STEPS_RUN,
        "g-option-context-error-quark", G_OPTION_ERROR_BAD_VALUE } },
    { "enrollment failure",
      FALSE,
      Keygen::FAILS,
      { "--simulate", PHRASE },
      { "demonstration",
        2,
        "Unable to create and enroll secure boot keys",
        FALSE,
        ALL_CHECKS_PASSED,
        "efi-variables",
        "/sys/firmware/efi/efivars",
        KPA_DEMONSTRATION_PAYG_ID,
        { "passed", "failed", "not-run" } } },
    /* The identity the device keeps is reported. */
    { "already provisioned",
      FALSE,
      Keygen::ENROLLS,
      { "--simulate", PHRASE },
      { "demonstration", 2, "Device is already provisioned", FALSE, ALL_CHECKS_PASSED, "efi-variables",
        "/sys/firmware/efi/efivars", KPA_DEMONSTRATION_PAYG_ID, NO_STEPS_RUN, "g-io-error-quark",
        G_IO_ERROR_IS_DIRECTORY } },
    { "finish",
      FALSE,
      Keygen::ENROLLS,
      { "--finish" },
      { "finish",
        0,
        NULL,
        FALSE,
        ALL_CHECKS_PASSED,
        "efi-variables",
        "/sys/firmware/efi/efivars",
        KPA_DEMONSTRATION_PAYG_ID,
        { "passed", "passed", "passed" } } },
    /* The platform key the finish enrolled stops the checks; the store,
     * read without writing, names the identity the device holds. */
    { "not ready",
      FALSE,
      Keygen::ENROLLS,
      { "--simulate", PHRASE, "--legacy" },
      { "demonstration",
        2,
        "Failed because a secure boot platform key is already set",
        FALSE,
        { "passed", "passed", "passed", "passed", "failed" },
        "efi-variables",
        "/sys/firmware/efi/efivars",
        KPA_DEMONSTRATION_PAYG_ID,
        NO_STEPS_RUN } },
    { "checks skipped, legacy",
      FALSE,
      Keygen::ENROLLS,
      { "--simulate", PHRASE, "--legacy", "--skip-sanity-check" },
      { "demonstration",
        2,
        "Device is already provisioned",
        TRUE,
        { "skipped", "skipped", "skipped", "skipped", "skipped" },
        "efi-variables",
        "/sys/firmware/efi/efivars",
        KPA_DEMONSTRATION_PAYG_ID,
        NO_STEPS_RUN,
        "g-io-error-quark",
        G_IO_ERROR_IS_DIRECTORY } },
  };

  std::unique_ptr<Machine> m;
  for (const Case &c : cases)
    {
      g_test_message ("%s", c.name);
      if (c.fresh_machine)
        {
          m = std::make_unique<Machine> ();
          g_assert_true (g_file_set_contents ((m->dmi + "/product_serial").c_str (), SERIAL "\n", -1, NULL));
          g_assert_true (g_file_set_contents ((m->dmi + "/product_uuid").c_str (), UUID "\n", -1, NULL));
        }
      m->set_keygen (c.keygen);
      std::string report = m->root + "/report.json";
      /* An earlier report is replaced. */
      std::vector<const char *> args = c.args;
      args.insert (args.end (), { "--report", report.c_str () });

      LauncherSetup machine_setup = m->setup ();
      auto setup = [&] (GSubprocessLauncher *launcher) {
        machine_setup (launcher);
        if (c.invocation_id != NULL)
          g_subprocess_launcher_setenv (launcher, "INVOCATION_ID", c.invocation_id, TRUE);
      };

      gint64 launched = g_get_real_time ();
      ProgramRun run;
      program_run (&run, m->root.c_str (), args, setup);
      gint64 ended = g_get_real_time ();
      g_assert_cmpint (run.status, ==, c.expected.exit_status);
      assert_report (report.c_str (), c.expected, launched, ended, c.invocation_id);
    }
}

/* The record at the report's path is this run's from before the line is
 * opened: a previous unit's record is gone, the running record is there
 * while the station is awaited, and a run killed outright leaves it.  A final
 * record that cannot be written leaves the status as it was, with a
 * warning. */
static void
test_report_running (Fixture *fx, gconstpointer)
{
  g_autofree char *reports = g_build_filename (fx->dir, "reports", NULL);
  g_autofree char *moved = g_build_filename (fx->dir, "reports.moved", NULL);
  g_autofree char *report = g_build_filename (reports, "report.json", NULL);
  g_autofree char *moved_report = g_build_filename (moved, "report.json", NULL);
  const std::string previous =
      "{ \"format\" : 2, \"state\" : \"succeeded\", \"exit_status\" : 0, \"payg_id\" : 1234 }\n";

  for (gboolean killed : std::initializer_list<gboolean> { TRUE, FALSE })
    {
      g_test_message (killed ? "killed while waiting" : "final record unwritable");
      remove_tree (reports);
      remove_tree (moved);
      g_remove (fx->store);
      g_assert_cmpint (g_mkdir (reports, 0755), ==, 0);
      write_file (report, previous);

      Pty pty;
      ProgramRun run;
      gint64 launched = g_get_real_time ();
      station_start (&run, fx, pty, report);

      /* The line is open and the station awaited. */
      g_autoptr(JsonNode) running = load_report (report);
      JsonObject *root = json_node_get_object (running);
      expect_members (root, { REPORT_MEMBERS });
      g_assert_cmpint (json_object_get_int_member (root, "format"), ==, 4);
      expect_string_or_null (root, "state", "running");
      expect_string_or_null (root, "mode", "station");
      expect_time (root, "started_at", launched, g_get_real_time ());
      for (const char *member : { "ended_at", "duration_ms", "exit_status", "error", "error_domain", "error_code",
                                  "signal", "storage", "payg_id", "station_answered" })
        g_assert_true (json_object_get_null_member (root, member));
      assert_common_fields (root, NULL);
      JsonObject *checks = json_object_get_object_member (root, "readiness_checks");
      g_assert_true (json_object_get_boolean_member (checks, "skipped"));
      expect_outcomes (json_object_get_array_member (checks, "checks"), CHECK_NAMES,
                       { "skipped", "skipped", "skipped", "skipped", "skipped" });
      expect_outcomes (json_object_get_array_member (root, "completion_steps"), STEP_NAMES, NO_STEPS_RUN);
      std::string running_text = read_file (report);

      if (killed)
        {
          g_assert_cmpint (kill (program_pid (&run), SIGKILL), ==, 0);
          program_wait (&run);
          g_assert_cmpint (run.status, ==, -1);
          g_assert_true (read_file (report) == running_text);
        }
      else
        {
          g_assert_cmpint (g_rename (reports, moved), ==, 0);
          provision_and_expect_success (fx, pty, run);
          /* The verbose log names the build as the record does. */
          g_autofree char *build =
              g_strdup_printf ("Build: engine %s, provisioning MAC key fingerprint %s",
                               g_getenv ("KPA_TEST_ENGINE_DESCRIPTION"), g_getenv ("KPA_TEST_MAC_KEY_FINGERPRINT"));
          g_assert_true (contains (run.out, build));
          g_assert_true (contains (run.err, "WARNING **: ") && contains (run.err, "Failed to write the run report: "));
          g_assert_true (read_file (moved_report) == running_text);
        }
    }
}

/* A run that cannot write its first record stops there, status 2, having
 * done nothing: no store, nothing on the line, no log line but its own. */
static void
test_report_first_record_unwritable (Fixture *fx, gconstpointer)
{
  g_autofree char *missing_dir = g_build_filename (fx->dir, "missing", "report.json", NULL);
  g_autofree char *directory = g_build_filename (fx->dir, "report.d", NULL);
  g_autofree char *dangling = g_build_filename (fx->dir, "dangling.json", NULL);
  g_assert_cmpint (g_mkdir (directory, 0755), ==, 0);
  g_assert_cmpint (symlink (missing_dir, dangling), ==, 0);
  g_autofree char *failure = g_strdup_printf ("%s: Failed to write the run report: *", program_path ());

  for (const char *report : { (const char *) missing_dir, (const char *) directory, (const char *) dangling })
    for (gboolean station : std::initializer_list<gboolean> { FALSE, TRUE })
      {
        g_test_message ("%s, %s", report, station ? "station" : "demonstration");
        Pty pty;
        std::vector<const char *> args =
            station ? station_args (fx, pty, report)
                    : std::vector<const char *> { "--simulate", PHRASE,    "--legacy", "--skip-sanity-check",
                                                  "--nvm-path", fx->store, "--report", report };

        ProgramRun run;
        program_run (&run, fx->dir, args);
        g_assert_cmpint (run.status, ==, 2);
        if (!ends_with_line (run.err, failure) || std::count (run.err.begin (), run.err.end (), '\n') != 1)
          g_error ("standard error is not the one line \"%s\"", failure);
        g_assert_cmpstr (run.out.c_str (), ==, "");
        g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));
        /* The engine greets the station as soon as the line is open. */
        g_assert_cmpuint (pty.drain (), ==, 0);
        g_assert_true (g_file_test (directory, G_FILE_TEST_IS_DIR));
      }

  /* Nothing but what the test made is left in the directory. */
  g_autoptr(GDir) listing = g_dir_open (fx->dir, 0, NULL);
  for (const char *name = g_dir_read_name (listing); name != NULL; name = g_dir_read_name (listing))
    g_assert_true (g_str_equal (name, "report.d") || g_str_equal (name, "dangling.json"));

  /* Without --report nothing is written at all. */
  ProgramRun plain;
  program_run (&plain, fx->dir, { "--simulate", PHRASE, "--legacy", "--skip-sanity-check", "--nvm-path", fx->store });
  g_assert_cmpint (plain.status, ==, 0);
  g_assert_false (contains (plain.err, "run report"));
  g_autoptr(GDir) after = g_dir_open (fx->dir, 0, NULL);
  for (const char *name = g_dir_read_name (after); name != NULL; name = g_dir_read_name (after))
    g_assert_false (g_str_has_suffix (name, ".json") && !g_str_equal (name, "dangling.json"));
}

/* The record at PATH, parsed. */
static std::string
report_state (JsonObject *root)
{
  return json_object_get_string_member (root, "state");
}

/* From the commit on, the record names the unit: while the program waits
 * for the line to be quiet, after the station's answer, PATH already holds
 * the identity and the storage.  The final record says the station was
 * answered. */
static void
test_report_committed (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;
  g_autofree char *report = g_build_filename (fx->dir, "report.json", NULL);

  station_start (&run, fx, pty, report);
  send_provisioning (pty, TEST_PAYG_ID, test_secret.data ());

  /* The program waits two quiet seconds before it closes the line. */
  {
    g_autoptr(JsonNode) document = load_report (report);
    JsonObject *root = json_node_get_object (document);
    {
      std::string state = report_state (root);
      g_assert_cmpstr (state.c_str (), ==, "committed");
    }
    g_assert_cmpint (json_object_get_int_member (root, "payg_id"), ==, TEST_PAYG_ID);
    JsonObject *storage = json_object_get_object_member (root, "storage");
    g_assert_cmpstr (json_object_get_string_member (storage, "kind"), ==, "file");
    g_assert_cmpstr (json_object_get_string_member (storage, "location"), ==, fx->store);
    for (const char *member : { "ended_at", "exit_status", "error", "station_answered" })
      g_assert_true (json_object_get_null_member (root, member));
  }
  g_assert_false (program_has_exited (&run));

  program_wait (&run);
  g_assert_cmpint (run.status, ==, 0);
  g_autoptr(JsonNode) document = load_report (report);
  JsonObject *root = json_node_get_object (document);
  {
    std::string state = report_state (root);
    g_assert_cmpstr (state.c_str (), ==, "succeeded");
  }
  g_assert_true (json_object_get_boolean_member (root, "station_answered"));
  g_assert_cmpint (json_object_get_int_member (root, "payg_id"), ==, TEST_PAYG_ID);
}

/* Stops the program as soon as PATH's record says "committed": the store is
 * on the medium and the answer not yet written (it leaves on the link's
 * next send tick, 20 ms on).  FALSE when the answer got out first. */
static gboolean
stop_at_committed (ProgramRun *run, Pty &pty, int watch, const char *report)
{
  for (int events = 0; events < 100; events++)
    {
      struct pollfd p = { watch, POLLIN, 0 };
      g_assert_cmpint (poll (&p, 1, 10000), ==, 1);
      alignas (struct inotify_event) char buffer[4096];
      g_assert_cmpint (read (watch, buffer, sizeof buffer), >, 0);

      g_autoptr(JsonParser) parser = json_parser_new ();
      if (!json_parser_load_from_file (parser, report, NULL)
          || report_state (json_node_get_object (json_parser_get_root (parser))) != "committed")
        continue;
      g_assert_cmpint (kill (program_pid (run), SIGSTOP), ==, 0);
      int waiting = -1;
      g_assert_cmpint (ioctl (pty.master, FIONREAD, &waiting), ==, 0);
      return waiting == 0;
    }
  g_error ("no committed record");
}

/* The station's line ends after the commit and before the answer leaves:
 * the station received nothing and has not counted the unit.  The run goes
 * on (the device is provisioned), and says so where the line looks: the
 * report's station_answered is false, and the journal has the warning
 * entry of its own, with its MESSAGE_ID and KPA_STATION_ANSWERED=0. */
static void
test_station_unanswered (Fixture *fx, gconstpointer)
{
  g_autofree char *reason = NULL;
  if (!journal_stand_in_possible (&reason))
    {
      g_test_skip (reason);
      return;
    }

  g_autofree char *reports = g_build_filename (fx->dir, "reports", NULL);
  g_autofree char *report = g_build_filename (reports, "report.json", NULL);
  g_assert_cmpint (g_mkdir (reports, 0755), ==, 0);

  /* The program is stopped by the test between the commit and the answer;
   * the test machine may be too slow for that window now and then. */
  for (int attempt = 1;; attempt++)
    {
      g_assert_cmpint (attempt, <=, 5);
      g_remove (fx->store);
      JournalStandIn journal;
      Pty pty;
      ProgramRun run;
      int watch = inotify_init1 (IN_CLOEXEC);
      g_assert_cmpint (watch, >=, 0);
      g_assert_cmpint (inotify_add_watch (watch, reports, IN_MOVED_TO), >=, 0);

      station_start (&run, fx, pty, report, journal.setup ());
      pty.send (provisioning_message (TEST_PAYG_ID, test_secret.data ()));
      gboolean in_time = stop_at_committed (&run, pty, watch, report);
      close (watch);
      /* The adapter is pulled before the answer is written. */
      pty.hang_up ();
      g_assert_cmpint (kill (program_pid (&run), SIGCONT), ==, 0);
      program_wait (&run);
      if (!in_time)
        {
          g_test_message ("attempt %d: the answer left before the program was stopped", attempt);
          continue;
        }

      g_assert_cmpint (run.status, ==, 0);
      g_assert_cmpuint (file_size (fx->store), ==, 272);
      g_assert_true (contains (run.err, "The provisioning station was not answered: this device holds PAYG ID "
                                        "305419896, which the station has not counted"));

      g_autoptr(JsonNode) document = load_report (report);
      JsonObject *root = json_node_get_object (document);
      {
        std::string state = report_state (root);
        g_assert_cmpstr (state.c_str (), ==, "succeeded");
      }
      g_assert_cmpint (json_object_get_int_member (root, "payg_id"), ==, TEST_PAYG_ID);
      g_assert_false (json_object_get_boolean_member (root, "station_answered"));

      std::vector<JournalEntry> entries = journal.take ();
      std::vector<JournalEntry> unanswered =
          journal_find (entries, "MESSAGE_ID", kpa_journal_outcome_id (KPA_OUTCOME_UNANSWERED));
      g_assert_cmpuint (unanswered.size (), ==, 1);
      g_assert_cmpstr (unanswered[0].get ("PRIORITY").c_str (), ==, "4");
      g_assert_cmpstr (unanswered[0].get ("KPA_STATION_ANSWERED").c_str (), ==, "0");
      g_assert_cmpstr (unanswered[0].get ("KPA_PAYG_ID").c_str (), ==, "305419896");
      g_assert_cmpstr (unanswered[0].get ("KPA_MODE").c_str (), ==, "station");
      /* The last line keeps the unit on the line until it is reconciled;
       * no "completed" event lets it go. */
      g_assert_cmpstr (run.verdict.c_str (), ==,
                       "Result: hold this device: it is provisioned with PAYG ID 305419896 and complete, but the "
                       "station was not answered: reconcile PAYG ID 305419896 with the station's records before the "
                       "next unit");
      g_assert_true (journal_find (entries, "MESSAGE_ID", kpa_journal_verdict_id (KPA_VERDICT_COMPLETE)).empty ());
      g_assert_cmpuint (journal_find (entries, "MESSAGE_ID", kpa_journal_verdict_id (KPA_VERDICT_COMPLETE_UNANSWERED))
                            .size (),
                        ==, 1);
      assert_secret_hidden (&run, test_secret.data ());
      break;
    }
}

int
main (int argc, char **argv)
{
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

  add_store_test ("/provision/program/station/provisions", test_station_provisions);
  add_store_test ("/provision/program/station/refused-then-provisions", test_station_refused_then_provisions);
  add_store_test ("/provision/program/station/hang-up", test_station_hang_up);
  add_store_test ("/provision/program/station/hang-up-after-answer", test_station_hang_up_after_answer);
  add_store_test ("/provision/program/station/signals", test_station_signals);
  add_store_test ("/provision/program/identity-modes", test_identity_modes);
  add_store_test ("/provision/program/simulate-send", test_simulate_send);
  add_store_test ("/provision/program/payg-id-range", test_payg_id_range);
  add_store_test ("/provision/program/finish/not-provisioned", test_finish_not_provisioned);
  add_store_test ("/provision/program/report/running", test_report_running);
  add_store_test ("/provision/program/report/first-record-unwritable", test_report_first_record_unwritable);
  add_store_test ("/provision/program/report/committed", test_report_committed);
  add_store_test ("/provision/program/station/unanswered", test_station_unanswered);
  g_test_add_func ("/provision/program/finish/failed-enrollment", test_finish_failed_enrollment);
  g_test_add_func ("/provision/program/finish/fresh-machine", test_finish_fresh_machine);
  g_test_add_func ("/provision/program/report/fields", test_report);

  return g_test_run ();
}
