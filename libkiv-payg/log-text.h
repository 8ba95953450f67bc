/* A library's log line in two languages: English in MESSAGE, for the
 * journal and whoever reads it by machine, and the operator's language
 * beside it, which the program's writer shows on the console and leaves out
 * of the journal.  A writer that does not ask for it (GLib's default one, a
 * test's) shows MESSAGE.
 *
 *   kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Dropped %lu bytes", n);
 *
 * @format is the untranslated text (an xgettext keyword): it is translated
 * here, in the program's text domain, and formatted twice with the same
 * arguments.  The line goes through g_log () in English, so that a test's
 * g_test_expect_message () and the fatal levels treat it as any other. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

void kpg_log_text (const char *log_domain, GLogLevelFlags level, const char *format, ...) G_GNUC_PRINTF (3, 4);

/* The same for a text whose one "%s" is @error's message: English with the
 * error's English (kpg_error_get_english ()), shown with its message. */
void kpg_log_error_text (const char *log_domain, GLogLevelFlags level, const GError *error, const char *format);

/* The same for a failed system call: @format, then ": " and the system's
 * text for @errsv, untranslated in English and in the operator's language
 * on the console.  errno is left as it was. */
void kpg_log_errno_text (const char *log_domain, GLogLevelFlags level, int errsv, const char *format, ...)
    G_GNUC_PRINTF (4, 5);

/* For a log writer: the line kpg_log_text () is logging, in the operator's
 * language, while the writer runs for it (same thread); NULL for any other
 * line. */
const char *kpg_log_text_shown (void);

G_END_DECLS
