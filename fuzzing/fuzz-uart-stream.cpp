/* The serial byte stream into KpaUart: the input, cut into chunks, is written
 * to the master side of a pseudo-terminal whose slave the transport reads.
 *
 * Invariants: ::message-received hands over 36-byte units that are, in
 * order, exactly the bytes written (never more than written, never out of
 * order); every complete message written arrives; when the station hangs up
 * the line closes once, with an error, and refuses further sends.  The chunks
 * follow one another at once, well within the second after which the
 * transport drops an incomplete message, so nothing written is dropped.
 *
 * Each input ends without waiting on the two-second quiet period: the station
 * hangs up (the usual end), or, when no message arrived, a close is requested
 * (the transport then closes at once). */
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include "fuzz-common.h"
#include "uart.h"

/* Long enough for a loaded machine; a message that has not arrived by then
 * has been lost. */
static constexpr guint DEADLINE_MS = 5000;
static constexpr size_t MAX_CHUNK = 80;

struct Run
{
  std::vector<guint8> written;
  std::vector<guint8> received;
  guint n_closed = 0;
  gboolean closed_with_error = FALSE;
  gboolean close_done = FALSE;
  gboolean close_ok = FALSE;
};

static void
message_received_cb (KpaUart *, gpointer message, gpointer user_data)
{
  auto *run = static_cast<Run *> (user_data);
  const auto *bytes = static_cast<const guint8 *> (message);

  FUZZ_CHECK (run->received.size () + KPA_UART_MESSAGE_SIZE <= run->written.size ());
  FUZZ_CHECK (memcmp (bytes, run->written.data () + run->received.size (), KPA_UART_MESSAGE_SIZE) == 0);
  run->received.insert (run->received.end (), bytes, bytes + KPA_UART_MESSAGE_SIZE);
}

static void
closed_cb (KpaUart *, GError *error, gpointer user_data)
{
  auto *run = static_cast<Run *> (user_data);

  run->n_closed++;
  run->closed_with_error = error != NULL;
}

static void
close_done_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  auto *run = static_cast<Run *> (user_data);

  run->close_ok = kpa_uart_close_finish (KPA_UART (source), result, NULL);
  run->close_done = TRUE;
}

static gboolean
deadline_cb (gpointer user_data)
{
  *static_cast<gboolean *> (user_data) = TRUE;
  return G_SOURCE_REMOVE;
}

/* Iterates the default main context until @done holds; a lost message or a
 * line that never closes is a failure. */
template <typename F>
static void
run_until (F done)
{
  if (done ())
    return;

  gboolean expired = FALSE;
  guint deadline = g_timeout_add (DEADLINE_MS, deadline_cb, &expired);
  while (!done () && !expired)
    g_main_context_iteration (NULL, TRUE);
  if (!expired)
    g_source_remove (deadline);
  FUZZ_CHECK (done ());
}

static int
open_master (std::array<char, 128> &slave)
{
  int master = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
  FUZZ_CHECK (master >= 0);
  FUZZ_CHECK (grantpt (master) == 0);
  FUZZ_CHECK (unlockpt (master) == 0);
  FUZZ_CHECK (ptsname_r (master, slave.data (), slave.size ()) == 0);
  FUZZ_CHECK (g_unix_set_fd_nonblocking (master, TRUE, NULL));
  return master;
}

/* Writes @len bytes to the master, letting the transport read while the
 * pseudo-terminal's buffer is full. */
static void
write_all (int master, const guint8 *data, size_t len)
{
  while (len > 0)
    {
      ssize_t n = write (master, data, len);
      if (n < 0 && errno == EAGAIN)
        {
          g_main_context_iteration (NULL, TRUE);
          continue;
        }
      if (n < 0 && errno == EINTR)
        continue;
      FUZZ_CHECK (n > 0);
      data += n;
      len -= static_cast<size_t> (n);
    }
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
  FuzzedDataProvider provider (data, size);
  Run run;

  std::array<char, 128> slave;
  int master = open_master (slave);

  g_autoptr(GError) error = NULL;
  KpaUart *uart = kpa_uart_new (slave.data (), NULL, &error);
  FUZZ_CHECK (uart != NULL);
  gulong received_id = g_signal_connect (uart, "message-received", G_CALLBACK (message_received_cb), &run);
  gulong closed_id = g_signal_connect (uart, "closed", G_CALLBACK (closed_cb), &run);

  gboolean ask_close = provider.ConsumeBool ();
  while (provider.remaining_bytes () > 0)
    {
      size_t chunk_len = provider.ConsumeIntegralInRange<size_t> (1, MAX_CHUNK);
      std::vector<guint8> chunk = provider.ConsumeBytes<guint8> (chunk_len);
      if (chunk.empty ())
        break;

      run.written.insert (run.written.end (), chunk.begin (), chunk.end ());
      write_all (master, chunk.data (), chunk.size ());

      /* Let every complete message written so far arrive before the next
       * chunk, so that chunk boundaries fall anywhere in a read. */
      size_t complete = run.written.size () / KPA_UART_MESSAGE_SIZE * KPA_UART_MESSAGE_SIZE;
      run_until ([&] { return run.received.size () == complete; });
    }
  FUZZ_CHECK (run.n_closed == 0);

  if (ask_close && run.received.empty ())
    {
      /* Nothing arrived, so nothing holds the close back. */
      kpa_uart_close_async (uart, NULL, close_done_cb, &run);
      run_until ([&] { return run.close_done; });
      FUZZ_CHECK (run.n_closed == 1);
      FUZZ_CHECK (!run.closed_with_error);
      FUZZ_CHECK (run.close_ok);
      g_close (master, NULL);
    }
  else
    {
      /* The station hangs up: the pending read fails and the line closes. */
      g_close (master, NULL);
      run_until ([&] { return run.n_closed > 0; });
      FUZZ_CHECK (run.closed_with_error);
    }
  FUZZ_CHECK (run.n_closed == 1);

  std::array<guint8, KPA_UART_MESSAGE_SIZE> answer = {};
  g_autoptr(GError) send_error = NULL;
  FUZZ_CHECK (!kpa_uart_send_message (uart, answer.data (), &send_error));
  FUZZ_CHECK (send_error != NULL);

  size_t complete = run.written.size () / KPA_UART_MESSAGE_SIZE * KPA_UART_MESSAGE_SIZE;
  FUZZ_CHECK (run.received.size () == complete);

  /* The read's reference is gone once the line has closed: this is the
   * last one. */
  g_signal_handler_disconnect (uart, received_id);
  g_signal_handler_disconnect (uart, closed_id);
  GObject *weak = G_OBJECT (uart);
  g_object_add_weak_pointer (weak, reinterpret_cast<gpointer *> (&weak));
  g_object_unref (uart);
  run_until ([&] { return weak == NULL; });

  while (g_main_context_iteration (NULL, FALSE))
    ;
  return 0;
}
