/* The simulated provisioning station (simulate-send.h): one provisioning
 * message for the demonstration identity, sent down a serial line. */
#include <config.h>

#include "simulate-send.h"

#include <array>
#include <cstring>

#include "cmdline.h"
#include "error.h"
#include "guard.h"
#include "interrupt.h"
#include "journal.h"
#include "provision-run.h"
#include "uart.h"

/* How long the station waits for a first answer before it closes the line:
 * the quiet span after which a device closes its own line.  A device
 * answers a provisioning message once its store is committed, well within
 * it; each answer then keeps the line open for the link's own quiet span
 * (uart.h), so that answers that follow are heard too. */
static constexpr guint ANSWER_WAIT_MS = 2000;

typedef struct
{
  GMainLoop *loop;
  KpaUart *uart;
  GError *error; /* the close's outcome; NULL when the line closed cleanly */
  gboolean closing; /* the close was asked for */
  guint answer_timer;
} SimulateSendState;

/* What the other end sent back. */
static guint answers;
static char *last_refusal;

guint
kpa_simulate_send_answers (void)
{
  return answers;
}

const char *
kpa_simulate_send_refusal (void)
{
  return last_refusal;
}

static void simulate_send_closed_cb (GObject *source, GAsyncResult *result, gpointer user_data);

/* Asks the line to close, once: it closes when the message has left and
 * the other end has been quiet for the link's quiet span since its last
 * answer. */
static void
simulate_send_close (SimulateSendState *state)
{
  g_clear_handle_id (&state->answer_timer, g_source_remove);
  if (state->closing)
    return;
  state->closing = TRUE;
  kpa_uart_close_async (state->uart, nullptr, simulate_send_closed_cb, state);
}

/* No answer came within ANSWER_WAIT_MS of the sending. */
static gboolean
simulate_send_no_answer_cb (gpointer user_data)
{
  auto *state = static_cast<SimulateSendState *> (user_data);

  state->answer_timer = 0;
  simulate_send_close (state);
  return G_SOURCE_REMOVE;
}

/* A message from the other end: a refusal by its reason, anything else
 * (the engine's greeting, its acknowledgement) by its arrival only.  The
 * first one starts the close, which waits for the line to be quiet. */
static void
simulate_send_answer_cb (KpaUart *, gpointer data, gpointer user_data)
{
  simulate_send_close (static_cast<SimulateSendState *> (user_data));
  answers++;
  g_autofree char *refusal = kpa_uart_message_describe_refusal (static_cast<const guint8 *> (data));
  if (refusal != nullptr)
    {
      kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING, "The other end refused the provisioning message: %s", refusal);
      g_free (last_refusal);
      last_refusal = g_steal_pointer (&refusal);
    }
  else
    kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "The other end answered without a refusal");
}

/* A signal ends the sending at once; the line goes back as it was found. */
static gboolean
simulate_send_interrupted_cb (GCancellable *cancellable G_GNUC_UNUSED, gpointer user_data)
{
  auto *state = static_cast<SimulateSendState *> (user_data);

  if (state->error == nullptr)
    kpg_error_set_l10n (&state->error, KPA_PROVISION_ERROR, KPA_PROVISION_ERROR_INTERRUPTED, "Interrupted by %s",
                        kpa_interrupt_get_signal_name ());
  simulate_send_close (state);
  kpa_uart_abort (state->uart);
  return G_SOURCE_REMOVE;
}

static void
simulate_send_closed_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  auto *state = static_cast<SimulateSendState *> (user_data);

  g_autoptr(GError) error = nullptr;
  if (!kpa_uart_close_finish (KPA_UART (source), result, &error) && state->error == nullptr)
    state->error = g_steal_pointer (&error);
  g_main_loop_quit (state->loop);
}

gboolean
send_simulated_provisioning_message (const char *tty_path, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (cancellable == NULL || G_IS_CANCELLABLE (cancellable), FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  g_autoptr(GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  g_autoptr(KpaUart) uart = kpa_uart_new (tty_path, nullptr, error);
  if (uart == nullptr)
    return FALSE;

  std::array<guint8, KPA_UART_MESSAGE_SIZE> message;
  if (!kpa_uart_package_provisioning_message (message.data (), KPA_DEMONSTRATION_PAYG_ID,
                                              kpa_demonstration_secret.data ()))
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to package the provisioning message");
      return FALSE;
    }

  gboolean queued = kpa_uart_send_message (uart, message.data (), error);
  /* The link keeps its own copy. */
  explicit_bzero (message.data (), message.size ());
  if (!queued)
    return FALSE;

  kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Sending the provisioning message for PAYG ID %u on %s",
           KPA_DEMONSTRATION_PAYG_ID, tty_path);
  answers = 0;
  g_clear_pointer (&last_refusal, g_free);

  SimulateSendState state = { loop, uart, nullptr, FALSE, 0 };
  g_signal_connect (uart, "message-received", G_CALLBACK (simulate_send_answer_cb), &state);
  /* A line that ends on its own (an error, a hang-up) ends the wait. */
  g_signal_connect_swapped (uart, "closed", G_CALLBACK (simulate_send_close), &state);
  state.answer_timer = g_timeout_add (ANSWER_WAIT_MS, simulate_send_no_answer_cb, &state);
  /* The wait: a first answer or ANSWER_WAIT_MS, then the close; or the
   * cancellable. */
  g_autoptr(GSource) interrupted = nullptr;
  if (cancellable != nullptr)
    {
      interrupted = g_cancellable_source_new (cancellable);
      g_source_set_callback (interrupted, G_SOURCE_FUNC (simulate_send_interrupted_cb), &state, nullptr);
      g_source_set_static_name (interrupted, "simulate_send_interrupted_cb");
      g_source_attach (interrupted, nullptr);
    }
  g_main_loop_run (loop);
  if (interrupted != nullptr)
    g_source_destroy (interrupted);
  g_clear_handle_id (&state.answer_timer, g_source_remove);
  g_signal_handlers_disconnect_by_data (uart, &state);

  if (state.error != nullptr)
    {
      g_propagate_error (error, state.error);
      return FALSE;
    }
  return TRUE;
}
