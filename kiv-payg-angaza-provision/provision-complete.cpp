/* The completion steps after the device is provisioned: removal of the old
 * firmware capsule, Secure Boot key enrollment through the enrollment
 * script, and the platform key check. */
#include <config.h>

#include "provision-complete.h"
#include "provision-complete-private.h"

#include <cerrno>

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
  int wait_status;
} ScriptWait;

static void
enroll_script_exited_cb (GPid pid, int wait_status, gpointer user_data)
{
  auto *wait = static_cast<ScriptWait *> (user_data);

  g_spawn_close_pid (pid);
  wait->wait_status = wait_status;
  g_main_loop_quit (wait->loop);
}

/* The script runs to its end while the main loop turns, so that a signal to
 * this program is noted meanwhile (interrupt.h) and a second one still ends
 * it at once. */
static gboolean
enroll_secure_boot_keys (guint32 payg_id)
{
  g_autofree char *command = kpa_provision_build_enroll_command (payg_id);
  const char *argv[] = { "/bin/sh", "-c", command, nullptr };
  g_autoptr(GError) error = nullptr;
  GPid pid = 0;

  KPG_DEBUG ("running %s", command);
  /* The script's own output goes where the program's goes. */
  if (!g_spawn_async (nullptr, const_cast<char **> (argv), nullptr,
                      (GSpawnFlags) (G_SPAWN_CHILD_INHERITS_STDIN | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                      &error))
    {
      KPG_DEBUG ("%s", error->message);
      return FALSE;
    }

  g_autoptr(GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  ScriptWait wait = { loop, 0 };
  g_child_watch_add (pid, enroll_script_exited_cb, &wait);
  g_main_loop_run (loop);

  if (!g_spawn_check_wait_status (wait.wait_status, &error))
    {
      KPG_DEBUG ("%s", error->message);
      return FALSE;
    }
  return TRUE;
}

/* A completion step that failed: its critical line ends the program. */
static gboolean
step_failed (KpaReportStep step, const char *message)
{
  kpa_log_text (KPA_OUTCOME_STEP_FAILED, G_LOG_LEVEL_CRITICAL, message);
  kpa_run_report_step (step, KPA_REPORT_FAILED);
  kpa_run_report_set_error (message);
  return FALSE;
}

gboolean
kpa_provision_complete (const KpaRunInputs *inputs)
{
  KPG_RETURN_VAL_IF_FAIL (inputs != NULL, FALSE);

  /* A signal lets the step under way end, and no further step starts. */
  if (!inputs->legacy)
    {
      if (kpa_interrupt_check ())
        return FALSE;
      kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Cleaning up previous BIOS data...");
      if (g_unlink (bios_capsule_path ()) != 0 && errno != ENOENT)
        {
          int errsv = errno;
          KPG_DEBUG ("%s: %s", bios_capsule_path (), g_strerror (errsv));
          return step_failed (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, N_("Unable to delete /boot/BIOS.cap"));
        }
      kpa_run_report_step (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, KPA_REPORT_PASSED);
      kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Cleanup complete...");

      if (kpa_interrupt_check ())
        return FALSE;
      if (!enroll_secure_boot_keys (payg_diag_get_payg_identity_le ()))
        return step_failed (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS,
                            N_("Unable to create and enroll secure boot keys"));
      kpa_run_report_step (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS, KPA_REPORT_PASSED);
    }
  else
    {
      kpa_run_report_step (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, KPA_REPORT_SKIPPED);
      kpa_run_report_step (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS, KPA_REPORT_SKIPPED);
    }

  if (kpa_interrupt_check ())
    return FALSE;
  if (inputs->skip_sanity_check)
    kpa_run_report_step (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, KPA_REPORT_SKIPPED);
  else if (kpa_platform_key_get_state () != KPA_PLATFORM_KEY_ENROLLED)
    return step_failed (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, N_("Failed due to secure boot key problem"));
  else
    kpa_run_report_step (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, KPA_REPORT_PASSED);

  return TRUE;
}
