/*
 * Tests the platform readiness checks and the identification log lines against a temporary DMI and
 * efivars tree, and against RTC and port I/O operations swapped for functions that answer from the
 * shared hw struct. A check case sets up a Fixture, writes the DMI files and EFI variables its row
 * names, then starts the EFI layer on that tree. It calls kpa_platform_identify and then
 * kpa_platform_checks_run, and compares the critical line, the observer's outcomes and the counted
 * port accesses with the row. fixture_setup zeroes hw and resets the platform state, so each row
 * identifies afresh and starts from zero counters. The last test runs the real program in a
 * private mount namespace.
 */
#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gio/gio.h>

#include "efi-private.h"
#include "efi.h"
#include "paths-private.h"
#include "platform-checks-private.h"
#include "rtc-private.h"

// efivarfs file names end in the vendor GUID: SecureBoot, SetupMode and PK are written under this
// one, SecureBootSetup under the next.
#define GLOBAL_GUID "8be4df61-93ca-11d2-aa0d-00e098032b8c"
#define SETUP_GUID "7b59104a-c00d-4158-87ff-f04d6396a915"

// The one critical line expected whenever the Secure Boot state is wrong, whichever model rule
// found it.
static constexpr const char SECURE_BOOT_MESSAGE[] =
  "Please enable Secure Boot and reset to Setup Mode in the BIOS settings";

/* The fake hardware behind the seams. */
static struct
{
  // FALSE makes fake_open fail with ENOENT, which the checks report as a real time clock access
  // failure.
  gboolean rtc_present;
  // FALSE makes the time read fail with EIO, reported as a real time clock failure.
  gboolean rtc_readable;
  int ioperm_errno; /* 0: access granted */
  // What fake_inb returns while index 0 is selected; any other index reads 0xff.
  unsigned char cmos_byte0;
  // Last value written to port 0x72; run_check_case starts it at 0xff, so a read that did not
  // select index 0 first gets 0xff.
  unsigned char cmos_index;
  // Counts reads of port 0x73, so each row can state how many CMOS reads its model's rule makes.
  guint inb_calls;
  // Counts writes to port 0x80; run_check_case expects two per CMOS read.
  guint pause_writes;
  // The only path fake_open accepts; it is allocated in fixture_setup and freed in
  // fixture_teardown.
  char *rtc_path;
} hw;

static int
fake_open (const char *path, int flags)
{
  // Any other path, or an absent clock, fails like a missing device node.
  if (!hw.rtc_present || g_strcmp0 (path, hw.rtc_path) != 0)
    {
      errno = ENOENT;
      return -1;
    }
  g_assert_cmpint (flags & O_ACCMODE, ==, O_RDONLY);
  // A real descriptor on /dev/null gives the checks an fd they can close; the read-only assertion
  // above fails the test on a write open.
  return open ("/dev/null", O_RDONLY | O_CLOEXEC);
}

static int
fake_rtc_read_time (int, struct rtc_time *)
{
  if (hw.rtc_readable)
    return 0;
  errno = EIO;
  return -1;
}

/* The readiness check only opens and reads the clock. */
static const KpgRtcOps fake_rtc = {
  fake_open,
  fake_rtc_read_time,
  [] (int, const struct rtc_time *) -> int { g_assert_not_reached (); },
  [] () -> time_t { g_assert_not_reached (); },
};

// Asserts that the checks ask to enable exactly ports 0x72 to 0x81 (16 from 0x72); with
// ioperm_errno set it fails with that errno, as test_leap_ioperm_refused arranges.
static int
fake_ioperm (unsigned long from, unsigned long num, int turn_on)
{
  g_assert_cmpuint (from, ==, 0x72);
  g_assert_cmpuint (num, ==, 16);
  g_assert_cmpint (turn_on, ==, 1);
  if (hw.ioperm_errno != 0)
    {
      errno = hw.ioperm_errno;
      return -1;
    }
  return 0;
}

// Port 0x72 selects the CMOS index and port 0x80 counts pauses; a write to any other port aborts
// the test.
static void
fake_outb (unsigned char value, unsigned short port)
{
  if (port == 0x72)
    hw.cmos_index = value;
  else if (port == 0x80)
    hw.pause_writes++;
  else
    g_assert_not_reached ();
}

// Only port 0x73 may be read; it returns cmos_byte0 only after index 0 was written to 0x72.
static unsigned char
fake_inb (unsigned short port)
{
  g_assert_cmpuint (port, ==, 0x73);
  hw.inb_calls++;
  return hw.cmos_index == 0 ? hw.cmos_byte0 : 0xff;
}

// dir holds the dmi and efivars subdirectories; all three strings are owned by the fixture and
// freed in fixture_teardown.
typedef struct
{
  char *dir;
  char *dmi_dir;
  char *efivars_dir;
} Fixture;

static void
write_file (const char *dir, const char *name, const void *data, gsize len)
{
  g_autofree char *path = g_build_filename (dir, name, NULL);
  g_autoptr(GError) error = NULL;
  g_file_set_contents (path, (const char *) data, len, &error);
  g_assert_no_error (error);
}

/* An efivarfs file: attribute word 7, then the value. */
static void
write_efivar (Fixture *f, const char *name, const guint8 *value, gsize len)
{
  // g_malloc0 leaves the three bytes after the 7 at zero, so the 4-byte word holds 7 followed by
  // zeros.
  g_autofree guint8 *buf = (guint8 *) g_malloc0 (4 + len);
  buf[0] = 7;
  // A zero-length value writes the attribute word alone, which the empty platform key row needs.
  if (len > 0)
    memcpy (buf + 4, value, len);
  write_file (f->efivars_dir, name, buf, 4 + len);
}

static void
write_efivar_byte (Fixture *f, const char *name, int byte)
{
  // A negative byte leaves the variable absent, as the -1 entries in the table mean.
  if (byte < 0)
    return;
  guint8 value = (guint8) byte;
  write_efivar (f, name, &value, 1);
}

static void
fixture_setup (Fixture *f)
{
  // Must run before any file is written: it creates the tree, zeroes hw, resets the platform state
  // and binds the DMI path, the RTC path, the RTC ops and the port I/O functions; the efivars path
  // is bound later by efi_start.
  f->dir = g_dir_make_tmp ("kpa-platform-XXXXXX", NULL);
  g_assert_nonnull (f->dir);
  f->dmi_dir = g_build_filename (f->dir, "dmi", NULL);
  f->efivars_dir = g_build_filename (f->dir, "efivars", NULL);
  g_assert_cmpint (g_mkdir (f->dmi_dir, 0755), ==, 0);
  g_assert_cmpint (g_mkdir (f->efivars_dir, 0755), ==, 0);

  // Zeroing also clears the counters and rtc_path; the previous teardown already freed the old
  // rtc_path, so nothing leaks.
  memset (&hw, 0, sizeof hw);
  hw.rtc_present = TRUE;
  hw.rtc_readable = TRUE;
  hw.rtc_path = g_build_filename (f->dir, "rtc", NULL);

  kpa_platform_reset_for_tests ();
  kpg_path_set_for_testing (KPG_PATH_KIND_DMI_ID, f->dmi_dir);
  kpg_path_set_for_testing (KPG_PATH_KIND_RTC, hw.rtc_path);
  kpg_rtc_set_ops_for_testing (&fake_rtc);
  // The returned ops struct is patched in place, so the checks reach the hardware only through
  // these three functions.
  KpaPlatformOps *ops = kpa_platform_ops ();
  ops->ioperm = fake_ioperm;
  ops->outb = fake_outb;
  ops->inb = fake_inb;
}

// Resets any EFI state from an earlier case, binds the fixture's efivars directory and initialises
// the real-store mode without the fake flag; callers run it after writing the variables.
static void
efi_start (Fixture *f)
{
  g_autoptr(GError) error = NULL;
  kivpayg_efi_private_reset ();
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, f->efivars_dir);
  g_assert_true (kivpayg_efi_init (0, &error));
  g_assert_no_error (error);
}

static void
fixture_teardown (Fixture *f)
{
  // Undoes every override before removing files, so no later test sees paths into a deleted tree.
  kpa_platform_reset_for_tests ();
  kpg_rtc_set_ops_for_testing (NULL);
  kpg_path_reset_for_testing ();
  kivpayg_efi_private_reset ();
  /* Two levels: dmi/ and efivars/ hold files only. */
  for (const char *sub : { f->dmi_dir, f->efivars_dir })
    {
      g_autoptr(GDir) d = g_dir_open (sub, 0, NULL);
      const char *name;
      while (d != NULL && (name = g_dir_read_name (d)) != NULL)
        {
          g_autofree char *path = g_build_filename (sub, name, NULL);
          g_chmod (path, 0600);
          g_unlink (path);
        }
      g_rmdir (sub);
    }
  g_rmdir (f->dir);
  g_free (f->dmi_dir);
  g_free (f->efivars_dir);
  g_free (f->dir);
  g_clear_pointer (&hw.rtc_path, g_free);
}

static void
write_dmi (Fixture *f, const char *vendor, const char *product, const char *bios)
{
  if (vendor != NULL)
    write_file (f->dmi_dir, "sys_vendor", vendor, strlen (vendor));
  if (product != NULL)
    write_file (f->dmi_dir, "product_name", product, strlen (product));
  if (bios != NULL)
    write_file (f->dmi_dir, "bios_version", bios, strlen (bios));
}

// Each row lists the three DMI files and the three message lines they must produce, in that order.
static void
test_identification_logged (void)
{
  const struct
  {
    const char *vendor, *product, *bios; /* file contents; NULL: missing */
    // The expected vendor, product and BIOS_version lines, matched in order.
    const char *lines[3];
  } cases[] = {
    { "JP-IK\n", "LEAP W502\n", "1.07\n",
      { "vendor: \"JP-IK\"", "product: \"LEAP W502\"", "BIOS_version: \"1.07\"" } },
    /* Without a line end the last character is lost all the same. */
    { "JP-IK", "LEAP W502", "1.07",
      { "vendor: \"JP-I\"", "product: \"LEAP W50\"", "BIOS_version: \"1.0\"" } },
    /* An unreadable vendor: product and BIOS version are not read at all. */
    { NULL, "LEAP W502\n", "1.07\n",
      { "vendor: \"(null)\"", "product: \"(null)\"", "BIOS_version: \"unreadable\"\n" } },
    { "JP-IK\n", "LEAP W502\n", NULL,
      { "vendor: \"JP-IK\"", "product: \"LEAP W502\"", "BIOS_version: \"unreadable\"\n" } },
    /* An empty file keeps its (empty) string. */
    { "", "x\n", "\n", { "vendor: \"\"", "product: \"x\"", "BIOS_version: \"\"" } },
  };

  for (const auto &c : cases)
    {
      // A fresh fixture per row, whose platform reset lets the identification read the files
      // again.
      Fixture f;
      fixture_setup (&f);
      write_dmi (&f, c.vendor, c.product, c.bios);
      for (const char *line : c.lines)
        g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, line);
      kpa_platform_identify ();
      /* Read once per process. */
      kpa_platform_identify ();
      // Fails unless all three lines were logged, in the listed order.
      g_test_assert_expected_messages ();
      fixture_teardown (&f);
    }
}

typedef struct
{
  const char *name;
  const char *vendor;  /* sys_vendor contents */
  const char *product; /* product_name contents */
  gboolean rtc_present;
  gboolean rtc_readable;
  int secure_boot;     /* first byte; -1: no variable */
  int setup_mode;
  int secure_boot_setup; /* -1: none; -2: present but unreadable */
  int pk_size;           /* -1: no variable */
  int ioperm_errno;
  // Extended CMOS byte 0 as fake_inb returns it; only the LEAP W502 rule reads it.
  unsigned char cmos;
  const char *critical; /* NULL: ready */
  // Expected CMOS reads: 1 for LEAP W502 rows that reach the Secure Boot check, 0 elsewhere.
  guint inb_calls;
} CheckCase;

// The rows show each model's rule: an unknown model refuses when SecureBootSetup is 0 or
// unreadable and passes when it is absent or 1, LEAP W502 passes on CMOS 2 and refuses on 3
// whatever SecureBootSetup holds, and HP 250 G10 passes with SecureBootSetup 0. A PK of any size,
// 0 included, refuses, so only an absent PK passes.
static const CheckCase check_cases[] = {
  /* name, vendor, product, rtc, rtc-read, SB, SM, SBS, PK, ioperm, cmos, critical, inb */
  { "unknown model, setting absent", "Acme\n", "Box\n", TRUE, TRUE, 0, 1, -1, -1, 0, 0, NULL, 0 },
  { "unknown model, setting on", "Acme\n", "Box\n", TRUE, TRUE, 0, 1, 1, -1, 0, 0, NULL, 0 },
  { "unknown model, setting off", "Acme\n", "Box\n", TRUE, TRUE, 0, 1, 0, -1, 0, 0, SECURE_BOOT_MESSAGE, 0 },
  { "unknown model, setting unreadable", "Acme\n", "Box\n", TRUE, TRUE, 0, 1, -2, -1, 0, 0, SECURE_BOOT_MESSAGE, 0 },
  { "no RTC", "Acme\n", "Box\n", FALSE, TRUE, 0, 1, -1, -1, 0, 0, "Failed due to real time clock access failure", 0 },
  { "RTC read fails", "Acme\n", "Box\n", TRUE, FALSE, 0, 1, -1, -1, 0, 0, "Failed due to real time clock failure", 0 },
  { "Secure Boot on", "Acme\n", "Box\n", TRUE, TRUE, 1, 1, -1, -1, 0, 0, SECURE_BOOT_MESSAGE, 0 },
  { "Setup Mode off", "Acme\n", "Box\n", TRUE, TRUE, 0, 0, -1, -1, 0, 0, SECURE_BOOT_MESSAGE, 0 },
  { "Secure Boot variables missing", "Acme\n", "Box\n", TRUE, TRUE, -1, -1, -1, -1, 0, 0, SECURE_BOOT_MESSAGE, 0 },
  { "platform key present", "Acme\n", "Box\n", TRUE, TRUE, 0, 1, -1, 1000, 0, 0, "Failed because a secure boot platform key is already set", 0 },
  { "platform key empty", "Acme\n", "Box\n", TRUE, TRUE, 0, 1, -1, 0, 0, 0, "Failed because a secure boot platform key is already set", 0 },
  /* The LEAP W502 reads extended CMOS byte 0 and never SecureBootSetup. */
  { "LEAP W502, CMOS 2", "JP-IK\n", "LEAP W502\n", TRUE, TRUE, 0, 1, 0, -1, 0, 2, NULL, 1 },
  { "LEAP W502, CMOS 3", "JP-IK\n", "LEAP W502\n", TRUE, TRUE, 0, 1, 1, -1, 0, 3, SECURE_BOOT_MESSAGE, 1 },
  /* Without a line end the vendor loses its last letter: no row matches. */
  { "LEAP W502 vendor without line end", "JP-IK", "LEAP W502\n", TRUE, TRUE, 0, 1, 0, -1, 0, 2, SECURE_BOOT_MESSAGE, 0 },
  /* The HP 250 G10 reads neither SecureBootSetup nor CMOS. */
  { "HP 250 G10", "Hewlett-Packard\n", "HP 250 15.6 inch G10 Notebook PC\n", TRUE, TRUE, 0, 1, 0, -1, 0, 0, NULL, 0 },
  { "HP 250 G10, platform key", "Hewlett-Packard\n", "HP 250 15.6 inch G10 Notebook PC\n", TRUE, TRUE, 0, 1, 0, 16, 0, 0,
    "Failed because a secure boot platform key is already set", 0 },
  /* An unreadable vendor matches no row: the SecureBootSetup rule applies. */
  { "vendor unreadable", NULL, "LEAP W502\n", TRUE, TRUE, 0, 1, 0, -1, 0, 2, SECURE_BOOT_MESSAGE, 0 },
};

/* What the checks told their observer, in order. */
struct Told
{
  KpaPlatformCheck check;
  gboolean passed;
  std::string message;
};

// Observer handed to kpa_platform_checks_run; a null message is stored as an empty string, so
// passing checks compare equal to "".
static void
record_outcome (KpaPlatformCheck check, gboolean passed, const char *message, gpointer user_data)
{
  auto *told = static_cast<std::vector<Told> *> (user_data);
  told->push_back ({ check, passed, message != NULL ? message : "" });
}

static void
run_check_case (const CheckCase *c)
{
  Fixture f;
  fixture_setup (&f);

  // The BIOS version is the same for every row; only vendor and product select the rule.
  write_dmi (&f, c->vendor, c->product, "1.0\n");
  hw.rtc_present = c->rtc_present;
  hw.rtc_readable = c->rtc_readable;
  hw.ioperm_errno = c->ioperm_errno;
  hw.cmos_byte0 = c->cmos;
  // 0xff makes a read without first selecting index 0 return 0xff instead of the row's CMOS value.
  hw.cmos_index = 0xff;

  write_efivar_byte (&f, "SecureBoot-" GLOBAL_GUID, c->secure_boot);
  write_efivar_byte (&f, "SetupMode-" GLOBAL_GUID, c->setup_mode);
  if (c->secure_boot_setup == -2)
    {
      /* A directory in the variable's place cannot be read as one. */
      g_autofree char *path = g_build_filename (f.efivars_dir, "SecureBootSetup-" SETUP_GUID, NULL);
      g_assert_cmpint (g_mkdir (path, 0700), ==, 0);
    }
  else
    write_efivar_byte (&f, "SecureBootSetup-" SETUP_GUID, c->secure_boot_setup);
  // pk_size + 1 keeps the buffer non-empty at size 0; only pk_size bytes follow the attribute
  // word.
  if (c->pk_size >= 0)
    {
      g_autofree guint8 *pk = (guint8 *) g_malloc0 (c->pk_size + 1);
      write_efivar (&f, "PK-" GLOBAL_GUID, pk, c->pk_size);
    }
  efi_start (&f);

  /* Identification messages come first and are not what is tested here. */
  kpa_platform_identify ();

  // Criticals are fatal under g_test_init, so a row that is ready must log none and a failing row
  // must log exactly this one.
  if (c->critical != NULL)
    g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, c->critical);
  std::vector<Told> told;
  gboolean ready = kpa_platform_checks_run (record_outcome, &told);
  g_test_assert_expected_messages ();

  // Ready exactly when the row expects no critical line.
  g_assert_cmpint (ready, ==, c->critical == NULL);
  /* Each check that ran, in order: passes, then the failure with its
   * critical line, and nothing after it. */
  if (ready)
    g_assert_cmpuint (told.size (), ==, KPA_PLATFORM_N_CHECKS);
  // A failing run still reports the check that failed, so at least one outcome is present.
  g_assert_cmpuint (told.size (), >=, 1);
  for (gsize i = 0; i < told.size (); i++)
    {
      gboolean last = i + 1 == told.size ();
      // Outcomes arrive in enum order from 0, so the i-th must be check i; the checks stop at the
      // first failure.
      g_assert_cmpint (told[i].check, ==, (KpaPlatformCheck) i);
      g_assert_cmpint (told[i].passed, ==, ready || !last);
      // A failed check's message equals the critical line; passed checks carry none.
      g_assert_cmpstr (told[i].message.c_str (), ==, told[i].passed ? "" : c->critical);
    }
  // The read count confirms which rule ran: a LEAP row with a vendor that matches no rule, or any
  // non-LEAP row, reads nothing.
  g_assert_cmpuint (hw.inb_calls, ==, c->inb_calls);
  /* Every CMOS access is followed by a pause on port 0x80. */
  g_assert_cmpuint (hw.pause_writes, ==, 2 * c->inb_calls);

  // Removed here because teardown only unlinks plain files and cannot remove this directory.
  if (c->secure_boot_setup == -2)
    {
      g_autofree char *path = g_build_filename (f.efivars_dir, "SecureBootSetup-" SETUP_GUID, NULL);
      g_rmdir (path);
    }
  fixture_teardown (&f);
}

static void
test_checks (gconstpointer data)
{
  run_check_case ((const CheckCase *) data);
}

static void
test_leap_ioperm_refused (void)
{
  Fixture f;
  fixture_setup (&f);
  write_dmi (&f, "JP-IK\n", "LEAP W502\n", "1.0\n");
  hw.ioperm_errno = EPERM;
  write_efivar_byte (&f, "SecureBoot-" GLOBAL_GUID, 0);
  write_efivar_byte (&f, "SetupMode-" GLOBAL_GUID, 1);
  efi_start (&f);
  kpa_platform_identify ();

  // Built with g_strerror, so the expected text matches the C library's wording for EPERM.
  g_autofree char *ioperm_line = g_strdup_printf ("Cannot access extend CMOS with errno: %s", g_strerror (EPERM));
  g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, ioperm_line);
  g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, SECURE_BOOT_MESSAGE);
  // A null observer: the checks must run without one and still log both criticals.
  g_assert_false (kpa_platform_checks_run (NULL, NULL));
  g_test_assert_expected_messages ();
  // The refused ioperm stops the rule before any CMOS read.
  g_assert_cmpuint (hw.inb_calls, ==, 0);
  fixture_teardown (&f);
}

/* With the in-memory key store Secure Boot reads as on. */
static void
test_fake_keystore_not_ready (void)
{
  Fixture f;
  fixture_setup (&f);
  write_dmi (&f, "Acme\n", "Box\n", "1.0\n");
  kivpayg_efi_private_reset ();
  // The in-memory store is initialised without binding the fixture's efivars tree, and no
  // variables are written for it.
  g_assert_true (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, NULL));
  kpa_platform_identify ();

  g_test_expect_message (KIV_PAYG_ANGAZA_PROVISION_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, SECURE_BOOT_MESSAGE);
  g_assert_false (kpa_platform_checks_run (NULL, NULL));
  g_test_assert_expected_messages ();
  fixture_teardown (&f);
}

/* The real program: the identification is logged in every run, and without
 * --skip-sanity-check a platform that is not ready ends with status 2 before
 * the options are validated.  /dev is replaced by an empty tmpfs in a private
 * mount namespace, so that no real RTC is ever opened. */
static void
test_program (void)
{
  const char *program = g_getenv ("KPA_TEST_PROVISION_PROGRAM");
  if (program == NULL)
    {
      g_test_skip ("KPA_TEST_PROVISION_PROGRAM is not set");
      return;
    }
  // Mounting over /dev needs root and unshare, so the test is skipped without them.
  g_autofree char *unshare = g_find_program_in_path ("unshare");
  if (unshare == NULL || getuid () != 0)
    {
      g_test_skip ("needs root and unshare(1) for a private mount namespace");
      return;
    }

  const struct
  {
    const char *args;
    int status;
    const char *stderr_has[2];
  } cases[] = {
    /* The RTC check fails first, whatever the options. */
    { "--simulate wrong", 2, { "vendor: \"", "Failed due to real time clock access failure" } },
    { "--skip-sanity-check --simulate wrong", 1, { "vendor: \"", "Incorrect magic phrase" } },
  };

  for (const auto &c : cases)
    {
      // The tmpfs is mounted only inside the new namespace; sh receives the program as $0 and the
      // options as $@, and exec lets the program replace the shell, so the exit status checked is
      // the program's.
      g_autofree char *command = g_strdup_printf (
        "unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /dev && exec \"$0\" \"$@\"' %s %s",
        program, c.args);
      g_auto(GStrv) argv = NULL;
      // c.args is inserted unquoted, so its options split on spaces into separate arguments.
      g_assert_true (g_shell_parse_argv (command, NULL, &argv, NULL));
      g_autofree char *err = NULL;
      int wait_status = 0;
      g_autoptr(GError) error = NULL;
      // FAKE_EFI_KEYSTORE is set and KPN_NVM_BACKEND_FILE_PATH unset, so no setting from the
      // caller's environment changes the outcome.
      g_auto(GStrv) envp = g_environ_setenv (g_get_environ (), "FAKE_EFI_KEYSTORE", "1", TRUE);
      envp = g_environ_unsetenv (envp, "KPN_NVM_BACKEND_FILE_PATH");
      // Standard output is not captured; only standard error is kept for the checks below.
      g_spawn_sync (NULL, argv, envp, G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, &err, &wait_status, &error);
      g_assert_no_error (error);
      g_assert_true (WIFEXITED (wait_status));
      g_assert_cmpint (WEXITSTATUS (wait_status), ==, c.status);
      for (const char *want : c.stderr_has)
        if (strstr (err, want) == NULL)
          g_error ("'%s': standard error lacks '%s':\n%s", c.args, want, err);
    }
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/platform/identification", test_identification_logged);
  for (const CheckCase &c : check_cases)
    {
      // Each row becomes a test of its own; spaces, commas and slashes after the prefix turn into
      // dashes, so "LEAP W502, CMOS 2" becomes /platform/checks/LEAP-W502--CMOS-2.
      g_autofree char *path = g_strdup_printf ("/platform/checks/%s", c.name);
      g_strdelimit (path + strlen ("/platform/checks/"), " ,/", '-');
      // &c points into the static table, so the data outlives the registration.
      g_test_add_data_func (path, &c, test_checks);
    }
  g_test_add_func ("/platform/checks/LEAP-W502-ioperm-refused", test_leap_ioperm_refused);
  g_test_add_func ("/platform/checks/fake-keystore", test_fake_keystore_not_ready);
  g_test_add_func ("/platform/program", test_program);

  return g_test_run ();
}
