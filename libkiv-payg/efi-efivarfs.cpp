/* The efivarfs store of the EFI variable library: one file per variable in
 * /sys/firmware/efi/efivars, a 4-byte attribute word in front of the value,
 * the immutable flag efivarfs sets on its files, and the room the firmware
 * reports for its variable store. */
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <unistd.h>

#include "byte-order.h"
#include "efi-internal.h"
#include "error.h"
#include "guard.h"
#include "paths.h"

/* EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
 * EFI_VARIABLE_RUNTIME_ACCESS, in front of every value written. */
#define EFI_ATTRIBUTES_DEFAULT 7u
#define EFI_ATTRIBUTES_SIZE 4

namespace {

struct Efivarfs
{
  DIR *efi_dir;   /* listing stream, own descriptor */
  int efivars_fd; /* for openat/unlinkat/faccessat by name */
  /* A listing back to front (a test's choice): the names of the stream,
   * read whole at the first call after the rewind, and how many are left. */
  GPtrArray *reversed;
  guint reversed_left;
};

constinit Efivarfs state = { nullptr, -1, nullptr, 0 };

} // namespace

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
  int fd = kivpayg_efi_sys_openat (state.efivars_fd, name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    {
      kpg_error_set_errno (error, "Failed to open %s", name);
      return nullptr;
    }

  n = kivpayg_efi_sys_read (fd, attributes, sizeof attributes);
  if (n < 0)
    {
      kpg_error_set_errno (error, "Failed to read attributes from %s", name);
      kivpayg_efi_sys_close (fd);
      return nullptr;
    }
  if (n < (ssize_t) sizeof attributes)
    {
      kivpayg_efi_set_empty (error, "Read only %d bytes of 4-byte attributes for %s", (int) n, name);
      kivpayg_efi_sys_close (fd);
      return nullptr;
    }

  if (kivpayg_efi_sys_fstat (fd, &st) < 0)
    {
      kpg_error_set_errno (error, "fstat() failed for %s", name);
      kivpayg_efi_sys_close (fd);
      return nullptr;
    }
  if (st.st_size <= EFI_ATTRIBUTES_SIZE)
    {
      *size = 0;
      kivpayg_efi_set_empty (error, "%s has length %d", name, (int) st.st_size);
      kivpayg_efi_sys_close (fd);
      return nullptr;
    }

  gsize want = (gsize) st.st_size - EFI_ATTRIBUTES_SIZE;
  g_autofree guint8 *data = (guint8 *) g_malloc (want);
  n = kivpayg_efi_sys_read (fd, data, want);
  if (n < 0)
    {
      kpg_error_set_errno (error, "Failed to read contents of %s", name);
      kivpayg_efi_sys_close (fd);
      return nullptr;
    }
  if ((gsize) n < want)
    {
      kivpayg_efi_set_plain (error, "Read %d bytes, not %d, of %s", (int) n, (int) want, name);
      kivpayg_efi_sys_close (fd);
      return nullptr;
    }

  kivpayg_efi_sys_close (fd);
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
    return kivpayg_efi_set_plain (error, "EFI ops not initialized");

  int fd = kivpayg_efi_sys_openat (state.efivars_fd, name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0)
    return kpg_error_set_errno (error, "openat(%s) failed", name);

  if (kivpayg_efi_sys_ioctl (fd, FS_IOC_GETFLAGS, &flags) < 0)
    {
      kpg_error_set_errno (error, "getflags failed");
      kivpayg_efi_sys_close (fd);
      return FALSE;
    }
  flags &= ~FS_IMMUTABLE_FL;
  if (kivpayg_efi_sys_ioctl (fd, FS_IOC_SETFLAGS, &flags) < 0)
    {
      kpg_error_set_errno (error, "setflags failed");
      kivpayg_efi_sys_close (fd);
      return FALSE;
    }

  kivpayg_efi_sys_close (fd);
  return TRUE;
}

static gboolean
efivarfs_exists (const char *fullname)
{
  return kivpayg_efi_sys_faccessat (state.efivars_fd, fullname, F_OK, 0) == 0;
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
                   "Refusing to write an empty value to %s: the firmware deletes a variable written empty", fullname);
      return FALSE;
    }

  gsize total = EFI_ATTRIBUTES_SIZE + (gsize) size;
  g_autofree guint8 *buf = (guint8 *) g_malloc (total);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  gboolean ok = FALSE;

  kpg_put_le32 (buf, EFI_ATTRIBUTES_DEFAULT);
  if (size > 0)
    memcpy (buf + EFI_ATTRIBUTES_SIZE, data, (gsize) size);

  if (replace)
    {
      /* The variable may not exist yet: its error does not matter. */
      efivarfs_clear_immutable (fullname, nullptr);
    }
  else
    flags |= O_EXCL;

  int fd = kivpayg_efi_sys_openat (state.efivars_fd, fullname, flags, 0600);
  if (fd < 0)
    {
      kpg_error_set_errno (error, "Failed to open %s", fullname);
    }
  else
    {
      ssize_t n = kivpayg_efi_sys_write (fd, buf, total);
      if (n < 0)
        kpg_error_set_errno (error, "Failed to write to %s", fullname);
      else if ((gsize) n < total)
        kivpayg_efi_set_plain (error, "Wrote only %li bytes of %d to %s", (long) n, (int) total, fullname);
      else
        ok = TRUE;
      kivpayg_efi_sys_close (fd);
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

  if (kivpayg_efi_sys_unlinkat (state.efivars_fd, fullname, 0) < 0)
    return kpg_error_set_errno (error, "Failed to delete %s", fullname);
  return TRUE;
}

static void
efivarfs_list_rewind (void)
{
  rewinddir (state.efi_dir);
  g_clear_pointer (&state.reversed, g_ptr_array_unref);
}

static const char *
next_in_stream (void)
{
  const struct dirent *entry;

  while ((entry = readdir (state.efi_dir)) != nullptr)
    {
      if (strncmp (entry->d_name, KIVPAYG_EFI_NAME_PREFIX, KIVPAYG_EFI_NAME_PREFIX_LEN) == 0)
        return entry->d_name;
    }
  return nullptr;
}

static const char *
efivarfs_list_next (void)
{
  if (!kivpayg_efi_sys_list_reversed ())
    return next_in_stream ();

  if (state.reversed == nullptr)
    {
      state.reversed = g_ptr_array_new_with_free_func (g_free);
      for (const char *name = next_in_stream (); name != nullptr; name = next_in_stream ())
        g_ptr_array_add (state.reversed, g_strdup (name));
      state.reversed_left = state.reversed->len;
    }
  if (state.reversed_left == 0)
    return nullptr;
  return static_cast<const char *> (g_ptr_array_index (state.reversed, --state.reversed_left));
}

static void *
efivarfs_read_op (const char *fullname, int *size, GError **error)
{
  return kivpayg_efi_efivarfs_read (fullname, size, error);
}

gboolean
kivpayg_efi_efivarfs_open (GError **error)
{
  /* The store becomes active only once both descriptors and the stream are
   * open, so that a failed initialisation leaves no half-usable store and a
   * later call tries again. */
  int fd = kivpayg_efi_sys_openat (AT_FDCWD, efivars_path (), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0)
    return kpg_error_set_errno_l10n (error, "Failed to open efivars");

  int list_fd = kivpayg_efi_sys_openat (AT_FDCWD, efivars_path (), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (list_fd < 0)
    {
      kpg_error_set_errno_l10n (error, "Failed to open efivars twice");
      kivpayg_efi_sys_close (fd);
      return FALSE;
    }

  DIR *dir = fdopendir (list_fd);
  if (dir == nullptr)
    {
      kpg_error_set_errno_l10n (error, "Failed to open efivars directory stream");
      kivpayg_efi_sys_close (list_fd);
      kivpayg_efi_sys_close (fd);
      return FALSE;
    }

  state.efivars_fd = fd;
  state.efi_dir = dir;
  return TRUE;
}

static gboolean
efivarfs_query_space (guint64 *total, guint64 *available, GError **error)
{
  struct statfs buf;

  if (kivpayg_efi_sys_fstatfs (state.efivars_fd, &buf) < 0)
    return kpg_error_set_errno_l10n (error, "Failed to query the firmware variable store");

  /* efivarfs counts in bytes (a block size of 1) and reports zeros when
   * the firmware does not answer QueryVariableInfo(). */
  if (buf.f_type != EFIVARFS_MAGIC || buf.f_blocks == 0)
    return TRUE;

  *total = (guint64) buf.f_blocks * (guint64) buf.f_bsize;
  *available = (guint64) buf.f_bavail * (guint64) buf.f_bsize;
  return TRUE;
}

constexpr EfiOps kivpayg_efi_efivarfs_ops = {
  efivarfs_exists,      efivarfs_read_op,   efivarfs_write, efivarfs_remove,
  efivarfs_list_rewind, efivarfs_list_next, nullptr,        efivarfs_query_space,
};

void
kivpayg_efi_efivarfs_reset (void)
{
  g_clear_pointer (&state.efi_dir, closedir);
  g_clear_pointer (&state.reversed, g_ptr_array_unref);
  state.reversed_left = 0;
  if (state.efivars_fd >= 0)
    close (state.efivars_fd);
  state.efivars_fd = -1;
}
