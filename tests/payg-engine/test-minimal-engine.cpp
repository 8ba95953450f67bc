/* The program linked with payg-engine/example/minimal-engine.c instead of the
 * stand-in engine: a demonstration run provisions and stores, a second run
 * finds the device provisioned from what the engine stored, and a station
 * run on a pseudo-terminal is greeted, refused a forged message and then
 * provisioned.  And payg-engine/README.md, which tells a vendor what to
 * define, lists every entry point payg.h declares. */
#include <config.h>

#include <array>
#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "program-harness.h"

#define PHRASE KPA_CONFIRMATION_PHRASE

using namespace kpt;
using Fixture = StoreFixture;

static const std::array<guint8, KPA_SECRET_SIZE> station_secret = {
  0x3a, 0x91, 0x07, 0xc4, 0x5d, 0x28, 0xe6, 0x1f, 0x90, 0x4b, 0x73, 0xa2, 0x0e, 0xd5, 0x6c, 0xb8,
};
static constexpr guint32 STATION_PAYG_ID = 2864434397u; /* 0xAABBCCDD */

static void
test_demonstration_run (Fixture *fx, gconstpointer)
{
  const std::vector<const char *> args = { "--simulate", PHRASE, "--legacy", "--skip-sanity-check",
                                           "--nvm-path", fx->store };

  ProgramRun first;
  program_run (&first, fx->dir, args);
  g_assert_cmpint (first.status, ==, 0);
  g_assert_cmpuint (file_size (fx->store), ==, 272);
  g_autofree char *providing = g_strdup_printf ("Provisioning with PAYG ID: %u", KPA_DEMONSTRATION_PAYG_ID);
  g_assert_true (first.err.find (providing) != std::string::npos);
  g_assert_true (first.err.find ("Angaza provisioning complete") != std::string::npos);
  assert_run_hides (&first, kpa_demonstration_secret.data (), KPA_SECRET_SIZE, "secret");

  /* The engine restores its identity from the blocks it stored. */
  ProgramRun second;
  program_run (&second, fx->dir, args);
  g_assert_cmpint (second.status, ==, 2);
  expect_program_line (second, "Angaza provisioning failed: Device is already provisioned");
}

static void
test_station_run (Fixture *fx, gconstpointer)
{
  Pty pty;
  ProgramRun run;

  station_start (&run, fx, pty);

  Message forged = provisioning_message (STATION_PAYG_ID, station_secret.data ());
  forged[12] ^= 0x40; /* the secret changed after the tag was made */
  reseal_crc (forged);
  pty.send (forged);
  Message refusal = expect_answer (pty, ANSWER_REFUSAL);
  g_assert_cmpuint (refusal[7], ==, 5); /* MAC does not match */

  send_provisioning (pty, STATION_PAYG_ID, station_secret.data ());
  expect_provisioned (&run, fx, station_secret.data ());
}

static void
test_readme_lists_entry_points (void)
{
  std::string header = read_source ("libkiv-payg-angaza/payg.h");
  std::string readme = read_source ("payg-engine/README.md");

  g_autoptr(GRegex) declaration = g_regex_new ("^[a-z_0-9 ]+[ *](payg_[a-z_0-9]+) \\(", G_REGEX_MULTILINE,
                                               G_REGEX_MATCH_DEFAULT, NULL);
  g_autoptr(GMatchInfo) match = NULL;
  guint n = 0;
  g_regex_match (declaration, header.c_str (), G_REGEX_MATCH_DEFAULT, &match);
  for (; g_match_info_matches (match); g_match_info_next (match, NULL), n++)
    {
      g_autofree char *name = g_match_info_fetch (match, 1);
      /* A row of the table: "| `<type> <name> (...)` |". */
      g_autofree char *pattern = g_strdup_printf ("^\\| `[^`]*\\b%s \\(", name);
      if (!g_regex_match_simple (pattern, readme.c_str (), G_REGEX_MULTILINE, G_REGEX_MATCH_DEFAULT))
        g_error ("payg-engine/README.md has no row for %s", name);
    }
  g_assert_cmpuint (n, ==, 9);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  add_store_test ("/engine/minimal/demonstration-run", test_demonstration_run);
  add_store_test ("/engine/minimal/station-run", test_station_run);
  g_test_add_func ("/engine/minimal/readme-lists-entry-points", test_readme_lists_entry_points);
  return g_test_run ();
}
