/* Test-only seams of the EFI variable library (efi.h).
 *
 * The program never includes this header.  Tests use it, with the efivars
 * path pointed at a temporary directory laid out like efivarfs
 * (paths-private.h), to start every test from a clean process-wide state and
 * to inject system-call faults:
 *
 *   kivpayg_efi_private_reset ();
 *   kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, tmpdir);
 *   kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_WRITE, 1, ENOSPC);
 *   kivpayg_efi_init (0, &error);
 *   kivpayg_efi_var_write ("x", data, 4, &error);   // fails with ENOSPC
 *
 * A crash-consistency test counts the calls an operation makes with
 * kivpayg_efi_private_get_syscall_count(), then, in a subprocess for each k,
 * injects a stop (errsv 0) before the k-th of them and checks what the
 * directory holds afterwards.
 */
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <glib.h>

G_BEGIN_DECLS

/* Returns the library to its state at process start: closes the efivars
 * descriptors and directory stream, frees the in-memory table, clears the
 * active store, the fake and pivot flags and the listing position, and puts
 * back the real system calls, no pending fault and zero call counts.  The
 * efivars path (KPG_PATH_KIND_EFIVARS) is left as it is; the store reads it
 * at the next kivpayg_efi_init(). */
void kivpayg_efi_private_reset (void);

/* The system calls the library makes.  openat() is also used, with
 * AT_FDCWD, to open the efivars directory at initialisation. */
typedef struct
{
  int (*openat) (int dirfd, const char *path, int flags, mode_t mode);
  ssize_t (*read) (int fd, void *buf, size_t count);
  ssize_t (*write) (int fd, const void *buf, size_t count);
  int (*fstat) (int fd, struct stat *st);
  int (*ioctl) (int fd, unsigned long request, void *arg);
  int (*unlinkat) (int dirfd, const char *path, int flags);
  int (*faccessat) (int dirfd, const char *path, int mode, int flags);
  int (*close) (int fd);
} KivpaygEfiSyscalls;

/* Replaces the system-call table (copied; NULL restores the real calls).
 * A replacement may call through kivpayg_efi_private_get_real_syscalls(). */
void kivpayg_efi_private_set_syscalls (const KivpaygEfiSyscalls *syscalls);
const KivpaygEfiSyscalls *kivpayg_efi_private_get_real_syscalls (void);

/* One bit per system call, for masks. */
typedef enum
{
  KIVPAYG_EFI_SYSCALL_OPENAT = 1 << 0,
  KIVPAYG_EFI_SYSCALL_READ = 1 << 1,
  KIVPAYG_EFI_SYSCALL_WRITE = 1 << 2,
  KIVPAYG_EFI_SYSCALL_FSTAT = 1 << 3,
  KIVPAYG_EFI_SYSCALL_IOCTL = 1 << 4,
  KIVPAYG_EFI_SYSCALL_UNLINKAT = 1 << 5,
  KIVPAYG_EFI_SYSCALL_FACCESSAT = 1 << 6,
  KIVPAYG_EFI_SYSCALL_CLOSE = 1 << 7,
} KivpaygEfiSyscall;

#define KIVPAYG_EFI_SYSCALL_ALL 0xffu

/* Exit status of a process stopped by an injected fault. */
#define KIVPAYG_EFI_FAULT_STOP_STATUS 86

/* Arms a one-shot fault on the @nth (counting from 1, from this call on)
 * system call whose bit is in @mask.  With @errsv non-zero that call is not
 * made and fails with errno @errsv (an injected close() failure still
 * releases the descriptor, as the kernel does; an injected EBADF on close()
 * trips the library's assertion; a short read or write is done with a
 * replacement table instead).  With @errsv 0 the process writes
 * "kivpayg-efi: stopped before <call> #<nth>" to standard error and ends at
 * once with _exit (KIVPAYG_EFI_FAULT_STOP_STATUS), as a power cut would end
 * it.  A second call replaces the pending fault; @nth 0 disarms it. */
void kivpayg_efi_private_inject_fault (guint mask, guint nth, int errsv);

/* Replaces the fstatfs(2) that kivpayg_efi_query_space() makes on the
 * efivars directory (NULL restores the real call). */
typedef int (*KivpaygEfiFstatfs) (int fd, struct statfs *buf);
void kivpayg_efi_private_set_fstatfs (KivpaygEfiFstatfs fn);

/* Number of system calls whose bit is in @mask made since the last reset. */
guint kivpayg_efi_private_get_syscall_count (guint mask);

/* With @reversed, the efivarfs store lists its directory back to front: the
 * names a listing returns, from the rewind on, are those of the directory's
 * own order, last first.  No reader may depend on that order (ext4 lists by
 * hash, tmpfs newest first); a test runs its cases both ways to show it.
 * The reset lists in the directory's own order again. */
void kivpayg_efi_private_set_list_reversed (gboolean reversed);

G_END_DECLS
