/* Encryption at rest for byte-path backends (see nvm-crypto.h).
 *
 * Stored layout of an encrypted data area of S = storage_size bytes:
 *   0       16      Poly1305 authenticator
 *   16      S - 40  encrypted block: the image, 16 zero bytes, random filler
 *   S - 24  24      nonce, fresh for every write
 * which is libsodium's combined secretbox output for an (S - 40)-byte message
 * followed by its nonce.  The whole area is written every time.
 *
 * The key is created lazily, on the first encrypted write or when a plain
 * store is upgraded, and kept in the EFI variable "key" or, under
 * FAKE_EFI_KEYSTORE (the in-memory variable store), in the environment
 * variable "KIVPAYG_key".  Its presence
 * is the only sign that a store is encrypted.  Key material never reaches a
 * log line, and every buffer that held it is wiped before it is freed.
 */
#include "nvm-crypto.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sodium.h>

#include "efi.h"
#include "error.h"
#include "guard.h"
#include "log-text.h"
#include "nvm-image.h"
#include "payg.h"

static constexpr gsize KEY_SIZE = crypto_secretbox_KEYBYTES;
static constexpr gsize MAC_SIZE = crypto_secretbox_MACBYTES;
static constexpr gsize NONCE_SIZE = crypto_secretbox_NONCEBYTES;
static constexpr gsize KEY_HEX_LENGTH = 2 * KEY_SIZE;
/* Zero bytes between the image and the random filler. */
static constexpr gsize ZERO_GAP = 16;

static_assert (MAC_SIZE + NONCE_SIZE == KPN_NVM_CRYPTO_OVERHEAD);

struct _KpnCryptoMeta
{
  /* What the backend wrappers call; first, so that the object data is
   * also the layer they know. */
  KpnNvmBackendCrypto parent;
  std::array<guint8, KEY_SIZE> key;
  gboolean key_loaded;
  gboolean encrypt;
  gboolean keystore_in_env;
  /* A key is stored but could not be read: no new key may replace it, or
   * the data it seals would be lost. */
  gboolean key_unreadable;
  /* No key was found and the area holds no plain store: it may be sealed
   * under a key that went missing, and must not be sealed over. */
  gboolean area_unrecognised;
};

/* kpn_nvm_crypto_set_read_only (): no upgrade in place while set. */
static gboolean read_only = FALSE;

static gboolean crypto_is_active (const KpnNvmBackendCrypto *crypto);
static GInputStream *kpn_nvm_crypto_read (KpnNvmBackend *backend, KpnNvmBackendCrypto *crypto, GInputStream *stream,
                                          GCancellable *cancellable, GError **error);
static gboolean kpn_nvm_crypto_flush (KpnNvmBackend *backend, KpnNvmBackendCrypto *crypto, gconstpointer data,
                                      gsize length, GCancellable *cancellable, GError **error);

static constexpr KpnNvmBackendCryptoOps crypto_ops = {
  crypto_is_active,
  kpn_nvm_crypto_read,
  kpn_nvm_crypto_flush,
};

static KpnCryptoMeta *
meta_from (KpnNvmBackendCrypto *crypto)
{
  static_assert (offsetof (KpnCryptoMeta, parent) == 0);
  return reinterpret_cast<KpnCryptoMeta *> (crypto);
}

static void
crypto_meta_free (gpointer data)
{
  auto *meta = static_cast<KpnCryptoMeta *> (data);

  sodium_memzero (meta, sizeof *meta);
  delete meta;
}

static void
crypto_meta_forget_key (KpnCryptoMeta *meta)
{
  sodium_memzero (meta->key.data (), meta->key.size ());
  meta->key_loaded = FALSE;
}

/* A heap buffer that is wiped when freed, as a plain block or as the data of
 * a GBytes. */
class SecretBuffer
{
public:
  explicit SecretBuffer (gsize size) : data_ (static_cast<guint8 *> (g_malloc0 (size))), size_ (size) {}
  ~SecretBuffer ()
  {
    if (data_ != nullptr)
      wipe_and_free (data_, size_);
  }
  SecretBuffer (const SecretBuffer &) = delete;
  SecretBuffer &operator= (const SecretBuffer &) = delete;

  guint8 *data () { return data_; }
  gsize size () const { return size_; }

  /* Hands the buffer to a new GBytes that wipes it when released. */
  GBytes *
  steal_as_bytes ()
  {
    auto *owner = new Owned { data_, size_ };
    data_ = nullptr;
    return g_bytes_new_with_free_func (owner->data, owner->size, owned_free, owner);
  }

private:
  struct Owned
  {
    guint8 *data;
    gsize size;
  };

  static void
  wipe_and_free (guint8 *data, gsize size)
  {
    sodium_memzero (data, size);
    g_free (data);
  }

  static void
  owned_free (gpointer p)
  {
    auto *owner = static_cast<Owned *> (p);
    wipe_and_free (owner->data, owner->size);
    delete owner;
  }

  guint8 *data_;
  gsize size_;
};

static KpnCryptoMeta *
peek_meta (KpnNvmBackend *backend)
{
  return static_cast<KpnCryptoMeta *> (g_object_get_data (G_OBJECT (backend), KPN_NVM_BACKEND_CRYPTO_DATA_KEY));
}

static gsize
backend_storage_size (KpnNvmBackend *backend)
{
  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);

  KPG_ASSERT (iface->storage_size != NULL);
  return iface->storage_size (backend);
}

/* Key stores -------------------------------------------------------------- */

/* Parses the environment keystore's text into @key.  Only exactly 64
 * hexadecimal characters are a key. */
static gboolean
parse_key_text (const char *text, std::array<guint8, KEY_SIZE> &key)
{
  if (strlen (text) != KEY_HEX_LENGTH)
    return FALSE;

  gsize key_len = 0;
  const char *end = nullptr;
  if (sodium_hex2bin (key.data (), key.size (), text, KEY_HEX_LENGTH, nullptr, &key_len, &end) != 0
      || key_len != KEY_SIZE || end != text + KEY_HEX_LENGTH)
    {
      sodium_memzero (key.data (), key.size ());
      return FALSE;
    }
  return TRUE;
}

static gboolean
store_key_in_env (const KpnCryptoMeta *meta, GError **error)
{
  std::array<char, KEY_HEX_LENGTH + 1> text;

  /* Two lowercase hexadecimal digits per byte, in key order. */
  sodium_bin2hex (text.data (), text.size (), meta->key.data (), meta->key.size ());

  errno = 0;
  gboolean ok = g_setenv (KPN_NVM_CRYPTO_KEY_ENV, text.data (), TRUE);
  int errsv = errno != 0 ? errno : ENOMEM;
  sodium_memzero (text.data (), text.size ());

  if (!ok)
    return kpg_error_set_errno_value_l10n (error, errsv, "Failed to set %s in environment", KPN_NVM_CRYPTO_KEY_ENV);
  return TRUE;
}

static gboolean
store_key (const KpnCryptoMeta *meta, GError **error)
{
  if (meta->keystore_in_env)
    return store_key_in_env (meta, error);

  if (!kivpayg_efi_var_write (KPN_NVM_CRYPTO_KEY_VARIABLE, meta->key.data (), (int) meta->key.size (), error))
    {
      kpg_prefix_error_l10n (error, "Failed to set crypto key EFI variable: ");
      return FALSE;
    }
  return TRUE;
}

/* Removes the key from its store; errors are ignored. */
static void
remove_stored_key (const KpnCryptoMeta *meta)
{
  if (meta->keystore_in_env)
    g_unsetenv (KPN_NVM_CRYPTO_KEY_ENV);
  else
    kivpayg_efi_var_delete (KPN_NVM_CRYPTO_KEY_VARIABLE, NULL);
}

/* Makes sure @meta holds a key: when none is loaded, a new random one is
 * made and stored before it is used. */
static gboolean
create_key (KpnCryptoMeta *meta, GError **error)
{
  if (meta->key_loaded)
    return TRUE;

  crypto_secretbox_keygen (meta->key.data ());
  if (!store_key (meta, error))
    {
      /* A failed write can leave an empty variable behind, which would read
       * as a damaged key from then on.  Nothing was sealed with this key
       * yet, and whatever key was there before sealed nothing on this
       * medium, so take it away. */
      if (!meta->keystore_in_env && kivpayg_efi_var_exists (KPN_NVM_CRYPTO_KEY_VARIABLE))
        remove_stored_key (meta);
      crypto_meta_forget_key (meta);
      return FALSE;
    }

  meta->key_loaded = TRUE;
  return TRUE;
}

typedef enum
{
  KEY_LOOKUP_LOADED,
  /* No key is stored: the data store is unencrypted. */
  KEY_LOOKUP_NONE,
  KEY_LOOKUP_FAILED,
} KeyLookup;

/* Reads the stored key into @meta.  A key that is stored but cannot be used
 * fails: taking the store for unencrypted then would replace the key and
 * leave the stored data unreadable. */
static KeyLookup
load_key (KpnCryptoMeta *meta, GError **error)
{
  if (meta->keystore_in_env)
    {
      const char *text = g_getenv (KPN_NVM_CRYPTO_KEY_ENV);
      if (text == nullptr)
        return KEY_LOOKUP_NONE;

      if (!parse_key_text (text, meta->key))
        {
          kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                              "Failed to read crypto key: %s is not %u hexadecimal characters", KPN_NVM_CRYPTO_KEY_ENV,
                              (unsigned) KEY_HEX_LENGTH);
          return KEY_LOOKUP_FAILED;
        }
      meta->key_loaded = TRUE;
      return KEY_LOOKUP_LOADED;
    }

  g_autoptr(GError) local_error = nullptr;
  int size = -1;
  auto *data = static_cast<guint8 *> (kivpayg_efi_var_read (KPN_NVM_CRYPTO_KEY_VARIABLE, (int) KEY_SIZE,
                                                            &size, &local_error));
  if (data != nullptr)
    {
      memcpy (meta->key.data (), data, KEY_SIZE);
      sodium_memzero (data, KEY_SIZE);
      g_free (data);
      meta->key_loaded = TRUE;
      return KEY_LOOKUP_LOADED;
    }

  /* Only a key known not to exist makes the store an unencrypted one; any
   * other failure may hide the key. */
  if (g_error_matches (local_error, G_IO_ERROR, KIVPAYG_EFI_ERROR_NOT_FOUND))
    return KEY_LOOKUP_NONE;

  kpg_log_error_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, local_error, "Failed to read crypto key: %s");
  kpg_prefix_error_l10n (&local_error, "Failed to read crypto key: ");
  g_propagate_error (error, g_steal_pointer (&local_error));
  return KEY_LOOKUP_FAILED;
}

/* Whether the keystore holds exactly the key of @meta. */
static gboolean
stored_key_matches (const KpnCryptoMeta *meta)
{
  std::array<guint8, KEY_SIZE> stored;
  gboolean matches = FALSE;

  if (meta->keystore_in_env)
    {
      const char *text = g_getenv (KPN_NVM_CRYPTO_KEY_ENV);
      matches = text != nullptr && parse_key_text (text, stored)
                && sodium_memcmp (stored.data (), meta->key.data (), KEY_SIZE) == 0;
    }
  else
    {
      int size = -1;
      auto *data = static_cast<guint8 *> (kivpayg_efi_var_read (KPN_NVM_CRYPTO_KEY_VARIABLE, (int) KEY_SIZE,
                                                                &size, NULL));
      if (data != nullptr)
        {
          matches = sodium_memcmp (data, meta->key.data (), KEY_SIZE) == 0;
          sodium_memzero (data, KEY_SIZE);
          g_free (data);
        }
    }

  sodium_memzero (stored.data (), stored.size ());
  return matches;
}

/* Whether @area holds an unencrypted store: a sound store image.  Anything
 * else that does not open is not taken for one. */
static gboolean
is_plain_image (const guint8 *area, gsize size)
{
  return kpn_nvm_image_is_sound (area, size);
}

/* Stream helpers ---------------------------------------------------------- */

/* Reads exactly @buffer's size from @stream. */
static gboolean
read_data_area (GInputStream *stream, SecretBuffer &buffer, GCancellable *cancellable, GError **error)
{
  gsize bytes_read = 0;

  if (!g_input_stream_read_all (stream, buffer.data (), buffer.size (), &bytes_read, cancellable, NULL)
      || bytes_read != buffer.size ())
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Unable to extract data store");
      return FALSE;
    }
  return TRUE;
}

static GInputStream *
memory_stream_over (SecretBuffer &buffer)
{
  g_autoptr(GBytes) bytes = buffer.steal_as_bytes ();
  return g_memory_input_stream_new_from_bytes (bytes);
}

/* Public ------------------------------------------------------------------ */

void
kpn_nvm_backend_crypto_init (KpnNvmBackend *backend)
{
  KPG_RETURN_IF_FAIL (KPN_IS_NVM_BACKEND (backend));

  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  KPG_ASSERT (iface->storage_size);

  if (sodium_init () < 0)
    {
      kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Unable to initialize cryptography library");
      return;
    }

  auto *meta = new KpnCryptoMeta {};
  meta->parent.ops = &crypto_ops;
  /* The program decides once whether the platform's variables are kept in
   * memory (FAKE_EFI_KEYSTORE), and tells the variable library; the key
   * goes where the variables go. */
  if (kivpayg_efi_is_fake ())
    {
      meta->keystore_in_env = TRUE;
      meta->encrypt = TRUE;
    }
  else
    {
      /* Without EFI variables there is nowhere to keep a key: stay plain. */
      meta->encrypt = kivpayg_efi_var_supported ();
    }

  g_object_set_data_full (G_OBJECT (backend), KPN_NVM_BACKEND_CRYPTO_DATA_KEY, meta, crypto_meta_free);
}

gboolean
kpn_nvm_backend_crypto_restore_key (KpnNvmBackend *backend, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  KpnCryptoMeta *meta = peek_meta (backend);
  if (meta == nullptr || !meta->key_loaded)
    return TRUE;

  if (stored_key_matches (meta))
    return TRUE;

  KPG_DEBUG ("storing the data store key again");
  return store_key (meta, error);
}

void
kpn_nvm_crypto_set_read_only (gboolean value)
{
  read_only = value;
}

gboolean
kpn_nvm_backend_crypto_sealed_with_stored_key (KpnNvmBackend *backend)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);

  KpnCryptoMeta *meta = peek_meta (backend);
  return meta != nullptr && meta->encrypt && meta->key_loaded && !meta->keystore_in_env;
}

gboolean
kpn_crypto_meta_get_encrypt (const KpnCryptoMeta *meta)
{
  KPG_RETURN_VAL_IF_FAIL (meta != NULL, FALSE);

  return meta->encrypt;
}

static gboolean
crypto_is_active (const KpnNvmBackendCrypto *crypto)
{
  return kpn_crypto_meta_get_encrypt (meta_from (const_cast<KpnNvmBackendCrypto *> (crypto)));
}

/* Write path: encrypts @length bytes at @data into a buffer of the backend's
 * storage_size and passes that buffer to the backend's do_flush slot. */
static gboolean
kpn_nvm_crypto_flush (KpnNvmBackend *backend, KpnNvmBackendCrypto *crypto, gconstpointer data, gsize length,
                      GCancellable *cancellable, GError **error)
{
  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), FALSE);
  KPG_RETURN_VAL_IF_FAIL (crypto != NULL, FALSE);

  KpnCryptoMeta *meta = meta_from (crypto);
  KPG_RETURN_VAL_IF_FAIL (data != NULL || length == 0, FALSE);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, FALSE);

  KpnNvmBackendInterface *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  KPG_ASSERT (iface->do_flush != NULL);

  if (!meta->key_loaded && meta->key_unreadable)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                          "Unable to create encrypted data store: the stored crypto key cannot be read");
      return FALSE;
    }
  if (!meta->key_loaded && meta->area_unrecognised)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                          "Unable to create encrypted data store: the data area holds data that is "
                          "neither an unencrypted store nor readable without its crypto key");
      return FALSE;
    }

  if (!meta->key_loaded && !create_key (meta, error))
    {
      meta->encrypt = FALSE;
      kpg_prefix_error_l10n (error, "Unable to create encrypted data store: ");
      return FALSE;
    }

  const gsize storage_size = backend_storage_size (backend);
  KPG_ASSERT (length <= storage_size);
  const gsize outdatalen = length + crypto_secretbox_MACBYTES;
  KPG_ASSERT (outdatalen + crypto_secretbox_NONCEBYTES <= storage_size);

  /* Image, ZERO_GAP zero bytes, then random bytes to the end; the last
   * NONCE_SIZE of them are the nonce.  An image too long for the gap to fit
   * ends the message inside the zero bytes. */
  SecretBuffer area (storage_size);
  guint8 *buf = area.data ();
  if (length > 0)
    memcpy (buf, data, length);
  const gsize filler_start = length + ZERO_GAP;
  randombytes_buf (buf + filler_start, storage_size - filler_start);

  const gsize message_len = storage_size - KPN_NVM_CRYPTO_OVERHEAD;
  const guint8 *nonce = buf + storage_size - NONCE_SIZE;
  if (crypto_secretbox_easy (buf, buf, message_len, nonce, meta->key.data ()) != 0)
    {
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_FAILED, "Unable to encrypt data store");
      return FALSE;
    }

  return iface->do_flush (backend, buf, storage_size, cancellable, error);
}

/* Read path: @stream (transfer full) is what the backend's do_read slot
 * returned; it is released in every case.  Returns a new stream over the plain
 * data, or NULL with @error set. */
static GInputStream *
kpn_nvm_crypto_read (KpnNvmBackend *backend, KpnNvmBackendCrypto *crypto, GInputStream *stream,
                     GCancellable *cancellable, GError **error)
{
  /* Owned from here on, released on every path. */
  g_autoptr(GInputStream) owned_stream = stream;

  KPG_RETURN_VAL_IF_FAIL (KPN_IS_NVM_BACKEND (backend), NULL);
  KPG_RETURN_VAL_IF_FAIL (crypto != NULL, NULL);
  KPG_RETURN_VAL_IF_FAIL (G_IS_INPUT_STREAM (stream), NULL);
  KPG_RETURN_VAL_IF_FAIL (error == NULL || *error == NULL, NULL);

  KpnCryptoMeta *meta = meta_from (crypto);

  const gsize storage_size = backend_storage_size (backend);
  KPG_ASSERT (storage_size >= KPN_NVM_CRYPTO_OVERHEAD);

  KeyLookup lookup = meta->key_loaded ? KEY_LOOKUP_LOADED : load_key (meta, error);
  meta->key_unreadable = lookup == KEY_LOOKUP_FAILED;
  if (lookup == KEY_LOOKUP_FAILED)
    return nullptr;

  if (lookup == KEY_LOOKUP_NONE)
    KPG_DEBUG ("Data store is unencrypted.");

  SecretBuffer area (storage_size);
  if (!read_data_area (owned_stream, area, cancellable, error))
    return nullptr;

  if (lookup == KEY_LOOKUP_LOADED)
    {
      const guint8 *sealed = area.data ();
      const guint8 *nonce = sealed + storage_size - NONCE_SIZE;
      SecretBuffer plain (storage_size);
      if (crypto_secretbox_open_easy (plain.data (), sealed, storage_size - NONCE_SIZE, nonce, meta->key.data ()) == 0)
        return memory_stream_over (plain);

      /* A key stored by an upgrade or a first write that stopped before the
       * sealed area was written: the area still holds the plain store.  It
       * is read as such and sealed under this key by the next write. */
      if (is_plain_image (area.data (), storage_size - KPN_NVM_CRYPTO_OVERHEAD))
        {
          KPG_DEBUG ("Data store is unencrypted; the next write seals it");
          return memory_stream_over (area);
        }

      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Unable to decrypt data store");
      return nullptr;
    }

  /* No key anywhere.  What is not an unencrypted store may be one sealed
   * under a key that went missing: it is left as it is, never sealed over,
   * so that it can still be opened should the key turn up. */
  if (!is_plain_image (area.data (), storage_size - KPN_NVM_CRYPTO_OVERHEAD))
    {
      meta->area_unrecognised = TRUE;
      kpg_error_set_l10n (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                          "No crypto key found and the data area holds no unencrypted store; "
                          "refusing to replace it");
      return nullptr;
    }

  /* A caller that only looks gets the plain store, which stays as it is
   * until a writer reads it. */
  if (read_only)
    {
      KPG_DEBUG ("reading only: the unencrypted store is left as it is");
      return memory_stream_over (area);
    }

  /* A plain store, upgraded in place.  The read succeeds whatever happens
   * to the upgrade; it only decides whether later writes are encrypted. */
  KPG_DEBUG ("Encrypting existing storage");

  g_autoptr(GError) upgrade_error = nullptr;
  if (!create_key (meta, &upgrade_error))
    {
      kpg_log_error_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, upgrade_error,
                          "Unable to upgrade to encrypted data store: %s");
      meta->encrypt = FALSE;
    }
  else if (!kpn_nvm_backend_do_flush (backend, area.data (), storage_size - KPN_NVM_CRYPTO_OVERHEAD,
                                      cancellable, &upgrade_error))
    {
      kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Unable to write newly encrypted data");
      crypto_meta_forget_key (meta);
      remove_stored_key (meta);
      if (upgrade_error == nullptr)
        kpg_error_set_l10n (&upgrade_error, G_IO_ERROR, G_IO_ERROR_FAILED, "unknown error");
      kpg_log_error_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, upgrade_error,
                          "Unable to upgrade to encrypted data store: %s");
      meta->encrypt = FALSE;
    }

  return memory_stream_over (area);
}
