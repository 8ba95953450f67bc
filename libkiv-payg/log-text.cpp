/* A library's log line in English and in the operator's language
 * (log-text.h). */
#include <config.h>

#include "log-text.h"

#include <array>

#include "error.h"
#include "guard.h"

void
kpg_log_text (const char *log_domain, GLogLevelFlags level, const char *format, ...)
{
  KPG_RETURN_IF_FAIL (format != NULL);

  va_list args;
  va_start (args, format);
  g_autofree char *shown = nullptr;
  g_autofree char *english = kpg_strdup_vprintf_twice (format, args, &shown);
  va_end (args);

  /* What g_log () would give a writer, and the shown text beside it. */
  const std::array<GLogField, 3> fields = { {
      { "MESSAGE", english, -1 },
      { KPG_LOG_FIELD_SHOWN, shown, -1 },
      { "GLIB_DOMAIN", log_domain, -1 },
  } };
  g_log_structured_array (level, fields.data (), log_domain != nullptr ? fields.size () : fields.size () - 1);
}
