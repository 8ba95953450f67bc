/* The station service's verdict helper (data/kiv-payg-verdict.cpp), run as
 * the unit runs it after a run: the screen it decides from the record, or
 * from the run's end when the record has no outcome; the link to the latest
 * record; the marker that turns automatic start off; the leftovers of a
 * killed record replacement.  The screen goes to a file (--screen). */
#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// One row of the table holds the record written before the run (or none) and the EXIT_CODE and
// EXIT_STATUS values to set, where nullptr leaves a variable unset. It also holds what the screen,
// the marker and latest.json must show afterwards.
struct VerdictCase
{
  const char *name;
  const char *record; // JSON, or nullptr for no record
  const char *exit_code;
  const char *exit_status;
  const char *headline; // the line under the banner
  const char *says;     // a text the screen holds
  bool finished;        // the marker is written
  bool linked;          // latest.json points at the record
};

// Covers each outcome, the runs without an outcome and an unknown outcome. For example, "complete"
// with status 0 must show "PASS  -  PAYG ID 305419896", write the marker and relink latest.json,
// while "busy" does neither.
constexpr VerdictCase cases[] = {
  { "complete", R"({"outcome": "complete", "payg_id": 305419896, "platform": {"product_serial": "5CD1234XYZ"}})",
    "exited", "0", "PASS  -  PAYG ID 305419896", "Serial 5CD1234XYZ", true, true },
  { "complete-unanswered", R"({"outcome": "complete-unanswered", "payg_id": 7})", "exited", "0", "HOLD  -  PAYG ID 7",
    "reconcile its PAYG ID", true, true },
  { "incomplete", R"({"outcome": "incomplete", "payg_id": 7, "error": "Unable to create and enroll secure boot keys"})",
    "exited", "2", "FINISH  -  PAYG ID 7", "Reason: Unable to create and enroll secure boot keys", false, true },
  { "incomplete-unanswered", R"({"outcome": "incomplete-unanswered", "payg_id": 7})", "exited", "2",
    "HOLD  -  PAYG ID 7", "--finish", false, true },
  { "already-complete", R"({"outcome": "already-complete", "payg_id": 7})", "exited", "2", "DONE  -  PAYG ID 7",
    "nothing was changed", true, true },
  { "already-provisioned", R"({"outcome": "already-provisioned", "payg_id": 7})", "exited", "2", "FINISH  -  PAYG ID 7",
    "keys not enrolled", false, true },
  { "unchanged", R"({"outcome": "unchanged", "payg_id": null, "error": "Failed due to real time clock failure"})",
    "exited", "2", "FAIL  -  no PAYG ID", "Nothing was changed", false, true },
  { "not-provisioned", R"({"outcome": "not-provisioned", "payg_id": null})", "exited", "2", "FAIL  -  no PAYG ID",
    "plug the cable again", false, true },
  // A refused second run never becomes the laptop's latest record.
  { "busy", R"({"outcome": "busy", "payg_id": null})", "exited", "2", "BUSY  -  no PAYG ID", "one station cable", false,
    false },
  { "unknown-outcome", R"({"outcome": "sideways", "payg_id": 7})", "exited", "0", "FAIL  -  PAYG ID 7",
    "Unknown outcome \"sideways\"", false, true },
  // No outcome: the run's end decides.
  { "no-record-status-0", nullptr, "exited", "0", "PASS  -  no PAYG ID", "status 0", false, false },
  { "no-record-crash", nullptr, "dumped", "SEGV", "FAIL  -  no PAYG ID", "dumped by SIGSEGV) without a record", false,
    false },
  { "killed-after-commit", R"({"outcome": null, "state": "committed", "payg_id": 9})", "killed", "KILL",
    "FAIL  -  PAYG ID 9", "reconcile the PAYG ID", false, true },
  { "killed-running", R"({"outcome": null, "state": "running", "payg_id": null})", "killed", "TERM",
    "FAIL  -  no PAYG ID", "before its verdict", false, true },
  { "record-failed-no-outcome", R"({"state": "failed", "payg_id": 7, "error": "Device is already provisioned"})",
    "exited", "2", "FAIL  -  PAYG ID 7", "The run ended (status 2) Reason: Device is already provisioned", false,
    true },
  // A record of the layout before "outcome", without systemd's environment.
  { "record-status-only", R"({"state": "succeeded", "exit_status": 0, "payg_id": 7})", nullptr, nullptr,
    "PASS  -  PAYG ID 7", "status 0", false, true },
};

// Holds what one spawn of the helper left behind: the wait status from g_spawn_sync, the screen
// file's text (empty if none was written) and the captured standard error.
struct Run
{
  int status = -1;
  std::string screen;
  std::string err;
};

// Spawns the helper named by KPA_TEST_VERDICT_PROGRAM for one case, using port ttyUSB0 and a fixed
// 80 by 25 screen.
Run
run_verdict (const char *dir, const char *record, const char *finished, const VerdictCase &c)
{
  g_autofree char *screen = g_build_filename (dir, "screen.txt", nullptr);
  // Deletes any screen left from an earlier run, so that it cannot satisfy the checks.
  g_unlink (screen);
  g_auto(GStrv) env = g_get_environ ();
  // Drops inherited values so that a nullptr field really runs without the variable, as
  // record-status-only needs.
  env = g_environ_unsetenv (env, "EXIT_CODE");
  env = g_environ_unsetenv (env, "EXIT_STATUS");
  if (c.exit_code != nullptr)
    env = g_environ_setenv (env, "EXIT_CODE", c.exit_code, TRUE);
  if (c.exit_status != nullptr)
    env = g_environ_setenv (env, "EXIT_STATUS", c.exit_status, TRUE);
  const char *argv[] = { g_getenv ("KPA_TEST_VERDICT_PROGRAM"),
                         "--record",
                         record,
                         "--port",
                         "ttyUSB0",
                         "--finished",
                         finished,
                         "--screen",
                         screen,
                         "--columns",
                         "80",
                         "--rows",
                         "25",
                         nullptr };
  Run run;
  g_autofree char *err = nullptr;
  g_autoptr(GError) error = nullptr;
  // Standard output is discarded and standard error is captured. Only the spawn itself is asserted
  // here; the helper's status is checked by the caller.
  g_assert_true (g_spawn_sync (nullptr, (char **) argv, env, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                               &err, &run.status, &error));
  g_assert_no_error (error);
  run.err = err ? err : "";
  g_autofree char *text = nullptr;
  // If no screen file was written, run.screen stays empty, so the caller's headline check fails.
  if (g_file_get_contents (screen, &text, nullptr, nullptr))
    run.screen = text;
  return run;
}

// Runs one table case in its own temporary directory. It checks the screen, the marker and
// latest.json, and that the leftover is removed while the lookalike is kept.
void
test_verdict (gconstpointer data)
{
  const VerdictCase &c = *static_cast<const VerdictCase *> (data);
  g_autoptr(GError) error = nullptr;
  g_autofree char *dir = g_dir_make_tmp ("kpa-verdict-XXXXXX", &error);
  g_assert_no_error (error);
  // The record's name begins with the port passed to the helper. In linked cases, latest.json must
  // end up pointing at exactly this base name.
  g_autofree char *record = g_build_filename (dir, "ttyUSB0-0123456789abcdef0123456789abcdef.json", nullptr);
  g_autofree char *finished = g_build_filename (dir, "finished", nullptr);
  g_autofree char *latest = g_build_filename (dir, "latest.json", nullptr);
  // The temporary file of a replacement the run was killed in, and a file
  // that only looks like one.
  g_autofree char *leftover = g_strdup_printf ("%s/.ttyUSB0-0123456789abcdef0123456789abcdef.json.kpg-a1B2c3", dir);
  g_autofree char *lookalike = g_strdup_printf ("%s/.ttyUSB0-0123456789abcdef0123456789abcdef.json.kpg-a1B2", dir);
  // In every case, the file with six characters after "kpg-" must be gone after the run, and the
  // one with four must remain.
  g_assert_true (g_file_set_contents (leftover, "{", -1, nullptr));
  g_assert_true (g_file_set_contents (lookalike, "{", -1, nullptr));
  // The laptop's earlier record, which latest.json points at.
  g_assert_cmpint (symlink ("ttyUSB0-earlier.json", latest), ==, 0);
  // For a nullptr record no file is written, so the helper is given a path that does not exist.
  if (c.record != nullptr)
    g_assert_true (g_file_set_contents (record, c.record, -1, nullptr));

  Run run = run_verdict (dir, record, finished, c);

  // The helper must exit 0 in every case, failures included, because the verdict is carried by the
  // screen.
  g_assert_cmpint (run.status, ==, 0);
  // Its own lines go to the journal, else to standard error; never an error.
  g_assert_true (run.err.find ("kiv-payg-verdict:") == std::string::npos);
  g_assert_true (run.screen.find (c.headline) != std::string::npos);
  // The texts are wrapped to the screen: read as one line.
  g_autoptr(GRegex) space = g_regex_new ("\\s+", G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, nullptr);
  // Every run of whitespace becomes one space, so a text such as "Reason: Unable to create and
  // enroll secure boot keys" still matches when the screen wraps it across lines.
  g_autofree char *flat =
      g_regex_replace_literal (space, run.screen.c_str (), -1, 0, " ", G_REGEX_MATCH_DEFAULT, nullptr);
  g_assert_true (strstr (flat, c.says) != nullptr);
  // The banner: block letters over the screen's colour.
  g_assert_true (run.screen.find ("\u2588\u2588") != std::string::npos);
  g_assert_true (g_str_has_prefix (run.screen.c_str (), "\033%G"));
  // The marker must exist exactly in the finished cases. latest.json must point either at this
  // run's record or still at ttyUSB0-earlier.json.
  g_assert_cmpint (g_file_test (finished, G_FILE_TEST_EXISTS), ==, c.finished);
  g_autofree char *target = g_file_read_link (latest, nullptr);
  g_assert_cmpstr (target, ==, c.linked ? "ttyUSB0-0123456789abcdef0123456789abcdef.json" : "ttyUSB0-earlier.json");
  g_assert_false (g_file_test (leftover, G_FILE_TEST_EXISTS));
  g_assert_true (g_file_test (lookalike, G_FILE_TEST_EXISTS));
  // A written marker must begin with "complete PAYG ID ".
  if (c.finished)
    {
      g_autofree char *marker = nullptr;
      g_assert_true (g_file_get_contents (finished, &marker, nullptr, nullptr));
      g_assert_true (g_str_has_prefix (marker, "complete PAYG ID "));
    }

  // The leftover is not in this list because it was already asserted gone. g_rmdir returning 0
  // proves that the helper left no other file in the directory.
  for (const char *f :
       { (const char *) finished, (const char *) latest, (const char *) record, (const char *) lookalike })
    g_unlink (f);
  g_autofree char *screen = g_build_filename (dir, "screen.txt", nullptr);
  g_unlink (screen);
  g_assert_cmpint (g_rmdir (dir), ==, 0);
}

// The banner's width follows the screen's, within the screen.
void
test_banner_fits (void)
{
  g_autoptr(GError) error = nullptr;
  g_autofree char *dir = g_dir_make_tmp ("kpa-verdict-XXXXXX", &error);
  g_assert_no_error (error);
  g_autofree char *record = g_build_filename (dir, "r.json", nullptr);
  g_autofree char *screen = g_build_filename (dir, "screen.txt", nullptr);
  // One incomplete record is reused for three widths. No --port or --finished is given, and the
  // environment is inherited unchanged.
  g_assert_true (g_file_set_contents (record, R"({"outcome": "incomplete", "payg_id": 1})", -1, nullptr));
  for (int columns : { 40, 80, 128 })
    {
      g_autofree char *cols = g_strdup_printf ("%d", columns);
      const char *argv[] = { g_getenv ("KPA_TEST_VERDICT_PROGRAM"),
                             "--record",
                             record,
                             "--screen",
                             screen,
                             "--columns",
                             cols,
                             "--rows",
                             "48",
                             nullptr };
      int status = -1;
      g_assert_true (g_spawn_sync (nullptr, (char **) argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                                   nullptr, nullptr, &status, nullptr));
      g_assert_cmpint (status, ==, 0);
      g_autofree char *text = nullptr;
      g_assert_true (g_file_get_contents (screen, &text, nullptr, nullptr));
      // Lines are split on CR LF, and only lines holding a full block character count as banner
      // rows.
      g_auto(GStrv) lines = g_strsplit (text, "\r\n", -1);
      int banner_rows = 0;
      for (char **l = lines; *l; l++)
        {
          if (strstr (*l, "\u2588") == nullptr)
            continue;
          banner_rows++;
          // g_utf8_strlen counts characters rather than bytes, since each block character takes
          // three bytes. At 40 columns, every banner row must be at most 40 characters.
          g_assert_cmpint (g_utf8_strlen (*l, -1), <=, columns);
        }
      // Every width must produce at least seven banner rows.
      g_assert_cmpint (banner_rows, >=, 7);
    }
  for (const char *f : { (const char *) record, (const char *) screen })
    g_unlink (f);
  // latest.json is deleted too, in case the run made one, because g_rmdir must find the directory
  // empty.
  g_autofree char *latest = g_build_filename (dir, "latest.json", nullptr);
  g_unlink (latest);
  g_assert_cmpint (g_rmdir (dir), ==, 0);
}

} // namespace

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, nullptr);
  // Adds one test per case, named /service/verdict/<name>. The case's address stays valid because
  // cases has static storage.
  for (const auto &c : cases)
    {
      g_autofree char *path = g_strdup_printf ("/service/verdict/%s", c.name);
      g_test_add_data_func (path, &c, test_verdict);
    }
  g_test_add_func ("/service/verdict/banner-fits", test_banner_fits);
  return g_test_run ();
}
