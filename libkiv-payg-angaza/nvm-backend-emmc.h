/* KpnNvmBackendEmmc: the store image in a reserved area of an eMMC boot
 * partition.
 *
 * The data area is the KPN_NVM_BACKEND_EMMC_MAX_SIZE bytes that begin
 * KPN_NVM_BACKEND_EMMC_AREA_FROM_END bytes before the end of the partition:
 * the magic signature, then the stored data.  An area that holds anything but
 * the signature or zeros belongs to someone else and is never written.
 *
 * Every instance encrypts its data (nvm-crypto.h) unless the engine runs in
 * legacy mode; the partition then holds the signature and storage_size bytes
 * of sealed data.
 */
#pragma once

#include <gio/gio.h>

#include "nvm-backend.h"

G_BEGIN_DECLS

#define KPN_NVM_BACKEND_EMMC_MAX_SIZE 512
/* Distance of the data area's first byte from the end of the partition. */
#define KPN_NVM_BACKEND_EMMC_AREA_FROM_END 12288
#define KPN_NVM_BACKEND_EMMC_DEVICE_GLOB "mmcblk*boot0"

#define KPN_TYPE_NVM_BACKEND_EMMC (kpn_nvm_backend_emmc_get_type ())
G_DECLARE_FINAL_TYPE (KpnNvmBackendEmmc, kpn_nvm_backend_emmc, KPN, NVM_BACKEND_EMMC, GObject)

/* A backend on the boot partition open as @fd (taken over, closed with the
 * backend), or with @fd -1 on the first of @device_dir/mmcblk*boot0, in sorted
 * order, that opens read-write; @device_dir NULL means the platform's device
 * directory, kpg_path_get (KPG_PATH_KIND_DEV): "/dev".  Fails with
 * KPN_NVM_BACKEND_ERROR_NOT_SUPPORTED when no partition can be opened.
 * @magic_signature is at most KPN_NVM_BACKEND_EMMC_MAX_SIZE bytes. */
KpnNvmBackend *kpn_nvm_backend_emmc_new (int fd, const char *device_dir, GBytes *magic_signature,
                                         GCancellable *cancellable, GError **error);

G_END_DECLS
