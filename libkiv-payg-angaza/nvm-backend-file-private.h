/* Test seams of KpnNvmBackendFile.  Not for use outside the tests. */
#pragma once

#include <sys/types.h>

#include <glib.h>

G_BEGIN_DECLS

/* Every system call a flush makes that changes the file system goes through
 * this table, in this order on success: open (temporary file), fchown and
 * fchmod (only when the file replaced has another owner or mode than the new
 * one), write (possibly several times), fsync, close, rename, open
 * (directory), fsync, close.  unlink removes the temporary file after a
 * failure. */
typedef struct
{
  int (*open) (const char *path, int flags, mode_t mode);
  ssize_t (*write) (int fd, const void *buf, size_t count);
  int (*fsync) (int fd);
  int (*close) (int fd);
  int (*rename) (const char *from, const char *to);
  int (*unlink) (const char *path);
  int (*fchown) (int fd, uid_t owner, gid_t group);
  int (*fchmod) (int fd, mode_t mode);
} KpnNvmBackendFileSyscalls;

/* Replaces the system call table; NULL restores the real one.  The table is
 * borrowed and must outlive its use. */
void kpn_nvm_backend_file_set_syscalls (const KpnNvmBackendFileSyscalls *syscalls);

G_END_DECLS
