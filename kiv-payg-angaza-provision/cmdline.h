/* The program's command line: options, their defaults, validation and the
 * choice of the run mode.
 *
 *   KpaCmdline cmdline;
 *   kpa_cmdline_init (&cmdline);
 *   kpa_cmdline_parse (&cmdline, &argc, &argv, &error);   // usage error: status 1
 *   if (cmdline.simulate != NULL)
 *     kpa_cmdline_use_demonstration_identity (&cmdline);
 *   kpa_cmdline_choose_mode (&cmdline, &error);           // usage error: status 1
 *   ... run cmdline.mode ...
 *   kpa_cmdline_clear (&cmdline);
 */
#pragma once

#include <array>

#include <glib.h>

#define KPA_DEMONSTRATION_PAYG_ID 0xFEFFFFFFu
#define KPA_CONFIRMATION_PHRASE "irrevocablyprovisions"
#define KPA_SECRET_SIZE 16

/* The secret of the demonstration identity, from the build configuration.
 * Demonstration mode and the simulated station use the same value. */
extern const std::array<guint8, KPA_SECRET_SIZE> kpa_demonstration_secret;

typedef enum
{
  /* Identity and secret come from the provisioning station on tty_path. */
  KPA_RUN_MODE_STATION,
  /* Identity and secret from --payg-id and --secret; the link on tty_path is
   * opened only when tty_path is not NULL. */
  KPA_RUN_MODE_COMMAND_LINE,
  /* The demonstration identity and secret; no serial link. */
  KPA_RUN_MODE_DEMONSTRATION,
  /* Send the demonstration provisioning message down tty_path. */
  KPA_RUN_MODE_SIMULATED_STATION,
  /* --finish: the completion steps of a device already provisioned. */
  KPA_RUN_MODE_FINISH,
} KpaRunMode;

/* The mode's name in the run report. */
const char *kpa_run_mode_to_str (KpaRunMode mode);

typedef struct
{
  /* Option values, owned (g_free) */
  char *tty_path;             /* --tty; the link's path once the mode is chosen */
  gboolean legacy;            /* --legacy */
  gint64 payg_id;             /* --payg-id, -1 when absent */
  char *secret_text;          /* --secret, wiped once converted */
  gboolean version;           /* --version */
  char *simulate;             /* --simulate phrase */
  char *simulate_send;        /* --simulate-send phrase */
  char *nvm_path;             /* --nvm-path, or the environment's default */
  gboolean skip_sanity_check; /* --skip-sanity-check */
  gboolean finish;            /* --finish */
  char *report_path;          /* --report */

  /* Derived values */
  gboolean fake_keystore;     /* FAKE_EFI_KEYSTORE present */
  guint32 identity;           /* PAYG ID handed to the run */
  /* The run keeps a pointer to these bytes: the struct must outlive it. */
  std::array<guint8, KPA_SECRET_SIZE> secret;
  gboolean identity_given;    /* identity and secret are known locally */
  KpaRunMode mode;            /* valid after kpa_cmdline_choose_mode() */

  /* Private */
  char *nvm_path_env;
  GOptionContext *context;
} KpaCmdline;

/* Sets every value to its initial value. */
void kpa_cmdline_init (KpaCmdline *self);

/* Takes the --nvm-path default from the environment, then parses and
 * removes the options from @argv.  The values of --secret are wiped from
 * the original argument strings.  A failure is the option parser's own. */
gboolean kpa_cmdline_parse (KpaCmdline *self, int *argc, char ***argv, GError **error);

/* Puts the demonstration identity and secret in place (--simulate), before
 * the options are validated. */
void kpa_cmdline_use_demonstration_identity (KpaCmdline *self);

/* The mode the options ask for, before they are validated: the mode that
 * kpa_cmdline_choose_mode() chooses when they are valid. */
KpaRunMode kpa_cmdline_requested_mode (const KpaCmdline *self);

/* Validates the options against each other and chooses the run mode.  A
 * failure (G_OPTION_ERROR_BAD_VALUE) carries the translated message to show
 * the operator. */
gboolean kpa_cmdline_choose_mode (KpaCmdline *self, GError **error);

/* Frees the option strings and the parser and wipes the secret. */
void kpa_cmdline_clear (KpaCmdline *self);
