/*
 * Routes all GLib structured logging through one writer. The writer tallies criticals and warnings
 * in the global fuzz_log_counts and keeps the last critical's message text, passing only
 * error-level lines on to the default writer.
 */
#include "fuzz-common.h"

FuzzLogCounts fuzz_log_counts;

static GLogWriterOutput
counting_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  if ((level & G_LOG_LEVEL_ERROR) != 0)
    return g_log_writer_default (level, fields, n_fields, user_data);

  if ((level & G_LOG_LEVEL_CRITICAL) != 0)
    {
      fuzz_log_counts.criticals++;
      for (gsize i = 0; i < n_fields; i++)
        if (g_str_equal (fields[i].key, "MESSAGE"))
          {
            // Frees the earlier copy so that only the newest critical text is kept.
            g_free (fuzz_log_counts.last_critical);
            fuzz_log_counts.last_critical = g_strdup (static_cast<const char *> (fields[i].value));
          }
    }
  else if ((level & G_LOG_LEVEL_WARNING) != 0)
    {
      fuzz_log_counts.warnings++;
    }
  return G_LOG_WRITER_HANDLED;
}

void
fuzz_log_init (void)
{
  g_setenv ("G_MESSAGES_DEBUG", "all", TRUE);
  g_log_set_writer_func (counting_writer, NULL, NULL);
}

void
fuzz_log_reset (void)
{
  fuzz_log_counts.criticals = 0;
  fuzz_log_counts.warnings = 0;
  g_clear_pointer (&fuzz_log_counts.last_critical, g_free);
}
