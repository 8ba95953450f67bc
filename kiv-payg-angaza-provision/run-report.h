/* The run record (--report PATH): one JSON document describing a run, for
 * the line's manufacturing system, rendered from the run's facts
 * (run-facts.h).
 *
 * The record at PATH is always this run's: it is replaced by a record in the
 * "running" state before anything else is done, by one in the "committed"
 * state once the engine's store is on the medium (before the station can
 * hear of it), and by the final record at the end.  A run killed outright
 * leaves its last record.  Until kpa_run_report_begin () has been called
 * every other function returns at once, so a run without --report does no
 * work for it.
 *
 *   kpa_run_report_begin (path);                  // after option parsing
 *   if (!kpa_run_report_write_running (&error))   // stop: status 2
 *   ...
 *   kpa_run_report_write_committed (&error);      // warn on failure
 *   ...
 *   kpa_run_report_end ();                        // after kpa_run_facts_decide ()
 *
 * The record never holds the secret, the provisioning MAC key or the data
 * store key: the facts never hold them. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Starts a record to be written to @path (copied). */
void kpa_run_report_begin (const char *path);

/* TRUE between begin and end. */
gboolean kpa_run_report_active (void);

/* Replaces the file at the record's path by the record so far, in the
 * "running" state.  On failure the caller ends the run before doing
 * anything.  A record that did not reach the path is forgotten (nothing more
 * is written); one that did, but whose directory could not be synced, stays
 * claimed, so that kpa_run_report_end () replaces it by the final record and
 * its error. */
gboolean kpa_run_report_write_running (GError **error);

/* Replaces the file at the record's path by the record so far, in the
 * "committed" state.  On failure the record stays claimed (the final one is
 * still tried). */
gboolean kpa_run_report_write_committed (GError **error);

/* Writes the final record (mode 0644) of a run whose verdict is decided, and
 * forgets the record.  A record that cannot be written is a warning; the
 * exit status stays as it is. */
void kpa_run_report_end (void);

/* The record's document as it would be written now (tests). */
char *kpa_run_report_render (void);

G_END_DECLS
