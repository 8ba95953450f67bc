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

#include "build-info.h"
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

/* Index = KpaOutcome.  The texts for the line are in
 * kiv-payg-angaza-provision.catalog.  Each ID is fixed for good: the catalog
 * and the line's queries name it. */
static constexpr std::array<const char *, KPA_OUTCOME_LAST> outcome_ids = {
  nullptr,                            /* KPA_OUTCOME_NONE */
  "11f342e401614747bbb9eaf1ef5c000e", /* KPA_OUTCOME_PROVISIONED */
  "fa91bd490a3b42ad8061bd787c3d8e01", /* KPA_OUTCOME_NOT_READY */
  "ef24ff07caa948558e85a363a27b808a", /* KPA_OUTCOME_STEP_FAILED */
  "26cfa895774d429abb2b189800dc3b13", /* KPA_OUTCOME_FAILED */
  "62a6e513e9644db7af7e08eada2afd5a", /* KPA_OUTCOME_INTERRUPTED */
  "608a55f1012c40568c743a481f6f5c3b", /* KPA_OUTCOME_UNANSWERED */
  "3c6e1a0b5f7d4e2a9b8c7d6e5f4a3b21", /* KPA_OUTCOME_COMMITTED */
};

/* Index = KpaVerdict: the closing line's. */
static constexpr std::array<const char *, KPA_VERDICT_LAST> verdict_ids = {
  nullptr,                            /* KPA_VERDICT_NONE */
  "e9db966b578f44309683bb3eda214b20", /* KPA_VERDICT_COMPLETE */
  "ccd46cdcd7b349adbe15731dbbbca221", /* KPA_VERDICT_COMPLETE_UNANSWERED */
  "3e55234483a54396b779e6caf321f557", /* KPA_VERDICT_INCOMPLETE */
  "71b9ad5af1c244faa3babe2fd78b4671", /* KPA_VERDICT_INCOMPLETE_UNANSWERED */
  "0ab6eb4f433f45a7af60c8f9f8e72364", /* KPA_VERDICT_ALREADY_COMPLETE */
  "496d329d3c044bf28eee4eb74c5559b8", /* KPA_VERDICT_ALREADY_PROVISIONED */
  "9483f4c9d5394648aed3644cf3b4971c", /* KPA_VERDICT_UNCHANGED */
  "34ceeb520f8b4bb3a95176b030de4d42", /* KPA_VERDICT_NOT_PROVISIONED */
  "da399efb61c74b85bf0726104877b742", /* KPA_VERDICT_BUSY */
  "aa6ba5d709d84684b67c87308d77697c", /* KPA_VERDICT_SENT */
  "fee7bb40817f4a7082b6a6075cb23361", /* KPA_VERDICT_NOT_SENT */
};

static gboolean stderr_is_journal; /* standard error is the journal's stream */

/* What the line being logged by kpa_log() carries beyond GLib's fields.
 * The line itself goes through g_log(), so that the tests' expected
 * messages see it as any other; the writer finds this beside it. */
struct LineExtra
{
  const char *message_id;
  gboolean failure;    /* carries the run's error */
  gboolean closing;    /* the closing line: verdict and exit status */
  const char *console; /* the text in the operator's language */
};
static thread_local const LineExtra *line_extra;

const char *
kpa_journal_outcome_id (KpaOutcome outcome)
{
  KPG_RETURN_VAL_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST, NULL);
  return outcome_ids[outcome];
}

const char *
kpa_journal_verdict_id (KpaVerdict verdict)
{
  KPG_RETURN_VAL_IF_FAIL (verdict >= 0 && verdict < KPA_VERDICT_LAST, NULL);
  return verdict_ids[verdict];
}

/* The entries of a failure carry the run's error. */
static gboolean
outcome_is_failure (KpaOutcome outcome)
{
  return outcome == KPA_OUTCOME_NOT_READY || outcome == KPA_OUTCOME_STEP_FAILED || outcome == KPA_OUTCOME_FAILED
         || outcome == KPA_OUTCOME_INTERRUPTED;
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
         || (g_str_has_prefix (key, "KPA_") && !g_str_equal (key, "KPA_ENROLLMENT_OUTPUT"));
}

static void
add_field (std::vector<GLogField> &fields, const char *key, const char *value)
{
  if (value != nullptr)
    fields.push_back ({ key, value, -1 });
}

/* The fields the run's facts know so far; @numbers keeps the formatted
 * values alive. */
static void
add_fact_fields (std::vector<GLogField> &fields, std::vector<std::string> &numbers, const LineExtra *extra)
{
  const KpaRunFacts *f = kpa_run_facts_get ();
  auto add_text = [&fields] (const char *key, const KpaText &value) {
    if (value.has_value ())
      add_field (fields, key, value->c_str ());
  };
  auto add_number = [&fields, &numbers] (const char *key, gint64 value) {
    numbers.push_back (std::to_string (value));
    add_field (fields, key, numbers.back ().c_str ());
  };

  if (!f->run_id.empty ())
    add_field (fields, "KPA_RUN_ID", f->run_id.c_str ());
  add_text ("KPA_PRODUCT_SERIAL", f->product_serial);
  add_text ("KPA_PRODUCT_UUID", f->product_uuid);
  add_text ("KPA_VENDOR", f->vendor);
  add_text ("KPA_PRODUCT", f->product);
  add_field (fields, "KPA_TOOL_VERSION", KPA_TOOL_VERSION);
  add_field (fields, "KPA_BUILD_FINGERPRINT", kpa_build_mac_key_fingerprint ());
  if (f->fake_keystore)
    add_field (fields, "KPA_FAKE_KEYSTORE", "1");
  if (f->mode.has_value ())
    add_field (fields, "KPA_MODE", kpa_run_mode_to_str (*f->mode));
  add_text ("KPA_TTY", f->tty_path);
  add_text ("KPA_STORAGE", f->storage_kind);
  if (f->storage_kind.has_value ())
    add_text ("KPA_STORAGE_LOCATION", f->storage_location);
  if (f->payg_id.has_value ())
    add_number ("KPA_PAYG_ID", *f->payg_id);
  if (f->payg_id_requested.has_value ())
    add_number ("KPA_PAYG_ID_REQUESTED", *f->payg_id_requested);
  if (f->station_answered.has_value ())
    add_field (fields, "KPA_STATION_ANSWERED", *f->station_answered ? "1" : "0");
  if (extra->failure || extra->closing)
    {
      add_text ("KPA_ERROR_DOMAIN", f->error_domain);
      if (f->error_code.has_value ())
        add_number ("KPA_ERROR_CODE", *f->error_code);
    }
  if (extra->closing)
    {
      add_field (fields, "KPA_OUTCOME", kpa_verdict_to_str (f->verdict));
      if (f->exit_status.has_value ())
        add_number ("KPA_EXIT_STATUS", *f->exit_status);
    }
}

/* The entry of one line, English as logged, with the run's fields.  A
 * journal that is not there, or not there for the moment (restarted), is
 * GLib's concern: its writer addresses the socket anew for each entry, and
 * hands an entry too large for a datagram over in a file. */
static void
write_journal (GLogLevelFlags level, const GLogField *line, gsize n_line, const LineExtra *extra)
{
  std::vector<GLogField> fields;
  std::vector<std::string> numbers;
  fields.reserve (n_line + 24);
  /* Never reallocated: the fields point into it. */
  numbers.reserve (8);

  char priority[2] = { static_cast<char> ('0' + priority_for_level (level)), '\0' };
  add_field (fields, "PRIORITY", priority);
  add_field (fields, "SYSLOG_IDENTIFIER", SYSLOG_IDENTIFIER);
  add_field (fields, "MESSAGE_ID", extra->message_id);
  for (gsize i = 0; i < n_line; i++)
    if (line[i].value != nullptr && !field_is_ours (line[i].key))
      fields.push_back (line[i]);
  add_fact_fields (fields, numbers, extra);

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

  const LineExtra none = { nullptr, FALSE, FALSE, nullptr };
  const LineExtra *extra = line_extra != nullptr ? line_extra : &none;

  write_journal (level, fields, n_fields, extra);
  /* Where standard error is the journal's stream the entry above is the
   * line: writing it there too would make a second entry, at info. */
  if (!stderr_is_journal)
    {
      /* The program's own line, a library's line in two languages, or an
       * English one. */
      const char *shown = extra->console;
      if (shown == nullptr)
        shown = kpg_log_text_shown ();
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

/* One line: @english through g_log() for the journal, @console for the
 * operator. */
static void
log_line (const LineExtra &extra, GLogLevelFlags level, const char *english)
{
  line_extra = &extra;
  g_log (G_LOG_DOMAIN, level, "%s", english);
  line_extra = nullptr;
}

static LineExtra
outcome_extra (KpaOutcome outcome, const char *console)
{
  return { outcome_ids[outcome], outcome_is_failure (outcome), FALSE, console };
}

void
kpa_log (KpaOutcome outcome, GLogLevelFlags level, const char *format, ...)
{
  KPG_RETURN_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (format != NULL);

  va_list args;
  va_start (args, format);
  g_autofree char *console = nullptr;
  g_autofree char *english = kpg_strdup_vprintf_twice (format, args, &console);
  va_end (args);
  log_line (outcome_extra (outcome, console), level, english);
}

void
kpa_log_text (KpaOutcome outcome, GLogLevelFlags level, const char *msgid)
{
  KPG_RETURN_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (msgid != NULL);

  log_line (outcome_extra (outcome, _(msgid)), level, msgid);
}

void
kpa_log_error (KpaOutcome outcome, GLogLevelFlags level, const GError *error, const char *format)
{
  KPG_RETURN_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (error != NULL);
  KPG_RETURN_IF_FAIL (format != NULL);

  g_autofree char *english = g_strdup_printf (format, kpg_error_get_english (error));
  g_autofree char *console = g_strdup_printf (_(format), error->message);
  log_line (outcome_extra (outcome, console), level, english);
}

void
kpa_log_verdict (KpaVerdict verdict, const char *format, ...)
{
  KPG_RETURN_IF_FAIL (verdict > KPA_VERDICT_NONE && verdict < KPA_VERDICT_LAST);
  KPG_RETURN_IF_FAIL (format != NULL);

  va_list args;
  va_start (args, format);
  g_autofree char *console = nullptr;
  g_autofree char *english = kpg_strdup_vprintf_twice (format, args, &console);
  va_end (args);
  const LineExtra extra = { verdict_ids[verdict], FALSE, TRUE, console };
  log_line (extra, G_LOG_LEVEL_MESSAGE, english);
}

void
kpa_journal_send_outcome (KpaOutcome outcome, const char *message)
{
  KPG_RETURN_IF_FAIL (outcome > KPA_OUTCOME_NONE && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (message != NULL);

  const GLogField line[] = {
    { "MESSAGE", message, -1 },
    { "GLIB_DOMAIN", G_LOG_DOMAIN, -1 },
  };
  const LineExtra extra = outcome_extra (outcome, nullptr);
  write_journal (G_LOG_LEVEL_CRITICAL, line, G_N_ELEMENTS (line), &extra);
}

void
kpa_journal_send_script_line (const char *line)
{
  KPG_RETURN_IF_FAIL (line != NULL);

  /* Whatever the script wrote, the journal takes valid text only. */
  g_autofree char *valid = g_utf8_make_valid (line, -1);
  const GLogField fields[] = {
    { "MESSAGE", valid, -1 },
    { "GLIB_DOMAIN", G_LOG_DOMAIN, -1 },
    { "KPA_ENROLLMENT_OUTPUT", "1", -1 },
  };
  const LineExtra extra = { nullptr, FALSE, FALSE, nullptr };
  write_journal (G_LOG_LEVEL_INFO, fields, G_N_ELEMENTS (fields), &extra);
  if (!stderr_is_journal)
    {
      fputs (line, stderr);
      fputc ('\n', stderr);
    }
}
