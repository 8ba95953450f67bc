/* The completion steps after the device is provisioned: removal of the old
 * firmware capsule, Secure Boot key enrollment through the enrollment
 * script, and the platform key check. */
#include <config.h>

#include "provision-complete.h"
#include "provision-complete-private.h"

#include <cerrno>
#include <unistd.h>

#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>

#include "guard.h"
#include "interrupt.h"
#include "journal.h"
#include "paths.h"
#include "payg.h"
#include "platform-checks.h"
#include "run-report.h"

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

typedef struct
{
  GMainLoop *loop;
  gboolean ok;
  GError *error;
} ScriptWait;

static void
enroll_script_exited_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  auto *wait = static_cast<ScriptWait *> (user_data);

  wait->ok = g_subprocess_wait_check_finish (G_SUBPROCESS (source), result, &wait->error);
  g_main_loop_quit (wait->loop);
}

/* Between fork and exec: async-signal-safe calls only. */
static void
enroll_script_child_setup (gpointer)
{
  setpgid (0, 0);
}

/* A platform key enrolled halfway is the worst state a laptop can leave the
 * line in, so the script runs to its end whatever this program receives:
 * - in a process group of its own, so that a console's Ctrl-C (sent to the
 *   terminal's foreground group) reaches this program only, which lets the
 *   step end; a second signal ends this program but not the script;
 * - with /dev/null as its standard input: a background group that reads
 *   the terminal is stopped (SIGTTIN) and the step would never end, and the
 *   script must never wait for the operator anyway; its output goes where
 *   the program's goes;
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
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_set_child_setup (launcher, enroll_script_child_setup, nullptr, nullptr);
  g_autoptr(GSubprocess) script = g_subprocess_launcher_spawnv (launcher, argv, &error);
  if (script == nullptr)
    {
      KPG_DEBUG ("%s", error->message);
      return FALSE;
    }

  g_autoptr(GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  ScriptWait wait = { loop, FALSE, nullptr };
  g_subprocess_wait_check_async (script, nullptr, enroll_script_exited_cb, &wait);
  g_main_loop_run (loop);

  if (!wait.ok)
    {
      KPG_DEBUG ("%s", wait.error->message);
      g_error_free (wait.error);
      return FALSE;
    }
  return TRUE;
}

/* A completion step that failed: its critical line ends the program. */
static gboolean
step_failed (KpaReportStep step, const char *message, GError **error)
{
  kpa_log_text (KPA_OUTCOME_STEP_FAILED, G_LOG_LEVEL_CRITICAL, message);
  kpa_run_report_step (step, KPA_REPORT_FAILED);
  kpa_run_report_set_error (message);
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
  g_set_error (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED,
               "Interrupted by %s after the device was provisioned", kpa_interrupt_get_signal_name ());
  return TRUE;
}

gboolean
kpa_provision_complete (const KpaRunInputs *inputs, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (inputs != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (inputs->cancellable == NULL || G_IS_CANCELLABLE (inputs->cancellable), FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  GCancellable *cancellable = inputs->cancellable;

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
      kpa_run_report_step (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, KPA_REPORT_PASSED);
      kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Cleanup complete...");

      if (interrupted (cancellable, error))
        return FALSE;
      if (!enroll_secure_boot_keys (payg_diag_get_payg_identity_le ()))
        return step_failed (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS,
                            N_("Unable to create and enroll secure boot keys"), error);
      kpa_run_report_step (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS, KPA_REPORT_PASSED);
    }
  else
    {
      kpa_run_report_step (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, KPA_REPORT_SKIPPED);
      kpa_run_report_step (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS, KPA_REPORT_SKIPPED);
    }

  if (interrupted (cancellable, error))
    return FALSE;
  if (inputs->skip_sanity_check)
    kpa_run_report_step (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, KPA_REPORT_SKIPPED);
  else if (kpa_platform_key_get_state () != KPA_PLATFORM_KEY_ENROLLED)
    return step_failed (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, N_("Failed due to secure boot key problem"), error);
  else
    kpa_run_report_step (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, KPA_REPORT_PASSED);

  return TRUE;
}
