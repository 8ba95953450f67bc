/* The run report in-process: the final error in English whatever language the
 * operator reads (a made-up catalogue, report-test.po), and the writing: mode
 * 0644 whatever the umask, an earlier report replaced whole.  The program's
 * own reports are checked field by field in test-provision-program.cpp. */
#include <config.h>

#include <clocale>
#include <string>
#include <sys/stat.h>

#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <libintl.h>

#include "paths-private.h"
#include "platform-checks-private.h"
#include "run-report.h"

typedef struct
{
  char *dir;
  char *report;
} Fixture;

static void
fixture_set_up (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  fx->dir = g_dir_make_tmp ("kpa-report-XXXXXX", &error);
  g_assert_no_error (error);
  fx->report = g_build_filename (fx->dir, "report.json", NULL);
  /* The report reads the DMI identification: an empty directory here. */
  kpa_platform_reset_for_tests ();
  kpg_path_set_for_testing (KPG_PATH_KIND_DMI_ID, fx->dir);
}

static void
fixture_tear_down (Fixture *fx, gconstpointer)
{
  kpa_platform_reset_for_tests ();
  kpg_path_reset_for_testing ();
  g_autoptr(GDir) dir = g_dir_open (fx->dir, 0, NULL);
  for (const char *name = g_dir_read_name (dir); name != NULL; name = g_dir_read_name (dir))
    {
      g_autofree char *path = g_build_filename (fx->dir, name, NULL);
      g_remove (path);
    }
  g_rmdir (fx->dir);
  g_free (fx->report);
  g_free (fx->dir);
}

static JsonNode *
load (const char *path)
{
  g_autoptr(JsonParser) parser = json_parser_new ();
  g_autoptr(GError) error = NULL;
  g_assert_true (json_parser_load_from_file (parser, path, &error));
  g_assert_no_error (error);
  return json_node_copy (json_parser_get_root (parser));
}

static void
test_english_error (Fixture *fx, gconstpointer)
{
  /* The catalogue is in effect: the operator reads the other language. */
  g_assert_cmpstr (_("Device is already provisioned"), ==, "Appareil déjà provisionné");

  g_autofree char *init_failed = g_strdup_printf ("%s: %s", _("Failed to initialize Angaza library"), "Engine busy");
  g_autofree char *finish_with = g_strdup_printf (_("--finish cannot be combined with %s"), "--tty");
  struct Case
  {
    const char *shown;
    const char *reported;
  };
  const Case cases[] = {
    { _("Device is already provisioned"), "Device is already provisioned" },
    { init_failed, "Failed to initialize Angaza library: Engine busy" },
    { finish_with, "--finish cannot be combined with --tty" },
    /* Not translated: as it is. */
    { "Failed to open efivars: No such file or directory", "Failed to open efivars: No such file or directory" },
  };

  for (const Case &c : cases)
    {
      kpa_run_report_begin (fx->report);
      kpa_run_report_set_error (c.shown);
      kpa_run_report_end (2);
      g_assert_false (kpa_run_report_active ());

      g_autoptr(JsonNode) root = load (fx->report);
      JsonObject *object = json_node_get_object (root);
      g_assert_cmpstr (json_object_get_string_member (object, "error"), ==, c.reported);
      g_assert_cmpint (json_object_get_int_member (object, "exit_status"), ==, 2);
    }
}

/* An earlier report (or anything else at the path) is replaced whole, and the
 * new one is readable by everyone whatever the umask. */
static void
test_written_whole (Fixture *fx, gconstpointer)
{
  g_assert_true (g_file_set_contents (fx->report, "earlier report, much longer than nothing at all", -1, NULL));
  g_assert_cmpint (g_chmod (fx->report, 0600), ==, 0);

  mode_t old_umask = umask (077);
  kpa_run_report_begin (fx->report);
  kpa_run_report_set_mode ("station");
  kpa_run_report_end (0);
  umask (old_umask);

  GStatBuf st;
  g_assert_cmpint (g_stat (fx->report, &st), ==, 0);
  g_assert_cmpuint (st.st_mode & 07777, ==, 0644);
  g_autoptr(JsonNode) root = load (fx->report);
  JsonObject *object = json_node_get_object (root);
  g_assert_cmpstr (json_object_get_string_member (object, "mode"), ==, "station");
  g_assert_true (json_object_get_null_member (object, "error"));
  /* Nothing readable: every identification field is null. */
  JsonObject *platform = json_object_get_object_member (object, "platform");
  for (const char *member : { "vendor", "product", "bios_version", "product_serial", "product_uuid" })
    g_assert_true (json_object_get_null_member (platform, member));

  /* Only the report is left in the directory. */
  g_autoptr(GDir) dir = g_dir_open (fx->dir, 0, NULL);
  guint n = 0;
  for (const char *name = g_dir_read_name (dir); name != NULL; name = g_dir_read_name (dir))
    {
      g_assert_cmpstr (name, ==, "report.json");
      n++;
    }
  g_assert_cmpuint (n, ==, 1);
}

/* How the run ended: a signal makes it interrupted whatever the status. */
static void
test_final_state (Fixture *fx, gconstpointer)
{
  struct Case
  {
    int exit_status;
    const char *signal; /* NULL: not interrupted */
    const char *state;
  };
  const Case cases[] = {
    { 0, NULL, "succeeded" },        /* provisioned and completed */
    { 1, NULL, "failed" },           /* usage error */
    { 2, NULL, "failed" },           /* any other failure */
    { 2, "SIGTERM", "interrupted" }, /* stopped while waiting */
    { 0, "SIGINT", "interrupted" },  /* during a completion step that then passed */
  };

  for (const Case &c : cases)
    {
      kpa_run_report_begin (fx->report);
      if (c.signal != NULL)
        kpa_run_report_set_interrupted (c.signal);
      kpa_run_report_end (c.exit_status);

      g_autoptr(JsonNode) root = load (fx->report);
      JsonObject *object = json_node_get_object (root);
      g_assert_cmpstr (json_object_get_string_member (object, "state"), ==, c.state);
      if (c.signal == NULL)
        g_assert_true (json_object_get_null_member (object, "signal"));
      else
        g_assert_cmpstr (json_object_get_string_member (object, "signal"), ==, c.signal);
      g_assert_cmpint (json_object_get_int_member (object, "exit_status"), ==, c.exit_status);
    }

  /* Nothing is kept for a report not begun. */
  kpa_run_report_set_interrupted ("SIGHUP");
  kpa_run_report_begin (fx->report);
  kpa_run_report_end (0);
  g_autoptr(JsonNode) root = load (fx->report);
  g_assert_cmpstr (json_object_get_string_member (json_node_get_object (root), "state"), ==, "succeeded");
}

int
main (int argc, char **argv)
{
  /* The made-up language, from the catalogue the build compiled, set up
   * before the first translation is looked up. */
  g_autoptr(GError) error = NULL;
  g_autofree char *locale_dir = g_dir_make_tmp ("kpa-report-locale-XXXXXX", &error);
  g_assert_no_error (error);
  g_autofree char *messages_dir = g_build_filename (locale_dir, "xx", "LC_MESSAGES", NULL);
  g_assert_cmpint (g_mkdir_with_parents (messages_dir, 0755), ==, 0);
  g_autofree char *catalogue = NULL;
  gsize catalogue_len = 0;
  g_assert_true (g_file_get_contents (g_getenv ("KPA_TEST_REPORT_CATALOGUE"), &catalogue, &catalogue_len, NULL));
  g_autofree char *mo = g_build_filename (messages_dir, GETTEXT_PACKAGE ".mo", NULL);
  g_assert_true (g_file_set_contents (mo, catalogue, (gssize) catalogue_len, NULL));

  g_setenv ("LANGUAGE", "xx", TRUE);
  setlocale (LC_ALL, "C.UTF-8");
  bindtextdomain (GETTEXT_PACKAGE, locale_dir);
  bind_textdomain_codeset (GETTEXT_PACKAGE, "UTF-8");
  textdomain (GETTEXT_PACKAGE);

  g_test_init (&argc, &argv, NULL);
  g_test_add ("/provision/report/english-error", Fixture, NULL, fixture_set_up, test_english_error, fixture_tear_down);
  g_test_add ("/provision/report/written-whole", Fixture, NULL, fixture_set_up, test_written_whole, fixture_tear_down);
  g_test_add ("/provision/report/final-state", Fixture, NULL, fixture_set_up, test_final_state, fixture_tear_down);
  int status = g_test_run ();

  g_remove (mo);
  g_rmdir (messages_dir);
  g_autofree char *xx = g_build_filename (locale_dir, "xx", NULL);
  g_rmdir (xx);
  g_rmdir (locale_dir);
  return status;
}
