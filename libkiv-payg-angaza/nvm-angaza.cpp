#include "nvm-angaza.h"

#include <array>
#include <cstring>
#include <new>

#include "guard.h"
#include "real-clock.h"

static_assert (sizeof (payg_nv_block_t) == ANGAZA_PAYG_NV_BLOCK_SIZE);
static_assert (KPN_NVM_ANGAZA_FILE_SIZE == 272);

static constexpr gsize SLOTS_SIZE = KPN_NVM_ANGAZA_N_SLOTS * ANGAZA_PAYG_NV_BLOCK_SIZE;

static constexpr std::array<guint8, KPN_NVM_ANGAZA_MAGIC_SIGNATURE_SIZE> magic_signature = {
  0x5c, 0x07, 0xe9, 0x31, 0xa4, 0x6b, 0xd2, 0x88,
  0x0f, 0x73, 0xb6, 0x1d, 0xe5, 0x49, 0x2a, 0xc0,
};

struct KpnNvmAngazaPrivate
{
  gboolean present = FALSE;
  gboolean dirty = FALSE;
  GMainContext *context = nullptr;
  KpgClock *clock = nullptr;
  KpnNvmBackend *backend = nullptr;
  GSource *flush_source = nullptr;
  gint64 timestamp_us = 0;
  guint32 valid_blocks = 0;
  std::array<payg_nv_block_t, KPN_NVM_ANGAZA_N_SLOTS> blocks = {};
};

struct _KpnNvmAngaza
{
  GObject parent_instance;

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

G_DEFINE_TYPE_WITH_CODE (KpnNvmAngaza, kpn_nvm_angaza, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM, kpn_nvm_angaza_nvm_iface_init))

/* Image ------------------------------------------------------------------- */

static void
put_be32 (guint8 *p, guint32 v)
{
  v = GUINT32_TO_BE (v);
  memcpy (p, &v, sizeof v);
}

static void
put_be64 (guint8 *p, guint64 v)
{
  v = GUINT64_TO_BE (v);
  memcpy (p, &v, sizeof v);
}

static std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE>
build_image (const KpnNvmAngazaPrivate *priv)
{
  std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE> image = {};

  put_be32 (&image[0], KPN_NVM_ANGAZA_FILE_VERSION);
  put_be32 (&image[4], priv->valid_blocks);
  put_be64 (&image[8], static_cast<guint64> (priv->timestamp_us));
  memcpy (&image[16], priv->blocks.data (), SLOTS_SIZE);
  return image;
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

  cancel_idle_flush (priv);

  /* A store never found in the backend is created only on request, and only
   * with something to write. */
  if (!priv->present && (!priv->dirty || !may_create))
    return TRUE;

  priv->timestamp_us = kpg_clock_get_wallclock_time (priv->clock) * G_USEC_PER_SEC;

  gboolean ok;
  if (kpn_nvm_backend_can_write_blocks (priv->backend))
    {
      ok = kpn_nvm_backend_flush_blocks (priv->backend, priv->timestamp_us, nullptr, error);
    }
  else
    {
      auto image = build_image (priv);
      ok = kpn_nvm_backend_do_flush (priv->backend, image.data (), image.size (), nullptr, error);
    }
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

  g_autoptr(GDataInputStream) data = g_data_input_stream_new (stream);
  g_data_input_stream_set_byte_order (data, G_DATA_STREAM_BYTE_ORDER_BIG_ENDIAN);

  g_autoptr(GError) local_error = nullptr;
  guint32 version = g_data_input_stream_read_uint32 (data, cancellable, &local_error);
  if (local_error != nullptr)
    {
      g_propagate_error (error, static_cast<GError *> (g_steal_pointer (&local_error)));
      return FALSE;
    }
  if (version != KPN_NVM_ANGAZA_FILE_VERSION)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                   "Expected version %u; got %u", KPN_NVM_ANGAZA_FILE_VERSION, version);
      return FALSE;
    }

  guint32 valid_blocks = g_data_input_stream_read_uint32 (data, cancellable, &local_error);
  if (local_error != nullptr)
    {
      g_propagate_error (error, static_cast<GError *> (g_steal_pointer (&local_error)));
      return FALSE;
    }
  gint64 timestamp_us = g_data_input_stream_read_int64 (data, cancellable, &local_error);
  if (local_error != nullptr)
    {
      g_propagate_error (error, static_cast<GError *> (g_steal_pointer (&local_error)));
      return FALSE;
    }

  std::array<payg_nv_block_t, KPN_NVM_ANGAZA_N_SLOTS> blocks;
  gsize n_read = 0;
  if (!g_input_stream_read_all (G_INPUT_STREAM (data), blocks.data (), SLOTS_SIZE, &n_read, cancellable, error))
    return FALSE;
  if (n_read != SLOTS_SIZE)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
                   "expected to read %lu bytes, but read %lu bytes",
                   (unsigned long) SLOTS_SIZE, (unsigned long) n_read);
      return FALSE;
    }

  /* Only a complete image changes the store. */
  priv->present = TRUE;
  priv->valid_blocks = valid_blocks;
  priv->timestamp_us = timestamp_us;
  priv->blocks = blocks;
  return TRUE;
}

static GBytes *
kpn_nvm_angaza_get_magic_signature (KpnNvm *nvm)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (nvm), NULL);

  return g_bytes_new_static (magic_signature.data (), magic_signature.size ());
}

static GFile *
kpn_nvm_angaza_get_file (KpnNvm *nvm)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (nvm), NULL);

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
  KPG_RETURN_VAL_IF_FAIL (block_id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX, 1);

  KpnNvmAngazaPrivate *priv = self->priv;
  if ((priv->valid_blocks & (1u << block_id)) == 0)
    return 1;

  payg_nv_block_t test_block = priv->blocks[block_id];
  KPG_RETURN_VAL_IF_FAIL (payg_nv_block_id (&test_block) == block_id, 1);

  *out = test_block;
  return 0;
}

static gboolean
kpn_nvm_angaza_idle_flush_cb (gpointer user_data)
{
  auto *self = KPN_NVM_ANGAZA (user_data);
  g_autoptr(GError) error = nullptr;

  g_message ("Flushing engine state to non-volatile storage");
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

  /* A block-path backend stages the blocks as handed over, before they are
   * checked here. */
  if (priv->backend != nullptr && kpn_nvm_backend_can_write_blocks (priv->backend))
    kpn_nvm_backend_write_blocks (priv->backend, blocks, n_blocks);

  for (guint i = 0; i < n_blocks; i++)
    {
      const payg_nv_block_t *block = &blocks[i];
      KPG_RETURN_IF_FAIL (payg_nv_block_is_valid (block));

      guint8 block_id = payg_nv_block_id (block);
      KPG_DEBUG ("write %u", (guint) block_id);
      KPG_RETURN_IF_FAIL (block_id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX);

      priv->blocks[block_id] = *block;
      priv->valid_blocks |= 1u << block_id;
    }

  priv->dirty = TRUE;

  if (priv->flush_source != nullptr)
    return;

  KPG_DEBUG ("scheduling flush");
  priv->flush_source = g_idle_source_new ();
  g_source_set_priority (priv->flush_source, KPN_NVM_ANGAZA_FLUSH_PRIORITY);
  g_source_set_callback (priv->flush_source, kpn_nvm_angaza_idle_flush_cb, self, nullptr);
  g_source_set_static_name (priv->flush_source, "kpn_nvm_angaza_idle_flush_cb");
  g_source_attach (priv->flush_source, priv->context);
}

/* GObject ----------------------------------------------------------------- */

static void
kpn_nvm_angaza_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *)
{
  KpnNvmAngazaPrivate *priv = KPN_NVM_ANGAZA (object)->priv;

  switch (prop_id)
    {
    case PROP_CLOCK:
      KPG_ASSERT (priv->clock == NULL);
      priv->clock = KPG_CLOCK (g_value_dup_object (value));
      break;
    case PROP_BACKEND:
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
  g_clear_pointer (&priv->context, g_main_context_unref);
  g_clear_object (&priv->clock);
  g_clear_object (&priv->backend);

  G_OBJECT_CLASS (kpn_nvm_angaza_parent_class)->dispose (object);
}

static void
kpn_nvm_angaza_finalize (GObject *object)
{
  auto *self = KPN_NVM_ANGAZA (object);

  self->priv->~KpnNvmAngazaPrivate ();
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
  self->priv = new (self->priv_storage) KpnNvmAngazaPrivate ();
  self->priv->context = g_main_context_ref_thread_default ();
}

KpnNvmAngaza *
kpn_nvm_angaza_new (KpgClock *clock)
{
  KPG_RETURN_VAL_IF_FAIL (clock == NULL || KPG_IS_CLOCK (clock), NULL);

  return KPN_NVM_ANGAZA (g_object_new (KPN_TYPE_NVM_ANGAZA, "clock", clock, NULL));
}
