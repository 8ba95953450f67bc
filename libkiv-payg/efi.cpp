/* The EFI variable library: an efivarfs store and an in-memory store behind
 * one table of operations, the naming scheme and the root pivot. */
#include "efi.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "efi-internal.h"
#include "efi-private.h"
#include "error.h"
#include "guard.h"
#include "paths.h"

/* EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
 * EFI_VARIABLE_RUNTIME_ACCESS, in front of every value written. */
#define EFI_ATTRIBUTES_DEFAULT 7u
#define EFI_ATTRIBUTES_SIZE 4

struct EfiOps
{
  gboolean (*exists) (const char *fullname);
  void *(*read) (const char *fullname, int *size, GError **error);
  gboolean (*write) (const char *fullname, const void *data, int size, gboolean replace, GError **error);
  gboolean (*remove) (const char *fullname, GError **error);
  void (*list_rewind) (void);
  const char *(*list_next) (void);
  gboolean (*clear) (void);
};

namespace {

struct FakeSlot
{
  char *name;     /* NULL: free */
  guint8 *data;
  int size;
};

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

constexpr KivpaygEfiSyscalls real_syscalls = {
  real_openat, read, write, fstat, real_ioctl, unlinkat, faccessat, close,
};

constexpr std::array<const char *, 8> syscall_names = {
  "openat", "read", "write", "fstat", "ioctl", "unlinkat", "faccessat", "close",
};

struct EfiState
{
  DIR *efi_dir;             /* listing stream, own descriptor */
  int efivars_fd;           /* for openat/unlinkat/faccessat by name */
  gboolean fake;
  gboolean pivot;
  std::array<FakeSlot, KIVPAYG_EFI_FAKE_SLOTS> slots;
  int cursor;
  char *listed_name;        /* copy handed out by the in-memory listing */

  /* Test seams */
  KivpaygEfiSyscalls sys;
  std::array<guint, 8> counts;
  guint fault_mask;
  guint fault_nth;
  guint fault_seen;
  int fault_errno;
  KivpaygEfiFstatfs fstatfs_fn;  /* NULL: fstatfs(2) */
};

constinit EfiState state = {
  nullptr, -1, FALSE, FALSE, {}, 0, nullptr,
  real_syscalls, {}, 0, 0, 0, 0, nullptr,
};

}  // namespace

/* The active store; every guarded operation checks it. */
static const EfiOps *efi = nullptr;

/* ---- system calls, through the test seam ---- */

static void
stop_before (guint index, guint nth)
{
  char line[96];
  int len = g_snprintf (line, sizeof line, "kivpayg-efi: stopped before %s #%u\n",
                        syscall_names[index], nth);
  if (len > 0 && write (STDERR_FILENO, line, MIN ((gsize) len, sizeof line - 1)) < 0)
    {
      /* Nothing left to report to. */
    }
  _exit (KIVPAYG_EFI_FAULT_STOP_STATUS);
}

/* Counts the call and tells whether an injected fault replaces it (errno is
 * then set). */
static gboolean
fault_hit (guint bit)
{
  guint index = (guint) g_bit_nth_lsf (bit, -1);

  state.counts[index]++;
  if ((state.fault_mask & bit) == 0)
    return FALSE;
  if (++state.fault_seen != state.fault_nth)
    return FALSE;

  guint nth = state.fault_nth;
  int errsv = state.fault_errno;
  state.fault_mask = 0;
  state.fault_nth = 0;
  state.fault_seen = 0;
  if (errsv == 0)
    stop_before (index, nth);
  errno = errsv;
  return TRUE;
}

static int
sys_openat (int dirfd, const char *path, int flags, mode_t mode)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_OPENAT))
    return -1;
  return state.sys.openat (dirfd, path, flags, mode);
}

static ssize_t
sys_read (int fd, void *buf, size_t count)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_READ))
    return -1;
  return state.sys.read (fd, buf, count);
}

static ssize_t
sys_write (int fd, const void *buf, size_t count)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_WRITE))
    return -1;
  return state.sys.write (fd, buf, count);
}

static int
sys_fstat (int fd, struct stat *st)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_FSTAT))
    return -1;
  return state.sys.fstat (fd, st);
}

static int
sys_ioctl (int fd, unsigned long request, void *arg)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_IOCTL))
    return -1;
  return state.sys.ioctl (fd, request, arg);
}

static int
sys_unlinkat (int dirfd, const char *path, int flags)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_UNLINKAT))
    return -1;
  return state.sys.unlinkat (dirfd, path, flags);
}

static int
sys_faccessat (int dirfd, const char *path, int mode, int flags)
{
  if (fault_hit (KIVPAYG_EFI_SYSCALL_FACCESSAT))
    return -1;
  return state.sys.faccessat (dirfd, path, mode, flags);
}

/* Closes keeping errno; closing a descriptor that is not open is a
 * programming error. */
static void
sys_close (int fd)
{
  int errsv = errno;

  if (fault_hit (KIVPAYG_EFI_SYSCALL_CLOSE))
    {
      /* Like the kernel on a failed close, the descriptor is released all
       * the same. */
      KPG_ASSERT (errno != EBADF);
      state.sys.close (fd);
    }
  else if (state.sys.close (fd) < 0 && errno == EBADF)
    KPG_ASSERT (!"close() of a descriptor that was not open");

  errno = errsv;
}

/* ---- failure forms ---- */

static gboolean set_plain (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);
static gboolean set_empty (GError **error, const char *format, ...) G_GNUC_PRINTF (2, 3);

static gboolean
set_plain (GError **error, const char *format, ...)
{
  if (error != nullptr)
    {
      va_list args;
      va_start (args, format);
      g_autofree char *text = g_strdup_vprintf (format, args);
      va_end (args);
      g_set_error_literal (error, G_IO_ERROR, G_IO_ERROR_FAILED, text);
    }
  return FALSE;
}

/* A variable that exists but holds no value: created and never written. */
static gboolean
set_empty (GError **error, const char *format, ...)
{
  if (error != nullptr)
    {
      va_list args;
      va_start (args, format);
      g_autofree char *text = g_strdup_vprintf (format, args);
      va_end (args);
      g_set_error_literal (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_EMPTY, text);
    }
  return FALSE;
}

/* ---- efivarfs store ---- */

static const char *
efivars_path (void)
{
  return kpg_path_get (KPG_PATH_KIND_EFIVARS);
}

void *
kivpayg_efi_efivarfs_read (const char *name, int *size, GError **error)
{
  guint8 attributes[EFI_ATTRIBUTES_SIZE];
  struct stat st;
  ssize_t n;

  *size = -1;
  int fd = sys_openat (state.efivars_fd, name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    {
      kpg_error_set_errno (error, "Failed to open %s", name);
      return nullptr;
    }

  n = sys_read (fd, attributes, sizeof attributes);
  if (n < 0)
    {
      kpg_error_set_errno (error, "Failed to read attributes from %s", name);
      sys_close (fd);
      return nullptr;
    }
  if (n < (ssize_t) sizeof attributes)
    {
      set_empty (error, "Read only %d bytes of 4-byte attributes for %s", (int) n, name);
      sys_close (fd);
      return nullptr;
    }

  if (sys_fstat (fd, &st) < 0)
    {
      kpg_error_set_errno (error, "fstat() failed for %s", name);
      sys_close (fd);
      return nullptr;
    }
  if (st.st_size <= EFI_ATTRIBUTES_SIZE)
    {
      *size = 0;
      set_empty (error, "%s has length %d", name, (int) st.st_size);
      sys_close (fd);
      return nullptr;
    }

  gsize want = (gsize) st.st_size - EFI_ATTRIBUTES_SIZE;
  g_autofree guint8 *data = (guint8 *) g_malloc (want);
  n = sys_read (fd, data, want);
  if (n < 0)
    {
      kpg_error_set_errno (error, "Failed to read contents of %s", name);
      sys_close (fd);
      return nullptr;
    }
  if ((gsize) n < want)
    {
      set_plain (error, "Read %d bytes, not %d, of %s", (int) n, (int) want, name);
      sys_close (fd);
      return nullptr;
    }

  sys_close (fd);
  *size = (int) want;
  return g_steal_pointer (&data);
}

/* efivarfs marks variable files immutable; writing or deleting one needs the
 * flag cleared first. */
static gboolean
efivarfs_clear_immutable (const char *name, GError **error)
{
  int flags = 0;

  if (state.efivars_fd == -1)
    return set_plain (error, "EFI ops not initialized");

  int fd = sys_openat (state.efivars_fd, name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    return kpg_error_set_errno (error, "openat(%s) failed", name);

  if (sys_ioctl (fd, FS_IOC_GETFLAGS, &flags) < 0)
    {
      kpg_error_set_errno (error, "getflags failed");
      sys_close (fd);
      return FALSE;
    }
  flags &= ~FS_IMMUTABLE_FL;
  if (sys_ioctl (fd, FS_IOC_SETFLAGS, &flags) < 0)
    {
      kpg_error_set_errno (error, "setflags failed");
      sys_close (fd);
      return FALSE;
    }

  sys_close (fd);
  return TRUE;
}

static gboolean
efivarfs_exists (const char *fullname)
{
  return sys_faccessat (state.efivars_fd, fullname, F_OK, 0) == 0;
}

/* The attribute word and the value go down in one write: efivarfs turns
 * each write into one SetVariable() call. */
static gboolean
efivarfs_write (const char *fullname, const void *data, int size, gboolean replace, GError **error)
{
  /* SetVariable() with no data deletes the variable (and efivarfs leaves
   * the name of a new one listed with nothing behind it): an empty value
   * cannot be stored in the firmware. */
  if (size == 0)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                   "Refusing to write an empty value to %s: the firmware deletes a variable written empty",
                   fullname);
      return FALSE;
    }

  gsize total = EFI_ATTRIBUTES_SIZE + (gsize) size;
  g_autofree guint8 *buf = (guint8 *) g_malloc (total);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  gboolean ok = FALSE;

  buf[0] = EFI_ATTRIBUTES_DEFAULT & 0xff;
  buf[1] = (EFI_ATTRIBUTES_DEFAULT >> 8) & 0xff;
  buf[2] = (EFI_ATTRIBUTES_DEFAULT >> 16) & 0xff;
  buf[3] = (EFI_ATTRIBUTES_DEFAULT >> 24) & 0xff;
  if (size > 0)
    memcpy (buf + EFI_ATTRIBUTES_SIZE, data, (gsize) size);

  if (replace)
    {
      /* The variable may not exist yet: its error does not matter. */
      efivarfs_clear_immutable (fullname, nullptr);
    }
  else
    flags |= O_EXCL;

  int fd = sys_openat (state.efivars_fd, fullname, flags, 0600);
  if (fd < 0)
    {
      kpg_error_set_errno (error, "Failed to open %s", fullname);
    }
  else
    {
      ssize_t n = sys_write (fd, buf, total);
      if (n < 0)
        kpg_error_set_errno (error, "Failed to write to %s", fullname);
      else if ((gsize) n < total)
        set_plain (error, "Wrote only %li bytes of %d to %s", (long) n, (int) total, fullname);
      else
        ok = TRUE;
      sys_close (fd);
    }

  /* Values include data-store keys: leave no copy behind. */
  explicit_bzero (buf, total);
  return ok;
}

static gboolean
efivarfs_remove (const char *fullname, GError **error)
{
  g_autoptr(GError) local = nullptr;

  if (!efivarfs_clear_immutable (fullname, &local))
    g_warning ("Failed to remove immutable flag on %s: %s", fullname, local->message);

  if (sys_unlinkat (state.efivars_fd, fullname, 0) < 0)
    return kpg_error_set_errno (error, "Failed to delete %s", fullname);
  return TRUE;
}

static void
efivarfs_list_rewind (void)
{
  rewinddir (state.efi_dir);
}

static const char *
efivarfs_list_next (void)
{
  const struct dirent *entry;

  while ((entry = readdir (state.efi_dir)) != nullptr)
    {
      if (strncmp (entry->d_name, KIVPAYG_EFI_NAME_PREFIX, KIVPAYG_EFI_NAME_PREFIX_LEN) == 0)
        return entry->d_name;
    }
  return nullptr;
}

static void *
efivarfs_read_op (const char *fullname, int *size, GError **error)
{
  return kivpayg_efi_efivarfs_read (fullname, size, error);
}

static constexpr EfiOps efivarfs_ops = {
  efivarfs_exists,
  efivarfs_read_op,
  efivarfs_write,
  efivarfs_remove,
  efivarfs_list_rewind,
  efivarfs_list_next,
  nullptr,
};

/* ---- in-memory store ---- */

static void
fake_slot_free (FakeSlot &slot)
{
  g_clear_pointer (&slot.name, g_free);
  if (slot.data != nullptr)
    explicit_bzero (slot.data, (gsize) slot.size);
  g_clear_pointer (&slot.data, g_free);
  slot.size = 0;
}

static FakeSlot *
fake_find (const char *fullname)
{
  for (auto &slot : state.slots)
    {
      if (slot.name != nullptr && strcmp (slot.name, fullname) == 0)
        return &slot;
    }
  return nullptr;
}

static gboolean
fake_exists (const char *fullname)
{
  return fake_find (fullname) != nullptr;
}

static void *
fake_read (const char *fullname, int *size, GError **error)
{
  const FakeSlot *slot = fake_find (fullname);

  if (slot == nullptr)
    {
      g_set_error (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_NOT_FOUND, "%s not found", fullname);
      return nullptr;
    }

  /* An empty value stands for a variable created and never written, as
   * efivarfs shows one. */
  if (slot->size == 0)
    {
      *size = 0;
      set_empty (error, "%s has length %d", fullname, slot->size);
      return nullptr;
    }

  *size = slot->size;
  return g_memdup2 (slot->data, (gsize) slot->size);
}

static gboolean
fake_write (const char *fullname, const void *data, int size, gboolean, GError **error)
{
  FakeSlot *match = nullptr;
  FakeSlot *lowest_free = nullptr;

  for (auto &slot : state.slots)
    {
      if (slot.name == nullptr)
        {
          if (lowest_free == nullptr)
            lowest_free = &slot;
        }
      else if (strcmp (slot.name, fullname) == 0)
        {
          match = &slot;
          break;
        }
    }

  FakeSlot *slot = match != nullptr ? match : lowest_free;
  if (slot == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE,
                   "Could not find storage for %s", fullname);
      return FALSE;
    }

  if (match != nullptr)
    {
      if (slot->data != nullptr)
        explicit_bzero (slot->data, (gsize) slot->size);
      g_clear_pointer (&slot->data, g_free);
    }
  else
    slot->name = g_strdup (fullname);
  slot->data = size > 0 ? (guint8 *) g_memdup2 (data, (gsize) size) : nullptr;
  slot->size = size;
  return TRUE;
}

static gboolean
fake_remove (const char *fullname, GError **error)
{
  FakeSlot *slot = fake_find (fullname);

  if (slot == nullptr)
    {
      g_set_error (error, G_IO_ERROR, KIVPAYG_EFI_ERROR_NOT_FOUND, "Variable %s not found", fullname);
      return FALSE;
    }
  fake_slot_free (*slot);
  return TRUE;
}

static void
fake_list_rewind (void)
{
  state.cursor = 0;
}

static const char *
fake_list_next (void)
{
  g_clear_pointer (&state.listed_name, g_free);

  for (int i = state.cursor; i < KIVPAYG_EFI_FAKE_SLOTS; i++)
    {
      if (state.slots[i].name != nullptr)
        {
          state.cursor = i + 1;
          /* A copy, so that deleting the listed variable leaves the name the
           * caller holds valid until its next listing call. */
          state.listed_name = g_strdup (state.slots[i].name);
          return state.listed_name;
        }
    }
  state.cursor = KIVPAYG_EFI_FAKE_SLOTS;
  return nullptr;
}

static gboolean
fake_clear (void)
{
  for (auto &slot : state.slots)
    fake_slot_free (slot);
  state.cursor = 0;
  return TRUE;
}

static constexpr EfiOps fake_ops = {
  fake_exists,
  fake_read,
  fake_write,
  fake_remove,
  fake_list_rewind,
  fake_list_next,
  fake_clear,
};

/* ---- shared with efi-secureboot.cpp ---- */

const EfiOps *
kivpayg_efi_get_ops (void)
{
  return efi;
}

gboolean
kivpayg_efi_is_fake (void)
{
  return efi != nullptr && state.fake;
}

/* ---- public interface ---- */

char *
kivpayg_efi_full_name (const char *name)
{
  KPG_RETURN_VAL_IF_FAIL (name != NULL, nullptr);

  g_autofree char *prefixed = g_strdup_printf (KIVPAYG_EFI_NAME_PREFIX "%s", name);
  return g_strdup_printf ("%s-%s", prefixed, KIVPAYG_EFI_VENDOR_GUID);
}

gboolean
kivpayg_efi_init (guint flags, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  if (efi != nullptr)
    return TRUE;

  if ((flags & KIVPAYG_EFI_INIT_FAKE) != 0)
    {
      state.fake = TRUE;
      efi = &fake_ops;
      return TRUE;
    }

  /* The store becomes active only once both descriptors and the stream are
   * open, so that a failed initialisation leaves no half-usable store and a
   * later call tries again. */
  int fd = sys_openat (AT_FDCWD, efivars_path (), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0)
    return kpg_error_set_errno (error, "Failed to open efivars");

  int list_fd = sys_openat (AT_FDCWD, efivars_path (), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (list_fd < 0)
    {
      kpg_error_set_errno (error, "Failed to open efivars twice");
      sys_close (fd);
      return FALSE;
    }

  DIR *dir = fdopendir (list_fd);
  if (dir == nullptr)
    {
      kpg_error_set_errno (error, "Failed to open efivars directory stream");
      sys_close (list_fd);
      sys_close (fd);
      return FALSE;
    }

  state.efivars_fd = fd;
  state.efi_dir = dir;
  state.fake = FALSE;
  efi = &efivarfs_ops;
  return TRUE;
}

gboolean
kivpayg_efi_var_supported (void)
{
  return (efi != nullptr && state.fake) || state.efivars_fd >= 0;
}

static void *
read_fullname (const char *name, int expected_size, int *size, GError **error)
{
  *size = -1;

  if (state.pivot)
    {
      set_plain (error, "Cannot read %s after pivot", name);
      return nullptr;
    }

  g_autofree guint8 *data = (guint8 *) efi->read (name, size, error);
  if (data == nullptr)
    return nullptr;

  if (expected_size >= 0 && *size != expected_size)
    {
      explicit_bzero (data, (gsize) *size);
      set_plain (error, "Variable data was %d bytes; expected %d bytes", *size, expected_size);
      return nullptr;
    }

  return g_steal_pointer (&data);
}

void *
kivpayg_efi_var_read (const char *name, int expected_size, int *size, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (expected_size >= -1, nullptr);
  KPG_RETURN_VAL_IF_FAIL (size != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, nullptr);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  return read_fullname (fullname, expected_size, size, error);
}

void *
kivpayg_efi_var_read_fullname (const char *name, int expected_size, int *size, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (expected_size >= -1, nullptr);
  KPG_RETURN_VAL_IF_FAIL (size != NULL, nullptr);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, nullptr);

  return read_fullname (name, expected_size, size, error);
}

gboolean
kivpayg_efi_var_read_fullname_boolean (const char *name, GError **error)
{
  int size = -1;

  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  g_autofree guint8 *data = (guint8 *) read_fullname (name, -1, &size, error);
  return data != nullptr && size > 0 && data[0] != 0;
}

/* Beyond the store and error checks, a write needs a name and a value that
 * is there: a NULL name would otherwise become the variable
 * "KIVPAYG_(null)-..." and a negative size a wild copy. */
gboolean
kivpayg_efi_var_write (const char *name, const void *data, int size, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (size >= 0, FALSE);
  KPG_RETURN_VAL_IF_FAIL (data != NULL || size == 0, FALSE);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  return efi->write (fullname, data, size, !state.pivot, error);
}

gboolean
kivpayg_efi_var_overwrite (const char *name, const void *data, int size, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (size >= 0, FALSE);
  KPG_RETURN_VAL_IF_FAIL (data != NULL || size == 0, FALSE);

  if (state.pivot)
    return set_plain (error, "Attempted to overwrite %s after pivot", name);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  return efi->write (fullname, data, size, TRUE, error);
}

static gboolean
delete_fullname (const char *name, GError **error)
{
  if (strncmp (name, KIVPAYG_EFI_NAME_PREFIX, KIVPAYG_EFI_NAME_PREFIX_LEN) != 0)
    return set_plain (error, "Refusing to delete non-PAYG variable %s", name);
  return efi->remove (name, error);
}

gboolean
kivpayg_efi_var_delete (const char *name, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  return delete_fullname (fullname, error);
}

gboolean
kivpayg_efi_var_delete_fullname (const char *name, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  return delete_fullname (name, error);
}

gboolean
kivpayg_efi_var_exists (const char *name)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (name != NULL, FALSE);

  g_autofree char *fullname = kivpayg_efi_full_name (name);
  return efi->exists (fullname);
}

void
kivpayg_efi_list_rewind (void)
{
  KPG_RETURN_IF_FAIL (efi != NULL);

  efi->list_rewind ();
}

const char *
kivpayg_efi_list_next (void)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, nullptr);

  return efi->list_next ();
}

gboolean
kivpayg_efi_clear (void)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);

  if (efi->clear == nullptr)
    return FALSE;
  return efi->clear ();
}

void
kivpayg_efi_root_pivot (void)
{
  if (state.pivot)
    g_warning ("Root pivot signalled twice.");
  state.pivot = TRUE;
}

gboolean
kivpayg_efi_query_space (guint64 *total, guint64 *available, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (efi != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (total != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (available != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  struct statfs buf;

  *total = 0;
  *available = 0;
  if (state.fake)
    return TRUE;

  int rc = state.fstatfs_fn != nullptr ? state.fstatfs_fn (state.efivars_fd, &buf)
                                       : fstatfs (state.efivars_fd, &buf);
  if (rc < 0)
    return kpg_error_set_errno (error, "Failed to query the firmware variable store");

  /* efivarfs counts in bytes (a block size of 1) and reports zeros when
   * the firmware does not answer QueryVariableInfo(). */
  if (buf.f_type != EFIVARFS_MAGIC || buf.f_blocks == 0)
    return TRUE;

  *total = (guint64) buf.f_blocks * (guint64) buf.f_bsize;
  *available = (guint64) buf.f_bavail * (guint64) buf.f_bsize;
  return TRUE;
}

/* ---- test seams (efi-private.h) ---- */

void
kivpayg_efi_private_reset (void)
{
  g_clear_pointer (&state.efi_dir, closedir);
  if (state.efivars_fd >= 0)
    close (state.efivars_fd);
  state.efivars_fd = -1;
  for (auto &slot : state.slots)
    fake_slot_free (slot);
  g_clear_pointer (&state.listed_name, g_free);
  state.cursor = 0;
  state.fake = FALSE;
  state.pivot = FALSE;
  efi = nullptr;

  state.sys = real_syscalls;
  state.counts = {};
  state.fault_mask = 0;
  state.fault_nth = 0;
  state.fault_seen = 0;
  state.fault_errno = 0;
  state.fstatfs_fn = nullptr;
}

void
kivpayg_efi_private_set_fstatfs (KivpaygEfiFstatfs fn)
{
  state.fstatfs_fn = fn;
}

void
kivpayg_efi_private_set_syscalls (const KivpaygEfiSyscalls *syscalls)
{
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
  state.fault_mask = nth > 0 ? mask : 0;
  state.fault_nth = nth;
  state.fault_seen = 0;
  state.fault_errno = errsv;
}

guint
kivpayg_efi_private_get_syscall_count (guint mask)
{
  guint total = 0;

  for (guint i = 0; i < state.counts.size (); i++)
    {
      if ((mask & (1u << i)) != 0)
        total += state.counts[i];
    }
  return total;
}
