/* The tests' own writer of the store image, for checking the program's: it
 * shares no code with the library's (nvm-image.h), so that a mistake in one
 * does not hide in both.
 *
 * 272 bytes, integers big-endian: version (4), valid-block bitmap (4), time
 * stamp in microseconds (8), then 32 slots of 8 bytes. */
#pragma once

#include <array>
#include <initializer_list>
#include <vector>

#include <glib.h>

#include "payg.h"

using TestImage = std::array<guint8, 272>;

/* Big-endian integers at any alignment. */
void test_put_be32 (guint8 *p, guint32 v);
void test_put_be64 (guint8 *p, guint64 v);
guint32 test_get_be32 (const guint8 *p);
guint64 test_get_be64 (const guint8 *p);

/* An image of @version, @bitmap and @timestamp_us, each of @blocks in the
 * slot of its id (byte 0 of a test record, test-engine.h), the other slots
 * zero. */
TestImage test_image_new (guint32 version, guint32 bitmap, gint64 timestamp_us,
                          std::initializer_list<payg_nv_block_t> blocks = {});
TestImage test_image_new (guint32 version, guint32 bitmap, gint64 timestamp_us,
                          const std::vector<payg_nv_block_t> &blocks);
