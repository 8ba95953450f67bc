#include "error.h"

#include <cerrno>
#include <unistd.h>

#include "guard.h"

static gboolean
set_errno_valist (GError **error, int errsv, const char *format, va_list args)
{
  if (error != nullptr)
    {
      g_autofree char *text = g_strdup_vprintf (format, args);
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (errsv),
                   "%s: %s", text, g_strerror (errsv));
    }
  return FALSE;
}

gboolean
kpg_error_set_errno (GError **error, const char *format, ...)
{
  int errsv = errno;
  va_list args;

  va_start (args, format);
  set_errno_valist (error, errsv, format, args);
  va_end (args);

  errno = errsv;
  return FALSE;
}

gboolean
kpg_error_set_errno_value (GError **error, int errsv, const char *format, ...)
{
  int saved = errno;
  va_list args;

  va_start (args, format);
  set_errno_valist (error, errsv, format, args);
  va_end (args);

  errno = saved;
  return FALSE;
}

void
kpg_close_keep_errno (int fd)
{
  int errsv = errno;

  if (close (fd) < 0 && errno == EBADF)
    KPG_ASSERT (!"close() of a descriptor that was not open");

  errno = errsv;
}
