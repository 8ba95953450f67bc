/* Secure Boot state queries on the firmware's variables.  None of them
 * reports an error: a read failure becomes a plain answer. */
#include "efi.h"

#include "efi-internal.h"
#include "guard.h"

#define EFI_SETUP_VARIABLE_GUID "7b59104a-c00d-4158-87ff-f04d6396a915"

#define SECUREBOOT_NAME "SecureBoot-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID
#define SETUPMODE_NAME "SetupMode-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID
#define SECUREBOOT_SETUP_NAME "SecureBootSetup-" EFI_SETUP_VARIABLE_GUID
#define PK_NAME "PK-" KIVPAYG_EFI_GLOBAL_VARIABLE_GUID

gboolean
kivpayg_efi_secureboot_active (void)
{
  /* Test runs on the in-memory store must never look ready for key
   * enrolment. */
  if (kivpayg_efi_is_fake ())
    return TRUE;

  const EfiOps *efi = kivpayg_efi_get_ops ();
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);

  return kivpayg_efi_var_read_fullname_boolean (SECUREBOOT_NAME, NULL);
}

gboolean
kivpayg_efi_setupmode_active (void)
{
  const EfiOps *efi = kivpayg_efi_get_ops ();
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);

  return kivpayg_efi_var_read_fullname_boolean (SETUPMODE_NAME, NULL);
}

int
kivpayg_efi_secureboot_setup_active (void)
{
  g_autoptr(GError) error = NULL;

  const EfiOps *efi = kivpayg_efi_get_ops ();
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, 0);

  /* The in-memory store never holds the firmware's setup variable: it
   * answers as for one that cannot be read. */
  if (kivpayg_efi_is_fake ())
    return 2;

  gboolean set = kivpayg_efi_var_read_fullname_boolean (SECUREBOOT_SETUP_NAME, &error);
  if (g_error_matches (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_NOT_FOUND))
    return 0;
  return set ? 1 : 2;
}

int
kivpayg_efi_PK_size (void)
{
  int size = -1;

  const EfiOps *efi = kivpayg_efi_get_ops ();
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, 0);

  if (kivpayg_efi_is_fake ())
    return -1;

  /* Straight from efivarfs: the platform key stays readable after the root
   * pivot. */
  g_free (kivpayg_efi_efivarfs_read (PK_NAME, &size, NULL));
  return size;
}
