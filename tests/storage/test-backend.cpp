/*
 * Implements KpnNvmBackend for tests: each slot appends an entry to a GString log and then acts on
 * one GBytes image, which do_flush replaces and do_read serves as a memory stream. A fail flag
 * makes both flush slots report an error after logging, so a failed call still shows in the log.
 * The path given to kpn_test_backend_new decides only what can_write_blocks answers; the block
 * slots log and store nothing.
 */
#include "test-backend.h"

struct _KpnTestBackend
{
  GObject parent_instance;

  // path decides can_write_blocks, and image is an owned reference or NULL. last_stream holds no
  // reference and is meant for pointer comparison only.
  KpnTestBackendPath path;
  GBytes *image;
  gboolean fail;
  GString *log;
  GInputStream *last_stream;
};

static void kpn_test_backend_backend_iface_init (KpnNvmBackendInterface *iface);

G_DEFINE_TYPE_WITH_CODE (KpnTestBackend, kpn_test_backend, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM_BACKEND, kpn_test_backend_backend_iface_init))

static gboolean
injected_failure (KpnTestBackend *self, GError **error)
{
  // When fail is set, fills error and returns TRUE, so the caller returns before changing
  // anything.
  if (!self->fail)
    return FALSE;
  g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Injected failure");
  return TRUE;
}

static gboolean
kpn_test_backend_do_flush (KpnNvmBackend *backend, gconstpointer data, gsize length,
                           GCancellable *, GError **error)
{
  auto *self = KPN_TEST_BACKEND (backend);

  // The entry is logged before the failure check, e.g. "do_flush:5;". On failure, the old image
  // stays in place.
  g_string_append_printf (self->log, "do_flush:%" G_GSIZE_FORMAT ";", length);
  if (injected_failure (self, error))
    return FALSE;
  g_clear_pointer (&self->image, g_bytes_unref);
  self->image = g_bytes_new (data, length);
  return TRUE;
}

static GInputStream *
kpn_test_backend_do_read (KpnNvmBackend *backend, GCancellable *, GError **error)
{
  auto *self = KPN_TEST_BACKEND (backend);

  g_string_append (self->log, "do_read;");
  if (self->image == nullptr)
    {
      g_set_error_literal (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT, "Nothing stored");
      return nullptr;
    }
  // The stream reads the stored GBytes itself, so a later flush replaces self->image without
  // altering what this stream reads.
  self->last_stream = g_memory_input_stream_new_from_bytes (self->image);
  return self->last_stream;
}

static gboolean
kpn_test_backend_can_write_blocks (KpnNvmBackend *backend)
{
  return KPN_TEST_BACKEND (backend)->path == KPN_TEST_BACKEND_BLOCK_PATH;
}

static void
kpn_test_backend_write_blocks (KpnNvmBackend *backend, const payg_nv_block_t *blocks, guint8 n_blocks)
{
  auto *self = KPN_TEST_BACKEND (backend);

  g_string_append (self->log, "write_blocks:");
  // Ids are joined by commas; for example, two blocks with ids 0 and 1 log "write_blocks:0,1;".
  for (guint i = 0; i < n_blocks; i++)
    g_string_append_printf (self->log, "%s%u", i > 0 ? "," : "", (guint) payg_nv_block_id (&blocks[i]));
  g_string_append (self->log, ";");
}

static gboolean
kpn_test_backend_flush_blocks (KpnNvmBackend *backend, gint64 timestamp_us, GCancellable *, GError **error)
{
  auto *self = KPN_TEST_BACKEND (backend);

  g_string_append_printf (self->log, "flush_blocks:%" G_GINT64_FORMAT ";", timestamp_us);
  return !injected_failure (self, error);
}

static void
kpn_test_backend_backend_iface_init (KpnNvmBackendInterface *iface)
{
  iface->do_flush = kpn_test_backend_do_flush;
  iface->do_read = kpn_test_backend_do_read;
  iface->can_write_blocks = kpn_test_backend_can_write_blocks;
  iface->write_blocks = kpn_test_backend_write_blocks;
  iface->flush_blocks = kpn_test_backend_flush_blocks;
}

static void
kpn_test_backend_finalize (GObject *object)
{
  auto *self = KPN_TEST_BACKEND (object);

  // Frees the log and the image. last_stream is not freed because it was never owned.
  g_clear_pointer (&self->image, g_bytes_unref);
  g_string_free (self->log, TRUE);
  G_OBJECT_CLASS (kpn_test_backend_parent_class)->finalize (object);
}

static void
kpn_test_backend_class_init (KpnTestBackendClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = kpn_test_backend_finalize;
}

static void
kpn_test_backend_init (KpnTestBackend *self)
{
  self->log = g_string_new (nullptr);
}

KpnTestBackend *
kpn_test_backend_new (KpnTestBackendPath path)
{
  auto *self = KPN_TEST_BACKEND (g_object_new (KPN_TYPE_TEST_BACKEND, NULL));
  // path is set after g_object_new, whose init has already created the log.
  self->path = path;
  return self;
}

void
kpn_test_backend_set_image (KpnTestBackend *self, GBytes *image)
{
  // The old image is dropped first. Passing NULL leaves no image, so do_read then fails with
  // NOT_PRESENT.
  g_clear_pointer (&self->image, g_bytes_unref);
  if (image != nullptr)
    self->image = g_bytes_ref (image);
}

GBytes *
kpn_test_backend_get_image (KpnTestBackend *self)
{
  // Returns the held image without adding a reference.
  return self->image;
}

void
kpn_test_backend_set_fail (KpnTestBackend *self, gboolean fail)
{
  self->fail = fail;
}

const char *
kpn_test_backend_get_log (KpnTestBackend *self)
{
  return self->log->str;
}

void
kpn_test_backend_log (KpnTestBackend *self, const char *entry)
{
  g_string_append_printf (self->log, "%s;", entry);
}

void
kpn_test_backend_clear_log (KpnTestBackend *self)
{
  g_string_truncate (self->log, 0);
}

GInputStream *
kpn_test_backend_peek_last_stream (KpnTestBackend *self)
{
  return self->last_stream;
}
