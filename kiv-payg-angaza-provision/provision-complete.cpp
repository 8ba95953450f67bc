/* The completion steps after the device is provisioned: removal of the old
 * firmware capsule, Secure Boot key enrollment through the enrollment
 * script, and the platform key check. */
#include <config.h>

#include "provision-complete.h"
#include "provision-complete-private.h"

#include <cerrno>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>

#include "error.h"
#include "guard.h"
#include "interrupt.h"
#include "journal.h"
#include "paths.h"
#include "payg.h"
#include "platform-checks.h"
#include "run-facts.h"

static const char *
bios_capsule_path (void)
{
  return kpg_path_get (KPG_PATH_KIND_BIOS_CAPSULE);
}

static const char *
enroll_script_path (void)
{
  return kpg_path_get (KPG_PATH_KIND_ENROLLMENT_SCRIPT);
}

char *
kpa_provision_build_enroll_command (guint32 payg_id)
{
  /* The script takes an optional first argument that this program never
   * gives: the empty field leaves two blanks after the path. */
  return g_strdup_printf ("%s %s -i angaza:%u -e", enroll_script_path (), "", payg_id);
}

/* The script's output.  It writes into a memory file rather than a pipe: a
 * script must never get SIGPIPE, or block on a full pipe, halfway through
 * enrolling keys because this program ended meanwhile.  While it runs the
 * program reads what it added, a line at a time, to the console and the
 * journal. */
typedef struct
{
  GMainLoop *loop;
  int status; /* the wait status; -1 until the script ends */
  int output_fd;
  off_t read_to;
  std::string partial; /* the start of a line not ended yet */
} ScriptWait;

static void
relay_lines (ScriptWait *wait, gboolean at_end)
{
  char buffer[4096];
  ssize_t n;

  while ((n = pread (wait->output_fd, buffer, sizeof buffer, wait->read_to)) > 0)
    {
      wait->read_to += n;
      wait->partial.append (buffer, n);
    }
  gsize start = 0;
  for (gsize end; (end = wait->partial.find ('\n', start)) != std::string::npos; start = end + 1)
    kpa_journal_send_script_line (wait->partial.substr (start, end - start).c_str ());
  wait->partial.erase (0, start);
  if (at_end && !wait->partial.empty ())
    {
      kpa_journal_send_script_line (wait->partial.c_str ());
      wait->partial.clear ();
    }
}

static gboolean
relay_output_cb (gpointer user_data)
{
  relay_lines (static_cast<ScriptWait *> (user_data), FALSE);
  return G_SOURCE_CONTINUE;
}

static void
enroll_script_exited_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  auto *wait = static_cast<ScriptWait *> (user_data);

  /* The status itself says how the script ended; the wait cannot fail
   * without a cancellable. */
  g_subprocess_wait_finish (G_SUBPROCESS (source), result, nullptr);
  wait->status = g_subprocess_get_status (G_SUBPROCESS (source));
  g_main_loop_quit (wait->loop);
}

/* Between fork and exec: async-signal-safe calls only. */
static void
enroll_script_child_setup (gpointer)
{
  setpgid (0, 0);
}

/* How the script ended, in words, for the warning line. */
static void
log_script_end (int status)
{
  if (WIFEXITED (status) && WEXITSTATUS (status) == 0)
    return;
  if (WIFEXITED (status))
    kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING, "The enrollment script exited with status %d",
             WEXITSTATUS (status));
  else if (WIFSIGNALED (status))
    kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING, "The enrollment script was ended by signal %d (%s)",
             WTERMSIG (status), g_strsignal (WTERMSIG (status)));
}

/* A platform key enrolled halfway is the worst state a laptop can leave the
 * line in, so the script runs to its end whatever this program receives:
 * - in a process group of its own, so that a console's Ctrl-C (sent to the
 *   terminal's foreground group) reaches this program only, which lets the
 *   step end; a second signal ends this program but not the script;
 * - with /dev/null as its standard input: a background group that reads
 *   the terminal is stopped (SIGTTIN) and the step would never end, and the
 *   script must never wait for the operator anyway; its standard output and
 *   error go to a memory file that outlives this program (above), relayed
 *   to the console and the journal as they come;
 * - waited for on the main loop without a cancellable, so that a signal is
 *   noted meanwhile (interrupt.h) and a second one still ends the program at
 *   once. */
static gboolean
enroll_secure_boot_keys (guint32 payg_id)
{
  g_autofree char *command = kpa_provision_build_enroll_command (payg_id);
  const char *argv[] = { "/bin/sh", "-c", command, nullptr };
  g_autoptr(GError) error = nullptr;

  KPG_DEBUG ("running %s", command);
  /* Without a memory file (a system-call filter may refuse it) the script
   * writes where the program does, as it always may. */
  int output_fd = memfd_create ("kiv-payg-keygen-output", MFD_CLOEXEC);
  int script_fd = output_fd >= 0 ? dup (output_fd) : -1;
  if (script_fd < 0)
    {
      KPG_DEBUG ("no memory file for the script's output: %s", g_strerror (errno));
      if (output_fd >= 0)
        kpg_close_keep_errno (output_fd);
      output_fd = -1;
    }
  g_autoptr(GSubprocessLauncher) launcher =
      g_subprocess_launcher_new (output_fd >= 0 ? G_SUBPROCESS_FLAGS_STDERR_MERGE : G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_child_setup (launcher, enroll_script_child_setup, nullptr, nullptr);
  if (script_fd >= 0)
    g_subprocess_launcher_take_stdout_fd (launcher, script_fd);
  g_autoptr(GSubprocess) script = g_subprocess_launcher_spawnv (launcher, argv, &error);
  if (script == nullptr)
    {
      kpa_log_error (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING, error, "The enrollment script could not be started: %s");
      if (output_fd >= 0)
        kpg_close_keep_errno (output_fd);
      return FALSE;
    }

  g_autoptr(GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  ScriptWait wait = { loop, -1, output_fd, 0, {} };
  g_subprocess_wait_async (script, nullptr, enroll_script_exited_cb, &wait);
  guint relay = output_fd >= 0 ? g_timeout_add (200, relay_output_cb, &wait) : 0;
  g_main_loop_run (loop);
  if (output_fd >= 0)
    {
      g_source_remove (relay);
      relay_lines (&wait, TRUE);
      kpg_close_keep_errno (output_fd);
    }

  kpa_run_facts_set_enrollment_status (wait.status);
  log_script_end (wait.status);
  return WIFEXITED (wait.status) && WEXITSTATUS (wait.status) == 0;
}

/* A completion step that failed: its critical line ends the program. */
static gboolean
step_failed (KpaReportStep step, const char *message, GError **error)
{
  kpa_run_facts_step (step, KPA_REPORT_FAILED);
  kpa_run_facts_set_error_text (message);
  /* What the failure leaves the laptop with, for the closing line. */
  kpa_run_facts_set_platform_key (kpa_platform_key_get_state ());
  kpa_log_text (KPA_OUTCOME_STEP_FAILED, G_LOG_LEVEL_CRITICAL, message);
  g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, message);
  return FALSE;
}

/* Between steps: once the operator's signal has been noted, no further step
 * starts. */
static gboolean
interrupted (GCancellable *cancellable, GError **error)
{
  if (!g_cancellable_is_cancelled (cancellable))
    return FALSE;
  kpa_provision_set_interrupted (error, TRUE);
  return TRUE;
}

gboolean
kpa_provision_complete (const KpaRunInputs *inputs, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (inputs != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (inputs->cancellable == NULL || G_IS_CANCELLABLE (inputs->cancellable), FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  GCancellable *cancellable = inputs->cancellable;
  kpa_run_facts_reach (KPA_RUN_STEP_COMPLETION);

  /* A signal lets the step under way end, and no further step starts. */
  if (!inputs->legacy)
    {
      if (interrupted (cancellable, error))
        return FALSE;
      kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Cleaning up previous BIOS data...");
      if (g_unlink (bios_capsule_path ()) != 0 && errno != ENOENT)
        {
          int errsv = errno;
          KPG_DEBUG ("%s: %s", bios_capsule_path (), g_strerror (errsv));
          return step_failed (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, N_("Unable to delete /boot/BIOS.cap"), error);
        }
      kpa_run_facts_step (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, KPA_REPORT_PASSED);
      kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Cleanup complete...");

      if (interrupted (cancellable, error))
        return FALSE;
      if (!enroll_secure_boot_keys (payg_diag_get_payg_identity_le ()))
        return step_failed (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS,
                            N_("Unable to create and enroll secure boot keys"), error);
      kpa_run_facts_step (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS, KPA_REPORT_PASSED);
    }
  else
    {
      kpa_run_facts_step (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, KPA_REPORT_SKIPPED);
      kpa_run_facts_step (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS, KPA_REPORT_SKIPPED);
    }

  if (interrupted (cancellable, error))
    return FALSE;
  if (inputs->skip_sanity_check)
    kpa_run_facts_step (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, KPA_REPORT_SKIPPED);
  else if (kpa_platform_key_get_state () != KPA_PLATFORM_KEY_ENROLLED)
    return step_failed (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, N_("Failed due to secure boot key problem"), error);
  else
    kpa_run_facts_step (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, KPA_REPORT_PASSED);

  return TRUE;
}
