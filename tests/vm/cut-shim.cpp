/* Preloaded into the program in the test machine's guest: cuts the power
 * before the k-th change it makes to the firmware's variables.
 *
 * Every write(2) to a file under efivarfs and every unlink of one counts as
 * one change (efivarfs turns each into one SetVariable() call).  With
 * VMT_CUT_AT=k the k-th change is not made: the shim logs "VMT-CUT k <op>
 * <name>" to the kernel log and triggers an immediate reboot through sysrq
 * (no sync, no shutdown); the host runs QEMU with -no-reboot, so the machine
 * stops there.  VMT_CUT_AT=0 cuts nothing; the shim then logs
 * "VMT-CHANGES n" at exit, so the host learns how many points a run has.
 * The store's flushes begin with the first write of a variable of this
 * system other than the data store marker (the marker's write and the run's
 * clearing of old variables come before).  VMT_CUT_PHASE=flush counts only
 * the changes of the flushes; VMT_CUT_PHASE=setup counts only those before
 * them and cuts nothing once the flushes begin. */
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char EFIVARS[] = "/sys/firmware/efi/efivars/";

unsigned changes;
unsigned cut_at;
enum { ALL, FLUSH, SETUP } phase;
bool in_flush;

void
kmsg (const char *format, ...)
{
  char line[512];
  va_list args;
  va_start (args, format);
  int len = vsnprintf (line, sizeof line, format, args);
  va_end (args);
  int fd = open ("/dev/kmsg", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || len <= 0)
    return;
  ssize_t ignored = write (fd, line, (size_t) len < sizeof line ? (size_t) len : sizeof line - 1);
  (void) ignored;
  close (fd);
}

bool
under_efivars (const char *path)
{
  return strncmp (path, EFIVARS, sizeof EFIVARS - 1) == 0;
}

bool
fd_path (int fd, char *out, size_t size)
{
  char link[64];
  snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink (link, out, size - 1);
  if (n < 0)
    return false;
  out[n] = '\0';
  return true;
}

void
count_change (const char *op, const char *name)
{
  if (!in_flush && strcmp (op, "write") == 0 && strncmp (name, "KIVPAYG_", 8) == 0
      && strncmp (name, "KIVPAYG_efi_storage", 19) != 0)
    in_flush = true;
  if ((phase == FLUSH && !in_flush) || (phase == SETUP && in_flush))
    return;
  changes++;
  if (cut_at == 0)
    kmsg ("<0>VMT-CHANGE %u %s %s\n", changes, op, name);
  if (cut_at != 0 && changes == cut_at)
    {
      kmsg ("<0>VMT-CUT %u %s %s\n", cut_at, op, name);
      int fd = open ("/proc/sysrq-trigger", O_WRONLY);
      if (fd >= 0)
        {
          ssize_t ignored = write (fd, "b", 1);
          (void) ignored;
        }
      /* The machine is gone; should the trigger fail, stop like a cut. */
      _exit (99);
    }
}

__attribute__ ((constructor)) void
shim_init (void)
{
  const char *at = getenv ("VMT_CUT_AT");
  const char *ph = getenv ("VMT_CUT_PHASE");
  cut_at = at != nullptr ? (unsigned) strtoul (at, nullptr, 10) : 0;
  phase = ph == nullptr ? ALL : strcmp (ph, "flush") == 0 ? FLUSH : strcmp (ph, "setup") == 0 ? SETUP : ALL;
}

__attribute__ ((destructor)) void
shim_fini (void)
{
  if (cut_at == 0)
    kmsg ("<0>VMT-CHANGES %u\n", changes);
}

}  // namespace

extern "C" ssize_t
write (int fd, const void *buf, size_t count)
{
  static auto real = (ssize_t (*) (int, const void *, size_t)) dlsym (RTLD_NEXT, "write");
  char path[PATH_MAX];

  if (fd > 2 && fd_path (fd, path, sizeof path) && under_efivars (path))
    count_change ("write", path + sizeof EFIVARS - 1);
  return real (fd, buf, count);
}

extern "C" int
unlinkat (int dirfd, const char *name, int flags)
{
  static auto real = (int (*) (int, const char *, int)) dlsym (RTLD_NEXT, "unlinkat");
  char path[PATH_MAX];

  if (name[0] == '/')
    {
      if (under_efivars (name))
        count_change ("unlink", name + sizeof EFIVARS - 1);
    }
  else if (dirfd != AT_FDCWD && fd_path (dirfd, path, sizeof path)
           && strcmp (path, "/sys/firmware/efi/efivars") == 0)
    count_change ("unlink", name);
  return real (dirfd, name, flags);
}

extern "C" int
unlink (const char *name)
{
  static auto real = (int (*) (const char *)) dlsym (RTLD_NEXT, "unlink");

  if (under_efivars (name))
    count_change ("unlink", name + sizeof EFIVARS - 1);
  return real (name);
}
