/* What the files of the EFI variable library share; not for other callers.
 *
 * efi.cpp holds the public calls and hands each to the active store through
 * one table of operations, EfiOps: the efivarfs store (efi-efivarfs.cpp) or
 * the in-memory store (efi-memory.cpp).  Both make their system calls
 * through the test seam of efi-private.cpp, and report failures in the
 * forms below.  efi-init.cpp chooses the store and puts everything back for
 * the tests; efi-secureboot.cpp answers the Secure Boot queries.  Calls go
 * one way: efi-init.cpp to the others, the stores to efi.cpp and the seam. */
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include "efi.h"

/* One store's operations, by full name. */
struct EfiOps
{
  gboolean (*exists) (const char *fullname);
  void *(*read) (const char *fullname, int *size, GError **error);
  gboolean (*write) (const char *fullname, const void *data, int size, gboolean replace, GError **error);
  gboolean (*remove) (const char *fullname, GError **error);
  void (*list_rewind) (void);
  const char *(*list_next) (void);
  gboolean (*clear) (void);
  /* Room in the firmware's store; NULL where there are no such figures. */
  gboolean (*query_space) (guint64 *total, guint64 *available, GError **error);
};

/* The active store's operations; NULL until kivpayg_efi_init() succeeds. */
const EfiOps *kivpayg_efi_get_ops (void);

/* Makes @ops the active store (efi-init.cpp). */
void kivpayg_efi_set_store (const EfiOps *ops);

/* Failure forms: a plain failure (G_IO_ERROR_FAILED) and a variable that
 * holds no value (KIVPAYG_EFI_ERROR_EMPTY).  Both return FALSE. */
gboolean kivpayg_efi_set_plain (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);
gboolean kivpayg_efi_set_empty (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);

/* The efivarfs store (efi-efivarfs.cpp). */
extern const EfiOps kivpayg_efi_efivarfs_ops;
/* Opens the efivars directory twice (names, listing); FALSE leaves nothing
 * open. */
gboolean kivpayg_efi_efivarfs_open (GError **error);
/* Reads one efivarfs file by full name, ignoring the root pivot. */
void *kivpayg_efi_efivarfs_read (const char *name, int *size, GError **error);
/* Closes what kivpayg_efi_efivarfs_open() opened. */
void kivpayg_efi_efivarfs_reset (void);

/* The in-memory store (efi-memory.cpp). */
extern const EfiOps kivpayg_efi_memory_ops;
/* Frees every slot and the listing position. */
void kivpayg_efi_memory_reset (void);

/* The library's own state back to process start (efi.cpp). */
void kivpayg_efi_reset_state (void);

/* Puts back the real system calls, no pending fault and zero counts
 * (efi-private.cpp). */
void kivpayg_efi_seam_reset (void);

/* System calls through the test seam (efi-private.cpp): counted, and
 * replaced by an injected fault when one is armed for them. */
int kivpayg_efi_sys_openat (int dirfd, const char *path, int flags, mode_t mode);
ssize_t kivpayg_efi_sys_read (int fd, void *buf, size_t count);
ssize_t kivpayg_efi_sys_write (int fd, const void *buf, size_t count);
int kivpayg_efi_sys_fstat (int fd, struct stat *st);
int kivpayg_efi_sys_ioctl (int fd, unsigned long request, void *arg);
int kivpayg_efi_sys_unlinkat (int dirfd, const char *path, int flags);
int kivpayg_efi_sys_faccessat (int dirfd, const char *path, int mode, int flags);
/* Closes keeping errno; closing a descriptor that is not open is a
 * programming error. */
void kivpayg_efi_sys_close (int fd);
int kivpayg_efi_sys_fstatfs (int fd, struct statfs *buf);
/* TRUE when a test asked for the listing back to front. */
gboolean kivpayg_efi_sys_list_reversed (void);
