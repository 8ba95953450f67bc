/* The watch on SIGINT, SIGTERM and SIGHUP (interrupt.h): the first signal
 * noted and told through one cancellable, a second one ending the process. */
#include <config.h>

#include "interrupt.h"

#include <array>
#include <csignal>

#include <glib-unix.h>
#include <glib/gi18n-lib.h>

#include "guard.h"
#include "journal.h"

namespace {
struct Watched
{
  int signum;
  const char *name;
};

constexpr std::array<Watched, 3> watched = { {
    { SIGINT, "SIGINT" },
    { SIGTERM, "SIGTERM" },
    { SIGHUP, "SIGHUP" },
} };

std::array<guint, watched.size ()> source_ids = {};
int noted_signal = 0;
} // namespace

GCancellable *
kpa_interrupt_get_cancellable (void)
{
  static GCancellable *cancellable = nullptr;

  if (cancellable == nullptr)
    cancellable = g_cancellable_new ();
  return cancellable;
}

static gboolean
signal_cb (gpointer user_data)
{
  noted_signal = GPOINTER_TO_INT (user_data);
  kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_MESSAGE,
           "%s received: stopping once the step under way has ended; wait for the \"Result:\" line",
           kpa_interrupt_get_signal_name ());
  /* From now on a signal does what it does without us, at once, even in
   * the middle of a blocking call. */
  kpa_interrupt_unwatch ();
  g_cancellable_cancel (kpa_interrupt_get_cancellable ());
  return G_SOURCE_REMOVE;
}

void
kpa_interrupt_watch (void)
{
  /* Made before any signal can cancel it. */
  kpa_interrupt_get_cancellable ();
  for (gsize i = 0; i < watched.size (); i++)
    if (source_ids[i] == 0)
      source_ids[i] = g_unix_signal_add (watched[i].signum, signal_cb, GINT_TO_POINTER (watched[i].signum));
}

void
kpa_interrupt_unwatch (void)
{
  for (gsize i = 0; i < watched.size (); i++)
    {
      if (source_ids[i] == 0)
        continue;
      /* The source may be the one being dispatched, which then ends. */
      g_source_remove (source_ids[i]);
      source_ids[i] = 0;
      struct sigaction action = {};
      action.sa_handler = SIG_DFL;
      sigemptyset (&action.sa_mask);
      sigaction (watched[i].signum, &action, nullptr);
    }
}

int
kpa_interrupt_get_signal (void)
{
  return noted_signal;
}

const char *
kpa_interrupt_get_signal_name (void)
{
  for (const Watched &w : watched)
    if (w.signum == noted_signal)
      return w.name;
  return nullptr;
}
