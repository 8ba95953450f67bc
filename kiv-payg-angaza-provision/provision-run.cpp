#include <config.h>

#include "provision-run.h"
#include "provision-run-private.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>

#include "efi.h"
#include "enums.h"
#include "glue.h"
#include "guard.h"
#include "journal.h"
#include "nvm-angaza.h"
#include "nvm-auto-resolve.h"
#include "nvm-backend-efi.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend-file.h"
#include "nvm-crypto.h"
#include "paths.h"
#include "payg.h"
#include "real-clock.h"
#include "run-report.h"
#include "storage-setup.h"
#include "uart.h"

/* Names of the platform variables the clearing at the start of a run keeps:
 * the data store marker, and anything whose name goes on from it. */
#define KPA_PROVISION_KEPT_VARIABLE_PREFIX KIVPAYG_EFI_NAME_PREFIX KPN_NVM_BACKEND_EFI_MARKER

/* Engine state codes 0 to 2 mean provisioned. */
static constexpr guint32 KPA_PROVISION_LAST_PROVISIONED_STATE = 2;

/* The engine answers every message from the station; a refusal carries its
 * reason (payg-engine/README.md): marker '!', type 0x12, reason at byte 7. */
static constexpr guint8 ENGINE_ANSWER_MARKER = 0x21;
static constexpr guint8 ENGINE_ANSWER_REFUSAL = 0x12;
static constexpr gsize ENGINE_ANSWER_TYPE_OFFSET = 1;
static constexpr gsize ENGINE_ANSWER_REASON_OFFSET = 7;

/* Index = reason code. */
static constexpr std::array<const char *, 9> refusal_reasons = {
  "unspecified",
  "bad-marker",          /* byte 0 is not the provisioning marker */
  "bad-crc",             /* damaged on the line */
  "unknown-type",        /* not a provisioning message */
  "bad-padding",         /* bytes 6 to 9 are not all FF */
  "bad-mac",             /* wrong key, or content changed */
  "already-provisioned",
  "storage-refused",     /* the store would not take the blocks */
  "crypto-failure",      /* the device could not check the MAC */
};

struct _KpaProvision
{
  GObject parent_instance;

  gboolean provisioned;      /* a state change reported a provisioned state */
  KpaUart *uart;             /* NULL without a serial link */
  GSource *provision_source; /* hands the local provisioning message over; stays set */
  KpgClock *clock;
  KpnNvmAngaza *nvm;
  KpaGlue *glue;
  GTask *task;               /* the run's outcome; its completion stops the loop */
  guint32 payg_id;
  const guint8 *secret;      /* KPA_SECRET_SIZE bytes owned by the caller of run() */
  gboolean closing;          /* the end of the run has been started */
  gboolean returned;         /* the task has its outcome */
};

G_DEFINE_FINAL_TYPE (KpaProvision, kpa_provision, G_TYPE_OBJECT)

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

static void
kpa_provision_dispose (GObject *object)
{
  KpaProvision *self = KPA_PROVISION (object);

  g_clear_object (&self->uart);
  if (self->provision_source != nullptr)
    {
      g_source_destroy (self->provision_source);
      g_clear_pointer (&self->provision_source, g_source_unref);
    }
  g_clear_object (&self->clock);
  g_clear_object (&self->nvm);
  g_clear_object (&self->glue);
  g_clear_object (&self->task);

  G_OBJECT_CLASS (kpa_provision_parent_class)->dispose (object);
}

static void
kpa_provision_class_init (KpaProvisionClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->dispose = kpa_provision_dispose;
}

static void
kpa_provision_init (KpaProvision *self)
{
  self->clock = kpg_real_clock_new ();
}

void
kpa_run_inputs_from_cmdline (KpaRunInputs *inputs, const KpaCmdline *cmdline)
{
  KPG_RETURN_IF_FAIL (inputs != NULL);
  KPG_RETURN_IF_FAIL (cmdline != NULL);

  inputs->tty_path = cmdline->tty_path;
  inputs->nvm_path = cmdline->nvm_path;
  inputs->payg_id = cmdline->identity;
  inputs->secret = cmdline->secret.data ();
  inputs->identity_given = cmdline->identity_given;
  inputs->legacy = cmdline->legacy;
  inputs->skip_sanity_check = cmdline->skip_sanity_check;
  inputs->fake_keystore = cmdline->fake_keystore;
}

/* The task's outcome is given once: handlers that could end the run again
 * (a state change after the close was asked for, a line that drops while a
 * set-up failure is being delivered) find it taken. */
static void
return_task_boolean (KpaProvision *self)
{
  if (self->returned)
    return;
  self->returned = TRUE;
  g_task_return_boolean (self->task, TRUE);
}

static void
return_task_error (KpaProvision *self, GError *error)
{
  if (self->returned)
    {
      KPG_DEBUG ("ignoring %s", error->message);
      g_error_free (error);
      return;
    }
  self->returned = TRUE;
  /* A failed run never hands the engine a provisioning message. */
  if (self->provision_source != nullptr)
    g_source_destroy (self->provision_source);
  g_task_return_error (self->task, error);
}

static void
run_task_done_cb (GObject *source G_GNUC_UNUSED, GAsyncResult *result G_GNUC_UNUSED, gpointer user_data)
{
  g_main_loop_quit (static_cast<GMainLoop *> (user_data));
}

static void
uart_closed_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  /* The reference taken when the close was asked for. */
  g_autoptr(KpaProvision) self = KPA_PROVISION (user_data);
  g_autoptr(GError) error = nullptr;

  if (!kpa_uart_close_finish (KPA_UART (source), result, &error))
    return_task_error (self, g_steal_pointer (&error));
  else if (!self->provisioned)
    /* Only a line that ended cleanly gets here unprovisioned; that is no
     * success either. */
    return_task_error (self, g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED,
                                                  _("The serial line closed before the device was provisioned")));
  else
    return_task_boolean (self);
}

static void
finish_provisioning (KpaProvision *self)
{
  if (self->uart == nullptr)
    {
      self->closing = TRUE;
      return_task_boolean (self);
      return;
    }
  if (self->closing)
    return;
  self->closing = TRUE;
  kpa_uart_close_async (self->uart, nullptr, uart_closed_cb, g_object_ref (self));
}

static gboolean
provide_identity_cb (gpointer user_data)
{
  KpaProvision *self = KPA_PROVISION (user_data);
  std::array<guint8, KPA_UART_MESSAGE_SIZE> message;

  if (!kpa_uart_package_provisioning_message (message.data (), self->payg_id, self->secret))
    g_error ("Failed to package the provisioning message");

  g_message ("Provisioning with PAYG ID: %u", self->payg_id);
  payg_interrupts_uart_handle_rx_message (message.data ());
  /* The message carries the secret. */
  explicit_bzero (message.data (), message.size ());

  return G_SOURCE_REMOVE;
}

/* Identity modes: the engine's first attempt to talk to a station means it is
 * ready for the locally built provisioning message.  Nothing is sent. */
static gboolean
schedule_paygid_secret_provisioning_cb (KpaGlue *glue G_GNUC_UNUSED, gpointer data G_GNUC_UNUSED,
                                        gint len, gpointer user_data)
{
  KPG_RETURN_VAL_IF_FAIL (len >= 0, FALSE);

  KpaProvision *self = KPA_PROVISION (user_data);

  if (self->provisioned || self->provision_source != nullptr)
    return TRUE;

  g_message ("Scheduling provisioning with PAYG ID: %u", self->payg_id);
  self->provision_source = g_idle_source_new ();
  g_source_set_callback (self->provision_source, provide_identity_cb, self, nullptr);
  g_source_set_name (self->provision_source, "provide_identity_cb");
  g_source_attach (self->provision_source, nullptr);

  return TRUE;
}

/* A refused message says nothing on the line but the engine's answer: the
 * operator gets the reason, never the message's bytes. */
static void
log_refusal (const guint8 *answer)
{
  if (answer[0] != ENGINE_ANSWER_MARKER || answer[ENGINE_ANSWER_TYPE_OFFSET] != ENGINE_ANSWER_REFUSAL)
    return;

  guint8 reason = answer[ENGINE_ANSWER_REASON_OFFSET];
  if (reason < refusal_reasons.size ())
    g_message ("Message from the provisioning station refused: %s", refusal_reasons[reason]);
  else
    g_message ("Message from the provisioning station refused: unknown-reason-%u", reason);
}

/* Station mode: the engine's messages go to the station. */
static gboolean
enqueue_message_cb (KpaGlue *glue G_GNUC_UNUSED, gpointer data, guint len, gpointer user_data)
{
  KPG_RETURN_VAL_IF_FAIL (len == KPA_UART_MESSAGE_SIZE, FALSE);

  KpaProvision *self = KPA_PROVISION (user_data);
  g_autoptr(GError) error = nullptr;

  log_refusal (static_cast<const guint8 *> (data));

  KPG_ASSERT (self->uart != NULL);
  if (!kpa_uart_send_message (self->uart, static_cast<const guint8 *> (data), &error))
    {
      g_warning ("%s: %s", __func__, error->message);
      return FALSE;
    }
  return TRUE;
}

/* Station mode: every message from the station goes to the engine, which
 * answers it, accepted or not. */
static void
forward_message_cb (KpaUart *uart G_GNUC_UNUSED, gpointer message, gpointer user_data G_GNUC_UNUSED)
{
  payg_interrupts_uart_handle_rx_message (static_cast<const uint8_t *> (message));
}

static void
closed_cb (KpaUart *uart G_GNUC_UNUSED, const GError *error, gpointer user_data)
{
  KpaProvision *self = KPA_PROVISION (user_data);

  KPG_DEBUG ("%s", error != nullptr ? error->message : "no error");
  finish_provisioning (self);
}

static void
handle_state_change_cb (KpaGlue *glue G_GNUC_UNUSED, gpointer user_data)
{
  KpaProvision *self = KPA_PROVISION (user_data);
  guint32 state = payg_state_get_current ();

  KPG_DEBUG ("%s", kpa_payg_state_to_str (state));

  if (state <= KPA_PROVISION_LAST_PROVISIONED_STATE)
    {
      if (self->provisioned)
        return;
      self->provisioned = TRUE;
      g_message ("Angaza account information received; please wait…");
      guint32 payg_id = payg_diag_get_payg_identity_le ();
      kpa_journal_set_payg_id (payg_id);
      kpa_journal_log_outcome (KPA_OUTCOME_PROVISIONED, G_LOG_LEVEL_MESSAGE, "Provisioned PAYG ID %u", payg_id);
      kpa_run_report_set_payg_id (payg_id);
      finish_provisioning (self);
    }
  else if (state == PAYG_STATE_NOT_PROVISIONED)
    {
      self->provisioned = FALSE;
      g_debug ("Device not provisioned yet");
    }
  else
    {
      g_critical ("Unexpected new state %u", state);
    }
}

/* Everything this system keeps in platform variables goes, but the data
 * store marker.  Failures are ignored: a variable that cannot be deleted
 * cannot hold anything of this run either. */
static void
clear_platform_variables (void)
{
  g_autoptr(GPtrArray) names = g_ptr_array_new_with_free_func (g_free);

  /* The listing's strings last only until the next listing call, and the
   * whole listing is taken before anything is deleted from under it. */
  kivpayg_efi_list_rewind ();
  for (const char *name = kivpayg_efi_list_next (); name != nullptr; name = kivpayg_efi_list_next ())
    g_ptr_array_add (names, g_strdup (name));

  for (guint i = 0; i < names->len; i++)
    {
      const char *name = static_cast<const char *> (g_ptr_array_index (names, i));

      if (g_str_has_prefix (name, KPA_PROVISION_KEPT_VARIABLE_PREFIX))
        continue;
      KPG_DEBUG ("deleting %s", name);
      kivpayg_efi_var_delete_fullname (name, nullptr);
    }
  kivpayg_efi_list_rewind ();
}

/* The GFile g_file_new_for_commandline_arg() gives for @arg.  A path, made
 * absolute the same way, is taken from the local GVfs, to which every GVfs
 * hands local paths: only a URI needs the default GVfs, whose first use
 * scans and loads the GIO modules. */
static GFile *
file_for_commandline_arg (const char *arg)
{
  if (g_path_is_absolute (arg))
    return g_vfs_get_file_for_path (g_vfs_get_local (), arg);
  if (g_uri_peek_scheme (arg) != nullptr)
    return g_file_new_for_commandline_arg (arg);
  g_autofree char *cwd = g_get_current_dir ();
  g_autofree char *path = g_build_filename (cwd, arg, nullptr);
  return g_vfs_get_file_for_path (g_vfs_get_local (), path);
}

static gboolean
set_up_storage (KpaProvision *self, const KpaRunInputs *inputs, KpnNvmBackend **backend, GError **error)
{
  if (inputs->nvm_path == nullptr)
    return kpa_storage_setup_auto (self->clock, inputs->legacy, &self->nvm, backend, error);

  g_autoptr(GFile) file = file_for_commandline_arg (inputs->nvm_path);
  *backend = kpn_nvm_backend_file_new (file, nullptr, error);
  if (*backend == nullptr)
    return FALSE;
  self->nvm = kpn_nvm_angaza_new (self->clock);
  return kpn_nvm_resolve_backend (KPN_NVM (self->nvm), *backend, nullptr, error);
}

/* The clearing of platform variables at the start of the run removes what a
 * backend kept there: the EFI backend's block and time stamp variables, and
 * the data store key of an encrypted store.  Where a store existed before the
 * run, every later flush must leave it complete and readable again: the EFI
 * backend forgets the variables it knew and writes all its blocks as a new
 * transaction, and the loaded key is stored again before anything is sealed
 * with it.  The file backend keeps nothing in platform variables. */
static gboolean
keep_store_readable (KpaProvision *self, GError **error)
{
  g_autoptr(KpnNvmBackend) backend = nullptr;
  g_object_get (self->nvm, "backend", &backend, NULL);
  if (backend == nullptr)
    return TRUE;

  if (KPN_IS_NVM_BACKEND_EFI (backend))
    kpn_nvm_backend_efi_mark_all_dirty (KPN_NVM_BACKEND_EFI (backend));
  return kpn_nvm_backend_crypto_restore_key (backend, error);
}

/* Where the store went, for the run report and the journal: the kind of
 * storage the block store was bound to, even when the run then refused it. */
static void
report_storage (KpaProvision *self, const KpaRunInputs *inputs)
{
  if (self->nvm == nullptr)
    return;

  g_autoptr(KpnNvmBackend) backend = nullptr;
  g_object_get (self->nvm, "backend", &backend, NULL);
  if (backend == nullptr)
    return;

  if (KPN_IS_NVM_BACKEND_FILE (backend))
    {
      g_autoptr(GFile) file = nullptr;
      g_object_get (backend, "file", &file, NULL);
      g_autofree char *path = file != nullptr ? g_file_get_path (file) : nullptr;
      kpa_journal_set_storage ("file");
      kpa_run_report_set_storage ("file", path);
    }
  else if (KPN_IS_NVM_BACKEND_EMMC (backend))
    {
      int fd = -1;
      g_object_get (backend, "fd", &fd, NULL);
      g_autofree char *link = g_strdup_printf ("/proc/self/fd/%d", fd);
      g_autofree char *device = fd >= 0 ? g_file_read_link (link, nullptr) : nullptr;
      kpa_journal_set_storage ("emmc");
      kpa_run_report_set_storage ("emmc", device);
    }
  else if (KPN_IS_NVM_BACKEND_EFI (backend))
    {
      kpa_journal_set_storage ("efi-variables");
      kpa_run_report_set_storage ("efi-variables",
                                  inputs->fake_keystore ? "memory (" KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV ")"
                                                        : kpg_path_get (KPG_PATH_KIND_EFIVARS));
    }
}

namespace
{
/* Releasing a run object: its task refers back to it. */
struct ProvisionRelease
{
  void
  operator() (KpaProvision *self) const
  {
    g_object_run_dispose (G_OBJECT (self));
    g_object_unref (self);
  }
};
} // namespace

gboolean
run (const KpaRunInputs *inputs, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (inputs != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (inputs->secret != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  g_autoptr(GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  g_autoptr(KpaUart) uart = nullptr;

  if (inputs->tty_path != nullptr)
    {
      uart = kpa_uart_new (inputs->tty_path, nullptr, error);
      if (uart == nullptr)
        return FALSE;
    }

  std::unique_ptr<KpaProvision, ProvisionRelease> owner (
    KPA_PROVISION (g_object_new (KPA_TYPE_PROVISION, nullptr)));
  KpaProvision *self = owner.get ();
  if (uart != nullptr)
    self->uart = KPA_UART (g_object_ref (uart));
  self->payg_id = inputs->payg_id;
  self->secret = inputs->secret;
  self->task = g_task_new (self, nullptr, run_task_done_cb, loop);

  g_autoptr(KpnNvmBackend) backend = nullptr;
  g_autoptr(GError) local_error = nullptr;

  gboolean stored = set_up_storage (self, inputs, &backend, &local_error);
  report_storage (self, inputs);
  if (!stored)
    {
      return_task_error (self, g_steal_pointer (&local_error));
    }
  else
    {
      self->glue = kpa_glue_new (self->nvm, self->clock);

      if (inputs->identity_given)
        {
          g_signal_connect (self->glue, "uart-send-message",
                            G_CALLBACK (schedule_paygid_secret_provisioning_cb), self);
        }
      else
        {
          g_signal_connect (self->glue, "uart-send-message", G_CALLBACK (enqueue_message_cb), self);
          g_signal_connect (self->uart, "message-received", G_CALLBACK (forward_message_cb), self);
          g_signal_connect (self->uart, "closed", G_CALLBACK (closed_cb), self);
        }

      if (!kpa_glue_attach (self->glue, &local_error))
        {
          g_prefix_error (&local_error, "%s: ", _("Failed to initialize Angaza library"));
          return_task_error (self, g_steal_pointer (&local_error));
        }
      else if (payg_state_get_current () <= KPA_PROVISION_LAST_PROVISIONED_STATE)
        {
          kpa_glue_detach (self->glue);
          kpa_journal_set_payg_id (payg_diag_get_payg_identity_le ());
          kpa_run_report_set_payg_id (payg_diag_get_payg_identity_le ());
          return_task_error (self, g_error_new_literal (G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY,
                                                        _("Device is already provisioned")));
        }
      else
        {
          g_signal_connect (self->glue, "handle-state-change", G_CALLBACK (handle_state_change_cb), self);
          g_message ("Starting Angaza provisioning");
          clear_platform_variables ();
          if (!keep_store_readable (self, &local_error))
            return_task_error (self, g_steal_pointer (&local_error));
          else if (!inputs->identity_given)
            g_message ("Waiting for the provisioning station on %s", inputs->tty_path);
        }
    }

  g_clear_object (&backend);

  g_main_loop_run (loop);

  if (self->glue != nullptr)
    {
      kpa_glue_detach (self->glue);
      g_signal_handlers_disconnect_by_data (self->glue, self);
    }
  if (self->uart != nullptr)
    g_signal_handlers_disconnect_by_data (self->uart, self);

  if (!g_task_propagate_boolean (self->task, error))
    return FALSE;

  if (!kpn_nvm_flush (KPN_NVM (self->nvm), TRUE, error))
    return FALSE;

  g_message ("Angaza provisioning complete");
  return TRUE;
}

/* The storage a run would bind, found without writing anything: the data
 * store marker a run writes first is already there on a device a run
 * provisioned into UEFI variables, and nothing here is flushed, so neither
 * the marker nor the eMMC write protection is touched.  Without the marker
 * (a device never provisioned) resolution may end on the file store; the
 * caller refuses it only when it holds a provisioned state. */
static gboolean
bind_existing_storage (KpaProvision *self, const KpaRunInputs *inputs, KpnNvmBackend **backend, GError **error)
{
  if (inputs->nvm_path != nullptr)
    return set_up_storage (self, inputs, backend, error);

  self->nvm = kpn_nvm_angaza_new (self->clock);
  *backend = kpn_nvm_auto_resolve_backend (KPN_NVM (self->nvm), nullptr, error);
  return *backend != nullptr;
}

gboolean
kpa_provision_find_provisioned (const KpaRunInputs *inputs, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (inputs != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  std::unique_ptr<KpaProvision, ProvisionRelease> owner (
    KPA_PROVISION (g_object_new (KPA_TYPE_PROVISION, nullptr)));
  KpaProvision *self = owner.get ();
  g_autoptr(KpnNvmBackend) backend = nullptr;

  gboolean stored = bind_existing_storage (self, inputs, &backend, error);
  report_storage (self, inputs);
  if (!stored)
    return FALSE;

  /* No handler takes the engine's greeting, and no main loop runs: the
   * engine starts, tells its state and stops again.  A block write it might
   * make meanwhile would only be scheduled, and is dropped with the store. */
  self->glue = kpa_glue_new (self->nvm, self->clock);
  if (!kpa_glue_attach (self->glue, error))
    {
      g_prefix_error (error, "%s: ", _("Failed to initialize Angaza library"));
      return FALSE;
    }
  guint32 state = payg_state_get_current ();
  kpa_glue_detach (self->glue);

  if (state > KPA_PROVISION_LAST_PROVISIONED_STATE)
    {
      KPG_DEBUG ("engine state %u", state);
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, _("Device is not provisioned; nothing to finish"));
      return FALSE;
    }

  /* A production run never stores into a file it was not told about. */
  if (inputs->nvm_path == nullptr && !inputs->legacy && KPN_IS_NVM_BACKEND_FILE (backend))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "Provisioning Phase 4 PAYG with a file backend is not allowed; see %s",
                   KPA_FILE_BACKEND_REFUSAL_REFERENCE);
      return FALSE;
    }

  guint32 payg_id = payg_diag_get_payg_identity_le ();
  kpa_journal_set_payg_id (payg_id);
  g_message ("Finishing the device provisioned with PAYG ID %u", payg_id);
  kpa_run_report_set_payg_id (payg_id);
  return TRUE;
}

char *
kpa_provision_build_enroll_command (guint32 payg_id)
{
  /* The script takes an optional first argument that this program never
   * gives: the empty field leaves two blanks after the path. */
  return g_strdup_printf ("%s %s -i angaza:%u -e", enroll_script_path (), "", payg_id);
}

static gboolean
enroll_secure_boot_keys (guint32 payg_id)
{
  g_autofree char *command = kpa_provision_build_enroll_command (payg_id);
  const char *argv[] = { "/bin/sh", "-c", command, nullptr };
  g_autoptr(GError) error = nullptr;
  int wait_status = 0;

  KPG_DEBUG ("running %s", command);
  /* The script's own output goes where the program's goes. */
  if (!g_spawn_sync (nullptr, const_cast<char **> (argv), nullptr, G_SPAWN_CHILD_INHERITS_STDIN,
                     nullptr, nullptr, nullptr, nullptr, &wait_status, &error)
      || !g_spawn_check_wait_status (wait_status, &error))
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
  kpa_journal_log_outcome (KPA_OUTCOME_STEP_FAILED, G_LOG_LEVEL_CRITICAL, "%s", message);
  kpa_run_report_step (step, KPA_REPORT_FAILED);
  kpa_run_report_set_error (message);
  return FALSE;
}

gboolean
kpa_provision_complete (const KpaRunInputs *inputs)
{
  KPG_RETURN_VAL_IF_FAIL (inputs != NULL, FALSE);

  if (!inputs->legacy)
    {
      g_message ("Cleaning up previous BIOS data...");
      if (g_unlink (bios_capsule_path ()) != 0 && errno != ENOENT)
        {
          int errsv = errno;
          KPG_DEBUG ("%s: %s", bios_capsule_path (), g_strerror (errsv));
          return step_failed (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, "Unable to delete /boot/BIOS.cap");
        }
      kpa_run_report_step (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, KPA_REPORT_PASSED);
      g_message ("Cleanup complete...");

      if (!enroll_secure_boot_keys (payg_diag_get_payg_identity_le ()))
        return step_failed (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS, "Unable to create and enroll secure boot keys");
      kpa_run_report_step (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS, KPA_REPORT_PASSED);
    }
  else
    {
      kpa_run_report_step (KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE, KPA_REPORT_SKIPPED);
      kpa_run_report_step (KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS, KPA_REPORT_SKIPPED);
    }

  if (inputs->skip_sanity_check)
    kpa_run_report_step (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, KPA_REPORT_SKIPPED);
  else if (kivpayg_efi_PK_size () <= 0)
    return step_failed (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, "Failed due to secure boot key problem");
  else
    kpa_run_report_step (KPA_REPORT_STEP_CHECK_PLATFORM_KEY, KPA_REPORT_PASSED);

  return TRUE;
}
