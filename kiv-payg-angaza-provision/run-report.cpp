/* The run record (run-report.h): the JSON document rendered from the run's
 * facts, and its atomic replacement of the file at the record's path. */
#include <config.h>

#include "run-report.h"

#include <cstring>
#include <string>

#include <json-glib/json-glib.h>

#include "build-info.h"
#include "error.h"
#include "file-replace.h"
#include "guard.h"
#include "journal.h"
#include "run-facts.h"

/* Raised whenever a field is added, renamed or changes its meaning. */
static constexpr gint64 REPORT_FORMAT = 4;

// Owned copy of the record's path, set by begin and cleared by forget; every writer returns at
// once while it is NULL, which is what makes a run without --report do no work.
static char *record_path;

void
kpa_run_report_begin (const char *path)
{
  KPG_RETURN_IF_FAIL (path != NULL);
  // A second begin before the first record is forgotten is refused and keeps the first path.
  KPG_RETURN_IF_FAIL (record_path == NULL);
  record_path = g_strdup (path);
}

gboolean
kpa_run_report_active (void)
{
  return record_path != nullptr;
}

// The order of the tests matters: a run with an exit status and an interrupting signal is
// "interrupted" even when that status is 0, and one without an exit status is "committed" or
// "running" whatever else is set.
static const char *
state_name (const KpaRunFacts *f)
{
  if (!f->exit_status.has_value ())
    return f->committed ? "committed" : "running";
  if (f->interrupted_by.has_value ())
    return "interrupted";
  return *f->exit_status == 0 ? "succeeded" : "failed";
}

/* "2026-12-15T05:16:50.123Z" */
static char *
format_utc (gint64 real_us)
{
  // For 1700000000123456 us the seconds are 1700000000 and the fraction 123456 / 1000 = 123,
  // giving ".123Z"; microseconds below the millisecond are dropped, not rounded.
  g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc (real_us / G_USEC_PER_SEC);
  g_autofree char *seconds = g_date_time_format (time, "%Y-%m-%dT%H:%M:%S");
  return g_strdup_printf ("%s.%03dZ", seconds, (int) (real_us % G_USEC_PER_SEC / 1000));
}

/* A member whose value is a string, or null. */
static void
add_string (JsonBuilder *json, const char *name, const char *value)
{
  json_builder_set_member_name (json, name);
  if (value != nullptr)
    json_builder_add_string_value (json, value);
  else
    json_builder_add_null_value (json);
}

// An empty KpaText becomes JSON null, the same as add_string with NULL.
static void
add_text (JsonBuilder *json, const char *name, const KpaText &value)
{
  add_string (json, name, value ? value->c_str () : nullptr);
}

// Any integer optional is widened to gint64, JSON-GLib's only integer type; an empty one becomes
// null.
template <typename T>
static void
add_int (JsonBuilder *json, const char *name, const std::optional<T> &value)
{
  json_builder_set_member_name (json, name);
  if (value.has_value ())
    json_builder_add_int_value (json, static_cast<gint64> (*value));
  else
    json_builder_add_null_value (json);
}

static void
add_boolean (JsonBuilder *json, const char *name, const std::optional<gboolean> &value)
{
  json_builder_set_member_name (json, name);
  if (value.has_value ())
    json_builder_add_boolean_value (json, *value);
  else
    json_builder_add_null_value (json);
}

static void
add_outcome (JsonBuilder *json, const char *name, KpaReportOutcome outcome)
{
  json_builder_begin_object (json);
  add_string (json, "name", name);
  add_string (json, "outcome", kpa_report_outcome_to_str (outcome));
  json_builder_end_object (json);
}

static void
add_platform (JsonBuilder *json, const KpaRunFacts *f)
{
  json_builder_set_member_name (json, "platform");
  json_builder_begin_object (json);
  add_text (json, "vendor", f->vendor);
  add_text (json, "product", f->product);
  add_text (json, "bios_version", f->bios_version);
  add_text (json, "product_serial", f->product_serial);
  add_text (json, "product_uuid", f->product_uuid);
  json_builder_end_object (json);
}

static void
add_checks (JsonBuilder *json, const KpaRunFacts *f)
{
  json_builder_set_member_name (json, "readiness_checks");
  json_builder_begin_object (json);
  json_builder_set_member_name (json, "skipped");
  json_builder_add_boolean_value (json, f->checks_skipped);
  json_builder_set_member_name (json, "checks");
  json_builder_begin_array (json);
  for (const auto &check : f->checks)
    add_outcome (json, check.first.c_str (), check.second);
  json_builder_end_array (json);
  json_builder_end_object (json);
}

static void
add_device (JsonBuilder *json, const KpaRunFacts *f)
{
  json_builder_set_member_name (json, "storage");
  if (f->storage_kind.has_value ())
    {
      json_builder_begin_object (json);
      add_text (json, "kind", f->storage_kind);
      add_text (json, "location", f->storage_location);
      json_builder_end_object (json);
    }
  else
    json_builder_add_null_value (json);

  add_int (json, "payg_id", f->payg_id);
  add_int (json, "payg_id_requested", f->payg_id_requested);
  add_boolean (json, "station_answered", f->station_answered);
  std::optional<gboolean> key_enrolled;
  // Tri-state: null while the platform key's state is unknown, true only for
  // KPA_PLATFORM_KEY_ENROLLED, false for any other known state.
  if (f->platform_key.has_value ())
    key_enrolled = *f->platform_key == KPA_PLATFORM_KEY_ENROLLED;
  add_boolean (json, "platform_key_enrolled", key_enrolled);

  json_builder_set_member_name (json, "completion_steps");
  json_builder_begin_array (json);
  // Every step from 0 to KPA_REPORT_N_STEPS - 1 is always listed in enum order, whatever its
  // outcome, indexed straight into f->steps.
  for (int i = 0; i < KPA_REPORT_N_STEPS; i++)
    add_outcome (json, kpa_report_step_to_str (static_cast<KpaReportStep> (i)), f->steps[i]);
  json_builder_end_array (json);

  json_builder_set_member_name (json, "enrollment");
  if (f->enrollment.has_value ())
    {
      json_builder_begin_object (json);
      add_int (json, "exit_status", f->enrollment->exit_status);
      add_int (json, "signal", f->enrollment->signal);
      json_builder_end_object (json);
    }
  else
    json_builder_add_null_value (json);
}

char *
kpa_run_report_render (void)
{
  const KpaRunFacts *f = kpa_run_facts_get ();
  g_autoptr(JsonBuilder) json = json_builder_new ();
  // "Ended" means an exit status is known, the same test as state_name, so ended_at and
  // duration_ms stay null in the running and committed records.
  gboolean ended = f->exit_status.has_value ();

  g_autofree char *started = format_utc (f->started_real_us);
  g_autofree char *ended_at = ended ? format_utc (f->ended_real_us) : nullptr;
  std::optional<gint64> duration_ms;
  // The duration comes from the monotonic times, so a wall-clock change during the run does not
  // skew it; 2500900 us becomes 2500 ms, truncated.
  if (ended)
    duration_ms = (f->ended_mono_us - f->started_mono_us) / 1000;

  json_builder_begin_object (json);
  // The format number comes first so a reader can tell which fields to expect before reading the
  // rest.
  add_int (json, "format", std::optional<gint64> (REPORT_FORMAT));
  add_string (json, "tool", "kiv-payg-angaza-provision");
  add_string (json, "tool_version", KPA_TOOL_VERSION);
  add_string (json, "run_id", f->run_id.c_str ());
  add_string (json, "state", state_name (f));
  add_string (json, "outcome", kpa_verdict_to_str (f->verdict));
  add_string (json, "step", kpa_run_step_to_str (f->step));
  add_text (json, "signal", f->interrupted_by);
  add_string (json, "mode", f->mode.has_value () ? kpa_run_mode_to_str (*f->mode) : nullptr);
  add_text (json, "tty", f->tty_path);
  add_string (json, "started_at", started);
  add_string (json, "ended_at", ended_at);
  add_int (json, "duration_ms", duration_ms);
  add_int (json, "exit_status", f->exit_status);
  add_text (json, "error", f->error);
  add_text (json, "error_domain", f->error_domain);
  add_int (json, "error_code", f->error_code);
  add_text (json, "machine_id", f->machine_id);
  add_text (json, "boot_id", f->boot_id);
  add_text (json, "invocation_id", f->invocation_id);

  json_builder_set_member_name (json, "build");
  json_builder_begin_object (json);
  add_string (json, "engine", kpa_build_engine ());
  add_string (json, "mac_key_fingerprint", kpa_build_mac_key_fingerprint ());
  json_builder_set_member_name (json, "fake_keystore");
  json_builder_add_boolean_value (json, f->fake_keystore);
  json_builder_end_object (json);

  add_platform (json, f);
  add_checks (json, f);
  add_device (json, f);
  json_builder_end_object (json);

  g_autoptr(JsonGenerator) generator = json_generator_new ();
  g_autoptr(JsonNode) root = json_builder_get_root (json);
  json_generator_set_root (generator, root);
  json_generator_set_pretty (generator, TRUE);
  g_autofree char *document = json_generator_to_data (generator, nullptr);
  // The document gets a trailing newline so the file ends with one.
  return g_strconcat (document, "\n", nullptr);
}

/* Replaces the file at the record's path by the record.  *@in_place tells,
 * after a failure, whether PATH holds the record all the same. */
static gboolean
write_record (gboolean *in_place, GError **error)
{
  *in_place = FALSE;
  // Rendered afresh at each write, so each record reflects the facts as they stand at that moment.
  g_autofree char *document = kpa_run_report_render ();
  /* Readable by the line's collector whatever the umask. */
  return kpg_file_replace (record_path, document, strlen (document), KPG_FILE_REPLACE_FIXED_MODE, 0644, in_place,
                           error);
}

static void
forget (void)
{
  // After this, every writer and kpa_run_report_active see no record, and begin may be called
  // again.
  g_clear_pointer (&record_path, g_free);
}

gboolean
kpa_run_report_write_running (GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (record_path != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  gboolean in_place = FALSE;
  // write_record sets in_place even on failure, telling whether the file at the path is this run's
  // record despite the error.
  if (write_record (&in_place, error))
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
  // No record begun, or one already forgotten after a failed running write, counts as success with
  // nothing written.
  if (record_path == nullptr)
    return TRUE;

  /* The record stays claimed either way: the final one replaces it. */
  gboolean in_place = FALSE;
  // Unlike the running write, a failure here does not forget the record, so kpa_run_report_end
  // still tries the final one.
  return write_record (&in_place, error);
}

void
kpa_run_report_end (void)
{
  // Returns at once without a record, so calling end twice, or after a forgotten record, writes
  // nothing.
  if (record_path == nullptr)
    return;

  g_autoptr(GError) error = nullptr;
  gboolean in_place = FALSE;
  // A failure is only logged as a warning; the caller's exit status is left alone.
  if (!write_record (&in_place, &error))
    kpa_log_error (KPA_OUTCOME_NONE, G_LOG_LEVEL_WARNING, error, "Failed to write the run report: %s");
  // Forgotten whether or not the write succeeded, so the final record is attempted exactly once.
  forget ();
}
