/* Test seam of kpg_file_replace() (file-replace.h).  Not for use outside
 * the tests. */
#pragma once

#include <sys/types.h>

#include <glib.h>

G_BEGIN_DECLS

/* Every system call a replacement makes that changes the file system goes
 * through this table, in this order on success: unlink (only for a
 * temporary file an earlier, stopped replacement left), open (temporary
 * file), write (possibly several times), fchown and fchmod (only when the
 * new file's owner or mode is not yet the one it must have), fsync, close,
 * rename, open (directory), fsync, close.  unlink also removes the temporary
 * file after a failure. */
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
} KpgFileReplaceSyscalls;

/* Replaces the system call table; NULL restores the real one.  The table is
 * borrowed and must outlive its use. */
void kpg_file_replace_set_syscalls (const KpgFileReplaceSyscalls *syscalls);

G_END_DECLS
