/* The bundled stand-in PAYG engine.
 *
 * A small engine behind the payg_/prod_ port: it greets the station, takes
 * the PAYG ID and secret from an authenticated provisioning message, keeps
 * them in four NV blocks and restores them at start-up.  Message and block
 * layouts are documented in README.md next to this file.  It depends only on
 * the port header, libcrypto and the build's provisioning key, so that a
 * vendor's engine library can replace it at link time.
 *
 * The engine logs nothing and never puts the secret into a message.
 */
#include "config.h"

#include "payg.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

/* State codes; the names are those of kpa_payg_state_to_str. */
enum : uint32_t
{
  STATE_DISABLED = 0,         /* provisioned, no credit: reached by provisioning */
  STATE_ENABLED = 1,          /* provisioned, credit running */
  STATE_UNLOCKED = 2,         /* provisioned, paid off */
  STATE_NOT_PROVISIONED = 3,
  STATE_FAULT = 4,            /* stored block set damaged or incomplete */
};

static_assert (STATE_NOT_PROVISIONED == PAYG_STATE_NOT_PROVISIONED);

/* Feedback script codes; the names are those of
 * kpa_prod_feedback_script_to_str. */
enum : unsigned int
{
  FEEDBACK_PROVISIONED = 1,
  FEEDBACK_MESSAGE_REFUSED = 2,
  FEEDBACK_STORAGE_FAULT = 7,
};

constexpr size_t MESSAGE_SIZE = PAYG_UART_MESSAGE_SIZE;
using Message = std::array<uint8_t, MESSAGE_SIZE>;

/* Provisioning message from the station. */
constexpr uint8_t PROVISIONING_MARKER = 0x3F;
constexpr uint8_t PROVISIONING_TYPE = 0x01;
constexpr size_t PROVISIONING_ID_OFFSET = 2;
constexpr size_t PROVISIONING_PAD_OFFSET = 6;
constexpr size_t PROVISIONING_PAD_SIZE = 4;
constexpr size_t SECRET_OFFSET = 10;
constexpr size_t SECRET_SIZE = 16;
constexpr size_t MAC_OFFSET = 26;
constexpr size_t MAC_SIZE = 8;
constexpr size_t CRC_OFFSET = 34;

/* Messages from the engine. */
constexpr uint8_t ENGINE_MARKER = 0x21;   /* '!' */
constexpr uint8_t ENGINE_PROTOCOL_VERSION = 1;
enum : uint8_t
{
  ENGINE_GREETING = 0x10,
  ENGINE_ACKNOWLEDGEMENT = 0x11,
  ENGINE_REFUSAL = 0x12,
};
constexpr size_t ENGINE_ID_OFFSET = 2;
constexpr size_t ENGINE_STATE_OFFSET = 6;
constexpr size_t ENGINE_REASON_OFFSET = 7;
constexpr size_t ENGINE_ANSWERED_TYPE_OFFSET = 8;
constexpr size_t ENGINE_VERSION_OFFSET = 9;
constexpr size_t ENGINE_CLOCK_OFFSET = 26;

/* Why a message was refused (byte 7 of a refusal). */
enum : uint8_t
{
  REASON_NONE = 0,
  REASON_BAD_MARKER = 1,
  REASON_BAD_CRC = 2,
  REASON_UNKNOWN_TYPE = 3,
  REASON_BAD_PADDING = 4,
  REASON_BAD_MAC = 5,
  REASON_ALREADY_PROVISIONED = 6,
  REASON_STORAGE_FAILED = 7,
  REASON_INTERNAL_ERROR = 8,
};

/* NV block: id, six payload bytes, CRC-8 over bytes 0 to 6. */
constexpr size_t BLOCK_PAYLOAD_OFFSET = 1;
constexpr size_t BLOCK_CRC_OFFSET = 7;
constexpr uint8_t BLOCK_LAYOUT_VERSION = 1;
enum : uint8_t
{
  BLOCK_ID_HEADER = 0,        /* layout version, state, PAYG ID */
  BLOCK_ID_SECRET_0 = 1,      /* secret bytes 0 to 5 */
  BLOCK_ID_SECRET_1 = 2,      /* secret bytes 6 to 11 */
  BLOCK_ID_SECRET_2 = 3,      /* secret bytes 12 to 15, set check */
  N_BLOCKS = 4,
};

/* Seconds until the next processing pass the engine asks for. */
constexpr uint32_t INTERVAL_WAITING = 60;
constexpr uint32_t INTERVAL_PROVISIONED = 3600;

constexpr std::array<uint8_t, 16> provisioning_mac_key = { KPA_PROVISIONING_MAC_KEY_BYTES };

struct Engine
{
  bool running = false;
  bool greeting_pending = false;
  uint32_t state = STATE_NOT_PROVISIONED;
  uint32_t payg_id = 0;
  uint64_t clock_secs = 0;
  std::array<uint8_t, SECRET_SIZE> secret{};
};

Engine engine;

uint16_t
crc16_ccitt_false (std::span<const uint8_t> data)
{
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : data)
    {
      crc ^= static_cast<uint16_t> (byte << 8);
      for (int bit = 0; bit < 8; bit++)
        crc = (crc & 0x8000) ? static_cast<uint16_t> ((crc << 1) ^ 0x1021)
                             : static_cast<uint16_t> (crc << 1);
    }
  return crc;
}

/* CRC-8/SAE-J1850: polynomial 0x1D, initial value and final XOR 0xFF. */
uint8_t
crc8_sae_j1850 (std::span<const uint8_t> data)
{
  uint8_t crc = 0xFF;
  for (uint8_t byte : data)
    {
      crc ^= byte;
      for (int bit = 0; bit < 8; bit++)
        crc = (crc & 0x80) ? static_cast<uint8_t> ((crc << 1) ^ 0x1D)
                           : static_cast<uint8_t> (crc << 1);
    }
  return static_cast<uint8_t> (crc ^ 0xFF);
}

void
put_be32 (uint8_t *out, uint32_t value)
{
  out[0] = static_cast<uint8_t> (value >> 24);
  out[1] = static_cast<uint8_t> (value >> 16);
  out[2] = static_cast<uint8_t> (value >> 8);
  out[3] = static_cast<uint8_t> (value);
}

uint32_t
get_be32 (const uint8_t *in)
{
  return (static_cast<uint32_t> (in[0]) << 24) | (static_cast<uint32_t> (in[1]) << 16)
         | (static_cast<uint32_t> (in[2]) << 8) | static_cast<uint32_t> (in[3]);
}

bool
is_provisioned (uint32_t state)
{
  return state <= STATE_UNLOCKED;
}

/* Ties the identity to the secret across blocks 0 to 3. */
uint16_t
set_check (uint32_t payg_id, std::span<const uint8_t, SECRET_SIZE> secret)
{
  std::array<uint8_t, 4 + SECRET_SIZE> data{};
  put_be32 (data.data (), payg_id);
  std::copy (secret.begin (), secret.end (), data.begin () + 4);
  uint16_t check = crc16_ccitt_false (data);
  OPENSSL_cleanse (data.data (), data.size ());
  return check;
}

void
seal_block (payg_nv_block_t &block, uint8_t id)
{
  block.bytes[0] = id;
  block.bytes[BLOCK_CRC_OFFSET] = crc8_sae_j1850 (std::span<const uint8_t> (block.bytes, BLOCK_CRC_OFFSET));
}

void
build_blocks (std::array<payg_nv_block_t, N_BLOCKS> &blocks, uint32_t state,
              uint32_t payg_id, std::span<const uint8_t, SECRET_SIZE> secret)
{
  blocks = {};

  uint8_t *header = blocks[BLOCK_ID_HEADER].bytes + BLOCK_PAYLOAD_OFFSET;
  header[0] = BLOCK_LAYOUT_VERSION;
  header[1] = static_cast<uint8_t> (state);
  put_be32 (header + 2, payg_id);

  std::copy_n (secret.begin (), 6, blocks[BLOCK_ID_SECRET_0].bytes + BLOCK_PAYLOAD_OFFSET);
  std::copy_n (secret.begin () + 6, 6, blocks[BLOCK_ID_SECRET_1].bytes + BLOCK_PAYLOAD_OFFSET);
  uint8_t *last = blocks[BLOCK_ID_SECRET_2].bytes + BLOCK_PAYLOAD_OFFSET;
  std::copy_n (secret.begin () + 12, 4, last);
  uint16_t check = set_check (payg_id, secret);
  last[4] = static_cast<uint8_t> (check >> 8);
  last[5] = static_cast<uint8_t> (check);

  for (uint8_t id = 0; id < N_BLOCKS; id++)
    seal_block (blocks[id], id);
}

/* Restores the state from the stored block set.  No block at all: not
 * provisioned.  Some but not all blocks, or any block damaged: fault. */
void
restore_from_storage ()
{
  std::array<payg_nv_block_t, N_BLOCKS> blocks{};
  unsigned n_present = 0;
  bool intact = true;

  for (uint8_t id = 0; id < N_BLOCKS; id++)
    {
      if (prod_nv_read (id, &blocks[id]) != 0)
        {
          intact = false;
          continue;
        }
      n_present++;
      if (!payg_nv_block_is_valid (&blocks[id]) || payg_nv_block_id (&blocks[id]) != id)
        intact = false;
    }

  if (n_present == 0)
    {
      engine.state = STATE_NOT_PROVISIONED;
      return;
    }

  const uint8_t *header = blocks[BLOCK_ID_HEADER].bytes + BLOCK_PAYLOAD_OFFSET;
  std::array<uint8_t, SECRET_SIZE> secret{};
  uint32_t payg_id = 0;
  if (intact)
    {
      payg_id = get_be32 (header + 2);
      std::copy_n (blocks[BLOCK_ID_SECRET_0].bytes + BLOCK_PAYLOAD_OFFSET, 6, secret.begin ());
      std::copy_n (blocks[BLOCK_ID_SECRET_1].bytes + BLOCK_PAYLOAD_OFFSET, 6, secret.begin () + 6);
      const uint8_t *last = blocks[BLOCK_ID_SECRET_2].bytes + BLOCK_PAYLOAD_OFFSET;
      std::copy_n (last, 4, secret.begin () + 12);
      uint16_t stored_check = static_cast<uint16_t> ((last[4] << 8) | last[5]);

      intact = header[0] == BLOCK_LAYOUT_VERSION
               && is_provisioned (header[1])
               && stored_check == set_check (payg_id, secret);
    }

  if (intact)
    {
      engine.state = header[1];
      engine.payg_id = payg_id;
      engine.secret = secret;
    }
  else
    {
      engine.state = STATE_FAULT;
      engine.payg_id = 0;
      prod_feedback_start (FEEDBACK_STORAGE_FAULT);
    }

  OPENSSL_cleanse (secret.data (), secret.size ());
  OPENSSL_cleanse (blocks.data (), sizeof blocks);
}

/* The engine's own messages never carry anything in bytes 10 to 25. */
void
send_message (uint8_t type, uint8_t reason, uint8_t answered_type)
{
  Message msg{};

  msg[0] = ENGINE_MARKER;
  msg[1] = type;
  put_be32 (&msg[ENGINE_ID_OFFSET], engine.payg_id);
  msg[ENGINE_STATE_OFFSET] = static_cast<uint8_t> (engine.state);
  msg[ENGINE_REASON_OFFSET] = reason;
  msg[ENGINE_ANSWERED_TYPE_OFFSET] = answered_type;
  msg[ENGINE_VERSION_OFFSET] = ENGINE_PROTOCOL_VERSION;
  put_be32 (&msg[ENGINE_CLOCK_OFFSET],
            static_cast<uint32_t> (std::min<uint64_t> (engine.clock_secs, UINT32_MAX)));
  uint16_t crc = crc16_ccitt_false (std::span<const uint8_t> (msg).subspan (1, CRC_OFFSET - 1));
  msg[CRC_OFFSET] = static_cast<uint8_t> (crc);
  msg[CRC_OFFSET + 1] = static_cast<uint8_t> (crc >> 8);

  /* A message no one takes is dropped: every later message from the station
   * gets an answer of its own. */
  (void) prod_uart_send_message (msg.data (), static_cast<uint16_t> (msg.size ()));
}

bool
compute_mac (std::span<const uint8_t> data, std::array<uint8_t, MAC_SIZE> &tag)
{
  EVP_MAC *mac = EVP_MAC_fetch (nullptr, "SIPHASH", nullptr);
  if (mac == nullptr)
    return false;
  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new (mac);
  if (ctx == nullptr)
    {
      EVP_MAC_free (mac);
      return false;
    }

  size_t tag_size = MAC_SIZE;
  const OSSL_PARAM params[] = {
    OSSL_PARAM_construct_size_t (OSSL_MAC_PARAM_SIZE, &tag_size),
    OSSL_PARAM_construct_end (),
  };
  size_t out_len = 0;
  bool ok = EVP_MAC_init (ctx, provisioning_mac_key.data (), provisioning_mac_key.size (), params)
            && EVP_MAC_update (ctx, data.data (), data.size ())
            && EVP_MAC_final (ctx, tag.data (), &out_len, tag.size ())
            && out_len == tag.size ();

  EVP_MAC_CTX_free (ctx);
  EVP_MAC_free (mac);
  return ok;
}

/* REASON_NONE when @msg is a well-formed, authentic provisioning message. */
uint8_t
check_provisioning_message (std::span<const uint8_t, MESSAGE_SIZE> msg)
{
  if (msg[0] != PROVISIONING_MARKER)
    return REASON_BAD_MARKER;

  uint16_t crc = crc16_ccitt_false (msg.subspan (1, CRC_OFFSET - 1));
  if (msg[CRC_OFFSET] != static_cast<uint8_t> (crc)
      || msg[CRC_OFFSET + 1] != static_cast<uint8_t> (crc >> 8))
    return REASON_BAD_CRC;

  if (msg[1] != PROVISIONING_TYPE)
    return REASON_UNKNOWN_TYPE;

  for (size_t i = 0; i < PROVISIONING_PAD_SIZE; i++)
    if (msg[PROVISIONING_PAD_OFFSET + i] != 0xFF)
      return REASON_BAD_PADDING;

  std::array<uint8_t, MAC_SIZE> tag{};
  if (!compute_mac (msg.subspan (1, MAC_OFFSET - 1), tag))
    return REASON_INTERNAL_ERROR;
  bool authentic = CRYPTO_memcmp (tag.data (), &msg[MAC_OFFSET], MAC_SIZE) == 0;
  OPENSSL_cleanse (tag.data (), tag.size ());
  return authentic ? REASON_NONE : REASON_BAD_MAC;
}

void
refuse (uint8_t reason, uint8_t answered_type)
{
  send_message (ENGINE_REFUSAL, reason, answered_type);
  prod_feedback_start (FEEDBACK_MESSAGE_REFUSED);
}

void
handle_message (std::span<const uint8_t, MESSAGE_SIZE> msg)
{
  uint8_t reason = check_provisioning_message (msg);
  /* A message whose marker or CRC does not check out may be a window of the
   * station's stream thrown off by a stray byte, with a secret byte in place
   * of the type: its type is not repeated. */
  uint8_t answered_type
      = reason == REASON_BAD_MARKER || reason == REASON_BAD_CRC ? 0 : msg[1];
  if (reason == REASON_NONE && is_provisioned (engine.state))
    reason = REASON_ALREADY_PROVISIONED;
  if (reason != REASON_NONE)
    {
      refuse (reason, answered_type);
      return;
    }

  /* A fault state is left by provisioning again: the new block set replaces
   * the damaged one whole. */
  uint32_t payg_id = get_be32 (&msg[PROVISIONING_ID_OFFSET]);
  auto secret = msg.subspan<SECRET_OFFSET, SECRET_SIZE> ();
  std::array<payg_nv_block_t, N_BLOCKS> blocks{};
  build_blocks (blocks, STATE_DISABLED, payg_id, secret);
  int written = prod_nv_write (blocks.data (), N_BLOCKS);
  OPENSSL_cleanse (blocks.data (), sizeof blocks);
  if (written != 0)
    {
      refuse (REASON_STORAGE_FAILED, answered_type);
      return;
    }

  engine.payg_id = payg_id;
  std::copy (secret.begin (), secret.end (), engine.secret.begin ());
  engine.state = STATE_DISABLED;

  send_message (ENGINE_ACKNOWLEDGEMENT, REASON_NONE, answered_type);
  prod_feedback_start (FEEDBACK_PROVISIONED);
  prod_feedback_handle_state_change ();
}

} // namespace

extern "C" {

void
payg_all_init (void)
{
  OPENSSL_cleanse (engine.secret.data (), engine.secret.size ());
  engine = Engine{};
  engine.running = true;

  restore_from_storage ();

  engine.greeting_pending = true;
  prod_mainloop_request_processing ();
}

void
payg_all_deinit (void)
{
  /* The identity and state stay readable; the secret goes. */
  engine.running = false;
  engine.greeting_pending = false;
  OPENSSL_cleanse (engine.secret.data (), engine.secret.size ());
}

uint32_t
payg_all_process (uint32_t seconds_elapsed)
{
  if (!engine.running)
    return INTERVAL_WAITING;

  engine.clock_secs += seconds_elapsed;

  if (engine.greeting_pending)
    {
      engine.greeting_pending = false;
      send_message (ENGINE_GREETING, REASON_NONE, 0);
    }

  return is_provisioned (engine.state) ? INTERVAL_PROVISIONED : INTERVAL_WAITING;
}

void
payg_interrupts_uart_handle_rx_message (const uint8_t *message)
{
  if (!engine.running || message == nullptr)
    return;
  handle_message (std::span<const uint8_t, MESSAGE_SIZE> (message, MESSAGE_SIZE));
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

uint8_t
payg_nv_block_id (const payg_nv_block_t *block)
{
  if (block == nullptr)
    return UINT8_MAX;
  return block->bytes[0];
}

bool
payg_nv_block_is_valid (const payg_nv_block_t *block)
{
  if (block == nullptr)
    return false;
  return block->bytes[0] <= ANGAZA_PAYG_NV_BLOCK_ID_MAX
         && block->bytes[BLOCK_CRC_OFFSET]
              == crc8_sae_j1850 (std::span<const uint8_t> (block->bytes, BLOCK_CRC_OFFSET));
}

bool
payg_get_legacy_mode (void)
{
  return false;
}

} // extern "C"
