/* The verdict decided from a run's facts: every way a run can leave the
 * device, one row each, including the facts that must not sway it (an error
 * code that merely looks like the engine's answer, a signal noted after the
 * run passed). */
#include <config.h>

#include <gio/gio.h>

#include "platform-checks.h"
#include "run-facts.h"

namespace {
// One row of the table: feed fills a fresh KpaRunFacts, and kpa_run_facts_verdict_for () must turn
// those facts plus exit_status into verdict.
struct Case
{
  const char *name;
  void (*feed) (KpaRunFacts &f);
  int exit_status;
  KpaVerdict verdict;
};
} // namespace

// The facts of a station run on a serial line; most rows start from these.
static void
station (KpaRunFacts &f)
{
  f.mode = KPA_RUN_MODE_STATION;
  f.tty_path = "/dev/ttyUSB0";
}

// A station run that reached the commit with a PAYG ID; rows below vary only the answer, the step,
// the signal or the exit status.
static void
committed (KpaRunFacts &f)
{
  station (f);
  f.step = KPA_RUN_STEP_COMMITTED;
  f.payg_id = 305419896;
  f.committed = TRUE;
}

static const Case cases[] = {
  { "usage error", [] (KpaRunFacts &f) { f.mode = KPA_RUN_MODE_DEMONSTRATION; }, 1, KPA_VERDICT_UNCHANGED },
  { "not ready on a blank laptop", [] (KpaRunFacts &f) { f.step = KPA_RUN_STEP_READINESS; }, 2, KPA_VERDICT_UNCHANGED },
  /* A directory as the port fails with G_IO_ERROR_IS_DIRECTORY before the
   * storage: nothing was touched, whatever the code. */
  { "port is a directory",
    [] (KpaRunFacts &f) {
      station (f);
      f.step = KPA_RUN_STEP_READINESS;
      f.error_domain = "g-io-error-quark";
      f.error_code = G_IO_ERROR_IS_DIRECTORY;
    },
    2, KPA_VERDICT_UNCHANGED },
  { "store is a directory",
    [] (KpaRunFacts &f) {
      // Same error domain and code as the row above, but the storage step was reached, so the
      // verdict becomes NOT_PROVISIONED instead of UNCHANGED.
      station (f);
      f.step = KPA_RUN_STEP_STORAGE;
      f.error_domain = "g-io-error-quark";
      f.error_code = G_IO_ERROR_IS_DIRECTORY;
    },
    2, KPA_VERDICT_NOT_PROVISIONED },
  { "line lost while waiting",
    [] (KpaRunFacts &f) {
      station (f);
      f.step = KPA_RUN_STEP_WAITING;
      f.station_answered = FALSE;
    },
    2, KPA_VERDICT_NOT_PROVISIONED },
  { "complete", committed, 0, KPA_VERDICT_COMPLETE },
  { "complete, answered",
    [] (KpaRunFacts &f) {
      // Where station_answered is left unset (the "complete" row), the verdict equals this
      // answered one; only an explicit FALSE gives COMPLETE_UNANSWERED.
      committed (f);
      f.station_answered = TRUE;
    },
    0, KPA_VERDICT_COMPLETE },
  { "complete, not answered",
    [] (KpaRunFacts &f) {
      committed (f);
      f.station_answered = FALSE;
    },
    0, KPA_VERDICT_COMPLETE_UNANSWERED },
  { "script failed",
    [] (KpaRunFacts &f) {
      committed (f);
      f.step = KPA_RUN_STEP_COMPLETION;
      f.platform_key = KPA_PLATFORM_KEY_ENROLLED;
    },
    2, KPA_VERDICT_INCOMPLETE },
  { "script failed, not answered",
    [] (KpaRunFacts &f) {
      committed (f);
      f.station_answered = FALSE;
    },
    2, KPA_VERDICT_INCOMPLETE_UNANSWERED },
  { "interrupted after the commit",
    [] (KpaRunFacts &f) {
      committed (f);
      // A signal with status 2 after the commit gives INCOMPLETE, the same as a failed completion
      // step.
      f.interrupted_by = "SIGTERM";
    },
    2, KPA_VERDICT_INCOMPLETE },
  { "second plug, keys enrolled",
    [] (KpaRunFacts &f) {
      station (f);
      f.step = KPA_RUN_STEP_READINESS;
      f.payg_id = 100001;
      // With provisioned_before set, an enrolled platform key gives ALREADY_COMPLETE, while an
      // absent or empty one (next two rows) gives ALREADY_PROVISIONED, at readiness, storage or no
      // step at all.
      f.provisioned_before = TRUE;
      f.platform_key = KPA_PLATFORM_KEY_ENROLLED;
    },
    2, KPA_VERDICT_ALREADY_COMPLETE },
  { "second plug, no key",
    [] (KpaRunFacts &f) {
      station (f);
      f.step = KPA_RUN_STEP_STORAGE;
      f.payg_id = 100001;
      f.provisioned_before = TRUE;
      f.platform_key = KPA_PLATFORM_KEY_ABSENT;
    },
    2, KPA_VERDICT_ALREADY_PROVISIONED },
  { "second plug, empty key variable",
    [] (KpaRunFacts &f) {
      station (f);
      f.payg_id = 100001;
      f.provisioned_before = TRUE;
      f.platform_key = KPA_PLATFORM_KEY_EMPTY;
    },
    2, KPA_VERDICT_ALREADY_PROVISIONED },
  /* A typed identity is not one the device holds. */
  { "typed identity, nothing stored",
    [] (KpaRunFacts &f) {
      f.mode = KPA_RUN_MODE_COMMAND_LINE;
      // Only a requested ID is set and payg_id is not, so the device is taken as holding nothing.
      f.payg_id_requested = 100099;
      f.step = KPA_RUN_STEP_READINESS;
    },
    2, KPA_VERDICT_UNCHANGED },
  { "finish found and completed",
    [] (KpaRunFacts &f) {
      f.mode = KPA_RUN_MODE_FINISH;
      f.step = KPA_RUN_STEP_COMPLETION;
      f.payg_id = 100001;
    },
    0, KPA_VERDICT_COMPLETE },
  { "finish found, step failed",
    [] (KpaRunFacts &f) {
      // Same facts as the row above: only the exit status, 2 instead of 0, turns COMPLETE into
      // INCOMPLETE.
      f.mode = KPA_RUN_MODE_FINISH;
      f.step = KPA_RUN_STEP_COMPLETION;
      f.payg_id = 100001;
    },
    2, KPA_VERDICT_INCOMPLETE },
  { "finish on a blank laptop",
    [] (KpaRunFacts &f) {
      f.mode = KPA_RUN_MODE_FINISH;
      f.step = KPA_RUN_STEP_STORAGE;
    },
    2, KPA_VERDICT_UNCHANGED },
  { "finish on a finished laptop",
    [] (KpaRunFacts &f) {
      f.mode = KPA_RUN_MODE_FINISH;
      f.step = KPA_RUN_STEP_READINESS;
      f.payg_id = 100001;
      f.provisioned_before = TRUE;
      f.platform_key = KPA_PLATFORM_KEY_ENROLLED;
    },
    2, KPA_VERDICT_ALREADY_COMPLETE },
  { "second run",
    [] (KpaRunFacts &f) {
      station (f);
      // busy outweighs the station facts: another run held the machine.
      f.busy = TRUE;
    },
    2, KPA_VERDICT_BUSY },
  { "simulated station, sent",
    [] (KpaRunFacts &f) {
      f.mode = KPA_RUN_MODE_SIMULATED_STATION;
      // Only a tried send that went out gives SENT with status 0; tried but not sent gives
      // NOT_SENT; not tried at all, with status 1, gives UNCHANGED.
      f.send_tried = TRUE;
      f.sent = TRUE;
    },
    0, KPA_VERDICT_SENT },
  { "simulated station, line failed",
    [] (KpaRunFacts &f) {
      f.mode = KPA_RUN_MODE_SIMULATED_STATION;
      f.send_tried = TRUE;
    },
    2, KPA_VERDICT_NOT_SENT },
  { "simulated station, usage error", [] (KpaRunFacts &f) { f.mode = KPA_RUN_MODE_SIMULATED_STATION; }, 1,
    KPA_VERDICT_UNCHANGED },
};

static void
test_verdicts (void)
{
  for (const Case &c : cases)
    {
      g_test_message ("%s", c.name);
      // A fresh object for each row, so no fact fed by one row carries into the next.
      KpaRunFacts facts;
      c.feed (facts);
      // Compares the names rather than the enum values, so a failing row prints readable verdicts.
      g_assert_cmpstr (kpa_verdict_to_str (kpa_run_facts_verdict_for (&facts, c.exit_status)), ==,
                       kpa_verdict_to_str (c.verdict));
    }
}

/* The verdict is decided once, from what the parts fed; the names are the
 * closed set the record and the journal share. */
static void
test_decided_once (void)
{
  // Clears the process-wide facts left by any earlier use before the run begins.
  kpa_run_facts_reset_for_testing ();
  kpa_run_facts_begin ();
  const KpaRunFacts *f = kpa_run_facts_get ();
  // kpa_run_facts_begin () gives the run an ID of 32 lowercase hexadecimal digits.
  g_assert_cmpuint (f->run_id.size (), ==, 32);
  g_assert_true (f->run_id.find_first_not_of ("0123456789abcdef") == std::string::npos);

  kpa_run_facts_set_mode (KPA_RUN_MODE_STATION);
  kpa_run_facts_reach (KPA_RUN_STEP_WAITING);
  // Committing moves the step to COMMITTED, past WAITING.
  kpa_run_facts_set_committed (42);
  kpa_run_facts_reach (KPA_RUN_STEP_STORAGE); /* never back */
  g_assert_cmpint (f->step, ==, KPA_RUN_STEP_COMMITTED);
  // decide () returns the verdict and stores the exit status it was given.
  g_assert_cmpint (kpa_run_facts_decide (0), ==, KPA_VERDICT_COMPLETE);
  g_assert_cmpint (*f->exit_status, ==, 0);

  // A second decide () fails its precondition with a critical message; the first verdict and exit
  // status 0 stay.
  g_test_expect_message ("kiv-payg-angaza-provision", G_LOG_LEVEL_CRITICAL, "*!f.exit_status.has_value ()*");
  g_assert_cmpint (kpa_run_facts_decide (2), ==, KPA_VERDICT_COMPLETE);
  g_test_assert_expected_messages ();
  g_assert_cmpint (*f->exit_status, ==, 0);

  // Indexed by verdict value: each verdict after NONE must have a non-null name that differs from
  // every earlier one, and NONE has none.
  const char *names[KPA_VERDICT_LAST] = {};
  for (int v = KPA_VERDICT_NONE + 1; v < KPA_VERDICT_LAST; v++)
    {
      names[v] = kpa_verdict_to_str (static_cast<KpaVerdict> (v));
      g_assert_nonnull (names[v]);
      for (int w = KPA_VERDICT_NONE + 1; w < v; w++)
        g_assert_cmpstr (names[v], !=, names[w]);
    }
  g_assert_null (kpa_verdict_to_str (KPA_VERDICT_NONE));
  kpa_run_facts_reset_for_testing ();
}

int
main (int argc, char **argv)
{
  g_unsetenv ("INVOCATION_ID");
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/provision/facts/verdicts", test_verdicts);
  g_test_add_func ("/provision/facts/decided-once", test_decided_once);
  return g_test_run ();
}
