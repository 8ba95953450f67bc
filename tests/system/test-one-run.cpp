/* One run at a time on one machine: two runs started together on two
 * lines over one store.  One takes the machine and provisions what its
 * station sends; the other is refused at once, touches nothing (not its
 * line, not the store), names the run that holds the machine, and writes a
 * record of its own. */
#include <config.h>

#include <array>
#include <cstring>
#include <string>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include "cmdline.h"
#include "program-harness.h"

using namespace kpt;

// The secret sent to whichever run holds the machine; expect_provisioned checks the store against
// it.
static const std::array<guint8, KPA_SECRET_SIZE> test_secret = {
  0x3a, 0x91, 0x0c, 0x7e, 0x52, 0xd8, 0x16, 0xab, 0x64, 0xf0, 0x2d, 0x89, 0xc3, 0x47, 0x1b, 0xe5,
};
static constexpr guint32 PAYG_ID = 111111;

using Fixture = StoreFixture;

/* The record at @path, parsed. */
static JsonObject *
read_record (const char *path, JsonParser *parser)
{
  // The parser owns the returned object, so the caller must keep the parser alive while it reads
  // the object.
  std::string text = read_file (path);
  g_autoptr(GError) error = NULL;
  g_assert_true (json_parser_load_from_data (parser, text.data (), (gssize) text.size (), &error));
  g_assert_no_error (error);
  JsonNode *root = json_parser_get_root (parser);
  g_assert_true (JSON_NODE_HOLDS_OBJECT (root));
  return json_node_get_object (root);
}

static const char *
string_member (JsonObject *o, const char *name)
{
  // Fails the test when the member is absent, rather than reading a default.
  g_assert_true (json_object_has_member (o, name));
  return json_object_get_string_member (o, name);
}

static gint64
int_member (JsonObject *o, const char *name)
{
  g_assert_true (json_object_has_member (o, name));
  return json_object_get_int_member (o, name);
}

static void
assert_run_id (const char *id)
{
  g_assert_nonnull (id);
  // A run ID must be exactly 32 lowercase hexadecimal characters; uppercase or any other length
  // fails.
  g_assert_true (g_regex_match_simple ("^[0-9a-f]{32}$", id, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT));
}

/* The PAYG ID the stand-in engine keeps in the store file's block 0
 * (payg-engine/README.md). */
static guint32
stored_payg_id (const char *store)
{
  std::string image = read_file (store);
  // The image must be exactly 272 bytes, and block 0 begins 16 bytes in.
  g_assert_cmpuint (image.size (), ==, 272);
  const auto *b0 = reinterpret_cast<const guint8 *> (image.data ()) + 16;
  // Bytes 3 to 6 of block 0, read big-endian: for example, 00 01 B2 07 gives 111111.
  return (guint32) b0[3] << 24 | (guint32) b0[4] << 16 | (guint32) b0[5] << 8 | b0[6];
}

static void
test_two_lines_one_store (Fixture *fx, gconstpointer)
{
  std::array<Pty, 2> ptys;
  std::array<ProgramRun, 2> runs;
  std::array<std::string, 2> records;
  std::array<std::vector<guint8>, 2> heard;

  for (gsize i = 0; i < 2; i++)
    records[i] = std::string (fx->dir) + "/record-" + std::to_string (i) + ".json";
  for (gsize i = 0; i < 2; i++)
    program_start (&runs[i], fx->dir, station_args (fx, ptys[i], records[i].c_str ()));

  /* One run ends, refused; the other greets its station. */
  int refused = -1;
  // One deadline covers both waits below, so the holder's greeting must also arrive before it.
  gint64 deadline = g_get_monotonic_time () + EXIT_TIMEOUT_US;
  while (refused < 0)
    {
      // The first run seen to exit is taken as the refused one, and the scan stops there.
      for (int i = 0; i < 2 && refused < 0; i++)
        if (program_has_exited (&runs[i]))
          refused = i;
      // Both lines are read on every pass, so a greeting from either is not missed while the other
      // is still running.
      for (gsize i = 0; i < 2; i++)
        {
          std::vector<guint8> got = ptys[i].read_pending ();
          heard[i].insert (heard[i].end (), got.begin (), got.end ());
        }
      // Two full greetings mean both runs opened their lines, so neither was refused.
      if (heard[0].size () >= KPA_UART_MESSAGE_SIZE && heard[1].size () >= KPA_UART_MESSAGE_SIZE)
        g_error ("both runs greeted their station: nothing refused the second");
      if (g_get_monotonic_time () > deadline)
        g_error ("neither run ended");
      g_usleep (10000);
    }
  // With two runs the holder is the other index: refused 0 gives holder 1, and refused 1 gives
  // holder 0.
  const int holder = 1 - refused;
  GPid holder_pid = program_pid (&runs[holder]);
  g_assert_cmpint (holder_pid, >, 0);
  while (heard[holder].size () < KPA_UART_MESSAGE_SIZE)
    {
      // The holder must stay alive until it has greeted its station; exiting first fails the test.
      g_assert_false (program_has_exited (&runs[holder]));
      g_assert_cmpint (g_get_monotonic_time (), <=, deadline);
      g_usleep (10000);
      std::vector<guint8> got = ptys[holder].read_pending ();
      heard[holder].insert (heard[holder].end (), got.begin (), got.end ());
    }
  // Exactly one message and no more: the holder sends nothing past its greeting before it is
  // provisioned.
  g_assert_cmpuint (heard[holder].size (), ==, KPA_UART_MESSAGE_SIZE);
  g_assert_cmpuint (heard[holder][0], ==, ANSWER_MARKER);
  g_assert_cmpuint (heard[holder][1], ==, ANSWER_GREETING);
  g_assert_cmpuint (heard[holder][6], ==, 3); /* not provisioned */

  send_provisioning (ptys[holder], PAYG_ID, test_secret.data ());
  expect_provisioned (&runs[holder], fx, test_secret.data ());
  // Reads the ID back from the store file itself, independent of what the program reports.
  g_assert_cmpuint (stored_payg_id (fx->store), ==, PAYG_ID);

  /* The refused run: status 2, nothing said on its line, the holder named. */
  program_wait (&runs[refused]);
  g_assert_cmpint (runs[refused].status, ==, 2);
  // Bytes that arrived after the first loop are counted too, so the line is checked as silent over
  // the whole run.
  std::vector<guint8> rest = ptys[refused].read_pending ();
  heard[refused].insert (heard[refused].end (), rest.begin (), rest.end ());
  g_assert_cmpuint (heard[refused].size (), ==, 0);

  // Each record has its own parser, because the objects read from them are used side by side
  // below.
  g_autoptr(JsonParser) holder_parser = json_parser_new ();
  JsonObject *held = read_record (records[holder].c_str (), holder_parser);
  g_autoptr(JsonParser) refused_parser = json_parser_new ();
  JsonObject *busy = read_record (records[refused].c_str (), refused_parser);

  const char *holder_id = string_member (held, "run_id");
  assert_run_id (holder_id);
  g_assert_cmpstr (string_member (held, "outcome"), ==, "complete");
  g_assert_cmpint (int_member (held, "exit_status"), ==, 0);
  g_assert_cmpint (int_member (held, "payg_id"), ==, PAYG_ID);
  g_assert_true (json_object_get_boolean_member (held, "station_answered"));

  const char *busy_id = string_member (busy, "run_id");
  assert_run_id (busy_id);
  // Each run writes a distinct ID; the refused run does not reuse the holder's.
  g_assert_cmpstr (busy_id, !=, holder_id);
  g_assert_cmpstr (string_member (busy, "outcome"), ==, "busy");
  g_assert_cmpint (int_member (busy, "exit_status"), ==, 2);
  g_assert_true (json_object_has_member (busy, "payg_id"));
  // The key is present with a null value, which is not the same as an absent key.
  g_assert_true (json_object_get_null_member (busy, "payg_id"));
  g_assert_cmpstr (string_member (busy, "error_domain"), ==, g_quark_to_string (G_IO_ERROR));
  g_assert_cmpint (int_member (busy, "error_code"), ==, G_IO_ERROR_BUSY);
  // Built from the holder's real PID, run ID and terminal path, so the refusal must name this
  // exact holder, both in its record and on its stderr.
  g_autofree char *named =
      g_strdup_printf ("Another provisioning run holds this machine (PID %d, run %s, line %s): nothing was done",
                       (int) holder_pid, holder_id, ptys[holder].slave.c_str ());
  g_assert_nonnull (strstr (string_member (busy, "error"), named));
  g_assert_true (contains (runs[refused].err, named));
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  // The store fixture gives this test its own directory and store path.
  add_store_test ("/system/one-run/two-lines-one-store", test_two_lines_one_store);
  return g_test_run ();
}
