/* The simulated provisioning station: sends the demonstration identity's
 * provisioning message down a serial line to a device in station mode. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Sends one provisioning message for the demonstration identity and secret
 * on @tty_path, then closes the line once the message is written and the
 * other end has been quiet for two seconds (what it sends is ignored).
 * @cancellable (NULL: none), once cancelled, ends the sending at once with
 * G_IO_ERROR_CANCELLED "Interrupted by SIGNAL" (the signal interrupt.h
 * noted); the line goes back as it was found. */
gboolean send_simulated_provisioning_message (const char *tty_path, GCancellable *cancellable, GError **error);

G_END_DECLS
