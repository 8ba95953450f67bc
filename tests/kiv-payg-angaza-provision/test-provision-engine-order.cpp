/* The run in station mode with an engine of the test's own that answers the
 * station in the call that takes its message and tells its new state only at
 * its next timed pass, a second later; once provisioned, it takes a second
 * message by writing one more block, answering, and then keeping the main
 * loop busy for longer than the line's send interval.  The test plays the
 * station on the master side of a pseudo-terminal, in a thread of its own. */
#include <config.h>

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <glib/gstdio.h>

#include "efi-private.h"
#include "efi.h"
#include "nvm-angaza.h"
#include "payg.h"
#include "provision-run.h"
#include "uart.h"

static constexpr guint8 STATE_ID_BLOCK = 0;
static constexpr guint8 LATER_BLOCK = 1;
static constexpr guint32 STATE_PROVISIONED = 0;
static constexpr guint32 STATE_NOT_PROVISIONED = 3;
static constexpr guint8 BLOCK_CHECK = 0x5a;

namespace {
struct Engine
{
  bool running = false;
  bool greeting_due = false;
  bool report_due = false;
  bool stall_due = false;
  guint32 state = STATE_NOT_PROVISIONED;
};
Engine engine;
} // namespace

static void
send (char marker)
{
  std::array<guint8, KPA_UART_MESSAGE_SIZE> message {};
  message[0] = (guint8) marker;
  prod_uart_send_message (message.data (), (uint16_t) message.size ());
}

extern "C" {

void
payg_all_init (void)
{
  engine = Engine {};
  engine.running = true;
  payg_nv_block_t block;
  if (prod_nv_read (STATE_ID_BLOCK, &block) == 0)
    engine.state = block.bytes[1];
  engine.greeting_due = true;
  prod_mainloop_request_processing ();
}

void
payg_all_deinit (void)
{
  engine.running = false;
}

uint32_t
payg_all_process (uint32_t)
{
  if (engine.greeting_due)
    {
      engine.greeting_due = false;
      send ('G');
    }
  if (engine.report_due)
    {
      engine.report_due = false;
      prod_feedback_handle_state_change ();
    }
  if (engine.stall_due)
    {
      engine.stall_due = false;
      g_usleep (100 * 1000);
    }
  return 1;
}

/* Takes any message: stores the new state, answers, and leaves the report
 * of the state to the next timed pass. */
void
payg_interrupts_uart_handle_rx_message (const uint8_t *)
{
  if (!engine.running)
    return;
  if (engine.state == STATE_PROVISIONED)
    {
      payg_nv_block_t later = {};
      later.bytes[0] = LATER_BLOCK;
      later.bytes[7] = BLOCK_CHECK;
      prod_nv_write (&later, 1);
      send ('B');
      engine.stall_due = true;
      prod_mainloop_request_processing ();
      return;
    }
  payg_nv_block_t block = {};
  block.bytes[0] = STATE_ID_BLOCK;
  block.bytes[1] = STATE_PROVISIONED;
  block.bytes[7] = BLOCK_CHECK;
  prod_nv_write (&block, 1);
  engine.state = STATE_PROVISIONED;
  send ('A');
  engine.report_due = true;
}

uint32_t
payg_state_get_current (void)
{
  return engine.state;
}

uint32_t
payg_diag_get_payg_identity_le (void)
{
  return 1;
}

uint8_t
payg_nv_block_id (const payg_nv_block_t *block)
{
  return block->bytes[0];
}

bool
payg_nv_block_is_valid (const payg_nv_block_t *block)
{
  return block->bytes[7] == BLOCK_CHECK;
}

bool
payg_get_legacy_mode (void)
{
  return true;
}
}

/* Reads one whole message from @fd, waiting at most five seconds. */
static gboolean
receive (int fd, std::array<guint8, KPA_UART_MESSAGE_SIZE> &message)
{
  gsize got = 0;
  while (got < message.size ())
    {
      struct pollfd p = { fd, POLLIN, 0 };
      if (poll (&p, 1, 5000) <= 0)
        return FALSE;
      ssize_t n = read (fd, message.data () + got, message.size () - got);
      if (n <= 0)
        return FALSE;
      got += (gsize) n;
    }
  return TRUE;
}

/* Whether the store file at @path holds block @id (its bitmap, bytes 4 to 7,
 * big-endian). */
static gboolean
store_holds_block (const char *path, guint8 id)
{
  g_autofree char *content = NULL;
  gsize len = 0;
  if (!g_file_get_contents (path, &content, &len, NULL) || len != KPN_NVM_ANGAZA_FILE_SIZE)
    return FALSE;
  guint32 bitmap = ((guint32) (guint8) content[4] << 24) | ((guint32) (guint8) content[5] << 16)
                   | ((guint32) (guint8) content[6] << 8) | (guint32) (guint8) content[7];
  return (bitmap >> id) & 1;
}

static gint64
file_size (const char *path)
{
  GStatBuf st;
  return g_stat (path, &st) == 0 ? (gint64) st.st_size : -1;
}

/* Whatever the station has received, the store is already on the medium,
 * even when the engine tells its state only after it answered. */
static void
test_state_told_later (void)
{
  g_autoptr(GError) error = NULL;
  kivpayg_efi_private_reset ();
  g_assert_true (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, &error));
  g_assert_no_error (error);

  g_autofree char *dir = g_dir_make_tmp ("provision-engine-order-XXXXXX", &error);
  g_assert_no_error (error);
  g_autofree char *store = g_build_filename (dir, "angaza", NULL);

  int master = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
  g_assert_cmpint (master, >=, 0);
  g_assert_cmpint (grantpt (master), ==, 0);
  g_assert_cmpint (unlockpt (master), ==, 0);
  g_autofree char *slave = g_strdup (ptsname (master));

  gboolean greeted = FALSE, answered = FALSE, answered_again = FALSE;
  gint64 store_size_at_answer = -1;
  gboolean later_block_at_answer = FALSE;
  std::thread station ([&] () {
    std::array<guint8, KPA_UART_MESSAGE_SIZE> message {};
    greeted = receive (master, message) && message[0] == 'G';
    if (!greeted)
      return;
    message.fill (0x11);
    if (write (master, message.data (), message.size ()) != (ssize_t) message.size ())
      return;
    answered = receive (master, message) && message[0] == 'A';
    store_size_at_answer = file_size (store);
    if (!answered)
      return;
    /* A second message: its answer must find the block written for it. */
    message.fill (0x22);
    if (write (master, message.data (), message.size ()) != (ssize_t) message.size ())
      return;
    answered_again = receive (master, message) && message[0] == 'B';
    later_block_at_answer = store_holds_block (store, LATER_BLOCK);
  });

  static const std::array<guint8, KPA_SECRET_SIZE> unused_secret {};
  KpaRunInputs inputs = {};
  inputs.tty_path = slave;
  inputs.nvm_path = store;
  inputs.secret = unused_secret.data ();
  inputs.legacy = TRUE;
  inputs.skip_sanity_check = TRUE;
  gboolean ok = run (&inputs, &error);
  station.join ();
  close (master);

  g_assert_no_error (error);
  g_assert_true (ok);
  g_assert_true (greeted);
  g_assert_true (answered);
  g_assert_cmpint (store_size_at_answer, ==, KPN_NVM_ANGAZA_FILE_SIZE);
  g_assert_true (answered_again);
  g_assert_true (later_block_at_answer);

  g_remove (store);
  g_rmdir (dir);
  kivpayg_efi_private_reset ();
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/provision/engine-order/state-told-later", test_state_told_later);
  return g_test_run ();
}
