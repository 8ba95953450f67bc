/* The storage of a run (storage-setup.h): the store file named on the
 * command line, or the room the firmware's variable store must have, the
 * data store marker, automatic resolution, the refusal of a file store and
 * the eMMC write protection; and the clearing of the platform's variables
 * when provisioning starts. */
#include <config.h>

#include "storage-setup.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include "byte-order.h"
#include "efi.h"
#include "error.h"
#include "guard.h"
#include "nvm-auto-resolve.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend-file.h"
#include "nvm-crypto.h"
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

  /* An instruction the operator acts on: in the operator's language. */
  return kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE,
                             "The firmware variable store is full: %llu of %llu bytes available, this run needs "
                             "%llu. Reset the firmware's variables to their defaults in the BIOS settings, or "
                             "delete unused UEFI variables and reboot (deleted variables keep their space until "
                             "the firmware reclaims it at a boot), then run again",
                             static_cast<unsigned long long> (available), static_cast<unsigned long long> (total),
                             static_cast<unsigned long long> (needed));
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

  return kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                             "Provisioning Phase 4 PAYG with a file backend is not allowed; see %s",
                             KPA_FILE_BACKEND_REFUSAL_REFERENCE);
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
    return kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to create the data store");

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

/* The GFile g_file_new_for_commandline_arg() gives for @arg.  A path, made
 * absolute the same way, is taken from the local GVfs, to which every GVfs
 * hands local paths: only a URI needs the default GVfs, whose first use
 * scans and loads the GIO modules. */
static GFile *
file_for_commandline_arg (const char *arg)
{
  if (g_path_is_absolute (arg))
    return g_vfs_get_file_for_path (g_vfs_get_local (), arg);
  if (g_uri_peek_scheme (arg) != nullptr)
    return g_file_new_for_commandline_arg (arg);
  g_autofree char *cwd = g_get_current_dir ();
  g_autofree char *path = g_build_filename (cwd, arg, nullptr);
  return g_vfs_get_file_for_path (g_vfs_get_local (), path);
}

/* The store file named on the command line, bound as it is. */
static gboolean
bind_named_file (KpgClock *clock, const char *nvm_path, KpnNvmAngaza **nvm_out, KpnNvmBackend **backend_out,
                 GError **error)
{
  g_autoptr(GFile) file = file_for_commandline_arg (nvm_path);
  *backend_out = kpn_nvm_backend_file_new (file, nullptr, error);
  if (*backend_out == nullptr)
    return FALSE;
  *nvm_out = kpn_nvm_angaza_new (clock);
  return kpn_nvm_resolve_backend (KPN_NVM (*nvm_out), *backend_out, nullptr, error);
}

gboolean
kpa_storage_setup_bind (KpgClock *clock, const char *nvm_path, gboolean legacy, KpnNvmAngaza **nvm_out,
                        KpnNvmBackend **backend_out, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (nvm_out != NULL && *nvm_out == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (backend_out != NULL && *backend_out == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  if (nvm_path == nullptr)
    return kpa_storage_setup_auto (clock, legacy, nvm_out, backend_out, error);
  return bind_named_file (clock, nvm_path, nvm_out, backend_out, error);
}

gboolean
kpa_storage_setup_bind_existing (KpgClock *clock, const char *nvm_path, KpnNvmAngaza **nvm_out,
                                 KpnNvmBackend **backend_out, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (nvm_out != NULL && *nvm_out == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (backend_out != NULL && *backend_out == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  if (nvm_path != nullptr)
    return bind_named_file (clock, nvm_path, nvm_out, backend_out, error);

  *nvm_out = kpn_nvm_angaza_new (clock);
  kpn_nvm_crypto_set_read_only (TRUE);
  *backend_out = kpn_nvm_auto_resolve_backend (KPN_NVM (*nvm_out), nullptr, error);
  kpn_nvm_crypto_set_read_only (FALSE);
  return *backend_out != nullptr;
}

/* Everything this system keeps in platform variables goes, but the data
 * store marker, and the data store key while the bound store is sealed with
 * it: deleting it, even to store it again at once, would leave a moment in
 * which the sealed area has no key.  Failures are ignored: a variable that
 * cannot be deleted cannot hold anything of this run either. */
static void
clear_platform_variables (KpnNvmBackend *backend)
{
  g_auto(GStrv) names = kivpayg_efi_list_names ();
  g_autofree char *key_name = kivpayg_efi_full_name (KPN_NVM_CRYPTO_KEY_VARIABLE);
  gboolean keep_key = kpn_nvm_backend_crypto_sealed_with_stored_key (backend);

  /* The whole listing is taken before anything is deleted from under it. */
  for (char **p = names; p != nullptr && *p != nullptr; p++)
    {
      const char *name = *p;

      if (g_str_has_prefix (name, KPA_STORAGE_SETUP_KEPT_VARIABLE_PREFIX))
        continue;
      if (keep_key && g_str_equal (name, key_name))
        {
          KPG_DEBUG ("keeping %s: the data store is sealed with it", name);
          continue;
        }
      KPG_DEBUG ("deleting %s", name);
      kivpayg_efi_var_delete_fullname (name, nullptr);
    }
}

/* The clearing of platform variables removes what a backend kept there,
 * such as the EFI backend's block and time stamp variables.  Where a store
 * existed before the run, every later flush must leave it complete and
 * readable again: the backend forgets what it knew to be stored, so that
 * its next flush writes a whole store, and a key that went missing after
 * all is stored again before anything is sealed with it. */
gboolean
kpa_storage_setup_begin_provisioning (KpnNvmBackend *backend, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  clear_platform_variables (backend);
  kpn_nvm_backend_forget_stored (backend);
  return kpn_nvm_backend_crypto_restore_key (backend, error);
}
