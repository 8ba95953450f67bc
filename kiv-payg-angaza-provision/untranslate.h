/* A message shown in the operator's language, put back into English for the
 * run report.
 *
 * Every translated text the program can show comes from a message catalogue
 * in use: this program's own, GLib's (its error messages) and the C
 * library's (the system error texts).  Rather than keep a list of the texts
 * that may appear, the catalogues gettext reads for the current language are
 * read whole, and each translated text found in the message, with the values
 * of its fields, is replaced by its original. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* @message in English, as far as the catalogues in use tell.  A message
 * shown untranslated comes back as it is.  Free with g_free. */
char *kpa_untranslate (const char *message);

G_END_DECLS
