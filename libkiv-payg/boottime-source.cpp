/* CLOCK_BOOTTIME readings and the main-loop timers that wait on it through
 * a timerfd (boottime-source.h). */
#include "boottime-source.h"
#include "boottime-source-private.h"

#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "guard.h"

// The GSource header must stay the first member, because g_source_new allocates sizeof
// (KpgBoottimeSource) and every callback casts the GSource pointer back to this struct; fd is the
// timerfd (-1 once finalised) and tag is the handle g_source_query_unix_fd needs.
struct KpgBoottimeSource
{
  GSource source;
  int fd;
  gpointer tag;
};

gint64
kpg_get_boottime (void)
{
  struct timespec ts;

  if (clock_gettime (CLOCK_BOOTTIME, &ts) != 0)
    g_error ("clock_gettime (CLOCK_BOOTTIME) failed: %s", g_strerror (errno));

  // Seconds and nanoseconds become microseconds, truncating the rest: 5 s and 250000999 ns give
  // 5000000 + 250000 = 5250000.
  return (gint64) ts.tv_sec * G_USEC_PER_SEC + ts.tv_nsec / 1000;
}

static gboolean
kpg_boottime_source_check (GSource *source)
{
  auto *self = reinterpret_cast<KpgBoottimeSource *> (source);

  // The source is ready only when the poll reported one of the conditions registered on the
  // timerfd.
  return g_source_query_unix_fd (source, self->tag) != 0;
}

static gboolean
kpg_boottime_source_dispatch (GSource *source, GSourceFunc callback, gpointer user_data)
{
  auto *self = reinterpret_cast<KpgBoottimeSource *> (source);
  guint64 expirations = 0;
  ssize_t n;

  if (callback == NULL)
    {
      g_warning ("Boottime source dispatched without callback. "
                 "You must call g_source_set_callback().");
      return G_SOURCE_REMOVE;
    }

  // Reading takes the expiration count and clears the descriptor's readiness; without it the
  // timerfd would stay readable and dispatch again on every loop iteration.
  do
    n = read (self->fd, &expirations, sizeof expirations);
  while (n < 0 && errno == EINTR);

  if (n != (ssize_t) sizeof expirations)
    {
      /* A timerfd hands over its 8-byte count whole or not at all. */
      int errsv = n < 0 ? errno : EIO;
      g_warning ("read() failed for timerfd: %s", g_strerror (errsv));
      // Removing the source stops a descriptor that keeps failing from being dispatched again and
      // again.
      return G_SOURCE_REMOVE;
    }

  /* However many periods went by (during a suspend, say), run once. */
  return callback (user_data);
}

static void
kpg_boottime_source_finalize (GSource *source)
{
  auto *self = reinterpret_cast<KpgBoottimeSource *> (source);
  g_autoptr(GError) error = NULL;

  // Setting fd to -1 below makes a second finalize a no-op and makes kpg_boottime_source_get_fd
  // report -1.
  if (self->fd < 0)
    return;

  if (!g_close (self->fd, &error))
    g_warning ("Failed to close timerfd: %s", error->message);
  self->fd = -1;
}

// There is no prepare function, so the source adds no timeout of its own and wakes only through
// the timerfd.
static GSourceFuncs kpg_boottime_source_funcs = {
  NULL,
  kpg_boottime_source_check,
  kpg_boottime_source_dispatch,
  kpg_boottime_source_finalize,
  NULL,
  NULL,
};

GSource *
kpg_boottime_source_new (guint interval_ms, GError **error)
{
  struct itimerspec timer = {};
  timer.it_value.tv_sec = interval_ms / 1000;
  // 1500 ms gives 1 s and 500 × 1000000 = 500000000 ns; copying it into it_interval makes the
  // timer repeat with the same period.
  timer.it_value.tv_nsec = (long) (interval_ms % 1000) * 1000000L;
  timer.it_interval = timer.it_value;

  // TFD_NONBLOCK makes a read with no expiration pending fail at once instead of blocking the main
  // loop.
  int fd = timerfd_create (CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0)
    {
      int errsv = errno;
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (errsv),
                   "timerfd_create (CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK) failed: %s",
                   g_strerror (errsv));
      return NULL;
    }

  // The timer is armed here, before the source is attached, so the first period counts from
  // creation.
  if (timerfd_settime (fd, 0, &timer, NULL) != 0)
    g_error ("timerfd_settime() failed: %s", g_strerror (errno));

  GSource *source = g_source_new (&kpg_boottime_source_funcs, sizeof (KpgBoottimeSource));
  auto *self = reinterpret_cast<KpgBoottimeSource *> (source);
  self->fd = fd;
  self->tag = g_source_add_unix_fd (source, fd,
                                    (GIOCondition) (G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL));
  return source;
}

int
kpg_boottime_source_get_fd (GSource *source)
{
  KPG_RETURN_VAL_IF_FAIL (source != NULL, -1);
  // The check on the function table keeps a source of another kind from being read as this struct.
  KPG_RETURN_VAL_IF_FAIL (source->source_funcs == &kpg_boottime_source_funcs, -1);

  return reinterpret_cast<KpgBoottimeSource *> (source)->fd;
}
