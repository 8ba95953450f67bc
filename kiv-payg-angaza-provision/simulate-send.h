/* The simulated provisioning station: sends the demonstration identity's
 * provisioning message down a serial line to a device in station mode. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Sends one provisioning message for the demonstration identity and secret
 * on @tty_path and waits up to two seconds for the other end's first
 * answer; then closes the line once the message is written and the other
 * end has been quiet for two seconds since its last answer.  What the other
 * end sends meanwhile is logged (a refusal by its reason) and counted
 * below.
 * @cancellable (NULL: none), once cancelled, ends the sending at once with
 * KPA_PROVISION_ERROR_INTERRUPTED "Interrupted by SIGNAL" (the signal interrupt.h
 * noted); the line goes back as it was found. */
gboolean send_simulated_provisioning_message (const char *tty_path, GCancellable *cancellable, GError **error);

/* What the other end sent during the last call: its messages, and the
 * reason of the last refusal among them (NULL: none). */
guint kpa_simulate_send_answers (void);
const char *kpa_simulate_send_refusal (void);

G_END_DECLS
