/* The encrypted data store inside the backend wrappers.
 *
 * Most tests run on the byte-path memory backend, whose data area
 * (storage_size bytes, chosen per test) lives in memory, so that the exact
 * bytes handed to the slot can be checked and damaged.  The stored
 * areas are opened independently with libsodium to check the layout.  One
 * test runs the eMMC backend on a regular file end to end.
 *
 * The EFI keystore runs on a temporary directory laid out like efivarfs; the
 * environment keystore on this process's environment. */
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sodium.h>

#include "efi-private.h"
#include "efi.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend-memory.h"
#include "nvm-crypto.h"
#include "paths-private.h"
#include "test-engine.h"

extern "C" bool
payg_get_legacy_mode (void)
{
  return false;
}

#define KEY_FULL_NAME "KIVPAYG_key-" KIVPAYG_EFI_VENDOR_GUID

static constexpr gsize IMAGE_SIZE = 272;
using Image = std::array<guint8, IMAGE_SIZE>;
using Key = std::array<guint8, crypto_secretbox_KEYBYTES>;

static Image
make_image (guint8 fill)
{
  Image image;
  for (gsize i = 0; i < image.size (); i++)
    image[i] = static_cast<guint8> (fill + 3 * i);
  return image;
}

/* A store image as the block store writes it: version 2, blocks 0 to 3 (test
 * records), a time stamp; @fill varies the content. */
static Image
make_store_image (guint8 fill)
{
  Image image {};
  image[3] = 2;
  image[7] = 0x0f;
  image[15] = fill;
  for (guint8 id = 0; id < 4; id++)
    {
      payg_nv_block_t block = test_block_new (id, static_cast<guint8> (fill + 8 * id));
      memcpy (&image[16 + 8 * id], block.bytes, 8);
    }
  return image;
}

/* An unencrypted data area of 496 bytes: @image, then bytes of @filler. */
static std::array<guint8, 496>
plain_area_of (const Image &image, guint8 filler)
{
  std::array<guint8, 496> area;
  memcpy (area.data (), image.data (), image.size ());
  for (gsize i = image.size (); i < area.size (); i++)
    area[i] = static_cast<guint8> (filler + i * 13);
  return area;
}

/* Backend ---------------------------------------------------------------- */

/* A new byte-path memory backend whose data area of @storage_size bytes holds
 * @stored (NULL: nothing), with encryption state attached as the eMMC backend
 * attaches it on creation. */
static KpnNvmBackendMemory *
raw_new (GBytes *stored, gsize storage_size = 496)
{
  KpnNvmBackendMemory *backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, storage_size);
  kpn_nvm_backend_memory_set_image (backend, stored);
  kpn_nvm_backend_crypto_init (KPN_NVM_BACKEND (backend));
  return backend;
}

static KpnCryptoMeta *
meta_of (gpointer backend)
{
  return static_cast<KpnCryptoMeta *> (g_object_get_data (G_OBJECT (backend), KPN_NVM_BACKEND_CRYPTO_DATA_KEY));
}

/* Platform ---------------------------------------------------------------- */

typedef enum
{
  KEYSTORE_EFI,
  KEYSTORE_ENV,
} Keystore;

static const char *
keystore_name (Keystore ks)
{
  return ks == KEYSTORE_EFI ? "EFI variable" : "environment";
}

/* A temporary efivars directory, removed with its content. */
struct Efivars
{
  char *path;

  Efivars () : path (g_dir_make_tmp ("kpn-crypto-XXXXXX", nullptr)) { g_assert_nonnull (path); }
  ~Efivars ()
  {
    kivpayg_efi_private_reset ();
    g_autofree char *cmd = g_strdup_printf ("rm -rf '%s'", path);
    g_assert_cmpint (system (cmd), ==, 0);
    g_free (path);
  }
  char *key_path () const { return g_build_filename (path, KEY_FULL_NAME, nullptr); }
};

/* Sets the platform up for @ks: the EFI library on @efivars, or the fake
 * keystore in the environment.  No key is stored. */
static void
use_keystore (Keystore ks, const Efivars &efivars)
{
  kivpayg_efi_private_reset ();
  g_unsetenv (KPN_NVM_CRYPTO_KEY_ENV);
  if (ks == KEYSTORE_ENV)
    {
      g_assert_true (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, NULL));
      return;
    }
  g_unsetenv (KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV);
  kpg_path_set_for_testing (KPG_PATH_KIND_EFIVARS, efivars.path);
  g_autoptr(GError) error = nullptr;
  g_assert_true (kivpayg_efi_init (0, &error));
  g_assert_no_error (error);
}

/* Reads the stored key; FALSE when there is none. */
static gboolean
get_stored_key (Keystore ks, const Efivars &efivars, Key &key)
{
  if (ks == KEYSTORE_ENV)
    {
      const char *text = g_getenv (KPN_NVM_CRYPTO_KEY_ENV);
      if (text == nullptr)
        return FALSE;
      g_assert_cmpuint (strlen (text), ==, 64);
      for (const char *p = text; *p != '\0'; p++)
        g_assert_true (g_ascii_isdigit (*p) || (*p >= 'a' && *p <= 'f'));
      for (gsize i = 0; i < key.size (); i++)
        key[i] = static_cast<guint8> (g_ascii_xdigit_value (text[2 * i]) << 4 | g_ascii_xdigit_value (text[2 * i + 1]));
      return TRUE;
    }

  g_autofree char *path = efivars.key_path ();
  char *contents = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path, &contents, &len, nullptr))
    return FALSE;
  g_autofree char *owned G_GNUC_UNUSED = contents;
  /* efivarfs format: attribute word 7, then the 32 key bytes. */
  const guint8 header[4] = { 7, 0, 0, 0 };
  g_assert_cmpmem (contents, 4, header, 4);
  g_assert_cmpuint (len, ==, 4 + key.size ());
  memcpy (key.data (), contents + 4, key.size ());

  GStatBuf st;
  g_assert_cmpint (g_stat (path, &st), ==, 0);
  g_assert_cmpint (st.st_mode & 07777, ==, 0600);
  return TRUE;
}

static void
put_env_key (const Key &key)
{
  char text[65];
  sodium_bin2hex (text, sizeof text, key.data (), key.size ());
  g_setenv (KPN_NVM_CRYPTO_KEY_ENV, text, TRUE);
}

/* Opens a stored area of @area_size bytes with @key on its own; NULL when it
 * does not authenticate. */
static GBytes *
open_area (const Key &key, GBytes *area)
{
  gsize size = 0;
  const auto *bytes = static_cast<const guint8 *> (g_bytes_get_data (area, &size));
  g_assert_cmpuint (size, >=, 40);
  g_autofree guint8 *plain = static_cast<guint8 *> (g_malloc (size - 40));
  if (crypto_secretbox_open_easy (plain, bytes, size - 24, bytes + size - 24, key.data ()) != 0)
    return nullptr;
  return g_bytes_new (plain, size - 40);
}

/* Everything the stream delivers. */
static GBytes *
drain (GInputStream *stream)
{
  g_autoptr(GOutputStream) out = g_memory_output_stream_new_resizable ();
  g_assert_cmpint (g_output_stream_splice (out, stream, G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET, nullptr, nullptr),
                   >=, 0);
  return g_memory_output_stream_steal_as_bytes (G_MEMORY_OUTPUT_STREAM (out));
}

static GBytes *
read_through (gpointer backend, GError **error)
{
  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (KPN_NVM_BACKEND (backend), nullptr, error);
  if (stream == nullptr)
    return nullptr;
  return drain (stream);
}

static void
assert_starts_with (GBytes *bytes, const void *want, gsize len)
{
  g_assert_cmpuint (g_bytes_get_size (bytes), >=, len);
  g_assert_cmpmem (g_bytes_get_data (bytes, nullptr), len, want, len);
}

static gboolean
all_zero (const guint8 *p, gsize len)
{
  for (gsize i = 0; i < len; i++)
    if (p[i] != 0)
      return FALSE;
  return TRUE;
}

/* Tests ------------------------------------------------------------------- */

/* An empty medium creates no key on reading; the first flush does.  Two
 * flushes of one image differ on the medium and open to the same image. */
static void
test_lazy_key_and_fresh_nonce (void)
{
  const Keystore keystores[] = { KEYSTORE_EFI, KEYSTORE_ENV };
  const Image image = make_image (0x10);

  for (Keystore ks : keystores)
    {
      g_test_message ("keystore: %s", keystore_name (ks));
      Efivars efivars;
      use_keystore (ks, efivars);
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (nullptr);
      g_assert_true (kpn_crypto_meta_get_encrypt (meta_of (backend)));

      g_autoptr(GError) error = nullptr;
      g_assert_null (read_through (backend, &error));
      g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
      g_clear_error (&error);
      Key key;
      g_assert_false (get_stored_key (ks, efivars, key));

      g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
      g_assert_no_error (error);
      g_assert_true (get_stored_key (ks, efivars, key));
      g_autoptr(GBytes) first = g_bytes_ref (kpn_nvm_backend_memory_get_image (backend));

      g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
      g_assert_no_error (error);
      g_autoptr(GBytes) second = g_bytes_ref (kpn_nvm_backend_memory_get_image (backend));
      g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_read;do_flush:496;do_flush:496;");

      /* The key was stored once and kept. */
      Key key_after;
      g_assert_true (get_stored_key (ks, efivars, key_after));
      g_assert_true (key == key_after);

      g_assert_false (g_bytes_equal (first, second));
      const auto *a = static_cast<const guint8 *> (g_bytes_get_data (first, nullptr));
      const auto *b = static_cast<const guint8 *> (g_bytes_get_data (second, nullptr));
      g_assert_true (memcmp (a + 496 - 24, b + 496 - 24, 24) != 0);

      for (GBytes *area : { first, second })
        {
          g_autoptr(GBytes) plain = open_area (key, area);
          g_assert_nonnull (plain);
          g_assert_cmpuint (g_bytes_get_size (plain), ==, 456);
          assert_starts_with (plain, image.data (), image.size ());
          const auto *p = static_cast<const guint8 *> (g_bytes_get_data (plain, nullptr));
          g_assert_true (all_zero (p + 272, 16));
          /* The filler is random, not left zero. */
          g_assert_false (all_zero (p + 288, 168));

          /* A fresh backend object, with nothing loaded, reads it back. */
          g_autoptr(KpnNvmBackendMemory) other = raw_new (area);
          g_autoptr(GBytes) got = read_through (other, &error);
          g_assert_no_error (error);
          g_assert_cmpuint (g_bytes_get_size (got), ==, 496);
          assert_starts_with (got, image.data (), image.size ());
          g_assert_cmpstr (kpn_nvm_backend_memory_get_log (other), ==, "do_read;");
        }
    }
}

/* The sealed area is always storage_size bytes, whatever room the image
 * leaves for zeros and filler. */
static void
test_layout_sizes (void)
{
  struct
  {
    gsize storage_size;
    gsize zeros; /* zero bytes after the image in the message */
  } const cases[] = {
    { 496, 16 },
    { 320, 8 },
    { 312, 0 },
  };
  const Image image = make_image (0x80);

  for (const auto &c : cases)
    {
      g_test_message ("storage size %" G_GSIZE_FORMAT, c.storage_size);
      Efivars efivars;
      use_keystore (KEYSTORE_ENV, efivars);
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (nullptr, c.storage_size);
      g_autoptr(GError) error = nullptr;
      g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
      g_assert_no_error (error);

      g_autofree char *want_log = g_strdup_printf ("do_flush:%" G_GSIZE_FORMAT ";", c.storage_size);
      g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, want_log);
      g_assert_cmpuint (g_bytes_get_size (kpn_nvm_backend_memory_get_image (backend)), ==, c.storage_size);

      Key key;
      g_assert_true (get_stored_key (KEYSTORE_ENV, efivars, key));
      g_autoptr(GBytes) plain = open_area (key, kpn_nvm_backend_memory_get_image (backend));
      g_assert_nonnull (plain);
      g_assert_cmpuint (g_bytes_get_size (plain), ==, c.storage_size - 40);
      assert_starts_with (plain, image.data (), image.size ());
      g_assert_true (all_zero (static_cast<const guint8 *> (g_bytes_get_data (plain, nullptr)) + 272, c.zeros));
    }
}

static void
test_image_too_large_is_fatal (void)
{
  if (g_test_subprocess ())
    {
      Efivars efivars;
      use_keystore (KEYSTORE_ENV, efivars);
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (nullptr, 311);
      const Image image = make_image (1);
      kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, nullptr);
      return;
    }
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_failed ();
  g_test_trap_assert_stderr ("*outdatalen + crypto_secretbox_NONCEBYTES <= storage_size*");
}

/* One flipped bit anywhere in the authenticator, the ciphertext or the nonce
 * makes the read fail, and nothing is written. */
static void
test_damaged_area (void)
{
  Efivars efivars;
  use_keystore (KEYSTORE_EFI, efivars);
  const Image image = make_image (0x42);
  g_autoptr(KpnNvmBackendMemory) backend = raw_new (nullptr);
  g_autoptr(GError) error = nullptr;
  g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
  g_assert_no_error (error);
  g_autoptr(GBytes) good = g_bytes_ref (kpn_nvm_backend_memory_get_image (backend));
  std::array<guint8, 496> area;
  memcpy (area.data (), g_bytes_get_data (good, nullptr), area.size ());

  /* Every byte of the area, one bit each. */
  for (gsize pos = 0; pos < area.size (); pos++)
    {
      auto damaged = area;
      damaged[pos] ^= static_cast<guint8> (1u << (pos % 8));
      g_autoptr(GBytes) stored = g_bytes_new (damaged.data (), damaged.size ());
      /* A fresh object each time, so that the key comes from its store. */
      g_autoptr(KpnNvmBackendMemory) reader = raw_new (stored);
      g_autoptr(GBytes) got = read_through (reader, &error);
      if (got != nullptr || !g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA)
          || g_strcmp0 (error->message, "Unable to decrypt data store") != 0)
        g_error ("byte %" G_GSIZE_FORMAT ": damage not detected (%s)", pos, error ? error->message : "no error");
      g_clear_error (&error);
      g_assert_cmpstr (kpn_nvm_backend_memory_get_log (reader), ==, "do_read;");
    }

  /* The undamaged area still opens, and the key is still there. */
  g_autoptr(KpnNvmBackendMemory) reader = raw_new (good);
  g_autoptr(GBytes) got = read_through (reader, &error);
  g_assert_no_error (error);
  assert_starts_with (got, image.data (), image.size ());
}

/* A plain store and no key: the read returns the plain data, the area is
 * rewritten sealed with a new key, and another backend object opens it. */
static void
test_upgrade (void)
{
  const Keystore keystores[] = { KEYSTORE_EFI, KEYSTORE_ENV };

  for (Keystore ks : keystores)
    {
      g_test_message ("keystore: %s", keystore_name (ks));
      Efivars efivars;
      use_keystore (ks, efivars);
      std::array<guint8, 496> plain_area = plain_area_of (make_store_image (0x10), 1);
      g_autoptr(GBytes) plain_bytes = g_bytes_new (plain_area.data (), plain_area.size ());
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (plain_bytes);

      /* Record every log line, to check what was said and that no key
       * material was among it. */
      g_autoptr(GString) log = g_string_new (nullptr);
      guint handler = g_log_set_handler (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_MASK,
                                         [] (const char *, GLogLevelFlags, const char *message, gpointer data) {
                                           g_string_append_printf (static_cast<GString *> (data), "%s\n", message);
                                         },
                                         log);
      g_autoptr(GError) error = nullptr;
      g_autoptr(GBytes) got = read_through (backend, &error);
      g_log_remove_handler (KIV_PAYG_ANGAZA_LOG_DOMAIN, handler);
      g_assert_no_error (error);

      g_assert_true (g_bytes_equal (got, plain_bytes));
      g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_read;do_flush:496;");
      g_assert_nonnull (strstr (log->str, "kpn_nvm_crypto_read: Data store is unencrypted.\n"));
      g_assert_nonnull (strstr (log->str, "kpn_nvm_crypto_read: Encrypting existing storage\n"));

      Key key;
      g_assert_true (get_stored_key (ks, efivars, key));
      char hex[65];
      sodium_bin2hex (hex, sizeof hex, key.data (), key.size ());
      g_assert_null (strstr (log->str, hex));
      char half[17];
      memcpy (half, hex, 16);
      half[16] = '\0';
      g_assert_null (strstr (log->str, half));

      g_assert_false (g_bytes_equal (kpn_nvm_backend_memory_get_image (backend), plain_bytes));
      g_autoptr(GBytes) opened = open_area (key, kpn_nvm_backend_memory_get_image (backend));
      g_assert_nonnull (opened);
      g_assert_cmpmem (g_bytes_get_data (opened, nullptr), g_bytes_get_size (opened), plain_area.data (), 456);

      /* Later writes are sealed. */
      const Image image = make_image (7);
      g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
      g_assert_no_error (error);
      g_autoptr(KpnNvmBackendMemory) other = raw_new (kpn_nvm_backend_memory_get_image (backend));
      g_autoptr(GBytes) again = read_through (other, &error);
      g_assert_no_error (error);
      assert_starts_with (again, image.data (), image.size ());
    }
}

/* Reading only: a plain store and no key are read as they are and left so;
 * once reading only ends, the next read upgrades the store as usual. */
static void
test_read_only_leaves_plain (void)
{
  const Keystore keystores[] = { KEYSTORE_EFI, KEYSTORE_ENV };

  for (Keystore ks : keystores)
    {
      g_test_message ("keystore: %s", keystore_name (ks));
      Efivars efivars;
      use_keystore (ks, efivars);
      std::array<guint8, 496> plain_area = plain_area_of (make_store_image (0x10), 1);
      g_autoptr(GBytes) plain_bytes = g_bytes_new (plain_area.data (), plain_area.size ());
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (plain_bytes);
      g_autoptr(GError) error = nullptr;
      Key key;

      kpn_nvm_crypto_set_read_only (TRUE);
      g_autoptr(GBytes) got = read_through (backend, &error);
      kpn_nvm_crypto_set_read_only (FALSE);
      g_assert_no_error (error);
      g_assert_true (g_bytes_equal (got, plain_bytes));
      g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_read;");
      g_assert_true (g_bytes_equal (kpn_nvm_backend_memory_get_image (backend), plain_bytes));
      g_assert_false (get_stored_key (ks, efivars, key));

      g_autoptr(KpnNvmBackendMemory) writer = raw_new (plain_bytes);
      g_autoptr(GBytes) again = read_through (writer, &error);
      g_assert_no_error (error);
      g_assert_true (g_bytes_equal (again, plain_bytes));
      g_assert_cmpstr (kpn_nvm_backend_memory_get_log (writer), ==, "do_read;do_flush:496;");
      g_assert_true (get_stored_key (ks, efivars, key));
    }
}

/* A key stored, and an area that still holds the plain store: an upgrade or
 * a first write stopped between storing the key and writing the sealed area.
 * The read returns the plain store and writes nothing; the next write seals
 * it under that key.  Anything else that does not open stays refused. */
static void
test_key_with_plain_area (void)
{
  const Keystore keystores[] = { KEYSTORE_EFI, KEYSTORE_ENV };

  for (Keystore ks : keystores)
    {
      g_test_message ("keystore: %s", keystore_name (ks));
      Efivars efivars;
      use_keystore (ks, efivars);
      Key key;
      crypto_secretbox_keygen (key.data ());
      if (ks == KEYSTORE_ENV)
        put_env_key (key);
      else
        {
          std::array<guint8, 4 + 32> value {};
          value[0] = 7;
          memcpy (value.data () + 4, key.data (), key.size ());
          g_autofree char *path = efivars.key_path ();
          g_assert_true (
              g_file_set_contents (path, reinterpret_cast<const char *> (value.data ()), value.size (), nullptr));
          g_assert_cmpint (g_chmod (path, 0600), ==, 0);
        }

      std::array<guint8, 496> plain_area = plain_area_of (make_store_image (0x20), 1);
      g_autoptr(GBytes) plain_bytes = g_bytes_new (plain_area.data (), plain_area.size ());
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (plain_bytes);
      g_autoptr(GError) error = nullptr;
      g_autoptr(GBytes) got = read_through (backend, &error);
      g_assert_no_error (error);
      g_assert_true (g_bytes_equal (got, plain_bytes));
      g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_read;");

      const Image image = make_store_image (0x21);
      g_assert_true (
          kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
      g_assert_no_error (error);
      Key stored;
      g_assert_true (get_stored_key (ks, efivars, stored));
      g_assert_true (stored == key);
      g_autoptr(GBytes) opened = open_area (key, kpn_nvm_backend_memory_get_image (backend));
      g_assert_nonnull (opened);
      assert_starts_with (opened, image.data (), image.size ());

      /* Not a store image (a bad version): no plain store to read. */
      plain_area[3] = 3;
      g_autoptr(GBytes) foreign = g_bytes_new (plain_area.data (), plain_area.size ());
      g_autoptr(KpnNvmBackendMemory) other = raw_new (foreign);
      g_assert_null (read_through (other, &error));
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA);
      g_assert_cmpstr (error->message, ==, "Unable to decrypt data store");
    }
}

/* The upgrade cannot write: the plain data is still returned, the new key is
 * taken away again and later writes are plain. */
static void
test_upgrade_write_fails (void)
{
  const Keystore keystores[] = { KEYSTORE_EFI, KEYSTORE_ENV };

  for (Keystore ks : keystores)
    {
      g_test_message ("keystore: %s", keystore_name (ks));
      Efivars efivars;
      use_keystore (ks, efivars);
      std::array<guint8, 496> plain_area = plain_area_of (make_store_image (0x3c), 0x3c);
      g_autoptr(GBytes) plain_bytes = g_bytes_new (plain_area.data (), plain_area.size ());
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (plain_bytes);
      kpn_nvm_backend_memory_set_failures (backend, KPN_NVM_BACKEND_MEMORY_FAIL_FLUSH);

      g_autoptr(GError) error = nullptr;
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Unable to write newly encrypted data");
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING,
                             "Unable to upgrade to encrypted data store: Injected failure");
      g_autoptr(GBytes) got = read_through (backend, &error);
      g_test_assert_expected_messages ();
      g_assert_no_error (error);
      g_assert_true (g_bytes_equal (got, plain_bytes));

      Key key;
      g_assert_false (get_stored_key (ks, efivars, key));
      g_assert_false (kpn_crypto_meta_get_encrypt (meta_of (backend)));

      kpn_nvm_backend_memory_set_failures (backend, KPN_NVM_BACKEND_MEMORY_FAIL_NONE);
      const Image image = make_image (9);
      g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
      g_assert_no_error (error);
      g_assert_cmpmem (g_bytes_get_data (kpn_nvm_backend_memory_get_image (backend), nullptr), g_bytes_get_size (kpn_nvm_backend_memory_get_image (backend)),
                       image.data (), image.size ());
      g_assert_false (get_stored_key (ks, efivars, key));
    }
}

/* The key cannot be stored, on upgrade or at the first write: nothing is
 * written sealed, no broken key variable is left, later writes are plain. */
static void
test_key_cannot_be_stored (void)
{
  const gboolean upgrade_cases[] = { TRUE, FALSE };
  const Image image = make_image (0x55);

  for (gboolean upgrade : upgrade_cases)
    {
      g_test_message ("%s", upgrade ? "upgrade" : "first write");
      Efivars efivars;
      use_keystore (KEYSTORE_EFI, efivars);
      std::array<guint8, 496> plain_area = plain_area_of (make_store_image (0x11), 0x11);
      g_autoptr(GBytes) plain_bytes = g_bytes_new (plain_area.data (), plain_area.size ());
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (upgrade ? plain_bytes : nullptr);
      const char *expected = "Failed to set crypto key EFI variable: Failed to write to " KEY_FULL_NAME
                             ": Input/output error";
      kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_WRITE, 1, EIO);

      g_autoptr(GError) error = nullptr;
      if (upgrade)
        {
          g_autofree char *warning = g_strdup_printf ("Unable to upgrade to encrypted data store: %s", expected);
          g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, warning);
          g_autoptr(GBytes) got = read_through (backend, &error);
          g_test_assert_expected_messages ();
          g_assert_no_error (error);
          g_assert_true (g_bytes_equal (got, plain_bytes));
          g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_read;");
        }
      else
        {
          g_assert_false (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (),
                                                    nullptr, &error));
          g_assert_error (error, G_IO_ERROR, g_io_error_from_errno (EIO));
          g_autofree char *want = g_strdup_printf ("Unable to create encrypted data store: %s", expected);
          g_assert_cmpstr (error->message, ==, want);
          g_clear_error (&error);
          g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "");
        }

      g_autofree char *key_path = efivars.key_path ();
      g_assert_false (g_file_test (key_path, G_FILE_TEST_EXISTS));
      g_assert_false (kpn_crypto_meta_get_encrypt (meta_of (backend)));

      g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
      g_assert_no_error (error);
      g_assert_cmpmem (g_bytes_get_data (kpn_nvm_backend_memory_get_image (backend), nullptr), g_bytes_get_size (kpn_nvm_backend_memory_get_image (backend)),
                       image.data (), image.size ());
    }
}

/* Without EFI variables and without the fake keystore, data passes through
 * in plain: the slot's own stream, the caller's own bytes. */
static void
test_plain_without_keystore (void)
{
  kivpayg_efi_private_reset ();
  g_unsetenv (KPN_NVM_CRYPTO_FAKE_KEYSTORE_ENV);
  g_unsetenv (KPN_NVM_CRYPTO_KEY_ENV);

  g_autoptr(KpnNvmBackendMemory) backend = raw_new (nullptr);
  g_assert_nonnull (meta_of (backend));
  g_assert_false (kpn_crypto_meta_get_encrypt (meta_of (backend)));

  const Image image = make_image (0x21);
  g_autoptr(GError) error = nullptr;
  g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
  g_assert_no_error (error);
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_flush:272;");
  g_assert_cmpmem (g_bytes_get_data (kpn_nvm_backend_memory_get_image (backend), nullptr), g_bytes_get_size (kpn_nvm_backend_memory_get_image (backend)),
                   image.data (), image.size ());

  g_autoptr(GBytes) got = read_through (backend, &error);
  g_assert_no_error (error);
  g_assert_true (g_bytes_equal (got, kpn_nvm_backend_memory_get_image (backend)));
  g_assert_null (g_getenv (KPN_NVM_CRYPTO_KEY_ENV));
}

/* A key that is stored but unusable fails the read; no new key replaces it,
 * not even through a later write. */
static void
test_unusable_key (void)
{
  struct
  {
    const char *what;
    Keystore ks;
    const char *env_text;      /* environment keystore */
    gsize efi_value_size;      /* EFI keystore: bytes of the variable's value */
    guint fault_mask;          /* EFI keystore: system call failing on read */
    const char *message;
  } const cases[] = {
    { "env: empty", KEYSTORE_ENV, "", 0, 0, NULL },
    { "env: 63 characters", KEYSTORE_ENV,
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1", 0, 0, NULL },
    { "env: 65 characters", KEYSTORE_ENV,
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0", 0, 0, NULL },
    { "env: not hexadecimal", KEYSTORE_ENV,
      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1g", 0, 0, NULL },
    { "env: blank inside", KEYSTORE_ENV,
      "000102030405060708090a0b0c0d0e0f1011121314151617 8191a1b1c1d1e1f", 0, 0, NULL },
    { "efi: 16-byte value", KEYSTORE_EFI, NULL, 16, 0,
      "Failed to read crypto key: Variable data was 16 bytes; expected 32 bytes" },
    { "efi: no value", KEYSTORE_EFI, NULL, 0, 0,
      "Failed to read crypto key: " KEY_FULL_NAME " has length 4" },
    { "efi: read error", KEYSTORE_EFI, NULL, 32, KIVPAYG_EFI_SYSCALL_READ,
      "Failed to read crypto key: Failed to read attributes from " KEY_FULL_NAME ": Input/output error" },
  };

  for (const auto &c : cases)
    {
      g_test_message ("case: %s", c.what);
      Efivars efivars;
      use_keystore (c.ks, efivars);
      g_autofree char *key_path = efivars.key_path ();
      g_autoptr(GBytes) key_file = nullptr;
      if (c.ks == KEYSTORE_ENV)
        {
          g_setenv (KPN_NVM_CRYPTO_KEY_ENV, c.env_text, TRUE);
        }
      else
        {
          std::array<guint8, 4 + 32> value {};
          value[0] = 7;
          for (gsize i = 0; i < 32; i++)
            value[4 + i] = static_cast<guint8> (0xc0 + i);
          g_assert_true (g_file_set_contents (key_path, reinterpret_cast<const char *> (value.data ()),
                                              (gssize) (4 + c.efi_value_size), nullptr));
          key_file = g_bytes_new (value.data (), 4 + c.efi_value_size);
        }

      std::array<guint8, 496> sealed;
      sealed.fill (0x77);
      g_autoptr(GBytes) stored = g_bytes_new (sealed.data (), sealed.size ());
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (stored);
      g_autoptr(GError) error = nullptr;

      if (c.fault_mask != 0)
        kivpayg_efi_private_inject_fault (c.fault_mask, 1, EIO);
      /* The warning and the error carry the same text. */
      if (c.ks == KEYSTORE_EFI)
        g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, c.message);
      g_autoptr(GBytes) got = read_through (backend, &error);
      g_test_assert_expected_messages ();
      g_assert_null (got);
      g_assert_nonnull (error);
      g_assert_true (error->domain == G_IO_ERROR);
      if (c.message != nullptr)
        g_assert_cmpstr (error->message, ==, c.message);
      else
        g_assert_cmpstr (error->message, ==,
                         "Failed to read crypto key: KIVPAYG_key is not 64 hexadecimal characters");
      g_clear_error (&error);

      /* A write through the same backend must not replace the key. */
      const Image image = make_image (3);
      g_assert_false (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr,
                                                &error));
      g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA);
      g_clear_error (&error);

      g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_read;");
      g_assert_true (g_bytes_equal (kpn_nvm_backend_memory_get_image (backend), stored));
      if (c.ks == KEYSTORE_ENV)
        {
          g_assert_cmpstr (g_getenv (KPN_NVM_CRYPTO_KEY_ENV), ==, c.env_text);
        }
      else
        {
          char *contents = nullptr;
          gsize len = 0;
          g_assert_true (g_file_get_contents (key_path, &contents, &len, nullptr));
          g_autoptr(GBytes) now = g_bytes_new_take (contents, len);
          g_assert_true (g_bytes_equal (now, key_file));
        }
      g_assert_true (kpn_crypto_meta_get_encrypt (meta_of (backend)));
    }
}

/* No key, and an area that is no unencrypted store: sealed under a key that
 * went missing, or damaged.  The read fails, the area is left as it is, no
 * key is made, and no write seals over it: should the key turn up, the
 * store opens again. */
static void
test_no_key_foreign_area (void)
{
  Key lost_key;
  crypto_secretbox_keygen (lost_key.data ());
  const Image store = make_store_image (0x42);

  /* An area sealed with @lost_key. */
  std::array<guint8, 496> sealed = plain_area_of (store, 0);
  randombytes_buf (sealed.data () + 472, 24);
  std::array<guint8, 496> box;
  g_assert_cmpint (crypto_secretbox_easy (box.data (), sealed.data (), 456, sealed.data () + 472, lost_key.data ()),
                   ==, 0);
  memcpy (box.data () + 472, sealed.data () + 472, 24);

  Image bad_block = store;
  bad_block[16 + 8 * 2 + 7] ^= 0x01;
  Image wrong_id = store;
  payg_nv_block_t other = test_block_new (9, 0x42);
  memcpy (&wrong_id[16 + 8 * 1], other.bytes, 8);
  Image version3 = store;
  version3[3] = 3;

  const struct
  {
    const char *what;
    std::array<guint8, 496> area;
  } cases[] = {
    { "sealed under a lost key", box },
    { "version 3", plain_area_of (version3, 5) },
    { "a block with a bad check byte", plain_area_of (bad_block, 5) },
    { "a slot holding another block", plain_area_of (wrong_id, 5) },
  };

  for (Keystore ks : { KEYSTORE_EFI, KEYSTORE_ENV })
    for (const auto &c : cases)
      {
        g_test_message ("keystore: %s, area: %s", keystore_name (ks), c.what);
        Efivars efivars;
        use_keystore (ks, efivars);
        g_autoptr(GBytes) stored = g_bytes_new (c.area.data (), c.area.size ());
        g_autoptr(KpnNvmBackendMemory) backend = raw_new (stored);
        g_autoptr(GError) error = nullptr;

        g_autoptr(GBytes) got = read_through (backend, &error);
        g_assert_null (got);
        g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA);
        g_assert_cmpstr (error->message, ==,
                         "No crypto key found and the data area holds no unencrypted store; refusing to replace it");
        g_clear_error (&error);

        const Image image = make_store_image (0x50);
        g_assert_false (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr,
                                                  &error));
        g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA);

        g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_read;");
        g_assert_true (g_bytes_equal (kpn_nvm_backend_memory_get_image (backend), stored));
        Key key;
        g_assert_false (get_stored_key (ks, efivars, key));
      }

  /* The key turns up: the store opens. */
  Efivars efivars;
  use_keystore (KEYSTORE_ENV, efivars);
  put_env_key (lost_key);
  g_autoptr(GBytes) stored = g_bytes_new (box.data (), box.size ());
  g_autoptr(KpnNvmBackendMemory) backend = raw_new (stored);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) got = read_through (backend, &error);
  g_assert_no_error (error);
  assert_starts_with (got, store.data (), store.size ());
}

/* Only a key variable known not to exist counts as absent: when reading it
 * fails and so does asking whether it exists, the read fails and the key
 * and the area stay. */
static ssize_t
failing_read (int, void *, size_t)
{
  errno = EIO;
  return -1;
}

static int
failing_faccessat (int, const char *, int, int)
{
  errno = EIO;
  return -1;
}

static void
test_key_lookup_fails (void)
{
  Efivars efivars;
  use_keystore (KEYSTORE_EFI, efivars);
  g_autofree char *key_path = efivars.key_path ();
  std::array<guint8, 4 + 32> value {};
  value[0] = 7;
  for (gsize i = 0; i < 32; i++)
    value[4 + i] = static_cast<guint8> (0x90 + i);
  g_assert_true (g_file_set_contents (key_path, reinterpret_cast<const char *> (value.data ()), value.size (),
                                      nullptr));
  std::array<guint8, 496> sealed;
  sealed.fill (0x77);
  g_autoptr(GBytes) stored = g_bytes_new (sealed.data (), sealed.size ());
  g_autoptr(KpnNvmBackendMemory) backend = raw_new (stored);

  KivpaygEfiSyscalls failing = *kivpayg_efi_private_get_real_syscalls ();
  failing.read = failing_read;
  failing.faccessat = failing_faccessat;
  kivpayg_efi_private_set_syscalls (&failing);

  g_autoptr(GError) error = nullptr;
  const char *message = "Failed to read crypto key: Failed to read attributes from " KEY_FULL_NAME
                        ": Input/output error";
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, message);
  g_autoptr(GBytes) got = read_through (backend, &error);
  g_test_assert_expected_messages ();
  kivpayg_efi_private_set_syscalls (nullptr);
  g_assert_null (got);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, message);

  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_read;");
  g_assert_true (g_bytes_equal (kpn_nvm_backend_memory_get_image (backend), stored));
  char *contents = nullptr;
  gsize len = 0;
  g_assert_true (g_file_get_contents (key_path, &contents, &len, nullptr));
  g_autofree char *owned G_GNUC_UNUSED = contents;
  g_assert_cmpmem (contents, len, value.data (), value.size ());
}

/* A key given in upper case still opens the store: only the length and the
 * digits matter. */
static void
test_env_key_upper_case (void)
{
  Efivars efivars;
  use_keystore (KEYSTORE_ENV, efivars);
  const Image image = make_image (0x66);
  g_autoptr(KpnNvmBackendMemory) writer = raw_new (nullptr);
  g_autoptr(GError) error = nullptr;
  g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (writer), image.data (), image.size (), nullptr, &error));
  g_assert_no_error (error);

  g_autofree char *upper = g_ascii_strup (g_getenv (KPN_NVM_CRYPTO_KEY_ENV), -1);
  g_setenv (KPN_NVM_CRYPTO_KEY_ENV, upper, TRUE);
  g_autoptr(KpnNvmBackendMemory) reader = raw_new (kpn_nvm_backend_memory_get_image (writer));
  g_autoptr(GBytes) got = read_through (reader, &error);
  g_assert_no_error (error);
  assert_starts_with (got, image.data (), image.size ());
}

/* The provisioning run clears the platform's variables after the backend was
 * bound; the key must go back before the final flush. */
static void
test_restore_key (void)
{
  const Keystore keystores[] = { KEYSTORE_EFI, KEYSTORE_ENV };
  const Image image = make_image (0x99);

  for (Keystore ks : keystores)
    {
      g_test_message ("keystore: %s", keystore_name (ks));
      Efivars efivars;
      use_keystore (ks, efivars);
      g_autoptr(GError) error = nullptr;
      Key key;

      /* Nothing loaded yet: nothing to restore, nothing created. */
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (nullptr);
      g_assert_true (kpn_nvm_backend_crypto_restore_key (KPN_NVM_BACKEND (backend), &error));
      g_assert_no_error (error);
      g_assert_false (get_stored_key (ks, efivars, key));

      g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
      g_assert_no_error (error);
      g_assert_true (get_stored_key (ks, efivars, key));

      /* Present and equal: left alone. */
      guint writes = kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_WRITE);
      g_assert_true (kpn_nvm_backend_crypto_restore_key (KPN_NVM_BACKEND (backend), &error));
      g_assert_no_error (error);
      g_assert_cmpuint (kivpayg_efi_private_get_syscall_count (KIVPAYG_EFI_SYSCALL_WRITE), ==, writes);

      /* Removed, then replaced by another key: both times the loaded key
       * goes back. */
      for (int round = 0; round < 2; round++)
        {
          if (round == 0 && ks == KEYSTORE_EFI)
            g_assert_true (kivpayg_efi_var_delete (KPN_NVM_CRYPTO_KEY_VARIABLE, nullptr));
          else if (round == 0)
            g_unsetenv (KPN_NVM_CRYPTO_KEY_ENV);
          else
            {
              Key other;
              other.fill (0x01);
              if (ks == KEYSTORE_EFI)
                g_assert_true (kivpayg_efi_var_write (KPN_NVM_CRYPTO_KEY_VARIABLE, other.data (), 32, nullptr));
              else
                put_env_key (other);
            }

          g_assert_true (kpn_nvm_backend_crypto_restore_key (KPN_NVM_BACKEND (backend), &error));
          g_assert_no_error (error);
          Key restored;
          g_assert_true (get_stored_key (ks, efivars, restored));
          g_assert_true (restored == key);
        }

      /* The final flush after the restore can be read by the next process. */
      const Image final_image = make_image (0xa0);
      g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), final_image.data (), final_image.size (),
                                               nullptr, &error));
      g_assert_no_error (error);
      g_autoptr(KpnNvmBackendMemory) next = raw_new (kpn_nvm_backend_memory_get_image (backend));
      g_autoptr(GBytes) got = read_through (next, &error);
      g_assert_no_error (error);
      assert_starts_with (got, final_image.data (), final_image.size ());
    }

  /* A backend without encryption state has nothing to restore. */
  {
    Efivars efivars;
    use_keystore (KEYSTORE_EFI, efivars);
    g_autoptr(KpnNvmBackendMemory) backend = raw_new (nullptr);
    g_object_set_data (G_OBJECT (backend), KPN_NVM_BACKEND_CRYPTO_DATA_KEY, nullptr);
    g_autoptr(GError) error = nullptr;
    g_assert_true (kpn_nvm_backend_crypto_restore_key (KPN_NVM_BACKEND (backend), &error));
    g_assert_no_error (error);
    Key key;
    g_assert_false (get_stored_key (KEYSTORE_EFI, efivars, key));
  }

  /* The key cannot be stored again. */
  {
    Efivars efivars;
    use_keystore (KEYSTORE_EFI, efivars);
    g_autoptr(KpnNvmBackendMemory) backend = raw_new (nullptr);
    g_autoptr(GError) error = nullptr;
    g_assert_true (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image.data (), image.size (), nullptr, &error));
    g_assert_true (kivpayg_efi_var_delete (KPN_NVM_CRYPTO_KEY_VARIABLE, nullptr));
    kivpayg_efi_private_inject_fault (KIVPAYG_EFI_SYSCALL_WRITE, 1, ENOSPC);
    g_assert_false (kpn_nvm_backend_crypto_restore_key (KPN_NVM_BACKEND (backend), &error));
    g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NO_SPACE);
    g_assert_true (g_str_has_prefix (error->message, "Failed to set crypto key EFI variable: "));
  }

  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_crypto_restore_key: assertion 'KPN_IS_NVM_BACKEND (backend)' failed");
  g_assert_false (kpn_nvm_backend_crypto_restore_key (nullptr, nullptr));
  g_test_assert_expected_messages ();
}

static void
test_init_requires_storage_size (void)
{
  if (g_test_subprocess ())
    {
      /* A backend whose storage_size slot is empty. */
      g_autoptr(KpnNvmBackendMemory) backend = raw_new (nullptr);
      auto *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
      iface->storage_size = nullptr;
      kpn_nvm_backend_crypto_init (KPN_NVM_BACKEND (backend));
      return;
    }
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_failed ();
  g_test_trap_assert_stderr ("*kpn_nvm_backend_crypto_init*iface->storage_size*");
}

/* The eMMC backend end to end: a plain store on the partition is upgraded,
 * and what reaches the partition afterwards is the signature and 496 sealed
 * bytes. */
static void
test_emmc_end_to_end (void)
{
  Efivars efivars;
  use_keystore (KEYSTORE_EFI, efivars);
  g_autofree char *dev = g_build_filename (efivars.path, "dev", nullptr);
  g_assert_cmpint (g_mkdir (dev, 0700), ==, 0);
  g_autofree char *partition = g_build_filename (dev, "mmcblk0boot0", nullptr);
  constexpr gsize size = 32 * 1024;
  constexpr gsize area_start = size - 12288;
  static constexpr guint8 signature[16] = {
    0x5c, 0x07, 0xe9, 0x31, 0xa4, 0x6b, 0xd2, 0x88, 0x0f, 0x73, 0xb6, 0x1d, 0xe5, 0x49, 0x2a, 0xc0,
  };
  g_autofree guint8 *content = static_cast<guint8 *> (g_malloc0 (size));
  const Image image = make_store_image (0xb0);
  memcpy (content + area_start, signature, 16);
  memcpy (content + area_start + 16, image.data (), image.size ());
  g_assert_true (g_file_set_contents (partition, reinterpret_cast<const char *> (content), size, nullptr));

  g_autoptr(GBytes) sig = g_bytes_new_static (signature, sizeof signature);
  g_autoptr(GError) error = nullptr;
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_emmc_new (-1, dev, sig, nullptr, &error);
  g_assert_no_error (error);
  g_autoptr(GBytes) got = read_through (backend, &error);
  g_assert_no_error (error);
  g_assert_cmpuint (g_bytes_get_size (got), ==, 496);
  assert_starts_with (got, image.data (), image.size ());

  Key key;
  g_assert_true (get_stored_key (KEYSTORE_EFI, efivars, key));
  char *after = nullptr;
  gsize len = 0;
  g_assert_true (g_file_get_contents (partition, &after, &len, nullptr));
  g_autoptr(GBytes) after_bytes G_GNUC_UNUSED = g_bytes_new_take (after, len);
  g_assert_cmpuint (len, ==, size);
  g_assert_cmpmem (after + area_start, 16, signature, 16);
  g_assert_true (all_zero (reinterpret_cast<const guint8 *> (after), area_start));
  g_autoptr(GBytes) sealed = g_bytes_new (after + area_start + 16, 496);
  g_autoptr(GBytes) opened = open_area (key, sealed);
  g_assert_nonnull (opened);
  assert_starts_with (opened, image.data (), image.size ());

  /* A new backend object, as in the next process, reads the image. */
  g_autoptr(KpnNvmBackend) next = kpn_nvm_backend_emmc_new (-1, dev, sig, nullptr, &error);
  g_assert_no_error (error);
  g_autoptr(GBytes) again = read_through (next, &error);
  g_assert_no_error (error);
  assert_starts_with (again, image.data (), image.size ());
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_assert_cmpint (sodium_init (), >=, 0);

  g_test_add_func ("/nvm/crypto/lazy-key-and-fresh-nonce", test_lazy_key_and_fresh_nonce);
  g_test_add_func ("/nvm/crypto/layout-sizes", test_layout_sizes);
  g_test_add_func ("/nvm/crypto/image-too-large-is-fatal", test_image_too_large_is_fatal);
  g_test_add_func ("/nvm/crypto/damaged-area", test_damaged_area);
  g_test_add_func ("/nvm/crypto/upgrade", test_upgrade);
  g_test_add_func ("/nvm/crypto/read-only-leaves-plain", test_read_only_leaves_plain);
  g_test_add_func ("/nvm/crypto/key-with-plain-area", test_key_with_plain_area);
  g_test_add_func ("/nvm/crypto/upgrade-write-fails", test_upgrade_write_fails);
  g_test_add_func ("/nvm/crypto/key-cannot-be-stored", test_key_cannot_be_stored);
  g_test_add_func ("/nvm/crypto/plain-without-keystore", test_plain_without_keystore);
  g_test_add_func ("/nvm/crypto/unusable-key", test_unusable_key);
  g_test_add_func ("/nvm/crypto/no-key-foreign-area", test_no_key_foreign_area);
  g_test_add_func ("/nvm/crypto/key-lookup-fails", test_key_lookup_fails);
  g_test_add_func ("/nvm/crypto/env-key-upper-case", test_env_key_upper_case);
  g_test_add_func ("/nvm/crypto/restore-key", test_restore_key);
  g_test_add_func ("/nvm/crypto/init-requires-storage-size", test_init_requires_storage_size);
  g_test_add_func ("/nvm/crypto/emmc-end-to-end", test_emmc_end_to_end);
  return g_test_run ();
}
