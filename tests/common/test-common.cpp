/*
 * Tests shared helpers through GLib's test harness. It covers a guard macro that logs a critical
 * naming the enclosing function and returns a fallback value, and GError helpers that build I/O
 * errors from an errno while leaving errno as it was. It also covers a close wrapper that must
 * abort on a descriptor that is not open.
 */
#include <cerrno>
#include <fcntl.h>

#include <glib.h>

#include "error.h"
#include "guard.h"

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

  int fd = open ("/nonexistent/kiv-payg-test", O_RDONLY);
  g_assert_cmpint (fd, ==, -1);
  g_assert_cmpint (errno, ==, ENOENT);

  // ENOENT maps to G_IO_ERROR_NOT_FOUND, and the message is the formatted text followed by a colon
  // and the errno's description; the helper returns FALSE.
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
  // The explicit-value form uses the code it is given rather than errno, and errno stays 0.
  kpg_error_set_errno_value (&error, ENOSPC, "Failed to write to %s", "y");
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
  g_assert_cmpint (errno, ==, 0);
}

static void
test_close_bad_descriptor_asserts (void)
{
  if (g_test_subprocess ())
    {
      kpg_close_keep_errno (987654);
      return;
    }
  // The abort happens in a child process so this test program survives; the child's standard error
  // must name the function.
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_failed ();
  g_test_trap_assert_stderr ("*kpg_close_keep_errno*");
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/common/guard/plain-function-name", test_guard_names_plain_function);
  g_test_add_func ("/common/error/errno-form", test_errno_form);
  g_test_add_func ("/common/close/bad-descriptor", test_close_bad_descriptor_asserts);
  return g_test_run ();
}
