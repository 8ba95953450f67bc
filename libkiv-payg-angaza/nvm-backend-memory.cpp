/* The in-memory backend of the unit tests and fuzz targets
 * (nvm-backend-memory.h): either path over an image held in memory, with a
 * log of its calls and failures on request. */
#include "nvm-backend-memory.h"

#include <array>
#include <cstring>
#include <new>
#include <string>

#include "guard.h"
#include "nvm-image.h"

namespace {

// Per-instance state, built in place in priv_storage by kpn_nvm_backend_memory_init and destroyed
// by finalize, so that its C++ members get real constructors and destructors inside a GObject
// instance.
struct Priv
{
  // Fixed by kpn_nvm_backend_memory_new; the block slots check it and refuse to run on the byte
  // path.
  KpnNvmBackendMemoryPath path = KPN_NVM_BACKEND_MEMORY_BYTE_PATH;
  gsize storage_size = 0;
  KpnNvmBackendMemoryFailures failures = KPN_NVM_BACKEND_MEMORY_FAIL_NONE;
  // One owned reference to the stored image, or NULL when nothing is stored; do_flush,
  // flush_blocks and set_image each replace it.
  GBytes *image = nullptr;
  std::string log;
  // Compared by address only: no reference is held, and the stream belongs to whoever called
  // do_read.
  gconstpointer last_stream = nullptr;
  /* Block path: bit i set when staged[i] holds a block not yet committed. */
  guint32 staged_blocks = 0;
  // Indexed by block id; finalize wipes these entries along with the rest of priv_storage.
  std::array<payg_nv_block_t, KPN_NVM_ANGAZA_N_SLOTS> staged {};
};

/* A copy of a store image, wiped when released: the blocks carry the device
 * secret. */
struct WipedCopy
{
  // Owned copy from g_memdup2; the size is kept so the whole copy can be wiped before it is freed.
  guint8 *data;
  gsize size;
};

}  // namespace

struct _KpnNvmBackendMemory
{
  GObject parent_instance;

  Priv *priv;
  // Raw storage that Priv is placement-constructed into, sized and aligned for it.
  alignas (Priv) unsigned char priv_storage[sizeof (Priv)];
};

static void kpn_nvm_backend_memory_backend_iface_init (KpnNvmBackendInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE (KpnNvmBackendMemory, kpn_nvm_backend_memory, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM_BACKEND,
                                                      kpn_nvm_backend_memory_backend_iface_init))

/* Helpers ----------------------------------------------------------------- */

static void
wiped_copy_free (gpointer p)
{
  auto *copy = static_cast<WipedCopy *> (p);
  // Wiped before g_free so the copy does not linger in freed memory.
  explicit_bzero (copy->data, copy->size);
  g_free (copy->data);
  g_free (copy);
}

static GBytes *
wiped_bytes_new (gconstpointer data, gsize size)
{
  auto *copy = g_new (WipedCopy, 1);
  copy->data = static_cast<guint8 *> (g_memdup2 (data, size));
  copy->size = size;
  // The GBytes points straight at copy->data and hands the whole WipedCopy to wiped_copy_free when
  // its last reference goes.
  return g_bytes_new_with_free_func (copy->data, size, wiped_copy_free, copy);
}

static gboolean
injected_failure (Priv *priv, KpnNvmBackendMemoryFailures failure, GError **error)
{
  // failures is a bit set, so one call can fail while the others still succeed.
  if ((priv->failures & failure) == 0)
    return FALSE;
  g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, KPN_NVM_BACKEND_MEMORY_INJECTED_FAILURE);
  return TRUE;
}

/* KpnNvmBackend ----------------------------------------------------------- */

static GInputStream *
kpn_nvm_backend_memory_do_read (KpnNvmBackend *backend, GCancellable *, GError **error)
{
  Priv *priv = KPN_NVM_BACKEND_MEMORY (backend)->priv;

  // Logged before the injected-failure check, so calls that fail on request still show in the log.
  priv->log += "do_read;";
  if (injected_failure (priv, KPN_NVM_BACKEND_MEMORY_FAIL_READ, error))
    return nullptr;
  if (priv->image == nullptr)
    {
      g_set_error_literal (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT, "Nothing stored");
      return nullptr;
    }
  // The stream takes its own reference to the image, so a later flush that replaces priv->image
  // does not disturb a reader still open.
  GInputStream *stream = g_memory_input_stream_new_from_bytes (priv->image);
  // Set only on success; a failed read leaves the previous stream recorded.
  priv->last_stream = stream;
  return stream;
}

static gboolean
kpn_nvm_backend_memory_do_flush (KpnNvmBackend *backend, gconstpointer data, gsize length,
                                 GCancellable *, GError **error)
{
  Priv *priv = KPN_NVM_BACKEND_MEMORY (backend)->priv;

  priv->log += "do_flush:" + std::to_string (length) + ";";
  if (injected_failure (priv, KPN_NVM_BACKEND_MEMORY_FAIL_FLUSH, error))
    return FALSE;
  // Dropping this reference does not end streams already handed out, since each holds its own.
  g_clear_pointer (&priv->image, g_bytes_unref);
  // A wiped copy is kept, so the caller's buffer stays borrowed only for the duration of the call.
  priv->image = wiped_bytes_new (data, length);
  return TRUE;
}

static gsize
kpn_nvm_backend_memory_storage_size (KpnNvmBackend *backend)
{
  return KPN_NVM_BACKEND_MEMORY (backend)->priv->storage_size;
}

static gboolean
kpn_nvm_backend_memory_can_write_blocks (KpnNvmBackend *backend)
{
  return KPN_NVM_BACKEND_MEMORY (backend)->priv->path == KPN_NVM_BACKEND_MEMORY_BLOCK_PATH;
}

static void
kpn_nvm_backend_memory_write_blocks (KpnNvmBackend *backend, const payg_nv_block_t *blocks, guint8 n_blocks)
{
  Priv *priv = KPN_NVM_BACKEND_MEMORY (backend)->priv;
  KPG_RETURN_IF_FAIL (priv->path == KPN_NVM_BACKEND_MEMORY_BLOCK_PATH);

  priv->log += "write_blocks:";
  for (guint i = 0; i < n_blocks; i++)
    {
      guint8 id = payg_nv_block_id (&blocks[i]);
      priv->log += (i > 0 ? "," : "") + std::to_string (id);
      // An id above the maximum is warned about and skipped, leaving both the staged array and the
      // bitmap untouched.
      if (!KPG_WARN_IF_FAIL (id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX))
        continue;
      // A later write of the same id replaces the earlier staged block: writing ids 2,5 and then 2
      // again leaves staged_blocks at 0x24 and staged[2] holding the last block.
      priv->staged[id] = blocks[i];
      priv->staged_blocks |= 1u << id;
    }
  priv->log += ";";
}

static gboolean
kpn_nvm_backend_memory_flush_blocks (KpnNvmBackend *backend, gint64 timestamp_us, GCancellable *, GError **error)
{
  Priv *priv = KPN_NVM_BACKEND_MEMORY (backend)->priv;
  KPG_RETURN_VAL_IF_FAIL (priv->path == KPN_NVM_BACKEND_MEMORY_BLOCK_PATH, FALSE);

  priv->log += "flush_blocks:" + std::to_string (timestamp_us) + ";";
  // A failure on request returns before anything changes, so the staged blocks survive and a later
  // flush still commits them.
  if (injected_failure (priv, KPN_NVM_BACKEND_MEMORY_FAIL_FLUSH, error))
    return FALSE;

  /* The slots of a whole image held are kept; anything else held is
   * replaced. */
  std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE> image {};
  std::array<payg_nv_block_t, KPN_NVM_ANGAZA_N_SLOTS> slots {};
  guint32 held = 0;
  gsize size = 0;
  const auto *old = priv->image != nullptr ? static_cast<const guint8 *> (g_bytes_get_data (priv->image, &size))
                                           : nullptr;
  guint32 version = 0;
  // Old slots are kept only when the held image parses at the current version; otherwise the new
  // image starts from zeroed slots and an empty bitmap.
  gboolean whole = old != nullptr && kpn_nvm_image_get_version (old, size, &version, nullptr)
                   && version == KPN_NVM_ANGAZA_FILE_VERSION
                   && kpn_nvm_image_read_slots (old, size, slots.data (), nullptr);
  /* Where the slots are, so is the bitmap. */
  if (whole)
    kpn_nvm_image_get_valid_blocks (old, size, &held, nullptr);
  // Staged blocks override the slots that were held. For example, held 0x03 and staged 0x04 give
  // the new bitmap 0x07.
  for (guint id = 0; id < KPN_NVM_ANGAZA_N_SLOTS; id++)
    if ((priv->staged_blocks & (1u << id)) != 0)
      slots[id] = priv->staged[id];
  gboolean written = kpn_nvm_image_write (image.data (), image.size (), KPN_NVM_ANGAZA_FILE_VERSION,
                                          held | priv->staged_blocks, timestamp_us, slots.data (), error);
  // The merged slots are wiped whether or not the write succeeded.
  explicit_bzero (slots.data (), sizeof (slots));
  // On failure the held image and the staging are left exactly as they were.
  if (!written)
    return FALSE;

  g_clear_pointer (&priv->image, g_bytes_unref);
  priv->image = wiped_bytes_new (image.data (), image.size ());
  explicit_bzero (image.data (), image.size ());
  // Staging is cleared only after the new image is held, so do_read never sees blocks that are
  // merely staged.
  explicit_bzero (priv->staged.data (), sizeof (priv->staged));
  priv->staged_blocks = 0;
  return TRUE;
}

static const char *
kpn_nvm_backend_memory_get_kind (KpnNvmBackend *)
{
  return "memory";
}

static void
kpn_nvm_backend_memory_backend_iface_init (KpnNvmBackendInterface *iface)
{
  iface->do_flush = kpn_nvm_backend_memory_do_flush;
  iface->do_read = kpn_nvm_backend_memory_do_read;
  iface->storage_size = kpn_nvm_backend_memory_storage_size;
  iface->can_write_blocks = kpn_nvm_backend_memory_can_write_blocks;
  iface->write_blocks = kpn_nvm_backend_memory_write_blocks;
  iface->flush_blocks = kpn_nvm_backend_memory_flush_blocks;
  iface->get_kind = kpn_nvm_backend_memory_get_kind;
}

/* GObject ----------------------------------------------------------------- */

static void
kpn_nvm_backend_memory_finalize (GObject *object)
{
  auto *self = KPN_NVM_BACKEND_MEMORY (object);

  // The image reference is released before Priv is destroyed, because the destructor does not
  // release it.
  g_clear_pointer (&self->priv->image, g_bytes_unref);
  /* Staged blocks carry engine state, the secret among it. */
  self->priv->~Priv ();
  explicit_bzero (self->priv_storage, sizeof self->priv_storage);
  self->priv = nullptr;
  G_OBJECT_CLASS (kpn_nvm_backend_memory_parent_class)->finalize (object);
}

static void
kpn_nvm_backend_memory_class_init (KpnNvmBackendMemoryClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = kpn_nvm_backend_memory_finalize;
}

static void
kpn_nvm_backend_memory_init (KpnNvmBackendMemory *self)
{
  self->priv = new (self->priv_storage) Priv ();
}

/* Public ------------------------------------------------------------------ */

KpnNvmBackendMemory *
kpn_nvm_backend_memory_new (KpnNvmBackendMemoryPath path, gsize storage_size)
{
  // Only the two defined path values are accepted; anything else returns NULL.
  KPG_RETURN_VAL_IF_FAIL (path == KPN_NVM_BACKEND_MEMORY_BYTE_PATH || path == KPN_NVM_BACKEND_MEMORY_BLOCK_PATH,
                          NULL);

  auto *self = KPN_NVM_BACKEND_MEMORY (g_object_new (KPN_TYPE_NVM_BACKEND_MEMORY, NULL));
  self->priv->path = path;
  self->priv->storage_size = storage_size;
  return self;
}

void
kpn_nvm_backend_memory_set_image (KpnNvmBackendMemory *self, GBytes *image)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_BACKEND_MEMORY (self));

  // Referencing before clearing keeps the image alive when it is the one already held.
  if (image != nullptr)
    g_bytes_ref (image);
  g_clear_pointer (&self->priv->image, g_bytes_unref);
  self->priv->image = image;
}

GBytes *
kpn_nvm_backend_memory_get_image (KpnNvmBackendMemory *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND_MEMORY (self), NULL);

  // Borrowed: valid only until the next flush, flush_blocks or set_image replaces it.
  return self->priv->image;
}

void
kpn_nvm_backend_memory_set_failures (KpnNvmBackendMemory *self, KpnNvmBackendMemoryFailures failures)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_BACKEND_MEMORY (self));

  self->priv->failures = failures;
}

const char *
kpn_nvm_backend_memory_get_log (KpnNvmBackendMemory *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND_MEMORY (self), NULL);

  // Points into the log string, so the next append or clear can invalidate it.
  return self->priv->log.c_str ();
}

void
kpn_nvm_backend_memory_log (KpnNvmBackendMemory *self, const char *entry)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_BACKEND_MEMORY (self));
  KPG_RETURN_IF_FAIL (entry != NULL);

  // Same format as the slot entries, so the caller's entry falls in order among them.
  self->priv->log += entry;
  self->priv->log += ";";
}

void
kpn_nvm_backend_memory_clear_log (KpnNvmBackendMemory *self)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_BACKEND_MEMORY (self));

  self->priv->log.clear ();
}

gconstpointer
kpn_nvm_backend_memory_peek_last_stream (KpnNvmBackendMemory *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND_MEMORY (self), NULL);

  return self->priv->last_stream;
}
