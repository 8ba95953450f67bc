#include "nvm-backend-file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "error.h"
#include "guard.h"
#include "nvm-backend-file-private.h"
#include "paths.h"

struct _KpnNvmBackendFile
{
  GObject parent_instance;

  GFile *file;
};

enum
{
  PROP_0,
  PROP_FILE,
};

static void kpn_nvm_backend_file_initable_iface_init (GInitableIface *iface);
static void kpn_nvm_backend_file_backend_iface_init (KpnNvmBackendInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE (KpnNvmBackendFile, kpn_nvm_backend_file, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (G_TYPE_INITABLE, kpn_nvm_backend_file_initable_iface_init)
                               G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM_BACKEND, kpn_nvm_backend_file_backend_iface_init))

static gboolean
running_from_initrd (void)
{
  return g_file_test (kpg_path_get (KPG_PATH_KIND_INITRD_RELEASE), G_FILE_TEST_EXISTS);
}

static int
real_open (const char *path, int flags, mode_t mode)
{
  return open (path, flags, mode);
}

static constexpr KpnNvmBackendFileSyscalls real_syscalls = {
  real_open, write, fsync, close, rename, unlink, fchown, fchmod,
};

static const KpnNvmBackendFileSyscalls *sys = &real_syscalls;

void
kpn_nvm_backend_file_set_syscalls (const KpnNvmBackendFileSyscalls *syscalls)
{
  sys = syscalls != nullptr ? syscalls : &real_syscalls;
}

/* Helpers ----------------------------------------------------------------- */

static const char *
peek_display_path (GFile *file)
{
  const char *path = g_file_peek_path (file);
  return path != nullptr ? path : "(not a local file)";
}

static const char *
file_type_name (GFileType type)
{
  g_autoptr(GEnumClass) klass = static_cast<GEnumClass *> (g_type_class_ref (G_TYPE_FILE_TYPE));
  GEnumValue *value = g_enum_get_value (klass, type);
  /* Enum value names are static strings of the type, alive after the unref. */
  return value != nullptr ? value->value_name : "unknown";
}

/* Writes all @length bytes at @data to @fd, retrying short writes. */
static gboolean
write_all (int fd, const guint8 *data, gsize length)
{
  while (length > 0)
    {
      ssize_t n = sys->write (fd, data, length);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return FALSE;
      if (n == 0)
        {
          errno = EIO;
          return FALSE;
        }
      data += n;
      length -= static_cast<gsize> (n);
    }
  return TRUE;
}

/* Opens a new temporary file next to @path, mode 0600.  Sets *tmp_path.
 * The name is "." and the file's name, cut to leave room for ".XXXXXX"
 * within the longest name a directory entry can have. */
static int
open_temporary (const char *path, std::string *tmp_path)
{
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr gsize SUFFIX_LENGTH = 7;   /* ".XXXXXX" */
  g_autofree char *dir = g_path_get_dirname (path);
  g_autofree char *base = g_path_get_basename (path);
  std::string stem = std::string (".") + base;
  if (stem.size () > NAME_MAX - SUFFIX_LENGTH)
    stem.resize (NAME_MAX - SUFFIX_LENGTH);

  for (int attempt = 0; attempt < 100; attempt++)
    {
      std::string name = std::string (dir) + "/" + stem + ".";
      for (int i = 0; i < 6; i++)
        name += letters[g_random_int_range (0, sizeof letters - 1)];

      int fd = sys->open (name.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0)
        {
          *tmp_path = std::move (name);
          return fd;
        }
      if (errno != EEXIST)
        {
          *tmp_path = std::move (name);
          return -1;
        }
    }
  errno = EEXIST;
  return -1;
}

/* Where a flush of @path writes: @path itself, or the file a symbolic link
 * there leads to, so that a store kept elsewhere through a link stays where
 * it is.  *@existing tells whether a file is there, *@st its status.  What is
 * there must be a regular file. */
static gboolean
resolve_target (const char *path, std::string *target, gboolean *existing, struct stat *st, GError **error)
{
  if (lstat (path, st) < 0)
    {
      if (errno != ENOENT)
        return kpg_error_set_errno (error, "Failed to query %s", path);
      *target = path;
      *existing = FALSE;
      return TRUE;
    }

  if (S_ISLNK (st->st_mode))
    {
      g_autofree char *resolved = realpath (path, nullptr);
      if (resolved == nullptr)
        return kpg_error_set_errno (error, "Failed to follow the symbolic link %s", path);
      if (stat (resolved, st) < 0)
        return kpg_error_set_errno (error, "Failed to query %s", resolved);
      *target = resolved;
    }
  else
    *target = path;

  if (!S_ISREG (st->st_mode))
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE,
                   "%s is not a regular file", target->c_str ());
      return FALSE;
    }
  *existing = TRUE;
  return TRUE;
}

/* Gives the temporary file @fd the owner and mode of the file it replaces. */
static gboolean
keep_owner_and_mode (int fd, const std::string &tmp_path, const struct stat *old, GError **error)
{
  struct stat now;
  if (fstat (fd, &now) < 0)
    return kpg_error_set_errno (error, "Failed to query %s", tmp_path.c_str ());

  if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) && sys->fchown (fd, old->st_uid, old->st_gid) < 0)
    return kpg_error_set_errno (error, "Failed to keep the owner of the store in %s", tmp_path.c_str ());
  if ((now.st_mode & 07777) != (old->st_mode & 07777) && sys->fchmod (fd, old->st_mode & 07777) < 0)
    return kpg_error_set_errno (error, "Failed to keep the mode of the store in %s", tmp_path.c_str ());
  return TRUE;
}

/* Makes the rename of an entry of @dir durable. */
static gboolean
sync_directory (const char *dir, GError **error)
{
  int fd = sys->open (dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0)
    return kpg_error_set_errno (error, "Failed to open directory %s", dir);

  if (sys->fsync (fd) < 0)
    {
      kpg_error_set_errno (error, "Failed to sync directory %s", dir);
      int errsv = errno;
      sys->close (fd);
      errno = errsv;
      return FALSE;
    }
  if (sys->close (fd) < 0)
    return kpg_error_set_errno (error, "Failed to close directory %s", dir);
  return TRUE;
}

/* Replaces the content of @store_path with @length bytes at @data: a
 * temporary file in the same directory, given the owner and mode of the file
 * it replaces, is written, synced and renamed over it, then the directory is
 * synced.  A symbolic link at @store_path is followed: the file it leads to
 * is replaced, in its own directory.  A reader sees the old or the new
 * content, never a mix, and after TRUE the new content survives a power cut.
 * On failure before the rename the old file is untouched and the temporary
 * file is removed. */
static gboolean
replace_contents_durably (const char *store_path, const guint8 *data, gsize length, GError **error)
{
  std::string target;
  gboolean existing = FALSE;
  struct stat old;
  if (!resolve_target (store_path, &target, &existing, &old, error))
    return FALSE;
  const char *path = target.c_str ();

  std::string tmp_path;
  int fd = open_temporary (path, &tmp_path);
  if (fd < 0)
    return kpg_error_set_errno (error, "Failed to create %s", tmp_path.empty () ? path : tmp_path.c_str ());

  gboolean written = FALSE;
  if (existing && !keep_owner_and_mode (fd, tmp_path, &old, error))
    ;
  else if (!write_all (fd, data, length))
    kpg_error_set_errno (error, "Failed to write %s", tmp_path.c_str ());
  else if (sys->fsync (fd) < 0)
    kpg_error_set_errno (error, "Failed to sync %s", tmp_path.c_str ());
  else
    written = TRUE;

  if (!written)
    {
      int errsv = errno;
      sys->close (fd);
      sys->unlink (tmp_path.c_str ());
      errno = errsv;
      return FALSE;
    }

  if (sys->close (fd) < 0)
    {
      kpg_error_set_errno (error, "Failed to close %s", tmp_path.c_str ());
      int errsv = errno;
      sys->unlink (tmp_path.c_str ());
      errno = errsv;
      return FALSE;
    }

  if (sys->rename (tmp_path.c_str (), path) < 0)
    {
      kpg_error_set_errno (error, "Failed to rename %s to %s", tmp_path.c_str (), path);
      int errsv = errno;
      sys->unlink (tmp_path.c_str ());
      errno = errsv;
      return FALSE;
    }

  g_autofree char *dir = g_path_get_dirname (path);
  return sync_directory (dir, error);
}

/* Backend operations ------------------------------------------------------ */

static GInputStream *
kpn_nvm_backend_file_do_read (KpnNvmBackend *backend, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), NULL);

  auto *self = KPN_NVM_BACKEND_FILE (backend);
  const char *path = peek_display_path (self->file);

  if (running_from_initrd ())
    {
      KPG_DEBUG ("Running from initramfs, skipping state file check");
      g_set_error_literal (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
                           "Running from initramfs, skipping state file check");
      return nullptr;
    }

  g_autoptr(GError) local_error = nullptr;
  GFileInputStream *stream = g_file_read (self->file, cancellable, &local_error);
  if (stream == nullptr)
    {
      if (g_error_matches (local_error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
        {
          KPG_DEBUG ("%s not present", path);
          g_set_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
                       "No file exists at path %s", path);
          return nullptr;
        }
      g_propagate_error (error, g_steal_pointer (&local_error));
      return nullptr;
    }
  return G_INPUT_STREAM (stream);
}

static gboolean
kpn_nvm_backend_file_do_flush (KpnNvmBackend *backend, gconstpointer data, gsize length,
                               GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);

  auto *self = KPN_NVM_BACKEND_FILE (backend);

  if (g_cancellable_set_error_if_cancelled (cancellable, error))
    return FALSE;

  const char *path = g_file_peek_path (self->file);
  if (path == nullptr)
    {
      g_autofree char *uri = g_file_get_uri (self->file);
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "%s is not a local file", uri);
      return FALSE;
    }

  return replace_contents_durably (path, static_cast<const guint8 *> (data), length, error);
}

static const char *
kpn_nvm_backend_file_get_kind (KpnNvmBackend *)
{
  return "file";
}

static char *
kpn_nvm_backend_file_dup_location (KpnNvmBackend *backend)
{
  GFile *file = KPN_NVM_BACKEND_FILE (backend)->file;
  return file != nullptr ? g_file_get_path (file) : nullptr;
}

static void
kpn_nvm_backend_file_backend_iface_init (KpnNvmBackendInterface *iface)
{
  iface->do_flush = kpn_nvm_backend_file_do_flush;
  iface->do_read = kpn_nvm_backend_file_do_read;
  iface->get_kind = kpn_nvm_backend_file_get_kind;
  iface->dup_location = kpn_nvm_backend_file_dup_location;
}

/* Initialisation ---------------------------------------------------------- */

/* "standard::type" and "access::can-write" of @dir, links followed, as
 * g_file_query_info() reports them.  A local directory is examined here the
 * way GIO examines local files: GIO would first ask for the default GVfs,
 * whose first use scans and loads the GIO modules. */
static gboolean
query_directory (GFile *dir, GFileType *type, gboolean *can_write, GError **error)
{
  const char *path = g_file_peek_path (dir);
  if (path == nullptr)
    {
      g_autoptr(GFileInfo) info = g_file_query_info (dir,
                                                     G_FILE_ATTRIBUTE_STANDARD_TYPE ","
                                                     G_FILE_ATTRIBUTE_ACCESS_CAN_WRITE,
                                                     G_FILE_QUERY_INFO_NONE, nullptr, error);
      if (info == nullptr)
        return FALSE;
      *type = g_file_info_get_file_type (info);
      *can_write = g_file_info_get_attribute_boolean (info, G_FILE_ATTRIBUTE_ACCESS_CAN_WRITE);
      return TRUE;
    }

  GStatBuf st, target;
  if (g_lstat (path, &st) != 0)
    {
      g_autofree char *display = g_filename_display_name (path);
      return kpg_error_set_errno (error, "Error when getting information for file “%s”", display);
    }
  /* A dangling link is reported as the link. */
  if (S_ISLNK (st.st_mode) && g_stat (path, &target) == 0)
    st = target;
  *type = S_ISDIR (st.st_mode)   ? G_FILE_TYPE_DIRECTORY
          : S_ISREG (st.st_mode) ? G_FILE_TYPE_REGULAR
          : S_ISLNK (st.st_mode) ? G_FILE_TYPE_SYMBOLIC_LINK
                                 : G_FILE_TYPE_SPECIAL;
  *can_write = g_access (path, W_OK) == 0;
  return TRUE;
}

static gboolean
kpn_nvm_backend_file_initable_init (GInitable *initable, GCancellable *, GError **error)
{
  auto *self = KPN_NVM_BACKEND_FILE (initable);

  if (running_from_initrd ())
    return TRUE;

  g_autoptr(GFile) parent = g_file_get_parent (self->file);
  if (parent == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE,
                   "%s has no parent directory", peek_display_path (self->file));
      return FALSE;
    }

  GFileType type;
  gboolean can_write;
  if (!query_directory (parent, &type, &can_write, error))
    return FALSE;

  if (type != G_FILE_TYPE_DIRECTORY)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_DIRECTORY,
                   "'%s' is not a directory (%s)", peek_display_path (parent), file_type_name (type));
      return FALSE;
    }

  if (!can_write)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                   "'%s' is not writable", peek_display_path (parent));
      return FALSE;
    }

  return TRUE;
}

static void
kpn_nvm_backend_file_initable_iface_init (GInitableIface *iface)
{
  iface->init = kpn_nvm_backend_file_initable_init;
}

/* GObject ----------------------------------------------------------------- */

static void
kpn_nvm_backend_file_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *)
{
  auto *self = KPN_NVM_BACKEND_FILE (object);

  switch (prop_id)
    {
    case PROP_FILE:
      KPG_ASSERT (self->file == NULL);
      self->file = G_FILE (g_value_dup_object (value));
      break;
    default:
      KPG_ASSERT_NOT_REACHED ();
    }
}

static void
kpn_nvm_backend_file_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *)
{
  auto *self = KPN_NVM_BACKEND_FILE (object);

  switch (prop_id)
    {
    case PROP_FILE:
      g_value_set_object (value, self->file);
      break;
    default:
      KPG_ASSERT_NOT_REACHED ();
    }
}

static void
kpn_nvm_backend_file_constructed (GObject *object)
{
  auto *self = KPN_NVM_BACKEND_FILE (object);

  G_OBJECT_CLASS (kpn_nvm_backend_file_parent_class)->constructed (object);
  KPG_ASSERT (G_IS_FILE (self->file));
}

static void
kpn_nvm_backend_file_dispose (GObject *object)
{
  auto *self = KPN_NVM_BACKEND_FILE (object);

  g_clear_object (&self->file);
  G_OBJECT_CLASS (kpn_nvm_backend_file_parent_class)->dispose (object);
}

static void
kpn_nvm_backend_file_class_init (KpnNvmBackendFileClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);

  object_class->set_property = kpn_nvm_backend_file_set_property;
  object_class->get_property = kpn_nvm_backend_file_get_property;
  object_class->constructed = kpn_nvm_backend_file_constructed;
  object_class->dispose = kpn_nvm_backend_file_dispose;

  g_object_class_install_property (object_class, PROP_FILE,
                                   g_param_spec_object ("file", "File",
                                                        "Backing file for non-volatile storage",
                                                        G_TYPE_FILE,
                                                        static_cast<GParamFlags> (G_PARAM_READWRITE |
                                                                                  G_PARAM_CONSTRUCT_ONLY |
                                                                                  G_PARAM_STATIC_STRINGS)));
}

static void
kpn_nvm_backend_file_init (KpnNvmBackendFile *)
{
}

KpnNvmBackend *
kpn_nvm_backend_file_new (GFile *file, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (G_IS_FILE (file), NULL);

  return KPN_NVM_BACKEND (g_initable_new (KPN_TYPE_NVM_BACKEND_FILE, cancellable, error,
                                          "file", file, NULL));
}
