/* Test seam of the platform paths (paths.h).  The program never includes
 * this header.  A test points the paths it needs into a temporary tree
 * before the code under test reads them, and puts all of them back when it
 * ends:
 *
 *   kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, tmpdir);
 *   ...
 *   kpg_path_reset_for_testing ();
 *
 * Code that keeps a path open or cached (the EFI variable store from
 * kivpayg_efi_init(), the hardware clock from payg_hwclock_init()) reads it
 * when it opens it. */
#pragma once

#include "paths.h"

G_BEGIN_DECLS

/* Redirects @kind to @path (copied); NULL puts back the real path. */
void kpg_path_set_for_testing (KpgPathKind kind, const char *path);

/* Puts back the real path of every kind. */
void kpg_path_reset_for_testing (void);

G_END_DECLS
