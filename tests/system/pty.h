/* A pseudo-terminal on which a test plays the provisioning station: the test
 * holds the master, the code under test opens the slave. */
#pragma once

#include <array>
#include <string>
#include <vector>

#include <glib.h>

#include "uart-message.h"

namespace kpt {

using Message = std::array<guint8, KPA_UART_MESSAGE_SIZE>;

/* A wide window: the other side answers within milliseconds. */
constexpr gint64 ANSWER_TIMEOUT_US = 10 * G_USEC_PER_SEC;

/* Pseudo-terminal pair, the master non-blocking. */
struct Pty
{
  int master = -1;
  std::string slave;

  Pty ();
  ~Pty ();
  Pty (const Pty &) = delete;
  Pty &operator= (const Pty &) = delete;

  void hang_up (void);
  /* Writes all of @data, waiting while the line is full (fails the test
   * after ANSWER_TIMEOUT_US). */
  void send (const guint8 *data, gsize len);
  void send (const Message &m) { send (m.data (), m.size ()); }
  /* Writes what fits without blocking; returns the number of bytes taken. */
  gsize send_some (const guint8 *data, gsize len);
  /* The next message the other side writes (fails the test after
   * ANSWER_TIMEOUT_US). */
  Message receive (void);
  /* Reads whatever the other side has written so far. */
  std::vector<guint8> read_pending (void);
  /* Reads and drops whatever the other side wrote; returns the byte count. */
  gsize drain (void);
};

} // namespace kpt
