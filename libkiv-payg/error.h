/* Error helpers shared by every library of the project. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Sets @error to the errno form of a failure: domain G_IO_ERROR, code
 * g_io_error_from_errno (errno), message "<formatted text>: <g_strerror>".
 * Call it right after the failing system call.  errno is the same after the
 * call as before it.  Always returns FALSE, so that a caller can write
 * `return kpg_error_set_errno (error, "Failed to open %s", name);`. */
gboolean kpg_error_set_errno (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);

/* Same, with the error number given explicitly.  errno is left as it was. */
gboolean kpg_error_set_errno_value (GError **error, int errsv, const char *format, ...) G_GNUC_PRINTF (3, 4);

/* Closes @fd keeping errno unchanged.  A close that fails with EBADF is a
 * programming error and stops the process with an assertion; other failures
 * (EINTR, EIO on the last close) are ignored, as the descriptor is gone. */
void kpg_close_keep_errno (int fd);

G_END_DECLS
