/* The EFI variable library's test seam (efi-private.h): the table of system
 * calls every store makes, with their counts and one armed fault. */
#include "efi-private.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "efi-internal.h"
#include "guard.h"

namespace {

// openat() and ioctl() are variadic, so they get fixed-argument wrappers matching the table's
// signatures; the other calls go in directly.
int
real_openat (int dirfd, const char *path, int flags, mode_t mode)
{
  return openat (dirfd, path, flags, mode);
}

int
real_ioctl (int fd, unsigned long request, void *arg)
{
  return ioctl (fd, request, arg);
}

// Entries follow the field order of KivpaygEfiSyscalls, and index i matches syscall_names[i] and
// the bit 1 << i of KivpaygEfiSyscall.
constexpr KivpaygEfiSyscalls real_syscalls = {
  real_openat, read, write, fstat, real_ioctl, unlinkat, faccessat, close,
};

constexpr std::array<const char *, 8> syscall_names = {
  "openat", "read", "write", "fstat", "ioctl", "unlinkat", "faccessat", "close",
};

// Counts are indexed by bit position. A fault_mask of 0 means no fault is armed. fault_seen counts
// only the masked calls made since arming. A fault_errno of 0 means stop the process rather than
// fail the call.
struct Seam
{
  KivpaygEfiSyscalls sys;
  std::array<guint, 8> counts;
  guint fault_mask;
  guint fault_nth;
  guint fault_seen;
  int fault_errno;
  KivpaygEfiFstatfs fstatfs_fn; /* NULL: fstatfs(2) */
  gboolean list_reversed;
};

// Constant-initialised with the real calls, so the wrappers work before any reset.
constinit Seam state = {
  real_syscalls, {}, 0, 0, 0, 0, nullptr, FALSE,
};

} // namespace

/* ---- system calls, through the test seam ---- */

static void
stop_before (guint index, guint nth)
{
  char line[96];
  // Truncated to the buffer if too long; the length passed to write() is capped at 95 bytes, so
  // the terminating NUL is never sent.
  int len = g_snprintf (line, sizeof line, "kivpayg-efi: stopped before %s #%u\n", syscall_names[index], nth);
  // Calls write() directly, not through the seam, so the report is neither counted nor faulted.
  if (len > 0 && write (STDERR_FILENO, line, MIN ((gsize) len, sizeof line - 1)) < 0)
    {
      /* Nothing left to report to. */
    }
  // _exit() runs no atexit handlers and flushes no stdio buffers, so nothing more reaches the
  // disk.
  _exit (KIVPAYG_EFI_FAULT_STOP_STATUS);
}

/* Counts the call and tells whether an injected fault replaces it (errno is
 * then set). */
static gboolean
fault_hit (guint bit)
{
  // Bit to array index: KIVPAYG_EFI_SYSCALL_WRITE (1 << 2) gives 2.
  guint index = (guint) g_bit_nth_lsf (bit, -1);

  // Counted whether or not the call is replaced, so a counting run and a faulting run number the
  // calls alike.
  state.counts[index]++;
  if ((state.fault_mask & bit) == 0)
    return FALSE;
  // Only masked calls advance fault_seen. With mask WRITE and nth 3, the third write after arming
  // is hit, and reads in between do not count.
  if (++state.fault_seen != state.fault_nth)
    return FALSE;

  guint nth = state.fault_nth;
  int errsv = state.fault_errno;
  // Disarmed before stopping or failing, so the fault fires once.
  state.fault_mask = 0;
  state.fault_nth = 0;
  state.fault_seen = 0;
  if (errsv == 0)
    stop_before (index, nth);
  errno = errsv;
  return TRUE;
}

int
kivpayg_efi_sys_openat (int dirfd, const char *path, int flags, mode_t mode)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_OPENAT))
    return -1;
  return state.sys.openat (dirfd, path, flags, mode);
}

ssize_t
kivpayg_efi_sys_read (int fd, void *buf, size_t count)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_READ))
    return -1;
  return state.sys.read (fd, buf, count);
}

ssize_t
kivpayg_efi_sys_write (int fd, const void *buf, size_t count)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_WRITE))
    return -1;
  return state.sys.write (fd, buf, count);
}

int
kivpayg_efi_sys_fstat (int fd, struct stat *st)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_FSTAT))
    return -1;
  return state.sys.fstat (fd, st);
}

int
kivpayg_efi_sys_ioctl (int fd, unsigned long request, void *arg)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_IOCTL))
    return -1;
  return state.sys.ioctl (fd, request, arg);
}

int
kivpayg_efi_sys_unlinkat (int dirfd, const char *path, int flags)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_UNLINKAT))
    return -1;
  return state.sys.unlinkat (dirfd, path, flags);
}

int
kivpayg_efi_sys_faccessat (int dirfd, const char *path, int mode, int flags)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_FACCESSAT))
    return -1;
  return state.sys.faccessat (dirfd, path, mode, flags);
}

void
kivpayg_efi_sys_close (int fd)
{
  // Saved and restored, so a close, real or injected, never changes the caller's errno.
  int errsv = errno;

  if (fault_hit (KIVPAYG_EFI_SYSCALL_CLOSE))
    {
      /* Like the kernel on a failed close, the descriptor is released all
       * the same. */
      KPG_ASSERT (errno != EBADF);
      // errno here is the injected value, and the descriptor is still closed for real.
      state.sys.close (fd);
    }
  else if (state.sys.close (fd) < 0 && errno == EBADF)
    KPG_ASSERT (!"close() of a descriptor that was not open");

  errno = errsv;
}

int
kivpayg_efi_sys_fstatfs (int fd, struct statfs *buf)
{
  // Neither counted nor open to injected faults; only the replacement set by
  // kivpayg_efi_private_set_fstatfs() stands in for it.
  return state.fstatfs_fn != nullptr ? state.fstatfs_fn (fd, buf) : fstatfs (fd, buf);
}

/* ---- the seam ---- */

void
kivpayg_efi_seam_reset (void)
{
  state.sys = real_syscalls;
  state.counts = {};
  state.fault_mask = 0;
  state.fault_nth = 0;
  state.fault_seen = 0;
  state.fault_errno = 0;
  state.fstatfs_fn = nullptr;
  state.list_reversed = FALSE;
}

gboolean
kivpayg_efi_sys_list_reversed (void)
{
  return state.list_reversed;
}

void
kivpayg_efi_private_set_list_reversed (gboolean reversed)
{
  state.list_reversed = reversed;
}

void
kivpayg_efi_private_set_fstatfs (KivpaygEfiFstatfs fn)
{
  state.fstatfs_fn = fn;
}

void
kivpayg_efi_private_set_syscalls (const KivpaygEfiSyscalls *syscalls)
{
  // Copied by value, so the caller's table need not outlive the call.
  state.sys = syscalls != nullptr ? *syscalls : real_syscalls;
}

const KivpaygEfiSyscalls *
kivpayg_efi_private_get_real_syscalls (void)
{
  return &real_syscalls;
}

void
kivpayg_efi_private_inject_fault (guint mask, guint nth, int errsv)
{
  // With nth 0 the mask is cleared, so fault_hit() returns before counting faults. fault_seen
  // restarts, so nth counts from this call.
  state.fault_mask = nth > 0 ? mask : 0;
  state.fault_nth = nth;
  state.fault_seen = 0;
  state.fault_errno = errsv;
}

guint
kivpayg_efi_private_get_syscall_count (guint mask)
{
  guint total = 0;

  // Sums the counters of the bits set in mask: READ | WRITE (0x6) gives counts[1] + counts[2].
  for (guint i = 0; i < state.counts.size (); i++)
    {
      if ((mask & (1u << i)) != 0)
        total += state.counts[i];
    }
  return total;
}
