/* KpaGlue: hosts the PAYG engine on a GLib main loop.
 *
 * The glue starts and stops the engine, runs its processing on time (on the
 * timer the engine asks for, and promptly when it requests processing), feeds
 * it the seconds that have passed and serves its host functions, the prod_
 * functions of payg.h: block reads and writes go to the glue's block store;
 * serial output, state changes and feedback requests come out as signals.
 *
 * The host functions carry no context, so at most one glue is attached at a
 * time; it serves every host function.  Attaching takes no reference: detach
 * a glue (or let dispose do it) before its last reference goes.
 *
 * Signals, all run-last:
 *   "feedback-start" (KpaGlue *glue, gint script, gpointer user_data)
 *   "handle-state-change" (KpaGlue *glue, gpointer user_data)
 *   "uart-send-message" (KpaGlue *glue, gpointer data, guint length,
 *                        gpointer user_data) -> gboolean
 *       TRUE when the handler took the message; emission stops at the first
 *       handler that returns TRUE.
 *
 * Use: create the glue with its block store (already bound to a backend) and
 * a clock, connect the handlers, attach, run the main loop, detach, release.
 */
#pragma once

#include <gio/gio.h>

#include "clock.h"
#include "nvm-angaza.h"

G_BEGIN_DECLS

/* Most seconds handed to the engine in one payg_all_process call; a longer
 * absence is caught up in slices of this size. */
#define KPA_GLUE_MAX_PROCESS_SECONDS 4290

#define KPA_TYPE_GLUE (kpa_glue_get_type ())
G_DECLARE_FINAL_TYPE (KpaGlue, kpa_glue, KPA, GLUE, GObject)

/* A new, detached glue on @nvm and @clock (a real clock when NULL).  Its
 * sources go to the thread-default main context of this call. */
KpaGlue *kpa_glue_new (KpnNvmAngaza *nvm, KpgClock *clock);

/* Makes @self the attached glue and starts the engine; processing the engine
 * requested while starting has run when this returns.  TRUE at once when
 * @self is already attached; G_IO_ERROR_BUSY when another glue is. */
gboolean kpa_glue_attach (KpaGlue *self, GError **error);

/* Runs pending processing and stops the engine when @self is attached, then
 * removes @self's pending sources in every case. */
void kpa_glue_detach (KpaGlue *self);

/* Runs pending processing requests of the attached glue @self now: at most
 * two passes; a request still pending after them is left to the main loop. */
void kpa_glue_flush_queue (KpaGlue *self);

G_END_DECLS
