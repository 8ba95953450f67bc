/*
 * Runs a fake journal for the program under test: a datagram socket in a fresh temporary
 * directory, which a forked child's set-up binds over /run/systemd/journal inside a private mount
 * namespace. A reader thread polls the socket, parses each datagram of the native protocol into a
 * JournalEntry and appends it, with a time stamp, to received under lock. take() swaps that vector
 * out once the socket has gone quiet. A stop pipe wakes the thread so stop_reader can join it;
 * restart and the destructor both stop the reader before closing the socket.
 */
#include <config.h>

#include "journal-stand-in.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>

namespace kpt {

bool
JournalEntry::has (const char *key) const
{
  // count on the map is 0 or 1, since parse_entry refuses a key seen twice.
  return fields.count (key) != 0;
}

const std::string &
JournalEntry::get (const char *key) const
{
  auto it = fields.find (key);
  // A missing key ends the test with every field of the entry printed, so a caller that can do
  // without the field checks has() first, as journal_find does.
  if (it == fields.end ())
    g_error ("journal entry without %s:\n%s", key, text ().c_str ());
  return it->second;
}

std::string
JournalEntry::text (void) const
{
  // Fields come out in the map's key order, not the order they arrived; e.g. PRIORITY=6 then
  // MESSAGE=hi gives "MESSAGE=hi\nPRIORITY=6\n".
  std::string out;
  for (const auto &[key, value] : fields)
    out += key + "=" + value + "\n";
  return out;
}

namespace {

/* The native protocol: "KEY=value\n", or "KEY\n", a 64-bit little-endian
 * length, the value and "\n".  A malformed datagram fails the test. */
JournalEntry
parse_entry (const guint8 *data, gsize len)
{
  JournalEntry entry;
  gsize i = 0;
  // Each pass consumes one field and leaves i at the byte after its closing newline; e.g.
  // "A=1\nB=2\n" takes i from 0 to 4 to 8 and stops at len 8.
  while (i < len)
    {
      const guint8 *nl = static_cast<const guint8 *> (memchr (data + i, '\n', len - i));
      // Every field, binary ones included, starts with a line that ends in a newline; trailing
      // bytes without one fail here.
      g_assert_nonnull (nl);
      std::string line (reinterpret_cast<const char *> (data + i), (gsize) (nl - (data + i)));
      gsize eq = line.find ('=');
      std::string key, value;
      // An '=' anywhere in the line makes it a text field, split at the first '='.
      if (eq != std::string::npos)
        {
          key = line.substr (0, eq);
          value = line.substr (eq + 1);
          i = (gsize) (nl - data) + 1;
        }
      else
        {
          key = line;
          gsize at = (gsize) (nl - data) + 1;
          // Binary form: after "KEY\n" come 8 length bytes, the value and a newline; e.g. length 3
          // with value "a\nb" spans 4+8+3+1 bytes, so values may hold newlines. Each bound is
          // asserted before the bytes are read.
          g_assert_cmpuint (at + 8, <=, len);
          guint64 size = 0;
          memcpy (&size, data + at, sizeof size);
          size = GUINT64_FROM_LE (size);
          g_assert_cmpuint (at + 8 + size + 1, <=, len);
          value.assign (reinterpret_cast<const char *> (data + at + 8), size);
          g_assert_cmpuint (data[at + 8 + size], ==, '\n');
          i = at + 8 + size + 1;
        }
      // A line "=x" or an empty line gives an empty key, which fails the test.
      g_assert_false (key.empty ());
      if (entry.fields.count (key) != 0)
        g_error ("journal entry with %s twice", key.c_str ());
      entry.fields[key] = value;
    }
  return entry;
}

/* Async-signal-safe: runs between fork and exec. */
void
child_setup (gpointer data)
{
  const auto *self = static_cast<const JournalStandIn *> (data);
  // Private propagation keeps the tmpfs and the bind inside the child's namespace instead of
  // reaching the host's mounts. The directories are made on the fresh tmpfs, and only strings
  // prepared before the fork are used.
  if (unshare (CLONE_NEWNS) != 0 || mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
      || mount ("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir ("/run/systemd", 0755) != 0
      || mkdir (self->journal_mount.c_str (), 0755) != 0
      || mount (self->dir.c_str (), self->journal_mount.c_str (), nullptr, MS_BIND, nullptr) != 0)
    {
      // The message is written raw, without stdio, which may not run between fork and exec; the
      // child then exits with 125.
      static const char text[] = "journal stand-in: mount namespace set-up failed\n";
      if (write (2, text, sizeof text - 1) < 0)
        _exit (125);
      _exit (125);
    }
}

} // namespace

JournalStandIn::JournalStandIn ()
{
  g_autoptr(GError) error = NULL;
  g_autofree char *tmp = g_dir_make_tmp ("kpa-journal-XXXXXX", &error);
  g_assert_no_error (error);
  dir = tmp;
  // Once dir is bound over /run/systemd/journal, this path appears to the program as
  // /run/systemd/journal/socket.
  socket = dir + "/socket";
  // The socket is bound before the reader starts, since the thread polls fd from its first pass.
  bind_socket ();
  start_reader ();
}

void
JournalStandIn::bind_socket (void)
{
  fd = ::socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  g_assert_cmpint (fd, >=, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Strict less-than leaves room for the terminating NUL that strcpy writes.
  g_assert_cmpuint (socket.size (), <, sizeof address.sun_path);
  strcpy (address.sun_path, socket.c_str ());
  g_assert_cmpint (bind (fd, reinterpret_cast<struct sockaddr *> (&address), sizeof address), ==, 0);
  /* As journald's, large enough that a burst never waits for the thread. */
  int size = 8 * 1024 * 1024;
  setsockopt (fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
}

void
JournalStandIn::start_reader (void)
{
  g_assert_cmpint (pipe2 (stop_pipe, O_CLOEXEC), ==, 0);
  reader = std::thread ([this] {
    // Allocated once per thread and reused for every datagram.
    std::vector<guint8> buffer (16 * 1024 * 1024);
    for (;;)
      {
        struct pollfd fds[] = { { fd, POLLIN, 0 }, { stop_pipe[0], POLLIN, 0 } };
        // Blocks without a timeout until a datagram or the stop byte arrives; an interrupted poll
        // retries, any other error fails the test.
        if (poll (fds, 2, -1) < 0)
          {
            g_assert_cmpint (errno, ==, EINTR);
            continue;
          }
        // The stop byte wins even when datagrams are still queued, so those are never read;
        // restart drops them this way.
        if (fds[1].revents != 0)
          return;
        // MSG_DONTWAIT keeps a wake-up with nothing to read from blocking the thread where the
        // stop pipe could no longer reach it; a failed recv goes back to poll.
        ssize_t n = recv (fd, buffer.data (), buffer.size (), MSG_DONTWAIT);
        if (n < 0)
          continue;
        JournalEntry entry = parse_entry (buffer.data (), (gsize) n);
        // The lock pairs with take(), which reads received and last_received together.
        std::lock_guard<std::mutex> hold (lock);
        received.push_back (std::move (entry));
        last_received = g_get_monotonic_time ();
      }
  });
}

void
JournalStandIn::stop_reader (void)
{
  // One byte makes the pipe's read end readable, which ends the thread's loop; the pipe is closed
  // only after join, so the thread never polls a closed descriptor.
  if (write (stop_pipe[1], "x", 1) != 1)
    g_error ("cannot stop the journal's reader");
  reader.join ();
  g_close (stop_pipe[0], NULL);
  g_close (stop_pipe[1], NULL);
}

void
JournalStandIn::restart (void)
{
  // The reader stops before fd closes, so it never polls a closed or reused descriptor.
  stop_reader ();
  g_close (fd, NULL);
  // bind refuses an existing path, so the old socket file must go first.
  g_assert_cmpint (g_remove (socket.c_str ()), ==, 0);
  bind_socket ();
  start_reader ();
}

JournalStandIn::~JournalStandIn ()
{
  // Same order as restart: reader, socket, socket file, then the directory, which is empty by
  // then.
  stop_reader ();
  g_close (fd, NULL);
  g_remove (socket.c_str ());
  g_rmdir (dir.c_str ());
}

std::vector<JournalEntry>
JournalStandIn::take (void)
{
  /* What the program sent before it ended is in the socket already; the
   * thread needs a moment to read it. */
  for (;;)
    {
      int queued = 0;
      // FIONREAD is nonzero while any datagram still waits in the socket.
      g_assert_cmpint (ioctl (fd, FIONREAD, &queued), ==, 0);
      {
        std::lock_guard<std::mutex> hold (lock);
        // Both must hold: nothing queued and no entry for 100 ms. E.g. with the last entry at t,
        // the call returns at the first 20 ms check after t + 100 ms. With nothing ever received,
        // last_received is 0 and only the queue counts.
        if (queued == 0 && g_get_monotonic_time () - last_received > 100 * G_TIME_SPAN_MILLISECOND)
          {
            std::vector<JournalEntry> out;
            // swap leaves received empty, so the next take() returns only newer entries.
            out.swap (received);
            return out;
          }
      }
      g_usleep (20 * 1000);
    }
}

LauncherSetup
JournalStandIn::setup (void)
{
  return [this] (GSubprocessLauncher *launcher) {
    g_subprocess_launcher_set_child_setup (launcher, child_setup, this, nullptr);
  };
}

gboolean
journal_stand_in_possible (char **reason)
{
  if (geteuid () != 0)
    {
      *reason = g_strdup ("mount namespaces need root");
      return FALSE;
    }
  // The probe runs in a throwaway child, so its namespace and its /run tmpfs go away when it
  // exits.
  pid_t pid = fork ();
  if (pid == 0)
    _exit (unshare (CLONE_NEWNS) == 0 && mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                   && mount ("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0
               ? 0
               : 1);
  int status = -1;
  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
  // A child killed by a signal counts as a failure too.
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
      *reason = g_strdup ("no mount namespace with a tmpfs over /run");
      return FALSE;
    }
  return TRUE;
}

std::vector<JournalEntry>
journal_find (const std::vector<JournalEntry> &entries, const char *key, const char *value)
{
  std::vector<JournalEntry> found;
  for (const JournalEntry &e : entries)
    if (e.has (key) && e.get (key) == value)
      found.push_back (e);
  return found;
}

} // namespace kpt
