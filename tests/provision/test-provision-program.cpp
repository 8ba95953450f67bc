/* The real program end to end: the test plays the provisioning station on the
 * master side of a pseudo-terminal whose slave the program opens, or runs the
 * identity modes without a line.  Every run logs everything
 * (G_MESSAGES_DEBUG=all), and none may show the secret. */
#include <config.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "uart-message.h"

using Message = std::array<guint8, KPA_UART_MESSAGE_SIZE>;

#define PHRASE KPA_CONFIRMATION_PHRASE
#define TEST_SECRET_HEX "5ec7019a3b44d26f8017e92cb538710d"
static const std::array<guint8, KPA_SECRET_SIZE> test_secret = {
  0x5e, 0xc7, 0x01, 0x9a, 0x3b, 0x44, 0xd2, 0x6f, 0x80, 0x17, 0xe9, 0x2c, 0xb5, 0x38, 0x71, 0x0d,
};
static constexpr guint32 TEST_PAYG_ID = 305419896;

/* Engine answers (payg-engine/README.md). */
static constexpr guint8 ANSWER_MARKER = '!';
static constexpr guint8 ANSWER_GREETING = 0x10;
static constexpr guint8 ANSWER_ACK = 0x11;
static constexpr guint8 ANSWER_REFUSAL = 0x12;

/* Wide windows: the program answers within milliseconds, and closes the line
 * two seconds after the station's last message. */
static constexpr gint64 ANSWER_TIMEOUT_US = 10 * G_USEC_PER_SEC;
static constexpr gint64 EXIT_TIMEOUT_US = 30 * G_USEC_PER_SEC;

static const char *
program_path (void)
{
  const char *path = g_getenv ("KPA_TEST_PROVISION_PROGRAM");
  g_assert_nonnull (path);
  return path;
}

/* Pseudo-terminal pair: the test holds the master. */
struct Pty
{
  int master = -1;
  std::string slave;

  Pty ()
  {
    master = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
    g_assert_cmpint (master, >=, 0);
    g_assert_cmpint (grantpt (master), ==, 0);
    g_assert_cmpint (unlockpt (master), ==, 0);
    char name[128];
    g_assert_cmpint (ptsname_r (master, name, sizeof name), ==, 0);
    slave = name;
    g_assert_true (g_unix_set_fd_nonblocking (master, TRUE, NULL));
  }

  ~Pty () { hang_up (); }

  void
  hang_up ()
  {
    if (master >= 0)
      g_close (master, NULL);
    master = -1;
  }

  void
  send (const guint8 *data, gsize len)
  {
    while (len > 0)
      {
        ssize_t n = ::write (master, data, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
          continue;
        g_assert_cmpint (n, >, 0);
        data += n;
        len -= (gsize) n;
      }
  }

  /* The next message the program writes. */
  Message
  receive ()
  {
    Message m;
    gsize have = 0;
    gint64 deadline = g_get_monotonic_time () + ANSWER_TIMEOUT_US;

    while (have < m.size ())
      {
        gint64 left = deadline - g_get_monotonic_time ();
        if (left <= 0)
          g_error ("no message from the program after %zu bytes", (size_t) have);
        struct pollfd pfd = { master, POLLIN, 0 };
        if (poll (&pfd, 1, (int) (left / 1000) + 1) <= 0)
          continue;
        ssize_t n = ::read (master, m.data () + have, m.size () - have);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
          continue;
        if (n <= 0)
          g_error ("line ended while reading: %s", n < 0 ? g_strerror (errno) : "end of file");
        have += (gsize) n;
      }
    return m;
  }
};

struct ProgramRun
{
  GSubprocess *process = NULL;
  char *out_path = NULL;
  char *err_path = NULL;
  std::string out;
  std::string err;
  int status = -1; /* exit status; -1 when ended by a signal */

  ~ProgramRun ()
  {
    g_clear_object (&process);
    g_free (out_path);
    g_free (err_path);
  }
};

static void
program_start (ProgramRun *run, const char *dir, const std::vector<const char *> &args)
{
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDIN_INHERIT);
  g_autoptr(GPtrArray) argv = g_ptr_array_new ();
  g_autoptr(GError) error = NULL;
  static guint serial;

  run->out_path = g_strdup_printf ("%s/out-%u", dir, serial);
  run->err_path = g_strdup_printf ("%s/err-%u", dir, serial++);
  g_subprocess_launcher_set_stdout_file_path (launcher, run->out_path);
  g_subprocess_launcher_set_stderr_file_path (launcher, run->err_path);
  g_subprocess_launcher_unsetenv (launcher, "KPN_NVM_BACKEND_FILE_PATH");
  g_subprocess_launcher_setenv (launcher, "FAKE_EFI_KEYSTORE", "1", TRUE);
  g_subprocess_launcher_setenv (launcher, "G_MESSAGES_DEBUG", "all", TRUE);

  g_ptr_array_add (argv, (gpointer) program_path ());
  for (const char *a : args)
    g_ptr_array_add (argv, (gpointer) a);
  g_ptr_array_add (argv, NULL);

  run->process = g_subprocess_launcher_spawnv (launcher, (const char *const *) argv->pdata, &error);
  g_assert_no_error (error);
}

static gboolean
program_has_exited (ProgramRun *run)
{
  /* GSubprocess reaps the child on GLib's worker thread. */
  return g_subprocess_get_identifier (run->process) == NULL;
}

static void
program_wait (ProgramRun *run)
{
  gint64 deadline = g_get_monotonic_time () + EXIT_TIMEOUT_US;

  while (!program_has_exited (run))
    {
      if (g_get_monotonic_time () > deadline)
        {
          g_subprocess_force_exit (run->process);
          g_subprocess_wait (run->process, NULL, NULL);
          g_error ("the program did not end");
        }
      g_usleep (10000);
    }
  run->status = g_subprocess_get_if_exited (run->process) ? g_subprocess_get_exit_status (run->process) : -1;

  g_autofree char *out = NULL;
  g_autofree char *err = NULL;
  g_assert_true (g_file_get_contents (run->out_path, &out, NULL, NULL));
  g_assert_true (g_file_get_contents (run->err_path, &err, NULL, NULL));
  run->out = out;
  run->err = err;
  g_test_message ("status %d, standard error:\n%s", run->status, err);
}

static void
program_run (ProgramRun *run, const char *dir, const std::vector<const char *> &args)
{
  program_start (run, dir, args);
  program_wait (run);
}

/* The secret must not be shown in any form: as hex in either case, as the
 * hex dump's spaced pairs, or raw. */
static void
assert_secret_hidden (const ProgramRun *run, const guint8 *secret)
{
  for (const std::string *text : { &run->out, &run->err })
    {
      g_autoptr(GString) lower = g_string_new (NULL);
      g_autoptr(GString) upper = g_string_new (NULL);
      g_autoptr(GString) spaced_head = g_string_new (NULL);
      g_autoptr(GString) spaced_tail = g_string_new (NULL);

      for (gsize i = 0; i < KPA_SECRET_SIZE; i++)
        {
          g_string_append_printf (lower, "%02x", secret[i]);
          g_string_append_printf (upper, "%02X", secret[i]);
          g_string_append_printf (i < 8 ? spaced_head : spaced_tail, "%s%02x", (i % 8) ? " " : "", secret[i]);
        }
      for (const GString *form : { lower, upper, spaced_head, spaced_tail })
        if (text->find (form->str) != std::string::npos)
          g_error ("the secret is shown as \"%s\"", form->str);
      g_assert_null (memmem (text->data (), text->size (), secret, KPA_SECRET_SIZE));
    }
}

static gboolean
ends_with_line (const std::string &text, const char *pattern)
{
  gsize end = text.size ();
  if (end == 0 || text[end - 1] != '\n')
    return FALSE;
  gsize start = text.rfind ('\n', end - 2);
  start = start == std::string::npos ? 0 : start + 1;
  std::string last = text.substr (start, end - 1 - start);
  return g_pattern_match_simple (pattern, last.c_str ());
}

static gsize
file_size (const char *path)
{
  GStatBuf st;
  if (g_stat (path, &st) != 0)
    return 0;
  return (gsize) st.st_size;
}

static guint16
crc16_ccitt_false (const guint8 *data, gsize len)
{
  guint16 crc = 0xffff;
  for (gsize i = 0; i < len; i++)
    {
      crc ^= (guint16) (data[i] << 8);
      for (int bit = 0; bit < 8; bit++)
        crc = (crc & 0x8000) ? (guint16) ((crc << 1) ^ 0x1021) : (guint16) (crc << 1);
    }
  return crc;
}

static Message
provisioning_message (guint32 payg_id, const guint8 *secret)
{
  Message m;
  g_assert_true (kpa_uart_package_provisioning_message (m.data (), payg_id, secret));
  return m;
}

static void
reseal_crc (Message &m)
{
  guint16 crc = crc16_ccitt_false (m.data () + 1, 33);
  m[34] = (guint8) (crc & 0xff);
  m[35] = (guint8) (crc >> 8);
}

static guint32
answer_id (const Message &m)
{
  return (guint32) m[2] << 24 | (guint32) m[3] << 16 | (guint32) m[4] << 8 | m[5];
}

struct Fixture
{
  char *dir;
  char *store;
};

static void
fixture_set_up (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  fx->dir = g_dir_make_tmp ("provision-program-XXXXXX", &error);
  g_assert_no_error (error);
  fx->store = g_build_filename (fx->dir, "angaza", NULL);
}

static void
fixture_tear_down (Fixture *fx, gconstpointer)
{
  g_autoptr(GDir) dir = g_dir_open (fx->dir, 0, NULL);
  const char *name;
  while (dir != NULL && (name = g_dir_read_name (dir)) != NULL)
    {
      g_autofree char *path = g_build_filename (fx->dir, name, NULL);
      g_remove (path);
    }
  g_rmdir (fx->dir);
  g_free (fx->store);
  g_free (fx->dir);
}

static std::vector<const char *>
station_args (const Fixture *fx, const Pty &pty)
{
  return { "--tty", pty.slave.c_str (), "--legacy", "--skip-sanity-check", "--nvm-path", fx->store };
}

/* The engine greets the station once it has started. */
static void
expect_greeting (Pty &pty)
{
  Message greeting = pty.receive ();
  g_assert_cmpuint (greeting[0], ==, ANSWER_MARKER);
  g_assert_cmpuint (greeting[1], ==, ANSWER_GREETING);
  g_assert_cmpuint (greeting[6], ==, 3); /* not provisioned */
}

static void
provision_and_expect_success (Fixture *fx, Pty &pty, ProgramRun &run)
{
  Message valid = provisioning_message (TEST_PAYG_ID, test_secret.data ());
  pty.send (valid.data (), valid.size ());

  Message ack = pty.receive ();
  g_assert_cmpuint (ack[0], ==, ANSWER_MARKER);
  g_assert_cmpuint (ack[1], ==, ANSWER_ACK);
  g_assert_cmpuint (answer_id (ack), ==, TEST_PAYG_ID);
  g_assert_cmpuint (ack[6], ==, 0);

  /* The line closes after two quiet seconds; the store is written then. */
  program_wait (&run);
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

  struct Case
  {
    const Message *message;
    guint8 reason;
  };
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
      g_assert_cmpuint (refusal[0], ==, ANSWER_MARKER);
      g_assert_cmpuint (refusal[1], ==, ANSWER_REFUSAL);
      g_assert_cmpuint (refusal[6], ==, 3);
      g_assert_cmpuint (refusal[7], ==, c.reason);
      g_assert_false (program_has_exited (&run));
    }
  /* Longer than the quiet period: a refused message ends nothing. */
  g_usleep (2500 * 1000);
  g_assert_false (program_has_exited (&run));
  g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));

  provision_and_expect_success (fx, pty, run);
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

      program_start (&run, fx->dir, station_args (fx, pty));
      expect_greeting (pty);
      if (after_refusal)
        {
          Message garbage;
          garbage.fill (0);
          pty.send (garbage.data (), garbage.size ());
          g_assert_cmpuint (pty.receive ()[1], ==, ANSWER_REFUSAL);
        }
      pty.hang_up ();

      program_wait (&run);
      g_assert_cmpint (run.status, ==, 2);
      /* A pseudo-terminal reports the hang-up as an end of file or as an
       * I/O error; a USB adapter's removal as an I/O error. */
      g_autofree char *read_error = g_strdup_printf ("%s: Angaza provisioning failed: Failed to read from TTY: *", program_path ());
      g_autofree char *end_of_file = g_strdup_printf ("%s: Angaza provisioning failed: Tried to read 36 bytes from TTY; only read 0", program_path ());
      if (!ends_with_line (run.err, read_error) && !ends_with_line (run.err, end_of_file))
        g_error ("standard error does not end with the link's error");
      g_assert_false (g_file_test (fx->store, G_FILE_TEST_EXISTS));
      g_assert_true (run.err.find ("Angaza provisioning complete") == std::string::npos);
    }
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
  program_run (&relative, fx->dir, { "--simulate-send", PHRASE, "--skip-sanity-check", "--tty", "dev/ttyUSB9" });
  g_assert_cmpint (relative.status, ==, 2);
  g_autofree char *line = g_strdup_printf ("%s: TTY path ‘dev/ttyUSB9’ is not absolute", program_path ());
  if (!ends_with_line (relative.err, line))
    g_error ("standard error does not end with \"%s\"", line);
}

int
main (int argc, char **argv)
{
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

#define ADD(path, fn) g_test_add (path, Fixture, NULL, fixture_set_up, fn, fixture_tear_down)
  ADD ("/provision/program/station/provisions", test_station_provisions);
  ADD ("/provision/program/station/refused-then-provisions", test_station_refused_then_provisions);
  ADD ("/provision/program/station/hang-up", test_station_hang_up);
  ADD ("/provision/program/identity-modes", test_identity_modes);
  ADD ("/provision/program/simulate-send", test_simulate_send);
#undef ADD

  return g_test_run ();
}
