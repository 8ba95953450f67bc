/*
 * Builds store images byte by byte for the tests. test_image_new writes the version, bitmap and
 * time stamp into the 16-byte header with the big-endian helpers, then copies each block into the
 * slot that its byte 0 names. The get helpers read the fields back for comparison.
 */
#include "test-image.h"

#include <cstring>

void
test_put_be32 (guint8 *p, guint32 v)
{
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<guint8> (v >> (24 - 8 * i));
}

void
test_put_be64 (guint8 *p, guint64 v)
{
  test_put_be32 (p, static_cast<guint32> (v >> 32));
  test_put_be32 (p + 4, static_cast<guint32> (v));
}

guint32
test_get_be32 (const guint8 *p)
{
  return static_cast<guint32> (p[0]) << 24 | static_cast<guint32> (p[1]) << 16 | static_cast<guint32> (p[2]) << 8
         | p[3];
}

guint64
test_get_be64 (const guint8 *p)
{
  return static_cast<guint64> (test_get_be32 (p)) << 32 | test_get_be32 (p + 4);
}

TestImage
test_image_new (guint32 version, guint32 bitmap, gint64 timestamp_us, std::initializer_list<payg_nv_block_t> blocks)
{
  return test_image_new (version, bitmap, timestamp_us, std::vector<payg_nv_block_t> (blocks));
}

TestImage
test_image_new (guint32 version, guint32 bitmap, gint64 timestamp_us, const std::vector<payg_nv_block_t> &blocks)
{
  TestImage image = {};
  test_put_be32 (&image[0], version);
  test_put_be32 (&image[4], bitmap);
  test_put_be64 (&image[8], static_cast<guint64> (timestamp_us));
  for (const payg_nv_block_t &b : blocks)
    {
      // Ids above 31 would push the 8-byte copy past the 272 bytes; id 31 starts at 16 + 8 * 31 =
      // 264 and ends exactly at 272.
      g_assert_cmpuint (b.bytes[0], <, 32);
      memcpy (&image[16 + 8 * b.bytes[0]], b.bytes, 8);
    }
  return image;
}
