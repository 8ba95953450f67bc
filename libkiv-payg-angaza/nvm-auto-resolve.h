/* Automatic choice of the store's backend: UEFI variables, then the eMMC
 * boot partition, then a file. */
#pragma once

#include "nvm.h"

G_BEGIN_DECLS

/* Binds @self to the first backend that holds a stored image, or else to the
 * best one that could hold one.  Returns a new reference to the chosen
 * backend (the store holds its own through "backend"), or NULL with @error
 * set. */
KpnNvmBackend *kpn_nvm_auto_resolve_backend (KpnNvm *self, GCancellable *cancellable, GError **error);

G_END_DECLS
