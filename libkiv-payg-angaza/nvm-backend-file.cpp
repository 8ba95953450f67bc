/* The file backend: the store image in one file, replaced atomically and
 * durably (kpg_file_replace ()), keeping the file's owner, mode and place
 * behind a symbolic link. */
#include "nvm-backend-file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixinputstream.h>
#include <glib/gstdio.h>

#include "error.h"
#include "file-replace.h"
#include "guard.h"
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

/* Fails unless what is at @path, links followed, is a regular file or
 * nothing.  A FIFO would block the open until a writer came, a device or a
 * directory is no store: each is refused without being opened.  What
 * cannot be looked at is left for the open to report. */
static gboolean
check_regular_or_missing (const char *path, GError **error)
{
  GStatBuf st;
  if (g_stat (path, &st) != 0 || S_ISREG (st.st_mode))
    return TRUE;
  return kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE, "The store path %s is not a regular file",
                             path);
}

/* Opens the store file at @path for reading: -1 with errno set, or with
 * @error set when something else than a regular file is there.  The look
 * before the open keeps a device from being opened at all; the open does
 * not block (on a FIFO put there since) and its descriptor is checked
 * again. */
static int
open_regular (const char *path, GError **error)
{
  if (!check_regular_or_missing (path, error))
    return -1;
  int fd = open (path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  if (fstat (fd, &st) != 0)
    {
      kpg_close_keep_errno (fd);
      return -1;
    }
  if (!S_ISREG (st.st_mode))
    {
      kpg_close_keep_errno (fd);
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE, "The store path %s is not a regular file",
                          path);
      return -1;
    }
  int flags = fcntl (fd, F_GETFL);
  if (flags < 0 || fcntl (fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    {
      kpg_close_keep_errno (fd);
      return -1;
    }
  return fd;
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

  if (g_file_peek_path (self->file) == nullptr)
    return G_INPUT_STREAM (g_file_read (self->file, cancellable, error));
  if (g_cancellable_set_error_if_cancelled (cancellable, error))
    return nullptr;

  g_autoptr(GError) local_error = nullptr;
  int fd = open_regular (path, &local_error);
  if (fd < 0)
    {
      if (local_error != nullptr)
        {
          g_propagate_error (error, g_steal_pointer (&local_error));
          return nullptr;
        }
      if (errno == ENOENT)
        {
          KPG_DEBUG ("%s not present", path);
          g_set_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
                       "No file exists at path %s", path);
          return nullptr;
        }
      g_autofree char *display = g_filename_display_name (path);
      kpg_error_set_errno_l10n (error, "Error opening file “%s”", display);
      return nullptr;
    }
  return g_unix_input_stream_new (fd, TRUE);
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
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "%s is not a local file", uri);
      return FALSE;
    }

  /* A new store is its owner's alone; a replaced one keeps its owner and
   * mode. */
  return kpg_file_replace (path, data, length, KPG_FILE_REPLACE_KEEP_OWNER_AND_MODE, 0600, nullptr, error);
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
      return kpg_error_set_errno_l10n (error, "Error when getting information for file “%s”", display);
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
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE, "%s has no parent directory",
                          peek_display_path (self->file));
      return FALSE;
    }

  GFileType type;
  gboolean can_write;
  if (!query_directory (parent, &type, &can_write, error))
    return FALSE;

  if (type != G_FILE_TYPE_DIRECTORY)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NOT_DIRECTORY, "'%s' is not a directory (%s)",
                          peek_display_path (parent), file_type_name (type));
      return FALSE;
    }

  /* Nothing there yet is a store to come; anything there must be one. */
  const char *path = g_file_peek_path (self->file);
  if (path != nullptr && !check_regular_or_missing (path, error))
    return FALSE;

  if (!can_write)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "'%s' is not writable",
                          peek_display_path (parent));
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
