/* KpnNvm: the engine's non-volatile storage as the rest of the program sees
 * it — whether a stored state exists, when it was written, how to flush it and
 * how to bind it to a backend. */
#pragma once

#include <gio/gio.h>

#include "clock.h"
#include "nvm-backend.h"

G_BEGIN_DECLS

#define KPN_TYPE_NVM (kpn_nvm_get_type ())
G_DECLARE_INTERFACE (KpnNvm, kpn_nvm, KPN, NVM, GObject)

/* Every implementation overrides the two interface properties:
 * "clock" (KpgClock, construct-only) and "backend" (KpnNvmBackend). */
struct _KpnNvmInterface
{
  GTypeInterface g_iface;

  gboolean (*is_present) (KpnNvm *nvm);
  gint64 (*get_time) (KpnNvm *nvm);
  gboolean (*flush) (KpnNvm *nvm, gboolean may_create, GError **error);
  gboolean (*load_backend) (KpnNvm *nvm, KpnNvmBackend *backend, GCancellable *cancellable, GError **error);
  GBytes *(*get_magic_signature) (KpnNvm *nvm);
  GFile *(*get_file) (KpnNvm *nvm);
};

/* TRUE once a store image has been loaded from or written to the backend. */
gboolean kpn_nvm_is_present (KpnNvm *self);

/* Wall-clock time of the stored image in microseconds since the Unix epoch;
 * G_MININT64 when @self is not a store. */
gint64 kpn_nvm_get_time (KpnNvm *self);

/* Writes the store to its backend.  Also queues a hardware clock update. */
gboolean kpn_nvm_flush (KpnNvm *self, gboolean may_create, GError **error);

/* Reads the backend's image into the store. */
gboolean kpn_nvm_load_backend (KpnNvm *self, KpnNvmBackend *backend, GCancellable *cancellable, GError **error);

/* A new reference to the bytes that mark the store's data on raw media. */
GBytes *kpn_nvm_get_magic_signature (KpnNvm *self);

/* A new GFile: where a file-based store lives. */
GFile *kpn_nvm_get_file (KpnNvm *self);

/* Loads @backend into the store and makes it the store's "backend".  A
 * backend that holds no store yet (KPN_NVM_BACKEND_ERROR_NOT_PRESENT) is
 * bound as well, and the store starts empty.  Any other load failure is
 * returned and leaves "backend" as it was. */
gboolean kpn_nvm_resolve_backend (KpnNvm *self, KpnNvmBackend *backend, GCancellable *cancellable, GError **error);

G_END_DECLS
