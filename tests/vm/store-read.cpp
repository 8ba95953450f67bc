/* Guest-side reader of the test machine: reads the data store in the
 * firmware's variables the way the program's EFI backend reads it, and
 * prints one line for the host:
 *
 *   absent                      no store (only the marker, or nothing)
 *   image <544 hex digits>      the 272-byte store image
 *   error <message>             the store cannot be read
 *
 * The read is the backend's own, so whatever order its flushes commit in,
 * what this prints is what the next run of the program will see. */
#include <cstdio>

#include <gio/gio.h>

#include "efi.h"
#include "nvm-angaza.h"
#include "nvm-backend-efi.h"
#include "nvm-backend.h"

int
main (void)
{
  g_autoptr(GError) error = nullptr;

  if (!kivpayg_efi_init (0, &error))
    {
      std::printf ("error %s\n", error->message);
      return 1;
    }

  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (nullptr, &error);
  if (backend == nullptr)
    {
      /* No marker variable: no store either. */
      if (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
        {
          std::printf ("absent\n");
          return 0;
        }
      std::printf ("error %s\n", error->message);
      return 1;
    }

  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, nullptr, &error);
  if (stream == nullptr)
    {
      if (g_error_matches (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT))
        {
          std::printf ("absent\n");
          return 0;
        }
      std::printf ("error %s\n", error->message);
      return 1;
    }

  guint8 image[KPN_NVM_ANGAZA_FILE_SIZE];
  gsize got = 0;
  if (!g_input_stream_read_all (stream, image, sizeof image, &got, nullptr, &error) || got != sizeof image)
    {
      std::printf ("error short image (%zu bytes)\n", got);
      return 1;
    }

  std::printf ("image ");
  for (guint8 byte : image)
    std::printf ("%02x", byte);
  std::printf ("\n");
  return 0;
}
