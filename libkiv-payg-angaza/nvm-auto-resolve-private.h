/* Test seam of automatic backend resolution. */
#pragma once

#include "nvm-auto-resolve.h"

G_BEGIN_DECLS

/* Directory in which resolution looks for eMMC boot partitions; NULL (the
 * default) leaves the backend's own default, "/dev". */
void kpn_nvm_auto_resolve_set_emmc_device_dir (const char *device_dir);

G_END_DECLS
