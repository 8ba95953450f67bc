/* Guest-side driver of the eMMC boot-partition backend on the test machine:
 * the backend and its encryption on a real block device (a virtio disk under
 * the eMMC boot partition's name), the data-store key in the firmware's own
 * variables.
 *
 *   vm-emmc write   stores a fixed 272-byte image through the backend
 *   vm-emmc read    prints "image <hex>", "absent" or "error <message>"
 *
 * The program itself never reaches this backend on a machine with UEFI
 * variables (its data store marker makes the EFI backend the choice), so the
 * backend is driven here as the block store drives it. */
#include <cstdio>
#include <cstring>

#include <gio/gio.h>

#include "efi.h"
#include "nvm-angaza.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend.h"
#include "nvm.h"

static void
fixed_image (guint8 *image)
{
  memset (image, 0, KPN_NVM_ANGAZA_FILE_SIZE);
  image[3] = 2;  /* format 2, big-endian */
  for (guint i = 4; i < KPN_NVM_ANGAZA_FILE_SIZE; i++)
    image[i] = (guint8) (i * 7 + 1);
}

int
main (int argc, char **argv)
{
  g_autoptr(GError) error = nullptr;

  if (argc != 2 || (strcmp (argv[1], "write") != 0 && strcmp (argv[1], "read") != 0))
    {
      std::fprintf (stderr, "usage: vm-emmc write|read\n");
      return 2;
    }
  if (!kivpayg_efi_init (0, &error))
    {
      std::printf ("error %s\n", error->message);
      return 1;
    }

  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (nullptr);
  g_autoptr(GBytes) signature = kpn_nvm_get_magic_signature (KPN_NVM (nvm));
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_emmc_new (-1, nullptr, signature, nullptr, &error);
  if (backend == nullptr)
    {
      std::printf ("error %s\n", error->message);
      return 1;
    }

  if (strcmp (argv[1], "write") == 0)
    {
      guint8 image[KPN_NVM_ANGAZA_FILE_SIZE];
      fixed_image (image);
      if (!kpn_nvm_backend_do_flush (backend, image, sizeof image, nullptr, &error))
        {
          std::printf ("error %s\n", error->message);
          return 1;
        }
      std::printf ("written\n");
      return 0;
    }

  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, nullptr, &error);
  if (stream == nullptr)
    {
      if (g_error_matches (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT))
        std::printf ("absent\n");
      else
        std::printf ("error %s\n", error->message);
      return 0;
    }
  guint8 image[KPN_NVM_ANGAZA_FILE_SIZE];
  gsize got = 0;
  if (!g_input_stream_read_all (stream, image, sizeof image, &got, nullptr, &error) || got != sizeof image)
    {
      std::printf ("error short read\n");
      return 1;
    }
  guint8 expected[KPN_NVM_ANGAZA_FILE_SIZE];
  fixed_image (expected);
  std::printf ("image %s ", memcmp (image, expected, sizeof image) == 0 ? "expected" : "other");
  for (guint8 byte : image)
    std::printf ("%02x", byte);
  std::printf ("\n");
  return 0;
}
