/* KpnNvmBackendEfi: the engine's blocks in the platform's own UEFI variables.
 *
 * Each block lives in a variable of its own, "ablock_<id>_<N>", N being the
 * number of the transaction that wrote it; "timestamp_<N>" holds the flush
 * time stamp (8 bytes, little-endian).  A flush writes its marker and the
 * changed blocks under a new number while the previous marker stays, commits
 * by deleting the previous marker, and then deletes the block variables it
 * replaced.  A store's first flush commits over a placeholder marker 1
 * holding zero, which on its own reads as no store, so its first transaction
 * is 2.  A read finishes what an interrupted flush left behind: with two
 * markers the newer transaction never committed and is removed; with one
 * marker, block variables it replaced are deleted once its own are found
 * sound.  So a read sees the whole old or the whole new state, also when a
 * variable was left created but empty.  docs/storage.md tells what another
 * reader of the variables sees meanwhile.
 *
 * The backend can only be created where the data store marker "efi_storage"
 * (4 bytes) exists; its value is the version field of the image do_read
 * assembles.  While a variable "fault" exists (written when the firmware
 * refuses to delete a variable as busy or not permitted) the store cannot be
 * read.
 *
 * Main thread only; a read uses the process-wide variable listing.
 */
#pragma once

#include <gio/gio.h>

#include "nvm-backend.h"

G_BEGIN_DECLS

/* Short name of the data store marker variable. */
#define KPN_NVM_BACKEND_EFI_MARKER "efi_storage"

#define KPN_TYPE_NVM_BACKEND_EFI (kpn_nvm_backend_efi_get_type ())
G_DECLARE_FINAL_TYPE (KpnNvmBackendEfi, kpn_nvm_backend_efi, KPN, NVM_BACKEND_EFI, GObject)

/* A new backend, or NULL when EFI variables are not available or
 * "efi_storage" cannot be read with exactly 4 bytes. */
KpnNvmBackend *kpn_nvm_backend_efi_new (GCancellable *cancellable, GError **error);

/* Forgets every variable the backend knows to be stored (as after the
 * platform's variables other than "efi_storage" were deleted behind its back)
 * and marks every block it holds, read or handed in, as changed: the next
 * flush writes the complete block set as the first transaction of a new
 * store (placeholder 1, transaction 2) and deletes no block variable.  The
 * provisioning run calls it after clearing the variables. */
void kpn_nvm_backend_efi_mark_all_dirty (KpnNvmBackendEfi *self);

G_END_DECLS
