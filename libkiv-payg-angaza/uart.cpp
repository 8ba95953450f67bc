/* KpaUart, the serial line to the provisioning station (uart.h): opening
 * and setting up the tty, the one pending read of a whole message, the paced
 * queue of written messages and the close once the station is quiet. */
#include <config.h>

#include "uart.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <glib/gi18n-lib.h>
#include <glib/gstdio.h>

#include "error.h"
#include "guard.h"
#include "log-text.h"

/* Outgoing messages leave at most one per tick. */
static constexpr guint KPA_UART_SEND_INTERVAL_MS = 20;
/* The line closes only after the station has been quiet this long. */
static constexpr guint KPA_UART_QUIET_MS = 2000;
/* A message that stops arriving is dropped once the line has been quiet this
 * long: a station sends its 36 bytes in one go (under 40 ms at 9600 baud,
 * plus a USB adapter's latency of a few milliseconds), so the bytes held are
 * a fragment (a glitch, a stray byte, the overflow of a misframed message),
 * and dropping them puts the framing back on the station's next message.
 * A station retries some time after our answer: at least 0.3 s is enough
 * for its retry to find the fragment gone (our answer takes 20 ms to leave
 * and 37.5 ms on the line, then the station waits). */
static constexpr guint KPA_UART_PARTIAL_MS = 200;

/* How long a close waits for what was written to leave the line before the
 * settings found at open are put back: one message takes 37.5 ms at 9600
 * baud.  Bounded, because a line held back by flow control may never take
 * it; a plain drain (tcdrain) could block a signalled program for ever. */
static constexpr guint KPA_UART_DRAIN_MS = 250;
static constexpr guint KPA_UART_DRAIN_POLL_MS = 2;

struct _KpaUart
{
  GObject parent_instance;

  gchar *tty_path;
  int tty_fd;
  GInputStream *tty_in;
  GOutputStream *tty_out;
  GQueue outbound;              /* GBytes of KPA_UART_MESSAGE_SIZE, oldest first */
  guint send_timer;
  guint n_written; /* messages of the queue written whole */
  std::array<guint8, KPA_UART_MESSAGE_SIZE> read_buffer;
  gsize read_fill;              /* bytes of the next message held in read_buffer */
  gsize read_offset;            /* where the pending read puts its bytes */
  GCancellable *cancellable;    /* cancelled at closing, never reset */
  guint quiet_timer;
  guint partial_timer;          /* armed while part of a message is held */
  GTask *close_task;
  GError *error;                /* the first error of the line's life */
  struct termios found_tio;     /* the line's settings as found at open */
  gboolean found_tio_valid;
};

enum
{
  PROP_0,
  PROP_TTY_PATH,
  N_PROPS
};

static GParamSpec *properties[N_PROPS];

enum
{
  SIGNAL_MESSAGE_RECEIVED,
  SIGNAL_CLOSED,
  N_SIGNALS
};

static guint signals[N_SIGNALS];

static void kpa_uart_initable_iface_init (GInitableIface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE (KpaUart, kpa_uart, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (G_TYPE_INITABLE,
                                                      kpa_uart_initable_iface_init))

static void tty_read_all (KpaUart *self);

/* Outgoing messages: framed here, 36 bytes from the start of a message, so
 * the dump can hide the one place where a provisioning message carries the
 * secret. */
static void
kpa_uart_log_message (const guint8 *message)
{
  /* Never kpa_hexdump here: a provisioning message carries a secret. */
  g_autofree char *dump = kpa_uart_message_dump_for_log (message, KPA_UART_MESSAGE_SIZE);
  /* Shown as itself only when printable, like the dump's character column,
   * so that a NUL, control or non-ASCII byte never cuts or garbles the log
   * line. */
  char marker = g_ascii_isprint (message[0]) ? (char) message[0] : '.';

  g_debug ("%s %c type %i:\n%s", __func__, marker, (int) (gint8) message[1], dump);
}

/* Received data: nothing of its content is logged.  Its framing is only what
 * the byte count makes it, and one stray or lost byte shifts a provisioning
 * message so that its secret sits at any offset, header bytes included; no
 * fixed mask covers every alignment.  What the station sent is judged by the
 * engine, whose answer says why a message was refused. */
static void
kpa_uart_log_received (gsize len)
{
  KPG_DEBUG ("received a message of %lu bytes", (gulong) len);
}

/* Keeps the first error of the line's life; later ones only reach the log. */
static void
kpa_uart_take_error (KpaUart *self, GError *error)
{
  if (self->error == NULL)
    {
      KPG_DEBUG ("taking error %s", error->message);
      self->error = error;
    }
  else
    {
      KPG_DEBUG ("ignoring subsequent error %s", error->message);
      g_error_free (error);
    }
}

/* Waits, at most KPA_UART_DRAIN_MS, until the driver has sent every byte
 * written to @fd.  A line that cannot tell (or has gone away) is not waited
 * for. */
static void
wait_for_output_sent (int fd)
{
  for (guint waited = 0; waited < KPA_UART_DRAIN_MS; waited += KPA_UART_DRAIN_POLL_MS)
    {
      int queued = 0;
      if (ioctl (fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
        return;
      g_usleep (KPA_UART_DRAIN_POLL_MS * 1000);
    }
  KPG_DEBUG ("output still queued after %u ms; restoring the settings anyway", KPA_UART_DRAIN_MS);
}

static void
kpa_uart_do_close (KpaUart *self)
{
  /* A ::closed handler may drop the caller's reference. */
  g_autoptr(KpaUart) keep G_GNUC_UNUSED = KPA_UART (g_object_ref (self));

  KPG_DEBUG ("called");
  g_cancellable_cancel (self->cancellable);
  /* Nothing more is read: a fragment held is dropped with the line. */
  g_clear_handle_id (&self->partial_timer, g_source_remove);
  self->read_fill = 0;
  explicit_bzero (self->read_buffer.data (), self->read_buffer.size ());

  if (self->tty_fd != -1)
    {
      g_autoptr(GError) in_error = NULL;
      g_autoptr(GError) out_error = NULL;
      g_autoptr(GError) fd_error = NULL;

      /* A read still pending (the line ends at once, without waiting for
       * its cancellation to come back) keeps the stream until it
       * completes; the stream does not own the descriptor. */
      if (self->tty_in != NULL && !g_input_stream_has_pending (self->tty_in)
          && !g_input_stream_close (self->tty_in, NULL, &in_error))
        {
          kpg_prefix_error_l10n (&in_error, "failed to close input stream: ");
          kpa_uart_take_error (self, g_steal_pointer (&in_error));
        }
      g_clear_object (&self->tty_in);

      if (self->tty_out != NULL && !g_output_stream_close (self->tty_out, NULL, &out_error))
        {
          kpg_prefix_error_l10n (&out_error, "failed to close output stream: ");
          kpa_uart_take_error (self, g_steal_pointer (&out_error));
        }
      g_clear_object (&self->tty_out);

      /* The line goes back as it was found: the next program on it (a
       * console, another tool) gets its own settings, not our raw mode.  A
       * line that has gone away refuses, which changes nothing.  The last
       * message must not leave at another speed: wait for the output queue
       * to empty first. */
      if (self->found_tio_valid)
        {
          wait_for_output_sent (self->tty_fd);
          if (tcsetattr (self->tty_fd, TCSANOW, &self->found_tio) != 0)
            KPG_DEBUG ("could not restore the settings of %s: %s", self->tty_path, g_strerror (errno));
        }

      /* Exclusive use ends with our descriptor even where another program
       * still holds the line open; the lock goes with the descriptor.  A
       * line that has gone away refuses the request, which changes nothing. */
      if (ioctl (self->tty_fd, TIOCNXCL) != 0)
        KPG_DEBUG ("could not end exclusive use of %s: %s", self->tty_path, g_strerror (errno));

      if (!g_close (self->tty_fd, &fd_error))
        {
          kpg_prefix_error_l10n (&fd_error, "failed to close TTY file descriptor %d: ", self->tty_fd);
          kpa_uart_take_error (self, g_steal_pointer (&fd_error));
        }
      self->tty_fd = -1;

      g_signal_emit (self, signals[SIGNAL_CLOSED], 0, self->error);
    }
  else
    {
      KPG_ASSERT (self->tty_in == NULL);
      KPG_ASSERT (self->tty_out == NULL);
    }

  if (self->close_task != NULL)
    {
      g_autoptr(GTask) task = g_steal_pointer (&self->close_task);

      if (self->error != NULL)
        g_task_return_error (task, kpg_error_copy (self->error));
      else
        g_task_return_boolean (task, TRUE);
    }
}

static void
kpa_uart_maybe_close (KpaUart *self)
{
  if (self->send_timer != 0)
    {
      KPG_DEBUG ("not closing: pending outbound messages");
      return;
    }
  if (self->quiet_timer != 0)
    {
      KPG_DEBUG ("not closing: waiting for incoming messages");
      return;
    }
  if (self->error == NULL && self->close_task == NULL)
    {
      KPG_DEBUG ("not closing: no error, and close not requested");
      return;
    }
  if (self->tty_in != NULL && g_input_stream_has_pending (self->tty_in))
    {
      /* The cancelled read runs the close steps. */
      KPG_DEBUG ("read in progress, cancelling");
      g_cancellable_cancel (self->cancellable);
      return;
    }

  KPG_DEBUG ("closing now");
  kpa_uart_do_close (self);
}

static gboolean
quiet_timeout_cb (gpointer user_data)
{
  KpaUart *self = KPA_UART (user_data);

  self->quiet_timer = 0;
  kpa_uart_maybe_close (self);
  return G_SOURCE_REMOVE;
}

static gboolean
send_next_message_cb (gpointer user_data)
{
  KpaUart *self = KPA_UART (user_data);
  g_autoptr(GError) error = NULL;

  /* The line has ended (or is ending on an error): nothing more is written.
   * Whatever is still queued goes with the object. */
  if (self->tty_fd == -1 || g_cancellable_is_cancelled (self->cancellable))
    {
      self->send_timer = 0;
      return G_SOURCE_REMOVE;
    }

  g_autoptr(GBytes) message = static_cast<GBytes *> (g_queue_pop_head (&self->outbound));
  if (message == NULL)
    {
      self->send_timer = 0;
      kpa_uart_maybe_close (self);
      return G_SOURCE_REMOVE;
    }

  gsize size = 0;
  const auto *data = static_cast<const guint8 *> (g_bytes_get_data (message, &size));
  KPG_ASSERT (size == KPA_UART_MESSAGE_SIZE);
  kpa_uart_log_message (data);

  gsize bytes_written = 0;
  if (!g_output_stream_write_all (self->tty_out, data, size, &bytes_written, NULL, &error))
    {
      kpg_prefix_error_l10n (&error, "Failed to write to TTY after %lu bytes: ", (gulong) bytes_written);
      kpa_uart_take_error (self, g_steal_pointer (&error));
      self->send_timer = 0;
      /* Ends the pending read, which then closes the line. */
      g_cancellable_cancel (self->cancellable);
      return G_SOURCE_REMOVE;
    }
  KPG_ASSERT (bytes_written == size);
  self->n_written++;

  return G_SOURCE_CONTINUE;
}

static gboolean
partial_timeout_cb (gpointer user_data)
{
  KpaUart *self = KPA_UART (user_data);

  /* Only the line's silence counts: bytes waiting to be read mean that this
   * process was late, not the station, and the read that is due takes them
   * (and removes this timer). */
  int waiting = 0;
  if (ioctl (self->tty_fd, FIONREAD, &waiting) == 0 && waiting > 0)
    {
      KPG_DEBUG ("%d bytes waiting; keeping the fragment", waiting);
      return G_SOURCE_CONTINUE;
    }

  self->partial_timer = 0;
  kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE,
                "Dropped an incomplete message (%lu of %d bytes): nothing more arrived for %u ms",
                (gulong) self->read_fill, KPA_UART_MESSAGE_SIZE, KPA_UART_PARTIAL_MS);
  /* The pending read goes on where it was started; its bytes are moved to
   * the start of the buffer when it completes. */
  explicit_bzero (self->read_buffer.data (), self->read_fill);
  self->read_fill = 0;
  return G_SOURCE_REMOVE;
}

static void
tty_read_all_cb (GObject *source, GAsyncResult *result, gpointer user_data)
{
  /* The read's reference, dropped last. */
  g_autoptr(KpaUart) self = KPA_UART (user_data);
  g_autoptr(GError) error = NULL;

  gssize n = g_input_stream_read_finish (G_INPUT_STREAM (source), result, &error);
  if (n < 0)
    {
      if (!g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        {
          kpg_prefix_error_l10n (&error, "Failed to read from TTY: ");
          kpa_uart_take_error (self, g_steal_pointer (&error));
        }
      kpa_uart_do_close (self);
      return;
    }

  if (n == 0)
    {
      /* End of file: the station stopped mid-message or the line hung up. */
      GError *eof = nullptr;
      kpg_error_set_l10n (&eof, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "Tried to read %d bytes from TTY; only read %lu",
                          KPA_UART_MESSAGE_SIZE, (gulong) self->read_fill);
      kpa_uart_take_error (self, eof);
      kpa_uart_do_close (self);
      return;
    }

  if (self->tty_in == NULL)
    {
      /* The line was closed while this read was completing. */
      explicit_bzero (self->read_buffer.data (), self->read_buffer.size ());
      return;
    }

  /* A fragment dropped while the read was pending: these bytes begin the
   * next message. */
  if (self->read_offset != self->read_fill)
    {
      memmove (self->read_buffer.data () + self->read_fill,
               self->read_buffer.data () + self->read_offset, (gsize) n);
      explicit_bzero (self->read_buffer.data () + self->read_fill + (gsize) n,
                      self->read_buffer.size () - self->read_fill - (gsize) n);
    }
  self->read_fill += (gsize) n;
  KPG_ASSERT (self->read_fill <= KPA_UART_MESSAGE_SIZE);

  g_clear_handle_id (&self->partial_timer, g_source_remove);
  if (self->read_fill < KPA_UART_MESSAGE_SIZE)
    {
      KPG_DEBUG ("%lu of %d bytes of a message", (gulong) self->read_fill, KPA_UART_MESSAGE_SIZE);
      self->partial_timer = g_timeout_add (KPA_UART_PARTIAL_MS, partial_timeout_cb, self);
      tty_read_all (self);
      return;
    }
  self->read_fill = 0;

  kpa_uart_log_received (KPA_UART_MESSAGE_SIZE);

  g_clear_handle_id (&self->quiet_timer, g_source_remove);
  self->quiet_timer = g_timeout_add (KPA_UART_QUIET_MS, quiet_timeout_cb, self);

  g_signal_emit (self, signals[SIGNAL_MESSAGE_RECEIVED], 0, self->read_buffer.data ());
  /* The message may be a provisioning message: its secret leaves with it. */
  explicit_bzero (self->read_buffer.data (), self->read_buffer.size ());

  if (self->tty_in != NULL)
    tty_read_all (self);
}

/* Reads what the line has of the next message, up to its end.  Each read
 * takes what has arrived, so the transport sees every fragment and can drop
 * one that stays incomplete. */
static void
tty_read_all (KpaUart *self)
{
  if (self->read_fill == 0)
    KPG_DEBUG ("beginning read");
  self->read_offset = self->read_fill;
  g_input_stream_read_async (self->tty_in, self->read_buffer.data () + self->read_offset,
                             self->read_buffer.size () - self->read_offset, G_PRIORITY_DEFAULT,
                             self->cancellable, tty_read_all_cb, g_object_ref (self));
}

static gboolean
kpa_uart_set_busy_error (KpaUart *self, GError **error)
{
  return kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_BUSY, "TTY %s is already in use by another program",
                             self->tty_path);
}

static gboolean
kpa_uart_initable_init (GInitable *initable, GCancellable *, GError **error)
{
  KpaUart *self = KPA_UART (initable);
  struct termios tio;
  int res;

  if (!g_path_is_absolute (self->tty_path))
    {
      return kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "TTY path ‘%s’ is not absolute",
                                 self->tty_path);
    }

  KPG_ASSERT (self->tty_fd == -1);

  /* O_NOCTTY: the station's line must never become our controlling terminal,
   * or unplugging the adapter would hang us up with SIGHUP instead of ending
   * the read with an error.  O_NONBLOCK: without it the open waits for
   * carrier on a line whose CLOCAL an earlier program cleared, for ever on a
   * three-wire cable; blocking mode is restored below. */
  self->tty_fd = open (self->tty_path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (self->tty_fd < 0)
    {
      /* Another program set exclusive use (and we are not root). */
      if (errno == EBUSY)
        return kpa_uart_set_busy_error (self, error);
      return kpg_error_set_errno_l10n (error, "Failed to open %s", self->tty_path);
    }

  /* Two tools on one line would both answer the station and both clear the
   * platform's variables.  The lock holds against root as well, where
   * exclusive use does not.  A tool that finds the line taken closes it
   * again having changed nothing on it: no settings, no flush. */
  if (flock (self->tty_fd, LOCK_EX | LOCK_NB) != 0)
    {
      kpg_close_keep_errno (self->tty_fd);
      self->tty_fd = -1;
      if (errno == EWOULDBLOCK)
        return kpa_uart_set_busy_error (self, error);
      return kpg_error_set_errno_l10n (error, "Failed to lock %s", self->tty_path);
    }

  do
    res = tcgetattr (self->tty_fd, &tio);
  while (res != 0 && errno == EINTR);
  if (res != 0)
    return kpg_error_set_errno_l10n (error, "Failed to get terminal settings for %s", self->tty_path);

  self->found_tio = tio;
  self->found_tio_valid = TRUE;

  /* Later opens by other programs fail with EBUSY, unless made as root. */
  if (ioctl (self->tty_fd, TIOCEXCL) != 0)
    return kpg_error_set_errno_l10n (error, "Failed to get exclusive use of %s", self->tty_path);

  /* 8N1 raw bytes, reads return as soon as one byte is there.  Stop bits
   * and flow control stay as the driver has them.  The line ignores modem
   * control (three-wire cables have no carrier) and has its receiver on,
   * whatever an earlier program left. */
  cfmakeraw (&tio);
  tio.c_cflag |= CLOCAL | CREAD;

  /* Only fills in the structure: no system call, nothing to retry. */
  if (cfsetspeed (&tio, B9600) != 0)
    return kpg_error_set_errno_l10n (error, "Failed to set baud rate on %s", self->tty_path);

  do
    res = tcsetattr (self->tty_fd, TCSANOW, &tio);
  while (res != 0 && errno == EINTR);
  if (res != 0)
    return kpg_error_set_errno_l10n (error, "Failed to set terminal settings for %s", self->tty_path);

  /* What waits on the line now came before us: a plug glitch, a banner, a
   * probe.  The station speaks only after our greeting. */
  if (tcflush (self->tty_fd, TCIFLUSH) != 0)
    return kpg_error_set_errno_l10n (error, "Failed to discard pending input on %s", self->tty_path);

  /* With CLOCAL set, blocking mode is safe again: writes block as they are
   * meant to, and reads are only made once the main loop has seen input. */
  int flags = fcntl (self->tty_fd, F_GETFL);
  if (flags == -1 || fcntl (self->tty_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return kpg_error_set_errno_l10n (error, "Failed to set blocking mode on %s", self->tty_path);

  self->tty_in = g_unix_input_stream_new (self->tty_fd, FALSE);
  self->tty_out = g_unix_output_stream_new (self->tty_fd, FALSE);

  tty_read_all (self);
  return TRUE;
}

static void
kpa_uart_initable_iface_init (GInitableIface *iface)
{
  iface->init = kpa_uart_initable_init;
}

static void
kpa_uart_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  KpaUart *self = KPA_UART (object);

  switch (prop_id)
    {
    case PROP_TTY_PATH:
      g_value_set_string (value, self->tty_path);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    }
}

static void
kpa_uart_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  KpaUart *self = KPA_UART (object);

  switch (prop_id)
    {
    case PROP_TTY_PATH:
      KPG_ASSERT (self->tty_path == NULL);
      self->tty_path = g_value_dup_string (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
    }
}

static void
kpa_uart_constructed (GObject *object)
{
  KpaUart *self = KPA_UART (object);

  G_OBJECT_CLASS (kpa_uart_parent_class)->constructed (object);

  if (self->tty_path == NULL)
    self->tty_path = g_strdup (KPA_UART_DEFAULT_TTY_PATH);
}

static void
kpa_uart_dispose (GObject *object)
{
  KpaUart *self = KPA_UART (object);

  kpa_uart_do_close (self);
  g_queue_clear_full (&self->outbound, (GDestroyNotify) g_bytes_unref);
  g_clear_handle_id (&self->send_timer, g_source_remove);
  g_clear_handle_id (&self->quiet_timer, g_source_remove);
  g_clear_handle_id (&self->partial_timer, g_source_remove);
  g_clear_object (&self->cancellable);

  G_OBJECT_CLASS (kpa_uart_parent_class)->dispose (object);
}

static void
kpa_uart_finalize (GObject *object)
{
  KpaUart *self = KPA_UART (object);

  g_clear_pointer (&self->tty_path, g_free);
  g_clear_error (&self->error);

  G_OBJECT_CLASS (kpa_uart_parent_class)->finalize (object);
}

static void
kpa_uart_class_init (KpaUartClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->get_property = kpa_uart_get_property;
  object_class->set_property = kpa_uart_set_property;
  object_class->constructed = kpa_uart_constructed;
  object_class->dispose = kpa_uart_dispose;
  object_class->finalize = kpa_uart_finalize;

  properties[PROP_TTY_PATH] =
    g_param_spec_string ("tty-path", "TTY path", "Path to TTY device used for provisioning",
                         KPA_UART_DEFAULT_TTY_PATH,
                         (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                        G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties (object_class, N_PROPS, properties);

  signals[SIGNAL_MESSAGE_RECEIVED] =
    g_signal_new ("message-received", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                  0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_POINTER);
  signals[SIGNAL_CLOSED] =
    g_signal_new ("closed", G_TYPE_FROM_CLASS (klass), G_SIGNAL_RUN_LAST,
                  0, NULL, NULL, NULL, G_TYPE_NONE, 1, G_TYPE_ERROR);
}

static void
kpa_uart_init (KpaUart *self)
{
  self->tty_fd = -1;
  g_queue_init (&self->outbound);
  self->read_buffer.fill (0);
  self->read_fill = 0;
  self->read_offset = 0;
  self->cancellable = g_cancellable_new ();
}

KpaUart *
kpa_uart_new (const gchar *tty_path, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (cancellable == NULL || G_IS_CANCELLABLE (cancellable), NULL);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, NULL);

  return KPA_UART (g_initable_new (KPA_TYPE_UART, cancellable, error, "tty-path", tty_path, NULL));
}

gboolean
kpa_uart_send_message (KpaUart *self, const guint8 *data, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_UART (self), FALSE);
  KPG_RETURN_VAL_IF_FAIL (data != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  if (self->tty_fd == -1)
    {
      if (self->error != NULL)
        g_propagate_error (error, kpg_error_copy (self->error));
      else
        kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_CLOSED, "Already closed");
      return FALSE;
    }

  g_queue_push_tail (&self->outbound, g_bytes_new (data, KPA_UART_MESSAGE_SIZE));
  if (self->send_timer == 0)
    self->send_timer = g_timeout_add (KPA_UART_SEND_INTERVAL_MS, send_next_message_cb, self);
  return TRUE;
}

guint
kpa_uart_get_n_written (KpaUart *self)
{
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_UART (self), 0);
  return self->n_written;
}

void
kpa_uart_close_async (KpaUart *self, GCancellable *cancellable,
                      GAsyncReadyCallback callback, gpointer user_data)
{
  KPG_RETURN_IF_FAIL (KPA_IS_UART (self));
  KPG_RETURN_IF_FAIL (!cancellable || G_IS_CANCELLABLE (cancellable));

  if (self->close_task != NULL)
    {
      g_task_report_new_error (self, callback, user_data, (gpointer) kpa_uart_close_async,
                               G_IO_ERROR, G_IO_ERROR_PENDING, "Already closing");
      return;
    }

  g_autoptr(GTask) task = g_task_new (self, cancellable, callback, user_data);
  /* The function, not GLib's macro of the same name: the macro would also
   * name the task after the tag's spelling, cast included ("(gpointer)
   * kpa_uart_close_async"); the name is given just below without it. */
  (g_task_set_source_tag) (task, (gpointer) kpa_uart_close_async);
  if (g_task_get_name (task) == NULL)
    g_task_set_name (task, "kpa_uart_close_async");

  if (self->tty_fd == -1)
    {
      if (self->error != NULL)
        g_task_return_error (task, kpg_error_copy (self->error));
      else
        g_task_return_boolean (task, TRUE);
      return;
    }

  self->close_task = g_steal_pointer (&task);
  kpa_uart_maybe_close (self);
}

void
kpa_uart_abort (KpaUart *self)
{
  KPG_RETURN_IF_FAIL (KPA_IS_UART (self));

  g_queue_clear_full (&self->outbound, (GDestroyNotify) g_bytes_unref);
  g_queue_init (&self->outbound);
  g_clear_handle_id (&self->send_timer, g_source_remove);
  g_clear_handle_id (&self->quiet_timer, g_source_remove);
  kpa_uart_do_close (self);
}

gboolean
kpa_uart_close_finish (KpaUart *self, GAsyncResult *result, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPA_IS_UART (self), FALSE);
  KPG_RETURN_VAL_IF_FAIL (G_IS_TASK (result), FALSE);

  return g_task_propagate_boolean (G_TASK (result), error);
}
