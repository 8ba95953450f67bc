/* The program's entries in the journal: on a test machine whose journal is a
 * stand-in (journal-stand-in.h), a run that provisions, one on a device
 * already provisioned, a readiness failure, a completion step that fails
 * and a usage error each end with their outcome event, at the right
 * priority and with the fields a line queries, and then with the closing
 * line; standard error stays as it is without a journal, and under a
 * service, where it is the journal's stream, nothing is written there and
 * every line is one entry; a journal restarted while the program waits
 * gets the rest of the run.  The message catalog describes every outcome event and no
 * other. */
#include <config.h>

#include <csignal>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include "cmdline.h"
#include "journal-stand-in.h"
#include "journal.h"
#include "machine.h"

using namespace kpt;

static constexpr char SERIAL[] = "5CD1234XYZ";
static constexpr char DEMO_ID[] = "4278190079";

/* The entries of one run of the program on @m. */
static std::vector<JournalEntry>
run_on (Machine &m, JournalStandIn &journal, ProgramRun *run, const std::vector<const char *> &args)
{
  program_run (run, m.root.c_str (), args, m.setup ());
  std::vector<JournalEntry> entries = journal.take ();
  g_assert_cmpuint (entries.size (), >, 0);
  for (const JournalEntry &e : entries)
    {
      g_assert_cmpstr (e.get ("SYSLOG_IDENTIFIER").c_str (), ==, "kiv-payg-angaza-provision");
      int priority = atoi (e.get ("PRIORITY").c_str ());
      g_assert_cmpint (priority, >=, 2);
      g_assert_cmpint (priority, <=, 7);
      g_assert_true (e.has ("MESSAGE"));
      /* Known from the start of every run. */
      g_assert_cmpstr (e.get ("KPA_PRODUCT_SERIAL").c_str (), ==, SERIAL);
    }
  return entries;
}

/* The one entry of @entries with @outcome's MESSAGE_ID. */
static JournalEntry
outcome_entry (const std::vector<JournalEntry> &entries, KpaOutcome outcome)
{
  std::vector<JournalEntry> found = journal_find (entries, "MESSAGE_ID", kpa_journal_outcome_id (outcome));
  g_assert_cmpuint (found.size (), ==, 1);
  return found[0];
}

/* @key's value, "" when the entry has none. */
static std::string
field_or_empty (const JournalEntry &e, const char *key)
{
  return e.has (key) ? e.get (key) : std::string ();
}

static void
assert_field (const JournalEntry &e, const char *key, const char *value)
{
  if (value == NULL)
    {
      g_assert_false (e.has (key));
      return;
    }
  std::string got = e.get (key);
  g_assert_cmpstr (got.c_str (), ==, value);
}

static void
new_machine (Machine &m, const JournalStandIn &journal)
{
  m.journal_dir = journal.dir;
  g_autofree char *serial = g_build_filename (m.dmi.c_str (), "product_serial", NULL);
  g_autofree char *content = g_strconcat (SERIAL, "\n", NULL);
  g_assert_true (g_file_set_contents (serial, content, -1, NULL));
}

static JsonObject *
load_record (const std::string &path, JsonParser *parser)
{
  g_autoptr(GError) error = NULL;
  g_assert_true (json_parser_load_from_file (parser, path.c_str (), &error));
  g_assert_no_error (error);
  return json_node_get_object (json_parser_get_root (parser));
}

/* A member of the record as the journal writes a field: "" for null. */
static std::string
record_field (JsonObject *record, const char *member)
{
  JsonNode *node = json_object_get_member (record, member);
  if (node == NULL || JSON_NODE_HOLDS_NULL (node))
    return "";
  if (json_node_get_value_type (node) == G_TYPE_STRING)
    return json_node_get_string (node);
  return std::to_string (json_node_get_int (node));
}

/* Each way a run ends, on one table: the exit status, the console's last
 * line, the journal's closing entry (its MESSAGE_ID, KPA_OUTCOME,
 * KPA_EXIT_STATUS, KPA_PAYG_ID), the failure's entry and the record are
 * checked against the row and against each other, so that any two that
 * tell different stories fail.  Rows run in order; a row that is not
 * "fresh" runs on the previous row's machine, as a laptop plugged again. */
static void
test_outcomes (void)
{
  if (skip_without_machines ())
    return;

  enum Where
  {
    FRESH,          /* a new machine */
    SAME,           /* the previous row's machine */
    SAME_UNTOUCHED, /* the previous row's, and this run must change none of its variables */
  };
  struct Case
  {
    const char *name;
    Where where;
    const char *rtc_mode;
    Keygen keygen;
    std::vector<const char *> args; /* "DIR": a directory of the machine's */
    int status;
    KpaVerdict verdict;
    KpaOutcome failure;  /* the failure's entry; NONE: no failure entry */
    const char *payg_id; /* held, in the record and KPA_PAYG_ID; NULL: none */
    const char *closing; /* the closing line, as it starts */
  };
  static constexpr char PHRASE[] = KPA_CONFIRMATION_PHRASE;
  const Case cases[] = {
    { "usage error",
      FRESH,
      nullptr,
      Keygen::ENROLLS,
      { "--simulate", "wrong" },
      1,
      KPA_VERDICT_UNCHANGED,
      KPA_OUTCOME_FAILED,
      nullptr,
      "Result: failed; nothing was changed on this device" },
    { "provisioned",
      SAME,
      nullptr,
      Keygen::ENROLLS,
      { "--simulate", PHRASE },
      0,
      KPA_VERDICT_COMPLETE,
      KPA_OUTCOME_NONE,
      DEMO_ID,
      "Result: this device is provisioned with PAYG ID 4278190079 and complete" },
    /* Its platform key stops the checks: the store is read, nothing else. */
    { "second plug",
      SAME_UNTOUCHED,
      nullptr,
      Keygen::ENROLLS,
      { "--simulate", PHRASE },
      2,
      KPA_VERDICT_ALREADY_COMPLETE,
      KPA_OUTCOME_NOT_READY,
      DEMO_ID,
      "Result: this device was provisioned before this run with PAYG ID 4278190079 and a platform key is "
      "enrolled: it is complete; do not reset its Secure Boot keys" },
    { "second plug, checks skipped",
      SAME_UNTOUCHED,
      nullptr,
      Keygen::ENROLLS,
      { "--simulate", PHRASE, "--skip-sanity-check" },
      2,
      KPA_VERDICT_ALREADY_COMPLETE,
      KPA_OUTCOME_FAILED,
      DEMO_ID,
      "Result: this device was provisioned before this run with PAYG ID 4278190079" },
    { "no key after enrollment",
      FRESH,
      nullptr,
      Keygen::NO_KEY,
      { "--simulate", PHRASE },
      2,
      KPA_VERDICT_INCOMPLETE,
      KPA_OUTCOME_STEP_FAILED,
      DEMO_ID,
      "Result: failed; this device is provisioned (PAYG ID 4278190079) but not complete: fix the cause and run "
      "again with --finish" },
    { "second plug without a key",
      SAME_UNTOUCHED,
      nullptr,
      Keygen::NO_KEY,
      { "--simulate", PHRASE },
      2,
      KPA_VERDICT_ALREADY_PROVISIONED,
      KPA_OUTCOME_FAILED,
      DEMO_ID,
      "Result: failed; this device was provisioned before this run (PAYG ID 4278190079) and nothing was "
      "changed; no platform key is enrolled, so it is not complete: run again with --finish" },
    { "not ready",
      FRESH,
      "no-device",
      Keygen::ENROLLS,
      { "--simulate", PHRASE },
      2,
      KPA_VERDICT_UNCHANGED,
      KPA_OUTCOME_NOT_READY,
      nullptr,
      "Result: failed; nothing was changed on this device" },
    { "script fails before enrolling",
      FRESH,
      nullptr,
      Keygen::FAILS,
      { "--simulate", PHRASE },
      2,
      KPA_VERDICT_INCOMPLETE,
      KPA_OUTCOME_STEP_FAILED,
      DEMO_ID,
      "Result: failed; this device is provisioned (PAYG ID 4278190079) but not complete" },
    { "script fails after enrolling",
      FRESH,
      nullptr,
      Keygen::ENROLLS_THEN_FAILS,
      { "--simulate", PHRASE },
      2,
      KPA_VERDICT_INCOMPLETE,
      KPA_OUTCOME_STEP_FAILED,
      DEMO_ID,
      "Result: failed; this device is provisioned (PAYG ID 4278190079) and a platform key is enrolled, but the "
      "enrollment script failed: the keys are in place" },
    { "misnamed port",
      FRESH,
      nullptr,
      Keygen::ENROLLS,
      { "--tty", "DIR" },
      2,
      KPA_VERDICT_UNCHANGED,
      KPA_OUTCOME_FAILED,
      nullptr,
      "Result: failed; nothing was changed on this device" },
    { "directory store",
      FRESH,
      nullptr,
      Keygen::ENROLLS,
      { "--simulate", PHRASE, "--nvm-path", "DIR" },
      2,
      KPA_VERDICT_NOT_PROVISIONED,
      KPA_OUTCOME_FAILED,
      nullptr,
      "Result: failed; this device was not provisioned: fix the cause and run again" },
  };

  JournalStandIn journal;
  std::unique_ptr<Machine> m;
  for (const Case &c : cases)
    {
      g_test_message ("%s", c.name);
      if (c.where == FRESH)
        {
          m = std::make_unique<Machine> ();
          new_machine (*m, journal);
        }
      m->rtc_mode = c.rtc_mode;
      m->set_keygen (c.keygen);
      auto before = m->snapshot ();

      std::string record = m->root + "/record.json";
      g_remove (record.c_str ());
      std::string dir = m->root + "/a-directory";
      g_mkdir_with_parents (dir.c_str (), 0755);
      std::vector<const char *> args = { "--report", record.c_str () };
      for (const char *arg : c.args)
        args.push_back (g_str_equal (arg, "DIR") ? dir.c_str () : arg);

      ProgramRun run;
      std::vector<JournalEntry> entries = run_on (*m, journal, &run, args);
      g_assert_cmpint (run.status, ==, c.status);
      if (c.where == SAME_UNTOUCHED)
        g_assert_true (m->snapshot () == before);

      g_autoptr(JsonParser) parser = json_parser_new ();
      JsonObject *r = load_record (record, parser);
      const char *outcome = kpa_verdict_to_str (c.verdict);
      /* Named: g_assert_cmpstr() would outlive temporaries. */
      std::string r_outcome = record_field (r, "outcome"), r_payg_id = record_field (r, "payg_id");
      std::string r_error = record_field (r, "error"), r_domain = record_field (r, "error_domain");
      std::string r_code = record_field (r, "error_code"), status = std::to_string (c.status);
      g_assert_cmpstr (r_outcome.c_str (), ==, outcome);
      g_assert_cmpint (json_object_get_int_member (r, "exit_status"), ==, c.status);
      g_assert_cmpstr (r_payg_id.c_str (), ==, c.payg_id != nullptr ? c.payg_id : "");
      std::string run_id = record_field (r, "run_id");
      g_assert_cmpuint (run_id.size (), ==, 32);

      /* Every entry is the run's. */
      for (const JournalEntry &e : entries)
        g_assert_cmpstr (e.get ("KPA_RUN_ID").c_str (), ==, run_id.c_str ());

      /* The closing line: the console's last line, the journal's last
       * entry, the record. */
      const JournalEntry &closing = entries.back ();
      std::string message = closing.get ("MESSAGE"), closing_code = field_or_empty (closing, "KPA_ERROR_CODE");
      if (!g_str_has_prefix (message.c_str (), c.closing))
        g_error ("closing line \"%s\" does not start with \"%s\"", message.c_str (), c.closing);
      g_assert_cmpstr (run.verdict.c_str (), ==, message.c_str ());
      assert_field (closing, "MESSAGE_ID", kpa_journal_verdict_id (c.verdict));
      assert_field (closing, "PRIORITY", "5");
      assert_field (closing, "KPA_OUTCOME", outcome);
      assert_field (closing, "KPA_EXIT_STATUS", status.c_str ());
      assert_field (closing, "KPA_PAYG_ID", c.payg_id);
      g_assert_cmpstr (closing_code.c_str (), ==, r_code.c_str ());
      /* Only the closing line carries the verdict. */
      gsize with_status = 0;
      for (const JournalEntry &e : entries)
        with_status += e.has ("KPA_EXIT_STATUS") + e.has ("KPA_OUTCOME");
      g_assert_cmpuint (with_status, ==, 2);

      /* The failure's entry carries the record's error. */
      if (c.failure != KPA_OUTCOME_NONE)
        {
          JournalEntry failure = outcome_entry (entries, c.failure);
          std::string domain = field_or_empty (failure, "KPA_ERROR_DOMAIN");
          std::string code = field_or_empty (failure, "KPA_ERROR_CODE");
          assert_field (failure, "PRIORITY", "3");
          g_assert_cmpstr (domain.c_str (), ==, r_domain.c_str ());
          g_assert_cmpstr (code.c_str (), ==, r_code.c_str ());
          g_assert_false (r_error.empty ());
        }
      else
        g_assert_true (r_error.empty ());

      /* A run that provisioned says so, once, and committed before it. */
      bool provisions = c.where != SAME_UNTOUCHED && c.payg_id != nullptr;
      for (KpaOutcome event : { KPA_OUTCOME_COMMITTED, KPA_OUTCOME_PROVISIONED })
        {
          std::vector<JournalEntry> found = journal_find (entries, "MESSAGE_ID", kpa_journal_outcome_id (event));
          g_assert_cmpuint (found.size (), ==, provisions ? 1 : 0);
          if (provisions)
            {
              assert_field (found[0], "KPA_PAYG_ID", DEMO_ID);
              assert_field (found[0], "KPA_STORAGE", "efi-variables");
            }
        }

      /* What the enrollment script said reaches the journal too. */
      if (c.keygen == Keygen::FAILS || c.keygen == Keygen::ENROLLS_THEN_FAILS)
        {
          std::vector<JournalEntry> said = journal_find (entries, "KPA_ENROLLMENT_OUTPUT", "1");
          g_assert_cmpuint (said.size (), ==, 1);
          std::string line = said[0].get ("MESSAGE");
          g_assert_true (strstr (run.err.c_str (), line.c_str ()) != NULL);
          JsonObject *enrollment = json_object_get_object_member (r, "enrollment");
          g_assert_cmpint (json_object_get_int_member (enrollment, "exit_status"), ==,
                           c.keygen == Keygen::FAILS ? 3 : 1);
        }
    }
}

/* GLib's own timestamps ("12:34:56.789: ") and the process IDs apart,
 * standard error is the same with the journal as without it. */
static std::string
without_timestamps (const std::string &text)
{
  static const char pattern[] =
      "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}: |(?<=\\(kiv-payg-angaza-provision:)[0-9]+(?=\\))";
  g_autoptr(GRegex) stamp = g_regex_new (pattern, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, NULL);
  g_autofree char *plain = g_regex_replace_literal (stamp, text.c_str (), -1, 0, "", G_REGEX_MATCH_DEFAULT, NULL);
  return plain;
}

static void
test_standard_error_unchanged (void)
{
  if (skip_without_machines ())
    return;

  for (std::vector<const char *> args : { std::vector<const char *> { "--simulate", "wrong" },
                                          std::vector<const char *> { "--simulate", KPA_CONFIRMATION_PHRASE } })
    {
      JournalStandIn journal;
      Machine with, without;
      new_machine (with, journal);
      new_machine (without, journal);
      without.journal_dir.clear ();

      ProgramRun a, b;
      run_on (with, journal, &a, args);
      program_run (&b, without.root.c_str (), args, without.setup ());
      g_assert_cmpint (a.status, ==, b.status);
      /* Named: g_assert_cmpstr() would outlive temporaries. */
      std::string err_a = without_timestamps (a.err), err_b = without_timestamps (b.err);
      std::string out_a = without_timestamps (a.out), out_b = without_timestamps (b.out);
      g_assert_cmpstr (err_a.c_str (), ==, err_b.c_str ());
      g_assert_cmpstr (out_a.c_str (), ==, out_b.c_str ());
    }
}

/* A station run stopped by SIGTERM while it waits ends with the interrupted
 * event and its closing line, also when the journal was restarted while it
 * waited (the entries before the restart are the old journal's). */
static void
test_interrupted (void)
{
  g_autofree char *reason = NULL;
  if (!journal_stand_in_possible (&reason))
    {
      g_test_skip (reason);
      return;
    }

  JournalStandIn journal;
  Pty pty;
  g_autofree char *dir = g_dir_make_tmp ("kpa-journal-run-XXXXXX", NULL);
  g_autofree char *store = g_build_filename (dir, "store", NULL);
  ProgramRun run;
  program_start (&run, dir, { "--tty", pty.slave.c_str (), "--legacy", "--skip-sanity-check", "--nvm-path", store },
                 journal.setup ());
  expect_greeting (pty);
  std::vector<JournalEntry> before = journal.take ();
  g_assert_cmpuint (journal_find (before, "MESSAGE", "Starting Angaza provisioning").size (), ==, 1);
  journal.restart ();
  g_subprocess_send_signal (run.process, SIGTERM);
  program_wait (&run);
  g_assert_cmpint (run.status, ==, 2);

  std::vector<JournalEntry> entries = journal.take ();
  g_assert_cmpuint (journal_find (entries, "MESSAGE",
                                  "SIGTERM received: stopping once the step under way has ended; wait for "
                                  "the \"Result:\" line")
                        .size (),
                    ==, 1);
  g_assert_cmpstr (entries.back ().get ("MESSAGE").c_str (), ==,
                   "Result: failed; this device was not provisioned: fix the cause and run again");
  g_assert_cmpstr (entries.back ().get ("KPA_EXIT_STATUS").c_str (), ==, "2");
  g_assert_cmpstr (entries.back ().get ("KPA_OUTCOME").c_str (), ==, "not-provisioned");
  JournalEntry last = outcome_entry (entries, KPA_OUTCOME_INTERRUPTED);
  g_assert_cmpstr (last.get ("PRIORITY").c_str (), ==, "3");
  g_assert_cmpstr (last.get ("KPA_ERROR_DOMAIN").c_str (), ==, "kpa-provision-error-quark");
  g_assert_cmpstr (last.get ("KPA_MODE").c_str (), ==, "station");
  g_assert_cmpstr (last.get ("KPA_STORAGE").c_str (), ==, "file");
  g_assert_true (g_str_has_prefix (last.get ("MESSAGE").c_str (), "Angaza provisioning failed: "));
  g_assert_true (strstr (last.get ("MESSAGE").c_str (), "SIGTERM") != NULL);
  remove_tree (dir);
}

/* Under a service, standard error is a stream to the journal: every line
 * reaches the journal once, as its structured entry, and nothing is written
 * on the stream (where each line would be an entry of its own, at info).
 * The test runs in a subprocess with a mount namespace of its own, where the
 * stand-in and the stream are at the journal's paths. */
static void
test_service (void)
{
  g_autofree char *reason = NULL;
  if (!journal_stand_in_possible (&reason))
    {
      g_test_skip (reason);
      return;
    }
  if (!g_test_subprocess ())
    {
      g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_INHERIT_STDERR);
      g_test_trap_assert_passed ();
      return;
    }

  g_assert_cmpint (unshare (CLONE_NEWNS), ==, 0);
  g_assert_cmpint (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), ==, 0);
  g_assert_cmpint (mount ("tmpfs", "/run", "tmpfs", 0, "mode=0755"), ==, 0);
  g_assert_cmpint (g_mkdir_with_parents ("/run/systemd/journal", 0755), ==, 0);
  JournalStandIn journal;
  g_assert_cmpint (mount (journal.dir.c_str (), "/run/systemd/journal", nullptr, MS_BIND, nullptr), ==, 0);

  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strcpy (address.sun_path, "/run/systemd/journal/stdout");
  int listener = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int stream = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  g_assert_cmpint (bind (listener, reinterpret_cast<struct sockaddr *> (&address), sizeof address), ==, 0);
  g_assert_cmpint (listen (listener, 1), ==, 0);
  g_assert_cmpint (connect (stream, reinterpret_cast<struct sockaddr *> (&address), sizeof address), ==, 0);
  int received = accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
  g_assert_cmpint (received, >=, 0);

  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_setenv (launcher, "FAKE_EFI_KEYSTORE", "1", TRUE);
  g_subprocess_launcher_take_stdout_fd (launcher, dup (stream));
  g_subprocess_launcher_take_stderr_fd (launcher, stream);
  g_autoptr(GError) error = NULL;
  g_autoptr(GSubprocess) program = g_subprocess_launcher_spawn (launcher, &error, program_path (),
                                                                 "--skip-sanity-check", "--simulate", "wrong", NULL);
  g_assert_no_error (error);
  g_clear_object (&launcher);
  g_assert_true (g_subprocess_wait_check (program, NULL, NULL) == FALSE);
  g_assert_cmpint (g_subprocess_get_exit_status (program), ==, 1);

  std::string written;
  char buffer[4096];
  ssize_t n;
  while ((n = read (received, buffer, sizeof buffer)) > 0)
    written.append (buffer, (gsize) n);
  g_assert_cmpstr (written.c_str (), ==, "");

  std::vector<JournalEntry> entries = journal.take ();
  for (const char *line : { "Provisioning in demonstration mode", "Incorrect magic phrase",
                            "Result: failed; nothing was changed on this device" })
    g_assert_cmpuint (journal_find (entries, "MESSAGE", line).size (), ==, 1);
  std::vector<JournalEntry> usage = journal_find (entries, "MESSAGE", "Incorrect magic phrase");
  g_assert_cmpstr (usage[0].get ("PRIORITY").c_str (), ==, "3");
  g_close (received, NULL);
  g_close (listener, NULL);
  umount2 ("/run/systemd/journal", MNT_DETACH);
}

/* The catalog's entries are the events' and the closing lines', one each. */
static void
test_catalog (void)
{
  const char *catalog = g_getenv ("KPA_TEST_CATALOG");
  g_assert_nonnull (catalog);

  std::set<std::string> wanted;
  for (int o = KPA_OUTCOME_NONE + 1; o < KPA_OUTCOME_LAST; o++)
    wanted.insert (kpa_journal_outcome_id ((KpaOutcome) o));
  for (int v = KPA_VERDICT_NONE + 1; v < KPA_VERDICT_LAST; v++)
    wanted.insert (kpa_journal_verdict_id ((KpaVerdict) v));
  g_assert_cmpuint (wanted.size (), ==, KPA_OUTCOME_LAST - 1 + KPA_VERDICT_LAST - 1);

  g_autofree char *text = NULL;
  g_assert_true (g_file_get_contents (catalog, &text, NULL, NULL));
  /* Each in English and in the languages the tool ships, once. */
  std::set<std::string> listed, entries;
  g_auto(GStrv) lines = g_strsplit (text, "\n", -1);
  for (char **line = lines; *line != NULL; line++)
    if (g_str_has_prefix (*line, "-- "))
      {
        g_auto(GStrv) words = g_strsplit (*line + 3, " ", 2);
        listed.insert (words[0]);
        g_assert_true (entries.insert (*line).second);
      }
  g_assert_true (listed == wanted);
  for (const std::string &id : wanted)
    for (const char *language : { "", " zh_CN", " zh_TW" })
      if (entries.count ("-- " + id + language) == 0)
        g_error ("the catalog has no entry \"-- %s%s\"", id.c_str (), language);

  /* journalctl reads it as such. */
  g_autofree char *journalctl = g_find_program_in_path ("journalctl");
  if (journalctl == NULL)
    {
      g_test_message ("no journalctl: the catalog was checked as text only");
      return;
    }
  g_autofree char *root = g_dir_make_tmp ("kpa-catalog-XXXXXX", NULL);
  g_autofree char *dir = g_build_filename (root, "usr", "lib", "systemd", "catalog", NULL);
  g_assert_cmpint (g_mkdir_with_parents (dir, 0755), ==, 0);
  g_autofree char *copy = g_build_filename (dir, "kiv-payg-angaza-provision.catalog", NULL);
  g_assert_true (g_file_set_contents (copy, text, -1, NULL));
  g_autofree char *root_arg = g_strconcat ("--root=", root, NULL);
  const char *update[] = { journalctl, root_arg, "--update-catalog", NULL };
  const char *list[] = { journalctl, root_arg, "--list-catalog", NULL };
  int status = -1;
  g_autofree char *out = NULL;
  g_assert_true (g_spawn_sync (NULL, (char **) update, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, NULL, &status, NULL));
  g_assert_true (g_spawn_check_wait_status (status, NULL));
  g_assert_true (g_spawn_sync (NULL, (char **) list, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, NULL, &status, NULL));
  g_assert_true (g_spawn_check_wait_status (status, NULL));
  for (const std::string &id : wanted)
    if (strstr (out, id.c_str ()) == NULL)
      g_error ("journalctl does not list %s:\n%s", id.c_str (), out);
  remove_tree (root);
}

int
main (int argc, char **argv)
{
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/system/journal/outcomes", test_outcomes);
  g_test_add_func ("/system/journal/standard-error-unchanged", test_standard_error_unchanged);
  g_test_add_func ("/system/journal/interrupted", test_interrupted);
  g_test_add_func ("/system/journal/service", test_service);
  g_test_add_func ("/system/journal/catalog", test_catalog);

  return g_test_run ();
}
