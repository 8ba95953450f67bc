/* Error helpers shared by every library of the project. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Sets @error to the errno form of a failure: domain G_IO_ERROR, code
 * g_io_error_from_errno (errno), message "<formatted text>: <g_strerror>".
 * Call it right after the failing system call.  errno is the same after the
 * call as before it.  Always returns FALSE, so that a caller can write
 * `return kpg_error_set_errno (error, "Failed to open %s", name);`. */
gboolean kpg_error_set_errno (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);

/* Same, with the error number given explicitly.  errno is left as it was. */
gboolean kpg_error_set_errno_value (GError **error, int errsv, const char *format, ...) G_GNUC_PRINTF (3, 4);

/* The program's own translatable error texts.  An error made by these
 * functions carries the operator's language in its message and keeps the
 * same text in English, formatted from the untranslated @format with the
 * same arguments, for what machines read (the run report, the journal).
 * @format is the text as marked for translation (the msgid); it is
 * translated in the GETTEXT_PACKAGE domain.  Texts of the system and of
 * GLib inside an error (a strerror text, a GIO message) stay as they come.
 *
 *   return kpg_error_set_errno_l10n (error, "Failed to open %s", path);
 *   kpg_prefix_error_l10n (error, "Failed to read from TTY: ");
 *   ...
 *   report (kpg_error_get_english (error));
 *
 * Each returns FALSE, as kpg_error_set_errno () does. */
gboolean kpg_error_set_l10n (GError **error, GQuark domain, int code, const char *format, ...) G_GNUC_PRINTF (4, 5);
gboolean kpg_error_set_errno_l10n (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);
gboolean kpg_error_set_errno_value_l10n (GError **error, int errsv, const char *format, ...) G_GNUC_PRINTF (3, 4);
/* Prefixes *@error's message with @format, translated; the English noted
 * for the error (or its message) gets the untranslated prefix.  Nothing
 * when @error or *@error is NULL. */
void kpg_prefix_error_l10n (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);

/* @error's message in English: the text noted when the error was made by
 * the functions above, or by a copy of it, also after a plain
 * g_prefix_error (), whose prefix is kept as it is; otherwise the message
 * itself.  The text lives as long as @error and its message are unchanged. */
const char *kpg_error_get_english (const GError *error);

/* @format (an untranslated text of the program's catalogues) formatted with
 * @args twice: the English, returned, and its translation in *@translated,
 * from the same arguments.  @args is left as it was.  Free both with g_free. */
char *kpg_strdup_vprintf_twice (const char *format, va_list args, char **translated) G_GNUC_PRINTF (1, 0);

/* g_error_copy () that keeps the English noted for @error. */
GError *kpg_error_copy (const GError *error);

/* Prefixes *@error with @msgid, translated, and @separator (as it is): for a
 * text the translations hold without the separator, such as a heading that
 * is also shown alone. */
void kpg_prefix_error_text_l10n (GError **error, const char *msgid, const char *separator);

/* Closes @fd keeping errno unchanged.  A close that fails with EBADF is a
 * programming error and stops the process with an assertion; other failures
 * (EINTR, EIO on the last close) are ignored, as the descriptor is gone. */
void kpg_close_keep_errno (int fd);

G_END_DECLS
