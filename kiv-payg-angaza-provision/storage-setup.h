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

/* Creates the block store in *@nvm_out (set even when a later step fails, so
 * that the caller releases it with the rest of the run), writes the data
 * store marker, lets the store choose its backend, refuses a file store
 * unless @legacy, and makes eMMC boot partitions writable when they were
 * chosen.  On success *@backend_out holds a reference to the backend. */
gboolean kpa_storage_setup_auto (KpgClock *clock,
                                 gboolean legacy,
                                 KpnNvmAngaza **nvm_out,
                                 KpnNvmBackend **backend_out,
                                 GError **error);

G_END_DECLS
