/* The EFI variable library's choice of store, once per process, and the
 * test seam's return of the whole library to its state at process start. */
#include "efi-internal.h"
#include "efi-private.h"
#include "guard.h"

gboolean
kivpayg_efi_init (guint flags, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  if (kivpayg_efi_get_ops () != nullptr)
    return TRUE;

  if ((flags & KIVPAYG_EFI_INIT_FAKE) != 0)
    {
      kivpayg_efi_set_store (&kivpayg_efi_memory_ops);
      return TRUE;
    }

  if (!kivpayg_efi_efivarfs_open (error))
    return FALSE;
  kivpayg_efi_set_store (&kivpayg_efi_efivarfs_ops);
  return TRUE;
}

void
kivpayg_efi_private_reset (void)
{
  kivpayg_efi_efivarfs_reset ();
  kivpayg_efi_memory_reset ();
  kivpayg_efi_reset_state ();
  kivpayg_efi_seam_reset ();
}
