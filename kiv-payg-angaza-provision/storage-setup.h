/* Storage of a provisioning run that names no store file: the data store
 * marker, automatic backend resolution, and what the chosen backend needs. */
#pragma once

#include "clock.h"
#include "nvm-angaza.h"
#include "nvm-backend-efi.h"
#include "nvm-backend.h"

G_BEGIN_DECLS

/* The value of the data store marker variable (KPN_NVM_BACKEND_EFI_MARKER):
 * the store format it announces. */
#define KPA_EFI_STORAGE_MARKER_VALUE 2u
/* The EFI backend hands the marker's value on as the version of the image it
 * assembles, and the store loads no other version than its own. */
static_assert (KPA_EFI_STORAGE_MARKER_VALUE == KPN_NVM_ANGAZA_FILE_VERSION,
               "the data store marker must announce the store image version");

/* Where the refusal of a file store outside legacy runs points the operator. */
#define KPA_FILE_BACKEND_REFUSAL_REFERENCE "docs/storage.md in kiv-payg-angaza-provision"

/* A store that automatic resolution chose is refused when it is a file,
 * unless @legacy: a production run never stores into a file it was not
 * told about. */
gboolean kpa_storage_setup_allows_backend (KpnNvmBackend *backend, gboolean legacy, GError **error);

/* Bytes of the firmware's variable store that one run may write at most:
 * the marker when it is missing, the block store's flushes, the data-store
 * key, the fault marker and, unless @legacy, the keys the enrollment script
 * installs.  Deleted variables free nothing until the firmware reclaims
 * them at a later boot, so every write of the run counts. */
guint64 kpa_storage_setup_room_needed (gboolean legacy);

/* Refuses a run that the firmware's variable store cannot take
 * (G_IO_ERROR_NO_SPACE, naming the full store and what the operator should
 * do).  A store that reports no figures (the in-memory store, a firmware
 * without QueryVariableInfo()) is not refused. */
gboolean kpa_storage_setup_check_room (gboolean legacy, GError **error);

/* Creates the block store in *@nvm_out (set even when a later step fails, so
 * that the caller releases it with the rest of the run), checks that the
 * firmware's variable store has room for the run, writes the data
 * store marker, lets the store choose its backend, refuses a file store
 * unless @legacy, and makes eMMC boot partitions writable when they were
 * chosen.  On success *@backend_out holds a reference to the backend. */
gboolean kpa_storage_setup_auto (KpgClock *clock,
                                 gboolean legacy,
                                 KpnNvmAngaza **nvm_out,
                                 KpnNvmBackend **backend_out,
                                 GError **error);

G_END_DECLS
