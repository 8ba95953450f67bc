/* A small stand-in for the engine's block functions, for storage tests.
 *
 * Record layout: byte 0 is the block id, bytes 1-6 are payload, byte 7 is a
 * check byte (0x5a XOR bytes 0-6).  A record is valid when its check byte
 * matches. */
#pragma once

#include <glib.h>

#include "payg.h"

/* A valid record with id @id whose payload bytes are @fill, @fill + 1, ... */
payg_nv_block_t test_block_new (guint8 id, guint8 fill);

/* The same record with a wrong check byte. */
payg_nv_block_t test_block_new_invalid (guint8 id, guint8 fill);
