/*
 * Plays the station's end of a pseudo-terminal. The constructor opens and unlocks a master and
 * keeps the slave's name for the program to open. send and send_some write to the master, receive
 * and read_pending read from it, and hang_up closes it. The master is non-blocking, so every read
 * and write loop retries on EINTR and treats EAGAIN as "not now", waiting with poll against a
 * deadline of ANSWER_TIMEOUT_US instead of blocking.
 */
#include <config.h>

#include "pty.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib/gstdio.h>

namespace kpt {

// O_NOCTTY keeps the pair from becoming the test's controlling terminal. grantpt and unlockpt must
// both succeed before anyone can open the slave. A failure at any step fails the test.
Pty::Pty ()
{
  master = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
  g_assert_cmpint (master, >=, 0);
  g_assert_cmpint (grantpt (master), ==, 0);
  g_assert_cmpint (unlockpt (master), ==, 0);
  char name[128];
  g_assert_cmpint (ptsname_r (master, name, sizeof name), ==, 0);
  slave = name;
  g_assert_true (g_unix_set_fd_nonblocking (master, TRUE, NULL));
}

Pty::~Pty ()
{
  hang_up ();
}

// Setting master to -1 after closing makes a second call, and the destructor's call, do nothing.
void
Pty::hang_up (void)
{
  if (master >= 0)
    g_close (master, NULL);
  master = -1;
}

// Returns early with a partial count once the line is full (EAGAIN). A write that returns zero or
// any other error fails the test.
gsize
Pty::send_some (const guint8 *data, gsize len)
{
  gsize done = 0;
  while (done < len)
    {
      ssize_t n = ::write (master, data + done, len - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno == EAGAIN)
        break;
      g_assert_cmpint (n, >, 0);
      done += (gsize) n;
    }
  return done;
}

void
Pty::send (const guint8 *data, gsize len)
{
  // The deadline covers the whole message and is not renewed when some bytes get through. Between
  // attempts it waits at most 10 ms for room.
  gint64 deadline = g_get_monotonic_time () + ANSWER_TIMEOUT_US;
  while (len > 0)
    {
      gsize n = send_some (data, len);
      data += n;
      len -= n;
      if (len > 0)
        {
          if (g_get_monotonic_time () > deadline)
            g_error ("the program does not take what the station sends");
          struct pollfd pfd = { master, POLLOUT, 0 };
          poll (&pfd, 1, 10);
        }
    }
}

// Each read asks only for the bytes still missing from one message, so bytes of a following
// message stay in the line. The poll timeout is rounded up by one millisecond so it is never zero
// while time is left.
Message
Pty::receive (void)
{
  Message m;
  gsize have = 0;
  gint64 deadline = g_get_monotonic_time () + ANSWER_TIMEOUT_US;

  while (have < m.size ())
    {
      gint64 left = deadline - g_get_monotonic_time ();
      if (left <= 0)
        g_error ("no message from the program after %zu bytes", (size_t) have);
      struct pollfd pfd = { master, POLLIN, 0 };
      if (poll (&pfd, 1, (int) (left / 1000) + 1) <= 0)
        continue;
      ssize_t n = ::read (master, m.data () + have, m.size () - have);
      if (n < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (n <= 0)
        g_error ("line ended while reading: %s", n < 0 ? g_strerror (errno) : "end of file");
      have += (gsize) n;
    }
  return m;
}

// Stops at the first EAGAIN, end of file or error and returns what it has, which may be empty.
std::vector<guint8>
Pty::read_pending (void)
{
  std::vector<guint8> out;
  guint8 buf[512];
  for (;;)
    {
      ssize_t n = ::read (master, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return out;
      out.insert (out.end (), buf, buf + n);
    }
}

gsize
Pty::drain (void)
{
  return read_pending ().size ();
}

} // namespace kpt
