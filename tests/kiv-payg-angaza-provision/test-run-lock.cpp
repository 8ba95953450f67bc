/* kpa_run_lock_acquire (): taken on a free machine, refused while another
 * holder has it (in this process or another) with the holder named, free
 * again once the holder let it go or died, never inherited by a child, and
 * where it is. */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "paths-private.h"
#include "run-lock.h"

static constexpr char RUN_ID[] = "0123456789abcdef0123456789abcdef";
static constexpr char HOLDER_ID[] = "fedcba9876543210fedcba9876543210";

typedef struct
{
  char *dir;
  char *path;
} Fixture;

static void
fixture_set_up (Fixture *fx, gconstpointer)
{
  fx->dir = g_dir_make_tmp ("kpa-run-lock-XXXXXX", NULL);
  g_assert_nonnull (fx->dir);
  fx->path = g_build_filename (fx->dir, "run.lock", NULL);
  kpg_path_set_for_testing (KPG_PATH_KIND_RUN_LOCK, fx->path);
}

static void
fixture_tear_down (Fixture *fx, gconstpointer)
{
  kpg_path_reset_for_testing ();
  g_autoptr(GDir) dir = g_dir_open (fx->dir, 0, NULL);
  for (const char *name = dir != NULL ? g_dir_read_name (dir) : NULL; name != NULL; name = g_dir_read_name (dir))
    {
      g_autofree char *child = g_build_filename (fx->dir, name, NULL);
      g_remove (child);
    }
  g_rmdir (fx->dir);
  g_free (fx->path);
  g_free (fx->dir);
}

/* The lock file's content. */
static char *
content_of (const char *path)
{
  char *contents = NULL;
  g_assert_true (g_file_get_contents (path, &contents, NULL, NULL));
  return contents;
}

/* Fails unless the lock file at @path names this process, @run_id and
 * @tty ("" for none). */
static void
assert_names (const char *path, pid_t pid, const char *run_id, const char *tty)
{
  g_autofree char *contents = content_of (path);
  g_autoptr(GKeyFile) file = g_key_file_new ();
  g_assert_true (g_key_file_load_from_data (file, contents, -1, G_KEY_FILE_NONE, NULL));
  g_assert_cmpint (g_key_file_get_int64 (file, "Run", "PID", NULL), ==, pid);
  g_autofree char *id = g_key_file_get_string (file, "Run", "RunID", NULL);
  g_assert_cmpstr (id, ==, run_id);
  g_autofree char *line = g_key_file_get_string (file, "Run", "TTY", NULL);
  g_assert_cmpstr (line, ==, tty);
}

/* A child process that takes the lock as HOLDER_ID on @tty and then, per
 * @then, holds it until told, ends without letting it go, or waits to be
 * killed. */
enum Then
{
  HOLD,
  EXIT,
  KILLED,
};

struct Child
{
  pid_t pid = -1;
  int go = -1; /* closing it ends a holding child */
};

static Child
start_holder (const char *tty, Then then)
{
  int ready[2], go[2];
  g_assert_cmpint (pipe2 (ready, O_CLOEXEC), ==, 0);
  g_assert_cmpint (pipe2 (go, O_CLOEXEC), ==, 0);
  Child child;
  child.pid = fork ();
  g_assert_cmpint (child.pid, >=, 0);
  if (child.pid == 0)
    {
      close (ready[0]);
      close (go[1]);
      KpaRunLock *lock = kpa_run_lock_acquire (HOLDER_ID, tty, NULL);
      char taken = lock != NULL ? 'y' : 'n';
      if (write (ready[1], &taken, 1) != 1 || lock == NULL)
        _exit (1);
      if (then == EXIT)
        _exit (0);
      char byte;
      while (read (go[0], &byte, 1) < 0 && errno == EINTR)
        ;
      kpa_run_lock_release (lock);
      _exit (0);
    }
  close (ready[1]);
  close (go[0]);
  char taken = 0;
  g_assert_cmpint (read (ready[0], &taken, 1), ==, 1);
  g_assert_cmpint (taken, ==, 'y');
  close (ready[0]);
  child.go = go[1];

  if (then != HOLD)
    {
      if (then == KILLED)
        g_assert_cmpint (kill (child.pid, SIGKILL), ==, 0);
      int status = 0;
      g_assert_cmpint (waitpid (child.pid, &status, 0), ==, child.pid);
      close (child.go);
      child.go = -1;
    }
  return child;
}

static void
end_holder (Child *child)
{
  if (child->go < 0)
    return;
  close (child->go);
  int status = 0;
  g_assert_cmpint (waitpid (child->pid, &status, 0), ==, child->pid);
  g_assert_true (WIFEXITED (status));
  g_assert_cmpint (WEXITSTATUS (status), ==, 0);
}

/* A PID that names no process: a child that has ended and been reaped. */
static pid_t
dead_pid (void)
{
  pid_t pid = fork ();
  g_assert_cmpint (pid, >=, 0);
  if (pid == 0)
    _exit (0);
  g_assert_cmpint (waitpid (pid, NULL, 0), ==, pid);
  return pid;
}

/* Who had the lock before the run asks for it, and what the run gets. */
static void
test_holders (Fixture *fx, gconstpointer)
{
  enum Holder
  {
    NOBODY,
    RELEASED,      /* this process took it and let it go */
    THIS_PROCESS,  /* this process holds it, on a line */
    OTHER_PROCESS, /* another process holds it, without a line */
    OTHER_ON_LINE, /* another process holds it, on a line */
    EXITED,        /* another process took it and ended without letting it go */
    KILLED_HOLDER, /* another process took it and was killed */
    UNNAMED,       /* held, the file naming a process that has ended */
  };
  struct Case
  {
    const char *what;
    Holder holder;
    /* NULL: the lock is taken; else the refusal, %d the holder's PID */
    const char *refusal;
  };
  static const Case cases[] = {
    { "free", NOBODY, NULL },
    { "released", RELEASED, NULL },
    { "held here", THIS_PROCESS,
      "Another provisioning run holds this machine (PID %d, run 0123456789abcdef0123456789abcdef, line "
      "/dev/ttyUSB0): nothing was done" },
    { "held elsewhere", OTHER_PROCESS,
      "Another provisioning run holds this machine (PID %d, run fedcba9876543210fedcba9876543210, no line): "
      "nothing was done" },
    { "held elsewhere on a line", OTHER_ON_LINE,
      "Another provisioning run holds this machine (PID %d, run fedcba9876543210fedcba9876543210, line "
      "/dev/ttyUSB1): nothing was done" },
    { "holder ended", EXITED, NULL },
    { "holder killed", KILLED_HOLDER, NULL },
    { "held, holder not named", UNNAMED, "Another provisioning run holds this machine: nothing was done" },
  };

  for (const Case &c : cases)
    {
      g_test_message ("%s", c.what);
      g_remove (fx->path);
      g_autoptr(KpaRunLock) mine = NULL;
      Child child;
      int plain_fd = -1;
      pid_t holder_pid = 0;
      switch (c.holder)
        {
        case NOBODY:
          break;
        case RELEASED:
          mine = kpa_run_lock_acquire (RUN_ID, "/dev/ttyUSB0", NULL);
          g_assert_nonnull (mine);
          g_clear_pointer (&mine, kpa_run_lock_release);
          {
            g_autofree char *emptied = content_of (fx->path);
            g_assert_cmpstr (emptied, ==, "");
          }
          break;
        case THIS_PROCESS:
          mine = kpa_run_lock_acquire (RUN_ID, "/dev/ttyUSB0", NULL);
          g_assert_nonnull (mine);
          holder_pid = getpid ();
          break;
        case OTHER_PROCESS:
        case OTHER_ON_LINE:
          child = start_holder (c.holder == OTHER_ON_LINE ? "/dev/ttyUSB1" : NULL, HOLD);
          holder_pid = child.pid;
          break;
        case EXITED:
        case KILLED_HOLDER:
          child = start_holder ("/dev/ttyUSB1", c.holder == EXITED ? EXIT : KILLED);
          assert_names (fx->path, child.pid, HOLDER_ID, "/dev/ttyUSB1");
          break;
        case UNNAMED:
          {
            g_autofree char *stale = g_strdup_printf ("[Run]\nPID=%d\nRunID=%s\nTTY=\n", (int) dead_pid (), HOLDER_ID);
            g_assert_true (g_file_set_contents (fx->path, stale, -1, NULL));
            plain_fd = open (fx->path, O_RDONLY | O_CLOEXEC);
            g_assert_cmpint (plain_fd, >=, 0);
            g_assert_cmpint (flock (plain_fd, LOCK_EX | LOCK_NB), ==, 0);
            break;
          }
        }

      g_autoptr(GError) error = NULL;
      g_autoptr(KpaRunLock) lock = kpa_run_lock_acquire (RUN_ID, "/dev/ttyUSB2", &error);
      if (c.refusal == NULL)
        {
          g_assert_no_error (error);
          g_assert_nonnull (lock);
          g_assert_cmpstr (kpa_run_lock_get_path (lock), ==, fx->path);
          assert_names (fx->path, getpid (), RUN_ID, "/dev/ttyUSB2");
        }
      else
        {
          g_assert_null (lock);
          g_assert_error (error, G_IO_ERROR, G_IO_ERROR_BUSY);
          g_autofree char *want = g_strdup_printf (c.refusal, (int) holder_pid);
          g_assert_cmpstr (error->message, ==, want);
        }

      end_holder (&child);
      if (plain_fd >= 0)
        close (plain_fd);
    }
}

/* The lock is never inherited: a child started while the run holds it
 * (the enrollment script) does not keep it once the run lets it go. */
static void
test_not_inherited (Fixture *fx, gconstpointer)
{
  g_autoptr(GError) error = NULL;
  KpaRunLock *lock = kpa_run_lock_acquire (RUN_ID, NULL, &error);
  g_assert_no_error (error);

  pid_t child = fork ();
  g_assert_cmpint (child, >=, 0);
  if (child == 0)
    {
      execl ("/bin/sleep", "sleep", "60", (char *) NULL);
      _exit (127);
    }
  kpa_run_lock_release (lock);

  g_autoptr(KpaRunLock) again = kpa_run_lock_acquire (RUN_ID, NULL, &error);
  g_assert_no_error (error);
  g_assert_nonnull (again);
  g_assert_cmpint (kill (child, SIGKILL), ==, 0);
  g_assert_cmpint (waitpid (child, NULL, 0), ==, child);
  g_assert_cmpstr (kpa_run_lock_get_path (again), ==, fx->path);
}

/* Where the lock is: the environment's path before the platform's; a lock
 * file that cannot be opened fails the run. */
static void
test_where (Fixture *fx, gconstpointer)
{
  g_autofree char *other = g_build_filename (fx->dir, "other.lock", NULL);
  g_setenv (KPA_RUN_LOCK_PATH_ENV, other, TRUE);
  g_autoptr(GError) error = NULL;
  g_autoptr(KpaRunLock) lock = kpa_run_lock_acquire (RUN_ID, NULL, &error);
  g_assert_no_error (error);
  g_assert_cmpstr (kpa_run_lock_get_path (lock), ==, other);
  assert_names (other, getpid (), RUN_ID, "");
  g_assert_false (g_file_test (fx->path, G_FILE_TEST_EXISTS));
  g_clear_pointer (&lock, kpa_run_lock_release);
  g_unsetenv (KPA_RUN_LOCK_PATH_ENV);

  g_autofree char *missing = g_build_filename (fx->dir, "missing", "run.lock", NULL);
  kpg_path_set_for_testing (KPG_PATH_KIND_RUN_LOCK, missing);
  g_assert_null (kpa_run_lock_acquire (RUN_ID, NULL, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
  g_autofree char *want = g_strdup_printf ("Failed to open the run lock %s: %s", missing, g_strerror (ENOENT));
  g_assert_cmpstr (error->message, ==, want);
  g_clear_error (&error);

  kpg_path_set_for_testing (KPG_PATH_KIND_RUN_LOCK, fx->dir);
  g_assert_null (kpa_run_lock_acquire (RUN_ID, NULL, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE);
  g_autofree char *not_file = g_strdup_printf ("The run lock %s is not a regular file", fx->dir);
  g_assert_cmpstr (error->message, ==, not_file);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_unsetenv (KPA_RUN_LOCK_PATH_ENV);

#define ADD(path, func) g_test_add (path, Fixture, NULL, fixture_set_up, func, fixture_tear_down)
  ADD ("/run-lock/holders", test_holders);
  ADD ("/run-lock/not-inherited", test_not_inherited);
  ADD ("/run-lock/where", test_where);
#undef ADD

  return g_test_run ();
}
