/* What the run report learns before the run: the mode the options ask for,
 * the platform's identification and the readiness checks' outcomes.  The
 * checks and the report do not know each other; they meet here. */
#pragma once

#include <glib.h>

#include "cmdline.h"
#include "platform-checks.h"

G_BEGIN_DECLS

/* Begins the report at @cmdline's report path and replaces the file there by
 * this run's record in the running state.  FALSE, with @error set, when that
 * record cannot be written: the run must stop before doing anything. */
gboolean kpa_run_report_feed_begin (const KpaCmdline *cmdline, GError **error);

/* The readiness checks' observer (a KpaPlatformCheckFunc): each outcome, and
 * a failure's critical line as the run's error. */
void kpa_run_report_feed_check (KpaPlatformCheck check, gboolean passed, const char *message, gpointer user_data);

G_END_DECLS
