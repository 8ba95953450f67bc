/* A library's log line in two languages: English in MESSAGE, for the
 * journal and whoever reads it by machine, and the operator's language in a
 * field of its own, which the program's writer shows on the console and
 * leaves out of the journal.  A writer that does not know the field (GLib's
 * default one, a test's) shows MESSAGE.
 *
 *   kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Dropped %lu bytes", n);
 *
 * @format is the untranslated text (an xgettext keyword): it is translated
 * here, in the program's text domain, and formatted twice with the same
 * arguments. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* The field that carries the line in the operator's language. */
#define KPG_LOG_FIELD_SHOWN "KPG_MESSAGE_SHOWN"

void kpg_log_text (const char *log_domain, GLogLevelFlags level, const char *format, ...) G_GNUC_PRINTF (3, 4);

G_END_DECLS
