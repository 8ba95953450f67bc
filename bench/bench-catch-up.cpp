/* Catch-up after a long suspension: a store stamped ten years ago, a glue
 * attached on it, and the time that attach takes, whose first processing
 * pass hands the engine the whole absence in slices.
 *
 * Prints "catch-up-ms MEDIAN MIN RUNS" (milliseconds). */
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "glue.h"
#include "nvm-angaza.h"
#include "nvm-backend-file.h"
#include "real-clock.h"

static constexpr gint64 TEN_YEARS_SECONDS = G_GINT64_CONSTANT (10) * 365 * 24 * 3600;
static constexpr int RUNS = 21;

static void
write_store_image (const char *path, gint64 timestamp_us)
{
  std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE> image{};
  guint32 version = GUINT32_TO_BE (KPN_NVM_ANGAZA_FILE_VERSION);
  guint64 stamp = GUINT64_TO_BE ((guint64) timestamp_us);

  memcpy (image.data (), &version, sizeof version);
  memcpy (image.data () + 8, &stamp, sizeof stamp);
  g_autoptr(GError) error = nullptr;
  if (!g_file_set_contents (path, reinterpret_cast<const char *> (image.data ()), image.size (), &error))
    g_error ("%s", error->message);
}

int
main (void)
{
  g_autoptr(GError) error = nullptr;
  g_autofree char *dir = g_dir_make_tmp ("bench-catch-up-XXXXXX", &error);
  if (dir == nullptr)
    g_error ("%s", error->message);
  g_autofree char *path = g_build_filename (dir, "store", nullptr);

  g_autoptr(KpgClock) clock = kpg_real_clock_new ();
  gint64 now = kpg_clock_get_wallclock_time (clock);
  write_store_image (path, (now - TEN_YEARS_SECONDS) * G_USEC_PER_SEC);

  g_autoptr(GFile) file = g_file_new_for_path (path);
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_file_new (file, nullptr, &error);
  if (backend == nullptr)
    g_error ("%s", error->message);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (clock);
  if (!kpn_nvm_resolve_backend (KPN_NVM (nvm), backend, nullptr, &error))
    g_error ("%s", error->message);
  /* The pass measures from the stored time: without it there is nothing to
   * catch up and the figure would mean nothing. */
  if (kpn_nvm_get_time (KPN_NVM (nvm)) / G_USEC_PER_SEC > now - TEN_YEARS_SECONDS + 60)
    g_error ("the store's time stamp was not loaded");

  std::vector<double> ms;
  for (int i = 0; i < RUNS; i++)
    {
      /* A new glue each time: only its first pass catches up. */
      g_autoptr(KpaGlue) glue = kpa_glue_new (nvm, clock);
      gint64 start = g_get_monotonic_time ();
      if (!kpa_glue_attach (glue, &error))
        g_error ("%s", error->message);
      gint64 end = g_get_monotonic_time ();
      kpa_glue_detach (glue);
      ms.push_back ((double) (end - start) / 1000.0);
    }

  std::sort (ms.begin (), ms.end ());
  std::printf ("catch-up-ms %.3f %.3f %d\n", ms[ms.size () / 2], ms.front (), RUNS);

  g_unlink (path);
  g_rmdir (dir);
  return 0;
}
