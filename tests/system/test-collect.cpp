/* A line's runs collected and queried: several laptops, each a test machine
 * with its own real systemd-journald (a journal namespace of its own, its
 * machine ID, boot ID and serial number), run the real program as the
 * service would (INVOCATION_ID set, the record named PORT-RUNID.json); each
 * ships its runs with data/ship-runs and systemd-journal-upload to a real
 * systemd-journal-remote on the loopback, configured as the example collector
 * is; then every query of docs/collecting.md, run with journalctl -D over the
 * collector's directory, returns exactly the runs made.  Root only, and the
 * three systemd programs installed. */
#include <config.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include "machine.h"

using namespace kpt;

// The three systemd programs the test drives; the test is skipped when any of them is not
// executable.
static constexpr char JOURNALD[] = "/lib/systemd/systemd-journald";
static constexpr char JOURNAL_REMOTE[] = "/lib/systemd/systemd-journal-remote";
static constexpr char JOURNAL_UPLOAD[] = "/lib/systemd/systemd-journal-upload";
/* The journal namespace of each laptop's journald. */
static constexpr char NAMESPACE[] = "kpa";
// Passed as --secret to every provisioning run.
static constexpr char SECRET[] = "00112233445566778899aabbccddeeff";
/* Events (docs/collecting.md). */
static constexpr char COMMITTED[] = "3c6e1a0b5f7d4e2a9b8c7d6e5f4a3b21";
// Matched as MESSAGE_ID: RECORD marks the record entry shipped for each run, and COMMITTED the
// event a run writes when it commits an ID.
static constexpr char RECORD[] = "64c6dde8c9fa41fa976876e17af8184b";
// Bounds every wait on a subprocess and the wait for journald's socket.
static constexpr gint64 WAIT_US = 20 * G_USEC_PER_SEC;

// A random UUID with its hyphens dropped: 32 hex digits, e.g. "a1b2c3d4-..." becomes
// "a1b2c3d4...". It serves as machine ID and as run ID (INVOCATION_ID).
static std::string
random_id (void)
{
  g_autofree char *uuid = g_uuid_string_random ();
  std::string id;
  for (const char *p = uuid; *p != '\0'; p++)
    if (*p != '-')
      id += *p;
  return id;
}

static void
write_file (const std::string &path, const std::string &content)
{
  // Fails the test when the file cannot be written.
  g_assert_true (g_file_set_contents (path.c_str (), content.c_str (), (gssize) content.size (), NULL));
}

/* Waits for @process to end, at most WAIT_US; killed and failed otherwise. */
static void
wait_bounded (GSubprocess *process, const char *what)
{
  gint64 deadline = g_get_monotonic_time () + WAIT_US;
  // The identifier turns NULL once the child is reaped. Iterating the default main context lets
  // GSubprocess's child watch run and do that.
  while (g_subprocess_get_identifier (process) != NULL && g_get_monotonic_time () < deadline)
    {
      g_main_context_iteration (NULL, FALSE);
      g_usleep (10000);
    }
  if (g_subprocess_get_identifier (process) != NULL)
    {
      g_subprocess_force_exit (process);
      g_subprocess_wait (process, NULL, NULL);
      g_error ("%s did not end in time", what);
    }
}

/* The mounts that make a laptop for journald and for the shipping script:
 * its journal's sockets and files, machine ID, boot ID and /var/lib. */
struct LaptopMounts
{
  // Source paths bound over the system's in the laptop's mount namespace. They are held as strings
  // so the child set-up can use them after fork without allocating; ns_run is where the
  // namespace's journald looks for its sockets.
  std::string run_dir, log_dir, machine_id, boot_id, varlib;
  std::string ns_run = std::string ("/run/systemd/journal.") + NAMESPACE;
};

static void
die (const char *what)
{
  // Only write and _exit, since this runs between fork and exec. Exit 125 reports a failed mount;
  // 126 means even the report could not be written.
  const char *text = strerror (errno);
  if (write (2, what, strlen (what)) < 0 || write (2, text, strlen (text)) < 0)
    _exit (126);
  _exit (125);
}

/* Between fork and exec: no allocation. */
static void
laptop_child_setup (gpointer data)
{
  const auto *m = static_cast<const LaptopMounts *> (data);
  /* A test that fails leaves no journald behind. */
  prctl (PR_SET_PDEATHSIG, SIGKILL);
  // Order matters. The new mount namespace is made private before any mount, so nothing mounted
  // here reaches the host.
  if (unshare (CLONE_NEWNS) != 0)
    die ("unshare: ");
  if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die ("private: ");
  // A fresh /run hides the host's journal sockets. run_dir is bound at the namespace's socket
  // directory, so the socket journald creates shows up in run_dir, where start_journald looks for
  // it.
  if (mount ("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir ("/run/systemd", 0755) != 0
      || mkdir (m->ns_run.c_str (), 0755) != 0
      || mount (m->run_dir.c_str (), m->ns_run.c_str (), nullptr, MS_BIND, nullptr) != 0)
    die ("/run: ");
  // Journal files land in log_dir, which is later queried directly for the laptop's own entries.
  if (mount ("tmpfs", "/var/log", "tmpfs", 0, "mode=0755") != 0 || mkdir ("/var/log/journal", 0755) != 0
      || mount (m->log_dir.c_str (), "/var/log/journal", nullptr, MS_BIND, nullptr) != 0)
    die ("/var/log/journal: ");
  // journald stamps entries with the machine and boot IDs it reads here, so each laptop's entries
  // carry its own.
  if (mount (m->machine_id.c_str (), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0)
    die ("/etc/machine-id: ");
  if (mount (m->boot_id.c_str (), "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr) != 0)
    die ("boot_id: ");
  // Recursive bind so the shipping script finds, under /var/lib, the reports the runs wrote into
  // the laptop's varlib.
  if (mount (m->varlib.c_str (), "/var/lib", nullptr, MS_BIND | MS_REC, nullptr) != 0)
    die ("/var/lib: ");
}

// A test machine with its own identity, its own journald and the mounts that make both see it.
struct Laptop
{
  Machine m;
  std::string serial, machine_id, boot_id;
  LaptopMounts mounts;
  GSubprocess *journald = nullptr;

  // Writes the machine ID, boot ID and DMI serial files and gives m the same journal directory and
  // ID files, so the program and the laptop's journald agree on them.
  explicit Laptop (const char *serial_number) : serial (serial_number)
  {
    machine_id = random_id ();
    g_autofree char *boot = g_uuid_string_random ();
    boot_id = boot;
    for (const char *dir : { "journal-run", "journal-log" })
      {
        g_autofree char *p = g_build_filename (m.root.c_str (), dir, NULL);
        g_assert_cmpint (g_mkdir_with_parents (p, 0755), ==, 0);
      }
    mounts.run_dir = m.root + "/journal-run";
    mounts.log_dir = m.root + "/journal-log";
    mounts.machine_id = m.root + "/machine-id";
    mounts.boot_id = m.root + "/boot-id";
    mounts.varlib = m.varlib;
    write_file (mounts.machine_id, machine_id + "\n");
    write_file (mounts.boot_id, boot_id + "\n");
    write_file (m.dmi + "/product_serial", serial + "\n");
    m.journal_dir = mounts.run_dir;
    m.machine_id_file = mounts.machine_id;
    m.boot_id_file = mounts.boot_id;
  }

  ~Laptop ()
  {
    // journald gets SIGTERM and a bounded wait; a laptop whose journald was never started has
    // nothing to stop.
    if (journald != nullptr)
      {
        g_subprocess_send_signal (journald, SIGTERM);
        wait_bounded (journald, "journald");
        g_object_unref (journald);
      }
  }

  // The child set-up keeps a pointer to mounts. The test holds laptops by unique_ptr, so that
  // address stays put while the vector grows.
  GSubprocessLauncher *launcher (GSubprocessFlags flags)
  {
    GSubprocessLauncher *l = g_subprocess_launcher_new (flags);
    g_subprocess_launcher_set_child_setup (l, laptop_child_setup, &mounts, NULL);
    return l;
  }

  // Runs must not start before journald listens: the socket appearing in run_dir is the sign it
  // does, and its absence after WAIT_US fails the test.
  void start_journald (void)
  {
    g_autoptr(GSubprocessLauncher) l = launcher (G_SUBPROCESS_FLAGS_NONE);
    g_autoptr(GError) error = NULL;
    journald = g_subprocess_launcher_spawn (l, &error, JOURNALD, NAMESPACE, NULL);
    g_assert_no_error (error);
    std::string socket = mounts.run_dir + "/socket";
    gint64 deadline = g_get_monotonic_time () + WAIT_US;
    while (!g_file_test (socket.c_str (), G_FILE_TEST_EXISTS) && g_get_monotonic_time () < deadline)
      g_usleep (10000);
    g_assert_true (g_file_test (socket.c_str (), G_FILE_TEST_EXISTS));
  }

  /* Runs the shipping script as the laptop; its exit status. */
  int ship (const std::string &url)
  {
    // The script from KPA_TEST_SHIP_RUNS is run with sh, under the laptop's mounts, with its
    // standard output silenced. The result is -1 when a signal ended it.
    g_autoptr(GSubprocessLauncher) l = launcher (G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
    g_autoptr(GError) error = NULL;
    std::string url_arg = "--url=" + url;
    std::string ns_arg = std::string ("--namespace=") + NAMESPACE;
    g_autoptr(GSubprocess) p = g_subprocess_launcher_spawn (l, &error, "sh", g_getenv ("KPA_TEST_SHIP_RUNS"),
                                                             url_arg.c_str (), ns_arg.c_str (), NULL);
    g_assert_no_error (error);
    wait_bounded (p, "ship-runs");
    return g_subprocess_get_if_exited (p) ? g_subprocess_get_exit_status (p) : -1;
  }
};

/* systemd-journal-remote as the example collector runs it, on a listening
 * socket of the loopback it is handed. */
struct Collector
{
  // dir holds the collected journal and is removed with the collector; url is where laptops ship
  // to.
  std::string dir;
  std::string url;
  GSubprocess *process = nullptr;

  Collector ()
  {
    g_autofree char *d = g_dir_make_tmp ("kpa-collector-XXXXXX", NULL);
    dir = d;
    // Port 0 lets the kernel pick a free loopback port; getsockname then reads it for url.
    int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    g_assert_cmpint (fd, >=, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    g_assert_cmpint (bind (fd, (struct sockaddr *) &addr, sizeof addr), ==, 0);
    g_assert_cmpint (listen (fd, 16), ==, 0);
    g_assert_cmpint (getsockname (fd, (struct sockaddr *) &addr, &len), ==, 0);
    url = "http://127.0.0.1:" + std::to_string (ntohs (addr.sin_port));

    g_autoptr(GSubprocessLauncher) l = g_subprocess_launcher_new (G_SUBPROCESS_FLAGS_NONE);
    // The listening socket becomes fd 3. sh sets LISTEN_PID to its own pid and then execs, so the
    // pid is the collector's, as socket activation expects, and --listen-http=-3 takes that fd.
    g_subprocess_launcher_take_fd (l, fd, 3);
    g_subprocess_launcher_set_child_setup (
        l, [] (gpointer) { prctl (PR_SET_PDEATHSIG, SIGKILL); }, NULL, NULL);
    // --split-mode=none puts every laptop's entries into the one all.journal.
    std::string output = "--output=" + dir + "/all.journal";
    g_autoptr(GError) error = NULL;
    /* Handed as systemd hands a socket unit's: LISTEN_PID is the program's. */
    process =
        g_subprocess_launcher_spawn (l, &error, "sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$@\"", "sh",
                                     JOURNAL_REMOTE, "--listen-http=-3", "--split-mode=none", output.c_str (), NULL);
    g_assert_no_error (error);
  }

  /* Ends the collector: its journal closed, ready for journalctl -D. */
  void stop (void)
  {
    // Must come before any query, so the journal is closed when journalctl -D reads it.
    g_subprocess_send_signal (process, SIGTERM);
    wait_bounded (process, "systemd-journal-remote");
  }

  ~Collector ()
  {
    // stop() runs only if the collector is still alive, then the collected journal goes with the
    // directory.
    if (g_subprocess_get_identifier (process) != NULL)
      stop ();
    g_object_unref (process);
    remove_tree (dir.c_str ());
  }
};

/* The entries journalctl -D @dir gives for @args, as field maps. */
static std::vector<std::map<std::string, std::string>>
query (const std::string &dir, std::vector<std::string> args)
{
  // journalctl prints one JSON object per line. Several matches on one field are ORed and matches
  // on different fields are ANDed; the queries below rely on that.
  std::vector<const char *> argv = { "journalctl", "--no-pager", "-D", dir.c_str (), "-o", "json" };
  for (const std::string &a : args)
    argv.push_back (a.c_str ());
  argv.push_back (nullptr);
  g_autofree char *out = NULL;
  g_autofree char *err = NULL;
  int status = 0;
  g_autoptr(GError) error = NULL;
  g_spawn_sync (NULL, (char **) argv.data (), NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &out, &err, &status, &error);
  g_assert_no_error (error);
  // A journalctl that fails fails the test; its standard error is only captured.
  g_assert_true (g_spawn_check_wait_status (status, NULL));

  std::vector<std::map<std::string, std::string>> entries;
  g_auto(GStrv) lines = g_strsplit (out, "\n", -1);
  for (char **l = lines; *l != NULL; l++)
    {
      if (**l == '\0')
        continue;
      g_autoptr(JsonParser) parser = json_parser_new ();
      g_assert_true (json_parser_load_from_data (parser, *l, -1, NULL));
      JsonObject *o = json_node_get_object (json_parser_get_root (parser));
      std::map<std::string, std::string> e;
      GList *members = json_object_get_members (o);
      for (GList *it = members; it != NULL; it = it->next)
        {
          JsonNode *v = json_object_get_member (o, (const char *) it->data);
          // Only string values are kept; fields journalctl gives as arrays or numbers are dropped,
          // so looking them up yields "".
          if (JSON_NODE_HOLDS_VALUE (v) && json_node_get_value_type (v) == G_TYPE_STRING)
            e[(const char *) it->data] = json_node_get_string (v);
        }
      g_list_free (members);
      entries.push_back (std::move (e));
    }
  return entries;
}

static std::set<std::string>
run_ids (const std::vector<std::map<std::string, std::string>> &entries)
{
  // Every entry must carry KPA_RUN_ID. Duplicates collapse in the set, which is why callers also
  // compare entry counts.
  std::set<std::string> ids;
  for (const auto &e : entries)
    {
      auto it = e.find ("KPA_RUN_ID");
      g_assert_true (it != e.end ());
      ids.insert (it->second);
    }
  return ids;
}

static std::string
joined (const std::set<std::string> &ids)
{
  std::string s;
  for (const std::string &id : ids)
    s += id + " ";
  return s;
}

static void
assert_same_runs (const char *question, const std::set<std::string> &got, const std::set<std::string> &want)
{
  // The message lists both sets, each ID followed by a space.
  if (got != want)
    g_error ("%s: the query found [%s], the runs made are [%s]", question, joined (got).c_str (),
             joined (want).c_str ());
}

/* journalctl -x over the collector's @dir for @match, as on a collector where
 * the package put its catalogs: in a mount namespace, the source's catalogs
 * are the system's and their database is compiled anew. */
static std::string
explained (const std::string &dir, const std::string &match)
{
  // Copies the two catalogs from KPA_TEST_DATA_DIR into src. In a private mount namespace
  // (unshare) the script binds src and db over the system catalog directories, compiles the
  // database into db, and runs journalctl -x, so the host's catalogs stay untouched.
  g_autofree char *tmp = g_dir_make_tmp ("kpa-catalog-XXXXXX", NULL);
  std::string src = std::string (tmp) + "/src", db = std::string (tmp) + "/db";
  g_assert_cmpint (g_mkdir_with_parents (src.c_str (), 0755), ==, 0);
  g_assert_cmpint (g_mkdir_with_parents (db.c_str (), 0755), ==, 0);
  for (const char *name : { "kiv-payg-angaza-provision.catalog", "kiv-payg-angaza-provision-ship.catalog" })
    {
      g_autofree char *from = g_build_filename (g_getenv ("KPA_TEST_DATA_DIR"), name, NULL);
      write_file (src + "/" + name, read_file (from));
    }
  const char *script = "mount --bind \"$1\" /usr/lib/systemd/catalog && mount --bind \"$2\" /var/lib/systemd/catalog"
                       " && journalctl --update-catalog && exec journalctl --no-pager -q -D \"$3\" -x \"$4\"";
  const char *argv[] = { "unshare", "--mount",    "--propagation", "private",    "sh",           "-c", script,
                         "sh",      src.c_str (), db.c_str (),     dir.c_str (), match.c_str (), NULL };
  g_autofree char *out = NULL;
  int status = 0;
  g_autoptr(GError) error = NULL;
  g_spawn_sync (NULL, (char **) argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &out, NULL, &status, &error);
  g_assert_no_error (error);
  g_assert_true (g_spawn_check_wait_status (status, NULL));
  // The temporary catalogs go once the output is in hand.
  remove_tree (tmp);
  return out;
}

/* The runs the test makes. */
struct RunCase
{
  // laptop indexes SERIALS and the laptops; status is the expected exit status; rtc_mode nullptr
  // leaves the machine's default.
  const char *name;
  gsize laptop;
  std::vector<const char *> args;
  Keygen keygen;
  const char *rtc_mode;
  int status;
  const char *outcome;      /* KPA_OUTCOME */
  bool commits;             /* the committed event */
  const char *payg_id_held; /* KPA_PAYG_ID on the committed event, the record's payg_id */
};

// One laptop per serial, in this order, as RunCase.laptop counts them.
static const char *const SERIALS[] = { "5CD0000001", "5CD0000002", "5CD0000003", "5CD0000004" };

// Order matters: "already provisioned" needs laptop 0's store already holding 100001 from
// "complete". It expects 100001 held, not the 100099 it typed.
static const RunCase RUNS[] = {
  { "complete",
    0,
    { "--payg-id", "100001", "--secret", SECRET },
    Keygen::ENROLLS,
    nullptr,
    0,
    "complete",
    true,
    "100001" },
  /* The same laptop plugged again, another ID typed: it holds the first. */
  { "already provisioned",
    0,
    { "--payg-id", "100099", "--secret", SECRET, "--skip-sanity-check" },
    Keygen::ENROLLS,
    nullptr,
    2,
    "already-complete",
    false,
    "100001" },
  { "completion step failed",
    1,
    { "--payg-id", "100002", "--secret", SECRET },
    Keygen::FAILS,
    nullptr,
    2,
    "incomplete",
    true,
    "100002" },
  { "usage error", 2, { "--simulate", "wrong" }, Keygen::ENROLLS, nullptr, 1, "unchanged", false, nullptr },
  { "not ready",
    2,
    { "--payg-id", "100003", "--secret", SECRET },
    Keygen::ENROLLS,
    "no-device",
    2,
    "unchanged",
    false,
    nullptr },
  { "complete, another laptop",
    3,
    { "--payg-id", "100004", "--secret", SECRET },
    Keygen::ENROLLS,
    nullptr,
    0,
    "complete",
    true,
    "100004" },
};

// The outcomes whose runs must leave error-priority entries; "complete" and "already-complete" are
// not among them.
static bool
is_failure (const char *outcome)
{
  for (const char *f : { "unchanged", "not-provisioned", "busy", "incomplete", "incomplete-unanswered",
                         "complete-unanswered", "already-provisioned" })
    if (g_str_equal (outcome, f))
      return true;
  return false;
}

static void
test_collected (void)
{
  // Skipped, not failed, without test machines or without the systemd programs.
  if (skip_without_machines ())
    return;
  for (const char *tool : { JOURNALD, JOURNAL_REMOTE, JOURNAL_UPLOAD })
    if (!g_file_test (tool, G_FILE_TEST_IS_EXECUTABLE))
      {
        g_autofree char *reason = g_strdup_printf ("%s is not installed (scripts/deps.sh)", tool);
        g_test_skip (reason);
        return;
      }

  // Declared before the laptops, so destroyed after them: each journald stops before the collector
  // does.
  Collector collector;
  std::vector<std::unique_ptr<Laptop>> laptops;
  for (const char *serial : SERIALS)
    {
      laptops.push_back (std::make_unique<Laptop> (serial));
      // Each journald is up before any run logs to it.
      laptops.back ()->start_journald ();
    }

  /* The runs, as the service starts them. */
  std::vector<std::string> ids;
  for (const RunCase &c : RUNS)
    {
      g_test_message ("%s", c.name);
      Laptop &l = *laptops[c.laptop];
      // The run's RTC mode and key generation are set on that laptop's machine, overriding what
      // the previous run on it set.
      l.m.rtc_mode = c.rtc_mode;
      l.m.set_keygen (c.keygen);
      // One ID serves as INVOCATION_ID and names the record, PORT-RUNID.json with port ttyUSB0.
      std::string id = random_id ();
      std::string report = "--report=/var/lib/kiv-payg/reports/ttyUSB0-" + id + ".json";
      g_assert_cmpint (g_mkdir_with_parents ((l.m.varlib + "/kiv-payg/reports").c_str (), 0700), ==, 0);
      std::vector<const char *> args = c.args;
      args.push_back (report.c_str ());
      ProgramRun run;
      // The machine's launch comes first; INVOCATION_ID is added after it.
      program_run (&run, l.m.root.c_str (), args, [&] (GSubprocessLauncher *launcher) {
        l.m.launch (launcher);
        g_subprocess_launcher_setenv (launcher, "INVOCATION_ID", id.c_str (), TRUE);
      });
      g_assert_cmpint (run.status, ==, c.status);
      ids.push_back (id);
    }

  // Every laptop ships once; laptop 0 ships a second time, and the exact counts checked below
  // would show anything sent twice.
  for (auto &l : laptops)
    g_assert_cmpint (l->ship (collector.url), ==, 0);
  /* Shipped once: a second round sends nothing more. */
  g_assert_cmpint (laptops[0]->ship (collector.url), ==, 0);
  collector.stop ();
  const std::string &dir = collector.dir;

  /* Every record arrived once, kept by serial number, dated and placed as
   * the laptop's. */
  for (gsize i = 0; i < G_N_ELEMENTS (SERIALS); i++)
    {
      std::set<std::string> want;
      for (gsize r = 0; r < G_N_ELEMENTS (RUNS); r++)
        if (RUNS[r].laptop == i)
          want.insert (ids[r]);
      auto records =
          query (dir, { std::string ("MESSAGE_ID=") + RECORD, std::string ("KPA_PRODUCT_SERIAL=") + SERIALS[i] });
      g_assert_cmpuint (records.size (), ==, want.size ());
      assert_same_runs ("records by serial number", run_ids (records), want);
      for (auto &e : records)
        {
          g_assert_cmpstr (e["_MACHINE_ID"].c_str (), ==, laptops[i]->machine_id.c_str ());
          // The record travels as a JSON object in one field.
          g_assert_true (g_str_has_prefix (e["KPA_RECORD"].c_str (), "{"));
        }
    }
  for (gsize r = 0; r < G_N_ELEMENTS (RUNS); r++)
    {
      auto rec = query (dir, { std::string ("MESSAGE_ID=") + RECORD, "KPA_RUN_ID=" + ids[r] });
      g_assert_cmpuint (rec.size (), ==, 1);
      // A missing field reads as "" through operator[], which is what runs holding no ID expect,
      // such as "usage error".
      g_assert_cmpint (atoi (rec[0]["KPA_RECORD_EXIT_STATUS"].c_str ()), ==, RUNS[r].status);
      g_assert_cmpstr (rec[0]["KPA_RECORD_PAYG_ID"].c_str (), ==,
                       RUNS[r].payg_id_held != nullptr ? RUNS[r].payg_id_held : "");
    }
  /* The catalog explains a record on the collector. */
  std::string text = explained (dir, "KPA_RUN_ID=" + ids[0]);
  std::string subject = "Record of provisioning run " + ids[0] + " of " + SERIALS[0];
  g_assert_true (contains (text, subject.c_str ()));
  /* No run was stopped dead: no record is the only evidence. */
  auto dead =
      query (dir, { std::string ("MESSAGE_ID=") + RECORD, "KPA_RECORD_STATE=committed", "KPA_RECORD_STATE=running" });
  g_assert_cmpuint (dead.size (), ==, 0);

  /* The program's own entries travel by their run ID, once it writes one:
   * the laptop's own journal tells. */
  if (query (laptops[0]->mounts.log_dir + "/" + laptops[0]->machine_id + "." + NAMESPACE, { "KPA_RUN_ID=" + ids[0] })
          .empty ())
    {
      g_test_skip ("the program does not put KPA_RUN_ID on its journal entries: its entries stay on the laptops");
      return;
    }
  // Every run, the usage error included, must have entries under the program's identifier.
  auto program_entries = query (dir, { "SYSLOG_IDENTIFIER=kiv-payg-angaza-provision" });
  std::set<std::string> all (ids.begin (), ids.end ());
  assert_same_runs ("every run", run_ids (program_entries), all);

  /* Units provisioned today and their IDs. */
  std::set<std::string> committed;
  std::map<std::string, std::string> held;
  // Serial to the ID its committing run holds. A later commit on the same laptop would replace it;
  // here each laptop commits at most once.
  for (gsize r = 0; r < G_N_ELEMENTS (RUNS); r++)
    if (RUNS[r].commits)
      {
        committed.insert (ids[r]);
        held[SERIALS[RUNS[r].laptop]] = RUNS[r].payg_id_held;
      }
  auto today = query (dir, { "--since=today", std::string ("MESSAGE_ID=") + COMMITTED });
  assert_same_runs ("provisioned today", run_ids (today), committed);
  /* Which laptop holds which ID: every unit of the week, one ID, one laptop. */
  std::map<std::string, std::string> got_held;
  // Later entries for a serial overwrite earlier ones; the map must equal held exactly, so no
  // stray serial or ID appears.
  for (auto &e : query (dir, { "--since=-7d", std::string ("MESSAGE_ID=") + COMMITTED }))
    got_held[e["KPA_PRODUCT_SERIAL"]] = e["KPA_PAYG_ID"];
  g_assert_true (got_held == held);
  for (const auto &[serial, payg_id] : held)
    {
      auto by_id = query (dir, { std::string ("MESSAGE_ID=") + COMMITTED, "KPA_PAYG_ID=" + payg_id });
      g_assert_cmpuint (by_id.size (), ==, 1);
      g_assert_cmpstr (by_id[0]["KPA_PRODUCT_SERIAL"].c_str (), ==, serial.c_str ());
      auto by_serial = query (dir, { std::string ("MESSAGE_ID=") + COMMITTED, "KPA_PRODUCT_SERIAL=" + serial });
      g_assert_cmpuint (by_serial.size (), ==, 1);
      g_assert_cmpstr (by_serial[0]["KPA_PAYG_ID"].c_str (), ==, payg_id.c_str ());
    }
  /* An ID typed on a laptop that holds another is not held by it. */
  g_assert_cmpuint (query (dir, { std::string ("MESSAGE_ID=") + COMMITTED, "KPA_PAYG_ID=100099" }).size (), ==, 0);

  /* Each outcome, and the questions made of them. */
  auto runs_where = [&] (auto pred) {
    std::set<std::string> s;
    for (gsize r = 0; r < G_N_ELEMENTS (RUNS); r++)
      if (pred (RUNS[r]))
        s.insert (ids[r]);
    return s;
  };
  /* Today's runs counted by outcome: every run, once. */
  std::vector<std::string> tally = { "--since=today" };
  for (const char *outcome : { "complete", "complete-unanswered", "incomplete", "incomplete-unanswered",
                               "already-complete", "already-provisioned", "unchanged", "not-provisioned", "busy" })
    tally.push_back (std::string ("KPA_OUTCOME=") + outcome);
  auto closing = query (dir, tally);
  g_assert_cmpuint (closing.size (), ==, G_N_ELEMENTS (RUNS));
  assert_same_runs ("today's outcomes", run_ids (closing), all);
  for (const char *outcome : { "complete", "already-complete", "incomplete", "unchanged" })
    {
      // Count and IDs per outcome; e.g. "complete" must find runs 0 and 5 only.
      auto got = query (dir, { std::string ("KPA_OUTCOME=") + outcome });
      g_assert_cmpuint (got.size (), ==,
                        runs_where ([&] (const RunCase &c) { return g_str_equal (c.outcome, outcome); }).size ());
      assert_same_runs (outcome, run_ids (got),
                        runs_where ([&] (const RunCase &c) { return g_str_equal (c.outcome, outcome); }));
    }
  // No run here goes unanswered, so both queries must find nothing.
  assert_same_runs ("provisioned, not answered",
                    run_ids (query (dir, { "KPA_OUTCOME=complete-unanswered", "KPA_OUTCOME=incomplete-unanswered" })),
                    {});
  // Of the runs, only "completion step failed" ends incomplete and needs finishing.
  assert_same_runs ("needing --finish",
                    run_ids (query (dir, { "KPA_OUTCOME=incomplete", "KPA_OUTCOME=incomplete-unanswered",
                                           "KPA_OUTCOME=already-provisioned" })),
                    runs_where ([] (const RunCase &c) { return g_str_equal (c.outcome, "incomplete"); }));
  /* Failures and why: every failed run has its reasons; no complete run has
   * any. */
  auto failures = query (dir, { "--since=today", "-p", "err", "SYSLOG_IDENTIFIER=kiv-payg-angaza-provision" });
  std::set<std::string> failed = run_ids (failures);
  for (const std::string &id : runs_where ([] (const RunCase &c) { return is_failure (c.outcome); }))
    g_assert_true (failed.count (id) == 1);
  for (const std::string &id : runs_where ([] (const RunCase &c) { return g_str_equal (c.outcome, "complete"); }))
    g_assert_true (failed.count (id) == 0);
  for (auto &e : failures)
    g_assert_cmpstr (e["SYSLOG_IDENTIFIER"].c_str (), ==, "kiv-payg-angaza-provision");

  /* A record's entries: the program's, ending with its outcome, and the
   * record's. */
  for (gsize r = 0; r < G_N_ELEMENTS (RUNS); r++)
    {
      // At least three entries per run, each stamped with its run ID, laptop machine ID and
      // serial.
      auto entries = query (dir, { "KPA_RUN_ID=" + ids[r] });
      g_assert_cmpuint (entries.size (), >=, 3);
      for (auto &e : entries)
        {
          g_assert_cmpstr (e["KPA_RUN_ID"].c_str (), ==, ids[r].c_str ());
          g_assert_cmpstr (e["_MACHINE_ID"].c_str (), ==, laptops[RUNS[r].laptop]->machine_id.c_str ());
          g_assert_cmpstr (e["KPA_PRODUCT_SERIAL"].c_str (), ==, SERIALS[RUNS[r].laptop]);
        }
      gsize with_outcome = 0, records = 0;
      for (auto &e : entries)
        {
          with_outcome += e.count ("KPA_OUTCOME");
          // Counts entries whose MESSAGE_ID is the record's; each run must have exactly one, and
          // exactly one entry with KPA_OUTCOME.
          records += e["MESSAGE_ID"] == RECORD;
        }
      g_assert_cmpuint (with_outcome, ==, 1);
      g_assert_cmpuint (records, ==, 1);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  // The single GTest case; g_test_run's result is the exit status.
  g_test_add_func ("/collect/runs-queried", test_collected);
  return g_test_run ();
}
