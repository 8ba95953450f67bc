/* Writes that reach the firmware flash or the eMMC.
 *
 *   bench-flash efi       per k: "efi-flush K WRITES DELETES" -- write() and
 *                         unlinkat() calls of the EFI variable library for a
 *                         flush of k changed blocks (EFI backend, variables
 *                         in a temporary efivarfs-like directory);
 *   bench-flash coalesce  per n: "coalesce N FLUSHES" -- EFI transactions
 *                         caused by n engine writes made within one main-loop
 *                         iteration;
 *   bench-flash emmc DIR  "emmc-flushes F PATH" -- F flushes of the eMMC
 *                         backend on DIR/mmcblk0boot0, a regular file; the
 *                         caller counts the bytes written to PATH (strace).
 *
 * The blocks are the engine's own: the bundled engine is provisioned with the
 * demonstration identity and what it writes is read back from the store. */
#include <config.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "efi-private.h"
#include "efi.h"
#include "glue.h"
#include "nvm-angaza.h"
#include "nvm-backend-efi.h"
#include "nvm-backend-emmc.h"
#include "paths-private.h"
#include "payg.h"
#include "real-clock.h"
#include "uart-message.h"

static constexpr guint32 DEMONSTRATION_ID = 0xFEFFFFFF;
static constexpr std::array<guint8, 16> demonstration_secret = { KPA_DEMONSTRATION_SECRET_BYTES };

static void
check (gboolean ok, GError *error)
{
  if (!ok)
    g_error ("%s", error != nullptr ? error->message : "failed");
}

/* Binds @nvm to @backend, provisions the engine through a glue and creates
 * the store; returns the blocks the engine wrote. */
static std::vector<payg_nv_block_t>
provision (KpnNvmAngaza *nvm, KpnNvmBackend *backend, KpaGlue **glue_out)
{
  g_autoptr(GError) error = nullptr;

  check (kpn_nvm_resolve_backend (KPN_NVM (nvm), backend, nullptr, &error), error);
  g_autoptr(KpaGlue) glue = kpa_glue_new (nvm, nullptr);
  check (kpa_glue_attach (glue, &error), error);

  std::array<guint8, KPA_UART_MESSAGE_SIZE> message;
  check (kpa_uart_package_provisioning_message (message.data (), DEMONSTRATION_ID,
                                                demonstration_secret.data ()), nullptr);
  payg_interrupts_uart_handle_rx_message (message.data ());
  if (payg_state_get_current () > 2)
    g_error ("the engine did not take the provisioning message");
  check (kpn_nvm_flush (KPN_NVM (nvm), TRUE, &error), error);

  std::vector<payg_nv_block_t> blocks;
  for (guint id = 0; id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX; id++)
    {
      payg_nv_block_t block;
      if (kpn_nvm_angaza_read (nvm, (guint8) id, &block) == 0)
        blocks.push_back (block);
    }
  if (blocks.empty ())
    g_error ("the engine wrote no blocks");
  *glue_out = g_steal_pointer (&glue);
  return blocks;
}

static char *
make_efivars_dir (void)
{
  g_autoptr(GError) error = nullptr;
  char *dir = g_dir_make_tmp ("bench-efivars-XXXXXX", &error);
  check (dir != nullptr, error);

  kivpayg_efi_private_reset ();
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, dir);
  check (kivpayg_efi_init (0, &error), error);
  const guint8 marker[4] = { 2, 0, 0, 0 };
  check (kivpayg_efi_var_write ("efi_storage", marker, sizeof marker, &error), error);
  return dir;
}

/* Transactions are counted by their markers: one is created per flush. */
static guint n_markers_created;

static int
counting_openat (int dirfd, const char *path, int flags, mode_t mode)
{
  if ((flags & O_CREAT) != 0 && g_str_has_prefix (path, "KIVPAYG_timestamp_"))
    n_markers_created++;
  return kivpayg_efi_private_get_real_syscalls ()->openat (dirfd, path, flags, mode);
}

static void
run_loop_until_idle (void)
{
  while (g_main_context_iteration (nullptr, FALSE))
    ;
}

static int
bench_efi (gboolean coalesce)
{
  g_autoptr(GError) error = nullptr;
  g_autofree char *dir = make_efivars_dir ();
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (nullptr, &error);
  check (backend != nullptr, error);
  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (nullptr);
  g_autoptr(KpaGlue) glue = nullptr;
  std::vector<payg_nv_block_t> blocks = provision (nvm, backend, &glue);

  KivpaygEfiSyscalls syscalls = *kivpayg_efi_private_get_real_syscalls ();
  syscalls.openat = counting_openat;
  kivpayg_efi_private_set_syscalls (&syscalls);
  /* Whatever the provisioning left scheduled. */
  run_loop_until_idle ();

  if (!coalesce)
    {
      for (guint k = 1; k <= blocks.size (); k++)
        {
          guint writes = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_WRITE);
          guint deletes = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_UNLINKAT);
          kpn_nvm_angaza_write (nvm, blocks.data (), (guint8) k);
          check (kpn_nvm_flush (KPN_NVM (nvm), FALSE, &error), error);
          std::printf ("efi-flush %u %u %u\n", k,
                       kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_WRITE) - writes,
                       kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_UNLINKAT) - deletes);
        }
    }
  else
    {
      for (guint n : { 1u, 2u, 8u, 32u })
        {
          n_markers_created = 0;
          /* n writes through the engine's host function, all before the
           * loop gets back to its idle work. */
          for (guint i = 0; i < n; i++)
            prod_nv_write (blocks.data (), (uint8_t) blocks.size ());
          run_loop_until_idle ();
          std::printf ("coalesce %u %u\n", n, n_markers_created);
        }
    }

  kpa_glue_detach (glue);
  kivpayg_efi_private_reset ();
  kpg_path_reset_for_testing ();
  g_autofree char *rm = g_strdup_printf ("rm -rf '%s'", dir);
  return system (rm) == 0 ? 0 : 1;
}

static int
bench_emmc (const char *dir)
{
  g_autoptr(GError) error = nullptr;
  g_autofree char *path = g_build_filename (dir, "mmcblk0boot0", nullptr);
  /* A zeroed partition of 1 MiB: room for a new store. */
  std::vector<char> zeros (1 << 20);
  check (g_file_set_contents (path, zeros.data (), (gssize) zeros.size (), &error), error);

  /* The data store key stays in memory, as on a bench without firmware. */
  g_setenv ("FAKE_EFI_KEYSTORE", "1", TRUE);
  g_unsetenv ("KIVPAYG_key");
  kivpayg_efi_private_reset ();
  check (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, &error), error);

  g_autoptr(KpnNvmAngaza) nvm = kpn_nvm_angaza_new (nullptr);
  g_autoptr(GBytes) signature = kpn_nvm_get_magic_signature (KPN_NVM (nvm));
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_emmc_new (-1, dir, signature, nullptr, &error);
  check (backend != nullptr, error);
  g_autoptr(KpaGlue) glue = nullptr;
  std::vector<payg_nv_block_t> blocks = provision (nvm, backend, &glue);
  guint flushes = 1;

  for (int i = 0; i < 3; i++, flushes++)
    {
      kpn_nvm_angaza_write (nvm, blocks.data (), (guint8) blocks.size ());
      check (kpn_nvm_flush (KPN_NVM (nvm), FALSE, &error), error);
    }
  kpa_glue_detach (glue);
  std::printf ("emmc-flushes %u %s\n", flushes, path);
  return 0;
}

int
main (int argc, char **argv)
{
  if (argc >= 2 && strcmp (argv[1], "efi") == 0)
    return bench_efi (FALSE);
  if (argc >= 2 && strcmp (argv[1], "coalesce") == 0)
    return bench_efi (TRUE);
  if (argc >= 3 && strcmp (argv[1], "emmc") == 0)
    return bench_emmc (argv[2]);
  std::fprintf (stderr, "usage: %s efi | coalesce | emmc DIR\n", argv[0]);
  return 1;
}
