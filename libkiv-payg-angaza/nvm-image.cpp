/* The store image format (nvm-image.h): writing an image and checking that
 * one is sound. */
#include "nvm-image.h"

#include <cstring>

#include <gio/gio.h>

#include "byte-order.h"
#include "guard.h"

// Writes and checks the fixed 272-byte store image. kpn_nvm_image_write puts the version, bitmap
// and time stamp big-endian into the 16-byte header and copies the slot array raw after it. Each
// reader first passes the buffer length through holds, so a buffer too short for the field gives
// an error instead of a read past its end. kpn_nvm_image_is_sound builds on the version and bitmap
// readers and then checks each slot the bitmap names.
static_assert (sizeof (payg_nv_block_t) == ANGAZA_PAYG_NV_BLOCK_SIZE);
// With a 16-byte header, 272 bytes leave 256 for the slots, 32 of 8 bytes each, which is the
// layout the offsets below assume.
static_assert (KPN_NVM_ANGAZA_FILE_SIZE == 272);

// The header fields follow one another without gaps: version at 0, bitmap at 4, time stamp at 8,
// and its 8 bytes end at KPN_NVM_IMAGE_HEADER_SIZE.
static constexpr gsize VERSION_OFFSET = 0;
static constexpr gsize BITMAP_OFFSET = 4;
static constexpr gsize TIMESTAMP_OFFSET = 8;

/* Whether @size bytes hold the @needed that @what takes. */
static gboolean
holds (gsize size, gsize needed, int code, const char *what, GError **error)
{
  // The caller picks the error code, so a read can report partial input and a write no space.
  // Example: a 10-byte buffer asked for the time stamp needs 16 and fails.
  if (size >= needed)
    return TRUE;
  g_set_error (error, G_IO_ERROR, code,
               "Store image of %" G_GSIZE_FORMAT " bytes is too short: its %s needs %" G_GSIZE_FORMAT, size, what,
               needed);
  return FALSE;
}

gboolean
kpn_nvm_image_write (guint8 *image, gsize size, guint32 version, guint32 valid_blocks, gint64 timestamp_us,
                     const payg_nv_block_t *slots, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (image != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (slots != NULL, FALSE);
  // Writing needs room for the whole image, not just the header.
  if (!holds (size, KPN_NVM_ANGAZA_FILE_SIZE, G_IO_ERROR_NO_SPACE, "whole", error))
    return FALSE;

  kpg_put_be32 (&image[VERSION_OFFSET], version);
  kpg_put_be32 (&image[BITMAP_OFFSET], valid_blocks);
  // A negative time stamp is stored in two's complement, and the reverse cast when reading gives
  // back the same value.
  kpg_put_be64 (&image[TIMESTAMP_OFFSET], static_cast<guint64> (timestamp_us));
  // The slots are copied unswapped, so each block keeps the engine's own byte layout.
  memcpy (&image[KPN_NVM_IMAGE_HEADER_SIZE], slots, KPN_NVM_IMAGE_SLOTS_SIZE);
  return TRUE;
}

gboolean
kpn_nvm_image_get_version (const guint8 *image, gsize size, guint32 *version, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (image != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (version != NULL, FALSE);
  if (!holds (size, VERSION_OFFSET + 4, G_IO_ERROR_PARTIAL_INPUT, "version", error))
    return FALSE;
  *version = kpg_get_be32 (&image[VERSION_OFFSET]);
  return TRUE;
}

gboolean
kpn_nvm_image_get_valid_blocks (const guint8 *image, gsize size, guint32 *valid_blocks, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (image != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (valid_blocks != NULL, FALSE);
  if (!holds (size, BITMAP_OFFSET + 4, G_IO_ERROR_PARTIAL_INPUT, "bitmap", error))
    return FALSE;
  *valid_blocks = kpg_get_be32 (&image[BITMAP_OFFSET]);
  return TRUE;
}

gboolean
kpn_nvm_image_get_timestamp (const guint8 *image, gsize size, gint64 *timestamp_us, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (image != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (timestamp_us != NULL, FALSE);
  if (!holds (size, TIMESTAMP_OFFSET + 8, G_IO_ERROR_PARTIAL_INPUT, "time stamp", error))
    return FALSE;
  *timestamp_us = static_cast<gint64> (kpg_get_be64 (&image[TIMESTAMP_OFFSET]));
  return TRUE;
}

gboolean
kpn_nvm_image_read_slots (const guint8 *image, gsize size, payg_nv_block_t *slots, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (image != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (slots != NULL, FALSE);
  if (!holds (size, KPN_NVM_ANGAZA_FILE_SIZE, G_IO_ERROR_PARTIAL_INPUT, "slots", error))
    return FALSE;
  memcpy (slots, &image[KPN_NVM_IMAGE_HEADER_SIZE], KPN_NVM_IMAGE_SLOTS_SIZE);
  return TRUE;
}

gboolean
kpn_nvm_image_is_sound (const guint8 *image, gsize size)
{
  // NULL is allowed only with size 0, and that case then fails the size check below.
  KPG_RETURN_VAL_IF_FAIL (image != NULL || size == 0, FALSE);

  guint32 version = 0, bitmap = 0;
  // The full-size check comes first, so the getters cannot fail on length here; they get no error
  // pointer because only a yes or no is returned.
  if (size < KPN_NVM_ANGAZA_FILE_SIZE || !kpn_nvm_image_get_version (image, size, &version, nullptr)
      || version != KPN_NVM_ANGAZA_FILE_VERSION || !kpn_nvm_image_get_valid_blocks (image, size, &bitmap, nullptr))
    return FALSE;

  for (guint id = 0; id < KPN_NVM_ANGAZA_N_SLOTS; id++)
    {
      // Only slots named by the bitmap are checked. Example: bitmap 0x5 checks slots 0 and 2.
      if ((bitmap & (1u << id)) == 0)
        continue;
      payg_nv_block_t block;
      // The copy gives the validator a properly typed block.
      memcpy (block.bytes, &image[KPN_NVM_IMAGE_HEADER_SIZE + sizeof block.bytes * id], sizeof block.bytes);
      // A valid record in the wrong slot also fails, because its id must equal its slot index.
      gboolean sound = payg_nv_block_is_valid (&block) && payg_nv_block_id (&block) == id;
      // The copy holds device secret bytes, so it is wiped before the verdict is acted on.
      explicit_bzero (&block, sizeof block);
      if (!sound)
        return FALSE;
    }
  return TRUE;
}
