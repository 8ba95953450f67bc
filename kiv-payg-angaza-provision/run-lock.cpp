/* One run of the program at a time on one machine (run-lock.h). */
#include <config.h>

#include "run-lock.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "guard.h"
#include "paths.h"

struct _KpaRunLock
{
  int fd;
  char *path;
};

/* The lock file's name in a user's runtime directory. */
static constexpr char USER_LOCK_NAME[] = "kiv-payg-angaza-provision.lock";

/* What the holder writes: a key file, every key always present, the line
 * last (empty for a run without one), so that a read that finds all three
 * found the whole. */
static constexpr char GROUP[] = "Run";
static constexpr char KEY_PID[] = "PID";
static constexpr char KEY_RUN_ID[] = "RunID";
static constexpr char KEY_TTY[] = "TTY";
static constexpr gsize HOLDER_MAX = 4096;

/* A holder writes who it is right after it takes the lock, so a run refused
 * in between finds the file empty, or naming a run that has ended: it
 * looks again, this many times this far apart, before it gives up naming
 * the holder. */
static constexpr int HOLDER_READS = 20;
static constexpr gulong HOLDER_READ_INTERVAL_US = 5000;

static int
open_lock_file (const char *path)
{
  int fd;
  do
    fd = open (path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  while (fd < 0 && errno == EINTR);
  return fd;
}

/* Opens the lock file (run-lock.h says which) into *@fd; returns its path,
 * or NULL with @error set. */
static char *
open_lock (int *fd, GError **error)
{
  const char *env = g_getenv (KPA_RUN_LOCK_PATH_ENV);
  gboolean machine = env == nullptr || *env == '\0';
  g_autofree char *path = g_strdup (machine ? kpg_path_get (KPG_PATH_KIND_RUN_LOCK) : env);

  *fd = open_lock_file (path);
  /* Only a user who could not touch the firmware anyway gets a lock of his
   * own: root must share the machine's, or two runs would not exclude each
   * other (a sandbox that makes /run read-only must let the file through). */
  if (*fd < 0 && machine && geteuid () != 0 && g_str_equal (path, kpg_path_get_default (KPG_PATH_KIND_RUN_LOCK))
      && (errno == EACCES || errno == EPERM || errno == EROFS))
    {
      KPG_DEBUG ("cannot open %s (%s): taking the lock of this user instead", path, g_strerror (errno));
      g_free (path);
      path = g_build_filename (g_get_user_runtime_dir (), USER_LOCK_NAME, nullptr);
      *fd = open_lock_file (path);
    }
  /* A directory there is not a lock file (and G_IO_ERROR_IS_DIRECTORY has
   * a meaning of its own for the program). */
  struct stat st;
  if (*fd < 0 && errno != EISDIR)
    {
      kpg_error_set_errno_l10n (error, "Failed to open the run lock %s", path);
      return nullptr;
    }
  if (*fd >= 0 && fstat (*fd, &st) != 0)
    {
      kpg_error_set_errno_l10n (error, "Failed to open the run lock %s", path);
      kpg_close_keep_errno (*fd);
      return nullptr;
    }
  if (*fd < 0 || !S_ISREG (st.st_mode))
    {
      if (*fd >= 0)
        kpg_close_keep_errno (*fd);
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE, "The run lock %s is not a regular file",
                          path);
      return nullptr;
    }
  return g_steal_pointer (&path);
}

/* 0 once the lock is taken, else the errno of flock (EWOULDBLOCK: held). */
static int
try_lock (int fd)
{
  while (flock (fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR)
      return errno;
  return 0;
}

/* Who holds the lock, as the file says: FALSE when it says nothing whole
 * yet, or names a process that has ended. */
static gboolean
read_holder (int fd, gint64 *pid, char **run_id, char **tty)
{
  std::array<char, HOLDER_MAX> buffer;
  ssize_t n;
  do
    n = pread (fd, buffer.data (), buffer.size (), 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0)
    return FALSE;

  g_autoptr(GKeyFile) file = g_key_file_new ();
  if (!g_key_file_load_from_data (file, buffer.data (), (gsize) n, G_KEY_FILE_NONE, nullptr))
    return FALSE;
  g_autoptr(GError) error = nullptr;
  gint64 holder = g_key_file_get_int64 (file, GROUP, KEY_PID, &error);
  g_autofree char *id = g_key_file_get_string (file, GROUP, KEY_RUN_ID, nullptr);
  g_autofree char *line = g_key_file_get_string (file, GROUP, KEY_TTY, nullptr);
  if (error != nullptr || holder <= 0 || holder > G_MAXINT || id == nullptr || line == nullptr)
    return FALSE;
  if (kill (static_cast<pid_t> (holder), 0) != 0 && errno == ESRCH)
    return FALSE;

  *pid = holder;
  *run_id = g_steal_pointer (&id);
  *tty = g_steal_pointer (&line);
  return TRUE;
}

/* Writes this process's PID, @run_id and @tty_path into the lock file. */
static gboolean
write_holder (int fd, const char *path, const char *run_id, const char *tty_path, GError **error)
{
  g_autoptr(GKeyFile) file = g_key_file_new ();
  g_key_file_set_int64 (file, GROUP, KEY_PID, getpid ());
  g_key_file_set_string (file, GROUP, KEY_RUN_ID, run_id);
  g_autofree char *line = tty_path != nullptr ? g_filename_display_name (tty_path) : g_strdup ("");
  g_key_file_set_string (file, GROUP, KEY_TTY, line);
  gsize length = 0;
  g_autofree char *data = g_key_file_to_data (file, &length, nullptr);

  if (ftruncate (fd, 0) != 0)
    return kpg_error_set_errno_l10n (error, "Failed to write the run lock %s", path);
  for (gsize done = 0; done < length;)
    {
      ssize_t n = pwrite (fd, data + done, length - done, static_cast<off_t> (done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return kpg_error_set_errno_value_l10n (error, n < 0 ? errno : EIO, "Failed to write the run lock %s", path);
      done += static_cast<gsize> (n);
    }
  return TRUE;
}

/* The refusal, naming the holder when @named. */
static void
set_busy (GError **error, gboolean named, gint64 pid, const char *run_id, const char *tty)
{
  if (!named)
    kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_BUSY,
                        "Another provisioning run holds this machine: nothing was done");
  else if (*tty != '\0')
    kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_BUSY,
                        "Another provisioning run holds this machine (PID %d, run %s, line %s): nothing was done",
                        static_cast<int> (pid), run_id, tty);
  else
    kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_BUSY,
                        "Another provisioning run holds this machine (PID %d, run %s, no line): nothing was done",
                        static_cast<int> (pid), run_id);
}

KpaRunLock *
kpa_run_lock_acquire (const char *run_id, const char *tty_path, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (run_id != NULL, NULL);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, NULL);

  int fd = -1;
  g_autofree char *path = open_lock (&fd, error);
  if (path == nullptr)
    return nullptr;

  for (int reads = 1;; reads++)
    {
      int errsv = try_lock (fd);
      if (errsv == 0)
        break;
      if (errsv != EWOULDBLOCK)
        {
          kpg_error_set_errno_value_l10n (error, errsv, "Failed to lock %s", path);
          kpg_close_keep_errno (fd);
          return nullptr;
        }
      gint64 pid = 0;
      g_autofree char *holder_id = nullptr;
      g_autofree char *holder_tty = nullptr;
      gboolean named = read_holder (fd, &pid, &holder_id, &holder_tty);
      if (named || reads >= HOLDER_READS)
        {
          set_busy (error, named, pid, holder_id, holder_tty);
          kpg_close_keep_errno (fd);
          return nullptr;
        }
      g_usleep (HOLDER_READ_INTERVAL_US);
    }

  if (!write_holder (fd, path, run_id, tty_path, error))
    {
      kpg_close_keep_errno (fd);
      return nullptr;
    }
  /* Without the path: runs on one machine log alike wherever the lock is. */
  KPG_DEBUG ("holding the run lock");

  auto *lock = g_new0 (KpaRunLock, 1);
  lock->fd = fd;
  lock->path = g_steal_pointer (&path);
  return lock;
}

const char *
kpa_run_lock_get_path (const KpaRunLock *lock)
{
  KPG_RETURN_VAL_IF_FAIL (lock != NULL, NULL);
  return lock->path;
}

void
kpa_run_lock_release (KpaRunLock *lock)
{
  if (lock == nullptr)
    return;
  /* A run refused from now on finds nobody named, and the next holder
   * nothing stale. */
  if (ftruncate (lock->fd, 0) != 0)
    KPG_DEBUG ("could not empty %s: %s", lock->path, g_strerror (errno));
  kpg_close_keep_errno (lock->fd);
  g_free (lock->path);
  g_free (lock);
}
