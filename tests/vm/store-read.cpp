/* Guest-side reader of the test machine: reads the data store in the
 * firmware's variables the way the program's EFI backend reads it, and
 * prints one line for the host:
 *
 *   absent                      no store (only the marker, or nothing)
 *   image <544 hex digits>      the 272-byte store image
 *   error <message>             the store cannot be read
 *
 * The read is the backend's own, so whatever order its flushes commit in,
 * what this prints is what the next run of the program will see.
 *
 * With "flush RECORD..." (8-byte block records in hex) it then hands the
 * records to the backend and flushes them over the store just read, as the
 * block store does when the engine writes over an existing store. */
#include <cstdio>
#include <cstring>

#include <gio/gio.h>

#include "efi.h"
#include "nvm-angaza.h"
#include "nvm-backend-efi.h"
#include "nvm-backend.h"
#include "payg.h"

int
main (int argc, char **argv)
{
  g_autoptr(GError) error = nullptr;
  gboolean flush = argc > 1 && g_strcmp0 (argv[1], "flush") == 0;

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
  if (!flush)
    return 0;

  for (int i = 2; i < argc; i++)
    {
      payg_nv_block_t record;
      if (strlen (argv[i]) != 2 * sizeof record.bytes)
        {
          std::printf ("error record %s is not 8 bytes\n", argv[i]);
          return 1;
        }
      for (gsize j = 0; j < sizeof record.bytes; j++)
        record.bytes[j] = (guint8) (g_ascii_xdigit_value (argv[i][2 * j]) * 16
                                    + g_ascii_xdigit_value (argv[i][2 * j + 1]));
      kpn_nvm_backend_write_blocks (backend, &record, 1);
    }
  if (!kpn_nvm_backend_flush_blocks (backend, g_get_real_time (), nullptr, &error))
    {
      std::printf ("error %s\n", error->message);
      return 1;
    }
  std::printf ("flushed\n");
  return 0;
}
