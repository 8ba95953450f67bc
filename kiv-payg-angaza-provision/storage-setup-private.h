/* Test seam of the storage set-up: where the block devices' force_ro
 * switches are looked for. */
#pragma once

#include "storage-setup.h"

G_BEGIN_DECLS

/* NULL restores "/sys/block". */
void kpa_storage_setup_set_sys_block_dir (const char *dir);

G_END_DECLS
