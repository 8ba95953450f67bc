/* Automatic backend resolution: UEFI variables, then the eMMC boot
 * partition, then a file, binding the first that holds a store or else the
 * best that can hold one.  The kinds are the rows of one table; a new kind
 * of storage is one more row, in its place in the order of preference. */
#include <config.h>

#include "nvm-auto-resolve.h"

#include <array>

#include <glib/gi18n-lib.h>

#include "error.h"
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
    kpg_error_set_l10n (&local_error, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to load %s", G_OBJECT_TYPE_NAME (backend));
  g_propagate_error (error, g_steal_pointer (&local_error));
  return FALSE;
}

/* What a kind's failure to read (or to be created) does to the resolution. */
typedef enum
{
  UNREADABLE_FAILS_NOW,    /* the resolution fails at once */
  UNREADABLE_BLOCKS_EMPTY, /* a later kind may still hold a store, but no
                             * empty one is bound in its place */
  UNREADABLE_IF_NOTHING,   /* reported only when no kind can be bound */
} Unreadable;

/* Which failures to create a kind's backend mean "this machine has none". */
typedef enum
{
  ABSENT_ON_ANY_FAILURE,
  ABSENT_ON_NOT_SUPPORTED,
  ABSENT_NEVER,
} Absent;

typedef KpnNvmBackend *(*CreateFunc) (KpnNvm *self, GCancellable *cancellable, GError **error);

struct Kind
{
  const char *type_name; /* for the log lines of a backend never created */
  CreateFunc create;
  Absent absent;
  gboolean takes_empty; /* an empty store of this kind is bound at once */
  Unreadable unreadable;
  const char *unreadable_prefix; /* with UNREADABLE_FAILS_NOW: a text to translate, without ": " */
};

static KpnNvmBackend *
create_efi (KpnNvm *self G_GNUC_UNUSED, GCancellable *cancellable, GError **error)
{
  return kpn_nvm_backend_efi_new (cancellable, error);
}

static KpnNvmBackend *
create_emmc (KpnNvm *self, GCancellable *cancellable, GError **error)
{
  g_autoptr(GBytes) signature = kpn_nvm_get_magic_signature (self);

  if (signature == nullptr)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_FAILED, "The store has no magic signature");
      return nullptr;
    }
  return kpn_nvm_backend_emmc_new (-1, NULL, signature, cancellable, error);
}

static KpnNvmBackend *
create_file (KpnNvm *self, GCancellable *cancellable, GError **error)
{
  g_autoptr(GFile) path = kpn_nvm_get_file (self);

  if (path == nullptr)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_FAILED, "The store names no file");
      return nullptr;
    }
  return kpn_nvm_backend_file_new (path, cancellable, error);
}

/* In the order of preference.  UEFI variables, once they can be used, are
 * taken, stored state or not; a store there that cannot be read fails the
 * resolution, as an unreadable eMMC does: taking another kind instead would
 * provision the device anew beside it.  An eMMC that exists but cannot be
 * read is never replaced by an empty file store. */
static constexpr std::array<Kind, 3> kinds = { {
    { "KpnNvmBackendEfi", create_efi, ABSENT_ON_ANY_FAILURE, TRUE, UNREADABLE_FAILS_NOW,
      N_("The UEFI variable store cannot be read and is left as it is") },
    { "KpnNvmBackendEmmc", create_emmc, ABSENT_ON_NOT_SUPPORTED, FALSE, UNREADABLE_BLOCKS_EMPTY, nullptr },
    { "KpnNvmBackendFile", create_file, ABSENT_NEVER, FALSE, UNREADABLE_IF_NOTHING, nullptr },
} };

static gboolean
is_absent (const Kind &kind, const GError *error)
{
  switch (kind.absent)
    {
    case ABSENT_ON_ANY_FAILURE:
      return TRUE;
    case ABSENT_ON_NOT_SUPPORTED:
      return g_error_matches (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_SUPPORTED);
    case ABSENT_NEVER:
      return FALSE;
    }
  return FALSE;
}

KpnNvmBackend *
kpn_nvm_auto_resolve_backend (KpnNvm *self, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM (self), NULL);
  KPG_RETURN_VAL_IF_FAIL (cancellable == NULL || G_IS_CANCELLABLE (cancellable), NULL);

  g_autoptr(KpnNvmBackend) candidate = nullptr; /* the best kind that can hold a store */
  g_autoptr(GError) blocking = nullptr;         /* with the kind that gave it */
  const Kind *blocking_kind = nullptr;
  g_autoptr(GError) last_resort = nullptr;

  for (const Kind &kind : kinds)
    {
      g_autoptr(GError) kind_error = nullptr;
      g_autoptr(KpnNvmBackend) backend = kind.create (self, cancellable, &kind_error);

      if (backend == nullptr && is_absent (kind, kind_error))
        {
          if (kind.absent == ABSENT_ON_NOT_SUPPORTED)
            g_debug ("%s not supported: %s", kind.type_name, kind_error->message);
          continue;
        }
      if (backend != nullptr)
        {
          if (load (self, backend, cancellable, &kind_error))
            {
              g_debug ("The %s Is Present", G_OBJECT_TYPE_NAME (backend));
              return bind (self, backend);
            }
          if (is_not_present (kind_error))
            {
              g_debug ("The %s Is Not Present: %s", G_OBJECT_TYPE_NAME (backend), kind_error->message);
              if (kind.takes_empty)
                return bind (self, backend);
              if (candidate == nullptr)
                candidate = g_steal_pointer (&backend);
              continue;
            }
        }

      /* The kind is there but cannot be read. */
      switch (kind.unreadable)
        {
        case UNREADABLE_FAILS_NOW:
          g_debug ("%s failed ungracefully: %s", kind.type_name, kind_error->message);
          kpg_prefix_error_text_l10n (&kind_error, kind.unreadable_prefix, ": ");
          g_propagate_error (error, g_steal_pointer (&kind_error));
          return nullptr;
        case UNREADABLE_BLOCKS_EMPTY:
          if (blocking == nullptr)
            {
              blocking = g_steal_pointer (&kind_error);
              blocking_kind = &kind;
            }
          break;
        case UNREADABLE_IF_NOTHING:
          g_clear_error (&last_resort);
          last_resort = g_steal_pointer (&kind_error);
          break;
        }
    }

  /* Nothing holds a store. */
  if (blocking != nullptr)
    {
      g_debug ("%s failed ungracefully: %s", blocking_kind->type_name, blocking->message);
      g_propagate_error (error, g_steal_pointer (&blocking));
      return nullptr;
    }
  if (candidate != nullptr)
    {
      g_debug ("No NVM Backend is present; best supported is %s", G_OBJECT_TYPE_NAME (candidate));
      return bind (self, candidate);
    }

  g_propagate_error (error, g_steal_pointer (&last_resort));
  return nullptr;
}
