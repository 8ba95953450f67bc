/* A library's log line in English and in the operator's language
 * (log-text.h). */
#include <config.h>

#include "log-text.h"

#include <cerrno>

#include <gio/gio.h>
#include <glib/gi18n-lib.h>

#include "error.h"
#include "guard.h"

/* The shown text of the line being logged.  GLib hands a line logged from
 * inside a writer to its fallback writer, never to the program's. */
static thread_local const char *shown_text;

static void
log_twice (const char *log_domain, GLogLevelFlags level, const char *english, const char *shown)
{
  const char *outer = shown_text;
  shown_text = shown;
  g_log (log_domain, level, "%s", english);
  shown_text = outer;
}

void
kpg_log_text (const char *log_domain, GLogLevelFlags level, const char *format, ...)
{
  KPG_RETURN_IF_FAIL (format != NULL);

  va_list args;
  va_start (args, format);
  g_autofree char *shown = nullptr;
  g_autofree char *english = kpg_strdup_vprintf_twice (format, args, &shown);
  va_end (args);
  log_twice (log_domain, level, english, shown);
}

void
kpg_log_error_text (const char *log_domain, GLogLevelFlags level, const GError *error, const char *format)
{
  KPG_RETURN_IF_FAIL (error != NULL);
  KPG_RETURN_IF_FAIL (format != NULL);

  g_autofree char *english = g_strdup_printf (format, kpg_error_get_english (error));
  g_autofree char *shown = g_strdup_printf (_(format), error->message);
  log_twice (log_domain, level, english, shown);
}

void
kpg_log_errno_text (const char *log_domain, GLogLevelFlags level, int errsv, const char *format, ...)
{
  KPG_RETURN_IF_FAIL (format != NULL);
  int saved = errno;

  va_list args;
  va_start (args, format);
  g_autofree char *shown = nullptr;
  g_autofree char *english = kpg_strdup_vprintf_twice (format, args, &shown);
  va_end (args);

  /* The errno error's English has the system's text untranslated. */
  g_autoptr(GError) error = nullptr;
  kpg_error_set_errno_value (&error, errsv, "%s", english);
  g_autofree char *shown_full = g_strdup_printf ("%s: %s", shown, g_strerror (errsv));
  log_twice (log_domain, level, kpg_error_get_english (error), shown_full);
  errno = saved;
}

const char *
kpg_log_text_shown (void)
{
  return shown_text;
}
