/* What efi.cpp shares with efi-secureboot.cpp; not for other callers. */
#pragma once

#include "efi.h"

/* The active store's operations; NULL until kivpayg_efi_init() succeeds. */
struct EfiOps;
const EfiOps *kivpayg_efi_get_ops (void);

/* TRUE when the in-memory store is the active one. */
gboolean kivpayg_efi_is_fake (void);

/* Reads one efivarfs file by full name, ignoring the root pivot. */
void *kivpayg_efi_efivarfs_read (const char *name, int *size, GError **error);
