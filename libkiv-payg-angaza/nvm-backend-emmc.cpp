/* The eMMC backend: the store image in a signed 512-byte area near the end
 * of the first boot partition found, never written over foreign data. */
#include "nvm-backend-emmc.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <sodium.h>

#include "error.h"
#include "guard.h"
#include "log-text.h"
#include "nvm-crypto.h"
#include "paths.h"
#include "payg.h"

struct _KpnNvmBackendEmmc
{
  GObject parent_instance;

  // Descriptor on the boot partition, or -1 when none is open. The instance owns it, whether it
  // was handed in or found by the glob search, and dispose closes it.
  int fd;
  // Directory searched for the boot partition glob. When it is left NULL at construction,
  // find_boot_partition fills it from kpg_path_get (KPG_PATH_KIND_DEV).
  char *device_dir;
  // Bytes that open the data area and mark it as this store's. constructed asserts it is set and
  // fits in the 512-byte area.
  GBytes *magic_signature;
};

enum
{
  PROP_0,
  PROP_FD,
  PROP_DEVICE_DIR,
  PROP_MAGIC_SIGNATURE,
};

static void kpn_nvm_backend_emmc_initable_iface_init (GInitableIface *iface);
static void kpn_nvm_backend_emmc_backend_iface_init (KpnNvmBackendInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE (KpnNvmBackendEmmc, kpn_nvm_backend_emmc, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (G_TYPE_INITABLE, kpn_nvm_backend_emmc_initable_iface_init)
                               G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM_BACKEND, kpn_nvm_backend_emmc_backend_iface_init))

using DataArea = std::array<guint8, KPN_NVM_BACKEND_EMMC_MAX_SIZE>;

/* Positions the descriptor on the first byte of the data area. */
static gboolean
seek_to_data_area (KpnNvmBackendEmmc *self, GError **error)
{
  // The offset is negative, so with SEEK_END the descriptor lands
  // KPN_NVM_BACKEND_EMMC_AREA_FROM_END bytes (12288) before the end of the partition, on the
  // area's first byte.
  constexpr long offset = -KPN_NVM_BACKEND_EMMC_AREA_FROM_END;

  if (lseek (self->fd, offset, SEEK_END) < 0)
    return kpg_error_set_errno_l10n (error, "Failed to seek to %li", offset);
  return TRUE;
}

/* Backend operations ------------------------------------------------------ */

static gsize
kpn_nvm_backend_emmc_storage_size (KpnNvmBackend *backend)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), 0);

  auto *self = KPN_NVM_BACKEND_EMMC (backend);
  // Room left for data after the signature. For example, an 8-byte signature leaves 512 - 8 = 504
  // bytes.
  return KPN_NVM_BACKEND_EMMC_MAX_SIZE - g_bytes_get_size (self->magic_signature);
}

static GInputStream *
kpn_nvm_backend_emmc_do_read (KpnNvmBackend *backend, GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), NULL);

  auto *self = KPN_NVM_BACKEND_EMMC (backend);
  KPG_ASSERT (self->fd >= 0);

  // Each read and flush seeks again because the previous call left the shared descriptor's
  // position where its own read or write ended.
  if (!seek_to_data_area (self, error))
    return nullptr;

  DataArea area {};
  gsize bytes_read = 0;
  // FALSE makes the stream borrow the descriptor, so dropping the stream leaves fd open for later
  // calls.
  g_autoptr(GInputStream) in = g_unix_input_stream_new (self->fd, FALSE);
  if (!g_input_stream_read_all (in, area.data (), area.size (), &bytes_read, cancellable, error))
    {
      kpg_prefix_error_l10n (error, "Failed to read data: ");
      return nullptr;
    }
  if (bytes_read != area.size ())
    {
      /* The area lies well before the end, so this only happens when the
       * device changed under us; do not mistake the missing tail for zeros. */
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, "Failed to read data: read %lu of %lu bytes",
                          (gulong) bytes_read, (gulong) area.size ());
      return nullptr;
    }

  gsize signature_len = 0;
  const auto *signature = static_cast<const guint8 *> (g_bytes_get_data (self->magic_signature, &signature_len));
  KPG_ASSERT (signature_len <= KPN_NVM_BACKEND_EMMC_MAX_SIZE);

  // A zero-length signature matches every area, so the whole 512 bytes are then returned as data.
  if (memcmp (area.data (), signature, signature_len) == 0)
    {
      // The bytes after the signature go into their own GBytes before the stack copy is wiped. The
      // returned stream keeps a reference to them.
      g_autoptr(GBytes) stored = g_bytes_new (area.data () + signature_len, area.size () - signature_len);
      sodium_memzero (area.data (), area.size ());
      return g_memory_input_stream_new_from_bytes (stored);
    }

  // Without the signature, the area counts as free only when all 512 bytes are zero. The offset of
  // the first other byte goes into the error message.
  auto non_zero = std::find_if (area.begin (), area.end (), [] (guint8 b) { return b != 0; });
  if (non_zero != area.end ())
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                          "Found non-zero data at byte %lu of data area; refusing to risk overwriting it",
                          (unsigned long) (non_zero - area.begin ()));
      return nullptr;
    }

  KPG_DEBUG ("not present");
  // A blank area is reported as NOT_PRESENT, which keeps it apart from the INVALID_DATA case above
  // of an area holding foreign bytes.
  kpg_error_set_l10n (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT,
                      "Signature not found in eMMC boot partition");
  return nullptr;
}

static gboolean
kpn_nvm_backend_emmc_do_flush (KpnNvmBackend *backend, gconstpointer data, gsize len,
                               GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);

  auto *self = KPN_NVM_BACKEND_EMMC (backend);

  // Unlike do_read, which asserts, this checks at run time and reports G_IO_ERROR_NOT_INITIALIZED.
  if (self->fd == -1)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED, "Device not open");
      return FALSE;
    }

  if (!seek_to_data_area (self, error))
    return FALSE;

  gsize magic_signature_len = 0;
  const void *signature = g_bytes_get_data (self->magic_signature, &magic_signature_len);
  // The first assert keeps the sum from wrapping around. The second keeps signature and data
  // inside the buffer: 8 + 504 = 512 passes, while 8 + 505 stops here.
  KPG_ASSERT (magic_signature_len <= G_MAXSIZE - len);
  const gsize full_length = magic_signature_len + len;
  KPG_ASSERT (full_length <= KPN_NVM_BACKEND_EMMC_MAX_SIZE);

  /* Signature and data only: the rest of the area keeps what it holds. */
  DataArea buffer {};
  if (magic_signature_len > 0)
    memcpy (buffer.data (), signature, magic_signature_len);
  if (len > 0)
    memcpy (buffer.data () + magic_signature_len, data, len);

  g_autoptr(GOutputStream) out = g_unix_output_stream_new (self->fd, FALSE);
  gsize written = 0;
  // Only full_length bytes are written, so the bytes of the area after the data keep their old
  // contents. A descriptor opened by the glob search has O_SYNC, so this write returns only once
  // the data has reached the device.
  gboolean ok = g_output_stream_write_all (out, buffer.data (), full_length, &written, cancellable, error);
  // The buffer is wiped whether or not the write succeeded, because it held a copy of the data
  // passed in.
  sodium_memzero (buffer.data (), buffer.size ());
  return ok;
}

static const char *
kpn_nvm_backend_emmc_get_kind (KpnNvmBackend *)
{
  return "emmc";
}

/* The partition the descriptor is open on. */
static char *
kpn_nvm_backend_emmc_dup_location (KpnNvmBackend *backend)
{
  auto *self = KPN_NVM_BACKEND_EMMC (backend);

  // The /proc/self/fd link names the device the descriptor refers to. The result is NULL when
  // there is no descriptor or the link cannot be read.
  if (self->fd < 0)
    return nullptr;
  g_autofree char *link = g_strdup_printf ("/proc/self/fd/%d", self->fd);
  return g_file_read_link (link, nullptr);
}

static void
kpn_nvm_backend_emmc_backend_iface_init (KpnNvmBackendInterface *iface)
{
  iface->do_flush = kpn_nvm_backend_emmc_do_flush;
  iface->do_read = kpn_nvm_backend_emmc_do_read;
  iface->storage_size = kpn_nvm_backend_emmc_storage_size;
  iface->get_kind = kpn_nvm_backend_emmc_get_kind;
  iface->dup_location = kpn_nvm_backend_emmc_dup_location;
}

/* Initialisation ---------------------------------------------------------- */

static gboolean
kpn_nvm_backend_emmc_find_boot_partition (GInitable *initable, GCancellable *, GError **error)
{
  auto *self = KPN_NVM_BACKEND_EMMC (initable);

  // device_dir is filled before the fd check, so the device-dir property also reads back as a path
  // when a descriptor was handed in.
  if (self->device_dir == nullptr)
    self->device_dir = g_strdup (kpg_path_get (KPG_PATH_KIND_DEV));

  // A descriptor handed in through the fd property is used as it is, and no search is made.
  if (self->fd != -1)
    return TRUE;

  g_autofree char *pattern = g_build_filename (self->device_dir, KPN_NVM_BACKEND_EMMC_DEVICE_GLOB, NULL);
  glob_t matches = {};
  int rc = glob (pattern, 0, nullptr, &matches);

  if (rc == 0)
    {
      KPG_DEBUG ("glob matched");
      for (size_t i = 0; i < matches.gl_pathc; i++)
        {
          const char *path = matches.gl_pathv[i];
          // O_SYNC makes each later write reach the device before it returns. A failed open, such
          // as EACCES, is logged and the next match is tried.
          int fd = open (path, O_RDWR | O_SYNC | O_CLOEXEC);
          if (fd >= 0)
            {
              self->fd = fd;
              globfree (&matches);
              return TRUE;
            }
          kpg_log_errno_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, errno, "Error opening device %s", path);
        }
    }
  else if (rc == GLOB_NOMATCH)
    {
      KPG_DEBUG ("no matches for glob");
    }
  else
    {
      g_warning ("%s: glob() failed with code %i", __func__, rc);
    }

  // Reached when nothing matched, when glob itself failed, or when every match failed to open.
  globfree (&matches);
  self->fd = -1;
  kpg_error_set_l10n (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_SUPPORTED,
                      "No devices matching /dev/%s found", KPN_NVM_BACKEND_EMMC_DEVICE_GLOB);
  return FALSE;
}

static void
kpn_nvm_backend_emmc_initable_iface_init (GInitableIface *iface)
{
  iface->init = kpn_nvm_backend_emmc_find_boot_partition;
}

/* GObject ----------------------------------------------------------------- */

static void
kpn_nvm_backend_emmc_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *)
{
  auto *self = KPN_NVM_BACKEND_EMMC (object);

  switch (prop_id)
    {
    case PROP_FD:
      // Construct-only properties are each set exactly once. The asserts catch a second set, given
      // that instance init put fd at -1.
      KPG_ASSERT (self->fd == -1);
      self->fd = g_value_get_int (value);
      break;
    case PROP_DEVICE_DIR:
      KPG_ASSERT (self->device_dir == NULL);
      self->device_dir = g_value_dup_string (value);
      break;
    case PROP_MAGIC_SIGNATURE:
      KPG_ASSERT (self->magic_signature == NULL);
      self->magic_signature = static_cast<GBytes *> (g_value_dup_boxed (value));
      break;
    default:
      KPG_ASSERT_NOT_REACHED ();
    }
}

static void
kpn_nvm_backend_emmc_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *)
{
  auto *self = KPN_NVM_BACKEND_EMMC (object);

  switch (prop_id)
    {
    case PROP_FD:
      g_value_set_int (value, self->fd);
      break;
    case PROP_DEVICE_DIR:
      g_value_set_string (value, self->device_dir);
      break;
    case PROP_MAGIC_SIGNATURE:
      g_value_set_boxed (value, self->magic_signature);
      break;
    default:
      KPG_ASSERT_NOT_REACHED ();
    }
}

static void
kpn_nvm_backend_emmc_constructed (GObject *object)
{
  auto *self = KPN_NVM_BACKEND_EMMC (object);

  G_OBJECT_CLASS (kpn_nvm_backend_emmc_parent_class)->constructed (object);
  // magic-signature has no default value, so an instance built without it stops here.
  KPG_ASSERT (self->magic_signature != NULL);
  KPG_ASSERT (g_bytes_get_size (self->magic_signature) <= KPN_NVM_BACKEND_EMMC_MAX_SIZE);
}

static void
kpn_nvm_backend_emmc_dispose (GObject *object)
{
  auto *self = KPN_NVM_BACKEND_EMMC (object);

  // The descriptor is closed whether it was handed in or found by the search, and the field is
  // reset so that a repeated dispose skips the close.
  if (self->fd != -1)
    {
      g_autoptr(GError) error = nullptr;
      if (!g_close (self->fd, &error))
        g_warning ("%s: failed to close file descriptor: %s", __func__, error->message);
      self->fd = -1;
    }
  g_clear_pointer (&self->device_dir, g_free);
  g_clear_pointer (&self->magic_signature, g_bytes_unref);

  G_OBJECT_CLASS (kpn_nvm_backend_emmc_parent_class)->dispose (object);
}

static void
kpn_nvm_backend_emmc_class_init (KpnNvmBackendEmmcClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  constexpr auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY |
                                                   G_PARAM_STATIC_STRINGS);

  object_class->set_property = kpn_nvm_backend_emmc_set_property;
  object_class->get_property = kpn_nvm_backend_emmc_get_property;
  object_class->constructed = kpn_nvm_backend_emmc_constructed;
  object_class->dispose = kpn_nvm_backend_emmc_dispose;

  g_object_class_install_property (object_class, PROP_FD,
                                   g_param_spec_int ("fd", "File Descriptor",
                                                     "File descriptor for MMC boot partition",
                                                     -1, G_MAXINT, -1, flags));
  g_object_class_install_property (object_class, PROP_DEVICE_DIR,
                                   g_param_spec_string ("device-dir", "Device directory",
                                                        "Directory to look in when deciding whether to wait for "
                                                        "UDisks to find more devices.",
                                                        kpg_path_get_default (KPG_PATH_KIND_DEV), flags));
  g_object_class_install_property (object_class, PROP_MAGIC_SIGNATURE,
                                   g_param_spec_boxed ("magic-signature", "Magic signature",
                                                       "Set of bytes written to a storage medium to identify "
                                                       "data as belonging to a certain provider.",
                                                       G_TYPE_BYTES, flags));
}

static void
kpn_nvm_backend_emmc_init (KpnNvmBackendEmmc *self)
{
  self->fd = -1;

  // Unless the engine runs in legacy mode, every instance gets the encryption of nvm-crypto.h.
  // This happens in instance init, which runs before any construct property is set.
  if (!payg_get_legacy_mode ())
    kpn_nvm_backend_crypto_init (KPN_NVM_BACKEND (self));
}

KpnNvmBackend *
kpn_nvm_backend_emmc_new (int fd, const char *device_dir, GBytes *magic_signature,
                          GCancellable *cancellable, GError **error)
{
  // -1 asks for the glob search, and any other negative value is refused.
  KPG_RETURN_VAL_IF_FAIL (fd >= -1, NULL);
  KPG_RETURN_VAL_IF_FAIL (magic_signature != NULL, NULL);
  KPG_RETURN_VAL_IF_FAIL (cancellable == NULL || G_IS_CANCELLABLE (cancellable), NULL);

  // g_initable_new runs find_boot_partition after construction, so a NULL result with @error set
  // means no partition could be opened.
  return KPN_NVM_BACKEND (g_initable_new (KPN_TYPE_NVM_BACKEND_EMMC, cancellable, error,
                                          "fd", fd,
                                          "device-dir", device_dir,
                                          "magic-signature", magic_signature,
                                          NULL));
}
