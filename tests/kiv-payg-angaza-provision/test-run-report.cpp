/* The run report in-process: the final error in English whatever language the
 * operator reads (a made-up catalogue, report-test.po, standing in for this
 * program's, GLib's and the C library's), with its domain and code, the
 * record at the commit, the final state, the IDs that join
 * a record to its machine and journal, the build it names, and the writing:
 * mode 0644 whatever the umask, an earlier report replaced whole, symbolic
 * links kept.  The program's own reports are checked field by field in
 * test-provision-program.cpp. */
#include <config.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <libintl.h>

#include "error.h"
#include "file-replace-private.h"
#include "made-up-language.h"
#include "paths-private.h"
#include "platform-checks-private.h"
#include "run-facts.h"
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

/* Removes @path and everything below it. */
static void
remove_tree (const char *path)
{
  g_autoptr(GDir) dir = g_dir_open (path, 0, NULL);
  if (dir != NULL)
    for (const char *name = g_dir_read_name (dir); name != NULL; name = g_dir_read_name (dir))
      {
        g_autofree char *child = g_build_filename (path, name, NULL);
        remove_tree (child);
      }
  if (g_rmdir (path) != 0)
    g_remove (path);
}

static void
fixture_tear_down (Fixture *fx, gconstpointer)
{
  kpa_platform_reset_for_tests ();
  kpg_path_reset_for_testing ();
  g_unsetenv ("INVOCATION_ID");
  remove_tree (fx->dir);
  g_free (fx->report);
  g_free (fx->dir);
}

/* A run's facts and its record at @path, begun together as the program
 * begins them. */
static void
begin_report (const char *path)
{
  kpa_run_facts_begin ();
  kpa_run_report_begin (path);
}

/* The run ends with @exit_status: its verdict, then its final record. */
static void
end_report (int exit_status)
{
  kpa_run_facts_decide (exit_status);
  kpa_run_report_end ();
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

/* The errors a run makes, each reported with the English it was made with
 * (no text searched for in a catalogue), its domain and its code, while the
 * operator reads the made-up language.  Values in an error, such as a path
 * holding words the catalogues translate, come back byte for byte; a system
 * or GLib text inside an error stays as it came. */
static void
test_english_error (Fixture *fx, gconstpointer)
{
  /* The catalogue is in effect: the operator reads the other language. */
  g_assert_cmpstr (_("Device is already provisioned"), ==, "Appareil déjà provisionné");
  const char *no_such_file = g_strerror (ENOENT);
  g_assert_cmpstr (no_such_file, ==, "Fichier ou dossier absent");

  g_autofree char *missing = g_build_filename (fx->dir, "missing", NULL);
  g_autoptr(GError) glib_error = NULL;
  g_autofree char *contents = NULL;
  g_assert_false (g_file_get_contents (missing, &contents, NULL, &glib_error));
  g_autofree char *glib_text = g_strdup (glib_error->message);
  g_assert_true (strstr (glib_text, " impossible : Fichier ou dossier absent") != NULL);

  struct Case
  {
    const char *what;
    GError *error;
    const char *shown; /* NULL: not checked */
    const char *reported;
    const char *domain;
    int code;
  };
  GError *already = NULL;
  kpg_error_set_l10n (&already, G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY, "Device is already provisioned");
  /* Paths holding words of the catalogue: "non" (the C library's "no"),
   * "十二月" (GLib's "Dec"), a whole value that is a translation. */
  GError *lock_non = NULL;
  kpg_error_set_errno_value_l10n (&lock_non, ENOENT, "Failed to lock %s", "/dev/non");
  GError *line_non = NULL;
  kpg_error_set_errno_value_l10n (&line_non, ENOENT, "Failed to open %s", "/srv/line-non/tty");
  GError *month = NULL;
  kpg_error_set_errno_value_l10n (&month, EBUSY, "Failed to open %s", "/srv/十二月/tty");
  GError *eject = NULL;
  kpg_error_set_l10n (&eject, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "TTY path ‘%s’ is not absolute", "Éjecter");
  GError *finish_with = NULL;
  kpg_error_set_l10n (&finish_with, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--finish cannot be combined with %s",
                      "--tty");
  /* A translated prefix on GLib's error, as a failed start of the engine. */
  GError *init_failed = g_error_copy (glib_error);
  kpg_prefix_error_text_l10n (&init_failed, "Failed to initialize Angaza library", ": ");
  g_autofree char *init_english = g_strconcat ("Failed to initialize Angaza library: ", glib_text, NULL);
  /* The serial link keeps an error and hands out copies. */
  GError *read_failed = NULL;
  kpg_error_set_errno_value_l10n (&read_failed, EIO, "Failed to open %s", "/dev/ttyUSB0");
  kpg_prefix_error_l10n (&read_failed, "Failed to read from TTY: ");
  GError *copied = kpg_error_copy (read_failed);
  g_error_free (read_failed);
  g_autofree char *copied_english =
      g_strdup ("Failed to read from TTY: Failed to open /dev/ttyUSB0: Input/output error");
  /* The C library's text in English, whatever the operator reads. */
  const char *lock_non_english = "Failed to lock /dev/non: No such file or directory";
  const char *line_non_english = "Failed to open /srv/line-non/tty: No such file or directory";
  const char *month_english = "Failed to open /srv/十二月/tty: Device or resource busy";
  /* Two texts the catalogue translates alike: each error made with one
   * knows its own, so does every copy of it; nothing is looked up by its
   * text. */
  GError *reading = NULL;
  kpg_error_set_l10n (&reading, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Error reading file %s", "/srv/a");
  GError *renaming = NULL;
  kpg_error_set_l10n (&renaming, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Error renaming file %s", "/srv/a");
  GError *either = g_error_copy (renaming);
  GError *renaming_copy = kpg_error_copy (renaming);
  /* Made without the helpers: as it is. */
  GError *plain = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to open efivars: non");

  const Case cases[] = {
    { "already", already, "Appareil déjà provisionné", "Device is already provisioned", "g-io-error-quark",
      G_IO_ERROR_IS_DIRECTORY },
    { "lock /dev/non", lock_non, "Échec du verrouillage de /dev/non: Fichier ou dossier absent", lock_non_english,
      "g-io-error-quark", G_IO_ERROR_NOT_FOUND },
    { "line-non", line_non, NULL, line_non_english, "g-io-error-quark", G_IO_ERROR_NOT_FOUND },
    { "month", month, NULL, month_english, "g-io-error-quark", G_IO_ERROR_BUSY },
    { "eject", eject, NULL, "TTY path ‘Éjecter’ is not absolute", "g-io-error-quark", G_IO_ERROR_INVALID_ARGUMENT },
    { "finish", finish_with, "--finish ne va pas avec --tty", "--finish cannot be combined with --tty",
      "g-option-context-error-quark", G_OPTION_ERROR_BAD_VALUE },
    { "init", init_failed, NULL, init_english, "g-file-error-quark", G_FILE_ERROR_NOENT },
    { "copied", copied, NULL, copied_english, "g-io-error-quark", G_IO_ERROR_FAILED },
    { "reading", reading, "Erreur de fichier /srv/a", "Error reading file /srv/a", "g-file-error-quark",
      G_FILE_ERROR_FAILED },
    { "renaming", renaming, "Erreur de fichier /srv/a", "Error renaming file /srv/a", "g-file-error-quark",
      G_FILE_ERROR_FAILED },
    { "either", either, NULL, "Error renaming file /srv/a", "g-file-error-quark", G_FILE_ERROR_FAILED },
    { "renaming copy", renaming_copy, "Erreur de fichier /srv/a", "Error renaming file /srv/a", "g-file-error-quark",
      G_FILE_ERROR_FAILED },
    { "plain", plain, NULL, "Failed to open efivars: non", "g-io-error-quark", G_IO_ERROR_FAILED },
  };

  for (const Case &c : cases)
    {
      g_test_message ("%s", c.what);
      if (c.shown != NULL)
        g_assert_cmpstr (c.error->message, ==, c.shown);
      g_assert_cmpstr (kpg_error_get_english (c.error), ==, c.reported);

      begin_report (fx->report);
      kpa_run_facts_set_error (c.error);
      end_report (2);
      g_assert_false (kpa_run_report_active ());

      g_autoptr(JsonNode) root = load (fx->report);
      JsonObject *object = json_node_get_object (root);
      g_assert_cmpstr (json_object_get_string_member (object, "error"), ==, c.reported);
      g_assert_cmpstr (json_object_get_string_member (object, "error_domain"), ==, c.domain);
      g_assert_cmpint (json_object_get_int_member (object, "error_code"), ==, c.code);
      g_assert_cmpint (json_object_get_int_member (object, "exit_status"), ==, 2);
    }
  for (const Case &c : cases)
    g_error_free (c.error);

  /* An error made elsewhere in the place of a freed one, with the same
   * domain and code, is not taken for it. */
  GError *freed = NULL;
  kpg_error_set_l10n (&freed, G_IO_ERROR, G_IO_ERROR_CLOSED, "Device is already provisioned");
  g_error_free (freed);
  g_autoptr(GError) next = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_CLOSED, "Appareil absent");
  g_assert_cmpstr (kpg_error_get_english (next), ==, "Appareil absent");
  /* Nor one whose message only ends like another error's. */
  g_autoptr(GError) glued = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_IS_DIRECTORY, "Non-Appareil déjà provisionné");
  g_assert_cmpstr (kpg_error_get_english (glued), ==, "Non-Appareil déjà provisionné");

  /* A critical line's text has no GError behind it: no domain, no code. */
  begin_report (fx->report);
  kpa_run_facts_set_error (glib_error);
  kpa_run_facts_set_error_text ("Failed due to secure boot key problem");
  end_report (2);
  g_autoptr(JsonNode) root = load (fx->report);
  JsonObject *object = json_node_get_object (root);
  g_assert_cmpstr (json_object_get_string_member (object, "error"), ==, "Failed due to secure boot key problem");
  g_assert_true (json_object_get_null_member (object, "error_domain"));
  g_assert_true (json_object_get_null_member (object, "error_code"));
}

/* At the commit the record says so, and names the identity and the
 * storage, while the run goes on: a unit killed then is not anonymous.  The
 * final record says how it ended; whether the station was answered is null
 * unless the run says. */
static void
test_committed (Fixture *fx, gconstpointer)
{
  begin_report (fx->report);
  kpa_run_facts_set_mode (KPA_RUN_MODE_STATION);
  g_autoptr(GError) error = NULL;
  g_assert_true (kpa_run_report_write_running (&error));
  g_assert_no_error (error);
  {
    g_autoptr(JsonNode) root = load (fx->report);
    JsonObject *object = json_node_get_object (root);
    g_assert_cmpint (json_object_get_int_member (object, "format"), ==, 4);
    g_assert_cmpstr (json_object_get_string_member (object, "state"), ==, "running");
    g_assert_true (json_object_get_null_member (object, "payg_id"));
    g_assert_true (json_object_get_null_member (object, "station_answered"));
  }

  kpa_run_facts_set_storage ("efi-variables", "/sys/firmware/efi/efivars");
  kpa_run_facts_set_committed (305419896);
  g_assert_true (kpa_run_report_write_committed (&error));
  g_assert_no_error (error);
  g_assert_true (kpa_run_report_active ());
  {
    g_autoptr(JsonNode) root = load (fx->report);
    JsonObject *object = json_node_get_object (root);
    g_assert_cmpstr (json_object_get_string_member (object, "state"), ==, "committed");
    g_assert_cmpint (json_object_get_int_member (object, "payg_id"), ==, 305419896);
    JsonObject *storage = json_object_get_object_member (object, "storage");
    g_assert_cmpstr (json_object_get_string_member (storage, "kind"), ==, "efi-variables");
    g_assert_true (json_object_get_null_member (object, "exit_status"));
    g_assert_true (json_object_get_null_member (object, "station_answered"));
  }

  for (gboolean answered : { (gboolean) FALSE, (gboolean) TRUE })
    {
      kpa_run_facts_set_station_answered (answered);
      end_report (0);
      g_autoptr(JsonNode) root = load (fx->report);
      JsonObject *object = json_node_get_object (root);
      g_assert_cmpstr (json_object_get_string_member (object, "state"), ==, "succeeded");
      g_assert_cmpint (json_object_get_boolean_member (object, "station_answered"), ==, answered);
      begin_report (fx->report);
    }
  end_report (0);
}

/* An earlier report (or anything else at the path) is replaced whole, and the
 * new one is readable by everyone whatever the umask. */
static void
test_written_whole (Fixture *fx, gconstpointer)
{
  g_assert_true (g_file_set_contents (fx->report, "earlier report, much longer than nothing at all", -1, NULL));
  g_assert_cmpint (g_chmod (fx->report, 0600), ==, 0);

  mode_t old_umask = umask (077);
  begin_report (fx->report);
  kpa_run_facts_set_mode (KPA_RUN_MODE_STATION);
  end_report (0);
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
      begin_report (fx->report);
      if (c.signal != NULL)
        kpa_run_facts_set_interrupted (c.signal);
      end_report (c.exit_status);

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
  kpa_run_facts_set_interrupted ("SIGHUP");
  begin_report (fx->report);
  end_report (0);
  g_autoptr(JsonNode) root = load (fx->report);
  g_assert_cmpstr (json_object_get_string_member (json_node_get_object (root), "state"), ==, "succeeded");
}

/* The IDs that join a record to the machine's journal, as the journal
 * writes them (32 lowercase hex digits), or null. */
static void
test_ids (Fixture *fx, gconstpointer)
{
  struct Case
  {
    const char *machine_id; /* file contents; NULL: no file */
    const char *boot_id;
    const char *invocation_id; /* NULL: not in the environment */
    const char *machine_expected, *boot_expected, *invocation_expected;
  };
  const Case cases[] = {
    { "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "fa29172c-6131-458e-812a-84eb7bb9739d\n",
      "0123456789abcdef0123456789abcdef", "3d1219c7c4c5404aaa1f6d2a48adfda4", "fa29172c6131458e812a84eb7bb9739d",
      "0123456789abcdef0123456789abcdef" },
    { "3D1219C7C4C5404AAA1F6D2A48ADFDA4", "FA29172C-6131-458E-812A-84EB7BB9739D", NULL,
      "3d1219c7c4c5404aaa1f6d2a48adfda4", "fa29172c6131458e812a84eb7bb9739d", NULL },
    /* Missing, empty, short, long or not hexadecimal: null. */
    { NULL, "", "", NULL, NULL, NULL },
    { "3d1219c7c4c5404aaa1f6d2a48adfda\n", "fa29172c-6131-458e-812a-84eb7bb9739d0\n", "uninitialized", NULL, NULL,
      NULL },
    { "3d1219c7c4c5404aaa1f6d2a48adfdaz\n", "fa29172c 6131 458e 812a 84eb7bb9739d\n",
      "0123456789abcdef0123456789abcdef0", NULL, NULL, NULL },
    { "3d1219c7c4c5404aaa1f6d2a48adfda4\nx", "fa29172c-6131-458e-812a-84eb7bb9739d\n\n", NULL, NULL, NULL, NULL },
  };

  g_autofree char *machine_id = g_build_filename (fx->dir, "machine-id", NULL);
  g_autofree char *boot_id = g_build_filename (fx->dir, "boot_id", NULL);
  kpg_path_set_for_testing (KPG_PATH_KIND_MACHINE_ID, machine_id);
  kpg_path_set_for_testing (KPG_PATH_KIND_BOOT_ID, boot_id);

  for (const Case &c : cases)
    {
      g_remove (machine_id);
      if (c.machine_id != NULL)
        g_assert_true (g_file_set_contents (machine_id, c.machine_id, -1, NULL));
      g_assert_true (g_file_set_contents (boot_id, c.boot_id, -1, NULL));
      if (c.invocation_id != NULL)
        g_setenv ("INVOCATION_ID", c.invocation_id, TRUE);
      else
        g_unsetenv ("INVOCATION_ID");

      begin_report (fx->report);
      end_report (0);

      g_autoptr(JsonNode) root = load (fx->report);
      JsonObject *object = json_node_get_object (root);
      const struct
      {
        const char *member, *expected;
      } ids[] = {
        { "machine_id", c.machine_expected },
        { "boot_id", c.boot_expected },
        { "invocation_id", c.invocation_expected },
      };
      for (const auto &id : ids)
        if (id.expected == NULL)
          g_assert_true (json_object_get_null_member (object, id.member));
        else
          g_assert_cmpstr (json_object_get_string_member (object, id.member), ==, id.expected);
    }
}

/* The build is named by its engine and by a fingerprint of its MAC key: the
 * one Python's hashlib computes from the configured key. */
static void
test_build (Fixture *fx, gconstpointer)
{
  const char *fingerprint = g_getenv ("KPA_TEST_MAC_KEY_FINGERPRINT");
  g_assert_nonnull (fingerprint);
  g_assert_cmpuint (strlen (fingerprint), ==, 16);

  begin_report (fx->report);
  end_report (0);

  g_autoptr(JsonNode) root = load (fx->report);
  JsonObject *build = json_object_get_object_member (json_node_get_object (root), "build");
  g_assert_nonnull (build);
  g_assert_cmpstr (json_object_get_string_member (build, "engine"), ==, g_getenv ("KPA_TEST_ENGINE_DESCRIPTION"));
  g_assert_cmpstr (json_object_get_string_member (build, "mac_key_fingerprint"), ==, fingerprint);
}

/* A report path through symbolic links: the file they lead to gets the
 * record, even when it does not exist yet, and the links stay. */
static void
test_symbolic_link (Fixture *fx, gconstpointer)
{
  g_autofree char *elsewhere = g_build_filename (fx->dir, "elsewhere", NULL);
  g_assert_cmpint (g_mkdir (elsewhere, 0755), ==, 0);
  g_autofree char *target = g_build_filename (elsewhere, "unit.json", NULL);
  g_autofree char *middle = g_build_filename (fx->dir, "middle.json", NULL);

  struct Case
  {
    const char *name;
    const char *link_to; /* what fx->report holds */
    gboolean target_exists;
    gboolean chained; /* middle.json leads to the target */
  };
  const Case cases[] = {
    { "absolute, to a file", target, TRUE, FALSE },
    { "absolute, to no file yet", target, FALSE, FALSE },
    { "relative", "elsewhere/unit.json", TRUE, FALSE },
    { "two links", "middle.json", FALSE, TRUE },
  };

  for (const Case &c : cases)
    {
      g_test_message ("%s", c.name);
      g_remove (fx->report);
      g_remove (middle);
      g_remove (target);
      g_assert_cmpint (symlink (c.link_to, fx->report), ==, 0);
      if (c.chained)
        g_assert_cmpint (symlink (target, middle), ==, 0);
      if (c.target_exists)
        g_assert_true (g_file_set_contents (target, "earlier report", -1, NULL));

      begin_report (fx->report);
      kpa_run_facts_set_mode (KPA_RUN_MODE_STATION);
      end_report (0);

      g_autofree char *link = g_file_read_link (fx->report, NULL);
      g_assert_cmpstr (link, ==, c.link_to);
      if (c.chained)
        {
          g_autofree char *second = g_file_read_link (middle, NULL);
          g_assert_cmpstr (second, ==, target);
        }
      GStatBuf st;
      g_assert_cmpint (g_lstat (target, &st), ==, 0);
      g_assert_true (S_ISREG (st.st_mode));
      g_assert_cmpuint (st.st_mode & 07777, ==, 0644);
      g_autoptr(JsonNode) root = load (target);
      g_assert_cmpstr (json_object_get_string_member (json_node_get_object (root), "mode"), ==, "station");

      /* No temporary file left beside the target. */
      g_autoptr(GDir) dir = g_dir_open (elsewhere, 0, NULL);
      for (const char *name = g_dir_read_name (dir); name != NULL; name = g_dir_read_name (dir))
        g_assert_cmpstr (name, ==, "unit.json");
    }
}

/* The record's writes with the @failing_fsync-th fsync() failing: the first
 * is the temporary file's, the second its directory's. */
static int fsync_count;
static int failing_fsync;

static const KpgFileReplaceSyscalls failing_sync = {
  [] (const char *path, int flags, mode_t mode) { return open (path, flags, mode); },
  write,
  [] (int fd) {
    if (++fsync_count != failing_fsync)
      return fsync (fd);
    errno = EIO;
    return -1;
  },
  close,
  rename,
  unlink,
  fchown,
  fchmod,
};

/* The first record's write fails.  Before its rename, PATH still holds the
 * earlier record, which this run then leaves alone: it is forgotten and
 * writes nothing more.  After it, PATH says "running" although a power cut
 * could still bring back the earlier record: the run stops, and its final
 * record replaces the running one and says why. */
static void
test_first_record_fails (Fixture *fx, gconstpointer)
{
  struct Case
  {
    int failing_fsync;
    const char *message_start;
    const char *state; /* NULL: the earlier record stays */
  };
  static const Case cases[] = {
    { 1, "Failed to sync ", NULL },
    { 2, "Failed to sync directory ", "failed" },
  };

  for (const Case &c : cases)
    {
      g_assert_true (g_file_set_contents (fx->report, "earlier record", -1, NULL));
      begin_report (fx->report);
      kpa_run_facts_set_mode (KPA_RUN_MODE_STATION);

      g_autoptr(GError) error = NULL;
      fsync_count = 0;
      failing_fsync = c.failing_fsync;
      kpg_file_replace_set_syscalls (&failing_sync);
      gboolean ok = kpa_run_report_write_running (&error);
      kpg_file_replace_set_syscalls (NULL);
      g_assert_false (ok);
      g_assert_error (error, G_IO_ERROR, g_io_error_from_errno (EIO));
      g_assert_true (g_str_has_prefix (error->message, c.message_start));

      /* What the program does then: status 2, the error noted. */
      kpa_run_facts_set_error_text (error->message);
      end_report (2);

      if (c.state == NULL)
        {
          g_autofree char *text = NULL;
          g_assert_true (g_file_get_contents (fx->report, &text, NULL, NULL));
          g_assert_cmpstr (text, ==, "earlier record");
          continue;
        }
      g_autoptr(JsonNode) root = load (fx->report);
      JsonObject *object = json_node_get_object (root);
      g_assert_cmpstr (json_object_get_string_member (object, "state"), ==, c.state);
      g_assert_cmpint (json_object_get_int_member (object, "exit_status"), ==, 2);
      g_assert_cmpstr (json_object_get_string_member (object, "error"), ==, error->message);
    }
}

int
main (int argc, char **argv)
{
  /* The made-up language, from the catalogue the build compiled, set up
   * before the first translation is looked up; it stands in for GLib's and
   * the C library's catalogues too.  GLib binds its own domain on its first
   * translation: that comes first. */
  g_autoptr(GError) first = NULL;
  g_autofree char *first_contents = NULL;
  g_assert_false (g_file_get_contents ("/", &first_contents, NULL, &first));
  char *locale_dir =
      made_up_language_install (g_getenv ("KPA_TEST_REPORT_CATALOGUE"), { GETTEXT_PACKAGE, "glib20", "libc" });
  g_unsetenv ("INVOCATION_ID");

  g_test_init (&argc, &argv, NULL);
  g_test_add ("/provision/report/english-error", Fixture, NULL, fixture_set_up, test_english_error, fixture_tear_down);
  g_test_add ("/provision/report/committed", Fixture, NULL, fixture_set_up, test_committed, fixture_tear_down);
  g_test_add ("/provision/report/written-whole", Fixture, NULL, fixture_set_up, test_written_whole, fixture_tear_down);
  g_test_add ("/provision/report/final-state", Fixture, NULL, fixture_set_up, test_final_state, fixture_tear_down);
  g_test_add ("/provision/report/ids", Fixture, NULL, fixture_set_up, test_ids, fixture_tear_down);
  g_test_add ("/provision/report/build", Fixture, NULL, fixture_set_up, test_build, fixture_tear_down);
  g_test_add ("/provision/report/symbolic-link", Fixture, NULL, fixture_set_up, test_symbolic_link, fixture_tear_down);
  g_test_add ("/provision/report/first-record-fails", Fixture, NULL, fixture_set_up, test_first_record_fails,
              fixture_tear_down);
  int status = g_test_run ();

  made_up_language_remove (locale_dir);
  return status;
}
