/* The EFI variable library's public calls: the naming scheme, the guards
 * and the root pivot, each call handed to the active store's table of
 * operations (efi-internal.h). */
#include "efi.h"

#include <cstring>

#include "efi-internal.h"
#include "guard.h"

namespace {

struct EfiState
{
  // Set by kivpayg_efi_root_pivot(). After that, reads and overwrites are refused and writes ask
  // the store not to replace.
  gboolean pivot;
};

constinit EfiState state = { FALSE };

} // namespace

/* The active store; every guarded operation checks it. */
static const EfiOps *efi = nullptr;

/* ---- failure forms ---- */

static void set_error_valist (GError **error, int code, const char *format, va_list args) G_GNUC_PRINTF (3, 0);

// Formats nothing when the caller wants no error. The text is set literally, so a '%' in a
// variable name is not read as a directive.
static void
set_error_valist (GError **error, int code, const char *format, va_list args)
{
  if (error == nullptr)
    return;
  g_autofree char *text = g_strdup_vprintf (format, args);
  g_set_error_literal (error, G_IO_ERROR, code, text);
}

// Always returns FALSE, so callers can write "return kivpayg_efi_set_plain (...)".
gboolean
kivpayg_efi_set_plain (GError **error, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  set_error_valist (error, G_IO_ERROR_FAILED, format, args);
  va_end (args);
  return FALSE;
}

/* A variable that exists but holds no value: created and never written. */
gboolean
kivpayg_efi_set_empty (GError **error, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  set_error_valist (error, KIVPAYG_EFI_ERROR_EMPTY, format, args);
  va_end (args);
  return FALSE;
}

/* ---- shared with the other files of the library ---- */

const EfiOps *
kivpayg_efi_get_ops (void)
{
  return efi;
}

// Decided by the address of the active table; FALSE before any store is chosen.
gboolean
kivpayg_efi_is_fake (void)
{
  return efi == &kivpayg_efi_memory_ops;
}

/* ---- public interface ---- */

char *
kivpayg_efi_full_name (const char *name)
{
  KPG_RETURN_VAL_IF_FAIL (name != NULL, nullptr);

  // Built in two steps: short name "x" becomes "KIVPAYG_x", then "KIVPAYG_x-" followed by
  // KIVPAYG_EFI_VENDOR_GUID.
  g_autofree char *prefixed = g_strdup_printf (KIVPAYG_EFI_NAME_PREFIX "%s", name);
  return g_strdup_printf ("%s-%s", prefixed, KIVPAYG_EFI_VENDOR_GUID);
}

/* A store becomes active only once it is ready (efi-init.cpp). */
gboolean
kivpayg_efi_var_supported (void)
{
  return efi != nullptr;
}

// Common path of both read calls. *size starts at -1; the store may change it to 0 or the actual
// size. With expected_size -1, any length is accepted.
static void *
read_fullname (const char *name, int expected_size, int *size, GError **error)
{
  *size = -1;

  // The pivot check comes before the store is asked, so no read reaches it after the pivot.
  if (state.pivot)
    {
      kivpayg_efi_set_plain (error, "Cannot read %s after pivot", name);
      return nullptr;
    }

  g_autofree guint8 *data = (guint8 *) efi->read (name, size, error);
  if (data == nullptr)
    return nullptr;

  // With expected_size 4 and a 6-byte value, this fails, *size stays 6 and the bytes are wiped
  // before g_autofree frees them.
  if (expected_size >= 0 && *size != expected_size)
    {
      explicit_bzero (data, (gsize) *size);
      kivpayg_efi_set_plain (error, "Variable data was %d bytes; expected %d bytes", *size, expected_size);
      return nullptr;
    }

  // Stolen so that g_autofree does not free the buffer handed to the caller.
  return g_steal_pointer (&data);
}

void *
kivpayg_efi_var_read (const char *name, int expected_size, int *size, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (expected_size >= -1, nullptr);
  KPG_RETURN_VAL_IF_FAIL (size != NULL, nullptr);
  // An error already set would make GLib warn when the store sets another.
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, nullptr);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  return read_fullname (fullname, expected_size, size, error);
}

void *
kivpayg_efi_var_read_fullname (const char *name, int expected_size, int *size, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (expected_size >= -1, nullptr);
  KPG_RETURN_VAL_IF_FAIL (size != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, nullptr);

  return read_fullname (name, expected_size, size, error);
}

gboolean
kivpayg_efi_var_read_fullname_boolean (const char *name, GError **error)
{
  int size = -1;

  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  g_autofree guint8 *data = (guint8 *) read_fullname (name, -1, &size, error);
  // size > 0 is tested before data[0] is touched, and any read failure, an empty value included,
  // gives FALSE.
  return data != nullptr && size > 0 && data[0] != 0;
}

/* Beyond the store and error checks, a write needs a name and a value that
 * is there: a NULL name would otherwise become the variable
 * "KIVPAYG_(null)-..." and a negative size a wild copy. */
gboolean
kivpayg_efi_var_write (const char *name, const void *data, int size, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (size >= 0, FALSE);
  KPG_RETURN_VAL_IF_FAIL (data != NULL || size == 0, FALSE);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  // The fourth argument is TRUE before the pivot and FALSE after, and is passed through to the
  // store.
  return efi->write (fullname, data, size, !state.pivot, error);
}

gboolean
kivpayg_efi_var_overwrite (const char *name, const void *data, int size, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (size >= 0, FALSE);
  KPG_RETURN_VAL_IF_FAIL (data != NULL || size == 0, FALSE);

  // Checked here rather than through the flag, so an overwrite after the pivot fails before the
  // store is asked.
  if (state.pivot)
    return kivpayg_efi_set_plain (error, "Attempted to overwrite %s after pivot", name);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  return efi->write (fullname, data, size, TRUE, error);
}

static gboolean
delete_fullname (const char *name, GError **error)
{
  // Always passes for short names, since kivpayg_efi_full_name() adds the prefix. A full name such
  // as "PK-<GUID>" is refused here, before the store sees it.
  if (strncmp (name, KIVPAYG_EFI_NAME_PREFIX, KIVPAYG_EFI_NAME_PREFIX_LEN) != 0)
    return kivpayg_efi_set_plain (error, "Refusing to delete non-PAYG variable %s", name);
  return efi->remove (name, error);
}

gboolean
kivpayg_efi_var_delete (const char *name, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  return delete_fullname (fullname, error);
}

gboolean
kivpayg_efi_var_delete_fullname (const char *name, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  return delete_fullname (name, error);
}

gboolean
kivpayg_efi_var_exists (const char *name)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  return efi->exists (fullname);
}

void
kivpayg_efi_list_rewind (void)
{
  KPG_RETURN_IF_FAIL (efi != NULL);

  efi->list_rewind ();
}

const char *
kivpayg_efi_list_next (void)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, nullptr);

  return efi->list_next ();
}

char **
kivpayg_efi_list_names (void)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, nullptr);

  g_autoptr(GStrvBuilder) names = g_strv_builder_new ();
  // Rewinds first, so a listing the caller left half-done does not cut the result short.
  efi->list_rewind ();
  for (const char *name = efi->list_next (); name != nullptr; name = efi->list_next ())
    g_strv_builder_add (names, name);
  // Rewinds again, leaving the shared position at the start as efi.h promises. The builder holds
  // its own copies, so the names outlive later listing calls.
  efi->list_rewind ();
  return g_strv_builder_end (names);
}

gboolean
kivpayg_efi_clear (void)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);

  // A store without a clear operation reports FALSE and is left untouched.
  if (efi->clear == nullptr)
    return FALSE;
  return efi->clear ();
}

void
kivpayg_efi_root_pivot (void)
{
  // A second pivot only warns; the state was already set.
  if (state.pivot)
    g_warning ("Root pivot signalled twice.");
  state.pivot = TRUE;
}

gboolean
kivpayg_efi_query_space (guint64 *total, guint64 *available, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (total != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (available != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  *total = 0;
  *available = 0;
  // Outputs are zeroed first, so a store with no space query reports TRUE with zeros.
  if (efi->query_space == nullptr)
    return TRUE;
  return efi->query_space (total, available, error);
}

void
kivpayg_efi_set_store (const EfiOps *ops)
{
  // Stores only the pointer; the table must outlive its use.
  efi = ops;
}

void
kivpayg_efi_reset_state (void)
{
  // Clears the pivot and the active store. Every guarded call then fails until a store is set
  // again.
  state.pivot = FALSE;
  efi = nullptr;
}
