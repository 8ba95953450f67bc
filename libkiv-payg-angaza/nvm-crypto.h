/* Encryption at rest for byte-path backends.
 *
 * kpn_nvm_backend_crypto_init attaches a KpnCryptoMeta to a backend as object
 * data under KPN_NVM_BACKEND_CRYPTO_DATA_KEY.  The wrappers
 * kpn_nvm_backend_do_read and kpn_nvm_backend_do_flush (nvm-backend.cpp) look
 * that data up; when it is there and kpn_crypto_meta_get_encrypt says so, they
 * hand the work to kpn_nvm_crypto_read / kpn_nvm_crypto_flush instead of the
 * plain path.
 *
 * All of these are implemented in nvm-crypto.cpp.  nvm-backend.cpp refers to
 * the three hooks weakly: the meta data can only exist when
 * kpn_nvm_backend_crypto_init ran, which links nvm-crypto.cpp into the program
 * and so defines the hooks as well.  A program that never attaches "Crypto"
 * data needs none of them and always takes the plain path.
 */
#pragma once

#include "nvm-backend.h"

G_BEGIN_DECLS

#define KPN_NVM_BACKEND_CRYPTO_DATA_KEY "Crypto"

typedef struct _KpnCryptoMeta KpnCryptoMeta;

/* Attaches the encryption state to @backend when the platform allows it.  The
 * backend must implement storage_size.  Called from a backend's instance
 * initialisation. */
void kpn_nvm_backend_crypto_init (KpnNvmBackend *backend);

/* Whether @meta currently encrypts.  Goes from TRUE to FALSE only. */
gboolean kpn_crypto_meta_get_encrypt (const KpnCryptoMeta *meta);

/* Read path: @stream (transfer full) is what the backend's do_read slot
 * returned; it is released in every case.  Returns a new stream over the plain
 * data, or NULL with @error set. */
GInputStream *kpn_nvm_crypto_read (KpnNvmBackend *backend, KpnCryptoMeta *meta, GInputStream *stream,
                                   GCancellable *cancellable, GError **error);

/* Write path: encrypts @length bytes at @data into a buffer of the backend's
 * storage_size and passes that buffer to the backend's do_flush slot. */
gboolean kpn_nvm_crypto_flush (KpnNvmBackend *backend, KpnCryptoMeta *meta, gconstpointer data, gsize length,
                               GCancellable *cancellable, GError **error);

G_END_DECLS
