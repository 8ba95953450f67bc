/* KpnFuzzBackend: a byte-path backend whose storage is a byte buffer.
 *
 * do_read returns a stream over the bytes given to kpn_fuzz_backend_set_data,
 * or fails with KPN_NVM_BACKEND_ERROR_NOT_PRESENT before the first call;
 * do_flush keeps what it receives.  storage_size is the size given at
 * creation. */
#pragma once

#include "nvm-backend.h"

G_BEGIN_DECLS

#define KPN_TYPE_FUZZ_BACKEND (kpn_fuzz_backend_get_type ())
G_DECLARE_FINAL_TYPE (KpnFuzzBackend, kpn_fuzz_backend, KPN, FUZZ_BACKEND, GObject)

KpnFuzzBackend *kpn_fuzz_backend_new (gsize storage_size);

/* Copies @len bytes at @data (NULL when @len is 0) as the stored bytes. */
void kpn_fuzz_backend_set_data (KpnFuzzBackend *self, const guint8 *data, gsize len);

/* What the last do_flush received, or NULL (not a reference). */
GBytes *kpn_fuzz_backend_get_flushed (KpnFuzzBackend *self);

G_END_DECLS
