/*
 * Exercises the file backend of the NVM store. A backend is created for a path whose parent must
 * be a writable directory. Reads give a stream over the whole store file or NOT_PRESENT. Each
 * flush replaces the file through a temporary file, a rename and a sync of the directory. A
 * replacement system-call table, installed with kpg_file_replace_set_syscalls and driven by the
 * shared step counters, makes one chosen step fail or end the process. Cases needing root, a
 * private mount namespace or dropped capabilities run in forked children, so the test process
 * itself keeps its state.
 */
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "file-replace-private.h"
#include "nvm-backend-file.h"
#include "paths-private.h"

/* A directory under the system's temporary directory, removed with its
 * content when the test ends. */
struct TestDir
{
  // Owned by the object, allocated by g_dir_make_tmp and freed in the destructor.
  char *path;

  TestDir () : path (g_dir_make_tmp ("kpn-file-XXXXXX", nullptr)) { g_assert_nonnull (path); }
  // rm -rf removes the files, links, FIFOs, sockets and subdirectories the tests leave behind; a
  // failing command fails the test.
  ~TestDir ()
  {
    g_autofree char *cmd = g_strdup_printf ("rm -rf '%s'", path);
    g_assert_cmpint (system (cmd), ==, 0);
    g_free (path);
  }
  // Newly allocated; callers free it.
  char *child (const char *name) const { return g_build_filename (path, name, nullptr); }
};

static std::array<guint8, 272>
make_image (guint8 fill)
{
  // Byte i is fill + i truncated to a byte, so fill 200 gives 0 at i = 56. Images with different
  // fills differ at every byte, so any mix of old and new content shows.
  std::array<guint8, 272> image;
  for (gsize i = 0; i < image.size (); i++)
    image[i] = static_cast<guint8> (fill + i);
  return image;
}

static KpnNvmBackend *
backend_for_path (const char *path, GError **error)
{
  g_autoptr(GFile) file = g_file_new_for_path (path);
  // No cancellable; on a NULL return the reason is in @error.
  return kpn_nvm_backend_file_new (file, nullptr, error);
}

static void
assert_file_content (const char *path, const std::array<guint8, 272> &want)
{
  g_autofree char *contents = NULL;
  gsize len = 0;
  g_assert_true (g_file_get_contents (path, &contents, &len, NULL));
  // cmpmem compares lengths as well, so a truncated or extended file fails.
  g_assert_cmpmem (contents, len, want.data (), want.size ());
}

/* Names in @dir, sorted and joined with ",". */
static char *
list_dir (const char *dir)
{
  g_autoptr(GDir) d = g_dir_open (dir, 0, NULL);
  g_assert_nonnull (d);
  g_autoptr(GPtrArray) names = g_ptr_array_new_with_free_func (g_free);
  const char *name;
  while ((name = g_dir_read_name (d)) != NULL)
    g_ptr_array_add (names, g_strdup (name));
  // The comparator receives pointers to the array slots, hence the double indirection. Sorting
  // makes the joined text independent of directory order.
  g_ptr_array_sort (names, [] (gconstpointer a, gconstpointer b) {
    return g_strcmp0 (*(const char **) a, *(const char **) b);
  });
  // NULL terminator for g_strjoinv, added after sorting so it stays last.
  g_ptr_array_add (names, NULL);
  return g_strjoinv (",", (char **) names->pdata);
}

static void
test_missing_file_then_flushes (void)
{
  TestDir dir;
  g_autofree char *path = dir.child ("angaza");
  g_autoptr(GError) error = NULL;
  g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
  g_assert_no_error (error);
  g_assert_nonnull (backend);
  // A whole-file store offers no block writes.
  g_assert_false (kpn_nvm_backend_can_write_blocks (backend));

  // A missing file is not an error at creation, only NOT_PRESENT when read.
  g_assert_null (kpn_nvm_backend_do_read (backend, NULL, &error));
  g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
  g_autofree char *want = g_strdup_printf ("No file exists at path %s", path);
  g_assert_cmpstr (error->message, ==, want);
  g_clear_error (&error);

  auto first = make_image (1);
  g_assert_true (kpn_nvm_backend_do_flush (backend, first.data (), first.size (), NULL, &error));
  g_assert_no_error (error);
  GStatBuf st;
  g_assert_cmpint (g_stat (path, &st), ==, 0);
  // A store the flush creates is a regular file of mode 0600, and the second flush keeps that
  // mode.
  g_assert_cmpint (st.st_mode & 07777, ==, 0600);
  g_assert_true (S_ISREG (st.st_mode));
  assert_file_content (path, first);

  auto second = make_image (200);
  g_assert_true (kpn_nvm_backend_do_flush (backend, second.data (), second.size (), NULL, &error));
  g_assert_no_error (error);
  assert_file_content (path, second);
  g_assert_cmpint (g_stat (path, &st), ==, 0);
  g_assert_cmpint (st.st_mode & 07777, ==, 0600);

  /* No temporary file left behind. */
  g_autofree char *names = list_dir (dir.path);
  g_assert_cmpstr (names, ==, "angaza");

  /* And the image reads back from byte 0. */
  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, NULL, &error);
  g_assert_no_error (error);
  // 300 bytes is more than the image, so read_all stops at end of file and n must be exactly 272.
  guint8 buf[300];
  gsize n = 0;
  g_assert_true (g_input_stream_read_all (stream, buf, sizeof buf, &n, NULL, &error));
  g_assert_cmpmem (buf, n, second.data (), second.size ());
}

static void
test_creation_errors (void)
{
  TestDir dir;
  g_autofree char *regular = dir.child ("regular");
  // Fixtures standing where a parent directory is expected: a regular file, a FIFO and a dangling
  // link.
  g_assert_true (g_file_set_contents (regular, "x", 1, NULL));
  g_autofree char *fifo = dir.child ("fifo");
  g_assert_cmpint (mkfifo (fifo, 0600), ==, 0);
  g_autofree char *dangling = dir.child ("dangling");
  g_assert_cmpint (symlink ("missing", dangling), ==, 0);

  // The first case fails on the missing parent itself, reported as not found; for the others the
  // message names the parent's file type.
  struct
  {
    const char *path; /* relative to the test directory, or absolute */
    GQuark domain;
    int code;
    const char *message; /* %s: the test directory */
  } cases[] = {
    { "missing/angaza", G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
      "Error when getting information for file “%s/missing”: No such file or directory" },
    { "regular/angaza", G_IO_ERROR, G_IO_ERROR_NOT_DIRECTORY, "'%s/regular' is not a directory (G_FILE_TYPE_REGULAR)" },
    { "fifo/angaza", G_IO_ERROR, G_IO_ERROR_NOT_DIRECTORY, "'%s/fifo' is not a directory (G_FILE_TYPE_SPECIAL)" },
    /* Links are followed; one that leads nowhere is the link itself. */
    { "dangling/angaza", G_IO_ERROR, G_IO_ERROR_NOT_DIRECTORY,
      "'%s/dangling' is not a directory (G_FILE_TYPE_SYMBOLIC_LINK)" },
    { "/", G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE, "/ has no parent directory" },
  };

  for (const auto &c : cases)
    {
      // "/" is used as is; the other paths are placed under the test directory.
      g_autofree char *path = g_path_is_absolute (c.path) ? g_strdup (c.path) : dir.child (c.path);
      g_autoptr(GError) error = NULL;
      g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
      g_assert_null (backend);
      g_assert_error (error, c.domain, c.code);
      // Every case here has a message; a NULL one would check only the domain and code.
      if (c.message != NULL)
        {
          g_autofree char *want = g_strdup_printf (c.message, dir.path);
          g_assert_cmpstr (error->message, ==, want);
        }
    }
}

/* A parent directory reached through a link is a directory. */
static void
test_linked_directory (void)
{
  TestDir dir;
  g_autofree char *real = dir.child ("real");
  g_assert_cmpint (g_mkdir (real, 0700), ==, 0);
  g_autofree char *link = dir.child ("link");
  g_assert_cmpint (symlink ("real", link), ==, 0);
  // The parent is a link to a directory; creation follows it and accepts the path.
  g_autofree char *path = dir.child ("link/angaza");

  g_autoptr(GError) error = NULL;
  g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
  g_assert_no_error (error);
  g_assert_nonnull (backend);
}

/* What a store path may lead to.  Nothing yet, a regular file, or a link
 * leading to either is a store; a directory, a FIFO, a socket or a device,
 * also behind a link, is refused, by the creation and by a read that finds
 * it there later, and never opened: each FIFO is held open for writing by
 * the test, so that an open that should not happen returns a stream
 * instead of blocking. */
static void
test_not_regular (void)
{
  enum Kind
  {
    MISSING,
    REGULAR,
    DANGLING,
    DIRECTORY,
    FIFO,
    SOCKET,
    LINK_TO_FIFO,
    LINK_TO_NULL,
  };
  const struct
  {
    const char *what;
    Kind kind;
    gboolean store; /* accepted as a store path */
  } cases[] = {
    { "nothing yet", MISSING, TRUE },
    { "a regular file", REGULAR, TRUE },
    { "a link to nothing yet", DANGLING, TRUE },
    { "a directory", DIRECTORY, FALSE },
    { "a FIFO", FIFO, FALSE },
    { "a socket", SOCKET, FALSE },
    { "a link to a FIFO", LINK_TO_FIFO, FALSE },
    { "a link to /dev/null", LINK_TO_NULL, FALSE },
  };

  for (const auto &c : cases)
    {
      g_test_message ("%s", c.what);
      TestDir dir;
      g_autofree char *path = dir.child ("angaza");
      g_autofree char *fifo = dir.child ("fifo");
      // -1 means nothing is open; each descriptor is closed at the end of its case only when set.
      int fifo_fd = -1;
      int socket_fd = -1;
      /* A backend made while nothing was there, for the read. */
      g_autoptr(GError) error = NULL;
      // Made before the path is filled in, so its read checks what stands there at read time, not
      // at creation.
      g_autoptr(KpnNvmBackend) earlier = backend_for_path (path, &error);
      g_assert_no_error (error);

      auto image = make_image (5);
      switch (c.kind)
        {
        case MISSING:
          break;
        case REGULAR:
          g_assert_true (g_file_set_contents (path, (const char *) image.data (), image.size (), NULL));
          break;
        case DANGLING:
          // A link to a missing name is treated like a missing store.
          g_assert_cmpint (symlink ("elsewhere", path), ==, 0);
          break;
        case DIRECTORY:
          g_assert_cmpint (g_mkdir (path, 0700), ==, 0);
          break;
        case FIFO:
        case LINK_TO_FIFO:
          g_assert_cmpint (mkfifo (c.kind == FIFO ? path : fifo, 0600), ==, 0);
          // Opening read-write with O_NONBLOCK gives the FIFO a reader and a writer without
          // blocking the test.
          fifo_fd = open (c.kind == FIFO ? path : fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
          g_assert_cmpint (fifo_fd, >=, 0);
          if (c.kind == LINK_TO_FIFO)
            g_assert_cmpint (symlink ("fifo", path), ==, 0);
          break;
        case SOCKET:
          {
            // Binding a Unix socket to the path creates a socket file there.
            socket_fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            g_assert_cmpint (socket_fd, >=, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            // sun_path is a fixed-size buffer; the check leaves room for the terminator before
            // strcpy.
            g_assert_cmpuint (strlen (path), <, sizeof addr.sun_path);
            strcpy (addr.sun_path, path);
            g_assert_cmpint (bind (socket_fd, (struct sockaddr *) &addr, sizeof addr), ==, 0);
            break;
          }
        case LINK_TO_NULL:
          g_assert_cmpint (symlink ("/dev/null", path), ==, 0);
          break;
        }

      // Creation on the filled-in path is accepted or refused as the table says.
      g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
      if (c.store)
        {
          g_assert_no_error (error);
          g_assert_nonnull (backend);
        }
      else
        {
          g_assert_null (backend);
          g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE);
          g_autofree char *want = g_strdup_printf ("The store path %s is not a regular file", path);
          g_assert_cmpstr (error->message, ==, want);
          g_clear_error (&error);
        }

      g_autoptr(GError) read_error = NULL;
      g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (earlier, NULL, &read_error);
      // Only a regular file yields content. Missing and dangling paths read as NOT_PRESENT, and
      // anything else fails with the same text as creation.
      if (c.kind == REGULAR)
        {
          g_assert_no_error (read_error);
          guint8 buf[300];
          gsize n = 0;
          g_assert_true (g_input_stream_read_all (stream, buf, sizeof buf, &n, NULL, &read_error));
          g_assert_cmpmem (buf, n, image.data (), image.size ());
        }
      else if (c.store)
        {
          g_assert_null (stream);
          g_assert_error (read_error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
        }
      else
        {
          g_assert_null (stream);
          g_assert_error (read_error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE);
          g_autofree char *want = g_strdup_printf ("The store path %s is not a regular file", path);
          g_assert_cmpstr (read_error->message, ==, want);
        }

      if (fifo_fd >= 0)
        close (fifo_fd);
      if (socket_fd >= 0)
        close (socket_fd);
    }

  /* A device named directly, not through a link. */
  g_autoptr(GError) error = NULL;
  // Checks that a device named directly is refused like one reached through a link.
  g_autoptr(KpnNvmBackend) device = backend_for_path ("/dev/null", &error);
  g_assert_null (device);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE);
  g_assert_cmpstr (error->message, ==, "The store path /dev/null is not a regular file");
}

/* Runs the creation in a read-only directory.  Root is not stopped by mode
 * bits, so as root the directory is a read-only tmpfs in a private mount
 * namespace of a child process.  Returns FALSE when that cannot be set up. */
static gboolean
create_in_read_only_dir (const char *ro_dir, int *code, char **message)
{
  // Without root the mode bits are enough: 0500 forbids creating entries in the directory.
  if (geteuid () != 0)
    {
      g_assert_cmpint (g_chmod (ro_dir, 0500), ==, 0);
      g_autofree char *path = g_build_filename (ro_dir, "angaza", nullptr);
      g_autoptr(GError) error = NULL;
      g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
      g_assert_null (backend);
      g_assert_nonnull (error);
      g_assert_true (error->domain == G_IO_ERROR);
      *code = error->code;
      *message = g_strdup (error->message);
      return TRUE;
    }

  int fds[2];
  g_assert_cmpint (pipe (fds), ==, 0);
  // As root, the namespace and the mount are made in a child, so the test process keeps its own
  // mounts.
  pid_t pid = fork ();
  g_assert_cmpint (pid, >=, 0);
  if (pid == 0)
    {
      close (fds[0]);
      // MS_REC | MS_PRIVATE keeps the new mount from propagating out of the child's namespace.
      // Exit code 77 tells the parent that one of these three steps failed, and the parent then
      // returns FALSE.
      if (unshare (CLONE_NEWNS) < 0 ||
          mount (NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) < 0 ||
          mount ("tmpfs", ro_dir, "tmpfs", MS_RDONLY, "size=64k") < 0)
        _exit (77);
      g_autofree char *path = g_build_filename (ro_dir, "angaza", nullptr);
      GError *error = NULL;
      KpnNvmBackend *backend = backend_for_path (path, &error);
      // Exit 1 unless creation failed with a G_IO_ERROR, and exit 2 on a short pipe write. The
      // parent treats any status other than 0 or 77 as a failure.
      if (backend != NULL || error == NULL || error->domain != G_IO_ERROR)
        _exit (1);
      // Code and message travel as "code|message"; the message is everything after the first '|'.
      g_autofree char *out = g_strdup_printf ("%d|%s", error->code, error->message);
      if (write (fds[1], out, strlen (out)) != (ssize_t) strlen (out))
        _exit (2);
      _exit (0);
    }
  close (fds[1]);
  char buf[512] = {};
  gsize total = 0;
  ssize_t n;
  // Reads until the child closes its end. One byte of the zeroed buffer is kept back, so the text
  // stays NUL-terminated.
  while ((n = read (fds[0], buf + total, sizeof buf - 1 - total)) > 0)
    total += n;
  close (fds[0]);
  int status = 0;
  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
  g_assert_true (WIFEXITED (status));
  if (WEXITSTATUS (status) == 77)
    return FALSE;
  g_assert_cmpint (WEXITSTATUS (status), ==, 0);
  char *sep = strchr (buf, '|');
  g_assert_nonnull (sep);
  *sep = '\0';
  *code = atoi (buf);
  *message = g_strdup (sep + 1);
  return TRUE;
}

static void
test_read_only_directory (void)
{
  TestDir dir;
  g_autofree char *ro_dir = dir.child ("ro");
  g_assert_cmpint (g_mkdir (ro_dir, 0700), ==, 0);

  int code = 0;
  g_autofree char *message = NULL;
  if (!create_in_read_only_dir (ro_dir, &code, &message))
    {
      g_test_skip ("cannot make a read-only directory: no private mount namespace (needs CAP_SYS_ADMIN)");
      return;
    }
  // Both ways of making the directory read-only must give PERMISSION_DENIED with the same text.
  g_assert_cmpint (code, ==, G_IO_ERROR_PERMISSION_DENIED);
  g_autofree char *want = g_strdup_printf ("'%s' is not writable", ro_dir);
  g_assert_cmpstr (message, ==, want);
}

static void
test_initrd_marker (void)
{
  TestDir dir;
  g_autofree char *marker = dir.child ("initrd-release");
  g_assert_true (g_file_set_contents (marker, "", 0, NULL));
  // Points the marker lookup at a file here; while that file exists, the backend behaves as if
  // running from an initramfs.
  kpg_path_set_for_testing (KPG_PATH_KIND_INITRD_RELEASE, marker);

  g_autoptr(GError) error = NULL;
  g_autofree char *missing = dir.child ("missing/angaza");
  // With the marker present, creation does not check the parent, so a missing parent directory is
  // accepted.
  g_autoptr(KpnNvmBackend) unchecked = backend_for_path (missing, &error);
  g_assert_no_error (error);
  g_assert_nonnull (unchecked);

  /* Every read reports no store, also where a store file exists. */
  g_autofree char *path = dir.child ("angaza");
  auto image = make_image (7);
  g_assert_true (g_file_set_contents (path, (const char *) image.data (), image.size (), NULL));
  g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
  g_assert_no_error (error);
  // Both backends, one with a missing parent and one with a real store, get the same answer.
  for (KpnNvmBackend *b : { (KpnNvmBackend *) unchecked, (KpnNvmBackend *) backend })
    {
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
                             "kpn_nvm_backend_file_do_read: Running from initramfs, skipping state file check");
      g_assert_null (kpn_nvm_backend_do_read (b, NULL, &error));
      g_test_assert_expected_messages ();
      g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
      g_assert_cmpstr (error->message, ==, "Running from initramfs, skipping state file check");
      g_clear_error (&error);
    }

  /* Flushes do not look at the marker. */
  auto second = make_image (9);
  g_assert_true (kpn_nvm_backend_do_flush (backend, second.data (), second.size (), NULL, &error));
  g_assert_no_error (error);
  assert_file_content (path, second);

  // Back to the default marker path; the same backend then reads the store normally.
  kpg_path_reset_for_testing ();
  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, NULL, &error);
  g_assert_no_error (error);
  g_assert_nonnull (stream);
}

/* System call table that fails or stops at one step of a flush. */
static int step_now;
// Index of the call to act on; -1 matches none, so every call passes through and is only counted.
static int step_target;
// errno set for the failed step; the flush maps it to the GError code.
static int step_errno;
static gboolean step_stop;     /* _exit after performing the step instead of failing it */
static gsize write_chunk;      /* when non-zero, write at most this many bytes per call */

static gboolean
inject (void)
{
  // Each wrapped call takes the next step number whether or not it fails, so numbers follow the
  // order of calls in the flush.
  int step = step_now++;
  if (step != step_target || step_stop)
    return FALSE;
  // The real call is not made, so this step changes nothing on disk.
  errno = step_errno;
  return TRUE;
}

static void
maybe_stop (int step)
{
  // Runs after the real call, so a stopped step has already taken effect; a stopped rename leaves
  // the new image in place.
  if (step_stop && step == step_target)
    _exit (0);
}

static int
t_open (const char *path, int flags, mode_t mode)
{
  // The step number is read before inject advances the counter, so maybe_stop sees this call's
  // number.
  int step = step_now;
  if (inject ())
    return -1;
  int fd = open (path, flags, mode);
  maybe_stop (step);
  return fd;
}

static ssize_t
t_write (int fd, const void *buf, size_t count)
{
  int step = step_now;
  if (inject ())
    return -1;
  // With write_chunk set, writes come back short and the flush has to loop until everything is
  // written.
  ssize_t n = write (fd, buf, write_chunk != 0 ? MIN (count, write_chunk) : count);
  maybe_stop (step);
  return n;
}

static int
t_fsync (int fd)
{
  int step = step_now;
  if (inject ())
    return -1;
  int r = fsync (fd);
  maybe_stop (step);
  return r;
}

static int
t_close (int fd)
{
  int step = step_now;
  if (inject ())
    {
      /* Like a close that reports EIO: the descriptor is gone all the same. */
      int errsv = errno;
      // Closing anyway keeps the descriptor from leaking; errno is restored because close may have
      // changed it.
      close (fd);
      errno = errsv;
      return -1;
    }
  int r = close (fd);
  maybe_stop (step);
  return r;
}

static int
t_rename (const char *from, const char *to)
{
  int step = step_now;
  if (inject ())
    return -1;
  int r = rename (from, to);
  maybe_stop (step);
  return r;
}

static int
t_fchown (int fd, uid_t owner, gid_t group)
{
  int step = step_now;
  if (inject ())
    return -1;
  int r = fchown (fd, owner, group);
  maybe_stop (step);
  return r;
}

static int
t_fchmod (int fd, mode_t mode)
{
  int step = step_now;
  if (inject ())
    return -1;
  int r = fchmod (fd, mode);
  maybe_stop (step);
  return r;
}

// Positional initialiser, so the order must match the fields of KpgFileReplaceSyscalls. unlink
// passes straight through: removing a temporary file neither fails nor counts as a step.
static const KpgFileReplaceSyscalls test_syscalls = {
  t_open, t_write, t_fsync, t_close, t_rename, unlink, t_fchown, t_fchmod,
};

/* The steps of one flush of a 272-byte image, in order. */
static const char *const flush_steps[] = {
  "open temporary", "write", "fsync", "close", "rename", "open directory", "fsync directory", "close directory",
};
// Index of "rename" in flush_steps.
static constexpr int RENAME_STEP = 4;

static void
test_flush_failure_at_each_step (void)
{
  for (int step = 0; step < (int) G_N_ELEMENTS (flush_steps); step++)
    {
      // Alternating ENOSPC and EIO checks that the error code follows errno each time.
      int errsv = step % 2 == 0 ? ENOSPC : EIO;
      g_test_message ("failing step %d (%s) with %s", step, flush_steps[step], g_strerror (errsv));

      TestDir dir;
      g_autofree char *path = dir.child ("angaza");
      auto old_image = make_image (1);
      auto new_image = make_image (2);
      g_autoptr(GError) error = NULL;
      g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
      g_assert_no_error (error);
      // The first flush, made with the normal calls, makes the old image the store.
      g_assert_true (kpn_nvm_backend_do_flush (backend, old_image.data (), old_image.size (), NULL, &error));

      step_now = 0;
      step_target = step;
      step_errno = errsv;
      step_stop = FALSE;
      // Installed only around the flush and removed before any assertion runs.
      kpg_file_replace_set_syscalls (&test_syscalls);
      gboolean ok = kpn_nvm_backend_do_flush (backend, new_image.data (), new_image.size (), NULL, &error);
      kpg_file_replace_set_syscalls (NULL);

      g_assert_false (ok);
      g_assert_error (error, G_IO_ERROR, g_io_error_from_errno (errsv));
      // The message ends with the system's text for the injected errno.
      g_assert_true (g_str_has_suffix (error->message, g_strerror (errsv)));
      /* Up to a failed rename the old image stays; after the rename the new
       * one is in place but could not be made durable, so the flush failed. */
      assert_file_content (path, step <= RENAME_STEP ? old_image : new_image);
      g_autofree char *names = list_dir (dir.path);
      // Whichever step fails, no temporary file is left next to the store.
      g_assert_cmpstr (names, ==, "angaza");
    }
}

static void
test_flush_short_writes (void)
{
  TestDir dir;
  g_autofree char *path = dir.child ("angaza");
  auto image = make_image (5);
  g_autoptr(GError) error = NULL;
  g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
  g_assert_no_error (error);

  step_now = 0;
  // -1 matches no step, so only write_chunk changes behaviour.
  step_target = -1;
  step_stop = FALSE;
  // At 5 bytes per call, 272 bytes take 55 writes, the last of 2 bytes, each counted as a step.
  write_chunk = 5;
  kpg_file_replace_set_syscalls (&test_syscalls);
  gboolean ok = kpn_nvm_backend_do_flush (backend, image.data (), image.size (), NULL, &error);
  kpg_file_replace_set_syscalls (NULL);
  // Reset so later flushes write full buffers.
  write_chunk = 0;

  g_assert_no_error (error);
  g_assert_true (ok);
  assert_file_content (path, image);
}

static void
test_flush_stopped_at_each_step (void)
{
  for (int step = 0; step < (int) G_N_ELEMENTS (flush_steps); step++)
    {
      g_test_message ("stopping after step %d (%s)", step, flush_steps[step]);

      TestDir dir;
      g_autofree char *path = dir.child ("angaza");
      auto old_image = make_image (1);
      auto new_image = make_image (2);
      g_autoptr(GError) error = NULL;
      g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
      g_assert_no_error (error);
      g_assert_true (kpn_nvm_backend_do_flush (backend, old_image.data (), old_image.size (), NULL, &error));

      // Each case runs in a child, since a stopped step ends the process with _exit(0).
      pid_t pid = fork ();
      g_assert_cmpint (pid, >=, 0);
      if (pid == 0)
        {
          // Set only in the child, so the parent's table and counters stay untouched.
          step_now = 0;
          step_target = step;
          step_stop = TRUE;
          kpg_file_replace_set_syscalls (&test_syscalls);
          kpn_nvm_backend_do_flush (backend, new_image.data (), new_image.size (), NULL, NULL);
          _exit (3); /* every step stops the process before the flush returns */
        }
      int status = 0;
      g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
      g_assert_true (WIFEXITED (status));
      // Exit 0 can only come from maybe_stop; 3 would mean the flush returned. A stopped rename
      // has already happened, unlike a failed one, hence < below where the failure test uses <=.
      g_assert_cmpint (WEXITSTATUS (status), ==, 0);

      /* Whole old image before the rename, whole new image from it on. */
      assert_file_content (path, step < RENAME_STEP ? old_image : new_image);
    }
}

/* Replacing a store keeps the file's mode and, as root, its owner. */
static int
failing_fchmod (int, mode_t)
{
  // Fails every fchmod with EIO without touching the file.
  errno = EIO;
  return -1;
}

static void
test_keeps_mode_and_owner (void)
{
  TestDir dir;
  g_autofree char *path = dir.child ("angaza");
  auto old_image = make_image (1);
  auto new_image = make_image (2);
  g_assert_true (g_file_set_contents (path, reinterpret_cast<const char *> (old_image.data ()), old_image.size (),
                                      NULL));
  // 0640 differs from the 0600 a new store gets, so a kept mode is visible.
  g_assert_cmpint (g_chmod (path, 0640), ==, 0);
  const bool root = geteuid () == 0;
  // Only root may give the file another owner; the ids need not exist as users or groups.
  if (root)
    g_assert_cmpint (chown (path, 1234, 5678), ==, 0);

  g_autoptr(GError) error = NULL;
  g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
  g_assert_no_error (error);
  g_assert_true (kpn_nvm_backend_do_flush (backend, new_image.data (), new_image.size (), NULL, &error));
  g_assert_no_error (error);
  assert_file_content (path, new_image);
  GStatBuf st;
  g_assert_cmpint (g_stat (path, &st), ==, 0);
  g_assert_cmpint (st.st_mode & 07777, ==, 0640);
  if (root)
    {
      g_assert_cmpint (st.st_uid, ==, 1234);
      g_assert_cmpint (st.st_gid, ==, 5678);
    }
  else
    g_test_message ("not root: the owner is not changed");

  /* When the mode cannot be kept, nothing is replaced. */
  KpgFileReplaceSyscalls failing = test_syscalls;
  // Copy of the test table with fchmod replaced; the other calls still count steps, and
  // step_target -1 keeps them from failing.
  failing.fchmod = failing_fchmod;
  step_now = 0;
  step_target = -1;
  step_stop = FALSE;
  kpg_file_replace_set_syscalls (&failing);
  gboolean ok = kpn_nvm_backend_do_flush (backend, old_image.data (), old_image.size (), NULL, &error);
  kpg_file_replace_set_syscalls (NULL);
  g_assert_false (ok);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  // The failing fchmod shows up as G_IO_ERROR_FAILED with its own text rather than an
  // errno-derived code.
  g_assert_true (g_str_has_prefix (error->message, "Failed to set the mode of "));
  // The store keeps the previous flush's content, and no temporary file is left.
  assert_file_content (path, new_image);
  g_autofree char *names = list_dir (dir.path);
  g_assert_cmpstr (names, ==, "angaza");
}

/* Drops CAP_FSETID from this process's effective capabilities: without it
 * the kernel clears the set-user-ID bit of a file written to, as it does
 * for any user but a privileged one. */
static void
drop_fsetid (void)
{
  // Version 3 uses two data words; pid 0 selects the calling thread.
  __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};

  g_assert_cmpint (syscall (SYS_capget, &header, data), ==, 0);
  // Only the effective set changes; the permitted set keeps the bit, and capset accepts the
  // narrower effective set.
  data[CAP_TO_INDEX (CAP_FSETID)].effective &= ~CAP_TO_MASK (CAP_FSETID);
  g_assert_cmpint (syscall (SYS_capset, &header, data), ==, 0);
}

/* The set-ID bits are part of the mode that a replacement keeps, also where
 * writing the new content would clear them. */
static void
test_keeps_set_id_bits (void)
{
  // Set-user-ID, set-group-ID, and both, each with different permission bits.
  static const mode_t modes[] = { 04600, 02650, 06750 };

  for (mode_t mode : modes)
    {
      g_test_message ("mode %04o", (unsigned) mode);
      TestDir dir;
      g_autofree char *path = dir.child ("angaza");
      auto old_image = make_image (1);
      auto new_image = make_image (2);
      g_assert_true (
          g_file_set_contents (path, reinterpret_cast<const char *> (old_image.data ()), old_image.size (), NULL));
      g_assert_cmpint (g_chmod (path, mode), ==, 0);

      // The child drops CAP_FSETID, so the parent keeps its capabilities for later tests.
      pid_t pid = fork ();
      g_assert_cmpint (pid, >=, 0);
      if (pid == 0)
        {
          drop_fsetid ();
          g_autoptr(KpnNvmBackend) backend = backend_for_path (path, NULL);
          // Exit 0 only when creation and flush both succeed; _exit skips the test framework's
          // teardown in the child.
          _exit (backend != NULL && kpn_nvm_backend_do_flush (backend, new_image.data (), new_image.size (), NULL, NULL)
                     ? 0
                     : 1);
        }
      int status = 0;
      g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
      g_assert_true (WIFEXITED (status));
      g_assert_cmpint (WEXITSTATUS (status), ==, 0);

      assert_file_content (path, new_image);
      GStatBuf st;
      g_assert_cmpint (g_stat (path, &st), ==, 0);
      // All twelve mode bits, set-ID bits included, must match the original.
      g_assert_cmpint (st.st_mode & 07777, ==, mode);
    }
}

/* A symbolic link at the store path is written through: the file it leads
 * to is replaced where it is, and the link stays.  A link leading to no file
 * yet leads to a new store, made where it points.  A link to a directory or
 * to a device, and a directory at the store path, fail the flush and change
 * nothing. */
static void
test_symbolic_link (void)
{
  TestDir dir;
  g_autofree char *elsewhere = dir.child ("elsewhere");
  g_assert_cmpint (g_mkdir (elsewhere, 0700), ==, 0);
  g_autofree char *target = g_build_filename (elsewhere, "state", NULL);
  g_autofree char *store_dir = dir.child ("store");
  g_assert_cmpint (g_mkdir (store_dir, 0700), ==, 0);
  g_autofree char *path = g_build_filename (store_dir, "angaza", NULL);

  auto old_image = make_image (3);
  auto new_image = make_image (4);
  g_assert_true (g_file_set_contents (target, reinterpret_cast<const char *> (old_image.data ()), old_image.size (),
                                      NULL));
  g_assert_cmpint (g_chmod (target, 0644), ==, 0);
  // An absolute link from the store directory to a file in another directory.
  g_assert_cmpint (symlink (target, path), ==, 0);

  g_autoptr(GError) error = NULL;
  g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
  g_assert_no_error (error);
  g_assert_true (kpn_nvm_backend_do_flush (backend, new_image.data (), new_image.size (), NULL, &error));
  g_assert_no_error (error);

  GStatBuf st;
  // lstat inspects the link itself, which must still be a link after the flush.
  g_assert_cmpint (g_lstat (path, &st), ==, 0);
  g_assert_true (S_ISLNK (st.st_mode));
  assert_file_content (target, new_image);
  g_assert_cmpint (g_stat (target, &st), ==, 0);
  g_assert_cmpint (st.st_mode & 07777, ==, 0644);
  g_autofree char *in_store = list_dir (store_dir);
  // Neither directory holds a temporary file afterwards, and the store directory still holds only
  // the link.
  g_assert_cmpstr (in_store, ==, "angaza");
  g_autofree char *in_elsewhere = list_dir (elsewhere);
  g_assert_cmpstr (in_elsewhere, ==, "state");

  const struct
  {
    const char *what;
    const char *link_to;   /* NULL: a directory at the store path */
    int code;
    const char *message;   /* %s: the store path or the link's target */
  } cases[] = {
    { "link to a directory", ".", G_IO_ERROR_NOT_REGULAR_FILE, "%s is not a regular file" },
    { "link to a device", "/dev/null", G_IO_ERROR_NOT_REGULAR_FILE, "%s is not a regular file" },
    { "directory", NULL, G_IO_ERROR_NOT_REGULAR_FILE, "%s is not a regular file" },
  };
  for (const auto &c : cases)
    {
      g_test_message ("%s", c.what);
      // Removes what the previous round left at the path: first the link to the file, then each
      // case's own entry. A directory is made only in the last case.
      g_assert_cmpint (g_remove (path), ==, 0);
      g_autofree char *resolved = NULL;
      if (c.link_to != NULL)
        {
          g_assert_cmpint (symlink (c.link_to, path), ==, 0);
          // Name expected in the message: an absolute target as given, "." resolved to the store
          // directory's real path, otherwise the store path.
          resolved = c.link_to[0] == '/' ? g_strdup (c.link_to)
                     : g_strcmp0 (c.link_to, ".") == 0 ? realpath (store_dir, NULL)
                                                     : g_strdup (path);
        }
      else
        {
          g_assert_cmpint (g_mkdir (path, 0700), ==, 0);
          resolved = g_strdup (path);
        }

      g_clear_error (&error);
      // The backend made for the first link is reused, since the type is checked at flush time.
      g_assert_false (kpn_nvm_backend_do_flush (backend, new_image.data (), new_image.size (), NULL, &error));
      g_assert_error (error, G_IO_ERROR, c.code);
      g_autofree char *want = g_strdup_printf (c.message, resolved);
      g_assert_cmpstr (error->message, ==, want);

      g_autofree char *names = list_dir (store_dir);
      g_assert_cmpstr (names, ==, "angaza");
      if (c.link_to != NULL)
        {
          g_assert_cmpint (g_lstat (path, &st), ==, 0);
          g_assert_true (S_ISLNK (st.st_mode));
        }
    }
  // The flush through the link to /dev/null left the device as it was.
  g_assert_cmpint (g_stat ("/dev/null", &st), ==, 0);
  g_assert_true (S_ISCHR (st.st_mode));

  /* A link to a file not made yet, relative to the link's directory. */
  g_assert_cmpint (g_rmdir (path), ==, 0);
  // The last case left a directory at the path, which is removed first. The relative target
  // resolves against store/, giving elsewhere/new-state.
  g_assert_cmpint (symlink ("../elsewhere/new-state", path), ==, 0);
  g_autofree char *new_target = g_build_filename (elsewhere, "new-state", NULL);
  g_clear_error (&error);
  g_assert_true (kpn_nvm_backend_do_flush (backend, new_image.data (), new_image.size (), NULL, &error));
  g_assert_no_error (error);
  g_assert_cmpint (g_lstat (path, &st), ==, 0);
  g_assert_true (S_ISLNK (st.st_mode));
  assert_file_content (new_target, new_image);
  g_assert_cmpint (g_stat (new_target, &st), ==, 0);
  // A store made through a link gets the default 0600.
  g_assert_cmpint (st.st_mode & 07777, ==, 0600);
  g_autofree char *in_elsewhere_now = list_dir (elsewhere);
  // The old target remains, so the sorted listing shows both files.
  g_assert_cmpstr (in_elsewhere_now, ==, "new-state,state");
}

/* Store names up to the longest a directory entry can have. */
static void
test_long_names (void)
{
  // Lengths 247 through NAME_MAX, nine names on Linux where NAME_MAX is 255, each in a fresh
  // directory.
  for (gsize length = 247; length <= NAME_MAX; length++)
    {
      TestDir dir;
      std::string name (length, 'a');
      g_autofree char *path = dir.child (name.c_str ());
      g_autoptr(GError) error = NULL;
      g_autoptr(KpnNvmBackend) backend = backend_for_path (path, &error);
      g_assert_no_error (error);

      // The first flush creates the store and the second replaces it.
      for (guint8 fill : { 5, 6 })
        {
          auto image = make_image (fill);
          g_assert_true (kpn_nvm_backend_do_flush (backend, image.data (), image.size (), NULL, &error));
          g_assert_no_error (error);
          assert_file_content (path, image);
        }
      g_autofree char *names = list_dir (dir.path);
      g_assert_cmpstr (names, ==, name.c_str ());
    }
}

static void
test_guards (void)
{
  g_autoptr(GError) error = NULL;

  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_file_new: assertion 'G_IS_FILE (file)' failed");
  // A NULL file trips the guard; the constructor returns NULL and leaves @error untouched.
  g_assert_null (kpn_nvm_backend_file_new (NULL, NULL, &error));
  g_test_assert_expected_messages ();
  g_assert_no_error (error);

  g_autoptr(GTypeClass) klass = static_cast<GTypeClass *> (g_type_class_ref (KPN_TYPE_NVM_BACKEND_FILE));
  // The file backend leaves every block hook in its interface unset.
  auto *iface = static_cast<KpnNvmBackendInterface *> (g_type_interface_peek (klass, KPN_TYPE_NVM_BACKEND));
  g_assert_null (iface->storage_size);
  g_assert_null (iface->can_write_blocks);
  g_assert_null (iface->write_blocks);
  g_assert_null (iface->flush_blocks);

  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_file_do_read: assertion 'KPN_IS_NVM_BACKEND (backend)' failed");
  // The remaining hooks are called directly with a NULL backend to reach their own guards.
  g_assert_null (iface->do_read (NULL, NULL, &error));
  g_test_assert_expected_messages ();
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_file_do_flush: assertion 'KPN_IS_NVM_BACKEND (backend)' failed");
  g_assert_false (iface->do_flush (NULL, "", 0, NULL, &error));
  g_test_assert_expected_messages ();
  g_assert_no_error (error);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/nvm/file/missing-file-then-flushes", test_missing_file_then_flushes);
  g_test_add_func ("/nvm/file/creation-errors", test_creation_errors);
  g_test_add_func ("/nvm/file/linked-directory", test_linked_directory);
  g_test_add_func ("/nvm/file/not-regular", test_not_regular);
  g_test_add_func ("/nvm/file/read-only-directory", test_read_only_directory);
  g_test_add_func ("/nvm/file/initrd-marker", test_initrd_marker);
  g_test_add_func ("/nvm/file/flush-failure-at-each-step", test_flush_failure_at_each_step);
  g_test_add_func ("/nvm/file/flush-short-writes", test_flush_short_writes);
  g_test_add_func ("/nvm/file/flush-stopped-at-each-step", test_flush_stopped_at_each_step);
  g_test_add_func ("/nvm/file/keeps-mode-and-owner", test_keeps_mode_and_owner);
  g_test_add_func ("/nvm/file/keeps-set-id-bits", test_keeps_set_id_bits);
  g_test_add_func ("/nvm/file/symbolic-link", test_symbolic_link);
  g_test_add_func ("/nvm/file/long-names", test_long_names);
  g_test_add_func ("/nvm/file/guards", test_guards);
  return g_test_run ();
}
