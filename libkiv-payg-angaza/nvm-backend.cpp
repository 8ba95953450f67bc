#include "nvm-backend.h"

#include "guard.h"
#include "nvm-crypto.h"

/* The encryption hooks live in nvm-crypto.cpp.  Referring to them weakly keeps
 * programs that never encrypt free of that object file; "Crypto" data can only
 * be attached by kpn_nvm_backend_crypto_init, which brings the hooks along. */
#pragma weak kpn_crypto_meta_get_encrypt
#pragma weak kpn_nvm_crypto_read
#pragma weak kpn_nvm_crypto_flush

G_DEFINE_INTERFACE (KpnNvmBackend, kpn_nvm_backend, G_TYPE_OBJECT)

static void
kpn_nvm_backend_default_init (KpnNvmBackendInterface *)
{
}

GQuark
kpn_nvm_backend_error_quark (void)
{
  static GQuark quark = 0;

  if (G_UNLIKELY (quark == 0))
    quark = g_quark_from_static_string ("KpnNvmBackendError");
  return quark;
}

/* The encryption state of @backend when it is switched on, else NULL. */
static KpnCryptoMeta *
encrypting_meta (KpnNvmBackend *backend)
{
  auto *meta = static_cast<KpnCryptoMeta *> (g_object_get_data (G_OBJECT (backend),
                                                                KPN_NVM_BACKEND_CRYPTO_DATA_KEY));
  if (meta == nullptr)
    return nullptr;

  KPG_ASSERT (kpn_crypto_meta_get_encrypt != NULL);
  return kpn_crypto_meta_get_encrypt (meta) ? meta : nullptr;
}

GInputStream *
kpn_nvm_backend_do_read (KpnNvmBackend *backend, GCancellable *cancellable, GError **error)
{
  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  KPG_RETURN_VAL_IF_FAIL (iface->do_read != NULL, NULL);

  g_autoptr(GInputStream) stream = iface->do_read (backend, cancellable, error);
  if (stream == nullptr)
    return nullptr;

  KpnCryptoMeta *meta = encrypting_meta (backend);
  if (meta == nullptr)
    return g_steal_pointer (&stream);

  KPG_ASSERT (kpn_nvm_crypto_read != NULL);
  return kpn_nvm_crypto_read (backend, meta, g_steal_pointer (&stream), cancellable, error);
}

gboolean
kpn_nvm_backend_do_flush (KpnNvmBackend *backend, gconstpointer data, gsize length,
                          GCancellable *cancellable, GError **error)
{
  KPG_DEBUG ("buffer length %lu", (unsigned long) length);

  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  KPG_RETURN_VAL_IF_FAIL (iface->do_flush != NULL, FALSE);

  KpnCryptoMeta *meta = encrypting_meta (backend);
  if (meta == nullptr)
    return iface->do_flush (backend, data, length, cancellable, error);

  KPG_ASSERT (kpn_nvm_crypto_flush != NULL);
  return kpn_nvm_crypto_flush (backend, meta, data, length, cancellable, error);
}

gboolean
kpn_nvm_backend_can_write_blocks (KpnNvmBackend *backend)
{
  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);

  if (iface->can_write_blocks == nullptr)
    return FALSE;
  return iface->can_write_blocks (backend);
}

void
kpn_nvm_backend_write_blocks (KpnNvmBackend *backend, const payg_nv_block_t *blocks, guint8 n_blocks)
{
  KPN_NVM_BACKEND_GET_IFACE (backend)->write_blocks (backend, blocks, n_blocks);
}

gboolean
kpn_nvm_backend_flush_blocks (KpnNvmBackend *backend, gint64 timestamp_us,
                              GCancellable *cancellable, GError **error)
{
  return KPN_NVM_BACKEND_GET_IFACE (backend)->flush_blocks (backend, timestamp_us, cancellable, error);
}

const char *
kpn_nvm_backend_get_kind (KpnNvmBackend *backend)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), NULL);

  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  return iface->get_kind != nullptr ? iface->get_kind (backend) : "unknown";
}

char *
kpn_nvm_backend_dup_location (KpnNvmBackend *backend)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), NULL);

  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  return iface->dup_location != nullptr ? iface->dup_location (backend) : nullptr;
}

void
kpn_nvm_backend_forget_stored (KpnNvmBackend *backend)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_BACKEND (backend));

  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  if (iface->forget_stored != nullptr)
    iface->forget_stored (backend);
}
