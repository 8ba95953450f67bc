/* The program's log writer (journal.h): each log line to the standard
 * streams as GLib writes it, and to the systemd journal's socket as a
 * structured entry with the run's fields and outcome events. */
#include "journal.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "byte-order.h"
#include "guard.h"
#include "paths.h"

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

struct OutcomeRow
{
  const char *message_id; /* fixed for good: the catalog and the line's queries name it */
  int priority;           /* of an entry sent for the journal alone */
};

/* Index = KpaOutcome.  The texts for the operator are in
 * kiv-payg-angaza-provision.catalog. */
static constexpr std::array<OutcomeRow, KPA_OUTCOME_LAST> outcomes = { {
    { nullptr, PRIORITY_INFO },                              /* KPA_OUTCOME_NONE */
    { "11f342e401614747bbb9eaf1ef5c000e", PRIORITY_NOTICE }, /* KPA_OUTCOME_PROVISIONED */
    { "e9db966b578f44309683bb3eda214b20", PRIORITY_NOTICE }, /* KPA_OUTCOME_COMPLETED */
    { "496d329d3c044bf28eee4eb74c5559b8", PRIORITY_ERR },    /* KPA_OUTCOME_ALREADY_PROVISIONED */
    { "fa91bd490a3b42ad8061bd787c3d8e01", PRIORITY_ERR },    /* KPA_OUTCOME_NOT_READY */
    { "ef24ff07caa948558e85a363a27b808a", PRIORITY_ERR },    /* KPA_OUTCOME_STEP_FAILED */
    { "26cfa895774d429abb2b189800dc3b13", PRIORITY_ERR },    /* KPA_OUTCOME_FAILED */
    { "62a6e513e9644db7af7e08eada2afd5a", PRIORITY_ERR },    /* KPA_OUTCOME_INTERRUPTED */
    /* KPA_OUTCOME_UNANSWERED */
    { "608a55f1012c40568c743a481f6f5c3b", PRIORITY_WARNING },
} };

static int journal_fd = -1;        /* connected to the journal's socket; -1: no journal */
static gboolean stderr_is_journal; /* standard error is the journal's stream */
/* The outcome of the line being logged by kpa_journal_log_outcome(). */
static KpaOutcome logging_outcome = KPA_OUTCOME_NONE;

static char *field_payg_id;
static char *field_mode;
static char *field_storage;
static char *field_product_serial;
static const char *field_station_answered;

const char *
kpa_journal_outcome_id (KpaOutcome outcome)
{
  KPG_RETURN_VAL_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST, NULL);
  return outcomes[outcome].message_id;
}

static int
priority_for_level (GLogLevelFlags level)
{
  if (level & G_LOG_LEVEL_ERROR)
    return PRIORITY_CRIT;
  /* A critical line ends the run (a failed check or completion step) or
   * reports a programming error: both are errors to whoever reads the
   * journal. */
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

/* One field in the journal's native protocol: "KEY=value\n", or, for a value
 * with a line end, "KEY\n", its length as 64 bits little-endian, the value
 * and "\n". */
static void
append_field (std::string &entry, std::string_view key, std::string_view value)
{
  entry.append (key);
  if (value.find ('\n') == std::string_view::npos)
    {
      entry.push_back ('=');
      entry.append (value);
    }
  else
    {
      entry.push_back ('\n');
      std::array<guint8, 8> len;
      kpg_put_le64 (len.data (), value.size ());
      entry.append (reinterpret_cast<const char *> (len.data ()), len.size ());
      entry.append (value);
    }
  entry.push_back ('\n');
}

/* The fields this writer sets itself: a line's own are not sent twice. */
static gboolean
field_is_ours (const char *key)
{
  return g_str_equal (key, "PRIORITY") || g_str_equal (key, "SYSLOG_IDENTIFIER") || g_str_equal (key, "MESSAGE_ID")
         || g_str_has_prefix (key, "KPA_");
}

/* A GLib field the journal accepts: upper-case letters, digits and
 * underscores, not starting with an underscore (those are the journal's
 * own). */
static gboolean
field_key_valid (const char *key)
{
  if (key[0] == '\0' || key[0] == '_' || strlen (key) > 64)
    return FALSE;
  for (const char *c = key; *c != '\0'; c++)
    if (!g_ascii_isupper (*c) && !g_ascii_isdigit (*c) && *c != '_')
      return FALSE;
  return TRUE;
}

static void
append_run_fields (std::string &entry, KpaOutcome outcome, int priority)
{
  g_autofree char *priority_text = g_strdup_printf ("%d", priority);
  append_field (entry, "PRIORITY", priority_text);
  append_field (entry, "SYSLOG_IDENTIFIER", SYSLOG_IDENTIFIER);
  if (outcomes[outcome].message_id != nullptr)
    append_field (entry, "MESSAGE_ID", outcomes[outcome].message_id);
  if (field_payg_id != nullptr)
    append_field (entry, "KPA_PAYG_ID", field_payg_id);
  if (field_mode != nullptr)
    append_field (entry, "KPA_MODE", field_mode);
  if (field_storage != nullptr)
    append_field (entry, "KPA_STORAGE", field_storage);
  if (field_product_serial != nullptr)
    append_field (entry, "KPA_PRODUCT_SERIAL", field_product_serial);
  if (field_station_answered != nullptr)
    append_field (entry, "KPA_STATION_ANSWERED", field_station_answered);
}

/* One datagram per entry.  An entry the journal does not take (too large
 * for a datagram, the journal gone) is lost to the journal only. */
static gboolean
send_entry (const std::string &entry)
{
  ssize_t n;
  do
    n = send (journal_fd, entry.data (), entry.size (), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == (ssize_t) entry.size ();
}

static gboolean
send_line (GLogLevelFlags level, const GLogField *fields, gsize n_fields)
{
  std::string entry;

  append_run_fields (entry, logging_outcome, priority_for_level (level));
  for (gsize i = 0; i < n_fields; i++)
    {
      const GLogField &f = fields[i];
      if (f.value == nullptr || field_is_ours (f.key) || !field_key_valid (f.key))
        continue;
      gsize len = f.length < 0 ? strlen (static_cast<const char *> (f.value)) : (gsize) f.length;
      append_field (entry, f.key, std::string_view (static_cast<const char *> (f.value), len));
    }
  return send_entry (entry);
}

static const char *
field_value (const GLogField *fields, gsize n_fields, const char *key)
{
  for (gsize i = 0; i < n_fields; i++)
    if (g_str_equal (fields[i].key, key) && fields[i].length < 0)
      return static_cast<const char *> (fields[i].value);
  return nullptr;
}

/* A serial console in the C locale shows "…" as "?": there the line says
 * "..." instead.  The journal keeps the text as it is. */
static GLogWriterOutput
write_stream (GLogLevelFlags level, const GLogField *fields, gsize n_fields)
{
  static constexpr char ELLIPSIS[] = "\u2026";
  const char *message = field_value (fields, n_fields, "MESSAGE");

  if (message == nullptr || g_get_console_charset (nullptr) || strstr (message, ELLIPSIS) == nullptr)
    return g_log_writer_default (level, fields, n_fields, nullptr);

  g_auto(GStrv) parts = g_strsplit (message, ELLIPSIS, -1);
  g_autofree char *readable = g_strjoinv ("...", parts);
  g_autofree GLogField *copy = g_new (GLogField, n_fields);
  for (gsize i = 0; i < n_fields; i++)
    {
      copy[i] = fields[i];
      if (g_str_equal (fields[i].key, "MESSAGE"))
        {
          copy[i].value = readable;
          copy[i].length = -1;
        }
    }
  return g_log_writer_default (level, copy, n_fields, nullptr);
}

static GLogWriterOutput
journal_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer)
{
  gboolean sent = FALSE;

  /* The journal gets the lines standard error gets: debug lines only when
   * G_MESSAGES_DEBUG asks for them. */
  if (journal_fd >= 0 && !g_log_writer_default_would_drop (level, field_value (fields, n_fields, "GLIB_DOMAIN")))
    sent = send_line (level, fields, n_fields);

  /* Where standard error is the journal's stream, GLib's writer would put
   * the same line into the journal again, as an entry of its own.  A fatal
   * line still goes through it, which ends the process. */
  if (sent && stderr_is_journal && (level & G_LOG_FLAG_FATAL) == 0)
    return G_LOG_WRITER_HANDLED;
  return write_stream (level, fields, n_fields);
}

static int
connect_journal (const char *path)
{
  struct sockaddr_un address = {};
  if (strlen (path) >= sizeof address.sun_path)
    return -1;
  address.sun_family = AF_UNIX;
  strcpy (address.sun_path, path);

  int fd = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (connect (fd, reinterpret_cast<struct sockaddr *> (&address), sizeof address) != 0)
    {
      close (fd);
      return -1;
    }
  return fd;
}

void
kpa_journal_init (void)
{
  static gboolean initialized;

  KPG_RETURN_IF_FAIL (!initialized);
  initialized = TRUE;

  stderr_is_journal = g_log_writer_is_journald (STDERR_FILENO);
  /* The socket is there whenever the journal runs: under a service and on
   * the console of a machine that runs systemd alike. */
  journal_fd = connect_journal (kpg_path_get (KPG_PATH_KIND_JOURNAL_SOCKET));
  g_log_set_writer_func (journal_writer, nullptr, nullptr);
}

gboolean
kpa_journal_connected (void)
{
  return journal_fd >= 0;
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

void
kpa_journal_log_outcome (KpaOutcome outcome, GLogLevelFlags level, const char *format, ...)
{
  KPG_RETURN_IF_FAIL (outcome >= 0 && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (format != NULL);

  va_list args;
  va_start (args, format);
  logging_outcome = outcome;
  g_logv (G_LOG_DOMAIN, level, format, args);
  logging_outcome = KPA_OUTCOME_NONE;
  va_end (args);
}

void
kpa_journal_send_outcome (KpaOutcome outcome, int exit_status, const char *message)
{
  KPG_RETURN_IF_FAIL (outcome > KPA_OUTCOME_NONE && outcome < KPA_OUTCOME_LAST);
  KPG_RETURN_IF_FAIL (message != NULL);

  if (journal_fd < 0)
    return;

  std::string entry;
  append_run_fields (entry, outcome, outcomes[outcome].priority);
  g_autofree char *status = g_strdup_printf ("%d", exit_status);
  append_field (entry, "KPA_EXIT_STATUS", status);
  append_field (entry, "MESSAGE", message);
  send_entry (entry);
}
