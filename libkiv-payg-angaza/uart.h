/* KpaUart: the serial line to the provisioning station.
 *
 * Every message in either direction is KPA_UART_MESSAGE_SIZE bytes.  The
 * transport keeps one read of a whole message pending while the line is open,
 * emits ::message-received for each message read, writes queued messages at
 * most one per 20 ms, and closes once the queue is written and the station
 * has been quiet for two seconds, emitting ::closed. */
#pragma once

#include <gio/gio.h>

#include "uart-message.h"

G_BEGIN_DECLS

/* The line to the station when none is named. */
#define KPA_UART_DEFAULT_TTY_PATH "/dev/ttyUSB0"

#define KPA_TYPE_UART (kpa_uart_get_type ())
G_DECLARE_FINAL_TYPE (KpaUart, kpa_uart, KPA, UART, GObject)

/* Opens and configures @tty_path (an absolute path; NULL for the default)
 * and starts reading.  Connect handlers after this returns and disconnect
 * them before dropping the last reference. */
KpaUart *kpa_uart_new (const gchar *tty_path, GCancellable *cancellable, GError **error);

/* Queues a copy of the KPA_UART_MESSAGE_SIZE bytes at @data.  TRUE means
 * queued, not yet written. */
gboolean kpa_uart_send_message (KpaUart *self, const guint8 *data, GError **error);

/* How many queued messages have been written whole to the line since it
 * was opened, oldest first: a message counted here has left for the
 * station's end (the serial driver holds it), one dropped with the queue
 * never will. */
guint kpa_uart_get_n_written (KpaUart *self);

/* Closes the line once everything queued has been written and nothing has
 * arrived for two seconds.  The result reports the first error of the
 * line's whole life. */
void kpa_uart_close_async (KpaUart *self, GCancellable *cancellable,
                           GAsyncReadyCallback callback, gpointer user_data);
gboolean kpa_uart_close_finish (KpaUart *self, GAsyncResult *result, GError **error);

/* Ends the line now: what is still queued is dropped, and the descriptor is
 * closed before this returns, with the line's settings put back as they
 * were found at open and exclusive use ended.  ::closed is emitted and a
 * pending close completes, as with any close; nothing happens on a line
 * already closed. */
void kpa_uart_abort (KpaUart *self);

G_END_DECLS
