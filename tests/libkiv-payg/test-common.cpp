/*
 * Checks the library's shared helpers, each test standing alone. It covers building a GError from
 * errno, the function name that the guard macro reports, closing a descriptor while keeping errno,
 * the path lookup table with its test overrides, and the replaceable RTC operation table. The path
 * and RTC tests change process-wide state and restore it before returning, so later tests see the
 * built-in paths and operations. The bad-descriptor test runs in a subprocess because it must
 * fail.
 */
#include <cerrno>
#include <fcntl.h>

#include <glib.h>

#include "error.h"
#include "guard.h"
#include "paths-private.h"
#include "rtc-private.h"

// Uses the guard macro in an ordinary function, so the critical must name that function and is
// logged under this file's G_LOG_DOMAIN.
static gboolean
guarded_plain_name (gpointer self)
{
  KPG_RETURN_VAL_IF_FAIL (self != NULL, FALSE);
  return TRUE;
}

static void
test_guard_names_plain_function (void)
{
  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "guarded_plain_name: assertion 'self != NULL' failed");
  g_assert_false (guarded_plain_name (NULL));
  g_test_assert_expected_messages ();
  g_assert_true (guarded_plain_name (GINT_TO_POINTER (1)));
}

static void
test_errno_form (void)
{
  g_autoptr(GError) error = NULL;

  // A failed open leaves errno at ENOENT, which kpg_error_set_errno then reads.
  int fd = open ("/nonexistent/kiv-payg-test", O_RDONLY);
  g_assert_cmpint (fd, ==, -1);
  g_assert_cmpint (errno, ==, ENOENT);

  // Returns FALSE and maps errno to a G_IO_ERROR code. The message is the formatted text, then ':
  // ' and the strerror text, and errno is left as it was found.
  g_assert_false (kpg_error_set_errno (&error, "Failed to open %s", "x"));
  g_assert_cmpint (errno, ==, ENOENT);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
  g_autofree char *want = g_strdup_printf ("Failed to open x: %s", g_strerror (ENOENT));
  g_assert_cmpstr (error->message, ==, want);

  /* A NULL location drops the error but still keeps errno. */
  errno = EACCES;
  g_assert_false (kpg_error_set_errno (NULL, "ignored"));
  g_assert_cmpint (errno, ==, EACCES);

  g_clear_error (&error);
  errno = 0;
  // The _value form takes the errno as an argument: ENOSPC maps to G_IO_ERROR_NO_SPACE, and the
  // global errno stays at 0.
  kpg_error_set_errno_value (&error, ENOSPC, "Failed to write to %s", "y");
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
  g_assert_cmpint (errno, ==, 0);
}

static void
test_close_bad_descriptor_asserts (void)
{
  if (g_test_subprocess ())
    {
      // Closing a descriptor number that is not open must fail an assertion. The child aborts, and
      // the parent looks for the function's name in its stderr.
      kpg_close_keep_errno (987654);
      return;
    }
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_failed ();
  g_test_trap_assert_stderr ("*kpg_close_keep_errno*");
}

/* The real places, each one once: a kind added to the table must be added
 * here too. */
static const struct
{
  KpgPathKind kind;
  const char *path;
} real_paths[] = {
  { KPG_PATH_KIND_EFIVARS, "/sys/firmware/efi/efivars" },
  { KPG_PATH_KIND_DMI_ID, "/sys/class/dmi/id" },
  { KPG_PATH_KIND_RTC, "/dev/rtc" },
  { KPG_PATH_KIND_SYS_BLOCK, "/sys/block" },
  { KPG_PATH_KIND_INITRD_RELEASE, "/etc/initrd-release" },
  { KPG_PATH_KIND_BIOS_CAPSULE, "/boot/BIOS.cap" },
  { KPG_PATH_KIND_ENROLLMENT_SCRIPT, "/usr/bin/kiv-payg-keygen.sh" },
  { KPG_PATH_KIND_DEV, "/dev" },
  { KPG_PATH_KIND_MACHINE_ID, "/etc/machine-id" },
  { KPG_PATH_KIND_BOOT_ID, "/proc/sys/kernel/random/boot_id" },
  { KPG_PATH_KIND_RUN_LOCK, "/run/kiv-payg-angaza-provision.lock" },
};

static void
test_paths_real (void)
{
  // The table needs one row per kind, in enum order, so that row i holds kind i. A new kind
  // without a row fails here.
  g_assert_cmpuint (G_N_ELEMENTS (real_paths), ==, KPG_PATH_KIND_LAST);
  for (guint i = 0; i < G_N_ELEMENTS (real_paths); i++)
    {
      g_assert_cmpint (real_paths[i].kind, ==, i);
      g_assert_cmpstr (kpg_path_get (real_paths[i].kind), ==, real_paths[i].path);
      g_assert_cmpstr (kpg_path_get_default (real_paths[i].kind), ==, real_paths[i].path);
    }
}

static void
test_paths_redirect (void)
{
  /* The path is copied: the caller's string may go at once. */
  g_autofree char *rtc = g_strdup ("/tmp/kiv-payg-test/rtc");
  // Overrides two kinds. The RTC string is freed at once to show that the setter keeps its own
  // copy.
  kpg_path_set_for_testing (KPG_PATH_KIND_RTC, rtc);
  g_clear_pointer (&rtc, g_free);
  kpg_path_set_for_testing (KPG_PATH_KIND_DEV, "/tmp/kiv-payg-test/dev");

  for (const auto &row : real_paths)
    {
      const char *want = row.path;
      if (row.kind == KPG_PATH_KIND_RTC)
        want = "/tmp/kiv-payg-test/rtc";
      else if (row.kind == KPG_PATH_KIND_DEV)
        want = "/tmp/kiv-payg-test/dev";
      g_assert_cmpstr (kpg_path_get (row.kind), ==, want);
      // kpg_path_get_default ignores overrides and always gives the built-in path.
      g_assert_cmpstr (kpg_path_get_default (row.kind), ==, row.path);
    }

  /* NULL puts one back; a reset puts back all. */
  kpg_path_set_for_testing (KPG_PATH_KIND_RTC, NULL);
  g_assert_cmpstr (kpg_path_get (KPG_PATH_KIND_RTC), ==, "/dev/rtc");
  g_assert_cmpstr (kpg_path_get (KPG_PATH_KIND_DEV), ==, "/tmp/kiv-payg-test/dev");
  kpg_path_reset_for_testing ();
  for (const auto &row : real_paths)
    g_assert_cmpstr (kpg_path_get (row.kind), ==, row.path);
}

static void
test_paths_unknown_kind (void)
{
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpg_path_get: assertion 'kind >= 0 && kind < KPG_PATH_KIND_LAST' failed");
  // KPG_PATH_KIND_LAST is one past the last kind: the getter logs a critical and returns NULL, and
  // the setter logs a critical and changes nothing.
  g_assert_null (kpg_path_get (KPG_PATH_KIND_LAST));
  g_test_assert_expected_messages ();
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpg_path_set_for_testing: assertion 'kind >= 0 && kind < KPG_PATH_KIND_LAST' failed");
  kpg_path_set_for_testing (KPG_PATH_KIND_LAST, "/tmp/x");
  g_test_assert_expected_messages ();
}

// An open operation that always fails with ENODEV, so a test can tell that the replaced table is
// in use.
static int
fake_rtc_open (const char *, int)
{
  errno = ENODEV;
  return -1;
}

static void
test_rtc_ops_replaced (void)
{
  const KpgRtcOps *real = kpg_rtc_get_ops ();
  g_assert_nonnull (real->open);
  g_assert_nonnull (real->read_time);
  g_assert_nonnull (real->set_time);
  g_assert_nonnull (real->now);

  // Only open is filled in; the other three operations are NULL and are not called here.
  static const KpgRtcOps fake = { fake_rtc_open, NULL, NULL, NULL };
  kpg_rtc_set_ops_for_testing (&fake);
  g_assert_true (kpg_rtc_get_ops () == &fake);
  g_assert_cmpint (kpg_rtc_get_ops ()->open ("/dev/rtc", O_RDONLY), ==, -1);
  g_assert_cmpint (errno, ==, ENODEV);

  // Passing NULL restores the built-in table, recognised by pointer equality with the one read
  // earlier.
  kpg_rtc_set_ops_for_testing (NULL);
  g_assert_true (kpg_rtc_get_ops () == real);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/common/guard/plain-function-name", test_guard_names_plain_function);
  g_test_add_func ("/common/error/errno-form", test_errno_form);
  g_test_add_func ("/common/close/bad-descriptor", test_close_bad_descriptor_asserts);
  g_test_add_func ("/common/paths/real", test_paths_real);
  g_test_add_func ("/common/paths/redirect", test_paths_redirect);
  g_test_add_func ("/common/paths/unknown-kind", test_paths_unknown_kind);
  g_test_add_func ("/common/rtc/ops-replaced", test_rtc_ops_replaced);
  return g_test_run ();
}
