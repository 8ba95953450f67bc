#include "storage-setup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include "efi.h"
#include "error.h"
#include "guard.h"
#include "nvm-auto-resolve.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend-file.h"
#include "paths.h"

static constexpr int FTW_MAX_OPEN_DIRS = 20;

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

  const guint32 marker = GUINT32_TO_LE (KPA_EFI_STORAGE_MARKER_VALUE);
  if (!kivpayg_efi_var_write (KPN_NVM_BACKEND_EFI_MARKER, &marker, sizeof marker, error))
    return FALSE;

  g_autoptr(KpnNvmBackend) backend = kpn_nvm_auto_resolve_backend (KPN_NVM (*nvm_out), nullptr, error);
  if (backend == nullptr)
    {
      kivpayg_efi_var_delete (KPN_NVM_BACKEND_EFI_MARKER, nullptr);
      return FALSE;
    }

  if (!legacy && KPN_IS_NVM_BACKEND_FILE (backend))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_FAILED,
                   "Provisioning Phase 4 PAYG with a file backend is not allowed; see %s",
                   KPA_FILE_BACKEND_REFUSAL_REFERENCE);
      return FALSE;
    }

  if (KPN_IS_NVM_BACKEND_EMMC (backend))
    clear_force_ro ();

  *backend_out = g_steal_pointer (&backend);
  return TRUE;
}
