/* The run report: what a run notes about itself, the JSON record made of it,
 * and the record's atomic replacement of the file at the report's path. */
#include <config.h>

#include "run-report.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build-info.h"
#include "error.h"
#include "file-replace.h"
#include "guard.h"
#include "journal.h"
#include "paths.h"
#include "report-json.h"

/* Raised whenever a field is added, renamed or changes its meaning. */
static constexpr gint64 REPORT_FORMAT = 3;

/* Systemd's environment variable naming the service's run. */
static constexpr char INVOCATION_ID_ENV[] = "INVOCATION_ID";

static constexpr std::array<const char *, KPA_REPORT_N_STEPS> step_names = {
  "remove-bios-capsule",
  "enroll-secure-boot-keys",
  "check-platform-key",
};

static constexpr std::array<const char *, 4> outcome_names = {
  "not-run",
  "passed",
  "failed",
  "skipped",
};

namespace
{
/* A string of the record, or null. */
using Text = std::optional<std::string>;

struct Report
{
  std::string path;
  gint64 started_real_us = 0;
  gint64 started_mono_us = 0;
  Text machine_id;
  Text boot_id;
  Text invocation_id;
  Text mode;
  Text vendor, product, bios_version, product_serial, product_uuid;
  gboolean checks_skipped = FALSE;
  std::vector<std::pair<std::string, KpaReportOutcome>> checks;
  Text storage_kind;
  Text storage_location;
  gboolean have_payg_id = FALSE;
  guint32 payg_id = 0;
  gboolean committed = FALSE; /* the engine's store is on the medium */
  std::optional<gboolean> station_answered;
  std::array<KpaReportOutcome, KPA_REPORT_N_STEPS> steps {};
  Text error;
  Text error_domain;
  std::optional<int> error_code;
  Text interrupted_by; /* the signal's name */
};

/* What the record describes: the run so far, or how it ended. */
struct Ending
{
  gboolean ended;
  int exit_status;
  gint64 real_us;
  gint64 mono_us;
};
} // namespace

static Report *report;

static Text
text (const char *value)
{
  return value != nullptr ? Text (value) : std::nullopt;
}

static const char *
get (const Text &value)
{
  return value ? value->c_str () : nullptr;
}

/* A 128-bit ID as the journal writes it: 32 lowercase hex digits, without
 * the dashes of the UUID form.  NULL when @text (a file's line, or a value)
 * is not one. */
static char *
normalize_id (const char *text)
{
  if (text == nullptr)
    return nullptr;
  g_autoptr(GString) id = g_string_new (nullptr);
  for (const char *p = text; *p != '\0'; p++)
    {
      if (*p == '-' || (*p == '\n' && p[1] == '\0'))
        continue;
      if (!g_ascii_isxdigit (*p))
        return nullptr;
      g_string_append_c (id, g_ascii_tolower (*p));
    }
  if (id->len != 32)
    return nullptr;
  return g_string_free (g_steal_pointer (&id), FALSE);
}

static char *
read_id (KpgPathKind kind)
{
  g_autofree char *contents = nullptr;
  if (!g_file_get_contents (kpg_path_get (kind), &contents, nullptr, nullptr))
    return nullptr;
  return normalize_id (contents);
}

void
kpa_run_report_begin (const char *path)
{
  KPG_RETURN_IF_FAIL (path != NULL);
  KPG_RETURN_IF_FAIL (report == NULL);

  report = new Report;
  report->path = path;
  report->started_real_us = g_get_real_time ();
  report->started_mono_us = g_get_monotonic_time ();

  g_autofree char *machine_id = read_id (KPG_PATH_KIND_MACHINE_ID);
  g_autofree char *boot_id = read_id (KPG_PATH_KIND_BOOT_ID);
  g_autofree char *invocation_id = normalize_id (g_getenv (INVOCATION_ID_ENV));
  report->machine_id = text (machine_id);
  report->boot_id = text (boot_id);
  report->invocation_id = text (invocation_id);
}

gboolean
kpa_run_report_active (void)
{
  return report != nullptr;
}

void
kpa_run_report_set_mode (const char *mode)
{
  if (report != nullptr)
    report->mode = text (mode);
}

void
kpa_run_report_set_platform (const char *vendor, const char *product, const char *bios_version,
                             const char *product_serial, const char *product_uuid)
{
  if (report == nullptr)
    return;
  report->vendor = text (vendor);
  report->product = text (product);
  report->bios_version = text (bios_version);
  report->product_serial = text (product_serial);
  report->product_uuid = text (product_uuid);
}

void
kpa_run_report_add_check (const char *name)
{
  KPG_RETURN_IF_FAIL (name != NULL);
  if (report != nullptr)
    report->checks.emplace_back (name, report->checks_skipped ? KPA_REPORT_SKIPPED : KPA_REPORT_NOT_RUN);
}

void
kpa_run_report_check (const char *name, KpaReportOutcome outcome)
{
  KPG_RETURN_IF_FAIL (name != NULL);
  if (report == nullptr)
    return;
  auto check = std::find_if (report->checks.begin (), report->checks.end (),
                             [name] (const auto &added) { return added.first == name; });
  KPG_RETURN_IF_FAIL (check != report->checks.end ());
  check->second = outcome;
}

void
kpa_run_report_skip_checks (void)
{
  if (report == nullptr)
    return;
  report->checks_skipped = TRUE;
  for (auto &check : report->checks)
    check.second = KPA_REPORT_SKIPPED;
}

void
kpa_run_report_set_storage (const char *kind, const char *location)
{
  KPG_RETURN_IF_FAIL (kind != NULL);
  if (report == nullptr)
    return;
  report->storage_kind = text (kind);
  report->storage_location = text (location != nullptr ? location : "");
}

void
kpa_run_report_set_payg_id (guint32 payg_id)
{
  if (report == nullptr)
    return;
  report->have_payg_id = TRUE;
  report->payg_id = payg_id;
}

void
kpa_run_report_step (KpaReportStep step, KpaReportOutcome outcome)
{
  KPG_RETURN_IF_FAIL (step < KPA_REPORT_N_STEPS);
  if (report != nullptr)
    report->steps[step] = outcome;
}

void
kpa_run_report_set_station_answered (gboolean answered)
{
  if (report != nullptr)
    report->station_answered = answered;
}

void
kpa_run_report_set_gerror (const GError *error)
{
  KPG_RETURN_IF_FAIL (error != NULL);
  if (report == nullptr)
    return;
  report->error = text (kpg_error_get_english (error));
  report->error_domain = text (g_quark_to_string (error->domain));
  report->error_code = error->code;
}

void
kpa_run_report_set_error (const char *english)
{
  KPG_RETURN_IF_FAIL (english != NULL);
  if (report == nullptr)
    return;
  report->error = text (english);
  report->error_domain.reset ();
  report->error_code.reset ();
}

void
kpa_run_report_set_interrupted (const char *signal_name)
{
  KPG_RETURN_IF_FAIL (signal_name != NULL);
  if (report != nullptr)
    report->interrupted_by = text (signal_name);
}

static const char *
state_name (const Ending &ending)
{
  if (!ending.ended)
    return report->committed ? "committed" : "running";
  if (report->interrupted_by.has_value ())
    return "interrupted";
  return ending.exit_status == 0 ? "succeeded" : "failed";
}

/* "2026-12-15T05:16:50.123Z" */
static char *
format_utc (gint64 real_us)
{
  g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc (real_us / G_USEC_PER_SEC);
  g_autofree char *seconds = g_date_time_format (time, "%Y-%m-%dT%H:%M:%S");
  return g_strdup_printf ("%s.%03dZ", seconds, (int) (real_us % G_USEC_PER_SEC / 1000));
}

static void
add_outcome (KpaJsonWriter *json, const char *name, KpaReportOutcome outcome)
{
  kpa_json_writer_begin_object (json, nullptr);
  kpa_json_writer_add_string (json, "name", name);
  kpa_json_writer_add_string (json, "outcome", outcome_names[outcome]);
  kpa_json_writer_end_object (json);
}

static char *
build_document (const Ending &ending)
{
  g_autoptr(KpaJsonWriter) json = kpa_json_writer_new ();

  g_autofree char *started = format_utc (report->started_real_us);
  g_autofree char *ended = ending.ended ? format_utc (ending.real_us) : nullptr;
  char fingerprint[KPA_MAC_KEY_FINGERPRINT_LENGTH + 1];
  kpa_uart_mac_key_fingerprint (fingerprint);

  kpa_json_writer_begin_object (json, nullptr);
  kpa_json_writer_add_int (json, "format", REPORT_FORMAT);
  kpa_json_writer_add_string (json, "tool", "kiv-payg-angaza-provision");
  kpa_json_writer_add_string (json, "tool_version", KPA_TOOL_VERSION);
  kpa_json_writer_add_string (json, "state", state_name (ending));
  kpa_json_writer_add_string (json, "signal", get (report->interrupted_by));
  kpa_json_writer_add_string (json, "mode", get (report->mode));
  kpa_json_writer_add_string (json, "started_at", started);
  kpa_json_writer_add_string (json, "ended_at", ended);
  if (ending.ended)
    {
      kpa_json_writer_add_int (json, "duration_ms", (ending.mono_us - report->started_mono_us) / 1000);
      kpa_json_writer_add_int (json, "exit_status", ending.exit_status);
    }
  else
    {
      kpa_json_writer_add_null (json, "duration_ms");
      kpa_json_writer_add_null (json, "exit_status");
    }
  kpa_json_writer_add_string (json, "error", get (report->error));
  kpa_json_writer_add_string (json, "error_domain", get (report->error_domain));
  if (report->error_code)
    kpa_json_writer_add_int (json, "error_code", *report->error_code);
  else
    kpa_json_writer_add_null (json, "error_code");
  kpa_json_writer_add_string (json, "machine_id", get (report->machine_id));
  kpa_json_writer_add_string (json, "boot_id", get (report->boot_id));
  kpa_json_writer_add_string (json, "invocation_id", get (report->invocation_id));

  kpa_json_writer_begin_object (json, "build");
  kpa_json_writer_add_string (json, "engine", kpa_build_engine ());
  kpa_json_writer_add_string (json, "mac_key_fingerprint", fingerprint);
  kpa_json_writer_end_object (json);

  kpa_json_writer_begin_object (json, "platform");
  kpa_json_writer_add_string (json, "vendor", get (report->vendor));
  kpa_json_writer_add_string (json, "product", get (report->product));
  kpa_json_writer_add_string (json, "bios_version", get (report->bios_version));
  kpa_json_writer_add_string (json, "product_serial", get (report->product_serial));
  kpa_json_writer_add_string (json, "product_uuid", get (report->product_uuid));
  kpa_json_writer_end_object (json);

  kpa_json_writer_begin_object (json, "readiness_checks");
  kpa_json_writer_add_boolean (json, "skipped", report->checks_skipped);
  kpa_json_writer_begin_array (json, "checks");
  for (const auto &check : report->checks)
    add_outcome (json, check.first.c_str (), check.second);
  kpa_json_writer_end_array (json);
  kpa_json_writer_end_object (json);

  if (report->storage_kind.has_value ())
    {
      kpa_json_writer_begin_object (json, "storage");
      kpa_json_writer_add_string (json, "kind", get (report->storage_kind));
      kpa_json_writer_add_string (json, "location", get (report->storage_location));
      kpa_json_writer_end_object (json);
    }
  else
    kpa_json_writer_add_null (json, "storage");

  if (report->have_payg_id)
    kpa_json_writer_add_int (json, "payg_id", report->payg_id);
  else
    kpa_json_writer_add_null (json, "payg_id");
  if (report->station_answered)
    kpa_json_writer_add_boolean (json, "station_answered", *report->station_answered);
  else
    kpa_json_writer_add_null (json, "station_answered");

  kpa_json_writer_begin_array (json, "completion_steps");
  for (gsize i = 0; i < step_names.size (); i++)
    add_outcome (json, step_names[i], report->steps[i]);
  kpa_json_writer_end_array (json);

  kpa_json_writer_end_object (json);
  return kpa_json_writer_to_data (json);
}

/* Replaces the file at the report's path by the record.  *@in_place tells,
 * after a failure, whether PATH holds the record all the same. */
static gboolean
write_record (const Ending &ending, gboolean *in_place, GError **error)
{
  *in_place = FALSE;
  g_autofree char *document = build_document (ending);
  /* Readable by the line's collector whatever the umask. */
  return kpg_file_replace (report->path.c_str (), document, strlen (document), KPG_FILE_REPLACE_FIXED_MODE, 0644,
                           in_place, error);
}

static void
forget (void)
{
  delete report;
  report = nullptr;
}

gboolean
kpa_run_report_write_running (GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (report != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  gboolean in_place = FALSE;
  if (write_record ({ FALSE, 0, 0, 0 }, &in_place, error))
    return TRUE;
  /* A record that did not reach PATH is forgotten: nothing more is
   * written.  One that did, but whose directory could not be synced, stays
   * claimed, so that the final record replaces it and says why the run
   * stopped. */
  if (!in_place)
    forget ();
  return FALSE;
}

gboolean
kpa_run_report_write_committed (GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);
  if (report == nullptr)
    return TRUE;

  report->committed = TRUE;
  /* The record stays claimed either way: the final one replaces it. */
  gboolean in_place = FALSE;
  return write_record ({ FALSE, 0, 0, 0 }, &in_place, error);
}

void
kpa_run_report_end (int exit_status)
{
  if (report == nullptr)
    return;

  g_autoptr(GError) error = nullptr;
  gboolean in_place = FALSE;
  if (!write_record ({ TRUE, exit_status, g_get_real_time (), g_get_monotonic_time () }, &in_place, &error))
    kpa_log_error (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING, error, "Failed to write the run report: %s");
  forget ();
}
