/* A station provisioning run stopped dead at every point: the real program on
 * a pseudo-terminal, the test playing the station, for each medium the store
 * can go to (a named file; the eMMC boot partition, its key in UEFI
 * variables; the UEFI variables), killed with SIGKILL before each system call
 * that changes the medium or the line (stop-at.cpp), one call further at each
 * point.  After each stop:
 *
 *  - a station that has received any byte of an answer to its message has
 *    counted the unit: the store reads back provisioned with the station's
 *    identity, for this program (a --finish run names it) and, in UEFI
 *    variables, for the independent reader (as after a restart);
 *  - otherwise the store holds nothing and the next run provisions, or it
 *    was committed before the answer could leave and reads as above;
 *  - the record at --report PATH, where the line collects this unit's, is
 *    never the previous unit's.
 *
 * Each point is a unit of its own (a test machine or a directory, and a
 * line); the points of a medium run a few side by side, as most of them
 * wait out the line's quiet period. */
#include <config.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include "cmdline.h"
#include "efi.h"
#include "independent-reader.h"
#include "machine.h"
#include "program-harness.h"

using namespace kpt;

static constexpr guint32 STATION_PAYG_ID = 0x1234abcd;
static const std::array<guint8, KPA_SECRET_SIZE> station_secret = {
  0x3c, 0x91, 0x0e, 0xd5, 0x72, 0x28, 0xb6, 0x4f, 0xe0, 0x19, 0x8a, 0x63, 0xc7, 0x05, 0x5d, 0xb2,
};

/* stop-at's status for a program it stopped. */
static constexpr int STOPPED = 99;
static constexpr guint WORKERS = 4;

/* What a previous unit's successful run left where the line collects the
 * record. */
static const char previous_record[] = "{\n"
                                      "  \"format\" : 1,\n"
                                      "  \"tool\" : \"kiv-payg-angaza-provision\",\n"
                                      "  \"mode\" : \"station\",\n"
                                      "  \"exit_status\" : 0,\n"
                                      "  \"error\" : null,\n"
                                      "  \"payg_id\" : 1234\n"
                                      "}\n";

enum class Medium
{
  FILE,
  EMMC,
  EFI,
};

static const char *
stop_at_path (void)
{
  const char *path = g_getenv ("KPA_TEST_STOP_AT");
  g_assert_nonnull (path);
  return path;
}

static std::string G_GNUC_PRINTF (1, 2) format (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  g_autofree char *text = g_strdup_vprintf (fmt, args);
  va_end (args);
  return text;
}

static std::string
last_line (const std::string &text)
{
  gsize end = text.find_last_not_of ('\n');
  if (end == std::string::npos)
    return {};
  gsize start = text.rfind ('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr (start, end + 1 - start);
}

static void
put_file (const std::string &path, const std::string &text)
{
  g_autoptr(GError) error = NULL;
  g_assert_true (g_file_set_contents (path.c_str (), text.data (), (gssize) text.size (), &error));
}

static std::string
file_text (const std::string &path, bool *found = nullptr)
{
  g_autofree char *text = NULL;
  gsize len = 0;
  bool ok = g_file_get_contents (path.c_str (), &text, &len, NULL);
  if (found != nullptr)
    *found = ok;
  return ok ? std::string (text, len) : std::string ();
}

/* One laptop on the line: its medium, its record, and where its runs' output
 * goes. */
struct Unit
{
  Medium medium;
  std::unique_ptr<Machine> machine;
  std::string dir;
  std::string store_dir; /* the named file's directory */
  std::string store;
  std::string report;

  explicit Unit (Medium m) : medium (m)
  {
    if (m == Medium::FILE)
      {
        g_autofree char *d = g_dir_make_tmp ("kpa-stop-XXXXXX", NULL);
        g_assert_nonnull (d);
        dir = d;
        store_dir = dir + "/store";
        store = store_dir + "/angaza";
        g_assert_cmpint (g_mkdir (store_dir.c_str (), 0700), ==, 0);
      }
    else
      {
        machine = std::make_unique<Machine> ();
        machine->emmc = m == Medium::EMMC;
        /* The UEFI variables cannot hold the store: the eMMC partition
         * takes it. */
        machine->unreadable_marker = m == Medium::EMMC;
        machine->set_keygen (Keygen::ENROLLS);
        dir = machine->root;
      }
    g_assert_cmpint (g_mkdir ((dir + "/report").c_str (), 0700), ==, 0);
    report = dir + "/report/record.json";
    put_file (report, previous_record);
  }

  ~Unit ()
  {
    if (!machine)
      remove_tree (dir.c_str ());
  }

  /* The places a run changes: the medium and the line. */
  std::vector<std::string> watched (const Pty &pty) const
  {
    switch (medium)
      {
      case Medium::FILE:
        return { store_dir, pty.slave };
      case Medium::EMMC:
        return { "/sys/firmware/efi/efivars", "/sys/block", "/dev/mmcblk0boot0", pty.slave };
      case Medium::EFI:
        break;
      }
    return { "/sys/firmware/efi/efivars", pty.slave };
  }

  /* A station run as the line makes it; @checked runs the readiness checks
   * (the file store is a legacy run's, which skips them). */
  std::vector<std::string> station_args (const Pty &pty, bool checked) const
  {
    std::vector<std::string> args = { "--tty", pty.slave, "--report", report };
    if (medium == Medium::FILE)
      args.insert (args.end (), { "--legacy", "--nvm-path", store });
    if (!checked || medium == Medium::FILE)
      args.push_back ("--skip-sanity-check");
    return args;
  }

  std::vector<std::string> finish_args (void) const
  {
    std::vector<std::string> args = { "--finish", "--skip-sanity-check" };
    if (medium == Medium::FILE)
      args.insert (args.end (), { "--legacy", "--nvm-path", store });
    return args;
  }

  /* Starts @args, behind @wrapper when there is one. */
  void start (ProgramRun *run, const std::vector<std::string> &wrapper, const std::vector<std::string> &args)
  {
    g_autoptr(GSubprocessLauncher) launcher = program_launcher_new (run, dir.c_str ());
    g_autoptr(GError) error = NULL;

    run->quiet = true;
    if (machine)
      machine->launch (launcher);
    if (!wrapper.empty ())
      {
        /* A sanitizer's leak check stops the world through ptrace, which a
         * traced program cannot. */
        const char *asan = g_subprocess_launcher_getenv (launcher, "ASAN_OPTIONS");
        g_autofree char *options = g_strconcat (asan != NULL && *asan != '\0' ? asan : "",
                                                asan != NULL && *asan != '\0' ? ":" : "", "detect_leaks=0", NULL);
        g_subprocess_launcher_setenv (launcher, "ASAN_OPTIONS", options, TRUE);
      }

    std::vector<const char *> argv;
    for (const std::string &w : wrapper)
      argv.push_back (w.c_str ());
    /* The fake clock leaves the environment of the first program it is
     * preloaded into: it goes to the program, not to its tracer. */
    std::string preload;
    if (const char *p = g_subprocess_launcher_getenv (launcher, "LD_PRELOAD"); p != NULL && !wrapper.empty ())
      {
        preload = std::string ("LD_PRELOAD=") + p;
        g_subprocess_launcher_unsetenv (launcher, "LD_PRELOAD");
        argv.insert (argv.end (), { "/usr/bin/env", preload.c_str () });
      }
    argv.push_back (program_path ());
    for (const std::string &a : args)
      argv.push_back (a.c_str ());
    argv.push_back (nullptr);
    run->process = g_subprocess_launcher_spawnv (launcher, argv.data (), &error);
    g_assert_no_error (error);
  }
};

/* The station's side of one run: it answers the engine's greeting with its
 * provisioning message and keeps every byte the program sends. */
struct Station
{
  std::string received;
  gssize sent_at = -1; /* bytes received when the message went out */

  gboolean answered (void) const { return sent_at >= 0 && received.size () > (gsize) sent_at; }

  /* The engine's acknowledgement of the station's identity. */
  gboolean acknowledged (void) const
  {
    for (gsize at = 0; at + KPA_UART_MESSAGE_SIZE <= received.size (); at += KPA_UART_MESSAGE_SIZE)
      {
        Message m;
        memcpy (m.data (), received.data () + at, m.size ());
        if (m[0] == ANSWER_MARKER && m[1] == ANSWER_ACK && answer_id (m) == STATION_PAYG_ID)
          return TRUE;
      }
    return FALSE;
  }
};

static void
play_station (Pty &pty, ProgramRun *run, Station *station)
{
  const Message message = provisioning_message (STATION_PAYG_ID, station_secret.data ());
  gint64 deadline = g_get_monotonic_time () + EXIT_TIMEOUT_US;

  for (;;)
    {
      gboolean exited = program_has_exited (run);
      guint8 buf[512];
      ssize_t n;
      while ((n = ::read (pty.master, buf, sizeof buf)) > 0)
        station->received.append (reinterpret_cast<const char *> (buf), (gsize) n);
      if (station->sent_at < 0 && station->received.size () >= KPA_UART_MESSAGE_SIZE)
        {
          station->sent_at = (gssize) station->received.size ();
          /* The line may be gone already: what is lost is lost. */
          if (::write (pty.master, message.data (), message.size ()) < 0)
            station->sent_at = G_MAXSSIZE;
        }
      if (exited || g_get_monotonic_time () > deadline)
        break;
      struct pollfd pfd = { pty.master, POLLIN, 0 };
      if (poll (&pfd, 1, 5) > 0 && (pfd.revents & POLLIN) == 0)
        g_usleep (5000); /* hung up: the program is ending */
    }
  program_wait (run);
}

enum class View
{
  NOTHING,
  PROVISIONED,
  BROKEN,
};

static const char *
view_name (View v)
{
  return v == View::NOTHING ? "nothing" : v == View::PROVISIONED ? "provisioned" : "unreadable";
}

/* The store as this program reads it: a --finish run names the identity it
 * completes, or finds nothing to finish. */
static View
program_view (Unit &u, std::string *detail)
{
  ProgramRun run;
  u.start (&run, {}, u.finish_args ());
  program_wait (&run);
  g_autofree char *named = g_strdup_printf ("Finishing the device provisioned with PAYG ID %u", STATION_PAYG_ID);
  if (run.status == 0 && contains (run.err, named))
    return View::PROVISIONED;
  if (run.status == 2 && contains (run.err, "Device is not provisioned; nothing to finish"))
    return View::NOTHING;
  *detail = format ("--finish: status %d: %s", run.status, last_line (run.err).c_str ());
  return View::BROKEN;
}

/* The UEFI variables as the independent reader sees them after a restart. */
static View
independent_view (Unit &u, std::string *detail)
{
  /* The data store marker comes first: without it there is no store.  One
   * created and never written is not in the firmware after a restart. */
  if (u.machine->read_variable ("KIVPAYG_efi_storage-" KIVPAYG_EFI_VENDOR_GUID).empty ())
    return View::NOTHING;
  IndependentRead read = independent_read_copy (u.machine->efivars, true);
  if (read.kind == IndependentRead::NOT_PRESENT)
    return View::NOTHING;
  if (read.kind == IndependentRead::FAILED)
    {
      *detail = "independent reader: " + read.message;
      return View::BROKEN;
    }
  const guint8 *image = read.image.data ();
  guint32 mask = (guint32) image[4] << 24 | (guint32) image[5] << 16 | (guint32) image[6] << 8 | image[7];
  if (mask == 0)
    return View::NOTHING;
  const guint8 *b0 = image + 16;
  guint32 id = (guint32) b0[3] << 24 | (guint32) b0[4] << 16 | (guint32) b0[5] << 8 | b0[6];
  const guint8 *secret = station_secret.data ();
  if (mask != 0xf || id != STATION_PAYG_ID || memcmp (image + 25, secret, 6) != 0
      || memcmp (image + 33, secret + 6, 6) != 0 || memcmp (image + 41, secret + 12, 4) != 0)
    {
      *detail = format ("independent reader: blocks 0x%08x of PAYG ID %u", mask, id);
      return View::BROKEN;
    }
  return View::PROVISIONED;
}

/* The record at PATH is this unit's: never the previous one, and when it
 * names an identity, the station's. */
static void
check_record (const Unit &u, std::vector<std::string> *problems)
{
  bool found = false;
  std::string text = file_text (u.report, &found);
  if (!found)
    {
      problems->push_back ("no record at PATH");
      return;
    }
  if (text == previous_record)
    {
      problems->push_back ("the previous unit's record is left at PATH");
      return;
    }
  g_autoptr(JsonParser) parser = json_parser_new ();
  if (!json_parser_load_from_data (parser, text.data (), (gssize) text.size (), NULL)
      || !JSON_NODE_HOLDS_OBJECT (json_parser_get_root (parser)))
    {
      problems->push_back ("the record at PATH is no JSON object");
      return;
    }
  JsonObject *o = json_node_get_object (json_parser_get_root (parser));
  JsonNode *id = json_object_get_member (o, "payg_id");
  if (id != NULL && !JSON_NODE_HOLDS_NULL (id) && (guint32) json_node_get_int (id) != STATION_PAYG_ID)
    problems->push_back (format ("the record names PAYG ID %" G_GINT64_FORMAT, json_node_get_int (id)));
}

struct Point
{
  guint n = 0;
  std::string where;    /* the call it stopped before */
  bool stopped = false; /* else the run ended by itself */
  bool answered = false;
  View view = View::BROKEN;
  guint total = 0; /* points of a run that ended by itself */
  std::vector<std::string> problems;
};

/* The n-th point of @medium (0: none, the whole run). */
static Point
sweep_point (Medium medium, guint n)
{
  Point p;
  p.n = n;
  Unit u (medium);
  std::string log = u.dir + "/stop-at.log";

  {
    Pty pty;
    ProgramRun run;
    Station station;
    std::vector<std::string> wrapper = { stop_at_path (), std::to_string (n), log };
    for (const std::string &w : u.watched (pty))
      wrapper.push_back (w);
    wrapper.push_back ("--");
    u.start (&run, wrapper, u.station_args (pty, true));
    play_station (pty, &run, &station);

    std::string text = file_text (log);
    p.stopped = run.status == STOPPED;
    p.answered = station.answered ();
    g_autofree char *key = g_strdup_printf ("point %u ", n);
    gsize at = n > 0 ? text.find (key) : std::string::npos;
    if (at != std::string::npos)
      p.where = text.substr (at + strlen (key), text.find ('\n', at) - at - strlen (key));
    gsize ended = text.find ("ended ");
    if (ended != std::string::npos)
      p.total = (guint) g_ascii_strtoull (text.c_str () + ended + 6, NULL, 10);
    if (!p.stopped && run.status != 0)
      p.problems.push_back (format ("the run ended with status %d: %s", run.status, last_line (run.err).c_str ()));
    if (!p.stopped && !station.acknowledged ())
      p.problems.push_back ("the run ended without acknowledging the station");
  }

  check_record (u, &p.problems);

  std::string detail;
  std::string independent_detail;
  View independent = medium == Medium::EFI ? independent_view (u, &independent_detail) : View::NOTHING;
  p.view = program_view (u, &detail);
  if (p.view == View::BROKEN)
    p.problems.push_back (detail);
  if (medium == Medium::EFI && independent != p.view)
    p.problems.push_back (format ("this program reads %s, the independent reader %s%s%s", view_name (p.view),
                                  view_name (independent), independent_detail.empty () ? "" : ": ",
                                  independent_detail.c_str ()));
  if (p.answered && p.view != View::PROVISIONED)
    p.problems.push_back ("the station received an answer, but the store is not provisioned");

  if (p.view == View::NOTHING)
    {
      /* The next run on this unit provisions it. */
      Pty pty;
      ProgramRun again;
      Station station;
      u.start (&again, {}, u.station_args (pty, false));
      play_station (pty, &again, &station);
      if (again.status != 0 || !station.acknowledged ())
        p.problems.push_back (format ("the next run did not provision: status %d", again.status));
      else if (program_view (u, &detail) != View::PROVISIONED
               || (medium == Medium::EFI && independent_view (u, &detail) != View::PROVISIONED))
        p.problems.push_back ("the next run provisioned, but its store does not read back: " + detail);
    }
  return p;
}

/* TRUE when stop-at can trace a program here (ptrace and seccomp allowed);
 * otherwise *@reason says why not. */
static gboolean
can_trace (char **reason)
{
  g_autofree char *dir = g_dir_make_tmp ("kpa-stop-probe-XXXXXX", NULL);
  g_assert_nonnull (dir);
  std::string log = std::string (dir) + "/log";
  const char *argv[] = { stop_at_path (), "0", log.c_str (), dir, "--", "/bin/true", NULL };
  g_autofree char *err = NULL;
  int status = -1;
  gboolean ran =
      g_spawn_sync (NULL, (char **) argv, NULL, G_SPAWN_STDOUT_TO_DEV_NULL, NULL, NULL, NULL, &err, &status, NULL);
  g_remove (log.c_str ());
  g_rmdir (dir);
  if (ran && g_spawn_check_wait_status (status, NULL))
    return TRUE;
  *reason = g_strdup_printf ("the tracer cannot run a program here (wait status %d) %s", status,
                             ran && err != NULL ? g_strstrip (err) : "");
  return FALSE;
}

static gboolean
skip_without (Medium medium)
{
  g_autofree char *reason = NULL;
  if (!can_trace (&reason) || (medium != Medium::FILE && !can_make_machines (&reason)))
    {
      g_test_skip (reason);
      return TRUE;
    }
  return FALSE;
}

static void
sweep (Medium medium)
{
  if (skip_without (medium))
    return;

  Point whole = sweep_point (medium, 0);
  for (const std::string &problem : whole.problems)
    g_test_message ("the whole run: %s", problem.c_str ());
  g_assert_true (whole.problems.empty ());
  g_assert_false (whole.stopped);
  g_assert_true (whole.view == View::PROVISIONED);
  g_assert_cmpuint (whole.total, >, 0);
  g_test_message ("%u points in a whole run", whole.total);

  std::vector<guint> ns;
  for (guint n = 1; n <= whole.total; n++)
    ns.push_back (n);
  std::vector<Point> points (ns.size ());
  std::atomic<gsize> next { 0 };
  std::vector<std::thread> workers;
  for (guint w = 0; w < WORKERS; w++)
    workers.emplace_back ([&] {
      for (gsize i; (i = next++) < ns.size ();)
        points[i] = sweep_point (medium, ns[i]);
    });
  for (std::thread &t : workers)
    t.join ();

  guint answered = 0, unanswered_nothing = 0, unanswered_provisioned = 0, failed = 0;
  for (const Point &p : points)
    {
      g_test_message ("point %u (%s): %s, station %s, store %s", p.n, p.stopped ? p.where.c_str () : "not reached",
                      p.stopped ? "stopped" : "ended", p.answered ? "answered" : "not answered", view_name (p.view));
      for (const std::string &problem : p.problems)
        g_test_message ("  FAILS: %s", problem.c_str ());
      failed += !p.problems.empty ();
      answered += p.answered;
      unanswered_nothing += !p.answered && p.view == View::NOTHING;
      unanswered_provisioned += !p.answered && p.view == View::PROVISIONED;
    }
  g_test_message ("%zu points: %u answered, %u not answered with nothing stored, %u not answered with the store "
                  "committed; %u fail",
                  points.size (), answered, unanswered_nothing, unanswered_provisioned, failed);
  /* Both sides of the answer were reached. */
  g_assert_cmpuint (answered, >, 0);
  g_assert_cmpuint (unanswered_nothing, >, 0);
  if (failed > 0)
    g_test_fail_printf ("%u of %zu points fail", failed, points.size ());
}

static void
test_file (void)
{
  sweep (Medium::FILE);
}

static void
test_emmc (void)
{
  sweep (Medium::EMMC);
}

static void
test_efi (void)
{
  sweep (Medium::EFI);
}

int
main (int argc, char **argv)
{
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/system/stop-sweep/file", test_file);
  g_test_add_func ("/system/stop-sweep/emmc", test_emmc);
  g_test_add_func ("/system/stop-sweep/efi", test_efi);

  return g_test_run ();
}
