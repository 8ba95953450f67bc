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

/* The program's switch to the in-memory variable store (kivpayg_efi_init
 * with KIVPAYG_EFI_INIT_FAKE); with that store the key lives in the process
 * environment instead of an EFI variable. */
#define KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV "FAKE_EFI_KEYSTORE"
/* The environment keystore: the key as 64 lowercase hexadecimal characters. */
#define KPN_NVM_CRYPTO_KEY_ENV "KIVPAYG_key"
/* Short name of the EFI variable holding the 32 raw key bytes. */
#define KPN_NVM_CRYPTO_KEY_VARIABLE "key"

/* Bytes of the data area that carry no image: authenticator and nonce. */
#define KPN_NVM_CRYPTO_OVERHEAD 40

typedef struct _KpnCryptoMeta KpnCryptoMeta;

/* Attaches the encryption state to @backend when the platform allows it.  The
 * backend must implement storage_size.  Called from a backend's instance
 * initialisation. */
void kpn_nvm_backend_crypto_init (KpnNvmBackend *backend);

/* Stores the key this backend encrypts with again when its keystore lost it
 * (the provisioning run clears the platform's variables after the backend was
 * bound, which takes the EFI key variable with them).  Does nothing, and
 * succeeds, when the backend has no encryption state or no key loaded yet, or
 * when the keystore already holds that key.  Call it before the final flush,
 * so that the data written stays readable. */
gboolean kpn_nvm_backend_crypto_restore_key (KpnNvmBackend *backend, GError **error);

/* TRUE when @backend's data is sealed with the key kept in the EFI variable
 * KPN_NVM_CRYPTO_KEY_VARIABLE: that variable must stay while the data does. */
gboolean kpn_nvm_backend_crypto_sealed_with_stored_key (KpnNvmBackend *backend);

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
