/* The command line (cmdline.h): the options and their defaults, the
 * secret's conversion and wiping, the checks between options and the choice
 * of the run mode. */
#include <config.h>

#include "cmdline.h"

#include <cstring>
#include <string_view>

#include <glib/gi18n-lib.h>

#include "error.h"
#include "guard.h"
#include "journal.h"
#include "nvm-angaza.h"
#include "uart.h"

const std::array<guint8, KPA_SECRET_SIZE> kpa_demonstration_secret = { KPA_DEMONSTRATION_SECRET_BYTES };

#define SECRET_HEX_LENGTH (2 * KPA_SECRET_SIZE)

/* A message to translate stays one literal; it names the default the line
 * really has. */
static constexpr char TTY_HELP[] =
  N_("Path to TTY device connected to Angaza provisioning machine (default: /dev/ttyUSB0)");
static_assert (std::string_view (TTY_HELP).ends_with ("(default: " KPA_UART_DEFAULT_TTY_PATH ")"));

const char *
kpa_run_mode_to_str (KpaRunMode mode)
{
  switch (mode)
    {
    case KPA_RUN_MODE_STATION:
      return "station";
    case KPA_RUN_MODE_COMMAND_LINE:
      return "command-line";
    case KPA_RUN_MODE_DEMONSTRATION:
      return "demonstration";
    case KPA_RUN_MODE_SIMULATED_STATION:
      return "simulated-station";
    case KPA_RUN_MODE_FINISH:
      return "finish";
    }
  KPG_WARN_NOT_REACHED ();
  return "<invalid mode>";
}

KpaRunMode
kpa_cmdline_requested_mode (const KpaCmdline *self)
{
  KPG_RETURN_VAL_IF_FAIL (self != NULL, KPA_RUN_MODE_STATION);

  if (self->finish)
    return KPA_RUN_MODE_FINISH;
  if (self->simulate != nullptr)
    return KPA_RUN_MODE_DEMONSTRATION;
  if (self->simulate_send != nullptr)
    return KPA_RUN_MODE_SIMULATED_STATION;
  if (self->payg_id > 0 && self->secret_text != nullptr)
    return KPA_RUN_MODE_COMMAND_LINE;
  return KPA_RUN_MODE_STATION;
}

void
kpa_cmdline_init (KpaCmdline *self)
{
  KPG_RETURN_IF_FAIL (self != NULL);

  self->tty_path = nullptr;
  self->legacy = FALSE;
  self->payg_id = -1;
  self->payg_id_given = FALSE;
  self->secret_text = nullptr;
  self->version = FALSE;
  self->simulate = nullptr;
  self->simulate_send = nullptr;
  self->nvm_path = nullptr;
  self->skip_sanity_check = FALSE;
  self->finish = FALSE;
  self->report_path = nullptr;
  self->fake_keystore = FALSE;
  self->identity = 0;
  self->secret.fill (0);
  self->identity_given = FALSE;
  self->mode = KPA_RUN_MODE_STATION;
  self->nvm_path_env = nullptr;
  self->context = nullptr;
}

static void
wipe_string (char *text)
{
  if (text != nullptr)
    explicit_bzero (text, strlen (text));
}

/* The secret stays in the process's own argument strings (and so in
 * /proc/<pid>/cmdline) unless wiped there too.  @args is the argument
 * vector as it was before the parser rearranged it. */
static void
wipe_secret_arguments (int argc, char **args)
{
  for (int i = 1; i < argc; i++)
    {
      if (strcmp (args[i], "--") == 0)
        break;
      if (strcmp (args[i], "--secret") == 0 && i + 1 < argc)
        wipe_string (args[++i]);
      else if (g_str_has_prefix (args[i], "--secret="))
        wipe_string (args[i] + strlen ("--secret="));
    }
}

/* --payg-id, parsed as a 64-bit integer by the option parser itself (same
 * syntax, same error texts), and noted as given whatever its value: --finish
 * refuses it even as -1. */
static gboolean
parse_payg_id (const char *option_name, const char *value, gpointer data, GError **error)
{
  KpaCmdline *self = static_cast<KpaCmdline *> (data);
  gint64 payg_id = -1;
  const GOptionEntry entries[] = {
    { option_name + 2, 0, 0, G_OPTION_ARG_INT64, &payg_id, nullptr, nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new (nullptr);
  g_option_context_set_help_enabled (context, FALSE);
  g_option_context_add_main_entries (context, entries, nullptr);

  g_autofree char *argument = g_strdup_printf ("%s=%s", option_name, value);
  char *args[] = { const_cast<char *> (""), argument, nullptr };
  char **argv = args;
  int argc = 2;
  if (!g_option_context_parse (context, &argc, &argv, error))
    return FALSE;
  self->payg_id = payg_id;
  self->payg_id_given = TRUE;
  return TRUE;
}

gboolean
kpa_cmdline_parse (KpaCmdline *self, int *argc, char ***argv, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (self != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (argc != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (argv != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (self->context == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  /* The environment gives the default; --nvm-path overrides it.  The parser
   * replaces the pointer without freeing it, so the copy is owned apart. */
  const char *env_path = g_getenv (KPN_NVM_ANGAZA_FILE_PATH_ENV);
  if (env_path != nullptr)
    {
      self->nvm_path_env = g_strdup (env_path);
      self->nvm_path = self->nvm_path_env;
    }

  const GOptionEntry main_entries[] = {
    { "tty", 0, 0, G_OPTION_ARG_STRING, &self->tty_path, TTY_HELP, N_("TTY-PATH") },
    { "legacy", 0, 0, G_OPTION_ARG_NONE, &self->legacy,
      N_("Do a legacy (Phase 2) deployment with no secure boot setup"), nullptr },
    { "payg-id", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer) parse_payg_id, N_("PAYG ID for provisioning"), N_("N") },
    { "secret", 0, 0, G_OPTION_ARG_STRING, &self->secret_text,
      N_("Secret key to use for provisioning (as a hex string)"), N_("HEX") },
    { "version", 'v', 0, G_OPTION_ARG_NONE, &self->version, N_("Print machine parseable version and exit."), nullptr },
    { "finish", 0, 0, G_OPTION_ARG_NONE, &self->finish,
      N_("Finish a provisioned device whose completion steps failed: remove the BIOS capsule, "
          "enroll the Secure Boot keys and check the platform key"),
      nullptr },
    { "report", 0, 0, G_OPTION_ARG_FILENAME, &self->report_path,
      N_("Write a JSON record of the run to PATH when it ends"), N_("PATH") },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  const GOptionEntry testing_entries[] = {
    { "simulate", 0, 0, G_OPTION_ARG_STRING, &self->simulate,
      N_("Simulate the provisioning process: if the correct magic phrase is given, "
          "you will be permanently locked out of this computer"),
      N_("MAGIC-PHRASE") },
    { "simulate-send", 0, 0, G_OPTION_ARG_STRING, &self->simulate_send,
      N_("Send a simulated provisioning message to TTY-PATH: you will be permanently "
          "locked out of the computer on the other end"),
      N_("MAGIC-PHRASE") },
    { "nvm-path", 0, 0, G_OPTION_ARG_FILENAME, &self->nvm_path,
      N_("Path at which to store NV data, overriding the default"), N_("PATH") },
    { "skip-sanity-check", 0, 0, G_OPTION_ARG_NONE, &self->skip_sanity_check, N_("Skip sanity checks"), nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };

  self->context = g_option_context_new ("");
  /* The summary and both groups are shown in the operator's language. */
  g_option_context_set_translation_domain (self->context, GETTEXT_PACKAGE);
  g_option_context_set_summary (self->context,
                                N_("Begins provisioning this device for Angaza Pay-As-You-Go. Factory use only."));

  /* The main group carries the command line to parse_payg_id(). */
  GOptionGroup *main_group = g_option_group_new (nullptr, nullptr, nullptr, self, nullptr);
  g_option_group_add_entries (main_group, main_entries);
  g_option_group_set_translation_domain (main_group, GETTEXT_PACKAGE);
  g_option_context_set_main_group (self->context, main_group);

  /* GLib translates a group's description for --help-testing but prints it
   * as given for --help-all: given translated, it reads the same in both. */
  GOptionGroup *testing =
      g_option_group_new ("testing", _("Testing options"), _("Show testing help options"), nullptr, nullptr);
  g_option_group_add_entries (testing, testing_entries);
  g_option_group_set_translation_domain (testing, GETTEXT_PACKAGE);
  g_option_context_add_group (self->context, testing);

  g_autofree char **original = (char **) g_memdup2 (*argv, sizeof (char *) * (gsize) *argc);
  int original_argc = *argc;

  gboolean ok = g_option_context_parse (self->context, argc, argv, error);

  /* The parser holds copies of the values now, or none after a failure. */
  wipe_secret_arguments (original_argc, original);
  return ok;
}

void
kpa_cmdline_use_demonstration_identity (KpaCmdline *self)
{
  KPG_RETURN_IF_FAIL (self != NULL);

  kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE, "Provisioning in demonstration mode");
  self->identity = KPA_DEMONSTRATION_PAYG_ID;
  self->secret = kpa_demonstration_secret;
  self->identity_given = TRUE;
}

/* "0011..ff" into the 16 secret bytes; the text is wiped either way. */
static gboolean
convert_secret (KpaCmdline *self, GError **error)
{
  gboolean ok = TRUE;

  if (strlen (self->secret_text) != SECRET_HEX_LENGTH)
    ok = kpg_error_set_l10n (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Secret hex string is the wrong length");

  for (gsize i = 0; ok && i < KPA_SECRET_SIZE; i++)
    {
      int high = g_ascii_xdigit_value (self->secret_text[2 * i]);
      int low = g_ascii_xdigit_value (self->secret_text[2 * i + 1]);
      if (high < 0 || low < 0)
        ok = kpg_error_set_l10n (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                                 "Secret hex string contains non-hex characters");
      else
        self->secret[i] = (guint8) ((high << 4) | low);
    }

  wipe_string (self->secret_text);
  if (!ok)
    self->secret.fill (0);
  return ok;
}

/* --finish works on the device as it is: whatever would give it an identity,
 * or names a line or a station, has no place beside it. */
static gboolean
check_finish_alone (const KpaCmdline *self, GError **error)
{
  struct Excluded
  {
    const char *option;
    gboolean given;
  };
  const Excluded excluded[] = {
    { "--tty", self->tty_path != nullptr },
    { "--payg-id", self->payg_id_given },
    { "--secret", self->secret_text != nullptr },
    { "--simulate", self->simulate != nullptr },
    { "--simulate-send", self->simulate_send != nullptr },
  };

  for (const Excluded &e : excluded)
    {
      if (e.given)
        {
          return kpg_error_set_l10n (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                                     "--finish cannot be combined with %s", e.option);
        }
    }
  return TRUE;
}

/* The confirmation phrase of --simulate and --simulate-send, compared
 * exactly. */
static gboolean
check_phrase (const char *phrase, GError **error)
{
  if (g_strcmp0 (phrase, KPA_CONFIRMATION_PHRASE) != 0)
    return kpg_error_set_l10n (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Incorrect magic phrase");
  return TRUE;
}

gboolean
kpa_cmdline_choose_mode (KpaCmdline *self, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (self != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  if (self->finish)
    {
      if (!check_finish_alone (self, error))
        return FALSE;
      self->mode = KPA_RUN_MODE_FINISH;
      return TRUE;
    }

  /* The identity is 32 bits wide: a larger number never names a device (its
   * low bits would). */
  if (self->payg_id > (gint64) G_MAXUINT32)
    return kpg_error_set_l10n (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                               "PAYG ID must be between 1 and 4294967295");

  /* A PAYG ID counts as given only above 0; either half alone is ignored
   * outside demonstration mode. */
  gboolean payg_id_given = self->payg_id > 0;
  gboolean secret_given = self->secret_text != nullptr;
  gboolean identity_from_options = payg_id_given && secret_given;

  /* The secret is examined first, demonstration mode or not. */
  if (identity_from_options)
    {
      if (!convert_secret (self, error))
        return FALSE;
      self->identity = (guint32) self->payg_id;
      self->identity_given = TRUE;
    }

  if (self->simulate != nullptr)
    {
      if (self->tty_path != nullptr)
        return kpg_error_set_l10n (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                                   "--tty and --simulate cannot both be specified");
      if (self->simulate_send != nullptr)
        return kpg_error_set_l10n (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                                   "--simulate-send and --simulate cannot both be specified");
      if (!check_phrase (self->simulate, error))
        return FALSE;
      if (payg_id_given || secret_given)
        return kpg_error_set_l10n (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                                   "Demonstration mode should not assign PAYG ID, nor secret manually");
      self->mode = KPA_RUN_MODE_DEMONSTRATION;
      return TRUE;
    }

  if (self->simulate_send != nullptr)
    {
      if (!check_phrase (self->simulate_send, error))
        return FALSE;
      /* The simulated station always sends the demonstration identity, with
       * or without one given. */
      self->mode = KPA_RUN_MODE_SIMULATED_STATION;
    }
  else
    self->mode = identity_from_options ? KPA_RUN_MODE_COMMAND_LINE : KPA_RUN_MODE_STATION;

  /* A station, real or simulated, is on the default line unless one is
   * named; the command line mode opens a line only when named. */
  if (self->mode != KPA_RUN_MODE_COMMAND_LINE && self->tty_path == nullptr)
    self->tty_path = g_strdup (KPA_UART_DEFAULT_TTY_PATH);
  return TRUE;
}

void
kpa_cmdline_clear (KpaCmdline *self)
{
  KPG_RETURN_IF_FAIL (self != NULL);

  g_clear_pointer (&self->context, g_option_context_free);
  g_clear_pointer (&self->tty_path, g_free);
  wipe_string (self->secret_text);
  g_clear_pointer (&self->secret_text, g_free);
  g_clear_pointer (&self->simulate, g_free);
  g_clear_pointer (&self->simulate_send, g_free);
  g_clear_pointer (&self->report_path, g_free);
  if (self->nvm_path != self->nvm_path_env)
    g_free (self->nvm_path);
  self->nvm_path = nullptr;
  g_clear_pointer (&self->nvm_path_env, g_free);
  explicit_bzero (self->secret.data (), self->secret.size ());
  self->identity_given = FALSE;
}
