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

/* Every call takes the size of the buffer it reads or writes, as fwupd's
 * fu_memread_*_safe() do, and fails with G_IO_ERROR_PARTIAL_INPUT (reading)
 * or G_IO_ERROR_NO_SPACE (writing) on one too short for what it touches:
 * no caller need know how long an image is. */

/* Writes the image of @valid_blocks, @timestamp_us and the
 * KPN_NVM_ANGAZA_N_SLOTS blocks at @slots into the @size bytes at @image,
 * which must hold KPN_NVM_ANGAZA_FILE_SIZE.  @version is
 * KPN_NVM_ANGAZA_FILE_VERSION, or what a backend stores in its place. */
gboolean kpn_nvm_image_write (guint8 *image, gsize size, guint32 version, guint32 valid_blocks, gint64 timestamp_us,
                              const payg_nv_block_t *slots, GError **error);

/* The fields of the @size bytes at @image: the version needs 4 bytes, the
 * bitmap 8, the time stamp the whole header. */
gboolean kpn_nvm_image_get_version (const guint8 *image, gsize size, guint32 *version, GError **error);
gboolean kpn_nvm_image_get_valid_blocks (const guint8 *image, gsize size, guint32 *valid_blocks, GError **error);
gboolean kpn_nvm_image_get_timestamp (const guint8 *image, gsize size, gint64 *timestamp_us, GError **error);

/* Copies the KPN_NVM_ANGAZA_N_SLOTS slots of the @size bytes at @image,
 * which must hold the whole image, to @slots. */
gboolean kpn_nvm_image_read_slots (const guint8 *image, gsize size, payg_nv_block_t *slots, GError **error);

/* Whether the @size bytes at @image begin with a sound store image: version
 * KPN_NVM_ANGAZA_FILE_VERSION, and for every block its bitmap names a sound
 * record of that id in its own slot.  Bytes after the image are not
 * looked at; fewer bytes than an image are not sound. */
gboolean kpn_nvm_image_is_sound (const guint8 *image, gsize size);

G_END_DECLS
