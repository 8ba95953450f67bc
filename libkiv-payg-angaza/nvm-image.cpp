/* The store image format (nvm-image.h): writing an image and checking that
 * one is sound. */
#include "nvm-image.h"

#include <cstring>

#include "byte-order.h"

static_assert (sizeof (payg_nv_block_t) == ANGAZA_PAYG_NV_BLOCK_SIZE);
static_assert (KPN_NVM_ANGAZA_FILE_SIZE == 272);

static constexpr gsize VERSION_OFFSET = 0;
static constexpr gsize BITMAP_OFFSET = 4;
static constexpr gsize TIMESTAMP_OFFSET = 8;

void
kpn_nvm_image_write (guint8 *image, guint32 version, guint32 valid_blocks, gint64 timestamp_us,
                     const payg_nv_block_t *slots)
{
  kpg_put_be32 (&image[VERSION_OFFSET], version);
  kpg_put_be32 (&image[BITMAP_OFFSET], valid_blocks);
  kpg_put_be64 (&image[TIMESTAMP_OFFSET], static_cast<guint64> (timestamp_us));
  memcpy (&image[KPN_NVM_IMAGE_HEADER_SIZE], slots, KPN_NVM_IMAGE_SLOTS_SIZE);
}

guint32
kpn_nvm_image_get_version (const guint8 *image)
{
  return kpg_get_be32 (&image[VERSION_OFFSET]);
}

guint32
kpn_nvm_image_get_valid_blocks (const guint8 *image)
{
  return kpg_get_be32 (&image[BITMAP_OFFSET]);
}

gint64
kpn_nvm_image_get_timestamp (const guint8 *image)
{
  return static_cast<gint64> (kpg_get_be64 (&image[TIMESTAMP_OFFSET]));
}

void
kpn_nvm_image_read_slots (const guint8 *image, payg_nv_block_t *slots)
{
  memcpy (slots, &image[KPN_NVM_IMAGE_HEADER_SIZE], KPN_NVM_IMAGE_SLOTS_SIZE);
}

gboolean
kpn_nvm_image_is_sound (const guint8 *image, gsize size)
{
  if (size < KPN_NVM_ANGAZA_FILE_SIZE || kpn_nvm_image_get_version (image) != KPN_NVM_ANGAZA_FILE_VERSION)
    return FALSE;

  guint32 bitmap = kpn_nvm_image_get_valid_blocks (image);
  for (guint id = 0; id < KPN_NVM_ANGAZA_N_SLOTS; id++)
    {
      if ((bitmap & (1u << id)) == 0)
        continue;
      payg_nv_block_t block;
      memcpy (block.bytes, &image[KPN_NVM_IMAGE_HEADER_SIZE + sizeof block.bytes * id], sizeof block.bytes);
      gboolean sound = payg_nv_block_is_valid (&block) && payg_nv_block_id (&block) == id;
      explicit_bzero (&block, sizeof block);
      if (!sound)
        return FALSE;
    }
  return TRUE;
}
