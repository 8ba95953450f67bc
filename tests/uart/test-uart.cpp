/* The serial transport against a pseudo-terminal: the test plays the station
 * on the master side, the transport opens the slave. */
#include <array>
#include <cerrno>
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

#include "uart.h"

using Message = std::array<guint8, KPA_UART_MESSAGE_SIZE>;

/* Debug lines of the transport, kept with the time they were logged. */
struct LogLine
{
  // Read from the monotonic clock, in microseconds, when the writer saw the record, so the
  // paced-send test can measure message times from its own start.
  gint64 time;
  std::string text;
};
// Shared by every test in the process and never trimmed automatically, so a test that counts or
// times lines clears it first to drop what earlier tests logged.
static std::vector<LogLine> debug_lines;

// Installed in main as the process's log writer: debug records are stored and marked handled, so
// they are never printed, while every other level is printed as usual.
static GLogWriterOutput
capture_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  // A debug record is kept only through its MESSAGE field; a debug record without one is still
  // swallowed.
  if ((level & G_LOG_LEVEL_DEBUG) != 0)
    {
      // Stamps each line when the writer runs, which is when the transport logged it, not when the
      // bytes crossed the line.
      for (gsize i = 0; i < n_fields; i++)
        if (g_str_equal (fields[i].key, "MESSAGE"))
          debug_lines.push_back ({ g_get_monotonic_time (),
                                   static_cast<const char *> (fields[i].value) });
      return G_LOG_WRITER_HANDLED;
    }
  // Warnings and criticals still reach GLib's default writer, so the guard test's expected
  // criticals and any real failures show up.
  return g_log_writer_default (level, fields, n_fields, user_data);
}

// Keeps only the transport's per-message dump lines, recognised by their prefix, in logging order;
// other debug lines are ignored.
static std::vector<LogLine>
message_log_lines (void)
{
  std::vector<LogLine> lines;
  for (const auto &line : debug_lines)
    if (g_str_has_prefix (line.text.c_str (), "kpa_uart_log_message "))
      lines.push_back (line);
  return lines;
}

/* Pseudo-terminal pair: the test holds the master. */
struct Pty
{
  // -1 means closed; close_master resets it so the destructor never closes a descriptor twice.
  int master = -1;
  std::string slave;

  Pty ()
  {
    // O_NOCTTY keeps the master from becoming the test's controlling terminal, and O_CLOEXEC keeps
    // it out of any child process.
    master = posix_openpt (O_RDWR | O_NOCTTY | O_CLOEXEC);
    g_assert_cmpint (master, >=, 0);
    // grantpt and unlockpt must both succeed before the slave can be opened by the transport.
    g_assert_cmpint (grantpt (master), ==, 0);
    g_assert_cmpint (unlockpt (master), ==, 0);
    char name[128];
    // The slave's path, as the kernel names it, is what the transport is given and what
    // find_fd_for later compares against.
    g_assert_cmpint (ptsname_r (master, name, sizeof name), ==, 0);
    slave = name;
    // Non-blocking, so drain returns as soon as nothing is buffered and write must retry on
    // EAGAIN.
    g_assert_true (g_unix_set_fd_nonblocking (master, TRUE, NULL));
  }

  ~Pty ()
  {
    close_master ();
  }

  void
  close_master ()
  {
    // Tests call this to end the line under the transport; afterwards write and drain must not be
    // used.
    if (master >= 0)
      g_close (master, NULL);
    master = -1;
  }

  void
  write (const guint8 *data, gsize len)
  {
    // Resumes after partial writes; EINTR and EAGAIN are retried at once, so a full master buffer
    // is busy-waited rather than polled.
    while (len > 0)
      {
        ssize_t n = ::write (master, data, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
          continue;
        // A zero-byte or failed write would otherwise loop forever; the assertion ends the test
        // instead.
        g_assert_cmpint (n, >, 0);
        data += n;
        len -= (gsize) n;
      }
  }

  /* Everything the transport has written so far. */
  std::vector<guint8>
  drain ()
  {
    // Reads until read returns 0 or fails with EAGAIN, so it returns only what is already
    // buffered; tests drain after the close has finished so every written byte is there.
    std::vector<guint8> out;
    guint8 buf[256];
    ssize_t n;
    while ((n = ::read (master, buf, sizeof buf)) > 0)
      out.insert (out.end (), buf, buf + n);
    return out;
  }
};

// One-shot timeout callback: sets the flag and removes its own source.
static gboolean
set_flag_cb (gpointer user_data)
{
  *static_cast<gboolean *> (user_data) = TRUE;
  return G_SOURCE_REMOVE;
}

// Does nothing but keep a 10 ms timer alive so the main loop wakes up even when no other source
// fires.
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
  // The timeout holds a pointer to this stack variable, so its source must be gone before
  // run_until returns.
  gboolean timed_out = FALSE;
  guint id = g_timeout_add (timeout_ms, set_flag_cb, &timed_out);
  guint tick = g_timeout_add (10, tick_cb, NULL);

  // Each blocking iteration returns after dispatching something; the 10 ms tick guarantees that,
  // so conditions not driven by main-loop events (like the FIONREAD probe) are still rechecked.
  while (!done () && !timed_out)
    g_main_context_iteration (NULL, TRUE);
  // A fired timeout has already removed its own source, and removing it again would raise a
  // critical; an unfired one is removed here so it cannot later write into a dead stack frame.
  if (!timed_out)
    g_source_remove (id);
  g_source_remove (tick);
  // The condition is evaluated once more, so a condition that became true during the last
  // iteration counts even if the timeout fired too.
  return done ();
}

static void
run_for (guint ms)
{
  // The condition never holds, so this runs the loop for exactly @ms, giving the transport time to
  // act or to show it does nothing.
  run_until ([] { return false; }, ms);
}

/* What the transport reported through its signals and the close. */
struct Recorder
{
  // Not owned: each test declares its Recorder after the transport, so the Recorder is destroyed
  // and disconnected first.
  KpaUart *uart = NULL;
  // Parallel to message_times: entry i was received at message_times[i].
  std::vector<Message> messages;
  std::vector<gint64> message_times;
  // Number of "closed" emissions; tests expect it to stay at 1 even after repeated closes.
  guint closed = 0;
  // Owned copy of the error from the latest "closed" emission, NULL when the line closed without
  // one.
  GError *closed_error = NULL;
  gboolean close_done = FALSE;
  gboolean close_result = FALSE;
  GError *close_error = NULL;
  gint64 close_time = 0;
  gulong message_id = 0;
  gulong closed_id = 0;

  explicit Recorder (KpaUart *u) : uart (u)
  {
    // The handler ids are kept so the destructor can disconnect them before this object's memory
    // goes away.
    message_id = g_signal_connect (uart, "message-received", G_CALLBACK (on_message), this);
    closed_id = g_signal_connect (uart, "closed", G_CALLBACK (on_closed), this);
  }

  ~Recorder ()
  {
    g_signal_handler_disconnect (uart, message_id);
    g_signal_handler_disconnect (uart, closed_id);
    g_clear_error (&closed_error);
    g_clear_error (&close_error);
  }

  static void
  on_message (KpaUart *, gpointer data, gpointer user_data)
  {
    auto *self = static_cast<Recorder *> (user_data);
    Message m;
    // The signal's data is taken to be one whole message; it is copied because tests look at it
    // long after the handler returns.
    memcpy (m.data (), data, m.size ());
    self->messages.push_back (m);
    self->message_times.push_back (g_get_monotonic_time ());
  }

  static void
  on_closed (KpaUart *, GError *error, gpointer user_data)
  {
    auto *self = static_cast<Recorder *> (user_data);
    // Each emission replaces the previous error, so closed_error always reflects the latest
    // emission.
    self->closed++;
    g_clear_error (&self->closed_error);
    if (error != NULL)
      self->closed_error = g_error_copy (error);
  }

  static void
  on_close_done (GObject *source, GAsyncResult *result, gpointer user_data)
  {
    auto *self = static_cast<Recorder *> (user_data);
    // Checks that the result was created by kpa_uart_close_async itself.
    g_assert_true (g_async_result_is_tagged (result, (gpointer) kpa_uart_close_async));
    self->close_result = kpa_uart_close_finish (KPA_UART (source), result, &self->close_error);
    self->close_time = g_get_monotonic_time ();
    self->close_done = TRUE;
  }

  void
  request_close ()
  {
    // Resetting lets the same Recorder wait for a second close, as the idle-close test does on an
    // already closed line.
    close_done = FALSE;
    g_clear_error (&close_error);
    // this is the callback's user data, so the Recorder must stay alive until on_close_done has
    // run, which wait_closed ensures.
    kpa_uart_close_async (uart, NULL, on_close_done, this);
  }

  gboolean
  wait_closed (guint timeout_ms = 10000)
  {
    // Returns FALSE if the close has not completed within the timeout.
    return run_until ([this] { return close_done != FALSE; }, timeout_ms);
  }
};

static Message
pattern_message (guint8 first)
{
  // Bytes count up from @first, wrapping at 256; for 0x10 and a 36-byte message they run 0x10 to
  // 0x33.
  Message m;
  for (gsize i = 0; i < m.size (); i++)
    m[i] = (guint8) (first + i);
  return m;
}

static guint
count_open_fds (void)
{
  // The listing includes the descriptor GDir itself holds, but that offset is the same on every
  // call, so before/after counts still compare.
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
  // Resolves every open descriptor's link and returns the first whose target equals @path exactly.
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
  // A NULL path must read back as the property's default.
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

  // g_type_class_peek only finds a class that already exists; the objects built above ensure it
  // does.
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
  // A plain GObject passed as a GCancellable to trip the type checks in the guards.
  g_autoptr(GObject) not_cancellable = G_OBJECT (g_object_new (G_TYPE_OBJECT, NULL));
  // Preset so the calls see *error already set; its message is checked afterwards to show the
  // guard left it untouched.
  g_autoptr(GError) error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "earlier");
  guint8 data[KPA_UART_MESSAGE_SIZE] = {};

  // Each guard follows the same order: expect the exact critical, make the call, then assert that
  // the expected message came.
  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_uart_new: assertion 'cancellable == NULL || G_IS_CANCELLABLE (cancellable)' failed");
  g_assert_null (kpa_uart_new ("/dev/null", (GCancellable *) not_cancellable, NULL));
  g_test_assert_expected_messages ();

  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_uart_new: assertion 'error == NULL || *error == NULL' failed");
  g_assert_null (kpa_uart_new ("/dev/null", NULL, &error));
  g_test_assert_expected_messages ();
  g_assert_cmpstr (error->message, ==, "earlier");

  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_uart_send_message: assertion 'KPA_IS_UART (self)' failed");
  g_assert_false (kpa_uart_send_message (NULL, data, NULL));
  g_test_assert_expected_messages ();

  /* An uninitialised transport is still a KpaUart for the guards. */
  g_autoptr(KpaUart) uart = KPA_UART (g_object_new (KPA_TYPE_UART, NULL));
  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_uart_send_message: assertion 'data != NULL' failed");
  g_assert_false (kpa_uart_send_message (uart, NULL, NULL));
  g_test_assert_expected_messages ();

  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_uart_send_message: assertion 'error == NULL || *error == NULL' failed");
  g_assert_false (kpa_uart_send_message (uart, data, &error));
  g_test_assert_expected_messages ();

  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_uart_close_async: assertion 'KPA_IS_UART (self)' failed");
  kpa_uart_close_async (NULL, NULL, NULL, NULL);
  g_test_assert_expected_messages ();

  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_uart_close_async: assertion '!cancellable || G_IS_CANCELLABLE (cancellable)' failed");
  kpa_uart_close_async (uart, (GCancellable *) not_cancellable, NULL, NULL);
  g_test_assert_expected_messages ();

  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_uart_close_finish: assertion 'KPA_IS_UART (self)' failed");
  g_assert_false (kpa_uart_close_finish (NULL, NULL, NULL));
  g_test_assert_expected_messages ();

  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpa_uart_close_finish: assertion 'G_IS_TASK (result)' failed");
  // A plain GObject is not a GTask, so close_finish stops at its type check.
  g_assert_false (kpa_uart_close_finish (uart, (GAsyncResult *) not_cancellable, NULL));
  g_test_assert_expected_messages ();
}

static void
test_relative_path (void)
{
  Pty pty;
  g_autofree char *cwd = g_get_current_dir ();
  g_autoptr(GError) error = NULL;

  /* Relative to "/", the path names the very slave: opening it would work. */
  g_assert_cmpint (chdir ("/"), ==, 0);
  // Drops the leading '/': for example "/dev/pts/3" becomes "dev/pts/3", which from "/" names the
  // same slave.
  std::string relative = pty.slave.substr (1);
  // Counting descriptors around the call shows a rejected path leaves nothing open.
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
  // A temporary directory holds a path that is never created and a regular file.
  g_autofree char *dir = g_dir_make_tmp ("kpa-uart-XXXXXX", &tmp_error);
  g_assert_no_error (tmp_error);
  g_autofree char *missing = g_build_filename (dir, "missing", NULL);
  g_autofree char *plain = g_build_filename (dir, "plain", NULL);
  // A one-byte regular file opens fine, so the failure comes from the terminal query, with ENOTTY.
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
      // The expected text is built with g_strerror, so it matches the system's wording of the
      // errno.
      g_autofree char *want = g_strdup_printf (c.format, c.path, g_strerror (c.errsv));
      g_assert_cmpstr (error->message, ==, want);
      /* A half-built transport closes what it opened. */
      g_assert_cmpuint (count_open_fds (), ==, fds_before);
    }

  // Only the plain file exists; the missing path was never created.
  g_unlink (plain);
  g_rmdir (dir);
}

static void
test_line_settings (void)
{
  Pty pty;
  g_autoptr(GError) error = NULL;
  g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  Recorder rec (uart);

  /* The master reports the slave's settings. */
  struct termios tio;
  g_assert_cmpint (tcgetattr (pty.master, &tio), ==, 0);
  // The line runs at 9600 baud in both directions.
  g_assert_cmpuint (cfgetispeed (&tio), ==, B9600);
  g_assert_cmpuint (cfgetospeed (&tio), ==, B9600);
  // Raw mode: no line editing, no echo and no signal characters.
  g_assert_cmpuint (tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), ==, 0);
  // No carriage-return or newline translation, no eighth-bit stripping and no XON/XOFF flow
  // control on input.
  g_assert_cmpuint (tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON), ==, 0);
  g_assert_cmpuint (tio.c_oflag & OPOST, ==, 0);
  // Eight data bits and no parity.
  g_assert_cmpuint (tio.c_cflag & (CSIZE | PARENB), ==, CS8);
  // A read returns as soon as one byte is there, with no inter-byte timer.
  g_assert_cmpuint (tio.c_cc[VMIN], ==, 1);
  g_assert_cmpuint (tio.c_cc[VTIME], ==, 0);

  int fd = find_fd_for (pty.slave);
  g_assert_cmpint (fd, >=, 0);
  g_assert_cmpint (fcntl (fd, F_GETFD) & FD_CLOEXEC, ==, FD_CLOEXEC);
  // Masked to the access mode and O_NONBLOCK: the descriptor is read-write and blocking.
  g_assert_cmpint (fcntl (fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), ==, O_RDWR);

  rec.request_close ();
  g_assert_true (rec.wait_closed ());
  // Once the close completes, the transport no longer holds the slave.
  g_assert_cmpint (find_fd_for (pty.slave), ==, -1);
}

static void
test_paced_send_then_close (void)
{
  Pty pty;
  g_autoptr(GError) error = NULL;
  g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  Recorder rec (uart);
  // Two different patterns make the order on the wire visible.
  Message first = pattern_message (0x10), second = pattern_message (0x80);

  // Cleared so only this test's two dump lines are counted and timed.
  debug_lines.clear ();
  // Timings are measured from before the first send is queued.
  gint64 start = g_get_monotonic_time ();
  g_assert_true (kpa_uart_send_message (uart, first.data (), &error));
  g_assert_true (kpa_uart_send_message (uart, second.data (), &error));
  g_assert_no_error (error);
  // The close is requested while both messages are still queued; it must write them first.
  rec.request_close ();

  g_assert_true (rec.wait_closed ());
  g_assert_no_error (rec.close_error);
  g_assert_true (rec.close_result);
  g_assert_cmpuint (rec.closed, ==, 1);
  g_assert_null (rec.closed_error);

  // Drained only after the close has finished, so all written bytes are in the master's buffer.
  std::vector<guint8> wire = pty.drain ();
  std::vector<guint8> want (first.begin (), first.end ());
  want.insert (want.end (), second.begin (), second.end ());
  g_assert_cmpmem (wire.data (), wire.size (), want.data (), want.size ());

  /* One message per 20 ms tick, then the close one tick later. */
  auto lines = message_log_lines ();
  g_assert_cmpuint (lines.size (), ==, 2);
  g_assert_cmpint (lines[0].time - start, >=, 20 * G_TIME_SPAN_MILLISECOND);
  g_assert_cmpint (lines[1].time - start, >=, 40 * G_TIME_SPAN_MILLISECOND);
  g_assert_cmpint (rec.close_time - start, >=, 60 * G_TIME_SPAN_MILLISECOND);
  // The upper bound shows the close did not stall.
  g_assert_cmpint (rec.close_time - start, <, 5 * G_TIME_SPAN_SECOND);
}

static void
test_close_idle_then_closed_line (void)
{
  Pty pty;
  g_autoptr(GError) error = NULL;
  g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  Recorder rec (uart);
  Message m = pattern_message (0);

  gint64 start = g_get_monotonic_time ();
  rec.request_close ();
  g_assert_true (rec.wait_closed ());
  /* No quiet period: nothing was ever received. */
  g_assert_cmpint (rec.close_time - start, <, 1900 * G_TIME_SPAN_MILLISECOND);
  g_assert_true (rec.close_result);
  g_assert_cmpuint (rec.closed, ==, 1);
  g_assert_null (rec.closed_error);

  // A send after the close fails with G_IO_ERROR_CLOSED rather than being queued.
  g_assert_false (kpa_uart_send_message (uart, m.data (), &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_CLOSED);
  g_assert_cmpstr (error->message, ==, "Already closed");

  /* Closing a closed line completes at once with the same outcome. */
  rec.request_close ();
  g_assert_true (rec.wait_closed ());
  g_assert_true (rec.close_result);
  // A repeated close emits no second "closed" signal.
  g_assert_cmpuint (rec.closed, ==, 1);
}

static void
test_second_close_pending (void)
{
  Pty pty;
  g_autoptr(GError) error = NULL;
  g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  Recorder first (uart);
  Message m = pattern_message (1);

  g_assert_true (kpa_uart_send_message (uart, m.data (), &error));
  // The first close is pending with a message still queued when the second close is requested.
  first.request_close ();

  // The callback is a captureless lambda passed as a plain function pointer, so its state travels
  // through user_data; decltype names this unnamed struct.
  struct
  {
    gboolean done = FALSE;
    // Starts TRUE so a FALSE proves close_finish ran and failed.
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

  // The second close's callback may already have run by now; run_until then returns at once.
  g_assert_true (first.wait_closed ());
  g_assert_true (run_until ([&] { return second.done != FALSE; }, 1000));
  g_assert_true (second.tagged);
  g_assert_false (second.result);
  g_assert_error (second.error, G_IO_ERROR, G_IO_ERROR_PENDING);
  g_assert_cmpstr (second.error->message, ==, "Already closing");
  g_clear_error (&second.error);

  /* The first close went on and wrote the queued message. */
  g_assert_true (first.close_result);
  std::vector<guint8> wire = pty.drain ();
  g_assert_cmpmem (wire.data (), wire.size (), m.data (), m.size ());
}

// State shared between the test and the handler that closes from inside the "message-received"
// emission.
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
  // The close is requested while the signal is still being emitted.
  state->rec->request_close ();
}

static void
test_close_from_message_handler (void)
{
  Pty pty;
  g_autoptr(GError) error = NULL;
  g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  Recorder rec (uart);
  // Connected after the Recorder's handler, so GObject calls on_message first and the message is
  // recorded before the close is requested.
  CloseFromHandler state { &rec };
  gulong id = g_signal_connect (uart, "message-received", G_CALLBACK (close_on_message), &state);
  Message m = pattern_message (7);

  pty.write (m.data (), m.size ());
  // A longer timeout, because this close waits out a quiet period after the last received byte.
  g_assert_true (rec.wait_closed (15000));
  // Disconnected before state goes out of scope.
  g_signal_handler_disconnect (uart, id);

  g_assert_cmpuint (rec.messages.size (), ==, 1);
  g_assert_true (rec.close_result);
  // At least 2 seconds pass between the message arriving and the close completing.
  g_assert_cmpint (rec.close_time - state.received_at, >=, 2 * G_TIME_SPAN_SECOND);
  g_assert_cmpint (rec.close_time - state.received_at, <, 10 * G_TIME_SPAN_SECOND);
}

/* Waits until the transport has taken everything sent to it off the line.
 * What the master writes reaches the slave's input queue from a kernel work
 * item, so an empty queue counts only once that has had ample time to run. */
static void
wait_input_consumed (const Pty &pty)
{
  // A second descriptor on the slave used only for FIONREAD on the shared input queue; O_NOCTTY
  // keeps it from becoming a controlling terminal.
  int probe = open (pty.slave.c_str (), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  g_assert_cmpint (probe, >=, 0);
  // An empty queue counts only once 200 ms have passed since the call.
  gint64 settle = g_get_monotonic_time () + 200 * G_TIME_SPAN_MILLISECOND;
  g_assert_true (run_until ([&] {
    int pending = -1;
    g_assert_cmpint (ioctl (probe, FIONREAD, &pending), ==, 0);
    return pending == 0 && g_get_monotonic_time () >= settle;
  }, 5000));
  // Closed so the probe does not stay open as a second holder of the slave.
  g_close (probe, NULL);
}

static void
test_chunks (void)
{
  Pty pty;
  g_autoptr(GError) error = NULL;
  g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  Recorder rec (uart);

  /* 72 bytes at once: two messages. */
  std::array<guint8, 2 * KPA_UART_MESSAGE_SIZE> two;
  // XOR with the index gives 72 distinct bytes, so any misaligned split would show.
  for (gsize i = 0; i < two.size (); i++)
    two[i] = (guint8) (0xC0 ^ i);
  pty.write (two.data (), two.size ());
  g_assert_true (run_until ([&] { return rec.messages.size () >= 2; }, 5000));
  g_assert_cmpmem (rec.messages[0].data (), KPA_UART_MESSAGE_SIZE, two.data (), KPA_UART_MESSAGE_SIZE);
  g_assert_cmpmem (rec.messages[1].data (), KPA_UART_MESSAGE_SIZE,
                   two.data () + KPA_UART_MESSAGE_SIZE, KPA_UART_MESSAGE_SIZE);

  /* 40 bytes: one message; the other 4 wait for 32 more. */
  std::array<guint8, 72> rest;
  for (gsize i = 0; i < rest.size (); i++)
    rest[i] = (guint8) (i * 3 + 1);
  // 40 bytes: one full 36-byte message plus 4 left over.
  pty.write (rest.data (), 40);
  g_assert_true (run_until ([&] { return rec.messages.size () >= 3; }, 5000));
  wait_input_consumed (pty);
  run_for (100);
  // Still three after the input is consumed and 100 ms more: 4 bytes alone produce no message.
  g_assert_cmpuint (rec.messages.size (), ==, 3);
  g_assert_cmpmem (rec.messages[2].data (), KPA_UART_MESSAGE_SIZE, rest.data (), KPA_UART_MESSAGE_SIZE);

  // The 4 held bytes plus these 32 make 36, the second message of rest.
  pty.write (rest.data () + 40, 32);
  g_assert_true (run_until ([&] { return rec.messages.size () >= 4; }, 5000));
  g_assert_cmpmem (rec.messages[3].data (), KPA_UART_MESSAGE_SIZE,
                   rest.data () + KPA_UART_MESSAGE_SIZE, KPA_UART_MESSAGE_SIZE);
  g_assert_cmpuint (rec.closed, ==, 0);

  // The close is requested and then the line ends under it; no fifth message appears.
  rec.request_close ();
  pty.close_master ();
  g_assert_true (rec.wait_closed ());
  g_assert_cmpuint (rec.messages.size (), ==, 4);
}

static void
test_partial_input_at_end_of_file (void)
{
  Pty pty;
  g_autoptr(GError) error = NULL;
  g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  Recorder rec (uart);
  Message m = pattern_message (0x20);

  pty.write (m.data (), 10);
  // Waiting until the transport has read the 10 bytes before the hang-up makes the error report 10
  // rather than whatever was read in time.
  wait_input_consumed (pty);
  pty.close_master ();
  // Here the transport closes itself; no close was requested.
  g_assert_true (run_until ([&] { return rec.closed > 0; }, 5000));

  g_assert_cmpuint (rec.closed, ==, 1);
  g_assert_cmpuint (rec.messages.size (), ==, 0);
  g_assert_error (rec.closed_error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT);
  // 36 is the message size; 10 is what arrived before the end of file.
  g_assert_cmpstr (rec.closed_error->message, ==, "Tried to read 36 bytes from TTY; only read 10");

  /* The stored error answers every later request. */
  g_assert_false (kpa_uart_send_message (uart, m.data (), &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT);
  g_assert_cmpstr (error->message, ==, rec.closed_error->message);

  // A close after the line has ended fails with the stored error and emits no second "closed".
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
  // The body runs in a child process via g_test_trap_subprocess, since setsid changes that
  // process's session for good.
  if (g_test_subprocess ())
    {
      // Makes the child a session leader without a controlling terminal.
      g_assert_cmpint (setsid (), >, 0);
      Pty pty;
      g_autoptr(GError) error = NULL;
      g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
      g_assert_no_error (error);
      Recorder rec (uart);

      // Opening /dev/tty fails, so opening the slave gave the process no controlling terminal.
      int tty = open ("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      g_assert_cmpint (tty, ==, -1);

      Message m = pattern_message (0x40);
      g_assert_true (kpa_uart_send_message (uart, m.data (), &error));
      // Closing the master hangs up the line under the transport.
      pty.close_master ();
      g_assert_true (run_until ([&] { return rec.closed > 0; }, 5000));
      g_assert_nonnull (rec.closed_error);
      g_test_message ("closed: %s", rec.closed_error->message);

      /* Nothing more is written once the line has ended. */
      g_assert_false (kpa_uart_send_message (uart, m.data (), &error));
      // The refusal carries the same error domain and code as the "closed" signal.
      g_assert_error (error, rec.closed_error->domain, rec.closed_error->code);
      // Gives any late events time to arrive; the child must still be alive to return normally.
      run_for (100);
      return;
    }

  g_test_trap_subprocess (NULL, 20 * G_USEC_PER_SEC, G_TEST_SUBPROCESS_DEFAULT);
  // Passing requires the child to exit normally within 20 seconds rather than be killed by a
  // signal.
  g_test_trap_assert_passed ();
}

static bool
contains (const std::string &text, const char *needle)
{
  return text.find (needle) != std::string::npos;
}

static void
test_log_hides_secret (void)
{
  Pty pty;
  g_autoptr(GError) error = NULL;
  g_autoptr(KpaUart) uart = kpa_uart_new (pty.slave.c_str (), NULL, &error);
  g_assert_no_error (error);
  Recorder rec (uart);

  /* A provisioning message whose secret bytes, a0 to af, appear nowhere else. */
  Message prov = { 0x3F, 0x01, 0x00, 0x00, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF };
  // Each secret byte is 0xA0 plus its index, a range used nowhere else in the message.
  for (guint i = 0; i < KPA_PROVISIONING_SECRET_SIZE; i++)
    prov[KPA_PROVISIONING_SECRET_OFFSET + i] = (guint8) (0xA0 + i);
  // The bytes after the secret are 0x11, outside that range.
  for (gsize i = KPA_PROVISIONING_SECRET_OFFSET + KPA_PROVISIONING_SECRET_SIZE; i < prov.size (); i++)
    prov[i] = 0x11;
  // The second byte 0xFE is logged as type -2, read as a signed byte.
  Message other = pattern_message (0x41);
  other[1] = 0xFE;
  /* Whatever the station sends first stays out of the line as a raw byte. */
  Message garbage = pattern_message (0x00);
  garbage[0] = 0x1B;
  garbage[1] = 0x80;

  debug_lines.clear ();
  // The station's provisioning message gives the first dump line.
  pty.write (prov.data (), prov.size ());
  g_assert_true (run_until ([&] { return rec.messages.size () >= 1; }, 5000));
  /* The engine still gets the whole message. */
  g_assert_cmpmem (rec.messages[0].data (), prov.size (), prov.data (), prov.size ());

  // Sending it and then the other message gives dump lines two and three.
  g_assert_true (kpa_uart_send_message (uart, prov.data (), &error));
  g_assert_true (kpa_uart_send_message (uart, other.data (), &error));
  g_assert_no_error (error);
  // Waiting for three lines before the garbage arrives fixes it as the fourth line.
  g_assert_true (run_until ([&] { return message_log_lines ().size () >= 3; }, 5000));
  pty.write (garbage.data (), garbage.size ());
  g_assert_true (run_until ([&] { return rec.messages.size () >= 2; }, 5000));

  auto lines = message_log_lines ();
  g_assert_cmpuint (lines.size (), ==, 4);
  // The received and the sent provisioning message are both dumped with the secret left out.
  for (gsize i = 0; i < 2; i++)
    {
      const std::string &text = lines[i].text;
      g_test_message ("%s", text.c_str ());
      // 0x3F prints as '?', and the second byte 0x01 is the type.
      g_assert_true (g_str_has_prefix (text.c_str (), "kpa_uart_log_message ? type 1:\n"));
      g_assert_true (contains (text, "3f 01 00 00 00 07 ff ff"));
      for (guint b = 0; b < KPA_PROVISIONING_SECRET_SIZE; b++)
        {
          // Each secret byte is searched for as a space-prefixed hex pair, as it would appear in
          // the dump.
          g_autofree char *hex = g_strdup_printf (" %02x", 0xA0 + b);
          g_assert_false (contains (text, hex));
        }
    }
  g_assert_true (g_str_has_prefix (lines[2].text.c_str (), "kpa_uart_log_message A type -2:\n"));
  // 0x1B is not printable and shows as '.'; 0x80 read as a signed byte is -128.
  g_assert_true (g_str_has_prefix (lines[3].text.c_str (), "kpa_uart_log_message . type -128:\n"));
  // After the two overwritten bytes, the pattern continues with 02 03.
  g_assert_true (contains (lines[3].text, "1b 80 02 03"));

  std::vector<guint8> wire = pty.drain ();
  // Both sent messages reach the wire in full, secret included; only the log hides it.
  g_assert_cmpuint (wire.size (), ==, 2 * KPA_UART_MESSAGE_SIZE);
  g_assert_cmpmem (wire.data (), prov.size (), prov.data (), prov.size ());

  rec.request_close ();
  pty.close_master ();
  g_assert_true (rec.wait_closed ());
}

int
main (int argc, char **argv)
{
  // Set before g_test_init, so every test's debug records go through capture_writer.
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
  g_test_add_func ("/uart/log/secret-hidden", test_log_hides_secret);
  return g_test_run ();
}
