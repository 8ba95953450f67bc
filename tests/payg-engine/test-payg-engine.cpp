/* The stand-in engine through its port, with a recording host. */
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <glib.h>

#include "enums.h"
#include "payg.h"
#include "uart-message.h"
#include "uart-message-private.h"

using Message = std::array<guint8, KPA_UART_MESSAGE_SIZE>;
using Block = payg_nv_block_t;

// Compares raw block bytes; the std::optional<Block> array comparison in test_already_provisioned
// relies on it.
static bool
operator== (const Block &a, const Block &b)
{
  return memcmp (a.bytes, b.bytes, sizeof a.bytes) == 0;
}

/* What the engine sends, as laid out in payg-engine/README.md. */
enum
{
  // First byte and type byte of engine messages; the bytes a station sends use a different marker.
  ENGINE_MARKER = 0x21,
  ENGINE_GREETING = 0x10,
  ENGINE_ACKNOWLEDGEMENT = 0x11,
  ENGINE_REFUSAL = 0x12,
};

enum
{
  // Refusal reasons sent in byte 7; the refusals test shows the marker and CRC are judged before
  // type, padding and MAC.
  REASON_NONE = 0,
  REASON_BAD_MARKER = 1,
  REASON_BAD_CRC = 2,
  REASON_UNKNOWN_TYPE = 3,
  REASON_BAD_PADDING = 4,
  REASON_BAD_MAC = 5,
  REASON_ALREADY_PROVISIONED = 6,
  REASON_STORAGE_FAILED = 7,
};

static constexpr std::array<guint8, 16> test_secret = {
  0x5e, 0xc7, 0xe7, 0x00, 0x11, 0x22, 0x33, 0x44,
  0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
};

/* The recording host. */
struct Host
{
  // Stored blocks indexed by block id; an empty slot reads back as missing.
  std::array<std::optional<Block>, ANGAZA_PAYG_NV_BLOCK_ID_MAX + 1> store;
  // One entry per prod_nv_write call, holding every block passed in that call.
  std::vector<std::vector<Block>> nv_writes;
  std::vector<Message> sent;
  // Records the state read back during each notification, so tests can check that the engine
  // changed state before notifying.
  std::vector<guint32> state_changes;   /* payg_state_get_current during the notification */
  std::vector<unsigned int> feedback;
  guint processing_requests = 0;
  // Returned by prod_nv_write; a nonzero value refuses the write and leaves the store untouched.
  int nv_write_result = 0;
};

// Global because the engine reaches the host only through the extern "C" hooks below.
static Host host;

extern "C" {

int
prod_mainloop_request_processing (void)
{
  host.processing_requests++;
  return 0;
}

int
prod_feedback_start (unsigned int script)
{
  host.feedback.push_back (script);
  return 0;
}

void
prod_feedback_handle_state_change (void)
{
  host.state_changes.push_back (payg_state_get_current ());
}

bool
prod_uart_send_message (const uint8_t *data, uint16_t length)
{
  g_assert_cmpuint (length, ==, KPA_UART_MESSAGE_SIZE);
  Message msg;
  std::copy_n (data, msg.size (), msg.begin ());
  host.sent.push_back (msg);
  return true;
}

int
prod_nv_write (const payg_nv_block_t *blocks, uint8_t count)
{
  // Records the call even when it is refused; blocks are stored only on success, filed under their
  // first byte modulo the store size.
  host.nv_writes.emplace_back (blocks, blocks + count);
  if (host.nv_write_result == 0)
    for (guint i = 0; i < count; i++)
      host.store[blocks[i].bytes[0] % host.store.size ()] = blocks[i];
  return host.nv_write_result;
}

int
prod_nv_read (uint8_t block_id, payg_nv_block_t *block)
{
  // Nonzero tells the engine the block is absent, both for ids past the array and for empty slots.
  if (block_id >= host.store.size () || !host.store[block_id])
    return 1;
  *block = *host.store[block_id];
  return 0;
}

} // extern "C"

/* Starts the engine on @store; the host's records start empty. */
static void
start_engine (const decltype (Host::store) &store = {})
{
  // Resets the records before payg_all_init, which reads the store and already asks for processing
  // once. With the default empty store the engine starts not provisioned.
  host = Host{};
  host.store = store;
  payg_all_init ();
}

static Message
provisioning_message (guint32 payg_id, const std::array<guint8, 16> &secret = test_secret)
{
  Message msg;
  g_assert_true (kpa_uart_package_provisioning_message (msg.data (), payg_id, secret.data ()));
  return msg;
}

static void
fix_crc (Message &msg)
{
  // The CRC covers bytes 1 to 33 and is stored low byte first, so a CRC of 0x1234 gives msg[34] =
  // 0x34 and msg[35] = 0x12.
  guint16 crc = kpa_crc16_ccitt_false (&msg[1], 33);
  msg[34] = crc & 0xFF;
  msg[35] = crc >> 8;
}

static guint32
be32 (const guint8 *p)
{
  // Big-endian read: bytes 00 00 11 26 give 4390.
  return (guint32 (p[0]) << 24) | (guint32 (p[1]) << 16) | (guint32 (p[2]) << 8) | p[3];
}

/* Every engine message: its marker, its own CRC, nothing in bytes 10 to
 * 25 and no run of the secret anywhere. */
static void
assert_engine_message (const Message &msg, guint8 type, guint8 reason, guint32 state, guint32 payg_id)
{
  g_assert_cmphex (msg[0], ==, ENGINE_MARKER);
  g_assert_cmphex (msg[1], ==, type);
  g_assert_cmphex (be32 (&msg[2]), ==, payg_id);
  g_assert_cmpuint (msg[6], ==, state);
  g_assert_cmpuint (msg[7], ==, reason);
  // Byte 9 is expected to be 1 in every engine message.
  g_assert_cmpuint (msg[9], ==, 1);
  for (gsize i = 10; i < 26; i++)
    g_assert_cmphex (msg[i], ==, 0);
  guint16 crc = kpa_crc16_ccitt_false (&msg[1], 33);
  g_assert_cmphex (msg[34], ==, crc & 0xFF);
  g_assert_cmphex (msg[35], ==, crc >> 8);
  // Slides a 4-byte window over the 16-byte secret, 13 windows in all, and requires that none
  // appears in the message.
  for (gsize i = 0; i + 4 <= test_secret.size (); i++)
    g_assert_true (std::search (msg.begin (), msg.end (),
                                test_secret.begin () + i, test_secret.begin () + i + 4) == msg.end ());
}

static void
test_greeting (void)
{
  start_engine ();
  g_assert_cmpuint (payg_state_get_current (), ==, PAYG_STATE_NOT_PROVISIONED);
  g_assert_cmpuint (host.processing_requests, ==, 1);
  g_assert_cmpuint (host.sent.size (), ==, 0);

  /* Sent from the first processing pass, and only once. */
  g_assert_cmpuint (payg_all_process (0), >, 0);
  g_assert_cmpuint (host.sent.size (), ==, 1);
  assert_engine_message (host.sent[0], ENGINE_GREETING, REASON_NONE, PAYG_STATE_NOT_PROVISIONED, 0);
  g_assert_cmpuint (payg_all_process (5), >, 0);
  g_assert_cmpuint (payg_all_process (4290), >, 0);
  g_assert_cmpuint (host.sent.size (), ==, 1);
  g_assert_true (host.nv_writes.empty ());
  g_assert_false (payg_get_legacy_mode ());

  payg_all_deinit ();
}

static void
test_provision (void)
{
  start_engine ();
  payg_all_process (0);

  Message msg = provisioning_message (0x01020304);
  payg_interrupts_uart_handle_rx_message (msg.data ());

  guint32 state = payg_state_get_current ();
  g_assert_cmpuint (state, <=, 2);
  // Only the name is checked, and the state value lies at or below 2.
  g_assert_cmpstr (kpa_payg_state_to_str (state), ==, "PAYG_STATE_DISABLED");
  g_assert_cmphex (payg_diag_get_payg_identity_le (), ==, 0x01020304);

  /* One write call with the whole block set. */
  g_assert_cmpuint (host.nv_writes.size (), ==, 1);
  const auto &blocks = host.nv_writes[0];
  // The set written in one call has four blocks, and each block's id matches its position.
  g_assert_cmpuint (blocks.size (), ==, 4);
  for (guint8 id = 0; id < blocks.size (); id++)
    {
      g_assert_true (payg_nv_block_is_valid (&blocks[id]));
      g_assert_cmpuint (payg_nv_block_id (&blocks[id]), ==, id);
    }

  /* The notification sees the new state. */
  g_assert_cmpuint (host.state_changes.size (), ==, 1);
  g_assert_cmpuint (host.state_changes[0], ==, state);
  // Script 1 is the one named PROD_FEEDBACK_SCRIPT_PROVISIONED, as the next line checks.
  g_assert_true (std::find (host.feedback.begin (), host.feedback.end (), 1u) != host.feedback.end ());
  g_assert_cmpstr (kpa_prod_feedback_script_to_str (1), ==, "PROD_FEEDBACK_SCRIPT_PROVISIONED");

  /* Greeting, then the acknowledgement. */
  g_assert_cmpuint (host.sent.size (), ==, 2);
  assert_engine_message (host.sent[1], ENGINE_ACKNOWLEDGEMENT, REASON_NONE, state, 0x01020304);
  // An acknowledgement repeats the received message type in byte 8.
  g_assert_cmphex (host.sent[1][8], ==, KPA_PROVISIONING_TYPE);

  /* Waiting and provisioned engines both ask to run again. */
  g_assert_cmpuint (payg_all_process (1), >, 0);

  payg_all_deinit ();
  // The identity stays readable after deinit.
  g_assert_cmphex (payg_diag_get_payg_identity_le (), ==, 0x01020304);
}

static void
test_refusals (void)
{
  static const struct
  {
    const char *what;
    gsize offset;
    guint8 flip;
    gboolean fix_crc;
    guint8 reason;
  } cases[] = {
    { "bit of the MAC", 30, 0x04, TRUE, REASON_BAD_MAC },
    { "bit of the MAC, CRC left", 26, 0x01, FALSE, REASON_BAD_CRC },
    { "bit of the CRC", 34, 0x80, FALSE, REASON_BAD_CRC },
    { "marker", 0, 0x01, FALSE, REASON_BAD_MARKER },
    { "padding byte", 8, 0x10, TRUE, REASON_BAD_PADDING },
    { "type", 1, 0x02, TRUE, REASON_UNKNOWN_TYPE },
    { "bit of the secret", 17, 0x20, TRUE, REASON_BAD_MAC },
    { "bit of the PAYG ID", 5, 0x01, TRUE, REASON_BAD_MAC },
  };

  // Each case flips one bit. With fix_crc the CRC is recomputed so the damage reaches the later
  // checks; without it the message fails on its CRC. For example, flipping byte 26 gives
  // REASON_BAD_CRC but, once resealed, byte 30 gives REASON_BAD_MAC.
  for (const auto &c : cases)
    {
      g_test_message ("damaged %s", c.what);
      start_engine ();

      Message msg = provisioning_message (0x01020304);
      msg[c.offset] ^= c.flip;
      if (c.fix_crc)
        fix_crc (msg);
      payg_interrupts_uart_handle_rx_message (msg.data ());

      g_assert_cmpuint (payg_state_get_current (), ==, PAYG_STATE_NOT_PROVISIONED);
      g_assert_cmpuint (payg_diag_get_payg_identity_le (), ==, 0);
      g_assert_true (host.nv_writes.empty ());
      g_assert_true (host.state_changes.empty ());
      // The refusal is sent straight from the receive handler, with no processing pass, so no
      // greeting precedes it.
      g_assert_cmpuint (host.sent.size (), ==, 1);
      assert_engine_message (host.sent[0], ENGINE_REFUSAL, c.reason, PAYG_STATE_NOT_PROVISIONED, 0);
      /* The type is repeated only from a message that was framed whole. */
      if (c.reason == REASON_BAD_MARKER || c.reason == REASON_BAD_CRC)
        g_assert_cmphex (host.sent[0][8], ==, 0);
      else
        g_assert_cmphex (host.sent[0][8], ==, msg[1]);

      payg_all_deinit ();
    }
}

static void
test_storage_refused (void)
{
  start_engine ();
  // Makes prod_nv_write return 1, so the write is attempted once but nothing is stored.
  host.nv_write_result = 1;

  Message msg = provisioning_message (0x01020304);
  payg_interrupts_uart_handle_rx_message (msg.data ());

  g_assert_cmpuint (host.nv_writes.size (), ==, 1);
  g_assert_cmpuint (payg_state_get_current (), ==, PAYG_STATE_NOT_PROVISIONED);
  g_assert_cmpuint (payg_diag_get_payg_identity_le (), ==, 0);
  g_assert_true (host.state_changes.empty ());
  g_assert_cmpuint (host.sent.size (), ==, 1);
  assert_engine_message (host.sent[0], ENGINE_REFUSAL, REASON_STORAGE_FAILED, PAYG_STATE_NOT_PROVISIONED, 0);

  payg_all_deinit ();
}

static void
test_already_provisioned (void)
{
  start_engine ();
  Message first = provisioning_message (0x01020304);
  payg_interrupts_uart_handle_rx_message (first.data ());
  guint32 state = payg_state_get_current ();
  // Copies the store after the first provisioning, so it can later be checked for changes.
  auto stored = host.store;

  Message other = provisioning_message (0x0A0B0C0D);
  for (const Message *msg : { &first, &other })
    {
      // Only sent is cleared, so nv_writes and state_changes still hold the first provisioning's
      // single entries; any new write or notification would raise them.
      host.sent.clear ();
      payg_interrupts_uart_handle_rx_message (msg->data ());

      g_assert_cmpuint (payg_state_get_current (), ==, state);
      g_assert_cmphex (payg_diag_get_payg_identity_le (), ==, 0x01020304);
      g_assert_cmpuint (host.nv_writes.size (), ==, 1);
      g_assert_cmpuint (host.state_changes.size (), ==, 1);
      g_assert_true (host.store == stored);
      g_assert_cmpuint (host.sent.size (), ==, 1);
      assert_engine_message (host.sent[0], ENGINE_REFUSAL, REASON_ALREADY_PROVISIONED, state, 0x01020304);
    }

  payg_all_deinit ();
}

static decltype (Host::store)
provisioned_store (guint32 payg_id)
{
  // Provisions a fresh engine, stops it and returns the blocks it stored. The host keeps its
  // state, so the identity stays readable afterwards.
  start_engine ();
  Message msg = provisioning_message (payg_id);
  payg_interrupts_uart_handle_rx_message (msg.data ());
  g_assert_cmpuint (payg_state_get_current (), <=, 2);
  payg_all_deinit ();
  return host.store;
}

static void
test_restore (void)
{
  auto stored = provisioned_store (0x01020304);
  g_assert_cmphex (payg_diag_get_payg_identity_le (), ==, 0x01020304);

  start_engine (stored);
  // Restoring from valid blocks yields state 0 with no write and no notification.
  g_assert_cmpuint (payg_state_get_current (), ==, 0);
  g_assert_cmphex (payg_diag_get_payg_identity_le (), ==, 0x01020304);
  g_assert_true (host.nv_writes.empty ());
  g_assert_true (host.state_changes.empty ());

  /* It greets again, telling the station it is provisioned. */
  payg_all_process (0);
  g_assert_cmpuint (host.sent.size (), ==, 1);
  assert_engine_message (host.sent[0], ENGINE_GREETING, REASON_NONE, 0, 0x01020304);
  payg_all_deinit ();
}

static void
test_restore_damaged (void)
{
  auto stored = provisioned_store (0x01020304);
  auto foreign = provisioned_store (0x0A0B0C0D);
  // State expected when a stored set is incomplete or damaged.
  static const guint32 state_fault = 4;

  static const struct
  {
    const char *what;
    int missing;        /* block id left out, or -1 */
    int flip_block;     /* block id with one bit flipped, or -1 */
    int foreign_block;  /* block id taken from another device's set, or -1 */
    guint32 state;
  } cases[] = {
    { "no blocks", -2, -1, -1, PAYG_STATE_NOT_PROVISIONED },
    { "secret block missing", 2, -1, -1, state_fault },
    { "header block missing", 0, -1, -1, state_fault },
    { "secret block damaged", -1, 1, -1, state_fault },
    { "header block damaged", -1, 0, -1, state_fault },
    { "header of another device", -1, -1, 0, state_fault },
  };

  for (const auto &c : cases)
    {
      g_test_message ("%s", c.what);
      auto store = stored;
      // -2 empties the whole store; a non-negative value removes that one block.
      if (c.missing == -2)
        store = {};
      else if (c.missing >= 0)
        store[c.missing].reset ();
      if (c.flip_block >= 0)
        store[c.flip_block]->bytes[3] ^= 0x08;
      if (c.foreign_block >= 0)
        store[c.foreign_block] = foreign[c.foreign_block];

      start_engine (store);
      g_assert_cmpuint (payg_state_get_current (), ==, c.state);
      g_assert_cmpuint (payg_diag_get_payg_identity_le (), ==, 0);
      if (c.state == state_fault)
        g_assert_true (std::find (host.feedback.begin (), host.feedback.end (), 7u) != host.feedback.end ());

      /* Provisioning is open again and replaces the whole set. */
      Message msg = provisioning_message (0x11223344);
      payg_interrupts_uart_handle_rx_message (msg.data ());
      g_assert_cmpuint (payg_state_get_current (), ==, 0);
      // start_engine cleared the records, so this one write of four blocks is the new
      // provisioning.
      g_assert_cmpuint (host.nv_writes.size (), ==, 1);
      g_assert_cmpuint (host.nv_writes[0].size (), ==, 4);
      payg_all_deinit ();
    }
}

static void
test_block_validity (void)
{
  auto stored = provisioned_store (0x01020304);

  for (guint8 id = 0; id < 4; id++)
    {
      const Block &block = *stored[id];
      g_assert_true (payg_nv_block_is_valid (&block));
      // Every single-bit flip in every byte of each of the four blocks must invalidate the block.
      for (gsize byte = 0; byte < sizeof block.bytes; byte++)
        for (guint bit = 0; bit < 8; bit++)
          {
            Block damaged = block;
            damaged.bytes[byte] ^= 1u << bit;
            g_assert_false (payg_nv_block_is_valid (&damaged));
          }
    }

  /* Erased media read back as all zeros or all ones. */
  Block zeros{};
  Block ones;
  std::fill (std::begin (ones.bytes), std::end (ones.bytes), 0xFF);
  g_assert_false (payg_nv_block_is_valid (&zeros));
  g_assert_false (payg_nv_block_is_valid (&ones));
}

static void
test_clock (void)
{
  start_engine ();
  payg_all_process (0);
  // The tick arguments add up: 0 + 100 + 4290 = 4390.
  g_assert_cmpuint (payg_all_process (100), >, 0);
  g_assert_cmpuint (payg_all_process (4290), >, 0);

  /* Every answer carries the engine's clock in bytes 26 to 29. */
  Message msg{};
  payg_interrupts_uart_handle_rx_message (msg.data ());
  g_assert_cmpuint (host.sent.size (), ==, 2);
  g_assert_cmpuint (be32 (&host.sent[1][26]), ==, 4390);

  payg_all_process (10);
  payg_interrupts_uart_handle_rx_message (msg.data ());
  // 4390 + 10 = 4400.
  g_assert_cmpuint (be32 (&host.sent[2][26]), ==, 4400);
  payg_all_deinit ();

  /* A stopped engine neither counts time nor answers. */
  payg_all_process (50);
  payg_interrupts_uart_handle_rx_message (msg.data ());
  g_assert_cmpuint (host.sent.size (), ==, 3);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/engine/stand-in/greeting", test_greeting);
  g_test_add_func ("/engine/stand-in/provision", test_provision);
  g_test_add_func ("/engine/stand-in/refusals", test_refusals);
  g_test_add_func ("/engine/stand-in/storage-refused", test_storage_refused);
  g_test_add_func ("/engine/stand-in/already-provisioned", test_already_provisioned);
  g_test_add_func ("/engine/stand-in/restore", test_restore);
  g_test_add_func ("/engine/stand-in/restore-damaged", test_restore_damaged);
  g_test_add_func ("/engine/stand-in/block-validity", test_block_validity);
  g_test_add_func ("/engine/stand-in/clock", test_clock);
  return g_test_run ();
}
