/* KpnNvmAngaza: the host's store of the engine's NV blocks.
 *
 * Keeps all 32 blocks in memory, answers the engine's reads from memory and
 * writes the whole set to the bound backend from an idle callback shortly
 * after the engine changes anything, and when flushed explicitly.
 *
 * Store image, KPN_NVM_ANGAZA_FILE_SIZE bytes, integers big-endian:
 *   0   u32  version, KPN_NVM_ANGAZA_FILE_VERSION
 *   4   u32  valid-block bitmap, bit n set when slot n holds a block
 *   8   s64  time stamp: wall-clock seconds of the flush x 1,000,000
 *   16  32 x 8 bytes  slot n: block n exactly as the engine laid it out
 */
#pragma once

#include <gio/gio.h>

#include "clock.h"
#include "nvm.h"
#include "payg.h"

G_BEGIN_DECLS

#define KPN_NVM_ANGAZA_FILE_VERSION 2u
#define KPN_NVM_ANGAZA_N_SLOTS (ANGAZA_PAYG_NV_BLOCK_ID_MAX + 1)
#define KPN_NVM_ANGAZA_FILE_SIZE (16 + KPN_NVM_ANGAZA_N_SLOTS * ANGAZA_PAYG_NV_BLOCK_SIZE)
#define KPN_NVM_ANGAZA_MAGIC_SIGNATURE_SIZE 16
#define KPN_NVM_ANGAZA_DEFAULT_FILE "/var/lib/kiv-payg/angaza"
/* Overrides the store file when set and not empty. */
#define KPN_NVM_ANGAZA_FILE_PATH_ENV "KPN_NVM_BACKEND_FILE_PATH"
/* Priority of the idle flush: after default-priority sources and default
 * idle work. */
#define KPN_NVM_ANGAZA_FLUSH_PRIORITY G_PRIORITY_LOW

#define KPN_TYPE_NVM_ANGAZA (kpn_nvm_angaza_get_type ())
G_DECLARE_FINAL_TYPE (KpnNvmAngaza, kpn_nvm_angaza, KPN, NVM_ANGAZA, GObject)

/* A new, empty store using @clock (a KpgClock), or a real clock when NULL.
 * The idle flush runs on the thread-default main context of this call. */
KpnNvmAngaza *kpn_nvm_angaza_new (KpgClock *clock);

/* Copies block @block_id into @out: 0 when a block was copied, 1 otherwise. */
int kpn_nvm_angaza_read (KpnNvmAngaza *self, guint8 block_id, payg_nv_block_t *out);

/* Stores @n_blocks consecutive blocks and schedules an idle flush. */
void kpn_nvm_angaza_write (KpnNvmAngaza *self, const payg_nv_block_t *blocks, guint8 n_blocks);

/* TRUE when the engine changed blocks that no flush has written yet. */
gboolean kpn_nvm_angaza_has_unsaved_blocks (KpnNvmAngaza *self);

G_END_DECLS
