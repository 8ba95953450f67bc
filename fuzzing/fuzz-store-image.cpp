/* The store image loader: a byte-path backend hands the input to
 * kpn_nvm_load_backend.
 *
 * Invariants: the load succeeds exactly when the input holds a whole image of
 * version 2; a failed load leaves the store as it was (it starts out holding a
 * known image); after a successful one the store is present, its time is the
 * image's, each block reads back as its slot in the image (or is refused
 * when its bit is clear or its record names another id); flushing the loaded
 * store writes the same version, bitmap and slots back. */
#include <array>
#include <cstring>

#include "fuzz-common.h"
#include "nvm-angaza.h"
#include "nvm-backend-memory.h"

using Image = std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE>;

static constexpr gsize SLOTS_OFFSET = 16;

static guint32
get_be32 (const guint8 *p)
{
  return (guint32) p[0] << 24 | (guint32) p[1] << 16 | (guint32) p[2] << 8 | p[3];
}

static guint64
get_be64 (const guint8 *p)
{
  return (guint64) get_be32 (p) << 32 | get_be32 (p + 4);
}

/* The image the store holds before the input is loaded: version 2, blocks 0
 * and 5 stored, block 5's slot naming another id. */
static Image
reference_image (void)
{
  Image image = {};
  image[3] = KPN_NVM_ANGAZA_FILE_VERSION;
  image[7] = 0x21;
  image[13] = 0x42;
  for (gsize i = SLOTS_OFFSET; i < image.size (); i++)
    image[i] = static_cast<guint8> (i * 7);
  image[SLOTS_OFFSET + 0 * ANGAZA_PAYG_NV_BLOCK_SIZE] = 0;
  image[SLOTS_OFFSET + 5 * ANGAZA_PAYG_NV_BLOCK_SIZE] = 9;
  return image;
}

/* Reads every block of @store and checks it against @image. */
static void
check_blocks (KpnNvmAngaza *store, const guint8 *image)
{
  guint32 bitmap = get_be32 (image + 4);

  for (guint id = 0; id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX; id++)
    {
      payg_nv_block_t slot;
      memcpy (&slot, image + SLOTS_OFFSET + id * ANGAZA_PAYG_NV_BLOCK_SIZE, sizeof slot);
      gboolean stored = (bitmap & (1u << id)) != 0;
      gboolean names_id = payg_nv_block_id (&slot) == id;

      payg_nv_block_t out;
      memset (&out, 0xa5, sizeof out);
      fuzz_log_reset ();
      int res = kpn_nvm_angaza_read (store, static_cast<guint8> (id), &out);

      if (stored && names_id)
        {
          FUZZ_CHECK (res == 0);
          FUZZ_CHECK (memcmp (&out, &slot, sizeof out) == 0);
          FUZZ_CHECK (fuzz_log_counts.criticals == 0);
        }
      else
        {
          FUZZ_CHECK (res == 1);
          /* A stored slot naming another id is reported; a clear bit is the
           * ordinary answer and silent. */
          FUZZ_CHECK (fuzz_log_counts.criticals == (stored ? 1u : 0u));
        }
    }
}

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fuzz_log_init ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const guint8 *data, size_t size)
{
  static const Image reference = reference_image ();

  g_autoptr(KpnNvmAngaza) store = kpn_nvm_angaza_new (NULL);
  g_autoptr(KpnNvmBackendMemory) reference_backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, 0);
  g_autoptr(GBytes) reference_bytes = g_bytes_new (reference.data (), reference.size ());
  kpn_nvm_backend_memory_set_image (reference_backend, reference_bytes);
  FUZZ_CHECK (kpn_nvm_load_backend (KPN_NVM (store), KPN_NVM_BACKEND (reference_backend), NULL, NULL));

  g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, 0);
  g_autoptr(GBytes) input = g_bytes_new (data, size);
  kpn_nvm_backend_memory_set_image (backend, input);
  g_autoptr(GError) error = NULL;
  gboolean loaded = kpn_nvm_load_backend (KPN_NVM (store), KPN_NVM_BACKEND (backend), NULL, &error);

  gboolean whole_image = size >= KPN_NVM_ANGAZA_FILE_SIZE && get_be32 (data) == KPN_NVM_ANGAZA_FILE_VERSION;
  FUZZ_CHECK (loaded == whole_image);
  FUZZ_CHECK (loaded == (error == NULL));
  if (!loaded)
    {
      FUZZ_CHECK (error->domain == G_IO_ERROR);
      if (size >= 4 && get_be32 (data) != KPN_NVM_ANGAZA_FILE_VERSION)
        FUZZ_CHECK (error->code == G_IO_ERROR_INVALID_DATA);
      else if (size >= 16)
        FUZZ_CHECK (error->code == G_IO_ERROR_PARTIAL_INPUT);
    }

  const guint8 *image = loaded ? data : reference.data ();
  FUZZ_CHECK (kpn_nvm_is_present (KPN_NVM (store)));
  FUZZ_CHECK (kpn_nvm_get_time (KPN_NVM (store)) == static_cast<gint64> (get_be64 (image + 8)));
  check_blocks (store, image);

  /* What was loaded is what a flush writes back, apart from the time stamp. */
  g_object_set (store, "backend", backend, NULL);
  kpn_nvm_backend_memory_clear_log (backend);
  FUZZ_CHECK (kpn_nvm_flush (KPN_NVM (store), FALSE, NULL));
  FUZZ_CHECK (g_str_equal (kpn_nvm_backend_memory_get_log (backend), "do_flush:272;"));
  GBytes *flushed = kpn_nvm_backend_memory_get_image (backend);
  gsize flushed_size = 0;
  const auto *out = static_cast<const guint8 *> (g_bytes_get_data (flushed, &flushed_size));
  FUZZ_CHECK (flushed_size == KPN_NVM_ANGAZA_FILE_SIZE);
  FUZZ_CHECK (memcmp (out, image, 8) == 0);
  FUZZ_CHECK (static_cast<gint64> (get_be64 (out + 8)) == kpn_nvm_get_time (KPN_NVM (store)));
  FUZZ_CHECK (memcmp (out + SLOTS_OFFSET, image + SLOTS_OFFSET, KPN_NVM_ANGAZA_FILE_SIZE - SLOTS_OFFSET) == 0);

  return 0;
}
