/* The manual page against the program it documents: every option that
 * --help-all prints is described in the page, and the page has the sections
 * and names an administrator looks for. */
#include <config.h>

#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "program-harness.h"

using kpt::program_path;
using kpt::read_file;

/* The page's text with the roff font changes and escapes taken out, so that
 * "\fB--tty\fR" reads "--tty" and "\-" reads "-". */
static std::string
manpage_text (void)
{
  // The page comes from the environment; without it the test aborts rather than skipping.
  const char *path = g_getenv ("KPA_TEST_MANPAGE");
  g_assert_nonnull (path);
  std::string roff = read_file (path);
  std::string text;
  // One pass copies characters, handling each backslash by the character after it; a backslash as
  // the last character is copied as is.
  for (gsize i = 0; i < roff.size (); i++)
    {
      if (roff[i] == '\\' && i + 1 < roff.size ())
        {
          char next = roff[i + 1];
          // i += 2 moves to the font letter and the loop's i++ steps past it, so "\fB--tty\fR"
          // keeps only "--tty".
          if (next == 'f' && i + 2 < roff.size ())
            i += 2; /* \fB, \fI, \fR, \fP */
          else if (next == '&')
            i += 1;
          else if (next == '-' || next == '\\' || next == 'e')
            {
              // "\-" becomes "-", while "\\" and "\e" become one backslash; any other escape keeps
              // its backslash and its next character is copied on the following pass.
              text += next == '-' ? '-' : '\\';
              i += 1;
            }
          else
            text += roff[i];
        }
      else
        text += roff[i];
    }
  return text;
}

static std::string
help_all (void)
{
  // Runs the program as a child; a spawn failure aborts and a non-zero exit fails the next
  // assertion.
  const char *argv[] = { program_path (), "--help-all", NULL };
  g_autofree char *out = NULL;
  int status = -1;
  g_autoptr(GError) error = NULL;
  if (!g_spawn_sync (NULL, (char **) argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, &out, NULL, &status, &error))
    g_error ("%s", error->message);
  g_assert_true (g_spawn_check_wait_status (status, NULL));
  return out;
}

/* Every "-x, --long" and "--long" at the start of an indented help line. */
static std::vector<std::string>
help_options (const std::string &help)
{
  // Group 1 is the optional short option before ", ", group 2 the long one: "  -v, --version"
  // yields -v and --version, and lines not starting with whitespace are skipped.
  g_autoptr(GRegex) regex = g_regex_new ("^\\s+(?:(-[A-Za-z?]), )?(--[a-z][a-z0-9-]*)", G_REGEX_MULTILINE,
                                         G_REGEX_MATCH_DEFAULT, NULL);
  g_autoptr(GMatchInfo) match = NULL;
  std::vector<std::string> options;
  g_regex_match (regex, help.c_str (), G_REGEX_MATCH_DEFAULT, &match);
  while (g_match_info_matches (match))
    {
      for (int group = 1; group <= 2; group++)
        {
          g_autofree char *option = g_match_info_fetch (match, group);
          // An optional group that did not take part comes back null or empty and is skipped.
          if (option != NULL && option[0] != '\0')
            options.emplace_back (option);
        }
      g_match_info_next (match, NULL);
    }
  return options;
}

/* @option standing on its own in @text: not followed by another character
 * of an option name (so "--simulate" is not found in "--simulate-send"). */
static gboolean
mentions (const std::string &text, const std::string &option)
{
  // Each occurrence is tried until one stands alone; at either edge of the text the missing
  // neighbour counts as a space.
  for (gsize at = text.find (option); at != std::string::npos; at = text.find (option, at + 1))
    {
      char after = at + option.size () < text.size () ? text[at + option.size ()] : ' ';
      char before = at > 0 ? text[at - 1] : ' ';
      // A letter, digit or dash on either side rejects the occurrence: "--help" inside
      // "--help-testing" fails on the dash after it, "-v" in "Boot-v" on the letter before it.
      if (!g_ascii_isalnum (after) && after != '-' && before != '-' && !g_ascii_isalnum (before))
        return TRUE;
    }
  return FALSE;
}

static void
test_help_options_documented (void)
{
  std::string page = manpage_text ();
  std::vector<std::string> options = help_options (help_all ());

  /* The parse itself: both groups and the help options were seen. */
  for (const char *known : { "--tty", "--version", "-v", "--simulate-send", "--skip-sanity-check", "--help-all" })
    {
      gboolean seen = FALSE;
      for (const auto &o : options)
        seen = seen || o == known;
      if (!seen)
        g_error ("--help-all output parsed without %s", known);
    }

  for (const auto &o : options)
    {
      g_test_message ("option %s", o.c_str ());
      if (!mentions (page, o))
        g_error ("%s is printed by --help-all but not described in the manual page", o.c_str ());
    }
}

static void
test_mentions_is_exact (void)
{
  g_assert_true (mentions ("use --simulate now", "--simulate"));
  g_assert_false (mentions ("use --simulate-send now", "--simulate"));
  g_assert_false (mentions ("see --help-testing", "--help"));
  g_assert_false (mentions ("a --ttyx", "--tty"));
  g_assert_true (mentions ("-v, --version", "-v"));
  g_assert_false (mentions ("Secure Boot-v", "-v"));
}

static void
test_sections (void)
{
  std::string page = manpage_text ();
  struct Section
  {
    const char *title;
    std::vector<const char *> names; /* what the section must mention */
  };
  const Section sections[] = {
    { "NAME", { "kiv-payg-angaza-provision" } },
    { "SYNOPSIS", { "--payg-id", "--simulate" } },
    { "DESCRIPTION", { "/usr/bin/kiv-payg-keygen.sh" } },
    { "OPTIONS", {} },
    { "RUN MODES", { "Station provisioning", "Demonstration", "Simulated station" } },
    { "EXIT STATUS", { "Success", "Usage error", "Any other failure" } },
    { "ENVIRONMENT", { "KPN_NVM_BACKEND_FILE_PATH", "FAKE_EFI_KEYSTORE" } },
    { "FILES", { "/sys/firmware/efi/efivars", "/var/lib/kiv-payg/angaza", "/boot/BIOS.cap",
                 "/usr/bin/kiv-payg-keygen.sh", "/dev/rtc", "/dev/mmcblk*boot0" } },
    { "EXAMPLES", { "--tty", "--payg-id", "G_MESSAGES_DEBUG=all" } },
    { "SEE ALSO", { "mokutil" } },
  };

  for (const auto &s : sections)
    {
      // The title must be a whole .SH line; the body runs to the next "\n.SH " or to the page's
      // end, so a name found only in another section does not count.
      std::string heading = std::string (".SH ") + s.title + "\n";
      gsize start = page.find (heading);
      if (start == std::string::npos)
        g_error ("the manual page has no section %s", s.title);
      gsize end = page.find ("\n.SH ", start + 1);
      std::string body = page.substr (start, end == std::string::npos ? std::string::npos : end - start);
      for (const char *name : s.names)
        if (body.find (name) == std::string::npos)
          g_error ("section %s does not mention %s", s.title, name);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/manpage/mentions-is-exact", test_mentions_is_exact);
  g_test_add_func ("/manpage/help-options-documented", test_help_options_documented);
  g_test_add_func ("/manpage/sections", test_sections);
  return g_test_run ();
}
