/*
 * Starts the program under test through GSubprocess, with its standard output and error sent to
 * numbered files in the test's directory, a run lock per directory, shared environment settings,
 * the common setup, and the per-run LauncherSetup applied last. program_wait polls until GLib has
 * reaped the child, or kills it at a deadline, then loads both files into the ProgramRun and moves
 * the final result line of standard error into verdict. Further helpers match last lines, build
 * and check the serial messages exchanged over a Pty, and manage the temporary store fixture that
 * station tests use.
 */
#include <config.h>

#include "program-harness.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib/gstdio.h>

#include "../hidden-bytes.h"
#include "run-lock.h"

namespace kpt
{

const char *
program_path (void)
{
  // Must be set; the path is also argv[0] and the prefix expect_program_line puts before its
  // pattern.
  const char *path = g_getenv ("KPA_TEST_PROVISION_PROGRAM");
  g_assert_nonnull (path);
  return path;
}

ProgramRun::~ProgramRun ()
{
  // A run still going, as after a failed assertion, is killed and reaped before its files are
  // removed.
  if (process != nullptr && g_subprocess_get_identifier (process) != nullptr)
    {
      g_subprocess_force_exit (process);
      g_subprocess_wait (process, NULL, NULL);
    }
  g_clear_object (&process);
  if (out_path != nullptr)
    g_remove (out_path);
  if (err_path != nullptr)
    g_remove (err_path);
  g_free (out_path);
  g_free (err_path);
}

// Set by program_set_common_setup and applied to every later launcher before the per-run setup.
static LauncherSetup common_setup;

static char *run_lock_dir;

static void
remove_run_lock (void)
{
  remove_tree (run_lock_dir);
}

/* The run lock of the programs this test process starts in @dir: one per
 * directory, kept in a directory of the process's own, so that two runs in
 * one directory (one test's machine) share it as two runs on one machine
 * do, while tests, or units of one test, that run side by side in
 * directories of their own never refuse each other's runs. */
static char *
run_lock_path (const char *dir)
{
  // The directory is made on first use and removed at process exit.
  if (run_lock_dir == nullptr)
    {
      g_autoptr(GError) error = NULL;
      run_lock_dir = g_dir_make_tmp ("kpa-run-lock-XXXXXX", &error);
      g_assert_no_error (error);
      atexit (remove_run_lock);
    }
  g_autofree char *name = g_compute_checksum_for_string (G_CHECKSUM_SHA256, dir, -1);
  // The checksum is 64 hex digits; cutting at 16 gives <run_lock_dir>/<16 hex digits>.lock, the
  // same name for every run in one dir.
  name[16] = '\0';
  return g_strdup_printf ("%s/%s.lock", run_lock_dir, name);
}

void
program_set_common_setup (const LauncherSetup &setup)
{
  common_setup = setup;
}

GSubprocessLauncher *
program_launcher_new (ProgramRun *run, const char *dir, const LauncherSetup &setup)
{
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_STDIN_INHERIT);
  // Shared by all runs of this process, so two runs in one directory never share output files;
  // both paths take the same number before it is incremented.
  static guint serial;

  run->out_path = g_strdup_printf ("%s/out-%u", dir, serial);
  run->err_path = g_strdup_printf ("%s/err-%u", dir, serial++);
  g_subprocess_launcher_set_stdout_file_path (launcher, run->out_path);
  g_subprocess_launcher_set_stderr_file_path (launcher, run->err_path);
  g_subprocess_launcher_unsetenv (launcher, "KPN_NVM_BACKEND_FILE_PATH");
  // These come before the common and per-run setups, which may override them; Machine::launch
  // unsets FAKE_EFI_KEYSTORE again.
  g_subprocess_launcher_setenv (launcher, "FAKE_EFI_KEYSTORE", "1", TRUE);
  g_subprocess_launcher_setenv (launcher, "G_MESSAGES_DEBUG", "all", TRUE);
  // A lock path already in this process's environment is inherited unchanged by every run.
  if (g_getenv (KPA_RUN_LOCK_PATH_ENV) == nullptr)
    {
      g_autofree char *lock = run_lock_path (dir);
      g_subprocess_launcher_setenv (launcher, KPA_RUN_LOCK_PATH_ENV, lock, TRUE);
    }
  if (common_setup)
    common_setup (launcher);
  if (setup)
    setup (launcher);
  return launcher;
}

void
program_start (ProgramRun *run, const char *dir, const std::vector<const char *> &args, const LauncherSetup &setup)
{
  g_autoptr(GSubprocessLauncher) launcher = program_launcher_new (run, dir, setup);
  g_autoptr(GPtrArray) argv = g_ptr_array_new ();
  g_autoptr(GError) error = NULL;

  // argv only borrows the strings of args; they need to live until the spawn returns.
  g_ptr_array_add (argv, (gpointer) program_path ());
  for (const char *a : args)
    g_ptr_array_add (argv, (gpointer) a);
  g_ptr_array_add (argv, NULL);

  run->process = g_subprocess_launcher_spawnv (launcher, (const char *const *) argv->pdata, &error);
  g_assert_no_error (error);
}

gboolean
program_has_exited (ProgramRun *run)
{
  /* GSubprocess reaps the child on GLib's worker thread. */
  return g_subprocess_get_identifier (run->process) == NULL;
}

GPid
program_pid (ProgramRun *run)
{
  const char *id = g_subprocess_get_identifier (run->process);
  // 0 once the child has been reaped.
  return id != nullptr ? (GPid) g_ascii_strtoll (id, NULL, 10) : 0;
}

/* The program ends every run with a message-level line that says what became
 * of the device ("Result: ...", in the operator's language): the tests of
 * what came before it find standard error as it was without it, and the
 * tests of the line itself find it in @run->verdict. */
static void
take_verdict (ProgramRun *run)
{
  // Matches only a message line that ends standard error; group 2 is its text after the time
  // stamp, and group 0 starts at the newline before it when there is one.
  static const char pattern[] = "(^|\n)kiv-payg-angaza-provision-Message: [0-9:.]+: ([^\n]*)\n$";
  g_autoptr(GRegex) last = g_regex_new (pattern, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, NULL);
  g_autoptr(GMatchInfo) match = NULL;
  run->verdict.clear ();
  if (!g_regex_match (last, run->err.c_str (), G_REGEX_MATCH_DEFAULT, &match))
    return;
  g_autofree char *text = g_match_info_fetch (match, 2);
  int start = 0;
  g_assert_true (g_match_info_fetch_pos (match, 0, &start, NULL));
  // E.g. err "a\n...-Message: 10:00:01.5: Result: done\n" gives verdict "Result: done" and start 1
  // at the newline, so err is cut to "a\n"; a lone line gives start 0 and an empty err.
  run->verdict = text;
  /* The line before keeps its line end. */
  run->err.resize (run->err[start] == '\n' ? (gsize) start + 1 : (gsize) start);
}

void
program_wait (ProgramRun *run)
{
  // EXIT_TIMEOUT_US bounds the whole wait, checked every 5 ms.
  gint64 deadline = g_get_monotonic_time () + EXIT_TIMEOUT_US;

  while (!program_has_exited (run))
    {
      if (g_get_monotonic_time () > deadline)
        {
          // The child is killed and reaped before g_error aborts, so no process outlives the test.
          g_subprocess_force_exit (run->process);
          g_subprocess_wait (run->process, NULL, NULL);
          g_error ("the program did not end");
        }
      g_usleep (5000);
    }
  // -1 marks a child that did not exit normally, as when a signal ended it.
  run->status = g_subprocess_get_if_exited (run->process) ? g_subprocess_get_exit_status (run->process) : -1;

  g_autofree char *out = NULL;
  g_autofree char *err = NULL;
  gsize out_len = 0, err_len = 0;
  g_assert_true (g_file_get_contents (run->out_path, &out, &out_len, NULL));
  g_assert_true (g_file_get_contents (run->err_path, &err, &err_len, NULL));
  run->out.assign (out, out_len);
  run->err.assign (err, err_len);
  take_verdict (run);
  // The logged text is the file as read, verdict line included.
  if (!run->quiet)
    g_test_message ("status %d, standard error:\n%s", run->status, err);
}

void
program_run (ProgramRun *run, const char *dir, const std::vector<const char *> &args, const LauncherSetup &setup)
{
  program_start (run, dir, args, setup);
  program_wait (run);
}

gboolean
ends_with_line (const std::string &text, const char *pattern)
{
  gsize end = text.size ();
  // Text without a final newline has no complete last line and never matches.
  if (end == 0 || text[end - 1] != '\n')
    return FALSE;
  // Searches back from before the final newline; e.g. "x\ny\n" finds the newline at 1, so last is
  // "y"; "y\n" finds none and starts at 0; "\n" gives an empty last line.
  gsize start = end >= 2 ? text.rfind ('\n', end - 2) : std::string::npos;
  start = start == std::string::npos ? 0 : start + 1;
  std::string last = text.substr (start, end - 1 - start);
  // GLib's simple patterns know only '*' and '?'.
  return g_pattern_match_simple (pattern, last.c_str ());
}

void
expect_last_line (const ProgramRun &run, const char *pattern)
{
  if (!ends_with_line (run.err, pattern))
    g_error ("standard error does not end with \"%s\"", pattern);
}

void
expect_program_line (const ProgramRun &run, const char *pattern)
{
  // The pattern has to match the whole line after "<program path>: ".
  g_autofree char *line = g_strdup_printf ("%s: %s", program_path (), pattern);
  expect_last_line (run, line);
}

gboolean
contains (const std::string &text, const char *needle)
{
  return text.find (needle) != std::string::npos;
}

void
assert_bytes_hidden (const std::string &text, const guint8 *bytes, gsize len, const char *what)
{
  // Passes 4 and 12 as the window bounds; assert_bytes_hidden_window passes one size for both.
  assert_bytes_hidden_windows (text, bytes, len, 4, 12, what);
}

void
assert_run_hides (const ProgramRun *run, const guint8 *bytes, gsize len, const char *what)
{
  assert_bytes_hidden (run->out, bytes, len, what);
  assert_bytes_hidden (run->err, bytes, len, what);
}

std::string
read_file (const char *path)
{
  g_autofree char *contents = NULL;
  gsize len = 0;
  g_autoptr(GError) error = NULL;
  if (!g_file_get_contents (path, &contents, &len, &error))
    g_error ("%s", error->message);
  return std::string (contents, len);
}

std::string
read_source (const char *relative)
{
  const char *root = g_getenv ("KPA_TEST_SOURCE_ROOT");
  g_assert_nonnull (root);
  g_autofree char *path = g_build_filename (root, relative, NULL);
  return read_file (path);
}

gsize
file_size (const char *path)
{
  GStatBuf st;
  // A missing file reads as size 0, the same as an empty one.
  if (g_stat (path, &st) != 0)
    return 0;
  return (gsize) st.st_size;
}

void
remove_tree (const char *path)
{
  GStatBuf st;
  // lstat makes a symbolic link count as a file, so it is removed without being followed; a
  // missing path is ignored.
  if (g_lstat (path, &st) != 0)
    return;
  if (S_ISDIR (st.st_mode))
    {
      g_autoptr(GDir) dir = g_dir_open (path, 0, NULL);
      const char *name;
      // Children are removed depth-first, before the directory itself.
      while (dir != NULL && (name = g_dir_read_name (dir)) != NULL)
        {
          g_autofree char *child = g_build_filename (path, name, NULL);
          remove_tree (child);
        }
      g_rmdir (path);
    }
  else
    g_remove (path);
}

static guint16
crc16_ccitt_false (const guint8 *data, gsize len)
{
  // CRC-16/CCITT-FALSE: start 0xFFFF, polynomial 0x1021, most significant bit first, no final XOR;
  // e.g. "123456789" gives 0x29B1.
  guint16 crc = 0xffff;
  for (gsize i = 0; i < len; i++)
    {
      crc ^= (guint16) (data[i] << 8);
      for (int bit = 0; bit < 8; bit++)
        crc = (crc & 0x8000) ? (guint16) ((crc << 1) ^ 0x1021) : (guint16) (crc << 1);
    }
  return crc;
}

Message
provisioning_message (guint32 payg_id, const guint8 *secret)
{
  Message m;
  g_assert_true (kpa_uart_package_provisioning_message (m.data (), payg_id, secret));
  return m;
}

void
reseal_crc (Message &m)
{
  // Covers bytes 1 to 33, skipping byte 0, and stores the CRC low byte first: 0x29B1 puts 0xB1 at
  // 34 and 0x29 at 35.
  guint16 crc = crc16_ccitt_false (m.data () + 1, 33);
  m[34] = (guint8) (crc & 0xff);
  m[35] = (guint8) (crc >> 8);
}

guint32
answer_id (const Message &m)
{
  // Bytes 2 to 5, big-endian; e.g. 00 00 01 02 gives 258.
  return (guint32) m[2] << 24 | (guint32) m[3] << 16 | (guint32) m[4] << 8 | m[5];
}

void
expect_greeting (Pty &pty)
{
  Message greeting = pty.receive ();
  g_assert_cmpuint (greeting[0], ==, ANSWER_MARKER);
  g_assert_cmpuint (greeting[1], ==, ANSWER_GREETING);
  g_assert_cmpuint (greeting[6], ==, 3); /* not provisioned */
}

Message
expect_answer (Pty &pty, guint8 type)
{
  Message m = pty.receive ();
  g_assert_cmpuint (m[0], ==, ANSWER_MARKER);
  g_assert_cmpuint (m[1], ==, type);
  return m;
}

Message
send_provisioning (Pty &pty, guint32 payg_id, const guint8 *secret)
{
  pty.send (provisioning_message (payg_id, secret));
  Message ack = expect_answer (pty, ANSWER_ACK);
  // The acknowledgement must echo the sent ID.
  g_assert_cmpuint (answer_id (ack), ==, payg_id);
  return ack;
}

Message
receive_past_refusals (Pty &pty, gsize *refusals)
{
  for (;;)
    {
      Message m = pty.receive ();
      g_assert_cmpuint (m[0], ==, ANSWER_MARKER);
      // Refusals are counted and skipped; any other answer type fails the test.
      if (m[1] == ANSWER_ACK)
        return m;
      g_assert_cmpuint (m[1], ==, ANSWER_REFUSAL);
      (*refusals)++;
    }
}

void
expect_provisioned (ProgramRun *run, const StoreFixture *fx, const guint8 *secret)
{
  program_wait (run);
  g_assert_cmpint (run->status, ==, 0);
  g_assert_cmpuint (file_size (fx->store), ==, 272);
  g_assert_true (contains (run->err, "Angaza provisioning complete"));
  assert_run_hides (run, secret, KPA_SECRET_SIZE, "secret");
}

void
expect_link_error (const ProgramRun &run, const char *bytes_read)
{
  g_autofree char *read_error =
      g_strdup_printf ("%s: Angaza provisioning failed: Failed to read from TTY: *", program_path ());
  g_autofree char *short_read =
      g_strdup_printf ("%s: Angaza provisioning failed: Tried to read 36 bytes from TTY; only read %s", program_path (),
                       bytes_read);
  // bytes_read goes into the glob as it stands, so a caller may pass "*" to accept any count.
  if (!ends_with_line (run.err, read_error) && !ends_with_line (run.err, short_read))
    g_error ("standard error does not end with the link's error");
}

void
store_fixture_set_up (StoreFixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  // Each test gets a fresh directory holding its store file path.
  fx->dir = g_dir_make_tmp ("kpa-program-XXXXXX", &error);
  g_assert_no_error (error);
  fx->store = g_build_filename (fx->dir, "angaza", NULL);
}

void
store_fixture_tear_down (StoreFixture *fx, gconstpointer)
{
  // remove_tree runs first, while fx->dir still holds the path.
  remove_tree (fx->dir);
  g_clear_pointer (&fx->store, g_free);
  g_clear_pointer (&fx->dir, g_free);
}

void
add_store_test (const char *path, void (*test) (StoreFixture *fx, gconstpointer))
{
  g_test_add (path, StoreFixture, NULL, store_fixture_set_up, test, store_fixture_tear_down);
}

std::vector<const char *>
station_args (const StoreFixture *fx, const Pty &pty, const char *report)
{
  // The pointers borrow pty.slave and fx->store, which must outlive the spawn.
  std::vector<const char *> args = { "--tty", pty.slave.c_str (), "--legacy", "--skip-sanity-check" };
  args.insert (args.end (), { "--nvm-path", fx->store });
  if (report != nullptr)
    args.insert (args.end (), { "--report", report });
  return args;
}

void
station_start (ProgramRun *run, const StoreFixture *fx, Pty &pty, const char *report, const LauncherSetup &setup)
{
  program_start (run, fx->dir, station_args (fx, pty, report), setup);
  // The greeting is consumed here, so the caller's next receive gets the answer to its own
  // message.
  expect_greeting (pty);
}

void
assert_bytes_hidden_window (const std::string &text, const guint8 *bytes, gsize len, gsize window,
                            const char *what)
{
  assert_bytes_hidden_windows (text, bytes, len, window, window, what);
}

} // namespace kpt
