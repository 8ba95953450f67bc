/* The facts of one run, and the one verdict decided from them.
 *
 * The parts of the program feed each fact once, as they learn it: the
 * platform, the mode, the storage, the identity the device holds, the
 * commit, the station's answer, the completion steps, the error.  At the
 * end the program decides the verdict from the facts alone
 * (kpa_run_facts_decide ()); the closing line, the journal's fields and
 * events, and the run record are all rendered from here, so that the screen,
 * the journal and the record can never tell two stories.
 *
 *   kpa_run_facts_begin ();                            // first thing in main()
 *   kpa_run_facts_set_mode (KPA_RUN_MODE_STATION);
 *   ...
 *   kpa_run_facts_set_committed (payg_id);             // the store is on the medium
 *   ...
 *   KpaVerdict verdict = kpa_run_facts_decide (status);
 *
 * Nothing here ever holds the secret, the provisioning MAC key or the data
 * store key. */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "cmdline.h"
#include "platform-checks.h"

/* How a run ended: a closed set, named alike in the record ("outcome") and
 * in the journal (KPA_OUTCOME). */
typedef enum
{
  KPA_VERDICT_NONE,                  /* not decided: the run is under way, or --version */
  KPA_VERDICT_COMPLETE,              /* provisioned, every completion step passed */
  KPA_VERDICT_COMPLETE_UNANSWERED,   /* complete, but the station was not answered: hold and reconcile */
  KPA_VERDICT_INCOMPLETE,            /* provisioned, a completion step left: --finish */
  KPA_VERDICT_INCOMPLETE_UNANSWERED, /* the same, and the station was not answered */
  KPA_VERDICT_ALREADY_COMPLETE,      /* provisioned before this run, a platform key enrolled */
  KPA_VERDICT_ALREADY_PROVISIONED,   /* provisioned before this run, no platform key: --finish */
  KPA_VERDICT_UNCHANGED,             /* failed before the device was touched */
  KPA_VERDICT_NOT_PROVISIONED,       /* the run worked on the device and did not provision it */
  KPA_VERDICT_BUSY,                  /* another run holds this machine */
  KPA_VERDICT_SENT,                  /* the simulated station sent its message */
  KPA_VERDICT_NOT_SENT,              /* the simulated station failed */
  KPA_VERDICT_LAST
} KpaVerdict;

/* "complete", "complete-unanswered", ...; NULL for KPA_VERDICT_NONE. */
const char *kpa_verdict_to_str (KpaVerdict verdict);

typedef enum
{
  KPA_REPORT_NOT_RUN, /* not reached: the run ended before */
  KPA_REPORT_PASSED,
  KPA_REPORT_FAILED,
  KPA_REPORT_SKIPPED, /* left out by an option */
} KpaReportOutcome;

const char *kpa_report_outcome_to_str (KpaReportOutcome outcome);

/* The completion steps, in the order they run. */
typedef enum
{
  KPA_REPORT_STEP_REMOVE_BIOS_CAPSULE,
  KPA_REPORT_STEP_ENROLL_SECURE_BOOT_KEYS,
  KPA_REPORT_STEP_CHECK_PLATFORM_KEY,
  KPA_REPORT_N_STEPS,
} KpaReportStep;

const char *kpa_report_step_to_str (KpaReportStep step);

/* How far the run got. */
typedef enum
{
  KPA_RUN_STEP_OPTIONS,    /* reading the command line */
  KPA_RUN_STEP_READINESS,  /* the platform and its readiness checks */
  KPA_RUN_STEP_STORAGE,    /* the storage being bound: from here the device may change */
  KPA_RUN_STEP_WAITING,    /* the engine runs and waits for its identity */
  KPA_RUN_STEP_COMMITTED,  /* the engine's store is on the medium */
  KPA_RUN_STEP_COMPLETION, /* the completion steps */
  KPA_RUN_STEP_LAST
} KpaRunStep;

const char *kpa_run_step_to_str (KpaRunStep step);

/* A string fact, or none. */
using KpaText = std::optional<std::string>;

/* The enrollment script's end. */
struct KpaScriptEnd
{
  std::optional<int> exit_status; /* it exited */
  std::optional<int> signal;      /* a signal ended it */
};

struct KpaRunFacts
{
  /* Who and where */
  std::string run_id; /* 32 lowercase hexadecimal digits */
  KpaText machine_id, boot_id, invocation_id;
  KpaText vendor, product, bios_version, product_serial, product_uuid;
  gint64 started_real_us = 0;
  gint64 started_mono_us = 0;
  gboolean fake_keystore = FALSE;

  /* What was asked */
  std::optional<KpaRunMode> mode;
  KpaText tty_path;
  std::optional<guint32> payg_id_requested; /* typed, or the demonstration identity */

  /* The readiness checks */
  gboolean checks_skipped = FALSE;
  std::vector<std::pair<std::string, KpaReportOutcome>> checks;

  /* The device */
  KpaRunStep step = KPA_RUN_STEP_OPTIONS;
  KpaText storage_kind, storage_location;
  std::optional<guint32> payg_id;             /* the identity the device holds */
  gboolean provisioned_before = FALSE;        /* it held it before this run (not --finish's lookup) */
  gboolean committed = FALSE;                 /* this run committed the engine's store */
  std::optional<gboolean> station_answered;   /* a station run: its answer left */
  std::optional<KpaPlatformKey> platform_key; /* read where the verdict needs it */
  std::array<KpaReportOutcome, KPA_REPORT_N_STEPS> steps {};
  std::optional<KpaScriptEnd> enrollment;

  /* The simulated station */
  gboolean send_tried = FALSE; /* it tried to send */
  gboolean sent = FALSE;
  guint answers = 0;
  KpaText refusal;

  /* How it ended */
  gboolean busy = FALSE; /* refused: another run holds the machine */
  KpaText error;         /* in English: the operator read it where it failed */
  KpaText error_domain;
  std::optional<int> error_code;
  KpaText interrupted_by; /* the signal's name */
  std::optional<int> exit_status;
  KpaVerdict verdict = KPA_VERDICT_NONE;
  gint64 ended_real_us = 0;
  gint64 ended_mono_us = 0;
};

/* Starts the run's facts: its ID (the service's invocation ID, else a random
 * one), the start time, the machine's and the boot's IDs. */
void kpa_run_facts_begin (void);

/* The facts so far, for the renderers; never NULL once begun. */
const KpaRunFacts *kpa_run_facts_get (void);

/* Forgets everything (tests). */
void kpa_run_facts_reset_for_testing (void);

void kpa_run_facts_set_platform (const char *vendor, const char *product, const char *bios_version,
                                 const char *product_serial, const char *product_uuid);
void kpa_run_facts_set_fake_keystore (gboolean fake);
void kpa_run_facts_set_mode (KpaRunMode mode);
void kpa_run_facts_set_tty (const char *tty_path);
void kpa_run_facts_set_payg_id_requested (guint32 payg_id);

/* The readiness checks, in order, each "not-run" until its outcome is
 * noted; kpa_run_facts_skip_checks (): --skip-sanity-check. */
void kpa_run_facts_add_check (const char *name);
void kpa_run_facts_check (const char *name, KpaReportOutcome outcome);
void kpa_run_facts_skip_checks (void);

/* The readiness checks' observer (a KpaPlatformCheckFunc): each outcome, and
 * a failure's critical line as the run's error. */
void kpa_run_facts_feed_check (KpaPlatformCheck check, gboolean passed, const char *message, gpointer user_data);

void kpa_run_facts_reach (KpaRunStep step);
void kpa_run_facts_set_storage (const char *kind, const char *location);
/* The device holds @payg_id: found by the engine on the store (before the
 * run, @before TRUE; or by --finish, FALSE). */
void kpa_run_facts_set_found (guint32 payg_id, gboolean before);
/* This run committed the engine's store holding @payg_id. */
void kpa_run_facts_set_committed (guint32 payg_id);
/* The identity the stopped engine reports: the one the device holds. */
void kpa_run_facts_set_payg_id (guint32 payg_id);
void kpa_run_facts_set_station_answered (gboolean answered);
void kpa_run_facts_set_platform_key (KpaPlatformKey state);
void kpa_run_facts_step (KpaReportStep step, KpaReportOutcome outcome);
/* @wait_status as waitpid() gives it. */
void kpa_run_facts_set_enrollment_status (int wait_status);
void kpa_run_facts_set_sent (gboolean sent, guint answers, const char *refusal);
void kpa_run_facts_set_busy (void);

/* The run's error; the last call wins.  @error: its English
 * (kpg_error_get_english ()), its domain and code.  The text
 * form: a text of the program's own with no GError behind it (a critical
 * line), whose domain and code are none. */
void kpa_run_facts_set_error (const GError *error);
void kpa_run_facts_set_error_text (const char *english);

/* The run was stopped by @signal_name ("SIGTERM"). */
void kpa_run_facts_set_interrupted (const char *signal_name);

/* Ends the run with @exit_status and decides its verdict from the facts;
 * once only. */
KpaVerdict kpa_run_facts_decide (int exit_status);

/* The decision itself, from @facts and @exit_status. */
KpaVerdict kpa_run_facts_verdict_for (const KpaRunFacts *facts, int exit_status);
