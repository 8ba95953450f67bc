/*
 * Implements the NVM backend interface over two byte buffers held by a GObject. Callers load input
 * with kpn_fuzz_backend_set_data, and do_read serves it as a memory stream. do_flush copies what
 * it is given into a second buffer, which kpn_fuzz_backend_get_flushed exposes. Each buffer is
 * replaced, never appended to, and both are released at finalize.
 */
#include "fuzz-backend.h"

struct _KpnFuzzBackend
{
  GObject parent_instance;

  // Returned as given by storage_size. It is set once in kpn_fuzz_backend_new and never compared
  // with the length of data or flushed.
  gsize storage_size;
  GBytes *data;
  GBytes *flushed;
};

static void kpn_fuzz_backend_backend_iface_init (KpnNvmBackendInterface *iface);

G_DEFINE_TYPE_WITH_CODE (KpnFuzzBackend, kpn_fuzz_backend, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM_BACKEND, kpn_fuzz_backend_backend_iface_init))

static gboolean
kpn_fuzz_backend_do_flush (KpnNvmBackend *backend, gconstpointer data, gsize length,
                           GCancellable *, GError **)
{
  auto *self = KPN_FUZZ_BACKEND (backend);

  // Drops the previous flush first, so repeated flushes keep only the latest bytes and leak
  // nothing.
  g_clear_pointer (&self->flushed, g_bytes_unref);
  self->flushed = g_bytes_new (data, length);
  return TRUE;
}

static GInputStream *
kpn_fuzz_backend_do_read (KpnNvmBackend *backend, GCancellable *, GError **error)
{
  auto *self = KPN_FUZZ_BACKEND (backend);

  if (self->data == nullptr)
    {
      g_set_error_literal (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT, "Nothing stored");
      return nullptr;
    }
  // The stream takes its own reference to the bytes, so a later set_data does not affect a stream
  // already handed out.
  return g_memory_input_stream_new_from_bytes (self->data);
}

static gsize
kpn_fuzz_backend_storage_size (KpnNvmBackend *backend)
{
  return KPN_FUZZ_BACKEND (backend)->storage_size;
}

static void
kpn_fuzz_backend_backend_iface_init (KpnNvmBackendInterface *iface)
{
  iface->do_flush = kpn_fuzz_backend_do_flush;
  iface->do_read = kpn_fuzz_backend_do_read;
  iface->storage_size = kpn_fuzz_backend_storage_size;
}

static void
kpn_fuzz_backend_finalize (GObject *object)
{
  auto *self = KPN_FUZZ_BACKEND (object);

  g_clear_pointer (&self->data, g_bytes_unref);
  g_clear_pointer (&self->flushed, g_bytes_unref);
  G_OBJECT_CLASS (kpn_fuzz_backend_parent_class)->finalize (object);
}

static void
kpn_fuzz_backend_class_init (KpnFuzzBackendClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = kpn_fuzz_backend_finalize;
}

static void
kpn_fuzz_backend_init (KpnFuzzBackend *)
{
}

KpnFuzzBackend *
kpn_fuzz_backend_new (gsize storage_size)
{
  auto *self = KPN_FUZZ_BACKEND (g_object_new (KPN_TYPE_FUZZ_BACKEND, NULL));
  self->storage_size = storage_size;
  return self;
}

void
kpn_fuzz_backend_set_data (KpnFuzzBackend *self, const guint8 *data, gsize len)
{
  g_clear_pointer (&self->data, g_bytes_unref);
  self->data = g_bytes_new (data, len);
}

GBytes *
kpn_fuzz_backend_get_flushed (KpnFuzzBackend *self)
{
  // The returned pointer stops being valid on the next do_flush or when the object is finalized.
  return self->flushed;
}
