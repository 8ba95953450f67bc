/* A minimal PAYG engine in plain C, written against payg.h alone: the
 * smallest engine the program can be linked with and provision a device.
 *
 * What it does: at start it restores its identity from its blocks (state 3,
 * not provisioned, when there are none); it greets the station from its
 * first processing pass; it accepts one provisioning message (marker, CRC,
 * type, the four FF bytes and the SipHash-2-4 tag are checked), stores the
 * identity and secret in four blocks with one prod_nv_write, reports the
 * state change and acknowledges.  Everything else is refused.
 *
 * What it leaves out, compared with a real engine: credit, time keeping,
 * feedback scripts, any protection of the blocks beyond a checksum.
 *
 * Build: cc -std=c99 -I<dir of payg.h> -DMINIMAL_ENGINE_MAC_KEY='0x6b, ...'
 *        -c minimal-engine.c
 * MINIMAL_ENGINE_MAC_KEY is the 16-byte provisioning MAC key (the build
 * option provisioning-mac-key) as a C initialiser.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "payg.h"

#ifndef MINIMAL_ENGINE_MAC_KEY
#error "define MINIMAL_ENGINE_MAC_KEY to the 16 key bytes"
#endif

enum
{
  STATE_DISABLED = 0, /* provisioned, no credit yet */
  MSG_SIZE = PAYG_UART_MESSAGE_SIZE,
  MAC_OFFSET = 26,
  CRC_OFFSET = 34,
  N_BLOCKS = 4,
  /* Answers: '!' type id(4) state reason answered-type version, zeros, CRC. */
  ANSWER_GREETING = 0x10,
  ANSWER_ACK = 0x11,
  ANSWER_REFUSAL = 0x12,
};

static const uint8_t mac_key[16] = { MINIMAL_ENGINE_MAC_KEY };

static struct
{
  bool running;
  bool greeted;
  uint32_t state;
  uint32_t payg_id;
  uint8_t secret[16];
} engine = { false, false, PAYG_STATE_NOT_PROVISIONED, 0, { 0 } };

static void
wipe (void *p, size_t n)
{
  volatile uint8_t *b = (volatile uint8_t *) p;
  while (n--)
    *b++ = 0;
}

/* CRC-16/CCITT-FALSE, as the provisioning message carries it. */
static uint16_t
crc16 (const uint8_t *data, size_t len)
{
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; i++)
    {
      crc ^= (uint16_t) (data[i] << 8);
      for (int bit = 0; bit < 8; bit++)
        crc = (crc & 0x8000) ? (uint16_t) ((crc << 1) ^ 0x1021) : (uint16_t) (crc << 1);
    }
  return crc;
}

/* SipHash-2-4 with an 8-byte output, reference byte order. */
#define ROTL(x, b) (uint64_t) (((x) << (b)) | ((x) >> (64 - (b))))
#define SIPROUND                                                          \
  do                                                                      \
    {                                                                     \
      v0 += v1; v1 = ROTL (v1, 13); v1 ^= v0; v0 = ROTL (v0, 32);         \
      v2 += v3; v3 = ROTL (v3, 16); v3 ^= v2;                             \
      v0 += v3; v3 = ROTL (v3, 21); v3 ^= v0;                             \
      v2 += v1; v1 = ROTL (v1, 17); v1 ^= v2; v2 = ROTL (v2, 32);         \
    }                                                                     \
  while (0)

static uint64_t
load_le64 (const uint8_t *p)
{
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = (v << 8) | p[i];
  return v;
}

static void
siphash24 (const uint8_t key[16], const uint8_t *in, size_t len, uint8_t out[8])
{
  uint64_t k0 = load_le64 (key), k1 = load_le64 (key + 8);
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  size_t full = len - len % 8;

  for (size_t i = 0; i < full; i += 8)
    {
      uint64_t m = load_le64 (in + i);
      v3 ^= m;
      SIPROUND;
      SIPROUND;
      v0 ^= m;
    }
  uint64_t last = (uint64_t) len << 56;
  for (size_t i = 0; i < len % 8; i++)
    last |= (uint64_t) in[full + i] << (8 * i);
  v3 ^= last;
  SIPROUND;
  SIPROUND;
  v0 ^= last;
  v2 ^= 0xff;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  uint64_t h = v0 ^ v1 ^ v2 ^ v3;
  for (int i = 0; i < 8; i++)
    out[i] = (uint8_t) (h >> (8 * i));
}

/* Blocks: byte 0 id, bytes 1 to 6 payload, byte 7 a checksum of bytes 0 to
 * 6 (sum, inverted, so that an all-zero record is not valid).  Block 0
 * holds the state and the PAYG ID; blocks 1 to 3 the secret. */
static uint8_t
block_checksum (const payg_nv_block_t *block)
{
  uint8_t sum = 0;
  for (int i = 0; i < ANGAZA_PAYG_NV_BLOCK_SIZE - 1; i++)
    sum = (uint8_t) (sum + block->bytes[i]);
  return (uint8_t) ~sum;
}

uint8_t
payg_nv_block_id (const payg_nv_block_t *block)
{
  return block->bytes[0];
}

bool
payg_nv_block_is_valid (const payg_nv_block_t *block)
{
  return block->bytes[0] <= ANGAZA_PAYG_NV_BLOCK_ID_MAX
         && block->bytes[ANGAZA_PAYG_NV_BLOCK_SIZE - 1] == block_checksum (block);
}

static void
pack_blocks (payg_nv_block_t blocks[N_BLOCKS])
{
  uint8_t payload[N_BLOCKS * 6] = { 0 };
  payload[0] = (uint8_t) engine.state;
  payload[1] = (uint8_t) (engine.payg_id >> 24);
  payload[2] = (uint8_t) (engine.payg_id >> 16);
  payload[3] = (uint8_t) (engine.payg_id >> 8);
  payload[4] = (uint8_t) engine.payg_id;
  memcpy (&payload[6], engine.secret, sizeof engine.secret);
  for (uint8_t id = 0; id < N_BLOCKS; id++)
    {
      blocks[id].bytes[0] = id;
      memcpy (&blocks[id].bytes[1], &payload[id * 6], 6);
      blocks[id].bytes[7] = block_checksum (&blocks[id]);
    }
  wipe (payload, sizeof payload);
}

/* The stored identity, or not provisioned when any block is missing or
 * damaged. */
static void
restore (void)
{
  payg_nv_block_t blocks[N_BLOCKS];
  uint8_t payload[N_BLOCKS * 6];

  engine.state = PAYG_STATE_NOT_PROVISIONED;
  engine.payg_id = 0;
  for (uint8_t id = 0; id < N_BLOCKS; id++)
    {
      if (prod_nv_read (id, &blocks[id]) != 0 || !payg_nv_block_is_valid (&blocks[id])
          || payg_nv_block_id (&blocks[id]) != id)
        goto out;
      memcpy (&payload[id * 6], &blocks[id].bytes[1], 6);
    }
  if (payload[0] > 2)
    goto out;
  engine.state = payload[0];
  engine.payg_id = (uint32_t) payload[1] << 24 | (uint32_t) payload[2] << 16
                   | (uint32_t) payload[3] << 8 | payload[4];
  memcpy (engine.secret, &payload[6], sizeof engine.secret);
out:
  wipe (blocks, sizeof blocks);
  wipe (payload, sizeof payload);
}

static void
answer (uint8_t type, uint8_t reason, uint8_t answered)
{
  uint8_t msg[MSG_SIZE] = { 0 };
  msg[0] = '!';
  msg[1] = type;
  msg[2] = (uint8_t) (engine.payg_id >> 24);
  msg[3] = (uint8_t) (engine.payg_id >> 16);
  msg[4] = (uint8_t) (engine.payg_id >> 8);
  msg[5] = (uint8_t) engine.payg_id;
  msg[6] = (uint8_t) engine.state;
  msg[7] = reason;
  msg[8] = answered;
  msg[9] = 1;
  uint16_t crc = crc16 (&msg[1], CRC_OFFSET - 1);
  msg[CRC_OFFSET] = (uint8_t) crc;
  msg[CRC_OFFSET + 1] = (uint8_t) (crc >> 8);
  prod_uart_send_message (msg, MSG_SIZE);
}

void
payg_all_init (void)
{
  restore ();
  engine.running = true;
  engine.greeted = false;
  prod_mainloop_request_processing ();
}

void
payg_all_deinit (void)
{
  engine.running = false;
  wipe (engine.secret, sizeof engine.secret);
}

uint32_t
payg_all_process (uint32_t seconds_elapsed)
{
  (void) seconds_elapsed;
  if (engine.running && !engine.greeted)
    {
      engine.greeted = true;
      answer (ANSWER_GREETING, 0, 0);
    }
  return engine.state == PAYG_STATE_NOT_PROVISIONED ? 60 : 3600;
}

void
payg_interrupts_uart_handle_rx_message (const uint8_t *message)
{
  uint8_t tag[8];
  uint8_t reason = 0;

  if (!engine.running)
    return;

  uint16_t crc = crc16 (&message[1], CRC_OFFSET - 1);
  if (message[0] != '?')
    reason = 1;
  else if (message[CRC_OFFSET] != (uint8_t) crc || message[CRC_OFFSET + 1] != (uint8_t) (crc >> 8))
    reason = 2;
  else if (message[1] != 0x01)
    reason = 3;
  else if (message[6] != 0xFF || message[7] != 0xFF || message[8] != 0xFF || message[9] != 0xFF)
    reason = 4;
  else
    {
      uint8_t diff = 0;
      siphash24 (mac_key, &message[1], MAC_OFFSET - 1, tag);
      for (int i = 0; i < 8; i++)
        diff |= (uint8_t) (tag[i] ^ message[MAC_OFFSET + i]);
      if (diff != 0)
        reason = 5;
      else if (engine.state != PAYG_STATE_NOT_PROVISIONED)
        reason = 6;
    }
  if (reason != 0)
    {
      answer (ANSWER_REFUSAL, reason, message[1]);
      return;
    }

  payg_nv_block_t blocks[N_BLOCKS];
  engine.payg_id = (uint32_t) message[2] << 24 | (uint32_t) message[3] << 16
                   | (uint32_t) message[4] << 8 | message[5];
  memcpy (engine.secret, &message[10], sizeof engine.secret);
  engine.state = STATE_DISABLED;
  pack_blocks (blocks);
  prod_nv_write (blocks, N_BLOCKS);
  wipe (blocks, sizeof blocks);

  /* Answer first, then report: the acknowledgement is queued before the
   * host starts closing the line. */
  answer (ANSWER_ACK, 0, message[1]);
  prod_feedback_handle_state_change ();
}

uint32_t
payg_state_get_current (void)
{
  return engine.state;
}

uint32_t
payg_diag_get_payg_identity_le (void)
{
  return engine.payg_id;
}

bool
payg_get_legacy_mode (void)
{
  return false;
}
