/* The storage of a provisioning run: the store file the command line names,
 * or, without one, the data store marker, automatic backend resolution and
 * what the chosen backend needs; and what becomes of the platform's
 * variables when provisioning starts.  Every decision about where the
 * engine's state goes is taken here; the run only asks.
 *
 *   kpa_storage_setup_bind (clock, nvm_path, legacy, &nvm, &backend, &error);
 *   ...                                   // the engine starts, not provisioned
 *   kpa_storage_setup_begin_provisioning (backend, &error);
 */
#pragma once

#include "clock.h"
#include "nvm-angaza.h"
#include "nvm-backend-efi.h"
#include "nvm-backend.h"

G_BEGIN_DECLS

/* Names of the platform variables the clearing at the start of provisioning
 * keeps: the data store marker, and anything whose name goes on from it. */
#define KPA_STORAGE_SETUP_KEPT_VARIABLE_PREFIX KIVPAYG_EFI_NAME_PREFIX KPN_NVM_BACKEND_EFI_MARKER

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

/* The run's storage: with @nvm_path, a file backend on that path (a path or
 * a URI, as a command-line argument is taken) bound to a new block store;
 * without it, kpa_storage_setup_auto().  *@nvm_out is set even when a later
 * step fails; on success *@backend_out holds a reference to the backend. */
gboolean kpa_storage_setup_bind (KpgClock *clock, const char *nvm_path, gboolean legacy, KpnNvmAngaza **nvm_out,
                                 KpnNvmBackend **backend_out, GError **error);

/* The storage a run would bind, found without writing anything (--finish):
 * the data store marker a run writes first is already there on a device a
 * run provisioned into UEFI variables, and nothing here is flushed, so
 * neither the marker nor the eMMC write protection is touched.  An
 * unencrypted eMMC store found without a key is read as it is, not sealed in
 * place: sealing would store a key and rewrite the area, through a write
 * protection this path leaves on, in a mode that is to change nothing; the
 * next run that writes the store seals it.  Without the
 * marker (a device never provisioned) resolution may end on the file store;
 * the caller refuses it only when it holds a provisioned state
 * (kpa_storage_setup_allows_backend()). */
gboolean kpa_storage_setup_bind_existing (KpgClock *clock, const char *nvm_path, KpnNvmAngaza **nvm_out,
                                          KpnNvmBackend **backend_out, GError **error);

/* Provisioning starts on @backend, which holds no provisioned state: every
 * platform variable of this system is deleted but the data store marker
 * (KPA_STORAGE_SETUP_KEPT_VARIABLE_PREFIX) and, while the bound store is
 * sealed with it, the data store key; a store that existed before the run
 * is then written whole by the next flush, its key stored again first if it
 * went missing. */
gboolean kpa_storage_setup_begin_provisioning (KpnNvmBackend *backend, GError **error);

G_END_DECLS
