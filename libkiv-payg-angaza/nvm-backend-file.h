/* KpnNvmBackendFile: the store image in one ordinary file. */
#pragma once

#include <gio/gio.h>

#include "nvm-backend.h"

G_BEGIN_DECLS

#define KPN_TYPE_NVM_BACKEND_FILE (kpn_nvm_backend_file_get_type ())
G_DECLARE_FINAL_TYPE (KpnNvmBackendFile, kpn_nvm_backend_file, KPN, NVM_BACKEND_FILE, GObject)

/* A backend keeping the image in @file, whose parent directory must exist and
 * be writable; the file itself need not exist.  What is there, links
 * followed, must be a regular file: a directory, a FIFO, a socket or a
 * device is refused with G_IO_ERROR_NOT_REGULAR_FILE, here and by every
 * read, without being opened (a FIFO would block the open).  A flush
 * replaces the file atomically and durably: after a successful flush the new
 * image survives a power cut, and a reader only ever sees the old or the new
 * image. */
KpnNvmBackend *kpn_nvm_backend_file_new (GFile *file, GCancellable *cancellable, GError **error);

G_END_DECLS
