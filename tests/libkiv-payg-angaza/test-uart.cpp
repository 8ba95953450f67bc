/* The serial transport against a pseudo-terminal: the test plays the station
 * on the master side, the transport opens the slave. */
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <glib-unix.h>

#include "../hidden-bytes.h"
#include "pty.h"
#include "uart.h"

using kpt::Message;
using kpt::Pty;

/* Debug and message lines of the transport, kept with the time they were
 * logged. */
struct LogLine
{
  gint64 time;
  std::string text;
  GLogLevelFlags level;
};
static std::vector<LogLine> debug_lines;
/* Every line logged at any level, for the scans for the secret. */
static std::string all_log_text;

static GLogWriterOutput
capture_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  for (gsize i = 0; i < n_fields; i++)
    if (g_str_equal (fields[i].key, "MESSAGE"))
      {
        const char *text = static_cast<const char *> (fields[i].value);
        all_log_text += text;
        all_log_text += '\n';
        if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_MESSAGE)) != 0)
          debug_lines.push_back ({ g_get_monotonic_time (), text, level });
      }
  if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_MESSAGE)) != 0)
    return G_LOG_WRITER_HANDLED;
  return g_log_writer_default (level, fields, n_fields, user_data);
}

static std::vector<LogLine>
lines_with_prefix (const char *prefix)
{
  std::vector<LogLine> lines;
  for (const auto &line : debug_lines)
    if (g_str_has_prefix (line.text.c_str (), prefix))
      lines.push_back (line);
  return lines;
}

/* Lines for messages written (the masked dump) and received (length only). */
static std::vector<LogLine>
message_log_lines (void)
{
  return lines_with_prefix ("kpa_uart_log_message ");
}

static std::vector<LogLine>
received_log_lines (void)
{
  return lines_with_prefix ("kpa_uart_log_received: ");
}

static std::vector<LogLine>
dropped_log_lines (void)
{
  return lines_with_prefix ("Dropped an incomplete message");
}

static gboolean
set_flag_cb (gpointer user_data)
{
  *static_cast<gboolean *> (user_data) = TRUE;
  return G_SOURCE_REMOVE;
}

static gboolean
tick_cb (gpointer)
{
  return G_SOURCE_CONTINUE;
}

/* Runs the default main context until @done holds or @timeout_ms passes.
 * @done is looked at after every event and at least every 10 ms. */
static gboolean
run_until (const std::function<bool ()> &done, guint timeout_ms)
{
  gboolean timed_out = FALSE;
  guint id = g_timeout_add (timeout_ms, set_flag_cb, &timed_out);
  guint tick = g_timeout_add (10, tick_cb, NULL);

  while (!done () && !timed_out)
    g_main_context_iteration (NULL, TRUE);
  if (!timed_out)
    g_source_remove (id);
  g_source_remove (tick);
  return done ();
}

static void
run_for (guint ms)
{
  run_until ([] { return false; }, ms);
}

/* What the transport reported through its signals and the close. */
struct Recorder
{
  KpaUart *uart = NULL;
  std::vector<Message> messages;
  std::vector<gint64> message_times;
  guint closed = 0;
  GError *closed_error = NULL;
  gboolean close_done = FALSE;
  gboolean close_result = FALSE;
  GError *close_error = NULL;
  gint64 close_time = 0;
  gulong message_id = 0;
  gulong closed_id = 0;

  explicit Recorder (KpaUart *u) : uart (KPA_UART (g_object_ref (u)))
  {
    message_id = g_signal_connect (uart, "message-received", G_CALLBACK (on_message), this);
    closed_id = g_signal_connect (uart, "closed", G_CALLBACK (on_closed), this);
  }

  ~Recorder ()
  {
    g_signal_handler_disconnect (uart, message_id);
    g_signal_handler_disconnect (uart, closed_id);
    g_clear_error (&closed_error);
    g_clear_error (&close_error);
    g_object_unref (uart);
  }

  static void
  on_message (KpaUart *, gpointer data, gpointer user_data)
  {
    auto *self = static_cast<Recorder *> (user_data);
    Message m;
    memcpy (m.data (), data, m.size ());
    self->messages.push_back (m);
    self->message_times.push_back (g_get_monotonic_time ());
  }

  static void
  on_closed (KpaUart *, GError *error, gpointer user_data)
  {
    auto *self = static_cast<Recorder *> (user_data);
    self->closed++;
    g_clear_error (&self->closed_error);
    if (error != NULL)
      self->closed_error = g_error_copy (error);
  }

  static void
  on_close_done (GObject *source, GAsyncResult *result, gpointer user_data)
  {
    auto *self = static_cast<Recorder *> (user_data);
    g_assert_true (g_async_result_is_tagged (result, (gpointer) kpa_uart_close_async));
    self->close_result = kpa_uart_close_finish (KPA_UART (source), result, &self->close_error);
    self->close_time = g_get_monotonic_time ();
    self->close_done = TRUE;
  }

  void
  request_close ()
  {
    close_done = FALSE;
    g_clear_error (&close_error);
    kpa_uart_close_async (uart, NULL, on_close_done, this);
  }

  gboolean
  wait_closed (guint timeout_ms = 10000)
  {
    return run_until ([this] { return close_done != FALSE; }, timeout_ms);
  }

  /* Runs the loop until @n messages in all have arrived; fails the test
   * after @timeout_ms. */
  void wait_messages (gsize n, guint timeout_ms = 5000)
  {
    g_assert_true (run_until ([&] { return messages.size () >= n; }, timeout_ms));
  }
};

static KpaUart *
open_uart (const Pty &pty)
{
  g_autoptr(GError) error = NULL;
  KpaUart *uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  return uart;
}

/* A transport open on a fresh pseudo-terminal, and what it reports:
 * auto &[pty, uart, rec] = line. */
struct Line
{
  Pty pty;
  KpaUart *uart;
  Recorder rec;

  Line () : uart (open_uart (pty)), rec (uart) {}
  ~Line () { g_object_unref (uart); }
  Line (const Line &) = delete;
  Line &operator= (const Line &) = delete;

  /* Asks for the close and ends the line; the close completes. */
  void close_on_hang_up (void)
  {
    rec.request_close ();
    pty.hang_up ();
    g_assert_true (rec.wait_closed ());
  }
};

static Message
pattern_message (guint8 first)
{
  Message m;
  for (gsize i = 0; i < m.size (); i++)
    m[i] = (guint8) (first + i);
  return m;
}

static guint
count_open_fds (void)
{
  g_autoptr(GDir) dir = g_dir_open ("/proc/self/fd", 0, NULL);
  guint n = 0;
  g_assert_nonnull (dir);
  while (g_dir_read_name (dir) != NULL)
    n++;
  return n;
}

/* The descriptor this process holds on @path, or -1. */
static int
find_fd_for (const std::string &path)
{
  g_autoptr(GDir) dir = g_dir_open ("/proc/self/fd", 0, NULL);
  const char *name;
  while ((name = g_dir_read_name (dir)) != NULL)
    {
      g_autofree char *link = g_strdup_printf ("/proc/self/fd/%s", name);
      g_autofree char *target = g_file_read_link (link, NULL);
      if (target != NULL && path == target)
        return atoi (name);
    }
  return -1;
}

static void
test_property (void)
{
  static constexpr struct
  {
    const char *given;
    const char *read_back;
  } cases[] = {
    { NULL, "/dev/ttyUSB0" },
    { "/dev/ttyACM3", "/dev/ttyACM3" },
  };

  /* Built without initialising: nothing is opened. */
  for (const auto &c : cases)
    {
      g_autoptr(GObject) object = G_OBJECT (g_object_new (KPA_TYPE_UART, "tty-path", c.given, NULL));
      g_autofree char *path = NULL;
      g_object_get (object, "tty-path", &path, NULL);
      g_assert_cmpstr (path, ==, c.read_back);
    }

  GParamSpec *pspec = g_object_class_find_property (
    G_OBJECT_CLASS (g_type_class_peek (KPA_TYPE_UART)), "tty-path");
  g_assert_nonnull (pspec);
  g_assert_cmpstr (g_param_spec_get_nick (pspec), ==, "TTY path");
  g_assert_cmpstr (g_param_spec_get_blurb (pspec), ==, "Path to TTY device used for provisioning");
  g_assert_cmpstr (g_value_get_string (g_param_spec_get_default_value (pspec)), ==, "/dev/ttyUSB0");
  g_assert_cmpint (pspec->flags & G_PARAM_CONSTRUCT_ONLY, ==, G_PARAM_CONSTRUCT_ONLY);
  g_assert_true (g_type_is_a (KPA_TYPE_UART, G_TYPE_INITABLE));
  g_assert_cmpstr (g_type_name (KPA_TYPE_UART), ==, "KpaUart");
}

static void
test_guards (void)
{
  g_autoptr(GObject) not_cancellable = G_OBJECT (g_object_new (G_TYPE_OBJECT, NULL));
  g_autoptr(GError) error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
  guint8 data[KPA_UART_MESSAGE_SIZE] = {};
  /* An uninitialised transport is still a KpaUart for the guards. */
  g_autoptr(KpaUart) uart = KPA_UART (g_object_new (KPA_TYPE_UART, NULL));
  auto *cancellable = (GCancellable *) not_cancellable;

  const struct
  {
    const char *message;
    std::function<void ()> call;
  } cases[] = {
    { "kpa_uart_new: assertion 'cancellable == NULL || G_IS_CANCELLABLE (cancellable)' failed",
      [&] { g_assert_null (kpa_uart_new ("/dev/null", cancellable, NULL)); } },
    { "kpa_uart_new: assertion 'error == NULL || *error == NULL' failed",
      [&] { g_assert_null (kpa_uart_new ("/dev/null", NULL, &error)); } },
    { "kpa_uart_send_message: assertion 'KPA_IS_UART (self)' failed",
      [&] { g_assert_false (kpa_uart_send_message (NULL, data, NULL)); } },
    { "kpa_uart_send_message: assertion 'data != NULL' failed",
      [&] { g_assert_false (kpa_uart_send_message (uart, NULL, NULL)); } },
    { "kpa_uart_send_message: assertion 'error == NULL || *error == NULL' failed",
      [&] { g_assert_false (kpa_uart_send_message (uart, data, &error)); } },
    { "kpa_uart_close_async: assertion 'KPA_IS_UART (self)' failed",
      [&] { kpa_uart_close_async (NULL, NULL, NULL, NULL); } },
    { "kpa_uart_close_async: assertion '!cancellable || G_IS_CANCELLABLE (cancellable)' failed",
      [&] { kpa_uart_close_async (uart, cancellable, NULL, NULL); } },
    { "kpa_uart_close_finish: assertion 'KPA_IS_UART (self)' failed",
      [&] { g_assert_false (kpa_uart_close_finish (NULL, NULL, NULL)); } },
    { "kpa_uart_close_finish: assertion 'G_IS_TASK (result)' failed",
      [&] { g_assert_false (kpa_uart_close_finish (uart, (GAsyncResult *) not_cancellable, NULL)); } },
  };

  for (const auto &c : cases)
    {
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, c.message);
      c.call ();
      g_test_assert_expected_messages ();
      /* An error already set is left as it was. */
      g_assert_cmpstr (error->message, ==, "earlier");
    }
}

static void
test_relative_path (void)
{
  Pty pty;
  g_autofree char *cwd = g_get_current_dir ();
  g_autoptr(GError) error = NULL;

  /* Relative to "/", the path names the very slave: opening it would work. */
  g_assert_cmpint (chdir ("/"), ==, 0);
  std::string relative = pty.slave.substr (1);
  guint fds_before = count_open_fds ();
  KpaUart *uart = kpa_uart_new (relative.c_str (), NULL, &error);
  guint fds_after = count_open_fds ();
  g_assert_cmpint (chdir (cwd), ==, 0);

  g_assert_null (uart);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT);
  std::string want = "TTY path ‘" + relative + "’ is not absolute";
  g_assert_cmpstr (error->message, ==, want.c_str ());
  g_assert_cmpuint (fds_after, ==, fds_before);
  g_assert_cmpint (find_fd_for (pty.slave), ==, -1);
}

static void
test_open_failures (void)
{
  g_autoptr(GError) tmp_error = NULL;
  g_autofree char *dir = g_dir_make_tmp ("kpa-uart-XXXXXX", &tmp_error);
  g_assert_no_error (tmp_error);
  g_autofree char *missing = g_build_filename (dir, "missing", NULL);
  g_autofree char *plain = g_build_filename (dir, "plain", NULL);
  g_assert_true (g_file_set_contents (plain, "x", 1, NULL));

  struct
  {
    const char *path;
    int code;
    const char *format;
    int errsv;
  } cases[] = {
    { missing, G_IO_ERROR_NOT_FOUND, "Failed to open %s: %s", ENOENT },
    { plain, G_IO_ERROR_FAILED, "Failed to get terminal settings for %s: %s", ENOTTY },
  };

  for (const auto &c : cases)
    {
      g_autoptr(GError) error = NULL;
      guint fds_before = count_open_fds ();

      g_assert_null (kpa_uart_new (c.path, NULL, &error));
      g_assert_error (error, G_IO_ERROR, c.code);
      g_autofree char *want = g_strdup_printf (c.format, c.path, g_strerror (c.errsv));
      g_assert_cmpstr (error->message, ==, want);
      /* A half-built transport closes what it opened. */
      g_assert_cmpuint (count_open_fds (), ==, fds_before);
    }

  g_unlink (plain);
  g_rmdir (dir);
}

static void
test_line_settings (void)
{
  Pty pty;
  g_autoptr(GError) error = NULL;

  /* An earlier program left modem control on (a pseudo-terminal does not
   * let its receiver be turned off). */
  int earlier_fd = open (pty.slave.c_str (), O_RDWR | O_NOCTTY | O_CLOEXEC);
  g_assert_cmpint (earlier_fd, >=, 0);
  struct termios earlier;
  g_assert_cmpint (tcgetattr (earlier_fd, &earlier), ==, 0);
  earlier.c_cflag &= ~(tcflag_t) CLOCAL;
  g_assert_cmpint (tcsetattr (earlier_fd, TCSANOW, &earlier), ==, 0);
  g_assert_cmpint (tcgetattr (earlier_fd, &earlier), ==, 0);
  g_assert_cmpuint (earlier.c_cflag & CLOCAL, ==, 0);
  g_close (earlier_fd, NULL);

  g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  Recorder rec (uart);

  /* The master reports the slave's settings. */
  struct termios tio;
  g_assert_cmpint (tcgetattr (pty.master, &tio), ==, 0);
  g_assert_cmpuint (cfgetispeed (&tio), ==, B9600);
  g_assert_cmpuint (cfgetospeed (&tio), ==, B9600);
  g_assert_cmpuint (tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), ==, 0);
  g_assert_cmpuint (tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON), ==, 0);
  g_assert_cmpuint (tio.c_oflag & OPOST, ==, 0);
  g_assert_cmpuint (tio.c_cflag & (CSIZE | PARENB), ==, CS8);
  g_assert_cmpuint (tio.c_cc[VMIN], ==, 1);
  g_assert_cmpuint (tio.c_cc[VTIME], ==, 0);
  g_assert_cmpuint (tio.c_cflag & (CLOCAL | CREAD), ==, CLOCAL | CREAD);

  int fd = find_fd_for (pty.slave);
  g_assert_cmpint (fd, >=, 0);
  int exclusive = 0;
  g_assert_cmpint (ioctl (fd, TIOCGEXCL, &exclusive), ==, 0);
  g_assert_cmpint (exclusive, !=, 0);
  g_assert_cmpint (fcntl (fd, F_GETFD) & FD_CLOEXEC, ==, FD_CLOEXEC);
  g_assert_cmpint (fcntl (fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), ==, O_RDWR);

  rec.request_close ();
  g_assert_true (rec.wait_closed ());
  g_assert_cmpint (find_fd_for (pty.slave), ==, -1);
}

static void
test_paced_send_then_close (void)
{
  Line line;
  auto &[pty, uart, rec] = line;
  g_autoptr(GError) error = NULL;
  Message first = pattern_message (0x10), second = pattern_message (0x80);

  debug_lines.clear ();
  gint64 start = g_get_monotonic_time ();
  g_assert_true (kpa_uart_send_message (uart, first.data (), &error));
  g_assert_true (kpa_uart_send_message (uart, second.data (), &error));
  g_assert_no_error (error);
  /* Queued, not written. */
  g_assert_cmpuint (kpa_uart_get_n_written (uart), ==, 0);
  rec.request_close ();

  g_assert_true (rec.wait_closed ());
  g_assert_no_error (rec.close_error);
  g_assert_true (rec.close_result);
  g_assert_cmpuint (rec.closed, ==, 1);
  g_assert_null (rec.closed_error);
  g_assert_cmpuint (kpa_uart_get_n_written (uart), ==, 2);

  std::vector<guint8> wire = pty.read_pending ();
  std::vector<guint8> want (first.begin (), first.end ());
  want.insert (want.end (), second.begin (), second.end ());
  g_assert_cmpmem (wire.data (), wire.size (), want.data (), want.size ());

  /* One message per 20 ms tick, then the close one tick later. */
  auto lines = message_log_lines ();
  g_assert_cmpuint (lines.size (), ==, 2);
  g_assert_cmpint (lines[0].time - start, >=, 20 * G_TIME_SPAN_MILLISECOND);
  g_assert_cmpint (lines[1].time - start, >=, 40 * G_TIME_SPAN_MILLISECOND);
  g_assert_cmpint (rec.close_time - start, >=, 60 * G_TIME_SPAN_MILLISECOND);
  g_assert_cmpint (rec.close_time - start, <, 5 * G_TIME_SPAN_SECOND);
}

static void
test_close_idle_then_closed_line (void)
{
  Line line;
  auto &[pty, uart, rec] = line;
  g_autoptr(GError) error = NULL;
  Message m = pattern_message (0);

  gint64 start = g_get_monotonic_time ();
  rec.request_close ();
  g_assert_true (rec.wait_closed ());
  /* No quiet period: nothing was ever received. */
  g_assert_cmpint (rec.close_time - start, <, 1900 * G_TIME_SPAN_MILLISECOND);
  g_assert_true (rec.close_result);
  g_assert_cmpuint (rec.closed, ==, 1);
  g_assert_null (rec.closed_error);

  g_assert_false (kpa_uart_send_message (uart, m.data (), &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_CLOSED);
  g_assert_cmpstr (error->message, ==, "Already closed");

  /* Closing a closed line completes at once with the same outcome. */
  rec.request_close ();
  g_assert_true (rec.wait_closed ());
  g_assert_true (rec.close_result);
  g_assert_cmpuint (rec.closed, ==, 1);
}

static void
test_second_close_pending (void)
{
  Line line;
  auto &[pty, uart, first] = line;
  g_autoptr(GError) error = NULL;
  Message m = pattern_message (1);

  g_assert_true (kpa_uart_send_message (uart, m.data (), &error));
  first.request_close ();

  struct
  {
    gboolean done = FALSE;
    gboolean result = TRUE;
    GError *error = NULL;
    gboolean tagged = FALSE;
  } second;
  kpa_uart_close_async (uart, NULL,
                        [] (GObject *source, GAsyncResult *result, gpointer user_data) {
                          auto *s = static_cast<decltype (second) *> (user_data);
                          s->tagged = g_async_result_is_tagged (result, (gpointer) kpa_uart_close_async);
                          s->result = kpa_uart_close_finish (KPA_UART (source), result, &s->error);
                          s->done = TRUE;
                        },
                        &second);

  g_assert_true (first.wait_closed ());
  g_assert_true (run_until ([&] { return second.done != FALSE; }, 1000));
  g_assert_true (second.tagged);
  g_assert_false (second.result);
  g_assert_error (second.error, G_IO_ERROR, G_IO_ERROR_PENDING);
  g_assert_cmpstr (second.error->message, ==, "Already closing");
  g_clear_error (&second.error);

  /* The first close went on and wrote the queued message. */
  g_assert_true (first.close_result);
  std::vector<guint8> wire = pty.read_pending ();
  g_assert_cmpmem (wire.data (), wire.size (), m.data (), m.size ());
}

struct CloseFromHandler
{
  Recorder *rec;
  gint64 received_at = 0;
};

static void
close_on_message (KpaUart *, gpointer, gpointer user_data)
{
  auto *state = static_cast<CloseFromHandler *> (user_data);
  state->received_at = g_get_monotonic_time ();
  state->rec->request_close ();
}

static void
test_close_from_message_handler (void)
{
  Line line;
  auto &[pty, uart, rec] = line;
  CloseFromHandler state { &rec };
  gulong id = g_signal_connect (uart, "message-received", G_CALLBACK (close_on_message), &state);
  Message m = pattern_message (7);

  pty.send (m.data (), m.size ());
  g_assert_true (rec.wait_closed (15000));
  g_signal_handler_disconnect (uart, id);

  g_assert_cmpuint (rec.messages.size (), ==, 1);
  g_assert_true (rec.close_result);
  g_assert_cmpint (rec.close_time - state.received_at, >=, 2 * G_TIME_SPAN_SECOND);
  g_assert_cmpint (rec.close_time - state.received_at, <, 10 * G_TIME_SPAN_SECOND);
}

/* Waits until the transport has taken everything sent to it off the line.
 * What the master writes reaches the slave's input queue from a kernel work
 * item, so an empty queue counts only once that has had ample time to run.
 * The queue is read through the transport's own descriptor: a second open
 * of the line is refused while the transport holds it. */
static void
wait_input_consumed (const Pty &pty)
{
  int fd = find_fd_for (pty.slave);
  g_assert_cmpint (fd, >=, 0);
  gint64 settle = g_get_monotonic_time () + 200 * G_TIME_SPAN_MILLISECOND;
  g_assert_true (run_until ([&] {
    int pending = -1;
    g_assert_cmpint (ioctl (fd, FIONREAD, &pending), ==, 0);
    return pending == 0 && g_get_monotonic_time () >= settle;
  }, 5000));
}

/* The transport drops a fragment once the line has been quiet this long. */
static constexpr int PARTIAL_MS = 200;

/* Runs the loop until the transport has read @bytes of a message and holds
 * them, waiting for the rest.  Event-driven: the fragment's own timer runs
 * from here on. */
static void
wait_fragment_held (gsize bytes)
{
  g_autofree char *held = g_strdup_printf ("tty_read_all_cb: %zu of 36 bytes of a message", (size_t) bytes);
  auto seen = [&] {
    for (const auto &line : lines_with_prefix ("tty_read_all_cb: "))
      if (line.text == held)
        return true;
    return false;
  };
  g_assert_true (run_until (seen, 5000));
}

/* Milliseconds until the default main context would next wake up on a
 * timer when nothing happens on its descriptors; -1 for never. */
static int
next_wake_up_ms (void)
{
  GMainContext *context = g_main_context_default ();
  std::array<GPollFD, 64> fds;
  gint priority = 0, timeout = -1;

  g_assert_true (g_main_context_acquire (context));
  g_main_context_prepare (context, &priority);
  gint n = g_main_context_query (context, priority, &timeout, fds.data (), (gint) fds.size ());
  g_assert_cmpint (n, <=, (gint) fds.size ());
  g_main_context_check (context, priority, fds.data (), n);
  g_main_context_dispatch (context);
  g_main_context_release (context);
  return timeout;
}

static void
test_chunks (void)
{
  Line line;
  auto &[pty, uart, rec] = line;

  /* 72 bytes at once: two messages. */
  std::array<guint8, 2 * KPA_UART_MESSAGE_SIZE> two;
  for (gsize i = 0; i < two.size (); i++)
    two[i] = (guint8) (0xC0 ^ i);
  pty.send (two.data (), two.size ());
  rec.wait_messages (2);
  g_assert_cmpmem (rec.messages[0].data (), KPA_UART_MESSAGE_SIZE, two.data (), KPA_UART_MESSAGE_SIZE);
  g_assert_cmpmem (rec.messages[1].data (), KPA_UART_MESSAGE_SIZE,
                   two.data () + KPA_UART_MESSAGE_SIZE, KPA_UART_MESSAGE_SIZE);

  /* 40 bytes: one message; the other 4 wait for 32 more. */
  std::array<guint8, 72> rest;
  for (gsize i = 0; i < rest.size (); i++)
    rest[i] = (guint8) (i * 3 + 1);
  pty.send (rest.data (), 40);
  rec.wait_messages (3);
  wait_fragment_held (4);
  g_assert_cmpuint (rec.messages.size (), ==, 3);
  g_assert_cmpmem (rec.messages[2].data (), KPA_UART_MESSAGE_SIZE, rest.data (), KPA_UART_MESSAGE_SIZE);

  pty.send (rest.data () + 40, 32);
  rec.wait_messages (4);
  g_assert_cmpmem (rec.messages[3].data (), KPA_UART_MESSAGE_SIZE,
                   rest.data () + KPA_UART_MESSAGE_SIZE, KPA_UART_MESSAGE_SIZE);
  g_assert_cmpuint (rec.closed, ==, 0);

  line.close_on_hang_up ();
  g_assert_cmpuint (rec.messages.size (), ==, 4);
}

static void
test_partial_input_at_end_of_file (void)
{
  Line line;
  auto &[pty, uart, rec] = line;
  g_autoptr(GError) error = NULL;
  Message m = pattern_message (0x20);

  pty.send (m.data (), 10);
  wait_fragment_held (10);
  pty.hang_up ();
  g_assert_true (run_until ([&rec = rec] { return rec.closed > 0; }, 5000));

  g_assert_cmpuint (rec.closed, ==, 1);
  g_assert_cmpuint (rec.messages.size (), ==, 0);
  g_assert_error (rec.closed_error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT);
  g_assert_cmpstr (rec.closed_error->message, ==, "Tried to read 36 bytes from TTY; only read 10");

  /* The stored error answers every later request. */
  g_assert_false (kpa_uart_send_message (uart, m.data (), &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT);
  g_assert_cmpstr (error->message, ==, rec.closed_error->message);

  rec.request_close ();
  g_assert_true (rec.wait_closed ());
  g_assert_false (rec.close_result);
  g_assert_error (rec.close_error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT);
  g_assert_cmpstr (rec.close_error->message, ==, rec.closed_error->message);
  g_assert_cmpuint (rec.closed, ==, 1);
}

/* The station's adapter goes away mid-run: the transport ends with an error
 * and the process lives on, even as a session leader without a controlling
 * terminal, which is exactly the process that would otherwise take the line
 * as its terminal and be hung up with SIGHUP. */
static void
test_hangup_is_an_error (void)
{
  if (g_test_subprocess ())
    {
      g_assert_cmpint (setsid (), >, 0);
      Line line;
      auto &[pty, uart, rec] = line;
      g_autoptr(GError) error = NULL;

      int tty = open ("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      g_assert_cmpint (tty, ==, -1);

      Message m = pattern_message (0x40);
      g_assert_true (kpa_uart_send_message (uart, m.data (), &error));
      pty.hang_up ();
      g_assert_true (run_until ([&rec = rec] { return rec.closed > 0; }, 5000));
      g_assert_nonnull (rec.closed_error);
      g_test_message ("closed: %s", rec.closed_error->message);
      /* The message queued when the line ended never left. */
      g_assert_cmpuint (kpa_uart_get_n_written (uart), ==, 0);

      /* Nothing more is written once the line has ended. */
      g_assert_false (kpa_uart_send_message (uart, m.data (), &error));
      g_assert_error (error, rec.closed_error->domain, rec.closed_error->code);
      run_for (100);
      return;
    }

  g_test_trap_subprocess (NULL, 20 * G_USEC_PER_SEC, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
}

static bool
contains (const std::string &text, const char *needle)
{
  return text.find (needle) != std::string::npos;
}

/* A secret whose bytes appear nowhere else in these tests. */
static const std::array<guint8, KPA_PROVISIONING_SECRET_SIZE> test_secret = {
  0x5e, 0xc7, 0x01, 0x9a, 0x3b, 0x44, 0xd2, 0x6f, 0x80, 0x17, 0xe9, 0x2c, 0xb5, 0x38, 0x71, 0x0d,
};

static Message
provisioning_message (void)
{
  Message m;
  g_assert_true (kpa_uart_package_provisioning_message (m.data (), 7, test_secret.data ()));
  return m;
}

/* Fails when @text shows any four consecutive bytes of the secret: in
 * hexadecimal of either case, spaced or not, or raw. */
static void
assert_secret_hidden (const std::string &text)
{
  assert_bytes_hidden_windows (text, test_secret.data (), test_secret.size (), 4, 4, "secret");
}

/* What the transport writes is framed by it: the dump shows everything but
 * where a provisioning message carries the secret.  What it receives may be
 * framed wrongly: only its length is logged. */
static void
test_log_hides_secret (void)
{
  Line line;
  auto &[pty, uart, rec] = line;
  g_autoptr(GError) error = NULL;

  Message prov = provisioning_message ();
  Message other = pattern_message (0x41);
  other[1] = 0xFE;

  debug_lines.clear ();
  all_log_text.clear ();
  pty.send (prov.data (), prov.size ());
  rec.wait_messages (1);
  /* The engine still gets the whole message. */
  g_assert_cmpmem (rec.messages[0].data (), prov.size (), prov.data (), prov.size ());

  g_assert_true (kpa_uart_send_message (uart, prov.data (), &error));
  g_assert_true (kpa_uart_send_message (uart, other.data (), &error));
  g_assert_no_error (error);
  g_assert_true (run_until ([&] { return message_log_lines ().size () >= 2; }, 5000));

  auto received = received_log_lines ();
  g_assert_cmpuint (received.size (), ==, 1);
  g_assert_cmpstr (received[0].text.c_str (), ==, "kpa_uart_log_received: received a message of 36 bytes");

  auto sent = message_log_lines ();
  g_assert_cmpuint (sent.size (), ==, 2);
  g_test_message ("%s", sent[0].text.c_str ());
  g_assert_true (g_str_has_prefix (sent[0].text.c_str (), "kpa_uart_log_message ? type 1:\n"));
  g_assert_true (contains (sent[0].text, "3f 01 00 00 00 07 ff ff"));
  g_assert_true (g_str_has_prefix (sent[1].text.c_str (), "kpa_uart_log_message A type -2:\n"));
  g_assert_true (contains (sent[1].text, "41 fe 43 44"));
  assert_secret_hidden (all_log_text);

  std::vector<guint8> wire = pty.read_pending ();
  g_assert_cmpuint (wire.size (), ==, 2 * KPA_UART_MESSAGE_SIZE);
  g_assert_cmpmem (wire.data (), prov.size (), prov.data (), prov.size ());

  line.close_on_hang_up ();
}

/* A provisioning message at every offset 0 to 35 of the stream, each in a
 * block of 72 bytes that the transport cuts into two messages: nothing of the
 * secret reaches the log, at any level. */
static void
test_log_sliding_secret (void)
{
  Line line;
  auto &[pty, uart, rec] = line;
  Message prov = provisioning_message ();

  debug_lines.clear ();
  all_log_text.clear ();
  std::vector<guint8> stream;
  for (gsize offset = 0; offset < KPA_UART_MESSAGE_SIZE; offset++)
    {
      stream.insert (stream.end (), offset, (guint8) 0x55);
      stream.insert (stream.end (), prov.begin (), prov.end ());
      stream.insert (stream.end (), KPA_UART_MESSAGE_SIZE - offset, (guint8) 0xAA);
    }
  pty.send (stream.data (), stream.size ());
  gsize want = stream.size () / KPA_UART_MESSAGE_SIZE;
  rec.wait_messages (want, 10000);

  /* Every byte went to the handler, in order. */
  for (gsize i = 0; i < want; i++)
    g_assert_cmpmem (rec.messages[i].data (), KPA_UART_MESSAGE_SIZE,
                     stream.data () + i * KPA_UART_MESSAGE_SIZE, KPA_UART_MESSAGE_SIZE);
  g_assert_cmpuint (received_log_lines ().size (), ==, want);
  assert_secret_hidden (all_log_text);

  line.close_on_hang_up ();
  assert_secret_hidden (all_log_text);
}

/* A fragment that stays incomplete while the line is quiet is dropped, and
 * the station's next message arrives framed.  While the line is idle with
 * nothing held, the transport sets no timer. */
static void
test_resync_after_pause (void)
{
  static constexpr gsize fragments[] = { 1, 10, 35 };

  for (gsize fragment : fragments)
    {
      Line line;
      auto &[pty, uart, rec] = line;
      Message stray = pattern_message (0x30);
      Message m = provisioning_message ();

      g_test_message ("fragment of %zu bytes", (size_t) fragment);
      debug_lines.clear ();
      all_log_text.clear ();
      g_assert_cmpint (next_wake_up_ms (), ==, -1);

      pty.send (stray.data (), fragment);
      wait_fragment_held (fragment);
      /* Held, with a timer of at most PARTIAL_MS. */
      g_assert_cmpuint (dropped_log_lines ().size (), ==, 0);
      int wake = next_wake_up_ms ();
      g_assert_cmpint (wake, >=, 0);
      g_assert_cmpint (wake, <=, PARTIAL_MS);

      g_assert_true (run_until ([&] { return !dropped_log_lines ().empty (); }, 5000));
      auto dropped = dropped_log_lines ();
      g_assert_cmpuint (dropped.size (), ==, 1);
      g_assert_cmpint (dropped[0].level, ==, G_LOG_LEVEL_MESSAGE);
      g_autofree char *want = g_strdup_printf ("Dropped an incomplete message (%zu of 36 bytes): "
                                               "nothing more arrived for %d ms",
                                               (size_t) fragment, PARTIAL_MS);
      g_assert_cmpstr (dropped[0].text.c_str (), ==, want);
      /* Idle again, nothing held: no timer. */
      g_assert_cmpint (next_wake_up_ms (), ==, -1);

      pty.send (m.data (), m.size ());
      rec.wait_messages (1);
      g_assert_cmpmem (rec.messages[0].data (), m.size (), m.data (), m.size ());
      wait_input_consumed (pty);
      run_for (50);
      g_assert_cmpuint (rec.messages.size (), ==, 1);
      g_assert_cmpuint (rec.closed, ==, 0);
      g_assert_cmpuint (dropped_log_lines ().size (), ==, 1);
      assert_secret_hidden (all_log_text);

      line.close_on_hang_up ();
    }
}

/* A stray byte glued to a station's message throws the framing off by one;
 * a station that retries 0.3 s or 0.9 s later gets its retry framed, the
 * leftover byte having been dropped while the line was quiet. */
static void
test_resync_fast_retry (void)
{
  for (guint retry_ms : { 300u, 900u })
    {
      Line line;
      auto &[pty, uart, rec] = line;
      Message m = provisioning_message ();

      g_test_message ("retry after %u ms", retry_ms);
      debug_lines.clear ();
      std::vector<guint8> glued = { 0x00 };
      glued.insert (glued.end (), m.begin (), m.end ());
      pty.send (glued.data (), glued.size ());
      rec.wait_messages (1);
      g_assert_cmpmem (rec.messages[0].data (), KPA_UART_MESSAGE_SIZE, glued.data (), KPA_UART_MESSAGE_SIZE);

      run_for (retry_ms);
      pty.send (m.data (), m.size ());
      rec.wait_messages (2);
      g_assert_cmpmem (rec.messages[1].data (), m.size (), m.data (), m.size ());
      g_assert_cmpuint (dropped_log_lines ().size (), ==, 1);
      std::string dropped = dropped_log_lines ()[0].text;
      g_assert_true (g_str_has_prefix (dropped.c_str (), "Dropped an incomplete message (1 of 36 bytes)"));

      line.close_on_hang_up ();
    }
}

/* Only the line's silence drops a fragment: when this process is late and
 * the rest of the message is already waiting, the message is completed. */
static void
test_late_loop_keeps_fragment (void)
{
  Line line;
  auto &[pty, uart, rec] = line;
  Message m = pattern_message (0x41);

  debug_lines.clear ();
  pty.send (m.data (), 10);
  wait_fragment_held (10);
  /* The station sends the rest in time; the main loop runs late. */
  pty.send (m.data () + 10, m.size () - 10);
  g_usleep ((gulong) (3 * PARTIAL_MS) * G_TIME_SPAN_MILLISECOND);
  rec.wait_messages (1);
  g_assert_cmpmem (rec.messages[0].data (), m.size (), m.data (), m.size ());
  g_assert_cmpuint (dropped_log_lines ().size (), ==, 0);

  line.close_on_hang_up ();
}

/* A fragment held when the line closes or the transport is destroyed: its
 * timer goes with it and never fires on a closed or released transport. */
static void
test_fragment_at_close (void)
{
  for (bool release : { false, true })
    {
      Pty pty;
      g_autoptr(GError) error = NULL;
      KpaUart *uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
      g_assert_no_error (error);
      Message m = pattern_message (0x61);

      debug_lines.clear ();
      pty.send (m.data (), 12);
      wait_fragment_held (12);
      g_assert_cmpint (next_wake_up_ms (), >=, 0);

      if (release)
        {
          /* The cancelled read holds the last reference until it completes. */
          GObject *weak = G_OBJECT (uart);
          g_object_add_weak_pointer (weak, reinterpret_cast<gpointer *> (&weak));
          g_object_run_dispose (weak);
          g_object_unref (uart);
          g_assert_true (run_until ([&] { return weak == NULL; }, 5000));
        }
      else
        {
          Recorder rec (uart);
          rec.request_close ();
          g_assert_true (rec.wait_closed ());
          g_assert_true (rec.close_result);
        }
      while (g_main_context_iteration (NULL, FALSE))
        ;
      g_assert_cmpint (next_wake_up_ms (), ==, -1);
      run_for (1200);
      g_assert_cmpuint (dropped_log_lines ().size (), ==, 0);
      if (!release)
        g_object_unref (uart);
    }
}

/* What was waiting on the line before the transport opened it is discarded,
 * whether it would have made a fragment, a whole message or more. */
static void
test_input_before_open_discarded (void)
{
  static constexpr gsize stale_sizes[] = { 5, 36, 40 };

  for (gsize stale_size : stale_sizes)
    {
      Pty pty;
      g_autoptr(GError) error = NULL;
      std::vector<guint8> stale (stale_size);
      for (gsize i = 0; i < stale.size (); i++)
        stale[i] = (guint8) (0x3F + i);

      /* Raw mode, so that the bytes wait as they are; checked through a
       * descriptor opened before the transport. */
      struct termios tio;
      g_assert_cmpint (tcgetattr (pty.master, &tio), ==, 0);
      cfmakeraw (&tio);
      g_assert_cmpint (tcsetattr (pty.master, TCSANOW, &tio), ==, 0);
      int probe = open (pty.slave.c_str (), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
      g_assert_cmpint (probe, >=, 0);
      pty.send (stale.data (), stale.size ());
      g_assert_true (run_until ([&] {
        int pending = -1;
        g_assert_cmpint (ioctl (probe, FIONREAD, &pending), ==, 0);
        return pending == (int) stale_size;
      }, 5000));

      g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
      g_assert_no_error (error);
      g_close (probe, NULL);
      Recorder rec (uart);

      Message m = pattern_message (0x90);
      pty.send (m.data (), m.size ());
      rec.wait_messages (1);
      wait_input_consumed (pty);
      run_for (50);
      g_assert_cmpuint (rec.messages.size (), ==, 1);
      g_assert_cmpmem (rec.messages[0].data (), m.size (), m.data (), m.size ());

      rec.request_close ();
      pty.hang_up ();
      g_assert_true (rec.wait_closed ());
    }
}

/* A second transport on a line in use fails at once, naming the line, and
 * leaves the first undisturbed: its settings, the fragment it holds and its
 * traffic.  Root passes exclusive use but not the lock; any other user is
 * stopped at the open already.  Once the first closes, the line is free. */
static void
test_exclusive_use (void)
{
  if (g_test_subprocess ())
    {
      /* Another user on a line it may open. */
      const char *slave = g_getenv ("KPA_TEST_SLAVE");
      g_assert_cmpint (setgid (65534), ==, 0);
      g_assert_cmpint (setuid (65534), ==, 0);
      g_autoptr(GError) error = NULL;
      g_assert_null (kpa_uart_new (slave, NULL, &error));
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_BUSY);
      g_autofree char *want = g_strdup_printf ("TTY %s is already in use by another program", slave);
      g_assert_cmpstr (error->message, ==, want);
      return;
    }

  Line first;
  auto &[pty, uart, rec] = first;
  g_autoptr(GError) error = NULL;
  Message m = provisioning_message ();

  pty.send (m.data (), 10);
  wait_fragment_held (10);
  /* The line's settings, through the first transport's descriptor. */
  int line = find_fd_for (pty.slave);
  struct termios before, after;
  g_assert_cmpint (tcgetattr (line, &before), ==, 0);
  guint fds_before = count_open_fds ();

  g_autoptr(GError) busy = NULL;
  g_assert_null (kpa_uart_new (pty.slave.c_str (), NULL, &busy));
  g_assert_error (busy, G_IO_ERROR, G_IO_ERROR_BUSY);
  std::string want = "TTY " + pty.slave + " is already in use by another program";
  g_assert_cmpstr (busy->message, ==, want.c_str ());
  g_assert_cmpuint (count_open_fds (), ==, fds_before);

  if (getuid () == 0)
    {
      g_assert_cmpint (chmod (pty.slave.c_str (), 0666), ==, 0);
      g_setenv ("KPA_TEST_SLAVE", pty.slave.c_str (), TRUE);
      g_test_trap_subprocess (NULL, 20 * G_USEC_PER_SEC, G_TEST_SUBPROCESS_DEFAULT);
      g_test_trap_assert_passed ();
      g_unsetenv ("KPA_TEST_SLAVE");
    }
  else
    g_test_message ("not root: the refusal as another user is what was checked above");

  g_assert_cmpint (tcgetattr (line, &after), ==, 0);
  g_assert_cmpuint (after.c_iflag, ==, before.c_iflag);
  g_assert_cmpuint (after.c_oflag, ==, before.c_oflag);
  g_assert_cmpuint (after.c_cflag, ==, before.c_cflag);
  g_assert_cmpuint (after.c_lflag, ==, before.c_lflag);
  g_assert_cmpmem (after.c_cc, sizeof after.c_cc, before.c_cc, sizeof before.c_cc);
  g_assert_cmpuint (cfgetispeed (&after), ==, cfgetispeed (&before));

  /* The first transport still has its fragment and completes the message. */
  pty.send (m.data () + 10, m.size () - 10);
  rec.wait_messages (1);
  g_assert_cmpmem (rec.messages[0].data (), m.size (), m.data (), m.size ());
  g_assert_true (kpa_uart_send_message (uart, m.data (), &error));
  g_assert_no_error (error);
  rec.request_close ();
  g_assert_true (rec.wait_closed ());
  g_assert_true (rec.close_result);
  std::vector<guint8> wire = pty.read_pending ();
  g_assert_cmpmem (wire.data (), wire.size (), m.data (), m.size ());

  g_autoptr(KpaUart) next = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  g_assert_nonnull (next);
}

int
main (int argc, char **argv)
{
  g_log_set_writer_func (capture_writer, NULL, NULL);
  g_log_set_debug_enabled (TRUE);
  g_test_init (&argc, &argv, NULL);

  g_test_add_func ("/uart/property", test_property);
  g_test_add_func ("/uart/guards", test_guards);
  g_test_add_func ("/uart/new/relative-path", test_relative_path);
  g_test_add_func ("/uart/new/open-failures", test_open_failures);
  g_test_add_func ("/uart/new/line-settings", test_line_settings);
  g_test_add_func ("/uart/send/paced-then-close", test_paced_send_then_close);
  g_test_add_func ("/uart/close/idle", test_close_idle_then_closed_line);
  g_test_add_func ("/uart/close/already-closing", test_second_close_pending);
  g_test_add_func ("/uart/close/from-message-handler", test_close_from_message_handler);
  g_test_add_func ("/uart/read/chunks", test_chunks);
  g_test_add_func ("/uart/read/partial-input", test_partial_input_at_end_of_file);
  g_test_add_func ("/uart/read/hangup", test_hangup_is_an_error);
  g_test_add_func ("/uart/read/resync-after-pause", test_resync_after_pause);
  g_test_add_func ("/uart/read/resync-fast-retry", test_resync_fast_retry);
  g_test_add_func ("/uart/read/late-loop-keeps-fragment", test_late_loop_keeps_fragment);
  g_test_add_func ("/uart/read/fragment-at-close", test_fragment_at_close);
  g_test_add_func ("/uart/new/input-before-open-discarded", test_input_before_open_discarded);
  g_test_add_func ("/uart/new/exclusive-use", test_exclusive_use);
  g_test_add_func ("/uart/log/secret-hidden", test_log_hides_secret);
  g_test_add_func ("/uart/log/sliding-secret", test_log_sliding_secret);
  return g_test_run ();
}
