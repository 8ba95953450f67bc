#include <config.h>

#include "simulate-send.h"

#include <array>
#include <cstring>

#include "cmdline.h"
#include "guard.h"
#include "uart.h"

typedef struct
{
  GMainLoop *loop;
  GError *error; /* the close's outcome; NULL when the line closed cleanly */
} SimulateSendState;

static void
simulate_send_closed_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  auto *state = static_cast<SimulateSendState *> (user_data);

  kpa_uart_close_finish (KPA_UART (source), result, &state->error);
  g_main_loop_quit (state->loop);
}

gboolean
send_simulated_provisioning_message (const char *tty_path, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  g_autoptr(GMainLoop) loop = g_main_loop_new (nullptr, FALSE);
  g_autoptr(KpaUart) uart = kpa_uart_new (tty_path, nullptr, error);
  if (uart == nullptr)
    return FALSE;

  std::array<guint8, KPA_UART_MESSAGE_SIZE> message;
  if (!kpa_uart_package_provisioning_message (message.data (), KPA_DEMONSTRATION_PAYG_ID,
                                              kpa_demonstration_secret.data ()))
    g_error ("Failed to package the provisioning message");

  gboolean queued = kpa_uart_send_message (uart, message.data (), error);
  /* The link keeps its own copy. */
  explicit_bzero (message.data (), message.size ());
  if (!queued)
    return FALSE;

  SimulateSendState state = { loop, nullptr };
  kpa_uart_close_async (uart, nullptr, simulate_send_closed_cb, &state);
  g_main_loop_run (loop);

  if (state.error != nullptr)
    {
      g_propagate_error (error, state.error);
      return FALSE;
    }
  return TRUE;
}
