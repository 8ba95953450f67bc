/* Automatic backend resolution: UEFI variables, then the eMMC boot
 * partition, then a file, binding the first that holds a store or else the
 * best that can hold one. */
#include "nvm-auto-resolve.h"

#include "guard.h"
#include "nvm-backend-efi.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend-file.h"

static gboolean
is_not_present (const GError *error)
{
  return g_error_matches (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
}

/* Makes @backend the store's backend and hands a new reference back. */
static KpnNvmBackend *
bind (KpnNvm *self, KpnNvmBackend *backend)
{
  g_object_set (self, "backend", backend, NULL);
  return KPN_NVM_BACKEND (g_object_ref (backend));
}

/* Loads @backend.  TRUE when it holds a store; FALSE with @error set
 * otherwise.  A load that fails without an error (a failed guard) is
 * reported as a failure of its own, never as an empty store. */
static gboolean
load (KpnNvm *self, KpnNvmBackend *backend, GCancellable *cancellable, GError **error)
{
  g_autoptr(GError) local_error = nullptr;

  if (kpn_nvm_load_backend (self, backend, cancellable, &local_error))
    return TRUE;
  if (local_error == nullptr)
    g_set_error (&local_error, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to load %s", G_OBJECT_TYPE_NAME (backend));
  g_propagate_error (error, g_steal_pointer (&local_error));
  return FALSE;
}

KpnNvmBackend *
kpn_nvm_auto_resolve_backend (KpnNvm *self, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (self), NULL);
  KPG_RETURN_VAL_IF_FAIL (cancellable == NULL || G_IS_CANCELLABLE (cancellable), NULL);

  /* UEFI variables: once the backend can be created it is taken, stored
   * state or not.  A machine without them (the backend cannot be created)
   * goes on to the other kinds.  A store that is there but cannot be read
   * fails the resolution, as an unreadable eMMC does: taking another kind
   * instead would provision the device anew beside it. */
  {
    g_autoptr(GError) efi_error = nullptr;
    g_autoptr(KpnNvmBackend) efi = kpn_nvm_backend_efi_new (cancellable, &efi_error);
    if (efi != nullptr)
      {
        if (load (self, efi, cancellable, &efi_error))
          {
            g_debug ("The %s Is Present", G_OBJECT_TYPE_NAME (efi));
            return bind (self, efi);
          }
        if (is_not_present (efi_error))
          {
            g_debug ("The %s Is Not Present: %s", G_OBJECT_TYPE_NAME (efi), efi_error->message);
            return bind (self, efi);
          }
        g_debug ("%s failed ungracefully: %s", G_OBJECT_TYPE_NAME (efi), efi_error->message);
        g_prefix_error (&efi_error, "The UEFI variable store cannot be read and is left as it is: ");
        g_propagate_error (error, g_steal_pointer (&efi_error));
        return nullptr;
      }
  }

  /* eMMC boot partition. */
  g_autoptr(GError) emmc_failure = nullptr;
  g_autoptr(KpnNvmBackend) emmc_candidate = nullptr;
  {
    g_autoptr(GError) emmc_error = nullptr;
    g_autoptr(GBytes) signature = kpn_nvm_get_magic_signature (self);
    g_autoptr(KpnNvmBackend) emmc = nullptr;

    if (signature != nullptr)
      emmc = kpn_nvm_backend_emmc_new (-1, NULL, signature, cancellable, &emmc_error);
    else
      g_set_error_literal (&emmc_error, G_IO_ERROR, G_IO_ERROR_FAILED, "The store has no magic signature");

    if (emmc != nullptr)
      {
        if (load (self, emmc, cancellable, &emmc_error))
          {
            g_debug ("The %s Is Present", G_OBJECT_TYPE_NAME (emmc));
            return bind (self, emmc);
          }
        if (is_not_present (emmc_error))
          {
            g_debug ("The %s Is Not Present: %s", G_OBJECT_TYPE_NAME (emmc), emmc_error->message);
            emmc_candidate = g_steal_pointer (&emmc);
          }
        else
          emmc_failure = g_steal_pointer (&emmc_error);
      }
    else if (g_error_matches (emmc_error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_SUPPORTED))
      g_debug ("KpnNvmBackendEmmc not supported: %s", emmc_error->message);
    else
      emmc_failure = g_steal_pointer (&emmc_error);
  }

  /* A file. */
  g_autoptr(GError) file_error = nullptr;
  g_autoptr(KpnNvmBackend) file_candidate = nullptr;
  {
    g_autoptr(GFile) path = kpn_nvm_get_file (self);
    g_autoptr(KpnNvmBackend) file = nullptr;

    if (path != nullptr)
      file = kpn_nvm_backend_file_new (path, cancellable, &file_error);
    else
      g_set_error_literal (&file_error, G_IO_ERROR, G_IO_ERROR_FAILED, "The store names no file");

    if (file != nullptr)
      {
        if (load (self, file, cancellable, &file_error))
          {
            g_debug ("The %s Is Present", G_OBJECT_TYPE_NAME (file));
            return bind (self, file);
          }
        if (is_not_present (file_error))
          {
            g_debug ("The %s Is Not Present: %s", G_OBJECT_TYPE_NAME (file), file_error->message);
            g_clear_error (&file_error);
            file_candidate = g_steal_pointer (&file);
          }
      }
  }

  /* Nothing holds a store.  An eMMC that exists but cannot be read is never
   * replaced by an empty file store. */
  if (emmc_failure != nullptr)
    {
      g_debug ("KpnNvmBackendEmmc failed ungracefully: %s", emmc_failure->message);
      g_propagate_error (error, g_steal_pointer (&emmc_failure));
      return nullptr;
    }
  if (emmc_candidate != nullptr)
    {
      g_debug ("No NVM Backend is present; best supported is %s", G_OBJECT_TYPE_NAME (emmc_candidate));
      return bind (self, emmc_candidate);
    }
  if (file_candidate != nullptr)
    {
      g_debug ("No NVM Backend is present; best supported is %s", G_OBJECT_TYPE_NAME (file_candidate));
      return bind (self, file_candidate);
    }

  g_propagate_error (error, g_steal_pointer (&file_error));
  return nullptr;
}
