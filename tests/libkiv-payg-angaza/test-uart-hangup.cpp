/* What a real USB serial adapter does when it is unplugged, seen on the test
 * machine with ftdi_sio: the driver hangs the tty up, and a read on the open
 * line then returns 0 bytes (end of file), not an error.  (Closing the
 * master of a pseudo-terminal, the stand-in elsewhere, gives EIO instead.)
 * The transport must end with its short-read error, "only read 0". */
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gio/gio.h>

#include "pty.h"
#include "uart.h"

static void
closed_cb (KpaUart *, GError *error, gpointer data)
{
  auto **slot = static_cast<GError **> (data);
  *slot = error != NULL ? g_error_copy (error) : g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "no error");
}

static void
test_hangup_reads_end_of_file (void)
{
  if (g_test_subprocess ())
    {
      /* A session of its own, so that the hang-up signals no one else. */
      g_assert_cmpint (setsid (), >, 0);
      kpt::Pty pty;
      const char *slave = pty.slave.c_str ();

      g_autoptr(GError) error = NULL;
      g_autoptr(KpaUart) uart = kpa_uart_new (slave, NULL, &error);
      g_assert_no_error (error);
      GError *closed = NULL;
      g_signal_connect (uart, "closed", G_CALLBACK (closed_cb), &closed);

      /* The pending read is in place; then the tty is hung up, as the
       * driver does on disconnect. */
      g_main_context_iteration (NULL, FALSE);
      int fd = open (slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
      g_assert_cmpint (fd, >=, 0);
      g_assert_cmpint (ioctl (fd, TIOCVHANGUP), ==, 0);
      close (fd);

      gint64 deadline = g_get_monotonic_time () + 5 * G_USEC_PER_SEC;
      while (closed == NULL && g_get_monotonic_time () < deadline)
        g_main_context_iteration (NULL, FALSE), g_usleep (1000);
      g_assert_nonnull (closed);
      g_assert_error (closed, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT);
      g_assert_cmpstr (closed->message, ==, "Tried to read 36 bytes from TTY; only read 0");
      g_error_free (closed);
      g_signal_handlers_disconnect_by_data (uart, &closed);
      pty.hang_up ();
      return;
    }

  /* Hanging up a tty needs CAP_SYS_ADMIN: try it on a line of our own. */
  gboolean allowed;
  {
    kpt::Pty pty;
    int fd = open (pty.slave.c_str (), O_RDWR | O_NOCTTY | O_CLOEXEC);
    g_assert_cmpint (fd, >=, 0);
    allowed = ioctl (fd, TIOCVHANGUP) == 0;
    close (fd);
  }
  if (!allowed)
    {
      g_test_skip ("hanging up a tty needs CAP_SYS_ADMIN");
      return;
    }

  g_test_trap_subprocess (NULL, 20 * G_USEC_PER_SEC, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/uart/read/unplugged-adapter", test_hangup_reads_end_of_file);
  return g_test_run ();
}
