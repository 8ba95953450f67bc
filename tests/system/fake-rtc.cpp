/* A real-time clock for whole-program tests, preloaded into the program
 * (LD_PRELOAD): opening "/dev/rtc" gives a descriptor on /dev/null, and
 * RTC_RD_TIME on that descriptor answers a fixed time.  No other path or
 * request is touched, so no real clock is ever reached.
 *
 * KPA_FAKE_RTC=no-device makes the open fail with ENOENT, KPA_FAKE_RTC=no-time
 * makes the read fail with EIO.  The preload is taken out of the environment
 * at start-up, so that programs the tested program starts do not get it. */
/* Both open() and open64() are defined below, under their own names. */
#undef _FILE_OFFSET_BITS

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

constexpr const char RTC_PATH[] = "/dev/rtc";

int rtc_fd = -1;

bool
is_rtc (const char *path)
{
  return path != nullptr && strcmp (path, RTC_PATH) == 0;
}

enum class Mode
{
  WORKS,
  NO_DEVICE,
  NO_TIME,
};

Mode
mode (void)
{
  const char *value = getenv ("KPA_FAKE_RTC");
  if (value != nullptr && strcmp (value, "no-device") == 0)
    return Mode::NO_DEVICE;
  if (value != nullptr && strcmp (value, "no-time") == 0)
    return Mode::NO_TIME;
  return Mode::WORKS;
}

template <typename F>
F
next (const char *name)
{
  return reinterpret_cast<F> (dlsym (RTLD_NEXT, name));
}

__attribute__ ((constructor)) void
fake_rtc_init (void)
{
  unsetenv ("LD_PRELOAD");
}

/* The descriptor that stands for the clock, or -1 with errno set. */
int
open_rtc (int flags)
{
  if (mode () == Mode::NO_DEVICE)
    {
      errno = ENOENT;
      return -1;
    }
  using OpenFn = int (*) (const char *, int, ...);
  static OpenFn real_open = next<OpenFn> ("open");
  int fd = real_open ("/dev/null", (flags & O_CLOEXEC) | O_RDONLY);
  if (fd >= 0)
    rtc_fd = fd;
  return fd;
}

mode_t
mode_argument (int flags, va_list ap)
{
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t) va_arg (ap, int) : 0;
}

} // namespace

#define FAKE_OPEN(name)                                                        \
  extern "C" int name (const char *path, int flags, ...)                        \
  {                                                                             \
    va_list ap;                                                                 \
    va_start (ap, flags);                                                       \
    mode_t m = mode_argument (flags, ap);                                       \
    va_end (ap);                                                                \
    if (is_rtc (path))                                                          \
      return open_rtc (flags);                                                  \
    using Fn = int (*) (const char *, int, ...);                                \
    static Fn real = next<Fn> (#name);                                          \
    return real (path, flags, m);                                               \
  }

FAKE_OPEN (open)
FAKE_OPEN (open64)

extern "C" int
__open_2 (const char *path, int flags)
{
  if (is_rtc (path))
    return open_rtc (flags);
  using Fn = int (*) (const char *, int);
  static Fn real = next<Fn> ("__open_2");
  return real (path, flags);
}

extern "C" int
__open64_2 (const char *path, int flags)
{
  if (is_rtc (path))
    return open_rtc (flags);
  using Fn = int (*) (const char *, int);
  static Fn real = next<Fn> ("__open64_2");
  return real (path, flags);
}

extern "C" int
close (int fd)
{
  if (fd >= 0 && fd == rtc_fd)
    rtc_fd = -1;
  using Fn = int (*) (int);
  static Fn real = next<Fn> ("close");
  return real (fd);
}

extern "C" int
ioctl (int fd, unsigned long request, ...)
{
  va_list ap;
  va_start (ap, request);
  void *arg = va_arg (ap, void *);
  va_end (ap);

  if (fd >= 0 && fd == rtc_fd && request == RTC_RD_TIME)
    {
      if (mode () == Mode::NO_TIME)
        {
          errno = EIO;
          return -1;
        }
      struct rtc_time tm = {};
      tm.tm_year = 124; /* 2024-03-01 12:00:00 */
      tm.tm_mon = 2;
      tm.tm_mday = 1;
      tm.tm_hour = 12;
      memcpy (arg, &tm, sizeof tm);
      return 0;
    }

  using Fn = int (*) (int, unsigned long, ...);
  static Fn real = next<Fn> ("ioctl");
  return real (fd, request, arg);
}
