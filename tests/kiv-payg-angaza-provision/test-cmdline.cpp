/* The command line: the mode choice in-process, and the real program's
 * messages and exit statuses as the operator sees them. */
#include <config.h>

#include <cstring>
#include <sys/wait.h>

#include <glib.h>

#include "cmdline.h"
#include "nvm-angaza.h"
#include "nvm-crypto.h"
#include "uart.h"

// Thirty-two hex digits, the text form of good_secret_bytes; the upper-case copy checks that
// either case parses to the same bytes.
#define GOOD_SECRET "00112233445566778899aabbccddeeff"
#define GOOD_SECRET_UPPER "00112233445566778899AABBCCDDEEFF"
#define PHRASE KPA_CONFIRMATION_PHRASE

// What a successful parse of GOOD_SECRET must leave in cmdline.secret.
static const guint8 good_secret_bytes[KPA_SECRET_SIZE] = {
  0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
};

/* Parses @args (NULL-terminated, without the program name) as main does up
 * to the mode choice. */
static gboolean
parse_and_choose (KpaCmdline *cmdline, const char *const *args, GError **error)
{
  // The array owns a copy of every string and frees them with g_free when it goes out of scope.
  g_autoptr(GPtrArray) argv = g_ptr_array_new_with_free_func (g_free);

  g_ptr_array_add (argv, g_strdup ("kiv-payg-angaza-provision"));
  for (const char *const *a = args; *a != NULL; a++)
    g_ptr_array_add (argv, g_strdup (*a));
  // Terminates the vector with NULL, as a real argv is.
  g_ptr_array_add (argv, NULL);

  // argc counts the program name and arguments but not the terminating NULL, so with one argument
  // argv->len is 3 and argc is 2.
  int argc = (int) argv->len - 1;
  // kpa_cmdline_parse gets its own pointer array, which it may change through &vector, while the
  // strings stay owned by argv and are freed with it.
  g_autofree char **copy = (char **) g_memdup2 (argv->pdata, sizeof (char *) * argv->len);
  char **vector = copy;

  kpa_cmdline_init (cmdline);
  if (!kpa_cmdline_parse (cmdline, &argc, &vector, error))
    return FALSE;
  // The demonstration identity is filled in before the mode choice, as main does; the
  // demonstration row expects the PAYG ID, the secret and the log message that this step produces.
  if (cmdline->simulate != NULL)
    kpa_cmdline_use_demonstration_identity (cmdline);
  return kpa_cmdline_choose_mode (cmdline, error);
}

static void
test_mode_choice (void)
{
  struct Case
  {
    const char *args[10];
    KpaRunMode mode;
    const char *tty;          /* link path */
    guint32 identity;
    gboolean identity_given;
    const guint8 *secret;     /* NULL: all zero */
    gboolean demo_logged;
  };
  // Each row gives the arguments and what the parsed KpaCmdline must hold afterwards. Station mode
  // is chosen whenever a usable identity and secret are not both given: a PAYG ID of 0 or below,
  // an ID without a secret, or a secret alone. The ID is read with C prefixes, so 0x10 is 16 and
  // 010 is octal 8, and stray words after the options do not make parsing fail.
  static const Case cases[] = {
    /* A PAYG ID of 0 does not count: station provisioning. */
    { { "--payg-id", "0", "--secret", GOOD_SECRET }, KPA_RUN_MODE_STATION, KPA_UART_DEFAULT_TTY_PATH, 0, FALSE, NULL, FALSE },
    { { "--payg-id", "-3", "--secret", GOOD_SECRET }, KPA_RUN_MODE_STATION, KPA_UART_DEFAULT_TTY_PATH, 0, FALSE, NULL, FALSE },
    { { "--payg-id", "5" }, KPA_RUN_MODE_STATION, KPA_UART_DEFAULT_TTY_PATH, 0, FALSE, NULL, FALSE },
    { { "--secret", "nonsense" }, KPA_RUN_MODE_STATION, KPA_UART_DEFAULT_TTY_PATH, 0, FALSE, NULL, FALSE },
    { { "--tty", "/dev/ttyS1", "--legacy" }, KPA_RUN_MODE_STATION, "/dev/ttyS1", 0, FALSE, NULL, FALSE },
    { { NULL }, KPA_RUN_MODE_STATION, KPA_UART_DEFAULT_TTY_PATH, 0, FALSE, NULL, FALSE },
    /* Identity from the command line: up to 32 bits; either case of hex. */
    { { "--payg-id", "4294967295", "--secret", GOOD_SECRET }, KPA_RUN_MODE_COMMAND_LINE, NULL, 4294967295u, TRUE, good_secret_bytes, FALSE },
    { { "--payg-id", "1", "--secret", GOOD_SECRET }, KPA_RUN_MODE_COMMAND_LINE, NULL, 1, TRUE, good_secret_bytes, FALSE },
    { { "--payg-id=305419896", "--secret=" GOOD_SECRET_UPPER }, KPA_RUN_MODE_COMMAND_LINE, NULL, 305419896, TRUE, good_secret_bytes, FALSE },
    { { "--payg-id", "0x10", "--secret", GOOD_SECRET, "--tty", "/dev/ttyS2" }, KPA_RUN_MODE_COMMAND_LINE, "/dev/ttyS2", 16, TRUE, good_secret_bytes, FALSE },
    { { "--payg-id", "010", "--secret", GOOD_SECRET, "left", "over" }, KPA_RUN_MODE_COMMAND_LINE, NULL, 8, TRUE, good_secret_bytes, FALSE },
    /* Demonstration. */
    { { "--simulate", PHRASE }, KPA_RUN_MODE_DEMONSTRATION, NULL, KPA_DEMONSTRATION_PAYG_ID, TRUE, kpa_demonstration_secret.data (), TRUE },
    /* Finish: no line, no identity. */
    { { "--finish" }, KPA_RUN_MODE_FINISH, NULL, 0, FALSE, NULL, FALSE },
    { { "--finish", "--legacy", "--nvm-path", "/srv/store" }, KPA_RUN_MODE_FINISH, NULL, 0, FALSE, NULL, FALSE },
    /* Simulated station: always a line, the default one without --tty, also
     * when an identity was given. */
    { { "--simulate-send", PHRASE }, KPA_RUN_MODE_SIMULATED_STATION, KPA_UART_DEFAULT_TTY_PATH, 0, FALSE, NULL, FALSE },
    { { "--simulate-send", PHRASE, "--tty", "/dev/ttyS3" }, KPA_RUN_MODE_SIMULATED_STATION, "/dev/ttyS3", 0, FALSE, NULL, FALSE },
    { { "--simulate-send", PHRASE, "--payg-id", "7", "--secret", GOOD_SECRET }, KPA_RUN_MODE_SIMULATED_STATION, KPA_UART_DEFAULT_TTY_PATH, 7, TRUE, good_secret_bytes, FALSE },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      KpaCmdline cmdline;

      // Logs the first three arguments so a failing row can be told apart in the test output.
      g_test_message ("case: %s %s %s", c.args[0], c.args[1], c.args[2]);
      // Registers the announcement, so g_test_assert_expected_messages fails if it was not logged.
      if (c.demo_logged)
        g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Provisioning in demonstration mode");
      g_assert_true (parse_and_choose (&cmdline, c.args, &error));
      g_test_assert_expected_messages ();
      g_assert_no_error (error);

      g_assert_cmpint (cmdline.mode, ==, c.mode);
      /* What the run report names before the options are validated; the
       * choice changes none of the options it looks at. */
      g_assert_cmpint (kpa_cmdline_requested_mode (&cmdline), ==, c.mode);
      g_assert_cmpstr (cmdline.tty_path, ==, c.tty);
      g_assert_cmpuint (cmdline.identity, ==, c.identity);
      g_assert_cmpint (cmdline.identity_given, ==, c.identity_given);
      static const guint8 zero[KPA_SECRET_SIZE] = { 0 };
      g_assert_cmpmem (cmdline.secret.data (), cmdline.secret.size (),
                       c.secret != NULL ? c.secret : zero, KPA_SECRET_SIZE);
      /* The secret text does not outlive its conversion. */
      if (c.secret == good_secret_bytes)
        g_assert_cmpuint (strlen (cmdline.secret_text), ==, 0);

      // Clearing must free the strings and set the pointers back to NULL, so a cleared KpaCmdline
      // holds no dangling tty path or secret text.
      kpa_cmdline_clear (&cmdline);
      g_assert_null (cmdline.tty_path);
      g_assert_null (cmdline.secret_text);
    }
}

/* Usage errors in-process; the messages and their order are checked again
 * through the real program below. */
static void
test_mode_choice_errors (void)
{
  struct Case
  {
    const char *args[10];
    const char *message;
  };
  // Both demonstration rows fail on a manual identity or secret even though the phrase is right;
  // 33 hex digits fail on length.
  static const Case cases[] = {
    { { "--simulate", PHRASE, "--secret", GOOD_SECRET }, "Demonstration mode should not assign PAYG ID, nor secret manually" },
    { { "--simulate", PHRASE, "--payg-id", "3" }, "Demonstration mode should not assign PAYG ID, nor secret manually" },
    { { "--payg-id", "1", "--secret", GOOD_SECRET "0" }, "Secret hex string is the wrong length" },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      KpaCmdline cmdline;

      // Only the --simulate rows log the demonstration announcement before the choice fails, so
      // only they expect it.
      if (g_strcmp0 (c.args[0], "--simulate") == 0)
        g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Provisioning in demonstration mode");
      g_assert_false (parse_and_choose (&cmdline, c.args, &error));
      g_test_assert_expected_messages ();
      // Every usage error here is G_OPTION_ERROR_BAD_VALUE and carries the same text the program
      // prints.
      g_assert_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE);
      g_assert_cmpstr (error->message, ==, c.message);
      kpa_cmdline_clear (&cmdline);
    }
}

static void
test_nvm_path_default (void)
{
  struct Case
  {
    const char *env;          /* NULL: unset */
    const char *args[4];
    const char *expected;
  };
  // Without --nvm-path, the path is taken from the environment variable, and an empty value is
  // kept as it is. With the variable unset, nvm_path stays NULL. --nvm-path in either spelling
  // overrides the variable.
  static const Case cases[] = {
    { NULL, { NULL }, NULL },
    { "/var/tmp/store", { NULL }, "/var/tmp/store" },
    { "", { NULL }, "" },
    { "/var/tmp/store", { "--nvm-path", "/srv/other", NULL }, "/srv/other" },
    { NULL, { "--nvm-path=/srv/other", NULL }, "/srv/other" },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      KpaCmdline cmdline;

      // Each row sets or unsets the variable itself; otherwise it would inherit the previous row's
      // value.
      if (c.env != NULL)
        g_setenv (KPN_NVM_ANGAZA_FILE_PATH_ENV, c.env, TRUE);
      else
        g_unsetenv (KPN_NVM_ANGAZA_FILE_PATH_ENV);
      g_assert_true (parse_and_choose (&cmdline, c.args, &error));
      g_assert_no_error (error);
      g_assert_cmpstr (cmdline.nvm_path, ==, c.expected);
      kpa_cmdline_clear (&cmdline);
    }
  // Leaves the variable unset so tests that run later in this process start from no path.
  g_unsetenv (KPN_NVM_ANGAZA_FILE_PATH_ENV);
}

static void
test_secret_wiped_from_arguments (void)
{
  // --secret appears three times: with a separate value, in the --secret=VALUE form, and as the
  // value of --tty. The last must become the tty path, not a secret to wipe.
  char *args[] = {
    g_strdup ("prog"), g_strdup ("--secret"), g_strdup (GOOD_SECRET),
    g_strdup ("--secret=" GOOD_SECRET_UPPER), g_strdup ("--tty"), g_strdup ("--secret"), NULL,
  };
  // Parsing may move the pointers in args, so originals keeps each string to check its contents
  // afterwards and to free every one.
  char *originals[G_N_ELEMENTS (args)];
  g_autoptr(GError) error = NULL;
  KpaCmdline cmdline;
  // Six strings come before the terminating NULL.
  int argc = 6;
  char **argv = args;

  memcpy (originals, args, sizeof args);
  kpa_cmdline_init (&cmdline);
  g_assert_true (kpa_cmdline_parse (&cmdline, &argc, &argv, &error));
  g_assert_no_error (error);

  /* The parser took the last --secret; every value given is wiped. */
  g_assert_cmpstr (cmdline.secret_text, ==, GOOD_SECRET_UPPER);
  g_assert_cmpstr (originals[0], ==, "prog");
  // A wiped value is emptied in place; in the joined form only the part after '=' is cleared.
  g_assert_cmpstr (originals[2], ==, "");
  g_assert_cmpstr (originals[3], ==, "--secret=");
  g_assert_cmpstr (cmdline.tty_path, ==, "--secret");
  kpa_cmdline_clear (&cmdline);
  // The strings stay owned by the test, so each one is freed here after parsing.
  for (char *s : originals)
    g_free (s);
}

/* ---- the real program ---- */

typedef struct
{
  char *out;
  char *err;
  int status;   /* exit status, or -1 when ended otherwise */
  guint identification_lines; /* platform identification lines taken out of err */
  char *verdict;              /* the closing line's text, taken out of err; NULL: none */
} ProgramRun;

// Frees the captured texts and the verdict and resets them to NULL, so one ProgramRun can serve
// several runs, as test_program_version does.
static void
program_run_clear (ProgramRun *run)
{
  g_clear_pointer (&run->out, g_free);
  g_clear_pointer (&run->err, g_free);
  g_clear_pointer (&run->verdict, g_free);
}

static const char *
program_path (void)
{
  // The path of the built program comes from the test environment; when it is unset the test fails
  // rather than guessing a path.
  const char *path = g_getenv ("KPA_TEST_PROVISION_PROGRAM");
  g_assert_nonnull (path);
  return path;
}

/* The platform identification is logged in every run that gets past option
 * parsing; those three lines (the last one may end in a blank line of its
 * own) are not what these tests look at, so they are taken out of the
 * standard error text and counted.  The closing line, which says what
 * became of the device, is taken out into @run->verdict. */
static void
strip_identification (ProgramRun *run)
{
  // Output that ends in a newline splits into a final empty element, which the checks on lines[i +
  // 1] and lines[i + 2] rely on.
  g_auto(GStrv) lines = g_strsplit (run->err, "\n", -1);
  g_autoptr(GString) kept = g_string_new (NULL);
  // Set after an identification line, so that one empty line right after it is dropped too.
  gboolean skip_blank = FALSE;

  run->identification_lines = 0;
  g_clear_pointer (&run->verdict, g_free);
  for (guint i = 0; lines[i] != NULL; i++)
    {
      const char *line = lines[i];
      const char *result = strstr (line, ": Result: ");
      // The verdict is recognised only as the last line of text, the one followed only by the
      // element left by the final newline; a second match would trip the assertion below.
      if (strstr (line, "-Message: ") != NULL && result != NULL && lines[i + 1] != NULL && lines[i + 2] == NULL)
        {
          g_assert_null (run->verdict);
          // Skips the ": " before "Result", so the verdict reads "Result: failed; ...".
          run->verdict = g_strdup (result + 2);
          continue;
        }
      /* The in-memory key store is announced first, after a blank line. */
      if (strstr (line, "-WARNING **: ") != NULL && strstr (line, ": FAKE_EFI_KEYSTORE is set: ") != NULL)
        continue;
      // Drops the empty line directly before the key-store warning.
      if (*line == '\0' && lines[i + 1] != NULL && strstr (lines[i + 1], ": FAKE_EFI_KEYSTORE is set: ") != NULL)
        continue;
      if (strstr (line, "-Message: ") != NULL &&
          (strstr (line, ": vendor: \"") != NULL || strstr (line, ": product: \"") != NULL ||
           strstr (line, ": BIOS_version: \"") != NULL))
        {
          run->identification_lines++;
          skip_blank = TRUE;
          continue;
        }
      // The check on lines[i + 1] keeps the final element, which stands for the trailing newline,
      // from being dropped.
      if (skip_blank && *line == '\0' && lines[i + 1] != NULL)
        {
          skip_blank = FALSE;
          continue;
        }
      skip_blank = FALSE;
      // Every kept line gets its newline back except the final element, so the rebuilt text ends
      // in a newline exactly when the original did.
      if (lines[i + 1] != NULL)
        g_string_append_printf (kept, "%s\n", line);
      else
        g_string_append (kept, line);
    }
  g_free (run->err);
  run->err = g_string_free (g_steal_pointer (&kept), FALSE);
}

static void
run_program (const char *const *args, gboolean fake_keystore, ProgramRun *run)
{
  // No free function: the array only borrows the path and the caller's strings.
  g_autoptr(GPtrArray) argv = g_ptr_array_new ();
  g_autoptr(GError) error = NULL;
  int wait_status = 0;

  g_ptr_array_add (argv, (gpointer) program_path ());
  for (const char *const *a = args; *a != NULL; a++)
    g_ptr_array_add (argv, (gpointer) *a);
  g_ptr_array_add (argv, NULL);

  // The child gets the test's environment without the key-store and NVM path variables, so the
  // caller's shell cannot change the outcome; the fake key store is added only on request.
  g_auto(GStrv) envp = g_get_environ ();
  envp = g_environ_unsetenv (envp, KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV);
  envp = g_environ_unsetenv (envp, KPN_NVM_ANGAZA_FILE_PATH_ENV);
  if (fake_keystore)
    envp = g_environ_setenv (envp, KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV, "1", TRUE);

  // Without G_SPAWN_SEARCH_PATH the program path is used exactly as given, and both output streams
  // are captured whole.
  g_spawn_sync (NULL, (char **) argv->pdata, envp, G_SPAWN_DEFAULT, NULL, NULL,
                &run->out, &run->err, &wait_status, &error);
  g_assert_no_error (error);
  // A run ended by a signal gets -1, which matches no expected status.
  run->status = WIFEXITED (wait_status) ? WEXITSTATUS (wait_status) : -1;
  strip_identification (run);
}

#define DEMO_LOG "Provisioning in demonstration mode"

static void
test_program_usage_errors (void)
{
  struct Case
  {
    const char *args[12];
    gboolean demo_logged;
    const char *message;      /* after "<program>: ", a glob pattern */
  };
  // Thirty-one or thirty-three digits fail on length, and a non-hex character at either end fails
  // as non-hex. Rows with several faults show which check wins: a secret's length beats a wrong
  // phrase, a --tty conflict beats a wrong phrase, and a --finish combination beats the PAYG ID
  // range.
  static const Case cases[] = {
    { { "--payg-id", "5", "--secret", "0011223344556677889900112233445" }, FALSE, "Secret hex string is the wrong length" },
    { { "--payg-id", "5", "--secret", GOOD_SECRET "0" }, FALSE, "Secret hex string is the wrong length" },
    { { "--payg-id", "5", "--secret", "0011223344556677889900112233445g" }, FALSE, "Secret hex string contains non-hex characters" },
    { { "--payg-id", "5", "--secret", "g0112233445566778899001122334455" }, FALSE, "Secret hex string contains non-hex characters" },
    { { "--simulate", "irrevocably" }, TRUE, "Incorrect magic phrase" },
    { { "--simulate", PHRASE, "--tty", "/dev/ttyS0", "--simulate-send", PHRASE }, TRUE, "--tty and --simulate cannot both be specified" },
    { { "--simulate", "wrong", "--tty", "/dev/ttyS0" }, TRUE, "--tty and --simulate cannot both be specified" },
    { { "--simulate", PHRASE, "--simulate-send", PHRASE }, TRUE, "--simulate-send and --simulate cannot both be specified" },
    { { "--simulate", "IRREVOCABLYPROVISIONS" }, TRUE, "Incorrect magic phrase" },
    { { "--simulate", PHRASE, "--payg-id", "5", "--secret", GOOD_SECRET }, TRUE, "Demonstration mode should not assign PAYG ID, nor secret manually" },
    { { "--simulate", PHRASE, "--payg-id", "5", "--secret", "0011" }, TRUE, "Secret hex string is the wrong length" },
    { { "--simulate", PHRASE, "--secret", GOOD_SECRET }, TRUE, "Demonstration mode should not assign PAYG ID, nor secret manually" },
    { { "--simulate-send", "wrong" }, FALSE, "Incorrect magic phrase" },
    { { "--simulate-send", "wrong", "--payg-id", "5", "--secret", GOOD_SECRET }, FALSE, "Incorrect magic phrase" },
    { { "--simulate-send", PHRASE "!", "--payg-id", "5", "--secret", "xx" }, FALSE, "Secret hex string is the wrong length" },
    /* The identity is 32 bits: a larger number is refused, not cut short. */
    { { "--payg-id", "4294967296", "--secret", GOOD_SECRET }, FALSE, "PAYG ID must be between 1 and 4294967295" },
    { { "--payg-id", "4294967297", "--secret", GOOD_SECRET }, FALSE, "PAYG ID must be between 1 and 4294967295" },
    { { "--payg-id", "0x100000000", "--secret", GOOD_SECRET, "--tty", "/dev/ttyS0" }, FALSE, "PAYG ID must be between 1 and 4294967295" },
    { { "--payg-id", "99999999999" }, FALSE, "PAYG ID must be between 1 and 4294967295" },
    { { "--simulate-send", PHRASE, "--payg-id", "99999999999", "--secret", GOOD_SECRET }, FALSE, "PAYG ID must be between 1 and 4294967295" },
    /* --finish works on the device as it is. */
    { { "--finish", "--tty", "/dev/ttyS0" }, FALSE, "--finish cannot be combined with --tty" },
    { { "--finish", "--payg-id", "5" }, FALSE, "--finish cannot be combined with --payg-id" },
    { { "--finish", "--payg-id", "0" }, FALSE, "--finish cannot be combined with --payg-id" },
    /* -1 is what the option holds when absent; given, it is refused all the same. */
    { { "--finish", "--payg-id", "-1" }, FALSE, "--finish cannot be combined with --payg-id" },
    { { "--finish", "--payg-id=-1" }, FALSE, "--finish cannot be combined with --payg-id" },
    { { "--finish", "--secret", GOOD_SECRET }, FALSE, "--finish cannot be combined with --secret" },
    { { "--finish", "--simulate", PHRASE }, TRUE, "--finish cannot be combined with --simulate" },
    { { "--finish", "--simulate-send", PHRASE }, FALSE, "--finish cannot be combined with --simulate-send" },
    { { "--finish", "--payg-id", "99999999999", "--secret", GOOD_SECRET }, FALSE, "--finish cannot be combined with --payg-id" },
    { { "--bogus" }, FALSE, "Option parsing failed: Unknown option --bogus" },
    { { "--tty" }, FALSE, "Option parsing failed: Missing argument for --tty" },
    { { "--payg-id", "12abc" }, FALSE, "Option parsing failed: Cannot parse integer value ?12abc? for --payg-id" },
    { { "--payg-id", "99999999999999999999" }, FALSE, "Option parsing failed: Integer value ?99999999999999999999? for --payg-id out of range" },
    { { "--version", "--bogus" }, FALSE, "Option parsing failed: Unknown option --bogus" },
  };

  for (const auto &c : cases)
    {
      ProgramRun run = { NULL, NULL, 0, 0, NULL };
      g_autoptr(GPtrArray) args = g_ptr_array_new ();

      // Every row skips the sanity check and runs against the fake key store, so that only the
      // option handling decides the outcome.
      g_ptr_array_add (args, (gpointer) "--skip-sanity-check");
      for (const char *const *a = c.args; *a != NULL; a++)
        g_ptr_array_add (args, (gpointer) *a);
      g_ptr_array_add (args, NULL);

      run_program ((const char *const *) args->pdata, TRUE, &run);
      g_test_message ("%s %s -> %d: %s", c.args[0], c.args[1], run.status, run.err);

      // A usage error ends with status 1 and prints nothing on standard output.
      g_assert_cmpint (run.status, ==, 1);
      g_assert_cmpstr (run.out, ==, "");
      /* Option parsing failures end before the platform is identified. */
      g_assert_cmpuint (run.identification_lines, ==, g_str_has_prefix (c.message, "Option parsing failed") ? 0 : 3);
      // The pattern ends in a newline and is matched against the rest of standard error, so the
      // message must be its last line; a '?' in a message matches any one character, such as a
      // quote mark around the rejected value.
      g_autofree char *pattern = g_strdup_printf ("%s: %s\n", program_path (), c.message);
      const char *last_line = run.err;
      // In demonstration rows the announcement comes before the error, so matching starts right
      // after it; in every other row the announcement must not appear at all.
      if (c.demo_logged)
        {
          const char *end = strstr (run.err, DEMO_LOG "\n");
          g_assert_nonnull (end);
          last_line = end + strlen (DEMO_LOG "\n");
        }
      else
        g_assert_null (strstr (run.err, DEMO_LOG));
      if (!g_pattern_match_simple (pattern, last_line))
        g_error ("standard error \"%s\" does not match \"%s\"", last_line, pattern);
      /* A usage error is found before anything is done. */
      g_assert_cmpstr (run.verdict, ==, "Result: failed; nothing was changed on this device");
      program_run_clear (&run);
    }
}

static void
test_program_version (void)
{
  // --version wins over everything else on the line, even an invalid --simulate phrase, and prints
  // only the version.
  static const char *const with_others[] = { "--tty", "/dev/null", "--version", "--payg-id", "3", "--simulate", "x", NULL };
  static const char *const short_form[] = { "-v", NULL };
  ProgramRun run = { NULL, NULL, 0, 0, NULL };

  /* No key store: the platform is not read, so the missing efivars of a
   * test machine do not matter. */
  for (const char *const *args : { with_others, short_form })
    {
      run_program (args, FALSE, &run);
      g_assert_cmpint (run.status, ==, 0);
      g_assert_cmpstr (run.out, ==, "1\n");
      g_assert_cmpstr (run.err, ==, "");
      program_run_clear (&run);
    }
}

static void
test_program_efi_failure_first (void)
{
  static const char *const args[] = { "--skip-sanity-check", "--payg-id", "5", "--secret", "0011", NULL };
  ProgramRun run = { NULL, NULL, 0, 0, NULL };

  // On a machine with efivars the open would succeed, and the failure this test expects would not
  // happen.
  if (g_file_test ("/sys/firmware/efi/efivars", G_FILE_TEST_IS_DIR))
    {
      g_test_skip ("this machine has efivarfs: the library would open it");
      return;
    }

  /* The library fails before the options are validated; its line has no
   * line end: the closing line that follows starts a line of its own. */
  run_program (args, FALSE, &run);
  // Status 2 sets this failure apart from the usage errors, which end with 1; the too-short secret
  // shows that the options were never validated.
  g_assert_cmpint (run.status, ==, 2);
  // The efivars directory is missing, so the message ends with the description of ENOENT.
  g_autofree char *want = g_strdup_printf ("%s: Failed to open efivars: %s\n", program_path (), g_strerror (ENOENT));
  g_assert_cmpstr (run.err, ==, want);
  g_assert_cmpstr (run.verdict, ==, "Result: failed; nothing was changed on this device");
  program_run_clear (&run);
}

static void
test_program_help (void)
{
  struct Case
  {
    const char *option;
    const char *present[11];
    const char *absent[3];
  };
  // The present texts must appear on standard output. The absent ones check that the testing
  // options stay out of --help, that ordinary options stay out of --help-testing, and that the
  // placeholder is not spelled with an underscore.
  static const Case cases[] = {
    { "--help",
      { "Begins provisioning this device for Angaza Pay-As-You-Go. Factory use only.",
        "--tty=TTY-PATH", "Path to TTY device connected to Angaza provisioning machine (default: /dev/ttyUSB0)",
        "Do a legacy (Phase 2) deployment with no secure boot setup",
        "-v, --version", "--help-testing", "--finish",
        "Finish a provisioned device whose completion steps failed: remove the BIOS capsule, "
        "enroll the Secure Boot keys and check the platform key",
        "--report=PATH", "--payg-id=N", "--secret=HEX" },
      { "--simulate", "Skip sanity checks" } },
    { "--help-testing",
      { "Testing options", "--simulate=MAGIC-PHRASE", "--simulate-send=MAGIC-PHRASE", "--nvm-path=PATH",
        "--skip-sanity-check", "Path at which to store NV data, overriding the default",
        /* One spelling of the line's placeholder. */
        "Send a simulated provisioning message to TTY-PATH:" },
      { "--payg-id", "--legacy", "TTY_PATH" } },
  };

  for (const auto &c : cases)
    {
      const char *args[] = { c.option, NULL };
      ProgramRun run = { NULL, NULL, 0, 0, NULL };

      // The fake key store lets the help run go ahead without the platform's efivars.
      run_program (args, TRUE, &run);
      g_assert_cmpint (run.status, ==, 0);
      // The arrays are fixed-size and only partly filled, so NULL entries are skipped.
      for (const char *text : c.present)
        if (text != NULL && strstr (run.out, text) == NULL)
          g_error ("help does not show \"%s\"", text);
      for (const char *text : c.absent)
        if (text != NULL)
          g_assert_null (strstr (run.out, text));
      program_run_clear (&run);
    }
}

int
main (int argc, char **argv)
{
  // Cleared before anything runs, so the in-process parses start from a known environment;
  // run_program also removes both variables from each child's environment.
  g_unsetenv (KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV);
  g_unsetenv (KPN_NVM_ANGAZA_FILE_PATH_ENV);
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/provision/cmdline/mode-choice", test_mode_choice);
  g_test_add_func ("/provision/cmdline/mode-choice-errors", test_mode_choice_errors);
  g_test_add_func ("/provision/cmdline/nvm-path-default", test_nvm_path_default);
  g_test_add_func ("/provision/cmdline/secret-wiped", test_secret_wiped_from_arguments);
  g_test_add_func ("/provision/program/usage-errors", test_program_usage_errors);
  g_test_add_func ("/provision/program/version", test_program_version);
  g_test_add_func ("/provision/program/efi-failure-first", test_program_efi_failure_first);
  g_test_add_func ("/provision/program/help", test_program_help);

  return g_test_run ();
}
