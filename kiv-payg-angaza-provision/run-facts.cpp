/* The run's facts and its verdict (run-facts.h). */
#include <config.h>

#include "run-facts.h"

#include <algorithm>
#include <sys/wait.h>

#include "error.h"
#include "guard.h"
#include "paths.h"

/* Systemd's environment variable naming the service's run. */
static constexpr char INVOCATION_ID_ENV[] = "INVOCATION_ID";

// This table is indexed by KpaVerdict, so its order must match the enum's. Slot 0 is
// KPA_VERDICT_NONE and has no name, which is why kpa_verdict_to_str returns NULL for it.
static constexpr std::array<const char *, KPA_VERDICT_LAST> verdict_names = {
  nullptr,
  "complete",
  "complete-unanswered",
  "incomplete",
  "incomplete-unanswered",
  "already-complete",
  "already-provisioned",
  "unchanged",
  "not-provisioned",
  "busy",
  "sent",
  "not-sent",
};

// This table is indexed by KpaReportOutcome in enum order: not-run, passed, failed, skipped.
static constexpr std::array<const char *, 4> report_outcome_names = {
  "not-run",
  "passed",
  "failed",
  "skipped",
};

// The names follow KpaReportStep's order, which is the order the completion steps run.
static constexpr std::array<const char *, KPA_REPORT_N_STEPS> report_step_names = {
  "remove-bios-capsule",
  "enroll-secure-boot-keys",
  "check-platform-key",
};

// The names follow KpaRunStep's order, from reading the options to the completion steps.
static constexpr std::array<const char *, KPA_RUN_STEP_LAST> run_step_names = {
  "options", "readiness", "storage", "waiting", "committed", "completion",
};

const char *
kpa_verdict_to_str (KpaVerdict verdict)
{
  KPG_RETURN_VAL_IF_FAIL (verdict >= 0 && verdict < KPA_VERDICT_LAST, NULL);
  return verdict_names[verdict];
}

const char *
kpa_report_outcome_to_str (KpaReportOutcome outcome)
{
  // The cast to gsize turns a negative value into a huge one, so a single comparison rejects both
  // ends of the range.
  KPG_RETURN_VAL_IF_FAIL ((gsize) outcome < report_outcome_names.size (), NULL);
  return report_outcome_names[outcome];
}

const char *
kpa_report_step_to_str (KpaReportStep step)
{
  KPG_RETURN_VAL_IF_FAIL (step >= 0 && step < KPA_REPORT_N_STEPS, NULL);
  return report_step_names[step];
}

const char *
kpa_run_step_to_str (KpaRunStep step)
{
  KPG_RETURN_VAL_IF_FAIL (step >= 0 && step < KPA_RUN_STEP_LAST, NULL);
  return run_step_names[step];
}

// This is the one record of the run. current () allocates it lazily, and
// kpa_run_facts_reset_for_testing deletes it.
static KpaRunFacts *facts;

static KpaText
text (const char *value)
{
  // A NULL becomes an absent fact, not an empty string, so "unknown" stays distinct from "empty".
  return value != nullptr ? KpaText (value) : std::nullopt;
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
      // Dashes are dropped wherever they appear, but a newline is dropped only as the very last
      // character. A newline anywhere else fails the hex test and yields NULL.
      if (*p == '-' || (*p == '\n' && p[1] == '\0'))
        continue;
      if (!g_ascii_isxdigit (*p))
        return nullptr;
      g_string_append_c (id, g_ascii_tolower (*p));
    }
  // For example, a 36-character UUID with four dashes leaves 32 digits and is accepted. A 31-digit
  // or 33-digit value yields NULL.
  if (id->len != 32)
    return nullptr;
  return g_string_free (g_steal_pointer (&id), FALSE);
}

static char *
read_id (KpgPathKind kind)
{
  g_autofree char *contents = nullptr;
  // An unreadable file leaves the fact absent rather than failing the run.
  if (!g_file_get_contents (kpg_path_get (kind), &contents, nullptr, nullptr))
    return nullptr;
  return normalize_id (contents);
}

/* Facts fed before kpa_run_facts_begin () (a test of one part) go to a
 * record of their own. */
static KpaRunFacts &
current (void)
{
  if (facts == nullptr)
    facts = new KpaRunFacts;
  return *facts;
}

void
kpa_run_facts_begin (void)
{
  KpaRunFacts &f = current ();
  // Starting over discards every fact fed before this call, so it must come first in a run.
  f = KpaRunFacts ();
  f.started_real_us = g_get_real_time ();
  f.started_mono_us = g_get_monotonic_time ();

  g_autofree char *machine_id = read_id (KPG_PATH_KIND_MACHINE_ID);
  g_autofree char *boot_id = read_id (KPG_PATH_KIND_BOOT_ID);
  // When INVOCATION_ID is unset or malformed this is NULL, and both invocation_id and the fallback
  // below follow from that.
  g_autofree char *invocation_id = normalize_id (g_getenv (INVOCATION_ID_ENV));
  f.machine_id = text (machine_id);
  f.boot_id = text (boot_id);
  f.invocation_id = text (invocation_id);

  /* Under a service its invocation ID names the run (and the record's file
   * name); elsewhere a run has an ID of its own. */
  if (invocation_id != nullptr)
    f.run_id = invocation_id;
  else
    {
      g_autofree char *uuid = g_uuid_string_random ();
      // A random UUID always normalizes, so run_id has the same 32-digit form in both branches.
      g_autofree char *id = normalize_id (uuid);
      f.run_id = id;
    }
}

const KpaRunFacts *
kpa_run_facts_get (void)
{
  // Calling this before kpa_run_facts_begin creates an empty record, so the result is never NULL.
  return &current ();
}

void
kpa_run_facts_reset_for_testing (void)
{
  // The next call to current () starts a fresh, default record.
  delete facts;
  facts = nullptr;
}

void
kpa_run_facts_set_platform (const char *vendor, const char *product, const char *bios_version,
                            const char *product_serial, const char *product_uuid)
{
  KpaRunFacts &f = current ();
  f.vendor = text (vendor);
  f.product = text (product);
  f.bios_version = text (bios_version);
  f.product_serial = text (product_serial);
  f.product_uuid = text (product_uuid);
}

void
kpa_run_facts_set_fake_keystore (gboolean fake)
{
  current ().fake_keystore = fake;
}

void
kpa_run_facts_set_mode (KpaRunMode mode)
{
  current ().mode = mode;
}

void
kpa_run_facts_set_tty (const char *tty_path)
{
  current ().tty_path = text (tty_path);
}

void
kpa_run_facts_set_payg_id_requested (guint32 payg_id)
{
  current ().payg_id_requested = payg_id;
}

void
kpa_run_facts_add_check (const char *name)
{
  KPG_RETURN_IF_FAIL (name != NULL);
  KpaRunFacts &f = current ();
  // Once the checks are skipped, checks added later also start as skipped. A repeated name adds a
  // second entry, but kpa_run_facts_check only ever updates the first.
  f.checks.emplace_back (name, f.checks_skipped ? KPA_REPORT_SKIPPED : KPA_REPORT_NOT_RUN);
}

void
kpa_run_facts_check (const char *name, KpaReportOutcome outcome)
{
  KPG_RETURN_IF_FAIL (name != NULL);
  KpaRunFacts &f = current ();
  auto check =
      std::find_if (f.checks.begin (), f.checks.end (), [name] (const auto &added) { return added.first == name; });
  // A name that was never added leaves the list untouched.
  KPG_RETURN_IF_FAIL (check != f.checks.end ());
  check->second = outcome;
}

void
kpa_run_facts_skip_checks (void)
{
  KpaRunFacts &f = current ();
  // The flag also covers checks added after this call, not just those already listed.
  f.checks_skipped = TRUE;
  for (auto &check : f.checks)
    check.second = KPA_REPORT_SKIPPED;
}

void
kpa_run_facts_feed_check (KpaPlatformCheck check, gboolean passed, const char *message, gpointer)
{
  // The check's name must already have been added with kpa_run_facts_add_check, or the outcome is
  // dropped. A failure's message replaces any earlier error and clears its domain and code.
  kpa_run_facts_check (kpa_platform_check_to_str (check), passed ? KPA_REPORT_PASSED : KPA_REPORT_FAILED);
  /* The critical line's text, in English as the checks wrote it. */
  if (!passed && message != nullptr)
    kpa_run_facts_set_error_text (message);
}

void
kpa_run_facts_reach (KpaRunStep step)
{
  KPG_RETURN_IF_FAIL (step >= 0 && step < KPA_RUN_STEP_LAST);
  KpaRunFacts &f = current ();
  // The step never moves back. For example, reaching READINESS after COMMITTED keeps COMMITTED.
  f.step = std::max (f.step, step);
}

void
kpa_run_facts_set_storage (const char *kind, const char *location)
{
  KPG_RETURN_IF_FAIL (kind != NULL);
  KpaRunFacts &f = current ();
  f.storage_kind = text (kind);
  // Unlike the other text facts, a NULL location is stored as an empty string, so storage_location
  // is set whenever storage_kind is.
  f.storage_location = text (location != nullptr ? location : "");
}

void
kpa_run_facts_set_found (guint32 payg_id, gboolean before)
{
  KpaRunFacts &f = current ();
  f.payg_id = payg_id;
  f.provisioned_before = before;
}

void
kpa_run_facts_set_committed (guint32 payg_id)
{
  KpaRunFacts &f = current ();
  f.payg_id = payg_id;
  f.committed = TRUE;
  // Committing also advances the step to at least COMMITTED.
  kpa_run_facts_reach (KPA_RUN_STEP_COMMITTED);
}

void
kpa_run_facts_set_payg_id (guint32 payg_id)
{
  current ().payg_id = payg_id;
}

void
kpa_run_facts_set_station_answered (gboolean answered)
{
  current ().station_answered = answered;
}

void
kpa_run_facts_set_platform_key (KpaPlatformKey state)
{
  current ().platform_key = state;
}

void
kpa_run_facts_step (KpaReportStep step, KpaReportOutcome outcome)
{
  KPG_RETURN_IF_FAIL (step >= 0 && step < KPA_REPORT_N_STEPS);
  current ().steps[step] = outcome;
}

void
kpa_run_facts_set_enrollment_status (int wait_status)
{
  KpaScriptEnd end;
  if (WIFEXITED (wait_status))
    end.exit_status = WEXITSTATUS (wait_status);
  else if (WIFSIGNALED (wait_status))
    end.signal = WTERMSIG (wait_status);
  current ().enrollment = end;
}

void
kpa_run_facts_set_sent (gboolean sent, guint answers, const char *refusal)
{
  KpaRunFacts &f = current ();
  // send_tried marks a simulated-station run. The verdict tests it before anything else.
  f.send_tried = TRUE;
  f.sent = sent;
  f.answers = answers;
  f.refusal = text (refusal);
}

void
kpa_run_facts_set_busy (void)
{
  current ().busy = TRUE;
}

void
kpa_run_facts_set_error (const GError *error)
{
  KPG_RETURN_IF_FAIL (error != NULL);
  KpaRunFacts &f = current ();
  f.error = text (kpg_error_get_english (error));
  f.error_domain = text (g_quark_to_string (error->domain));
  f.error_code = error->code;
}

void
kpa_run_facts_set_error_text (const char *english)
{
  KPG_RETURN_IF_FAIL (english != NULL);
  KpaRunFacts &f = current ();
  f.error = text (english);
  // The domain and code are cleared so that a previous kpa_run_facts_set_error cannot leave stale
  // values beside the new text.
  f.error_domain.reset ();
  f.error_code.reset ();
}

void
kpa_run_facts_set_interrupted (const char *signal_name)
{
  KPG_RETURN_IF_FAIL (signal_name != NULL);
  current ().interrupted_by = text (signal_name);
}

KpaVerdict
kpa_run_facts_verdict_for (const KpaRunFacts *f, int exit_status)
{
  KPG_RETURN_VAL_IF_FAIL (f != NULL, KPA_VERDICT_NONE);

  // The order of these tests decides precedence. For example, a send that succeeded but ended with
  // exit status 1 is still NOT_SENT.
  if (f->send_tried)
    return f->sent && exit_status == 0 ? KPA_VERDICT_SENT : KPA_VERDICT_NOT_SENT;
  if (f->busy)
    return KPA_VERDICT_BUSY;
  /* The engine found an identity before this run touched anything: the
   * platform key tells a finished laptop from one left before its keys. */
  if (f->provisioned_before)
    return f->platform_key == KPA_PLATFORM_KEY_ENROLLED ? KPA_VERDICT_ALREADY_COMPLETE
                                                        : KPA_VERDICT_ALREADY_PROVISIONED;
  /* Provisioned by this run, or found so by --finish. */
  if (f->payg_id.has_value () && (f->committed || f->mode == KPA_RUN_MODE_FINISH))
    {
      // The run counts as unanswered only when an answer was recorded as FALSE. For example, a
      // committed run with exit status 0 and station_answered FALSE gives COMPLETE_UNANSWERED,
      // while one that never recorded an answer gives COMPLETE.
      gboolean unanswered = f->station_answered.has_value () && !*f->station_answered;
      if (exit_status == 0)
        return unanswered ? KPA_VERDICT_COMPLETE_UNANSWERED : KPA_VERDICT_COMPLETE;
      return unanswered ? KPA_VERDICT_INCOMPLETE_UNANSWERED : KPA_VERDICT_INCOMPLETE;
    }
  /* From the storage's binding on, a run may have changed the device. */
  if (f->step >= KPA_RUN_STEP_STORAGE && f->mode != KPA_RUN_MODE_FINISH)
    return KPA_VERDICT_NOT_PROVISIONED;
  return KPA_VERDICT_UNCHANGED;
}

KpaVerdict
kpa_run_facts_decide (int exit_status)
{
  KpaRunFacts &f = current ();
  // A second call returns the first verdict and leaves the exit status and end times as they were.
  KPG_RETURN_VAL_IF_FAIL (!f.exit_status.has_value (), f.verdict);

  f.exit_status = exit_status;
  f.ended_real_us = g_get_real_time ();
  f.ended_mono_us = g_get_monotonic_time ();
  f.verdict = kpa_run_facts_verdict_for (&f, exit_status);
  return f.verdict;
}
