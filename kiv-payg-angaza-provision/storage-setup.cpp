/* Storage of a run that names no store file (storage-setup.h): the room
 * the firmware's variable store must have, the data store marker, automatic
 * resolution, the refusal of a file store and the eMMC write protection. */
#include <config.h>

#include "storage-setup.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <glib/gi18n-lib.h>

#include "byte-order.h"
#include "efi.h"
#include "error.h"
#include "guard.h"
#include "nvm-auto-resolve.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend-file.h"
#include "paths.h"

static constexpr int FTW_MAX_OPEN_DIRS = 20;

/* Worst case of one run: the block store's slots, all rewritten, in two
 * flushes (an idle flush over an existing store and the final flush), each
 * with its transaction marker and the placeholder of the previous one. */
static constexpr guint64 RUN_FLUSHES = 2;
static constexpr guint64 BLOCK_SLOTS = 32;
static constexpr guint64 MARKERS_PER_FLUSH = 2;
static constexpr gsize BLOCK_VALUE_SIZE = 8;
static constexpr gsize MARKER_VALUE_SIZE = 8;
static constexpr gsize FAULT_VALUE_SIZE = 64;
static constexpr gsize KEY_VALUE_SIZE = 32;

/* The enrollment script's platform key, key-exchange key and signature
 * database, one certificate each (about 2.7 KiB on OVMF), with room for a
 * second certificate in each. */
static constexpr guint64 ENROLLMENT_ROOM = 8192;

/* What one variable takes in the firmware's store: a header (60 bytes in
 * EDK II's authenticated-variable format), the name in UTF-16 with its
 * terminator, and the value, padded; rounded up. */
static constexpr guint64
variable_cost (gsize short_name_len, gsize value_size)
{
  return 64 + 2 * (KIVPAYG_EFI_NAME_PREFIX_LEN + short_name_len + 1) + value_size + 8;
}

guint64
kpa_storage_setup_room_needed (gboolean legacy)
{
  /* Names with the widest numbers they can carry. */
  constexpr gsize marker_name = sizeof "timestamp_4294967295" - 1;
  constexpr gsize block_name = sizeof "ablock_31_4294967295" - 1;
  guint64 needed = 0;

  if (!kivpayg_efi_var_exists (KPN_NVM_BACKEND_EFI_MARKER))
    needed += variable_cost (sizeof KPN_NVM_BACKEND_EFI_MARKER - 1, 4);
  needed += RUN_FLUSHES * (MARKERS_PER_FLUSH * variable_cost (marker_name, MARKER_VALUE_SIZE)
                           + BLOCK_SLOTS * variable_cost (block_name, BLOCK_VALUE_SIZE));
  needed += variable_cost (sizeof "fault" - 1, FAULT_VALUE_SIZE);
  needed += variable_cost (sizeof "key" - 1, KEY_VALUE_SIZE);
  if (!legacy)
    needed += ENROLLMENT_ROOM;
  return needed;
}

gboolean
kpa_storage_setup_check_room (gboolean legacy, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  guint64 total = 0;
  guint64 available = 0;

  if (!kivpayg_efi_query_space (&total, &available, error))
    return FALSE;
  if (total == 0)
    return TRUE;

  guint64 needed = kpa_storage_setup_room_needed (legacy);
  if (available >= needed)
    return TRUE;

  g_set_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE,
               "The firmware variable store is full: %" G_GUINT64_FORMAT " of %" G_GUINT64_FORMAT
               " bytes available, this run needs %" G_GUINT64_FORMAT ". Reset the firmware's variables"
               " to their defaults in the BIOS settings, or delete unused UEFI variables and reboot"
               " (deleted variables keep their space until the firmware reclaims it at a boot), then"
               " run again",
               available, total, needed);
  return FALSE;
}

static int
clear_force_ro_cb (const char *path, const struct stat *, int typeflag)
{
  if (typeflag != FTW_F || !g_str_has_suffix (path, "/force_ro"))
    return 0;

  int fd = open (path, O_WRONLY | O_SYNC | O_CLOEXEC);
  if (fd < 0)
    return 0;

  while (write (fd, "0", 1) < 0 && errno == EINTR)
    ;
  kpg_close_keep_errno (fd);
  return 0;
}

/* Lifts the kernel's write protection of every block device under
 * /sys/block, the eMMC boot partitions among them.  Switches that cannot be
 * written are skipped; later flushes report their own errors. */
static void
clear_force_ro (void)
{
  ftw (kpg_path_get (KPG_PATH_KIND_SYS_BLOCK), clear_force_ro_cb, FTW_MAX_OPEN_DIRS);
}

gboolean
kpa_storage_setup_allows_backend (KpnNvmBackend *backend, gboolean legacy, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  if (legacy || !KPN_IS_NVM_BACKEND_FILE (backend))
    return TRUE;

  g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
               _("Provisioning Phase 4 PAYG with a file backend is not allowed; see %s"),
               KPA_FILE_BACKEND_REFUSAL_REFERENCE);
  return FALSE;
}

gboolean
kpa_storage_setup_auto (KpgClock *clock,
                        gboolean legacy,
                        KpnNvmAngaza **nvm_out,
                        KpnNvmBackend **backend_out,
                        GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (nvm_out != NULL && *nvm_out == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (backend_out != NULL && *backend_out == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  *nvm_out = kpn_nvm_angaza_new (clock);
  if (*nvm_out == nullptr)
    {
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to create the data store");
      return FALSE;
    }

  /* Before anything is written and before the engine starts: a run that
   * would fill the store could fail in its final flush, after the station
   * has been answered. */
  if (!kpa_storage_setup_check_room (legacy, error))
    return FALSE;

  std::array<guint8, 4> marker;
  kpg_put_le32 (marker.data (), KPA_EFI_STORAGE_MARKER_VALUE);
  const gboolean marker_existed = kivpayg_efi_var_exists (KPN_NVM_BACKEND_EFI_MARKER);
  if (!kivpayg_efi_var_write (KPN_NVM_BACKEND_EFI_MARKER, marker.data (), marker.size (), error))
    return FALSE;

  /* A marker that was there belongs to a store that may still be read. */
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_auto_resolve_backend (KPN_NVM (*nvm_out), nullptr, error);
  if (backend == nullptr)
    {
      if (!marker_existed)
        kivpayg_efi_var_delete (KPN_NVM_BACKEND_EFI_MARKER, nullptr);
      return FALSE;
    }

  if (!kpa_storage_setup_allows_backend (backend, legacy, error))
    return FALSE;

  if (KPN_IS_NVM_BACKEND_EMMC (backend))
    clear_force_ro ();

  *backend_out = g_steal_pointer (&backend);
  return TRUE;
}
