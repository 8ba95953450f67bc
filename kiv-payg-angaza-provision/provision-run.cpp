/* Bringing the engine to a provisioned state (provision-run.h): the run,
 * which binds storage, starts the engine, commits its store before anything
 * it says leaves and closes the line, and the --finish lookup of a state a
 * run already reached, which binds the same storage without writing. */
#include <config.h>

#include "provision-run.h"

#include <array>
#include <cstring>

#include <glib/gi18n-lib.h>

#include "enums.h"
#include "error.h"
#include "glue.h"
#include "guard.h"
#include "interrupt.h"
#include "journal.h"
#include "nvm-angaza.h"
#include "payg.h"
#include "platform-checks.h"
#include "real-clock.h"
#include "run-facts.h"
#include "run-report.h"
#include "storage-setup.h"
#include "uart.h"

/* The domain's string is the macro's first argument, spelled out: the
 * formatter must not space it. */
// clang-format off
KPG_DEFINE_ERROR_QUARK (kpa-provision-error-quark, kpa_provision_error)
// clang-format on

/* Where a run stands.  run_move_to() is the one place that moves it, and
 * run_finish() the one way into RUN_STATE_FINISHED, taken once. */
typedef enum
{
  RUN_STATE_SETTING_UP,  /* storage and the engine being set up */
  RUN_STATE_WAITING,     /* the engine runs and has no identity yet */
  RUN_STATE_PROVISIONED, /* the engine reported a provisioned state; its blocks
                          * are not committed yet, and nothing it said since
                          * has left */
  RUN_STATE_COMMITTED,   /* the blocks are on the medium; the engine's answers
                          * go out and the line closes once quiet */
  RUN_STATE_FINISHED,    /* the task has the run's outcome */
} RunState;

static const char *
run_state_to_str (RunState state)
{
  switch (state)
    {
    case RUN_STATE_SETTING_UP:
      return "setting up";
    case RUN_STATE_WAITING:
      return "waiting";
    case RUN_STATE_PROVISIONED:
      return "provisioned";
    case RUN_STATE_COMMITTED:
      return "committed";
    case RUN_STATE_FINISHED:
      return "finished";
    }
  return "?";
}

struct _KpaProvision
{
  GObject parent_instance;

  RunState state;
  KpaUart *uart;               /* NULL without a serial link */
  GSource *provision_source;   /* hands the local provisioning message over */
  gboolean identity_scheduled; /* provision_source was made: never again */
  GSource *settle_source;      /* settle() after the engine's current call */
  GQueue held;                 /* the engine's messages (GBytes) not yet handed to the line */
  KpgClock *clock;
  KpnNvmAngaza *nvm;
  KpaGlue *glue;
  GTask *task;       /* held until the outcome is given */
  guint n_handed;    /* the engine's messages handed to the line */
  guint answer_mark; /* n_handed once the first answer after the commit was
                      * handed; 0: none was */
  guint32 payg_id;
  const guint8 *secret; /* KPA_SECRET_SIZE bytes owned by the caller of run() */
};

G_DEFINE_FINAL_TYPE (KpaProvision, kpa_provision, G_TYPE_OBJECT)

static void
destroy_source (GSource **source)
{
  if (*source == nullptr)
    return;
  g_source_destroy (*source);
  g_clear_pointer (source, g_source_unref);
}

/* What the engine said and the run decided not to send. */
static void
drop_held_messages (KpaProvision *self)
{
  g_queue_clear_full (&self->held, (GDestroyNotify) g_bytes_unref);
  g_queue_init (&self->held);
}

static void
kpa_provision_dispose (GObject *object)
{
  KpaProvision *self = KPA_PROVISION (object);

  g_clear_object (&self->uart);
  destroy_source (&self->provision_source);
  destroy_source (&self->settle_source);
  drop_held_messages (self);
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
  self->state = RUN_STATE_SETTING_UP;
  g_queue_init (&self->held);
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
  inputs->cancellable = nullptr;
}

/* The moves a run makes, and no others. */
struct RunMove
{
  RunState from;
  RunState to;
};

static constexpr std::array<RunMove, 8> run_moves = { {
    { RUN_STATE_SETTING_UP, RUN_STATE_WAITING },    /* the engine is about to start */
    { RUN_STATE_SETTING_UP, RUN_STATE_FINISHED },   /* storage or the engine failed */
    { RUN_STATE_WAITING, RUN_STATE_PROVISIONED },   /* the engine holds an identity */
    { RUN_STATE_WAITING, RUN_STATE_FINISHED },      /* the line ended, a signal */
    { RUN_STATE_PROVISIONED, RUN_STATE_WAITING },   /* the engine took it back */
    { RUN_STATE_PROVISIONED, RUN_STATE_COMMITTED }, /* its blocks are on the medium */
    { RUN_STATE_PROVISIONED, RUN_STATE_FINISHED },  /* the commit failed, a signal */
    { RUN_STATE_COMMITTED, RUN_STATE_FINISHED },    /* the line closed, a signal */
} };

static gboolean
run_move_allowed (RunState from, RunState to)
{
  for (const RunMove &move : run_moves)
    if (move.from == from && move.to == to)
      return TRUE;
  return FALSE;
}

/* A move outside the table is a programming error: the run stays where it
 * is. */
static void
run_move_to (KpaProvision *self, RunState state)
{
  if (!run_move_allowed (self->state, state))
    {
      g_critical ("%s: no move from %s to %s", __func__, run_state_to_str (self->state), run_state_to_str (state));
      return;
    }
  KPG_DEBUG ("%s -> %s", run_state_to_str (self->state), run_state_to_str (state));
  self->state = state;
}

/* The run's outcome (@error, transfer full; NULL: success), given once.
 * Whatever could still act for the run stops here: the local provisioning
 * message is never handed over, and what the engine said is not sent. */
static void
run_finish (KpaProvision *self, GError *error)
{
  if (self->state == RUN_STATE_FINISHED)
    {
      if (error != nullptr)
        {
          KPG_DEBUG ("ignoring %s", error->message);
          g_error_free (error);
        }
      return;
    }
  run_move_to (self, RUN_STATE_FINISHED);
  destroy_source (&self->provision_source);
  destroy_source (&self->settle_source);
  drop_held_messages (self);

  /* From here on the run object no longer holds its task. */
  g_autoptr(GTask) task = g_steal_pointer (&self->task);
  if (error != nullptr)
    g_task_return_error (task, error);
  else
    g_task_return_boolean (task, TRUE);
}

static void
run_task_done_cb (GObject *source G_GNUC_UNUSED, GAsyncResult *result G_GNUC_UNUSED, gpointer user_data)
{
  g_main_loop_quit (static_cast<GMainLoop *> (user_data));
}

/* The line's close, asked for once the store was committed.  The station
 * may have gone meanwhile; the device is provisioned either way. */
static void
uart_closed_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  /* The reference taken when the close was asked for. */
  g_autoptr(KpaProvision) self = KPA_PROVISION (user_data);
  g_autoptr(GError) error = nullptr;

  if (!kpa_uart_close_finish (KPA_UART (source), result, &error))
    kpa_log_error (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING, error,
                   "The station's line ended after the device was provisioned: %s");
  run_finish (self, nullptr);
}

/* The store is committed: the run ends once the line is closed. */
static void
finish_provisioning (KpaProvision *self)
{
  if (self->uart == nullptr)
    run_finish (self, nullptr);
  else
    kpa_uart_close_async (self->uart, nullptr, uart_closed_cb, g_object_ref (self));
}

/* Hands what the engine said to the line, in order.  What it says first
 * once its store is committed is the answer by which the station counts the
 * unit: the line has answered the station when it has written that far. */
static void
release_held_messages (KpaProvision *self)
{
  guint handed_before = self->n_handed;

  while (auto *message = static_cast<GBytes *> (g_queue_pop_head (&self->held)))
    {
      g_autoptr(GBytes) owned = message;
      g_autoptr(GError) error = nullptr;

      if (kpa_uart_send_message (self->uart, static_cast<const guint8 *> (g_bytes_get_data (owned, nullptr)), &error))
        self->n_handed++;
      else
        g_warning ("%s: %s", __func__, kpg_error_get_english (error));
    }

  if (self->state == RUN_STATE_COMMITTED && self->answer_mark == 0 && self->n_handed > handed_before)
    self->answer_mark = self->n_handed;
}

/* Station mode: the answer handed to the line at the commit, and everything
 * before it, was written.  Known for sure once the line is closed. */
static gboolean
station_answered (KpaProvision *self)
{
  return self->answer_mark > 0 && kpa_uart_get_n_written (self->uart) >= self->answer_mark;
}

static void
enter_provisioned (KpaProvision *self)
{
  run_move_to (self, RUN_STATE_PROVISIONED);
  kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Angaza account information received; please wait…");
}

/* Flushes the block store; a flush that fails ends the run with its error. */
static gboolean
flush_or_finish (KpaProvision *self, gboolean may_create)
{
  g_autoptr(GError) error = nullptr;

  if (kpn_nvm_flush (KPN_NVM (self->nvm), may_create, &error))
    return TRUE;
  run_finish (self, g_steal_pointer (&error));
  return FALSE;
}

/* The store is committed: before the station can hear of it, the journal
 * and the record at the report's path say so and name the identity and the
 * storage, so that a unit whose run is killed from here on is never left
 * without the identity its store holds.  A record that cannot be written is
 * a warning and nothing more: the store is committed whatever happens, and
 * holding the answer back would leave the station without a unit the device
 * already counts as its own, which is what the record is there to
 * prevent. */
static void
record_commit (void)
{
  /* The engine's call has returned and its state is provisioned: the
   * identity it reports is the one committed. */
  guint32 payg_id = payg_diag_get_payg_identity_le ();
  kpa_run_facts_set_committed (payg_id);
  const KpaRunFacts *facts = kpa_run_facts_get ();
  kpa_log (KPA_OUTCOME_COMMITTED, G_LOG_LEVEL_MESSAGE, "Committed PAYG ID %u to %s storage", payg_id,
           facts->storage_kind ? facts->storage_kind->c_str () : "?");

  g_autoptr(GError) error = nullptr;
  if (!kpa_run_report_write_committed (&error))
    kpa_log_error (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING, error, "Failed to write the run report: %s");
}

/* Runs after each call into the engine, once the call has returned: by then
 * the engine has written every block of the state it reported, whichever
 * order it answered and reported in.  A provisioned state is committed to
 * the medium first; only then does anything the engine said leave, so that
 * whatever the station can have received, the store is already there.  A
 * commit that fails sends nothing and fails the run. */
static void
settle (KpaProvision *self)
{
  destroy_source (&self->settle_source);

  /* An engine may tell its new state only in a later call than the one in
   * which it answered: the state it holds now decides. */
  if (self->state == RUN_STATE_WAITING && kpa_payg_state_is_provisioned (payg_state_get_current ()))
    enter_provisioned (self);

  if (self->state == RUN_STATE_PROVISIONED)
    {
      if (!flush_or_finish (self, TRUE))
        return;
      KPG_DEBUG ("engine state committed");
      run_move_to (self, RUN_STATE_COMMITTED);
      record_commit ();
      release_held_messages (self);
      finish_provisioning (self);
      return;
    }

  /* Once committed, what the engine wrote since goes to the medium before
   * what it said in the same call, not after it at the next idle flush. */
  if (self->state == RUN_STATE_COMMITTED && !g_queue_is_empty (&self->held)
      && kpn_nvm_angaza_has_unsaved_blocks (self->nvm) && !flush_or_finish (self, FALSE))
    return;

  if (self->state == RUN_STATE_WAITING || self->state == RUN_STATE_COMMITTED)
    release_held_messages (self);
  else
    drop_held_messages (self);
}

static gboolean
settle_cb (gpointer user_data)
{
  settle (KPA_PROVISION (user_data));
  return G_SOURCE_REMOVE;
}

/* Settles once the engine's current call (one of the run's own, or a
 * processing pass of the glue) has returned: the source cannot run before. */
static void
schedule_settle (KpaProvision *self)
{
  if (self->settle_source != nullptr)
    return;
  self->settle_source = g_idle_source_new ();
  g_source_set_priority (self->settle_source, G_PRIORITY_HIGH);
  g_source_set_callback (self->settle_source, settle_cb, self, nullptr);
  g_source_set_static_name (self->settle_source, "settle_cb");
  g_source_attach (self->settle_source, nullptr);
}

static gboolean
provide_identity_cb (gpointer user_data)
{
  KpaProvision *self = KPA_PROVISION (user_data);
  std::array<guint8, KPA_UART_MESSAGE_SIZE> message;

  /* The dispatch holds the source while this runs. */
  g_clear_pointer (&self->provision_source, g_source_unref);

  if (!kpa_uart_package_provisioning_message (message.data (), self->payg_id, self->secret))
    {
      GError *error = nullptr;
      kpg_error_set_l10n (&error, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to package the provisioning message");
      run_finish (self, error);
      return G_SOURCE_REMOVE;
    }

  kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Provisioning with PAYG ID: %u", self->payg_id);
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

  /* One provisioning message per run, only to an engine that waits for it;
   * the source is kept once scheduled. */
  if (self->state != RUN_STATE_WAITING || self->identity_scheduled)
    return TRUE;

  kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Scheduling provisioning with PAYG ID: %u", self->payg_id);
  self->identity_scheduled = TRUE;
  self->provision_source = g_idle_source_new ();
  g_source_set_callback (self->provision_source, provide_identity_cb, self, nullptr);
  g_source_set_static_name (self->provision_source, "provide_identity_cb");
  g_source_attach (self->provision_source, nullptr);

  return TRUE;
}

/* Station mode: the engine's messages go to the station, held until the
 * engine's call has returned (settle ()).  A refused message says nothing on
 * the line but the engine's answer: the operator gets the reason, never the
 * message's bytes. */
static gboolean
enqueue_message_cb (KpaGlue *glue G_GNUC_UNUSED, gpointer data, guint len, gpointer user_data)
{
  KPG_RETURN_VAL_IF_FAIL (len == KPA_UART_MESSAGE_SIZE, FALSE);

  KpaProvision *self = KPA_PROVISION (user_data);
  const auto *message = static_cast<const guint8 *> (data);

  KPG_ASSERT (self->uart != NULL);
  if (self->state == RUN_STATE_FINISHED)
    {
      g_warning ("%s: %s", __func__, "The run has ended");
      return FALSE;
    }

  g_autofree char *refusal = kpa_uart_message_describe_refusal (message);
  if (refusal != nullptr)
    kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "The engine refused a message from the provisioning station: %s",
             refusal);

  g_queue_push_tail (&self->held, g_bytes_new (message, KPA_UART_MESSAGE_SIZE));
  schedule_settle (self);
  return TRUE;
}

/* Station mode: every message from the station goes to the engine, which
 * answers it, accepted or not; none once the run has ended (a message read
 * in the same turn of the loop as a signal). */
static void
forward_message_cb (KpaUart *uart G_GNUC_UNUSED, gpointer message, gpointer user_data)
{
  KpaProvision *self = KPA_PROVISION (user_data);

  if (self->state == RUN_STATE_FINISHED)
    return;
  payg_interrupts_uart_handle_rx_message (static_cast<const uint8_t *> (message));
}

/* The line ended on its own.  Before the store is committed nothing the
 * engine said has left, and the run fails with the line's error; after it,
 * the close asked for reports the end (uart_closed_cb). */
static void
closed_cb (KpaUart *uart G_GNUC_UNUSED, const GError *error, gpointer user_data)
{
  KpaProvision *self = KPA_PROVISION (user_data);

  KPG_DEBUG ("%s", error != nullptr ? error->message : "no error");
  if (self->state == RUN_STATE_COMMITTED || self->state == RUN_STATE_FINISHED)
    return;
  GError *outcome = nullptr;
  /* The line's own text for an end of file counts bytes: the operator is
   * told what it means first. */
  if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT))
    kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING,
             "The serial line to the station was lost (cable or USB adapter pulled, or the station switched off) "
             "before the device was provisioned: check the connection and run again");
  if (error != nullptr)
    outcome = kpg_error_copy (error);
  else
    kpg_error_set_l10n (&outcome, G_IO_ERROR, G_IO_ERROR_CLOSED,
                        "The serial line closed before the device was provisioned");
  run_finish (self, outcome);
}

static void
handle_state_change_cb (KpaGlue *glue G_GNUC_UNUSED, gpointer user_data)
{
  KpaProvision *self = KPA_PROVISION (user_data);
  guint32 state = payg_state_get_current ();

  KPG_DEBUG ("%s", kpa_payg_state_to_str (state));

  if (kpa_payg_state_is_provisioned (state))
    {
      if (self->state != RUN_STATE_WAITING)
        return;
      enter_provisioned (self);
      schedule_settle (self);
    }
  else if (state == PAYG_STATE_NOT_PROVISIONED)
    {
      if (self->state == RUN_STATE_PROVISIONED)
        run_move_to (self, RUN_STATE_WAITING);
      g_debug ("Device not provisioned yet");
    }
  else
    {
      g_critical ("Unexpected new state %u", state);
    }
}

/* The run's cancellable, cancelled by a signal from the operator
 * (interrupt.h).  Before the store is committed the run stops having written
 * nothing more, and the station has been told nothing; after it the device
 * is provisioned, and only the completion steps are left, which the program
 * then does not start. */
static gboolean
run_interrupted_cb (GCancellable *cancellable G_GNUC_UNUSED, gpointer user_data)
{
  KpaProvision *self = KPA_PROVISION (user_data);

  GError *error = nullptr;
  kpa_provision_set_interrupted (&error, self->state == RUN_STATE_COMMITTED);
  run_finish (self, error);
  return G_SOURCE_REMOVE;
}

gboolean
kpa_provision_set_interrupted (GError **error, gboolean provisioned)
{
  const char *name = kpa_interrupt_get_signal_name ();

  if (name != nullptr)
    kpa_run_facts_set_interrupted (name);
  if (provisioned)
    return kpg_error_set_l10n (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED,
                               "Interrupted by %s after the device was provisioned; run again with --finish to "
                               "complete it",
                               name);
  return kpg_error_set_l10n (error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED,
                             "Interrupted by %s; nothing was provisioned", name);
}

/* Where the store went, for the run report and the journal: the kind of
 * storage the block store was bound to, even when the run then refused it. */
static void
report_storage (KpaProvision *self)
{
  if (self->nvm == nullptr)
    return;

  g_autoptr(KpnNvmBackend) backend = nullptr;
  g_object_get (self->nvm, "backend", &backend, NULL);
  if (backend == nullptr)
    return;

  g_autofree char *location = kpn_nvm_backend_dup_location (backend);
  kpa_run_facts_set_storage (kpn_nvm_backend_get_kind (backend), location);
}

/* Storage, the engine and the start of provisioning.  A failure is the
 * run's outcome. */
static gboolean
run_set_up (KpaProvision *self, const KpaRunInputs *inputs, GError **error)
{
  g_autoptr(KpnNvmBackend) backend = nullptr;

  kpa_run_facts_reach (KPA_RUN_STEP_STORAGE);
  gboolean stored = kpa_storage_setup_bind (self->clock, inputs->nvm_path, inputs->legacy, &self->nvm, &backend, error);
  report_storage (self);
  if (!stored)
    return FALSE;

  self->glue = kpa_glue_new (self->nvm, self->clock);
  if (inputs->identity_given)
    {
      g_signal_connect (self->glue, "uart-send-message", G_CALLBACK (schedule_paygid_secret_provisioning_cb), self);
    }
  else
    {
      g_signal_connect (self->glue, "uart-send-message", G_CALLBACK (enqueue_message_cb), self);
      g_signal_connect (self->uart, "message-received", G_CALLBACK (forward_message_cb), self);
      g_signal_connect (self->uart, "closed", G_CALLBACK (closed_cb), self);
    }

  /* What the engine says while it starts is held, or schedules the local
   * provisioning message, as anything it says while the run waits. */
  run_move_to (self, RUN_STATE_WAITING);
  if (!kpa_glue_attach (self->glue, error))
    {
      kpg_prefix_error_text_l10n (error, "Failed to initialize Angaza library", ": ");
      return FALSE;
    }
  if (kpa_payg_state_is_provisioned (payg_state_get_current ()))
    {
      kpa_glue_detach (self->glue);
      /* The engine found it so: the one place that knows. */
      kpa_run_facts_set_found (payg_diag_get_payg_identity_le (), TRUE);
      kpa_run_facts_set_platform_key (kpa_platform_key_get_state ());
      return kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY, "Device is already provisioned");
    }

  g_signal_connect (self->glue, "handle-state-change", G_CALLBACK (handle_state_change_cb), self);
  kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Starting Angaza provisioning");
  if (!kpa_storage_setup_begin_provisioning (backend, error))
    return FALSE;
  kpa_run_facts_reach (KPA_RUN_STEP_WAITING);
  if (!inputs->identity_given)
    kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Waiting for the provisioning station on %s", inputs->tty_path);
  return TRUE;
}

/* The wait on the run's main loop, until the task has the outcome or the
 * cancellable stops it; then the engine is stopped and the line given back
 * as it was found. */
static void
run_wait (KpaProvision *self, GMainLoop *loop, GCancellable *cancellable)
{
  g_autoptr(GSource) interrupted = nullptr;
  if (cancellable != nullptr)
    {
      interrupted = g_cancellable_source_new (cancellable);
      g_source_set_callback (interrupted, G_SOURCE_FUNC (run_interrupted_cb), self, nullptr);
      g_source_set_static_name (interrupted, "run_interrupted_cb");
      g_source_attach (interrupted, nullptr);
    }
  g_main_loop_run (loop);
  if (interrupted != nullptr)
    g_source_destroy (interrupted);

  if (self->glue != nullptr)
    {
      kpa_glue_detach (self->glue);
      g_signal_handlers_disconnect_by_data (self->glue, self);
    }
  if (self->uart != nullptr)
    {
      g_signal_handlers_disconnect_by_data (self->uart, self);
      /* A run that ended before its close completed gives the line back
       * now, as it was found. */
      kpa_uart_abort (self->uart);
    }
}

/* The device is provisioned (the run succeeded, or a signal came after the
 * commit): the identity the stopped engine holds, whether the station got
 * its answer, and what the engine changed since the commit. */
static gboolean
run_conclude_provisioned (KpaProvision *self, gboolean has_station, gboolean answered, GError **error)
{
  /* The engine is stopped: its identity may be read now. */
  guint32 payg_id = payg_diag_get_payg_identity_le ();
  kpa_run_facts_set_payg_id (payg_id);
  kpa_log (KPA_OUTCOME_PROVISIONED, G_LOG_LEVEL_MESSAGE, "Provisioned PAYG ID %u", payg_id);
  /* The device holds the identity, the station has no answer for it: it
   * has not counted this unit and may hand the identity out again.  The run
   * goes on (the device is provisioned either way); the line reconciles the
   * identity with the station's records. */
  if (has_station && !answered)
    kpa_log (KPA_OUTCOME_UNANSWERED, G_LOG_LEVEL_WARNING,
             "The provisioning station was not answered: this device holds PAYG ID %u, "
             "which the station has not counted; reconcile it with the station's records",
             payg_id);

  /* The store was committed when the engine reported its state; only what
   * the engine changed since is left to write. */
  return !kpn_nvm_angaza_has_unsaved_blocks (self->nvm) || kpn_nvm_flush (KPN_NVM (self->nvm), TRUE, error);
}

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

  g_autoptr(KpaProvision) self = KPA_PROVISION (g_object_new (KPA_TYPE_PROVISION, nullptr));
  if (uart != nullptr)
    self->uart = KPA_UART (g_object_ref (uart));
  self->payg_id = inputs->payg_id;
  self->secret = inputs->secret;
  /* The task refers to the run object, which lets go of the task when it
   * gives the outcome. */
  g_autoptr(GTask) task = g_task_new (self, nullptr, run_task_done_cb, loop);
  self->task = G_TASK (g_object_ref (task));

  g_autoptr(GError) local_error = nullptr;
  if (!run_set_up (self, inputs, &local_error))
    run_finish (self, g_steal_pointer (&local_error));
  run_wait (self, loop, inputs->cancellable);

  /* The line is closed: what it wrote is final.  A run with a station (not
   * a line opened in an identity mode, which says nothing on it) tells
   * whether the station got its answer. */
  gboolean has_station = self->uart != nullptr && !inputs->identity_given;
  gboolean answered = has_station && station_answered (self);
  if (has_station)
    kpa_run_facts_set_station_answered (answered);

  gboolean ok = g_task_propagate_boolean (task, &local_error);
  if ((ok || g_error_matches (local_error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED_PROVISIONED))
      && !run_conclude_provisioned (self, has_station, answered, error))
    return FALSE;
  if (!ok)
    {
      g_propagate_error (error, g_steal_pointer (&local_error));
      return FALSE;
    }

  kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Angaza provisioning complete");
  return TRUE;
}

/* Binds the storage without writing anything, starts the engine on it and
 * stops it again: *@payg_id is the identity it holds, *@provisioned whether
 * it reports a provisioned state.  @backend_out gets the backend. */
static gboolean
find_identity (const char *nvm_path, gboolean *provisioned, guint32 *payg_id, KpnNvmBackend **backend_out,
               GError **error)
{
  g_autoptr(KpaProvision) self = KPA_PROVISION (g_object_new (KPA_TYPE_PROVISION, nullptr));

  gboolean stored = kpa_storage_setup_bind_existing (self->clock, nvm_path, &self->nvm, backend_out, error);
  report_storage (self);
  if (!stored)
    return FALSE;

  /* No handler takes the engine's greeting, and no main loop runs: the
   * engine starts, tells its state and stops again.  A block write it might
   * make meanwhile would only be scheduled, and is dropped with the store. */
  self->glue = kpa_glue_new (self->nvm, self->clock);
  if (!kpa_glue_attach (self->glue, error))
    {
      kpg_prefix_error_text_l10n (error, "Failed to initialize Angaza library", ": ");
      return FALSE;
    }
  guint32 state = payg_state_get_current ();
  kpa_glue_detach (self->glue);

  KPG_DEBUG ("engine state %u", state);
  *provisioned = kpa_payg_state_is_provisioned (state);
  *payg_id = *provisioned ? payg_diag_get_payg_identity_le () : 0;
  return TRUE;
}

gboolean
kpa_provision_find_provisioned (const KpaRunInputs *inputs, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (inputs != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  g_autoptr(KpnNvmBackend) backend = nullptr;
  gboolean provisioned = FALSE;
  guint32 payg_id = 0;
  if (!find_identity (inputs->nvm_path, &provisioned, &payg_id, &backend, error))
    return FALSE;
  if (!provisioned)
    return kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Device is not provisioned; nothing to finish");

  /* A production run never stores into a file it was not told about. */
  if (inputs->nvm_path == nullptr && !kpa_storage_setup_allows_backend (backend, inputs->legacy, error))
    return FALSE;

  kpa_run_facts_set_found (payg_id, FALSE);
  kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Finishing the device provisioned with PAYG ID %u", payg_id);
  return TRUE;
}

gboolean
kpa_provision_look_up (const char *nvm_path)
{
  g_autoptr(KpnNvmBackend) backend = nullptr;
  g_autoptr(GError) error = nullptr;
  gboolean provisioned = FALSE;
  guint32 payg_id = 0;

  if (!find_identity (nvm_path, &provisioned, &payg_id, &backend, &error))
    {
      KPG_DEBUG ("no store to look at: %s", kpg_error_get_english (error));
      return FALSE;
    }
  if (!provisioned)
    return FALSE;

  kpa_run_facts_set_found (payg_id, TRUE);
  kpa_run_facts_set_platform_key (kpa_platform_key_get_state ());
  /* The closing line tells it. */
  KPG_DEBUG ("the store holds PAYG ID %u", payg_id);
  return TRUE;
}
