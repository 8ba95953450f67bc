/* The engine's block store (nvm-angaza.h): the 32 blocks in memory, the
 * engine's reads and writes, the idle flush, and loading and flushing the
 * store image through the bound backend. */
#include "nvm-angaza.h"

#include <array>
#include <cstring>
#include <new>

#include "error.h"
#include "guard.h"
#include "log-text.h"
#include "real-clock.h"

// Offsets into the store image: the header comes first and the slots follow it directly.
static constexpr gsize HEADER_SIZE = KPN_NVM_IMAGE_HEADER_SIZE;
static constexpr gsize SLOTS_SIZE = KPN_NVM_IMAGE_SLOTS_SIZE;

// Returned as static bytes by get_magic_signature; none of its values is interpreted here.
static constexpr std::array<guint8, KPN_NVM_ANGAZA_MAGIC_SIGNATURE_SIZE> magic_signature = {
  0x5c, 0x07, 0xe9, 0x31, 0xa4, 0x6b, 0xd2, 0x88,
  0x0f, 0x73, 0xb6, 0x1d, 0xe5, 0x49, 0x2a, 0xc0,
};

// Engine state of one store, built in place in priv_storage so that finalize can wipe it along
// with the device secret in the slots.
struct KpnNvmAngazaPrivate
{
  // TRUE once an image was loaded or a flush succeeded; FALSE means the backend holds no store
  // yet.
  gboolean present = FALSE;
  // Set by a write whose every block was accepted, cleared only by a successful flush.
  gboolean dirty = FALSE;
  // Thread-default context when the instance was created; the idle flush is attached here.
  GMainContext *context = nullptr;
  KpgClock *clock = nullptr;
  // May be NULL until set; flush asserts that it is set, and write then stages nothing.
  KpnNvmBackend *backend = nullptr;
  // Pending idle flush, or NULL; at most one exists at a time.
  GSource *flush_source = nullptr;
  // Wall-clock microseconds of the last flush or loaded image, with whole-second resolution; 0
  // before either.
  gint64 timestamp_us = 0;
  // Bit n set when slot n holds a block; only these slots can be read.
  guint32 valid_blocks = 0;
  // Indexed by block id.
  std::array<payg_nv_block_t, KPN_NVM_ANGAZA_N_SLOTS> blocks = {};
};

struct _KpnNvmAngaza
{
  GObject parent_instance;

  // Points into priv_storage from _init until finalize, which sets it to NULL.
  KpnNvmAngazaPrivate *priv;
  /* Storage for priv, constructed in place in _init. */
  alignas (KpnNvmAngazaPrivate) unsigned char priv_storage[sizeof (KpnNvmAngazaPrivate)];
};

enum
{
  PROP_0,
  PROP_CLOCK,
  PROP_BACKEND,
};

static void kpn_nvm_angaza_nvm_iface_init (KpnNvmInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE (KpnNvmAngaza, kpn_nvm_angaza, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM, kpn_nvm_angaza_nvm_iface_init))

/* Image ------------------------------------------------------------------- */

/* An image in memory; the blocks carry the device secret, so it is wiped
 * when it goes. */
struct Image
{
  std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE> bytes = {};

  Image () = default;
  Image (const Image &) = delete;
  Image &operator= (const Image &) = delete;
  // explicit_bzero is not optimised away, so the secret does not outlive the image, whether the
  // image was written or read.
  ~Image () { explicit_bzero (bytes.data (), bytes.size ()); }
};

// Lays out the version, valid-block mask, timestamp and all slots into the image buffer.
static gboolean
build_image (const KpnNvmAngazaPrivate *priv, Image &image, GError **error)
{
  return kpn_nvm_image_write (image.bytes.data (), image.bytes.size (), KPN_NVM_ANGAZA_FILE_VERSION, priv->valid_blocks,
                              priv->timestamp_us, priv->blocks.data (), error);
}

/* What a data stream reports for an image shorter than its header. */
static gboolean
early_end (GError **error)
{
  // Localised like the other errors of this file, so the report can be put back into English.
  kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Unexpected early end-of-stream");
  return FALSE;
}

/* KpnNvm operations ------------------------------------------------------- */

static gboolean
kpn_nvm_angaza_is_present (KpnNvm *nvm)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_ANGAZA (nvm), FALSE);

  return KPN_NVM_ANGAZA (nvm)->priv->present;
}

static gint64
kpn_nvm_angaza_get_time (KpnNvm *nvm)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_ANGAZA (nvm), 0);

  return KPN_NVM_ANGAZA (nvm)->priv->timestamp_us;
}

// Destroying the source detaches it from the context; the reference taken at creation is dropped
// after that.
static void
cancel_idle_flush (KpnNvmAngazaPrivate *priv)
{
  if (priv->flush_source == nullptr)
    return;
  g_source_destroy (priv->flush_source);
  g_clear_pointer (&priv->flush_source, g_source_unref);
}

static gboolean
kpn_nvm_angaza_flush (KpnNvm *nvm, gboolean may_create, GError **error)
{
  KPG_DEBUG ("may_create = %s", may_create ? "true" : "false");
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_ANGAZA (nvm), FALSE);

  KpnNvmAngazaPrivate *priv = KPN_NVM_ANGAZA (nvm)->priv;
  KPG_ASSERT (priv->backend != NULL);

  // The flush now serves any pending idle request, so that request would otherwise write a second
  // time; it is dropped even when nothing is written below.
  cancel_idle_flush (priv);

  /* A store never found in the backend is created only on request, and only
   * with something to write. */
  if (!priv->present && (!priv->dirty || !may_create))
    return TRUE;

  // Stamped before writing, so the stored time is the time of this flush; the glue divides it back
  // into seconds to catch up on the absence.
  priv->timestamp_us = kpg_clock_get_wallclock_time (priv->clock) * G_USEC_PER_SEC;

  gboolean ok;
  // A block-path backend already staged each accepted block in kpn_nvm_angaza_write, so only the
  // timestamp is committed; any other backend receives the whole image rewritten.
  if (kpn_nvm_backend_can_write_blocks (priv->backend))
    {
      ok = kpn_nvm_backend_flush_blocks (priv->backend, priv->timestamp_us, nullptr, error);
    }
  else
    {
      Image image;
      ok = build_image (priv, image, error)
           && kpn_nvm_backend_do_flush (priv->backend, image.bytes.data (), image.bytes.size (), nullptr, error);
    }
  // On failure dirty stays TRUE, so a later flush writes the blocks again.
  if (!ok)
    return FALSE;

  priv->present = TRUE;
  priv->dirty = FALSE;
  return TRUE;
}

static gboolean
kpn_nvm_angaza_load_backend (KpnNvm *nvm, KpnNvmBackend *backend, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (nvm), FALSE);
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);

  KpnNvmAngazaPrivate *priv = KPN_NVM_ANGAZA (nvm)->priv;

  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, cancellable, error);
  if (stream == nullptr)
    return FALSE;

  /* Read straight into buffers that are wiped afterwards: a buffered stream
   * would keep its own copy of the blocks, secret included. */
  Image image;
  gsize n_read = 0;
  // The header is read first, because its version decides whether the rest can be parsed.
  if (!g_input_stream_read_all (stream, image.bytes.data (), HEADER_SIZE, &n_read, cancellable, error))
    return FALSE;
  // Fewer than 4 bytes is treated as an early end before any attempt to read a version.
  if (n_read < 4)
    return early_end (error);

  guint32 version = 0;
  if (!kpn_nvm_image_get_version (image.bytes.data (), n_read, &version, error))
    return FALSE;
  // Checked before the full header length, so a store of another version whose header is shorter
  // is reported as a version mismatch rather than an early end.
  if (version != KPN_NVM_ANGAZA_FILE_VERSION)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Expected version %u; got %u",
                          KPN_NVM_ANGAZA_FILE_VERSION, version);
      return FALSE;
    }
  if (n_read < HEADER_SIZE)
    return early_end (error);

  // Reuses n_read; the slots go directly after the header inside the same wiped buffer, and any
  // bytes the stream has beyond them are not read.
  if (!g_input_stream_read_all (stream, &image.bytes[HEADER_SIZE], SLOTS_SIZE, &n_read, cancellable, error))
    return FALSE;
  // A stream that ends inside the slots is reported with both counts, for example 1000 expected
  // and 400 read.
  if (n_read != SLOTS_SIZE)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "expected to read %lu bytes, but read %lu bytes",
                          (unsigned long) SLOTS_SIZE, (unsigned long) n_read);
      return FALSE;
    }

  /* Only a complete image changes the store. */
  guint32 valid_blocks = 0;
  gint64 timestamp_us = 0;
  if (!kpn_nvm_image_get_valid_blocks (image.bytes.data (), image.bytes.size (), &valid_blocks, error)
      || !kpn_nvm_image_get_timestamp (image.bytes.data (), image.bytes.size (), &timestamp_us, error)
      || !kpn_nvm_image_read_slots (image.bytes.data (), image.bytes.size (), priv->blocks.data (), error))
    return FALSE;
  // Reached only after every field parsed; dirty is left as it was.
  priv->present = TRUE;
  priv->valid_blocks = valid_blocks;
  priv->timestamp_us = timestamp_us;
  return TRUE;
}

static GBytes *
kpn_nvm_angaza_get_magic_signature (KpnNvm *nvm)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (nvm), NULL);

  // Static bytes: the table lives as long as the program, so nothing is copied or freed with the
  // GBytes.
  return g_bytes_new_static (magic_signature.data (), magic_signature.size ());
}

static GFile *
kpn_nvm_angaza_get_file (KpnNvm *nvm)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (nvm), NULL);

  // An empty value counts as unset and falls back to the default path.
  const char *path = g_getenv (KPN_NVM_ANGAZA_FILE_PATH_ENV);
  if (path == nullptr || *path == '\0')
    path = KPN_NVM_ANGAZA_DEFAULT_FILE;
  return g_file_new_for_path (path);
}

static void
kpn_nvm_angaza_nvm_iface_init (KpnNvmInterface *iface)
{
  iface->is_present = kpn_nvm_angaza_is_present;
  iface->get_time = kpn_nvm_angaza_get_time;
  iface->flush = kpn_nvm_angaza_flush;
  iface->load_backend = kpn_nvm_angaza_load_backend;
  iface->get_magic_signature = kpn_nvm_angaza_get_magic_signature;
  iface->get_file = kpn_nvm_angaza_get_file;
}

/* Blocks ------------------------------------------------------------------ */

int
kpn_nvm_angaza_read (KpnNvmAngaza *self, guint8 block_id, payg_nv_block_t *out)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_ANGAZA (self), 1);
  // valid_blocks has one bit per id, so the id range must stay within the 32 slots.
  KPG_RETURN_VAL_IF_FAIL (block_id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX, 1);

  KpnNvmAngazaPrivate *priv = self->priv;
  // A slot never written or loaded reads as missing (1), and @out is left untouched.
  if ((priv->valid_blocks & (1u << block_id)) == 0)
    return 1;

  /* The copy holds engine state (the secret among it): wiped on every path. */
  payg_nv_block_t test_block = priv->blocks[block_id];
  // A slot whose block carries a different id is refused rather than handed to the engine.
  gboolean same_id = KPG_WARN_IF_FAIL (payg_nv_block_id (&test_block) == block_id);
  if (same_id)
    *out = test_block;
  explicit_bzero (&test_block, sizeof test_block);
  return same_id ? 0 : 1;
}

static gboolean
kpn_nvm_angaza_idle_flush_cb (gpointer user_data)
{
  auto *self = KPN_NVM_ANGAZA (user_data);
  g_autoptr(GError) error = nullptr;

  kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Flushing engine state to non-volatile storage");
  // g_error aborts the program, so a failed idle flush is fatal; with may_create FALSE it never
  // creates a store that is not yet present.
  if (!kpn_nvm_flush (KPN_NVM (self), FALSE, &error))
    g_error ("%s: %s", __func__, error != nullptr ? error->message : "Unspecified flush error");

  return G_SOURCE_REMOVE;
}

void
kpn_nvm_angaza_write (KpnNvmAngaza *self, const payg_nv_block_t *blocks, guint8 n_blocks)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_ANGAZA (self));

  KpnNvmAngazaPrivate *priv = self->priv;

  KPG_DEBUG ("%u blocks", (guint) n_blocks);

  /* The blocks are checked before anything keeps them, and a block-path
   * backend stages exactly the blocks stored here: an invalid block never
   * reaches the medium, and memory and medium never hold different blocks.
   * A bad block ends the call; the ones before it are kept. */
  guint accepted = 0;
  gboolean complete = TRUE;
  // Example: with three blocks whose second is invalid, accepted ends at 1, only the first is
  // stored and staged, and complete is FALSE.
  for (; accepted < n_blocks; accepted++)
    {
      const payg_nv_block_t *block = &blocks[accepted];
      if (!KPG_WARN_IF_FAIL (payg_nv_block_is_valid (block)))
        {
          complete = FALSE;
          break;
        }

      guint8 block_id = payg_nv_block_id (block);
      KPG_DEBUG ("write %u", (guint) block_id);
      if (!KPG_WARN_IF_FAIL (block_id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX))
        {
          complete = FALSE;
          break;
        }

      // A later block with the same id overwrites an earlier one in the same call.
      priv->blocks[block_id] = *block;
      priv->valid_blocks |= 1u << block_id;
    }

  // Only the accepted prefix is staged, so the backend sees exactly the blocks kept in memory.
  if (accepted > 0 && priv->backend != nullptr && kpn_nvm_backend_can_write_blocks (priv->backend))
    kpn_nvm_backend_write_blocks (priv->backend, blocks, (guint8) accepted);

  // A partial write leaves dirty and the flush schedule as they were.
  if (!complete)
    return;

  priv->dirty = TRUE;

  // Writes arriving before the pending flush runs share it.
  if (priv->flush_source != nullptr)
    return;

  KPG_DEBUG ("scheduling flush");
  priv->flush_source = g_idle_source_new ();
  // The priority decides where the flush falls among the other sources of the context.
  g_source_set_priority (priv->flush_source, KPN_NVM_ANGAZA_FLUSH_PRIORITY);
  g_source_set_callback (priv->flush_source, kpn_nvm_angaza_idle_flush_cb, self, nullptr);
  g_source_set_static_name (priv->flush_source, "kpn_nvm_angaza_idle_flush_cb");
  g_source_attach (priv->flush_source, priv->context);
}

gboolean
kpn_nvm_angaza_has_unsaved_blocks (KpnNvmAngaza *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_ANGAZA (self), FALSE);

  return self->priv->dirty;
}

/* GObject ----------------------------------------------------------------- */

static void
kpn_nvm_angaza_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *)
{
  KpnNvmAngazaPrivate *priv = KPN_NVM_ANGAZA (object)->priv;

  switch (prop_id)
    {
    case PROP_CLOCK:
      // Construct-only: the clock is set once.
      KPG_ASSERT (priv->clock == NULL);
      priv->clock = KPG_CLOCK (g_value_dup_object (value));
      break;
    case PROP_BACKEND:
      // The backend may be replaced; the previous one is released first.
      g_clear_object (&priv->backend);
      priv->backend = KPN_NVM_BACKEND (g_value_dup_object (value));
      break;
    default:
      KPG_ASSERT_NOT_REACHED ();
    }
}

static void
kpn_nvm_angaza_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *)
{
  KpnNvmAngazaPrivate *priv = KPN_NVM_ANGAZA (object)->priv;

  switch (prop_id)
    {
    case PROP_CLOCK:
      g_value_set_object (value, priv->clock);
      break;
    case PROP_BACKEND:
      g_value_set_object (value, priv->backend);
      break;
    default:
      KPG_ASSERT_NOT_REACHED ();
    }
}

static void
kpn_nvm_angaza_constructed (GObject *object)
{
  KpnNvmAngazaPrivate *priv = KPN_NVM_ANGAZA (object)->priv;

  G_OBJECT_CLASS (kpn_nvm_angaza_parent_class)->constructed (object);

  // Without a given clock the store stamps flushes with the real clock.
  if (priv->clock == nullptr)
    priv->clock = kpg_real_clock_new ();
  KPG_ASSERT (KPG_IS_CLOCK (priv->clock));
}

static void
kpn_nvm_angaza_dispose (GObject *object)
{
  KpnNvmAngazaPrivate *priv = KPN_NVM_ANGAZA (object)->priv;

  /* Whoever needs the last writes flushes before releasing the store. */
  cancel_idle_flush (priv);
  // Drops the reference taken in _init.
  g_clear_pointer (&priv->context, g_main_context_unref);
  g_clear_object (&priv->clock);
  g_clear_object (&priv->backend);

  G_OBJECT_CLASS (kpn_nvm_angaza_parent_class)->dispose (object);
}

static void
kpn_nvm_angaza_finalize (GObject *object)
{
  auto *self = KPN_NVM_ANGAZA (object);

  /* The slots hold the device secret. */
  self->priv->~KpnNvmAngazaPrivate ();
  explicit_bzero (self->priv_storage, sizeof self->priv_storage);
  self->priv = nullptr;
  G_OBJECT_CLASS (kpn_nvm_angaza_parent_class)->finalize (object);
}

static void
kpn_nvm_angaza_class_init (KpnNvmAngazaClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->set_property = kpn_nvm_angaza_set_property;
  object_class->get_property = kpn_nvm_angaza_get_property;
  object_class->constructed = kpn_nvm_angaza_constructed;
  object_class->dispose = kpn_nvm_angaza_dispose;
  object_class->finalize = kpn_nvm_angaza_finalize;

  g_object_class_override_property (object_class, PROP_CLOCK, "clock");
  g_object_class_override_property (object_class, PROP_BACKEND, "backend");
}

static void
kpn_nvm_angaza_init (KpnNvmAngaza *self)
{
  // GObject allocates the instance without running C++ constructors; placement new applies the
  // member defaults.
  self->priv = new (self->priv_storage) KpnNvmAngazaPrivate ();
  self->priv->context = g_main_context_ref_thread_default ();
}

KpnNvmAngaza *
kpn_nvm_angaza_new (KpgClock *clock)
{
  // A NULL clock is allowed; constructed substitutes a real one.
  KPG_RETURN_VAL_IF_FAIL (clock == NULL || KPG_IS_CLOCK (clock), NULL);

  return KPN_NVM_ANGAZA (g_object_new (KPN_TYPE_NVM_ANGAZA, "clock", clock, NULL));
}
