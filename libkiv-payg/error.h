/* Error helpers shared by every library of the project. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Sets @error to the errno form of a failure: domain G_IO_ERROR, code
 * g_io_error_from_errno (errno), message "<formatted text>: <g_strerror>".
 * Its English (kpg_error_get_english ()) holds the C library's untranslated
 * text for the error number instead.  Call it right after the failing
 * system call.  errno is the same after the call as before it.  Always
 * returns FALSE, so that a caller can write
 * `return kpg_error_set_errno (error, "Failed to open %s", name);`. */
gboolean kpg_error_set_errno (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);

/* Same, with the error number given explicitly.  errno is left as it was. */
gboolean kpg_error_set_errno_value (GError **error, int errsv, const char *format, ...) G_GNUC_PRINTF (3, 4);

/* The program's own translatable error texts.  An error made by these
 * functions carries the operator's language in its message and the same
 * text in English, formatted from the untranslated @format with the same
 * arguments, for what machines read (the run report, the journal).
 * @format is the text as marked for translation (the msgid); it is
 * translated in the GETTEXT_PACKAGE domain.  A system text inside an error
 * (a strerror text) is the C library's translation in the message and its
 * untranslated text in the English; GLib's texts (a GIO message) stay as
 * they come.
 *
 *   return kpg_error_set_errno_l10n (error, "Failed to open %s", path);
 *   kpg_prefix_error_l10n (error, "Failed to read from TTY: ");
 *   ...
 *   report (kpg_error_get_english (error));
 *
 * The English travels inside the error: g_error_copy (), a signal's
 * G_TYPE_ERROR argument, g_propagate_error (), GTask and the prefixes keep
 * it.  It lives in the errors of the domains that have room for it: the
 * project's own (KPG_DEFINE_ERROR_QUARK ()) and GLib's G_IO_ERROR,
 * G_OPTION_ERROR and G_FILE_ERROR.  An error of any other domain has its
 * message for English.
 *
 * Each returns FALSE, as kpg_error_set_errno () does. */
gboolean kpg_error_set_l10n (GError **error, GQuark domain, int code, const char *format, ...) G_GNUC_PRINTF (4, 5);
gboolean kpg_error_set_errno_l10n (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);
gboolean kpg_error_set_errno_value_l10n (GError **error, int errsv, const char *format, ...) G_GNUC_PRINTF (3, 4);
/* Prefixes *@error's message with @format, translated; its English gets the
 * untranslated prefix.  Nothing when @error or *@error is NULL. */
void kpg_prefix_error_l10n (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);

/* @error's message in English: the text it carries when made by the
 * functions above (or copied from one), also after a plain g_prefix_error ()
 * or g_propagate_prefixed_error (), whose prefix is kept as it is; otherwise
 * the message itself.  The text lives as long as @error and its message are
 * unchanged. */
const char *kpg_error_get_english (const GError *error);

/* @format (an untranslated text of the program's catalogues) formatted with
 * @args twice: the English, returned, and its translation in *@translated,
 * from the same arguments.  @args is left as it was.  Free both with g_free. */
char *kpg_strdup_vprintf_twice (const char *format, va_list args, char **translated) G_GNUC_PRINTF (1, 0);

/* g_error_copy (), which keeps the English. */
GError *kpg_error_copy (const GError *error);

/* Prefixes *@error with @msgid, translated, and @separator (as it is): for a
 * text the translations hold without the separator, such as a heading that
 * is also shown alone. */
void kpg_prefix_error_text_l10n (GError **error, const char *msgid, const char *separator);

/* Registers @name (a string that lives as long as the process) as an error
 * domain whose errors carry their English, and returns its quark.  Once per
 * name, before any error of the domain exists: KPG_DEFINE_ERROR_QUARK ()
 * does both. */
GQuark kpg_error_domain_register_static (const char *name);

/* Defines q_n_quark (), the quark of the error domain named QN, as
 * G_DEFINE_QUARK () does, for a domain whose errors carry their English: a
 * GLib extended error domain, registered on first use. */
#define KPG_DEFINE_ERROR_QUARK(QN, q_n)                                                                                \
  GQuark q_n##_quark (void)                                                                                            \
  {                                                                                                                    \
    static GQuark q;                                                                                                   \
    static gsize initialized;                                                                                          \
    if (g_once_init_enter (&initialized))                                                                              \
      {                                                                                                                \
        q = kpg_error_domain_register_static (#QN);                                                                    \
        g_once_init_leave (&initialized, 1);                                                                           \
      }                                                                                                                \
    return q;                                                                                                          \
  }

/* Closes @fd keeping errno unchanged.  A close that fails with EBADF is a
 * programming error and stops the process with an assertion; other failures
 * (EINTR, EIO on the last close) are ignored, as the descriptor is gone. */
void kpg_close_keep_errno (int fd);

G_END_DECLS
