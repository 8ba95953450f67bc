/* Driving the real program from a test: a pseudo-terminal on which the test
 * plays the provisioning station, the program as a subprocess whose output is
 * collected, the station's messages, and the scan of everything the program
 * printed for bytes it must never show. */
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "cmdline.h"
#include "pty.h"
#include "uart-message.h"

namespace kpt
{

/* Engine answers (payg-engine/README.md). */
constexpr guint8 ANSWER_MARKER = '!';
constexpr guint8 ANSWER_GREETING = 0x10;
constexpr guint8 ANSWER_ACK = 0x11;
constexpr guint8 ANSWER_REFUSAL = 0x12;

/* A wide window: the program closes the line two seconds after the
 * station's last message. */
constexpr gint64 EXIT_TIMEOUT_US = 30 * G_USEC_PER_SEC;

/* The program under test, from KPA_TEST_PROVISION_PROGRAM. */
const char *program_path (void);

/* Adjusts the launcher before the program starts: environment, child set-up. */
using LauncherSetup = std::function<void (GSubprocessLauncher *)>;

struct ProgramRun
{
  GSubprocess *process = nullptr;
  char *out_path = nullptr;
  char *err_path = nullptr;
  std::string out;
  std::string err;     /* without the closing line */
  std::string verdict; /* the program's closing line, its text only; empty: none */
  int status = -1;     /* exit status; -1 when ended by a signal */
  bool quiet = false; /* no test message with the standard error */

  ProgramRun () = default;
  ~ProgramRun ();
  ProgramRun (const ProgramRun &) = delete;
  ProgramRun &operator= (const ProgramRun &) = delete;
};

/* Starts the program with @args, standard output and error into files in
 * @dir.  The environment is the test's, with KPN_NVM_BACKEND_FILE_PATH unset,
 * G_MESSAGES_DEBUG=all, a run lock (KPA_RUN_LOCK_PATH, unless the test's
 * environment names one) that the runs in @dir share and no other run
 * does, and, unless @setup says otherwise, FAKE_EFI_KEYSTORE set. */
void program_start (ProgramRun *run, const char *dir, const std::vector<const char *> &args,
                    const LauncherSetup &setup = nullptr);
/* The launcher program_start() starts with: @run's output files in @dir, the
 * environment above, the common and the run's own @setup applied. */
GSubprocessLauncher *program_launcher_new (ProgramRun *run, const char *dir, const LauncherSetup &setup = nullptr);
/* Applied, before a run's own @setup, to every program started from now on;
 * nullptr: none. */
void program_set_common_setup (const LauncherSetup &setup);
gboolean program_has_exited (ProgramRun *run);
/* Waits up to EXIT_TIMEOUT_US, then reads the output. */
void program_wait (ProgramRun *run);
void program_run (ProgramRun *run, const char *dir, const std::vector<const char *> &args,
                  const LauncherSetup &setup = nullptr);
/* Process id of a running program, 0 once it has ended. */
GPid program_pid (ProgramRun *run);

/* TRUE when the last line of @text matches the glob @pattern. */
gboolean ends_with_line (const std::string &text, const char *pattern);
/* Fails the test unless the last line of @run's standard error (before the
 * closing line) matches the glob @pattern. */
void expect_last_line (const ProgramRun &run, const char *pattern);
/* The same for the program's own line, "<program>: @pattern". */
void expect_program_line (const ProgramRun &run, const char *pattern);
gboolean contains (const std::string &text, const char *needle);

/* Fails the test when @text shows @bytes in any form: hexadecimal in either
 * case (also spread over a hex dump's spaced pairs and line breaks, found by
 * any four consecutive bytes), or raw (any twelve consecutive bytes). */
void assert_bytes_hidden (const std::string &text, const guint8 *bytes, gsize len, const char *what);
void assert_run_hides (const ProgramRun *run, const guint8 *bytes, gsize len, const char *what);

gsize file_size (const char *path);
/* The content of @path; the test fails when it cannot be read. */
std::string read_file (const char *path);
/* A file of the source tree, by its path below KPA_TEST_SOURCE_ROOT. */
std::string read_source (const char *relative);
/* Removes @path and everything below it. */
void remove_tree (const char *path);

/* A GTest fixture: a temporary directory and a store file path inside it
 * (not created), removed with everything in it at tear-down. */
struct StoreFixture
{
  char *dir;
  char *store;
};
void store_fixture_set_up (StoreFixture *fx, gconstpointer);
void store_fixture_tear_down (StoreFixture *fx, gconstpointer);
/* Adds the GTest case @path, run with a StoreFixture. */
void add_store_test (const char *path, void (*test) (StoreFixture *fx, gconstpointer));

/* Station provisioning on the pty's device side into the fixture's store;
 * with @report, the run report written there. */
std::vector<const char *> station_args (const StoreFixture *fx, const Pty &pty, const char *report = nullptr);
/* Starts the program with station_args() in the fixture's directory and
 * receives the engine's greeting of a device that is not provisioned. */
void station_start (ProgramRun *run, const StoreFixture *fx, Pty &pty, const char *report = nullptr,
                    const LauncherSetup &setup = nullptr);

Message provisioning_message (guint32 payg_id, const guint8 *secret);
/* Recomputes the CRC of a message that was changed on purpose. */
void reseal_crc (Message &m);
guint32 answer_id (const Message &m);
/* Receives the engine's greeting of a device that is not provisioned. */
void expect_greeting (Pty &pty);
/* Receives the engine's next answer, which must be of @type. */
Message expect_answer (Pty &pty, guint8 type);
/* Sends the provisioning message for @payg_id and @secret and receives its
 * acknowledgement, which must name @payg_id. */
Message send_provisioning (Pty &pty, guint32 payg_id, const guint8 *secret);
/* Receives answers up to the first acknowledgement, which it returns; every
 * answer before it must be a refusal, counted into @refusals. */
Message receive_past_refusals (Pty &pty, gsize *refusals);
/* Waits for @run to end and fails the test unless it provisioned the
 * device: status 0, the store written into the fixture's, the line that says
 * so, and nothing of @secret (KPA_SECRET_SIZE bytes) shown. */
void expect_provisioned (ProgramRun *run, const StoreFixture *fx, const guint8 *secret);
/* Fails the test unless the standard error of @run ends with the program's
 * failure on the line's end: an I/O error, or a short read of the number of
 * bytes @bytes_read (a glob) says. */
void expect_link_error (const ProgramRun &run, const char *bytes_read);

/* Fails the test when @text shows any @window consecutive bytes of @bytes,
 * in hexadecimal of either case (spaced or not) or raw. */
void assert_bytes_hidden_window (const std::string &text, const guint8 *bytes, gsize len, gsize window,
                                 const char *what);

} // namespace kpt
