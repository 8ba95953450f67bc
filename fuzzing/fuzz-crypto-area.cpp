/* The encrypted data area decoder: kpn_nvm_backend_do_read on a byte-path
 * backend with encryption switched on, whose stored area is made from the
 * input, with the key in the environment keystore.
 *
 * Input: one mode byte, then the payload.  Mode (low two bits):
 *   0  the payload is the stored area, read with the fixed key;
 *   1  the payload's first 24 bytes are a nonce and the rest a plaintext
 *      block: the target seals it with the fixed key, so that good areas
 *      reach the decoder, then (mode bit 0x04) flips one byte of the sealed
 *      area chosen by the two bytes that follow the block, or (bit 0x08)
 *      cuts the area short;
 *   2  the payload up to its first NUL (at most 80 bytes) is the key text in
 *      the environment, the rest is the stored area;
 *   3  no key is stored: the payload is the stored area, which the read
 *      upgrades in place when it holds an unencrypted store image.
 *
 * Invariants: the read succeeds exactly when the area is whole and opens
 * with the key (checked with libsodium directly) and then returns the
 * plaintext block followed by 40 zero bytes; a key text that is not 64
 * hexadecimal characters fails the read; a failed read never replaces a
 * stored key; a plain store is returned as it is, a key of 64 lowercase
 * hexadecimal characters is created for it, and the area written back opens
 * with that key to the plain block; an area without a key that holds no
 * store image (version 2, every block the bitmap names sound and in its own
 * slot) fails the read, and neither a key nor a write follows; an image
 * written through the backend opens with the key to the image, 16 zero bytes
 * and filler. */
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <sodium.h>

#include "fuzz-common.h"
#include "nvm-angaza.h"
#include "nvm-backend-memory.h"
#include "efi.h"
#include "nvm-crypto.h"
#include "payg.h"

/* The eMMC backend's data area: its 512 bytes less the 16-byte signature. */
static constexpr gsize STORAGE_SIZE = 496;
static constexpr gsize BLOCK_SIZE = STORAGE_SIZE - KPN_NVM_CRYPTO_OVERHEAD;
static constexpr gsize NONCE_SIZE = crypto_secretbox_NONCEBYTES;
static constexpr gsize KEY_SIZE = crypto_secretbox_KEYBYTES;

static constexpr char fixed_key_text[] =
  "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using Key = std::array<guint8, KEY_SIZE>;

/* libsodium's random bytes, made repeatable: each input starts the same
 * stream, so that a crash reproduces, and the keys made for upgrades repeat
 * (the environment keystore keeps every value it was ever set to). */
static guint64 random_state;

static void
random_reset (void)
{
  random_state = 0x9e3779b97f4a7c15ull;
}

static uint32_t
random_next (void)
{
  /* xorshift64* */
  random_state ^= random_state >> 12;
  random_state ^= random_state << 25;
  random_state ^= random_state >> 27;
  return static_cast<uint32_t> ((random_state * 0x2545f4914f6cdd1dull) >> 32);
}

static void
random_buf (void *buf, size_t size)
{
  auto *p = static_cast<guint8 *> (buf);
  for (size_t i = 0; i < size; i++)
    p[i] = static_cast<guint8> (random_next ());
}

static const char *
random_name (void)
{
  return "fuzz-repeatable";
}

static randombytes_implementation repeatable_random = {
  random_name, random_next, NULL, NULL, random_buf, NULL,
};

static Key
fixed_key (void)
{
  Key key;
  for (gsize i = 0; i < key.size (); i++)
    key[i] = static_cast<guint8> (i);
  return key;
}

/* The plaintext block @area opens to with @key, or an empty vector. */
static std::vector<guint8>
open_area (const std::vector<guint8> &area, const Key &key)
{
  if (area.size () < STORAGE_SIZE)
    return {};
  std::vector<guint8> block (BLOCK_SIZE);
  if (crypto_secretbox_open_easy (block.data (), area.data (), STORAGE_SIZE - NONCE_SIZE,
                                  area.data () + STORAGE_SIZE - NONCE_SIZE, key.data ()) != 0)
    return {};
  return block;
}

static std::vector<guint8>
seal (const guint8 *payload, gsize size, const Key &key)
{
  std::vector<guint8> block (BLOCK_SIZE, 0);
  std::vector<guint8> area (STORAGE_SIZE, 0);
  if (size >= NONCE_SIZE)
    {
      memcpy (area.data () + STORAGE_SIZE - NONCE_SIZE, payload, NONCE_SIZE);
      memcpy (block.data (), payload + NONCE_SIZE, MIN (size - NONCE_SIZE, BLOCK_SIZE));
    }
  FUZZ_CHECK (crypto_secretbox_easy (area.data (), block.data (), BLOCK_SIZE,
                                     area.data () + STORAGE_SIZE - NONCE_SIZE, key.data ()) == 0);
  return area;
}

/* Key text and validity: exactly 64 hexadecimal characters. */
static bool
parse_key_text (const std::string &text, Key &key)
{
  if (text.size () != 2 * KEY_SIZE)
    return false;
  for (gsize i = 0; i < KEY_SIZE; i++)
    {
      unsigned value = 0;
      for (int j = 0; j < 2; j++)
        {
          int digit = g_ascii_xdigit_value (text[2 * i + j]);
          if (digit < 0)
            return false;
          value = value * 16 + (unsigned) digit;
        }
      key[i] = static_cast<guint8> (value);
    }
  return true;
}

static gboolean
is_lowercase_hex_key (const char *text)
{
  if (text == NULL || strlen (text) != 2 * KEY_SIZE)
    return FALSE;
  for (const char *p = text; *p != '\0'; p++)
    if (!g_ascii_isdigit (*p) && !(*p >= 'a' && *p <= 'f'))
      return FALSE;
  return TRUE;
}

/* An unencrypted store: the block store's image at the start of the area. */
static bool
holds_store_image (const std::vector<guint8> &area)
{
  if (area.size () < KPN_NVM_ANGAZA_FILE_SIZE)
    return false;
  guint32 version = (guint32) area[0] << 24 | (guint32) area[1] << 16 | (guint32) area[2] << 8 | area[3];
  guint32 bitmap = (guint32) area[4] << 24 | (guint32) area[5] << 16 | (guint32) area[6] << 8 | area[7];
  if (version != KPN_NVM_ANGAZA_FILE_VERSION)
    return false;
  for (guint id = 0; id < 32; id++)
    {
      if ((bitmap & (1u << id)) == 0)
        continue;
      payg_nv_block_t block;
      memcpy (block.bytes, &area[16 + 8 * id], 8);
      if (!payg_nv_block_is_valid (&block) || payg_nv_block_id (&block) != id)
        return false;
    }
  return true;
}

/* Reads @area through the backend; afterwards its log shows what the read
 * did to the backend. */
static GInputStream *
read_area (KpnNvmBackendMemory *backend, const std::vector<guint8> &area, GError **error)
{
  g_autoptr(GBytes) bytes = g_bytes_new (area.data (), area.size ());
  kpn_nvm_backend_memory_set_image (backend, bytes);
  kpn_nvm_backend_memory_clear_log (backend);
  return kpn_nvm_backend_do_read (KPN_NVM_BACKEND (backend), NULL, error);
}

/* Whether the read left the backend's area as it was. */
static bool
nothing_written (KpnNvmBackendMemory *backend)
{
  return g_str_equal (kpn_nvm_backend_memory_get_log (backend), "do_read;");
}

static std::vector<guint8>
read_stream (GInputStream *stream)
{
  std::vector<guint8> out (STORAGE_SIZE + 1);
  gsize n = 0;
  FUZZ_CHECK (g_input_stream_read_all (stream, out.data (), out.size (), &n, NULL, NULL));
  out.resize (n);
  return out;
}

/* Writes an image through the backend and checks the sealed area. */
static void
check_flush (KpnNvmBackendMemory *backend, const Key &key, const guint8 *image, gsize len)
{
  kpn_nvm_backend_memory_clear_log (backend);
  FUZZ_CHECK (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), image, len, NULL, NULL));
  FUZZ_CHECK (g_str_equal (kpn_nvm_backend_memory_get_log (backend), "do_flush:496;"));
  GBytes *flushed = kpn_nvm_backend_memory_get_image (backend);
  gsize size = 0;
  const auto *data = static_cast<const guint8 *> (g_bytes_get_data (flushed, &size));
  FUZZ_CHECK (size == STORAGE_SIZE);

  std::vector<guint8> block = open_area (std::vector<guint8> (data, data + size), key);
  FUZZ_CHECK (!block.empty ());
  FUZZ_CHECK (memcmp (block.data (), image, len) == 0);
  for (gsize i = len; i < MIN (len + 16, BLOCK_SIZE); i++)
    FUZZ_CHECK (block[i] == 0);
}

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fuzz_log_init ();
  /* The in-memory variable store keeps the key in the environment. */
  FUZZ_CHECK (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, NULL));
  FUZZ_CHECK (randombytes_set_implementation (&repeatable_random) == 0);
  FUZZ_CHECK (sodium_init () >= 0);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const guint8 *data, size_t size)
{
  if (size < 1)
    return 0;
  guint8 mode = data[0];
  const guint8 *payload = data + 1;
  gsize payload_size = size - 1;

  random_reset ();
  const Key fixed = fixed_key ();
  g_setenv (KPN_NVM_CRYPTO_KEY_ENV, fixed_key_text, TRUE);

  g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, STORAGE_SIZE);
  kpn_nvm_backend_crypto_init (KPN_NVM_BACKEND (backend));

  std::vector<guint8> area;
  Key key = fixed;
  bool have_key = true;

  switch (mode & 3)
    {
    case 0:
      area.assign (payload, payload + payload_size);
      break;

    case 1:
      {
        area = seal (payload, payload_size, fixed);
        /* What follows the block: where to damage or cut the area. */
        gsize rest_offset = NONCE_SIZE + BLOCK_SIZE;
        if (payload_size >= rest_offset + 3)
          {
            const guint8 *rest = payload + rest_offset;
            gsize where = ((gsize) rest[0] << 8 | rest[1]) % STORAGE_SIZE;
            if ((mode & 4) != 0)
              area[where] ^= rest[2] != 0 ? rest[2] : 1;
            else if ((mode & 8) != 0)
              area.resize (where);
          }
      }
      break;

    case 2:
      {
        gsize text_len = 0;
        while (text_len < payload_size && text_len < 80 && payload[text_len] != 0)
          text_len++;
        std::string text (reinterpret_cast<const char *> (payload), text_len);
        g_setenv (KPN_NVM_CRYPTO_KEY_ENV, text.c_str (), TRUE);
        gsize area_start = MIN (text_len + 1, payload_size);
        area.assign (payload + area_start, payload + payload_size);
        have_key = parse_key_text (text, key);
        if (!have_key)
          {
            /* A damaged key is never taken for a missing one. */
            g_autoptr(GError) error = NULL;
            g_autoptr(GInputStream) stream = read_area (backend, area, &error);
            FUZZ_CHECK (stream == NULL);
            FUZZ_CHECK (error != NULL);
            FUZZ_CHECK (g_strcmp0 (g_getenv (KPN_NVM_CRYPTO_KEY_ENV), text.c_str ()) == 0);
            g_unsetenv (KPN_NVM_CRYPTO_KEY_ENV);
            return 0;
          }
      }
      break;

    case 3:
      {
        g_unsetenv (KPN_NVM_CRYPTO_KEY_ENV);
        area.assign (payload, payload + payload_size);
        g_autoptr(GError) error = NULL;
        g_autoptr(GInputStream) stream = read_area (backend, area, &error);
        if (area.size () < STORAGE_SIZE)
          {
            FUZZ_CHECK (stream == NULL);
            FUZZ_CHECK (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
            /* Nothing was read, so no key was made. */
            FUZZ_CHECK (g_getenv (KPN_NVM_CRYPTO_KEY_ENV) == NULL);
            return 0;
          }
        if (!holds_store_image (area))
          {
            FUZZ_CHECK (stream == NULL);
            FUZZ_CHECK (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
            FUZZ_CHECK (g_getenv (KPN_NVM_CRYPTO_KEY_ENV) == NULL);
            FUZZ_CHECK (nothing_written (backend));
            return 0;
          }
        FUZZ_CHECK (stream != NULL);
        std::vector<guint8> plain = read_stream (stream);
        FUZZ_CHECK (plain.size () == STORAGE_SIZE);
        FUZZ_CHECK (memcmp (plain.data (), area.data (), STORAGE_SIZE) == 0);

        const char *text = g_getenv (KPN_NVM_CRYPTO_KEY_ENV);
        FUZZ_CHECK (is_lowercase_hex_key (text));
        Key created;
        FUZZ_CHECK (parse_key_text (text, created));
        FUZZ_CHECK (g_str_equal (kpn_nvm_backend_memory_get_log (backend), "do_read;do_flush:496;"));
        GBytes *flushed = kpn_nvm_backend_memory_get_image (backend);
        gsize flushed_size = 0;
        const auto *sealed = static_cast<const guint8 *> (g_bytes_get_data (flushed, &flushed_size));
        std::vector<guint8> block = open_area (std::vector<guint8> (sealed, sealed + flushed_size), created);
        FUZZ_CHECK (flushed_size == STORAGE_SIZE);
        FUZZ_CHECK (!block.empty ());
        FUZZ_CHECK (memcmp (block.data (), area.data (), BLOCK_SIZE) == 0);

        check_flush (backend, created, area.data (), KPN_NVM_ANGAZA_FILE_SIZE);
        return 0;
      }
    }

  std::vector<guint8> expected = open_area (area, key);
  std::string key_text_before = g_getenv (KPN_NVM_CRYPTO_KEY_ENV);
  g_autoptr(GError) error = NULL;
  g_autoptr(GInputStream) stream = read_area (backend, area, &error);

  /* A stored key is never replaced by a read, nor anything written. */
  FUZZ_CHECK (key_text_before == g_getenv (KPN_NVM_CRYPTO_KEY_ENV));
  FUZZ_CHECK (nothing_written (backend));

  /* A whole area (a short one fails to read) holding a plain store. */
  bool plain_store = area.size () >= STORAGE_SIZE && holds_store_image (area);
  if (expected.empty () && !plain_store)
    {
      FUZZ_CHECK (stream == NULL);
      FUZZ_CHECK (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA));
      return 0;
    }
  if (expected.empty ())
    {
      /* A plain store beside its key (a cut between storing the key and
       * sealing the area): read as it is, and sealed under that key by the
       * next flush. */
      FUZZ_CHECK (stream != NULL);
      std::vector<guint8> plain = read_stream (stream);
      FUZZ_CHECK (plain.size () == STORAGE_SIZE);
      FUZZ_CHECK (memcmp (plain.data (), area.data (), STORAGE_SIZE) == 0);
      check_flush (backend, key, plain.data (), KPN_NVM_ANGAZA_FILE_SIZE);
      return 0;
    }

  FUZZ_CHECK (stream != NULL);
  std::vector<guint8> plain = read_stream (stream);
  FUZZ_CHECK (plain.size () == STORAGE_SIZE);
  FUZZ_CHECK (memcmp (plain.data (), expected.data (), BLOCK_SIZE) == 0);
  for (gsize i = BLOCK_SIZE; i < STORAGE_SIZE; i++)
    FUZZ_CHECK (plain[i] == 0);

  check_flush (backend, key, plain.data (), KPN_NVM_ANGAZA_FILE_SIZE);
  return 0;
}
