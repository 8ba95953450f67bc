/* The program's log writer (journal.h): each log line to the systemd journal
 * through GLib's journal writer, in English and with the run's fields, and
 * to the standard streams in the operator's language. */
#include <config.h>

#include "journal.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <glib/gi18n-lib.h>

#include "error.h"
#include "guard.h"
#include "log-text.h"

/* The journal's names for the syslog levels. */
enum
{
  PRIORITY_CRIT = 2,
  PRIORITY_ERR = 3,
  PRIORITY_WARNING = 4,
  PRIORITY_NOTICE = 5,
  PRIORITY_INFO = 6,
  PRIORITY_DEBUG = 7,
};

static constexpr char SYSLOG_IDENTIFIER[] = "kiv-payg-angaza-provision";

/* No exit status on the entry. */
static constexpr int NOT_FINAL = -1;

struct OutcomeRow
{
  const char *message_id; /* fixed for good: the catalog and the line's queries name it */
  int exit_status;        /* of a log line of this outcome, which always ends the run; NOT_FINAL */
};

/* Index = KpaOutcome.  The texts for the operator are in
 * kiv-payg-angaza-provision.catalog.  A failed readiness check or completion
 * step is its critical line, and the program then ends with status 2. */
static constexpr std::array<OutcomeRow, KPA_OUTCOME_LAST> outcomes = { {
    { nullptr, NOT_FINAL },                            /* KPA_OUTCOME_NONE */
    { "11f342e401614747bbb9eaf1ef5c000e", NOT_FINAL }, /* KPA_OUTCOME_PROVISIONED */
    { "e9db966b578f44309683bb3eda214b20", NOT_FINAL }, /* KPA_OUTCOME_COMPLETED */
    { "496d329d3c044bf28eee4eb74c5559b8", NOT_FINAL }, /* KPA_OUTCOME_ALREADY_PROVISIONED */
    { "fa91bd490a3b42ad8061bd787c3d8e01", 2 },         /* KPA_OUTCOME_NOT_READY */
    { "ef24ff07caa948558e85a363a27b808a", 2 },         /* KPA_OUTCOME_STEP_FAILED */
    { "26cfa895774d429abb2b189800dc3b13", NOT_FINAL }, /* KPA_OUTCOME_FAILED */
    { "62a6e513e9644db7af7e08eada2afd5a", NOT_FINAL }, /* KPA_OUTCOME_INTERRUPTED */
    { "608a55f1012c40568c743a481f6f5c3b", NOT_FINAL }, /* KPA_OUTCOME_UNANSWERED */
} };

static gboolean stderr_is_journal; /* standard error is the journal's stream */
static guint logged_outcomes;      /* bit per KpaOutcome */

static char *field_payg_id;
static char *field_mode;
static char *field_storage;
static char *field_product_serial;
static const char *field_station_answered; /* "1", "0" or NULL */

/* What the line being logged by kpa_log() carries beyond GLib's fields.
 * The line itself goes through g_log(), so that the tests' expected
 * messages see it as any other; the writer finds this beside it. */
struct LineExtra
{
  KpaOutcome outcome;
  int exit_status;     /* NOT_FINAL: none */
  const char *console; /* the text in the operator's language */
};
static thread_local const LineExtra *line_extra;

const char *
kpa_journal_outcome_id (KpaOutcome outcome)
{
  KPG_RETURN_VAL_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST, NULL);
  return outcomes[outcome].message_id;
}

gboolean
kpa_journal_outcome_logged (KpaOutcome outcome)
{
  KPG_RETURN_VAL_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST, FALSE);
  return (logged_outcomes & (1u << outcome)) != 0;
}

gboolean
kpa_journal_owns_stderr (void)
{
  return stderr_is_journal;
}

/* GLib gives critical 4; here a critical line ends the run (a failed check
 * or completion step) or reports a programming error: both are errors to
 * whoever reads the journal. */
static int
priority_for_level (GLogLevelFlags level)
{
  if (level & G_LOG_LEVEL_ERROR)
    return PRIORITY_CRIT;
  if (level & G_LOG_LEVEL_CRITICAL)
    return PRIORITY_ERR;
  if (level & G_LOG_LEVEL_WARNING)
    return PRIORITY_WARNING;
  if (level & G_LOG_LEVEL_MESSAGE)
    return PRIORITY_NOTICE;
  if (level & G_LOG_LEVEL_INFO)
    return PRIORITY_INFO;
  return PRIORITY_DEBUG;
}

static const char *
field_value (const GLogField *fields, gsize n_fields, const char *key)
{
  for (gsize i = 0; i < n_fields; i++)
    if (g_str_equal (fields[i].key, key) && fields[i].length < 0)
      return static_cast<const char *> (fields[i].value);
  return nullptr;
}

/* The fields this writer sets itself: a line's own are not sent twice. */
static gboolean
field_is_ours (const char *key)
{
  return g_str_equal (key, "PRIORITY") || g_str_equal (key, "SYSLOG_IDENTIFIER") || g_str_equal (key, "MESSAGE_ID")
         || g_str_has_prefix (key, "KPA_") || g_str_equal (key, KPG_LOG_FIELD_SHOWN);
}

static void
add_field (std::vector<GLogField> &fields, const char *key, const char *value)
{
  if (value != nullptr)
    fields.push_back ({ key, value, -1 });
}

/* The entry of one line, English as logged, with the run's fields.  A
 * journal that is not there, or not there for the moment (restarted), is
 * GLib's concern: its writer addresses the socket anew for each entry, and
 * hands an entry too large for a datagram over in a file. */
static void
write_journal (GLogLevelFlags level, const GLogField *line, gsize n_line, KpaOutcome outcome, int exit_status)
{
  std::vector<GLogField> fields;
  fields.reserve (n_line + 8);

  char priority[2] = { static_cast<char> ('0' + priority_for_level (level)), '\0' };
  add_field (fields, "PRIORITY", priority);
  add_field (fields, "SYSLOG_IDENTIFIER", SYSLOG_IDENTIFIER);
  add_field (fields, "MESSAGE_ID", outcomes[outcome].message_id);
  for (gsize i = 0; i < n_line; i++)
    if (line[i].value != nullptr && !field_is_ours (line[i].key))
      fields.push_back (line[i]);
  add_field (fields, "KPA_PAYG_ID", field_payg_id);
  add_field (fields, "KPA_MODE", field_mode);
  add_field (fields, "KPA_STORAGE", field_storage);
  add_field (fields, "KPA_PRODUCT_SERIAL", field_product_serial);
  add_field (fields, "KPA_STATION_ANSWERED", field_station_answered);
  g_autofree char *status = exit_status != NOT_FINAL ? g_strdup_printf ("%d", exit_status) : nullptr;
  add_field (fields, "KPA_EXIT_STATUS", status);

  g_log_writer_journald (level, fields.data (), fields.size (), nullptr);
}

/* The line as GLib writes it on the standard streams, with @text as its
 * message.  A serial console in the C locale shows "…" as "?": there the
 * line says "..." instead. */
static void
write_console (GLogLevelFlags level, const GLogField *line, gsize n_line, const char *text)
{
  static constexpr char ELLIPSIS[] = "\u2026";
  g_autofree char *readable = nullptr;

  if (text != nullptr && !g_get_console_charset (nullptr) && strstr (text, ELLIPSIS) != nullptr)
    {
      g_auto(GStrv) parts = g_strsplit (text, ELLIPSIS, -1);
      readable = g_strjoinv ("...", parts);
      text = readable;
    }

  std::vector<GLogField> fields (line, line + n_line);
  for (GLogField &f : fields)
    if (text != nullptr && g_str_equal (f.key, "MESSAGE"))
      {
        f.value = text;
        f.length = -1;
      }
  g_log_writer_standard_streams (level, fields.data (), fields.size (), nullptr);
}

static GLogWriterOutput
program_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  /* Both readers get what standard error would: debug lines only when
   * G_MESSAGES_DEBUG asks for them. */
  if (g_log_writer_default_would_drop (level, field_value (fields, n_fields, "GLIB_DOMAIN")))
    return G_LOG_WRITER_HANDLED;

  const LineExtra none = { KPA_OUTCOME_NONE, NOT_FINAL, nullptr };
  const LineExtra *extra = line_extra != nullptr ? line_extra : &none;

  write_journal (level, fields, n_fields, extra->outcome, extra->exit_status);
  /* Where standard error is the journal's stream the entry above is the
   * line: writing it there too would make a second entry, at info. */
  if (!stderr_is_journal)
    {
      /* The program's own line, a library's line in two languages, or an
       * English one. */
      const char *shown = extra->console;
      if (shown == nullptr)
        shown = field_value (fields, n_fields, KPG_LOG_FIELD_SHOWN);
      if (shown == nullptr)
        shown = field_value (fields, n_fields, "MESSAGE");
      write_console (level, fields, n_fields, shown);
    }
  /* A fatal line of g_log() ends the process in g_log() itself. */
  return G_LOG_WRITER_HANDLED;
}

void
kpa_journal_init (void)
{
  static gboolean initialized;

  KPG_RETURN_IF_FAIL (!initialized);
  initialized = TRUE;

  stderr_is_journal = g_log_writer_is_journald (STDERR_FILENO);
  g_log_set_writer_func (program_writer, nullptr, nullptr);
}

static void
set_field (char **field, const char *value)
{
  g_free (*field);
  *field = g_strdup (value);
}

void
kpa_journal_set_payg_id (guint32 payg_id)
{
  g_free (field_payg_id);
  field_payg_id = g_strdup_printf ("%u", payg_id);
}

void
kpa_journal_set_mode (const char *mode)
{
  set_field (&field_mode, mode);
}

void
kpa_journal_set_storage (const char *kind)
{
  set_field (&field_storage, kind);
}

void
kpa_journal_set_product_serial (const char *serial)
{
  set_field (&field_product_serial, serial);
}

void
kpa_journal_set_station_answered (gboolean answered)
{
  field_station_answered = answered ? "1" : "0";
}

/* One line: @english through g_log() for the journal, @console for the
 * operator. */
static void
log_line (KpaOutcome outcome, GLogLevelFlags level, int exit_status, const char *english, const char *console)
{
  logged_outcomes |= 1u << outcome;
  const LineExtra extra = { outcome, exit_status, console };
  line_extra = &extra;
  g_log (G_LOG_DOMAIN, level, "%s", english);
  line_extra = nullptr;
}

/* @format with @args, once as written and once translated. */
static void
log_formatted (KpaOutcome outcome, GLogLevelFlags level, int exit_status, const char *format, va_list args)
{
  g_autofree char *console = nullptr;
  g_autofree char *english = kpg_strdup_vprintf_twice (format, args, &console);
  log_line (outcome, level, exit_status, english, console);
}

void
kpa_log (KpaOutcome outcome, GLogLevelFlags level, const char *format, ...)
{
  KPG_RETURN_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (format != NULL);

  va_list args;
  va_start (args, format);
  log_formatted (outcome, level, outcomes[outcome].exit_status, format, args);
  va_end (args);
}

void
kpa_log_text (KpaOutcome outcome, GLogLevelFlags level, const char *msgid)
{
  KPG_RETURN_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (msgid != NULL);

  log_line (outcome, level, outcomes[outcome].exit_status, msgid, _(msgid));
}

void
kpa_log_error (KpaOutcome outcome, GLogLevelFlags level, const GError *error, const char *format)
{
  KPG_RETURN_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (error != NULL);
  KPG_RETURN_IF_FAIL (format != NULL);

  g_autofree char *english = g_strdup_printf (format, kpg_error_get_english (error));
  g_autofree char *console = g_strdup_printf (_(format), error->message);
  log_line (outcome, level, outcomes[outcome].exit_status, english, console);
}

void
kpa_log_verdict (KpaOutcome outcome, int exit_status, const char *format, ...)
{
  KPG_RETURN_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (exit_status >= 0);
  KPG_RETURN_IF_FAIL (format != NULL);

  va_list args;
  va_start (args, format);
  log_formatted (outcome, G_LOG_LEVEL_MESSAGE, exit_status, format, args);
  va_end (args);
}

void
kpa_journal_send_outcome (KpaOutcome outcome, int exit_status, const char *message)
{
  KPG_RETURN_IF_FAIL (outcome > KPA_OUTCOME_NONE && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (message != NULL);

  logged_outcomes |= 1u << outcome;
  const GLogField line[] = {
    { "MESSAGE", message, -1 },
    { "GLIB_DOMAIN", G_LOG_DOMAIN, -1 },
  };
  write_journal (G_LOG_LEVEL_CRITICAL, line, G_N_ELEMENTS (line), outcome, exit_status);
}
