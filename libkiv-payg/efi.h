/* Process-wide access to the platform's own UEFI variables.
 *
 * The variables of this system live in efivarfs, one file per variable, the
 * file name being the variable's full name: "KIVPAYG_" + short name + "-" +
 * KIVPAYG_EFI_VENDOR_GUID.  Each file holds a 4-byte little-endian attribute
 * word (written as 7: non-volatile, boot-service and runtime access) and the
 * value behind it.  Firmware variables are addressed by their full name
 * ("SecureBoot-8be4df61-...").
 *
 * kivpayg_efi_init() selects the store once per process: efivarfs, or an
 * in-memory table of 200 variables for test runs (KIVPAYG_EFI_INIT_FAKE).
 * After kivpayg_efi_root_pivot() stored variables can no longer be read or
 * replaced, only created, deleted, listed and tested for existence.
 *
 * Every function runs on the main thread; the state is not locked, and there
 * is one listing position for the whole process.
 */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* The vendor GUID of this system's variables, lower-case 8-4-4-4-12 form. */
#define KIVPAYG_EFI_VENDOR_GUID "3f6a1c2e-7b94-4d05-9e81-c2d4f5a60b17"

/* The prefix that marks a variable as belonging to this system. */
#define KIVPAYG_EFI_NAME_PREFIX "KIVPAYG_"
#define KIVPAYG_EFI_NAME_PREFIX_LEN 8

/* The UEFI global variable GUID (SecureBoot, SetupMode, PK). */
#define KIVPAYG_EFI_GLOBAL_VARIABLE_GUID "8be4df61-93ca-11d2-aa0d-00e098032b8c"

/* Bit of kivpayg_efi_init() flags that selects the in-memory store. */
#define KIVPAYG_EFI_INIT_FAKE 1u

/* Number of variables the in-memory store can hold. */
#define KIVPAYG_EFI_FAKE_SLOTS 200

/* Every error of this library is in the G_IO_ERROR domain: G_IO_ERROR_FAILED
 * or the code of the failing system call's errno.  Two codes mean the same
 * in both stores, and callers may act on them:
 *
 * KIVPAYG_EFI_ERROR_NOT_FOUND: there is no variable of that name (a read or
 * a deletion);
 * KIVPAYG_EFI_ERROR_EMPTY: the variable exists but holds no value (a read).
 * efivarfs shows a variable that was created but never written so (an empty
 * file, or one no longer than the attribute word); the firmware never held
 * it, and it is gone after a restart.  The in-memory store gives it for a
 * variable written with no data. */
#define KIVPAYG_EFI_ERROR_NOT_FOUND G_IO_ERROR_NOT_FOUND
#define KIVPAYG_EFI_ERROR_EMPTY G_IO_ERROR_PARTIAL_INPUT

/* Returns the full name of the short name @name ("KIVPAYG_<name>-<GUID>"),
 * newly allocated; free with g_free(). */
char *kivpayg_efi_full_name (const char *name);

gboolean kivpayg_efi_init (guint flags, GError **error);

/* TRUE when kivpayg_efi_init() chose the in-memory store. */
gboolean kivpayg_efi_is_fake (void);
gboolean kivpayg_efi_var_supported (void);

/* Reads a variable by short name.  @expected_size is -1 for any size, else
 * the exact size required.  Returns a new buffer (g_free) holding *@size
 * bytes, or NULL.  On failure *@size is -1, 0 when the variable holds no
 * value, or the actual size when it differs from @expected_size.  A missing
 * variable fails with KIVPAYG_EFI_ERROR_NOT_FOUND, one that holds no value
 * with KIVPAYG_EFI_ERROR_EMPTY. */
void *kivpayg_efi_var_read (const char *name, int expected_size, int *size, GError **error);

/* The same by full name. */
void *kivpayg_efi_var_read_fullname (const char *name, int expected_size, int *size, GError **error);

/* TRUE when the variable of full name @name was read and the first byte of
 * its value is non-zero. */
gboolean kivpayg_efi_var_read_fullname_boolean (const char *name, GError **error);

/* Creates, or before the root pivot replaces, the variable of short name
 * @name with @size bytes at @data.  The firmware deletes a variable written
 * with no data, so efivarfs refuses an empty value
 * (G_IO_ERROR_INVALID_ARGUMENT); the in-memory store keeps it as a variable
 * created but never written, which reads as KIVPAYG_EFI_ERROR_EMPTY. */
gboolean kivpayg_efi_var_write (const char *name, const void *data, int size, GError **error);

/* Replaces or creates the variable; refused after the root pivot. */
gboolean kivpayg_efi_var_overwrite (const char *name, const void *data, int size, GError **error);

/* Deletion, by short or full name.  Names without the "KIVPAYG_" prefix are
 * refused. */
gboolean kivpayg_efi_var_delete (const char *name, GError **error);
gboolean kivpayg_efi_var_delete_fullname (const char *name, GError **error);

gboolean kivpayg_efi_var_exists (const char *name);

/* Listing: a rewind, then kivpayg_efi_list_next() until NULL.  The names are
 * full names beginning with "KIVPAYG_", whatever their GUID.  A returned
 * string stays valid only until the next listing call.  Variables may be
 * deleted while listing. */
void kivpayg_efi_list_rewind (void);
const char *kivpayg_efi_list_next (void);

/* The whole listing at once: a new NULL-terminated array of the full names
 * beginning with "KIVPAYG_", in the store's own order (free with
 * g_strfreev()), empty when there are none; NULL only without a store.  The
 * names stay valid whatever is deleted afterwards, and the listing position
 * is left at the start. */
char **kivpayg_efi_list_names (void);

/* Empties the in-memory store; FALSE (and nothing done) on efivarfs. */
gboolean kivpayg_efi_clear (void);

void kivpayg_efi_root_pivot (void);

/* Room in the firmware's variable store.  efivarfs reports what the
 * firmware's QueryVariableInfo() gives for non-volatile variables: @total
 * the size of the store, @available what writes may still use (the free
 * space less the kernel's reserve).  Where no such figures exist the call
 * succeeds with *@total 0: the in-memory store, a directory that is not
 * efivarfs, or a firmware that does not answer the query (efivarfs then
 * reports zeros).  Deleted variables keep their space until the firmware
 * reclaims it, at a later boot. */
gboolean kivpayg_efi_query_space (guint64 *total, guint64 *available, GError **error);

/* Secure Boot state.  Read failures become FALSE, 2 or -1. */
gboolean kivpayg_efi_secureboot_active (void);
gboolean kivpayg_efi_setupmode_active (void);
/* 0: no SecureBootSetup variable, 1: set, 2: clear or unreadable. */
int kivpayg_efi_secureboot_setup_active (void);
/* Size of the platform key's value; 0 when "PK" holds no value; -1 when it
 * is missing or unreadable, and always with the in-memory store. */
int kivpayg_efi_PK_size (void);

G_END_DECLS
