/*
 * Builds 8-byte test records that end in a check byte and provides the engine's block id and
 * validity functions over them with C linkage.
 */
#include "test-engine.h"

static guint8
check_byte (const payg_nv_block_t *block)
{
  guint8 check = 0x5a;
  for (int i = 0; i < 7; i++)
    check ^= block->bytes[i];
  return check;
}

payg_nv_block_t
test_block_new (guint8 id, guint8 fill)
{
  payg_nv_block_t block = {};
  block.bytes[0] = id;
  for (int i = 1; i < 7; i++)
    block.bytes[i] = static_cast<guint8> (fill + i - 1);
  block.bytes[7] = check_byte (&block);
  return block;
}

payg_nv_block_t
test_block_new_invalid (guint8 id, guint8 fill)
{
  payg_nv_block_t block = test_block_new (id, fill);
  // Flipping all eight bits always makes the check byte differ.
  block.bytes[7] ^= 0xff;
  return block;
}

extern "C" uint8_t
payg_nv_block_id (const payg_nv_block_t *block)
{
  return block->bytes[0];
}

extern "C" bool
payg_nv_block_is_valid (const payg_nv_block_t *block)
{
  return block->bytes[7] == check_byte (block);
}
