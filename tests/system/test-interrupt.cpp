/* Ctrl-C on the console: the real program started in a session of its own
 * with a pseudo-terminal as its controlling terminal, and 0x03 written to
 * the terminal's master side, so that the terminal signals its whole
 * foreground process group, as an operator's keyboard does.  During the key
 * enrollment the step ends (the script runs to its end) before the
 * interruption line; before the station's answer nothing is provisioned;
 * after the commit the completion steps never start. */
#include <config.h>

#include <array>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "efi.h"
#include "machine.h"
#include "program-harness.h"

using namespace kpt;

#define PK_NAME "PK-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID

static const std::array<guint8, KPA_SECRET_SIZE> test_secret = {
  0x5e, 0xc7, 0x01, 0x9a, 0x3b, 0x44, 0xd2, 0x6f, 0x80, 0x17, 0xe9, 0x2c, 0xb5, 0x38, 0x71, 0x0d,
};
static constexpr guint32 TEST_PAYG_ID = 305419896;
static constexpr guint8 CTRL_C = 0x03;

using Fixture = StoreFixture;

/* The console's device side, opened for the program's standard input: the
 * line discipline turns ^C into SIGINT for the foreground group. */
static int
open_console (const Pty &console)
{
  int fd = open (console.slave.c_str (), O_RDWR | O_NOCTTY | O_CLOEXEC);
  g_assert_cmpint (fd, >=, 0);
  struct termios tio;
  g_assert_cmpint (tcgetattr (fd, &tio), ==, 0);
  tio.c_lflag |= ISIG;
  tio.c_cc[VINTR] = CTRL_C;
  g_assert_cmpint (tcsetattr (fd, TCSANOW, &tio), ==, 0);
  return fd;
}

/* Starts the program with @args in a new session whose controlling terminal
 * is @console (setsid(1) makes the session and takes its standard input as
 * the terminal, then runs the program in its own process), on @machine when
 * one is given.  The machine's child set-up takes the launcher's one slot;
 * its fake clock drops out of the environment of the first program it is
 * preloaded into (setsid here), so env(1) hands it on. */
static void
start_on_console (ProgramRun *run, const char *dir, const Pty &console, const std::vector<const char *> &args,
                  Machine *machine = nullptr)
{
  int fd = open_console (console);
  g_autoptr(GSubprocessLauncher) launcher = program_launcher_new (run, dir, [&] (GSubprocessLauncher *l) {
    if (machine != nullptr)
      machine->launch (l);
    g_subprocess_launcher_set_flags (l, G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_take_stdin_fd (l, fd);
  });
  g_autoptr(GPtrArray) argv = g_ptr_array_new ();
  g_ptr_array_add (argv, (gpointer) "setsid");
  g_ptr_array_add (argv, (gpointer) "--ctty");
  g_autofree char *preload = NULL;
  if (machine != nullptr)
    {
      preload = g_strdup_printf ("LD_PRELOAD=%s", g_getenv ("KPA_TEST_FAKE_RTC"));
      g_ptr_array_add (argv, (gpointer) "env");
      g_ptr_array_add (argv, preload);
    }
  g_ptr_array_add (argv, (gpointer) program_path ());
  for (const char *a : args)
    g_ptr_array_add (argv, (gpointer) a);
  g_ptr_array_add (argv, NULL);

  g_autoptr(GError) error = NULL;
  run->process = g_subprocess_launcher_spawnv (launcher, (const char *const *) argv->pdata, &error);
  g_assert_no_error (error);
}

static void
press_ctrl_c (Pty &console)
{
  console.send (&CTRL_C, 1);
}

/* Bounded waits for what the program or its script leave behind. */
static void
wait_for_file (const std::string &path)
{
  gint64 deadline = g_get_monotonic_time () + EXIT_TIMEOUT_US;
  while (!g_file_test (path.c_str (), G_FILE_TEST_EXISTS))
    {
      if (g_get_monotonic_time () > deadline)
        g_error ("%s never appeared", path.c_str ());
      g_usleep (10000);
    }
}

static void
wait_for_output (const ProgramRun &run, const char *needle)
{
  gint64 deadline = g_get_monotonic_time () + EXIT_TIMEOUT_US;
  for (;;)
    {
      g_autofree char *err = NULL;
      if (g_file_get_contents (run.err_path, &err, NULL, NULL) && strstr (err, needle) != NULL)
        return;
      if (g_get_monotonic_time () > deadline)
        g_error ("the program never wrote \"%s\"", needle);
      g_usleep (10000);
    }
}

/* A stand-in enrollment script that notes its start, then waits for the
 * test's word before it enrolls a platform key and notes its end. */
struct SlowKeygen
{
  std::string started, go, ended;

  explicit SlowKeygen (Machine &m)
      : started (m.root + "/keygen-started"), go (m.root + "/keygen-go"), ended (m.root + "/keygen-ended")
  {
    g_autofree char *text = g_strdup_printf ("#!/bin/sh\n"
                                             ": > '%s'\n"
                                             "while [ ! -e '%s' ]; do sleep 0.05; done\n"
                                             "printf '\\007\\000\\000\\000PK-data' > /sys/firmware/efi/efivars/%s\n"
                                             "echo ended > '%s'\n",
                                             started.c_str (), go.c_str (), PK_NAME, ended.c_str ());
    m.script_text = text;
  }

  void let_finish (void) { g_assert_true (g_file_set_contents (go.c_str (), "", 0, NULL)); }
};

/* ^C while the script enrolls the keys: it reaches the program only, the
 * script runs to its end, and the program then stops before the platform
 * key check with the interruption line. */
static void
test_ctrl_c_during_enrollment (void)
{
  if (skip_without_machines ())
    return;

  Machine m;
  SlowKeygen keygen (m);
  Pty console;
  ProgramRun run;

  start_on_console (&run, m.root.c_str (), console, { "--simulate", KPA_CONFIRMATION_PHRASE }, &m);
  wait_for_file (keygen.started);
  press_ctrl_c (console);
  wait_for_output (run, "SIGINT received: stopping");
  keygen.let_finish ();
  program_wait (&run);

  g_assert_true (g_file_test (keygen.ended.c_str (), G_FILE_TEST_EXISTS));
  g_assert_true (m.has_variable (PK_NAME));
  g_assert_false (contains (run.err, "Unable to create and enroll secure boot keys"));
  g_assert_cmpint (run.status, ==, 2);
  expect_program_line (run, "Interrupted by SIGINT after the device was provisioned; run again with --finish to "
                            "complete it");
}

/* A second ^C ends the program at once; the script, which the terminal does
 * not signal, still runs to its end on its own. */
static void
test_second_ctrl_c_during_enrollment (void)
{
  if (skip_without_machines ())
    return;

  Machine m;
  SlowKeygen keygen (m);
  Pty console;
  ProgramRun run;

  start_on_console (&run, m.root.c_str (), console, { "--simulate", KPA_CONFIRMATION_PHRASE }, &m);
  wait_for_file (keygen.started);
  press_ctrl_c (console);
  wait_for_output (run, "SIGINT received: stopping");
  press_ctrl_c (console);
  program_wait (&run);
  g_assert_true (g_subprocess_get_if_signaled (run.process));
  g_assert_cmpint (g_subprocess_get_term_sig (run.process), ==, SIGINT);

  keygen.let_finish ();
  wait_for_file (keygen.ended);
  g_assert_true (m.has_variable (PK_NAME));
}

/* ^C in station mode: before the station's answer nothing is provisioned;
 * after it (the store committed, the line in its quiet period) the device
 * is provisioned and the completion steps are left to --finish. */
static void
test_ctrl_c_station (Fixture *fx, gconstpointer)
{
  for (bool after_answer : { false, true })
    {
      g_test_message ("^C %s the answer", after_answer ? "after" : "before");
      g_remove (fx->store);
      Pty console;
      Pty line;
      ProgramRun run;

      /* Without --legacy the completion steps would start the enrollment
       * script, which does not exist here. */
      std::vector<const char *> args = { "--tty", line.slave.c_str (), "--skip-sanity-check", "--nvm-path", fx->store };
      start_on_console (&run, fx->dir, console, args);
      expect_greeting (line);
      if (after_answer)
        send_provisioning (line, TEST_PAYG_ID, test_secret.data ());
      press_ctrl_c (console);
      program_wait (&run);

      g_assert_cmpint (run.status, ==, 2);
      expect_program_line (run, after_answer ? "Interrupted by SIGINT after the device was provisioned; run again "
                                               "with --finish to complete it"
                                             : "Angaza provisioning failed: Interrupted by SIGINT; nothing was "
                                               "provisioned");
      g_assert_cmpuint (file_size (fx->store), ==, after_answer ? 272 : 0);
      g_assert_false (contains (run.err, "Cleaning up previous BIOS data..."));
      assert_run_hides (&run, test_secret.data (), test_secret.size (), "secret");
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/system/interrupt/ctrl-c-during-enrollment", test_ctrl_c_during_enrollment);
  g_test_add_func ("/system/interrupt/second-ctrl-c-during-enrollment", test_second_ctrl_c_during_enrollment);
  add_store_test ("/system/interrupt/ctrl-c-station", test_ctrl_c_station);

  return g_test_run ();
}
