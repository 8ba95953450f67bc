/* The backend interface: its error domain and the wrappers that call a
 * backend's slots, through the encryption layer where one is active. */
#include "nvm-backend.h"

#include "error.h"
#include "guard.h"

// Interface with a GObject prerequisite; default_init sets nothing, so every slot starts out NULL
// and the wrappers below decide which ones must be present.
G_DEFINE_INTERFACE (KpnNvmBackend, kpn_nvm_backend, G_TYPE_OBJECT)

static void
kpn_nvm_backend_default_init (KpnNvmBackendInterface *)
{
}

/* The domain's string is the macro's first argument, spelled out: the
 * formatter must not space it. */
// clang-format off
KPG_DEFINE_ERROR_QUARK (KpnNvmBackendError, kpn_nvm_backend_error)
// clang-format on

/* The encryption layer of @backend when it is switched on, else NULL. */
static KpnNvmBackendCrypto *
active_crypto (KpnNvmBackend *backend)
{
  // Attached as object data by kpn_nvm_backend_crypto_init; without that data, or while its
  // is_active returns FALSE, the slots are called directly.
  auto *crypto =
      static_cast<KpnNvmBackendCrypto *> (g_object_get_data (G_OBJECT (backend), KPN_NVM_BACKEND_CRYPTO_DATA_KEY));
  if (crypto == nullptr || !crypto->ops->is_active (crypto))
    return nullptr;
  return crypto;
}

GInputStream *
kpn_nvm_backend_do_read (KpnNvmBackend *backend, GCancellable *cancellable, GError **error)
{
  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  KPG_RETURN_VAL_IF_FAIL (iface->do_read != NULL, NULL);

  // The raw stream comes from the slot first, and only a successful read is handed on for
  // decryption.
  g_autoptr(GInputStream) stream = iface->do_read (backend, cancellable, error);
  if (stream == nullptr)
    return nullptr;

  // Checked on each call, because the encryption layer can switch encryption off on a failed key
  // creation or upgrade.
  KpnNvmBackendCrypto *crypto = active_crypto (backend);
  if (crypto == nullptr)
    return g_steal_pointer (&stream);
  // Ownership of the raw stream passes to the encryption layer's read, which releases it on every
  // path.
  return crypto->ops->read (backend, crypto, g_steal_pointer (&stream), cancellable, error);
}

gboolean
kpn_nvm_backend_do_flush (KpnNvmBackend *backend, gconstpointer data, gsize length,
                          GCancellable *cancellable, GError **error)
{
  KPG_DEBUG ("buffer length %lu", (unsigned long) length);

  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  KPG_RETURN_VAL_IF_FAIL (iface->do_flush != NULL, FALSE);

  KpnNvmBackendCrypto *crypto = active_crypto (backend);
  if (crypto == nullptr)
    return iface->do_flush (backend, data, length, cancellable, error);
  // The encryption layer seals the data into a buffer of storage_size bytes and calls the
  // backend's do_flush slot itself, so this wrapper does not.
  return crypto->ops->flush (backend, crypto, data, length, cancellable, error);
}

gboolean
kpn_nvm_backend_can_write_blocks (KpnNvmBackend *backend)
{
  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);

  // A backend without the slot is treated as byte-path only.
  if (iface->can_write_blocks == nullptr)
    return FALSE;
  return iface->can_write_blocks (backend);
}

void
kpn_nvm_backend_write_blocks (KpnNvmBackend *backend, const payg_nv_block_t *blocks, guint8 n_blocks)
{
  // Called without checks; the caller must first have seen can_write_blocks return TRUE. The block
  // path never passes through the encryption layer.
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
  // "unknown" is returned when the backend has no get_kind slot.
  return iface->get_kind != nullptr ? iface->get_kind (backend) : "unknown";
}

char *
kpn_nvm_backend_dup_location (KpnNvmBackend *backend)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), NULL);

  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  // NULL when the backend has no dup_location slot; otherwise the caller frees the new string.
  return iface->dup_location != nullptr ? iface->dup_location (backend) : nullptr;
}

void
kpn_nvm_backend_forget_stored (KpnNvmBackend *backend)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_BACKEND (backend));

  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  // A backend without the slot keeps nothing that could be deleted behind its back, so there is
  // nothing to forget.
  if (iface->forget_stored != nullptr)
    iface->forget_stored (backend);
}
