#include <config.h>

#include "run-report.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>
#include <gmodule.h>
#include <json-glib/json-glib.h>

#include "error.h"
#include "guard.h"
#include "platform-checks.h"

/* Raised whenever a field is added, renamed or changes its meaning. */
static constexpr gint64 REPORT_FORMAT = 1;

static constexpr std::array<const char *, KPA_REPORT_N_CHECKS> check_names = {
  "rtc-open",
  "rtc-read",
  "secure-boot-off-setup-mode",
  "model-setting",
  "no-platform-key",
};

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

/* Translated texts that can end up in a final error, so that the report can
 * give them in English whatever the operator's language. */
static constexpr const char *translated_errors[] = {
  N_("Secret hex string is the wrong length"),
  N_("Secret hex string contains non-hex characters"),
  N_("--tty and --simulate cannot both be specified"),
  N_("--simulate-send and --simulate cannot both be specified"),
  N_("Incorrect magic phrase"),
  N_("Demonstration mode should not assign PAYG ID, nor secret manually"),
  N_("PAYG ID must be between 1 and 4294967295"),
  N_("--finish cannot be combined with %s"),
  N_("Failed to initialize Angaza library"),
  N_("Device is already provisioned"),
  N_("Device is not provisioned; nothing to finish"),
  N_("The serial line closed before the device was provisioned"),
};

namespace
{
struct Report
{
  std::string path;
  gint64 started_real_us = 0;
  gint64 started_mono_us = 0;
  std::string mode;
  gboolean checks_skipped = FALSE;
  std::array<KpaReportOutcome, KPA_REPORT_N_CHECKS> checks {};
  std::string storage_kind;
  std::string storage_location;
  gboolean have_payg_id = FALSE;
  guint32 payg_id = 0;
  std::array<KpaReportOutcome, KPA_REPORT_N_STEPS> steps {};
  gboolean have_error = FALSE;
  std::string error;
  std::string interrupted_by; /* the signal's name; empty: not interrupted */
};
} // namespace

static Report *report;

void
kpa_run_report_begin (const char *path)
{
  KPG_RETURN_IF_FAIL (path != NULL);
  KPG_RETURN_IF_FAIL (report == NULL);

  report = new Report;
  report->path = path;
  report->started_real_us = g_get_real_time ();
  report->started_mono_us = g_get_monotonic_time ();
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
    report->mode = mode;
}

void
kpa_run_report_check (KpaReportCheck check, KpaReportOutcome outcome)
{
  KPG_RETURN_IF_FAIL (check < KPA_REPORT_N_CHECKS);
  if (report != nullptr)
    report->checks[check] = outcome;
}

void
kpa_run_report_skip_checks (void)
{
  if (report == nullptr)
    return;
  report->checks_skipped = TRUE;
  report->checks.fill (KPA_REPORT_SKIPPED);
}

void
kpa_run_report_set_storage (const char *kind, const char *location)
{
  KPG_RETURN_IF_FAIL (kind != NULL);
  if (report == nullptr)
    return;
  report->storage_kind = kind;
  report->storage_location = location != nullptr ? location : "";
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

/* @message with every translated text of translated_errors put back into
 * English.  Nothing to do when no translation is in use. */
static std::string
untranslate (const char *message)
{
  std::string text = message;

  for (const char *original : translated_errors)
    {
      /* A format's fixed part before its first field is enough to find it. */
      std::string english = original;
      std::string translated = _(original);
      gsize field = english.find ('%');
      if (field != std::string::npos)
        {
          english.resize (field);
          gsize translated_field = translated.find ('%');
          if (translated_field != std::string::npos)
            translated.resize (translated_field);
        }
      if (translated.empty () || translated == english)
        continue;
      for (gsize at = text.find (translated); at != std::string::npos; at = text.find (translated, at + english.size ()))
        text.replace (at, translated.size (), english);
    }
  return text;
}

void
kpa_run_report_set_error (const char *message)
{
  KPG_RETURN_IF_FAIL (message != NULL);
  if (report == nullptr)
    return;
  report->have_error = TRUE;
  report->error = untranslate (message);
}

void
kpa_run_report_set_interrupted (const char *signal_name)
{
  KPG_RETURN_IF_FAIL (signal_name != NULL);
  if (report != nullptr)
    report->interrupted_by = signal_name;
}

/* The run's final state: how it ended. */
static const char *
final_state (int exit_status)
{
  if (!report->interrupted_by.empty ())
    return "interrupted";
  return exit_status == 0 ? "succeeded" : "failed";
}

/* "2026-12-15T05:16:50.123Z" */
static char *
format_utc (gint64 real_us)
{
  g_autoptr(GDateTime) time = g_date_time_new_from_unix_utc (real_us / G_USEC_PER_SEC);
  g_autofree char *seconds = g_date_time_format (time, "%Y-%m-%dT%H:%M:%S");
  return g_strdup_printf ("%s.%03dZ", seconds, (int) (real_us % G_USEC_PER_SEC / 1000));
}

/* json-glib is loaded when a report is written, not linked: a run without
 * --report never maps it (about 130 KiB of resident pages a run). */
#define KPA_JSON_GLIB_FUNCTIONS(F)                                                                                     \
  F (json_builder_new)                                                                                                 \
  F (json_builder_begin_object)                                                                                        \
  F (json_builder_end_object)                                                                                          \
  F (json_builder_begin_array)                                                                                         \
  F (json_builder_end_array)                                                                                           \
  F (json_builder_set_member_name)                                                                                     \
  F (json_builder_add_string_value)                                                                                    \
  F (json_builder_add_int_value)                                                                                       \
  F (json_builder_add_boolean_value)                                                                                   \
  F (json_builder_add_null_value)                                                                                      \
  F (json_builder_get_root)                                                                                            \
  F (json_node_unref)                                                                                                  \
  F (json_generator_new)                                                                                               \
  F (json_generator_set_pretty)                                                                                        \
  F (json_generator_set_root)                                                                                          \
  F (json_generator_to_data)

struct JsonGlib
{
#define KPA_JSON_GLIB_MEMBER(name) decltype (&::name) name;
  KPA_JSON_GLIB_FUNCTIONS (KPA_JSON_GLIB_MEMBER)
#undef KPA_JSON_GLIB_MEMBER
};

static JsonGlib json_glib;

static gboolean
json_glib_load (GError **error)
{
  static GModule *module;

  if (module != nullptr)
    return TRUE;

  GModule *opened = g_module_open (KPA_JSON_GLIB_SONAME, G_MODULE_BIND_LOCAL);
  if (opened == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Failed to load %s: %s", KPA_JSON_GLIB_SONAME,
                   g_module_error ());
      return FALSE;
    }

  JsonGlib api = {};
#define KPA_JSON_GLIB_SYMBOL(name)                                                                                     \
  if (!g_module_symbol (opened, #name, reinterpret_cast<gpointer *> (&api.name)) || api.name == nullptr)               \
    {                                                                                                                  \
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Failed to load %s: no %s", KPA_JSON_GLIB_SONAME,      \
                   #name);                                                                                             \
      g_module_close (opened);                                                                                         \
      return FALSE;                                                                                                    \
    }
  KPA_JSON_GLIB_FUNCTIONS (KPA_JSON_GLIB_SYMBOL)
#undef KPA_JSON_GLIB_SYMBOL

  /* Kept to the end of the process: the document's objects come from it. */
  g_module_make_resident (opened);
  module = opened;
  json_glib = api;
  return TRUE;
}

static void
add_string_or_null (JsonBuilder *builder, const char *member, const char *value)
{
  json_glib.json_builder_set_member_name (builder, member);
  if (value != nullptr)
    json_glib.json_builder_add_string_value (builder, value);
  else
    json_glib.json_builder_add_null_value (builder);
}

template <gsize N>
static void
add_outcomes (JsonBuilder *builder, const std::array<const char *, N> &names,
              const std::array<KpaReportOutcome, N> &outcomes)
{
  json_glib.json_builder_begin_array (builder);
  for (gsize i = 0; i < N; i++)
    {
      json_glib.json_builder_begin_object (builder);
      json_glib.json_builder_set_member_name (builder, "name");
      json_glib.json_builder_add_string_value (builder, names[i]);
      json_glib.json_builder_set_member_name (builder, "outcome");
      json_glib.json_builder_add_string_value (builder, outcome_names[outcomes[i]]);
      json_glib.json_builder_end_object (builder);
    }
  json_glib.json_builder_end_array (builder);
}

static char *
build_document (int exit_status, gint64 ended_real_us, gint64 ended_mono_us)
{
  g_autoptr(JsonBuilder) builder = json_glib.json_builder_new ();
  g_autofree char *started = format_utc (report->started_real_us);
  g_autofree char *ended = format_utc (ended_real_us);

  json_glib.json_builder_begin_object (builder);

  json_glib.json_builder_set_member_name (builder, "format");
  json_glib.json_builder_add_int_value (builder, REPORT_FORMAT);
  json_glib.json_builder_set_member_name (builder, "tool");
  json_glib.json_builder_add_string_value (builder, "kiv-payg-angaza-provision");
  json_glib.json_builder_set_member_name (builder, "tool_version");
  json_glib.json_builder_add_string_value (builder, KPA_TOOL_VERSION);
  json_glib.json_builder_set_member_name (builder, "state");
  json_glib.json_builder_add_string_value (builder, final_state (exit_status));
  add_string_or_null (builder, "signal", report->interrupted_by.empty () ? nullptr : report->interrupted_by.c_str ());
  add_string_or_null (builder, "mode", report->mode.empty () ? nullptr : report->mode.c_str ());
  json_glib.json_builder_set_member_name (builder, "started_at");
  json_glib.json_builder_add_string_value (builder, started);
  json_glib.json_builder_set_member_name (builder, "ended_at");
  json_glib.json_builder_add_string_value (builder, ended);
  json_glib.json_builder_set_member_name (builder, "duration_ms");
  json_glib.json_builder_add_int_value (builder, (ended_mono_us - report->started_mono_us) / 1000);
  json_glib.json_builder_set_member_name (builder, "exit_status");
  json_glib.json_builder_add_int_value (builder, exit_status);
  add_string_or_null (builder, "error", report->have_error ? report->error.c_str () : nullptr);

  /* The serial number and UUID are read only here: only a report needs
   * them, and only root can read them. */
  g_autofree char *serial = kpa_platform_read_identification ("product_serial");
  g_autofree char *uuid = kpa_platform_read_identification ("product_uuid");
  json_glib.json_builder_set_member_name (builder, "platform");
  json_glib.json_builder_begin_object (builder);
  add_string_or_null (builder, "vendor", kpa_platform_get_vendor ());
  add_string_or_null (builder, "product", kpa_platform_get_product ());
  add_string_or_null (builder, "bios_version", kpa_platform_get_bios_version ());
  add_string_or_null (builder, "product_serial", serial);
  add_string_or_null (builder, "product_uuid", uuid);
  json_glib.json_builder_end_object (builder);

  json_glib.json_builder_set_member_name (builder, "readiness_checks");
  json_glib.json_builder_begin_object (builder);
  json_glib.json_builder_set_member_name (builder, "skipped");
  json_glib.json_builder_add_boolean_value (builder, report->checks_skipped);
  json_glib.json_builder_set_member_name (builder, "checks");
  add_outcomes (builder, check_names, report->checks);
  json_glib.json_builder_end_object (builder);

  json_glib.json_builder_set_member_name (builder, "storage");
  if (report->storage_kind.empty ())
    json_glib.json_builder_add_null_value (builder);
  else
    {
      json_glib.json_builder_begin_object (builder);
      json_glib.json_builder_set_member_name (builder, "kind");
      json_glib.json_builder_add_string_value (builder, report->storage_kind.c_str ());
      json_glib.json_builder_set_member_name (builder, "location");
      json_glib.json_builder_add_string_value (builder, report->storage_location.c_str ());
      json_glib.json_builder_end_object (builder);
    }

  json_glib.json_builder_set_member_name (builder, "payg_id");
  if (report->have_payg_id)
    json_glib.json_builder_add_int_value (builder, report->payg_id);
  else
    json_glib.json_builder_add_null_value (builder);

  json_glib.json_builder_set_member_name (builder, "completion_steps");
  add_outcomes (builder, step_names, report->steps);

  json_glib.json_builder_end_object (builder);

  JsonNode *root = json_glib.json_builder_get_root (builder);
  g_autoptr(JsonGenerator) generator = json_glib.json_generator_new ();
  json_glib.json_generator_set_pretty (generator, TRUE);
  json_glib.json_generator_set_root (generator, root);
  char *text = json_glib.json_generator_to_data (generator, nullptr);
  json_glib.json_node_unref (root);
  char *with_newline = g_strconcat (text, "\n", NULL);
  g_free (text);
  return with_newline;
}

static gboolean
write_all (int fd, const char *data, gsize len, const char *path, GError **error)
{
  while (len > 0)
    {
      ssize_t n = write (fd, data, len);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return kpg_error_set_errno (error, "Failed to write %s", path);
      data += n;
      len -= (gsize) n;
    }
  return TRUE;
}

/* A temporary file next to @path, synced, renamed over @path, and the
 * directory synced: a reader finds the old document or the whole new one. */
static gboolean
write_atomically (const char *path, const char *contents, GError **error)
{
  g_autofree char *dir = g_path_get_dirname (path);
  g_autofree char *base = g_path_get_basename (path);
  g_autofree char *tmp_path = g_strdup_printf ("%s/.%s.XXXXXX", dir, base);

  int fd = g_mkstemp_full (tmp_path, O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0)
    return kpg_error_set_errno (error, "Failed to create a temporary file in %s", dir);

  gboolean ok = TRUE;
  /* Readable by the line's collector whatever the umask. */
  if (fchmod (fd, 0644) != 0)
    ok = kpg_error_set_errno (error, "Failed to set the mode of %s", tmp_path);
  if (ok)
    ok = write_all (fd, contents, strlen (contents), tmp_path, error);
  if (ok && fsync (fd) != 0)
    ok = kpg_error_set_errno (error, "Failed to sync %s", tmp_path);
  if (close (fd) != 0 && ok)
    ok = kpg_error_set_errno (error, "Failed to close %s", tmp_path);
  if (ok && rename (tmp_path, path) != 0)
    ok = kpg_error_set_errno (error, "Failed to rename %s to %s", tmp_path, path);
  if (!ok)
    {
      g_unlink (tmp_path);
      return FALSE;
    }

  int dir_fd = open (dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0)
    return kpg_error_set_errno (error, "Failed to open %s", dir);
  if (fsync (dir_fd) != 0)
    ok = kpg_error_set_errno (error, "Failed to sync %s", dir);
  kpg_close_keep_errno (dir_fd);
  return ok;
}

void
kpa_run_report_end (int exit_status)
{
  if (report == nullptr)
    return;

  gint64 ended_real_us = g_get_real_time ();
  gint64 ended_mono_us = g_get_monotonic_time ();
  g_autoptr(GError) error = nullptr;

  if (json_glib_load (&error))
    {
      g_autofree char *document = build_document (exit_status, ended_real_us, ended_mono_us);
      write_atomically (report->path.c_str (), document, &error);
    }
  if (error != nullptr)
    g_warning ("Failed to write the run report: %s", error->message);

  delete report;
  report = nullptr;
}
