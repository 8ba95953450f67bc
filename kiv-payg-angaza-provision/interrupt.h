/* SIGINT, SIGTERM and SIGHUP while the program waits.
 *
 * Once watched, the first of these signals no longer ends the process: it is
 * noted and handed, on the main loop, to the handler of whoever waits (the
 * run stops, a completion step ends first).  A second one ends the process
 * at once, as the signal would without the watch, even while a blocking
 * call runs.
 *
 *   kpa_interrupt_watch ();                       // before a mode waits
 *   kpa_interrupt_set_handler (stop_cb, self);    // while a main loop runs
 *   ...
 *   if (kpa_interrupt_check ())                   // between blocking steps
 *     return FALSE;
 */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef void (*KpaInterruptFunc) (gpointer user_data);

/* Takes the three signals over, on the default main context.  Idempotent. */
void kpa_interrupt_watch (void);

/* Gives the signals back to their default action; the signal noted stays
 * noted. */
void kpa_interrupt_unwatch (void);

/* @func runs on the main loop when the first signal arrives, or at once when
 * one has arrived already; NULL removes the handler. */
void kpa_interrupt_set_handler (KpaInterruptFunc func, gpointer user_data);

/* Delivers a signal that arrived while no main loop ran; TRUE once a signal
 * has been noted. */
gboolean kpa_interrupt_check (void);

/* The first signal noted, or 0. */
int kpa_interrupt_get_signal (void);

/* Its name ("SIGINT", "SIGTERM", "SIGHUP"), or NULL. */
const char *kpa_interrupt_get_signal_name (void);

G_END_DECLS
