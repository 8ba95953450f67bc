/* The store image: the one format in which every backend hands the block
 * store's state back, and in which byte-path backends keep it.
 *
 * KPN_NVM_ANGAZA_FILE_SIZE bytes, integers big-endian:
 *   0   u32  version, KPN_NVM_ANGAZA_FILE_VERSION
 *   4   u32  valid-block bitmap, bit n set when slot n holds a block
 *   8   s64  time stamp: wall-clock seconds of the flush x 1,000,000
 *   16  32 x 8 bytes  slot n: block n exactly as the engine laid it out
 *
 * Slots whose bit is clear carry no meaning.  The blocks carry the device
 * secret: whoever holds an image wipes it when done.
 */
#pragma once

#include <glib.h>

#include "payg.h"

G_BEGIN_DECLS

#define KPN_NVM_ANGAZA_FILE_VERSION 2u
#define KPN_NVM_ANGAZA_N_SLOTS (ANGAZA_PAYG_NV_BLOCK_ID_MAX + 1)
#define KPN_NVM_IMAGE_HEADER_SIZE 16
#define KPN_NVM_IMAGE_SLOTS_SIZE (KPN_NVM_ANGAZA_N_SLOTS * ANGAZA_PAYG_NV_BLOCK_SIZE)
#define KPN_NVM_ANGAZA_FILE_SIZE (KPN_NVM_IMAGE_HEADER_SIZE + KPN_NVM_IMAGE_SLOTS_SIZE)

/* Writes the image of @valid_blocks, @timestamp_us and the
 * KPN_NVM_ANGAZA_N_SLOTS blocks at @slots into the KPN_NVM_ANGAZA_FILE_SIZE
 * bytes at @image.  @version is KPN_NVM_ANGAZA_FILE_VERSION, or what a
 * backend stores in its place. */
void kpn_nvm_image_write (guint8 *image, guint32 version, guint32 valid_blocks, gint64 timestamp_us,
                          const payg_nv_block_t *slots);

/* The fields of an image: the first two need 8 bytes, the time stamp the
 * whole header. */
guint32 kpn_nvm_image_get_version (const guint8 *image);
guint32 kpn_nvm_image_get_valid_blocks (const guint8 *image);
gint64 kpn_nvm_image_get_timestamp (const guint8 *image);

/* Copies the KPN_NVM_ANGAZA_N_SLOTS slots of @image to @slots. */
void kpn_nvm_image_read_slots (const guint8 *image, payg_nv_block_t *slots);

/* Whether the @size bytes at @image begin with a sound store image: version
 * KPN_NVM_ANGAZA_FILE_VERSION, and for every block its bitmap names a sound
 * record of that id in its own slot.  Bytes after the image are not
 * looked at. */
gboolean kpn_nvm_image_is_sound (const guint8 *image, gsize size);

G_END_DECLS
