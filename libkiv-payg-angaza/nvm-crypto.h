/* Encryption at rest for byte-path backends.
 *
 * kpn_nvm_backend_crypto_init attaches a KpnCryptoMeta to a backend as object
 * data under KPN_NVM_BACKEND_CRYPTO_DATA_KEY ("Crypto").  It begins with the
 * KpnNvmBackendCrypto of nvm-backend.h, whose operations the wrappers
 * kpn_nvm_backend_do_read and kpn_nvm_backend_do_flush call instead of the
 * plain path while kpn_crypto_meta_get_encrypt says so: this file reaches
 * the backend interface, never the other way round.
 */
#pragma once

#include "nvm-backend.h"

G_BEGIN_DECLS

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

/* While @read_only (process-wide; FALSE at start), a read that finds an
 * unencrypted store and no key returns the store as it is and leaves the
 * medium and the keystore untouched, instead of sealing the store in place:
 * no key is created and nothing is written.  For callers that must only
 * look at a store (--finish). */
void kpn_nvm_crypto_set_read_only (gboolean read_only);

/* TRUE when @backend's data is sealed with the key kept in the EFI variable
 * KPN_NVM_CRYPTO_KEY_VARIABLE: that variable must stay while the data does. */
gboolean kpn_nvm_backend_crypto_sealed_with_stored_key (KpnNvmBackend *backend);

/* Whether @meta currently encrypts.  Goes from TRUE to FALSE only. */
gboolean kpn_crypto_meta_get_encrypt (const KpnCryptoMeta *meta);

G_END_DECLS
