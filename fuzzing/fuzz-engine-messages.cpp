/* The stand-in engine's checks of incoming serial messages, with this file as
 * the engine's host: it records what the engine sends and stores.
 *
 * Input: one flags byte, then (flag 0x01) the 4 x 8 bytes of the block set
 * found in storage at start-up, then records of one control byte and a
 * 36-byte message.  The control byte's low bits say how the message is made
 * from the record, so that the deeper checks are reached:
 *   0  the 36 bytes as they are;
 *   1  a valid provisioning message for the PAYG ID at bytes 2-5 and the
 *      secret at bytes 10-25 of the record;
 *   2  the 36 bytes with a CRC that matches them;
 *   3  a valid message with the marker byte replaced by byte 0 of the record.
 * Control bit 0x04 makes the host refuse to store blocks for that message.
 *
 * Invariants: the engine answers every message with exactly one 36-byte
 * message with a good CRC and nothing in bytes 10 to 25 (it never sends the
 * secret); it is provisioned only by a message identical to the one
 * kpa_uart_package_provisioning_message builds from the decoded PAYG ID and
 * secret, and always by such a message while it is not provisioned and the
 * host stores its blocks; a refused message changes neither state nor
 * storage; what it stores restores the same state and identity at the next
 * start. */
#include <array>
#include <cstring>
#include <vector>

#include "fuzz-common.h"
#include "payg.h"
#include "uart-message.h"
#include "uart-message-private.h"

using Message = std::array<guint8, KPA_UART_MESSAGE_SIZE>;

static constexpr guint N_ENGINE_BLOCKS = 4;

enum : guint8
{
  ANSWER_MARKER = 0x21,
  ANSWER_GREETING = 0x10,
  ANSWER_ACKNOWLEDGEMENT = 0x11,
  ANSWER_REFUSAL = 0x12,
};

enum : guint8
{
  REASON_BAD_MARKER = 1,
  REASON_BAD_CRC = 2,
  REASON_ALREADY_PROVISIONED = 6,
  REASON_STORAGE_FAILED = 7,
};

/* The host's side: storage, sent messages and notifications. */
struct Host
{
  std::array<payg_nv_block_t, ANGAZA_PAYG_NV_BLOCK_ID_MAX + 1> blocks;
  guint32 valid;
  gboolean refuse_writes;
  guint n_writes;
  std::vector<Message> sent;
  guint n_state_changes;
};

static Host host;

static gboolean
is_provisioned (guint32 state)
{
  return state <= 2;
}

static guint32
get_be32 (const guint8 *p)
{
  return (guint32) p[0] << 24 | (guint32) p[1] << 16 | (guint32) p[2] << 8 | p[3];
}

extern "C" int
prod_mainloop_request_processing (void)
{
  return 0;
}

extern "C" int
prod_feedback_start (unsigned int)
{
  return 0;
}

extern "C" void
prod_feedback_handle_state_change (void)
{
  host.n_state_changes++;
}

extern "C" bool
prod_uart_send_message (const uint8_t *data, uint16_t length)
{
  FUZZ_CHECK (data != NULL);
  FUZZ_CHECK (length == KPA_UART_MESSAGE_SIZE);

  Message msg;
  memcpy (msg.data (), data, msg.size ());
  FUZZ_CHECK (msg[0] == ANSWER_MARKER);
  guint16 crc = kpa_crc16_ccitt_false (&msg[1], 33);
  FUZZ_CHECK (msg[34] == (crc & 0xff) && msg[35] == (crc >> 8));
  for (guint i = KPA_PROVISIONING_SECRET_OFFSET;
       i < KPA_PROVISIONING_SECRET_OFFSET + KPA_PROVISIONING_SECRET_SIZE; i++)
    FUZZ_CHECK (msg[i] == 0);

  host.sent.push_back (msg);
  return true;
}

extern "C" int
prod_nv_write (const payg_nv_block_t *blocks, uint8_t count)
{
  FUZZ_CHECK (count == N_ENGINE_BLOCKS);
  for (guint i = 0; i < count; i++)
    {
      FUZZ_CHECK (payg_nv_block_is_valid (&blocks[i]));
      FUZZ_CHECK (payg_nv_block_id (&blocks[i]) == i);
    }
  if (host.refuse_writes)
    return 1;

  for (guint i = 0; i < count; i++)
    {
      host.blocks[i] = blocks[i];
      host.valid |= 1u << i;
    }
  host.n_writes++;
  return 0;
}

extern "C" int
prod_nv_read (uint8_t block_id, payg_nv_block_t *block)
{
  FUZZ_CHECK (block_id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX);
  if ((host.valid & (1u << block_id)) == 0)
    return 1;
  *block = host.blocks[block_id];
  return 0;
}

/* Starts the engine on the current storage and takes its greeting. */
static void
start_engine (void)
{
  host.sent.clear ();
  payg_all_init ();
  payg_all_process (0);

  guint32 state = payg_state_get_current ();
  FUZZ_CHECK (state <= 4);
  FUZZ_CHECK (host.sent.size () == 1);
  FUZZ_CHECK (host.sent[0][1] == ANSWER_GREETING);
  FUZZ_CHECK (host.sent[0][6] == state);
  FUZZ_CHECK (get_be32 (&host.sent[0][2]) == payg_diag_get_payg_identity_le ());
  if ((host.valid & 0xf) == 0)
    FUZZ_CHECK (state == PAYG_STATE_NOT_PROVISIONED);
  if (!is_provisioned (state))
    FUZZ_CHECK (payg_diag_get_payg_identity_le () == 0);
}

static Message
make_message (guint8 control, const guint8 *record)
{
  Message msg;
  memcpy (msg.data (), record, msg.size ());

  switch (control & 3)
    {
    case 1:
    case 3:
      FUZZ_CHECK (kpa_uart_package_provisioning_message (msg.data (), get_be32 (record + 2),
                                                          record + KPA_PROVISIONING_SECRET_OFFSET));
      if ((control & 3) == 3)
        msg[0] = record[0];
      break;
    case 2:
      {
        guint16 crc = kpa_crc16_ccitt_false (&msg[1], 33);
        msg[34] = static_cast<guint8> (crc);
        msg[35] = static_cast<guint8> (crc >> 8);
      }
      break;
    default:
      break;
    }
  return msg;
}

static void
handle_one (guint8 control, const Message &msg)
{
  Message expected;
  FUZZ_CHECK (kpa_uart_package_provisioning_message (expected.data (), get_be32 (&msg[2]),
                                                      &msg[KPA_PROVISIONING_SECRET_OFFSET]));
  gboolean valid = memcmp (expected.data (), msg.data (), msg.size ()) == 0;

  guint32 state_before = payg_state_get_current ();
  guint32 id_before = payg_diag_get_payg_identity_le ();
  auto blocks_before = host.blocks;
  guint32 valid_before = host.valid;
  guint writes_before = host.n_writes;
  guint changes_before = host.n_state_changes;
  host.refuse_writes = (control & 4) != 0;
  host.sent.clear ();

  payg_interrupts_uart_handle_rx_message (msg.data ());

  FUZZ_CHECK (host.sent.size () == 1);
  const Message &answer = host.sent[0];
  guint32 state = payg_state_get_current ();
  guint32 id = payg_diag_get_payg_identity_le ();
  FUZZ_CHECK (answer[6] == state);
  FUZZ_CHECK (get_be32 (&answer[2]) == id);
  /* The type is repeated only from a message with a sound marker and CRC. */
  gboolean framed = answer[1] != ANSWER_REFUSAL || (answer[7] != REASON_BAD_MARKER && answer[7] != REASON_BAD_CRC);
  FUZZ_CHECK (answer[8] == (framed ? msg[1] : 0));

  gboolean acceptable = valid && !is_provisioned (state_before);
  gboolean accepted = answer[1] == ANSWER_ACKNOWLEDGEMENT;
  FUZZ_CHECK (accepted == (acceptable && !host.refuse_writes));

  if (accepted)
    {
      FUZZ_CHECK (answer[7] == 0);
      FUZZ_CHECK (state == 0);
      FUZZ_CHECK (id == get_be32 (&msg[2]));
      FUZZ_CHECK (host.n_writes == writes_before + 1);
      FUZZ_CHECK (host.n_state_changes == changes_before + 1);
      return;
    }

  FUZZ_CHECK (answer[1] == ANSWER_REFUSAL);
  if (valid && is_provisioned (state_before))
    FUZZ_CHECK (answer[7] == REASON_ALREADY_PROVISIONED);
  else if (valid)
    FUZZ_CHECK (answer[7] == REASON_STORAGE_FAILED);
  else
    FUZZ_CHECK (answer[7] >= 1 && answer[7] <= 5);
  FUZZ_CHECK (state == state_before);
  FUZZ_CHECK (id == id_before);
  FUZZ_CHECK (host.valid == valid_before);
  FUZZ_CHECK (memcmp (host.blocks.data (), blocks_before.data (), sizeof blocks_before) == 0);
  FUZZ_CHECK (host.n_state_changes == changes_before);
}

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fuzz_log_init ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const guint8 *data, size_t size)
{
  host = Host {};

  if (size < 1)
    return 0;
  guint8 flags = data[0];
  data++;
  size--;

  if ((flags & 1) != 0)
    {
      if (size < N_ENGINE_BLOCKS * ANGAZA_PAYG_NV_BLOCK_SIZE)
        return 0;
      memcpy (host.blocks.data (), data, N_ENGINE_BLOCKS * ANGAZA_PAYG_NV_BLOCK_SIZE);
      /* Bits 4 to 7 of the flags: which of the four blocks are there. */
      host.valid = (flags >> 4) & 0xf;
      data += N_ENGINE_BLOCKS * ANGAZA_PAYG_NV_BLOCK_SIZE;
      size -= N_ENGINE_BLOCKS * ANGAZA_PAYG_NV_BLOCK_SIZE;
    }

  start_engine ();

  while (size >= 1 + KPA_UART_MESSAGE_SIZE)
    {
      guint8 control = data[0];
      handle_one (control, make_message (control, data + 1));
      data += 1 + KPA_UART_MESSAGE_SIZE;
      size -= 1 + KPA_UART_MESSAGE_SIZE;
    }

  /* What the engine stored brings it back as it is now. */
  guint32 state = payg_state_get_current ();
  guint32 id = payg_diag_get_payg_identity_le ();
  payg_all_deinit ();
  host.refuse_writes = FALSE;
  start_engine ();
  FUZZ_CHECK (payg_state_get_current () == state);
  FUZZ_CHECK (payg_diag_get_payg_identity_le () == id);
  payg_all_deinit ();

  /* A stopped engine ignores messages. */
  host.sent.clear ();
  Message probe = {};
  payg_interrupts_uart_handle_rx_message (probe.data ());
  FUZZ_CHECK (host.sent.empty ());

  return 0;
}
