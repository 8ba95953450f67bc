/* SIGINT, SIGTERM and SIGHUP while the program waits.
 *
 * Once watched, the first of these signals no longer ends the process: it is
 * noted and cancels one GCancellable, which every wait of the program
 * watches (the run's main loop, the simulated station) and the completion
 * steps check between steps.  Whoever waits decides what a cancellation
 * means to it: the run stops, the simulated station stops sending; the
 * enrollment script's wait takes no cancellable, so that a step under way
 * ends first.  A
 * second signal ends the process at once, as the signal would without the
 * watch, even while a blocking call runs.
 *
 *   kpa_interrupt_watch ();                                   // before a mode waits
 *   GCancellable *cancellable = kpa_interrupt_get_cancellable ();
 *   ...
 *   if (g_cancellable_is_cancelled (cancellable))             // between steps
 *     ...kpa_interrupt_get_signal_name ()...
 *
 * The signals are taken on the default main context: one that arrives while
 * no main loop runs cancels at the next wait.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Takes the three signals over, on the default main context.  Idempotent. */
void kpa_interrupt_watch (void);

/* Gives the signals back to their default action; the signal noted stays
 * noted and the cancellable stays cancelled. */
void kpa_interrupt_unwatch (void);

/* The one cancellable the first signal cancels; owned by this module, alive
 * for the whole process. */
GCancellable *kpa_interrupt_get_cancellable (void);

/* The first signal noted, or 0. */
int kpa_interrupt_get_signal (void);

/* Its name ("SIGINT", "SIGTERM", "SIGHUP"), or NULL. */
const char *kpa_interrupt_get_signal_name (void);

G_END_DECLS
