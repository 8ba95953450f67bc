/* The EFI variable backend's reading of variable names and values: the
 * in-memory variable store is filled from the input, then the backend is
 * created and its do_read assembles the store image.
 *
 * Input: records of four bytes K, A, B, L followed by L % 17 value bytes.
 * K % 6 picks the variable:
 *   0  "timestamp_<A % 8>"
 *   1  "ablock_<A % 40>_<B % 8>" (ids above 31 included)
 *   2  "fault"
 *   3  "efi_storage"
 *   4  a name of the value bytes (NUL turned into 'x'), holding 8 bytes
 *      "A B A B ..." - odd names such as "ablock_1_2x" or "timestamp_-1"
 *   5  "ablock_<A % 40>_<B % 8>" holding a well-formed record of id A % 40
 *      whose payload is the value bytes
 * Variables are created in input order; a later record of the same name
 * replaces the value.
 *
 * Invariants: construction succeeds exactly when "efi_storage" holds 4
 * bytes; a successful read is a 272-byte image whose version is
 * "efi_storage", whose time stamp is non-zero and held by a marker still
 * stored, and whose bitmap has a bit only for a block variable still stored
 * with those 8 bytes; after a successful read, a flush of new blocks is read
 * back by a new backend with the new time stamp, the new blocks and the
 * blocks read before. */
#include <array>
#include <cstring>
#include <string>

#include "byte-order.h"
#include "efi-private.h"
#include "efi.h"
#include "fuzz-common.h"
#include "nvm-angaza.h"
#include "nvm-backend-efi.h"

static constexpr guint MAX_RECORDS = 64;
static constexpr gint64 FLUSH_TIME = 1700000000ll * G_USEC_PER_SEC;

using Image = std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE>;

static guint32
get_be32 (const guint8 *p)
{
  return (guint32) p[0] << 24 | (guint32) p[1] << 16 | (guint32) p[2] << 8 | p[3];
}

static guint64
get_be64 (const guint8 *p)
{
  return (guint64) get_be32 (p) << 32 | get_be32 (p + 4);
}

/* The bundled engine's record check: CRC-8/SAE-J1850 over bytes 0 to 6. */
static guint8
crc8 (const guint8 *data, gsize len)
{
  guint8 crc = 0xff;
  for (gsize i = 0; i < len; i++)
    {
      crc ^= data[i];
      for (int bit = 0; bit < 8; bit++)
        crc = (crc & 0x80) ? static_cast<guint8> ((crc << 1) ^ 0x1d) : static_cast<guint8> (crc << 1);
    }
  return static_cast<guint8> (crc ^ 0xff);
}

static payg_nv_block_t
make_block (guint8 id, const guint8 *payload, gsize len)
{
  payg_nv_block_t block = {};
  block.bytes[0] = id;
  memcpy (block.bytes + 1, payload, MIN (len, 6));
  block.bytes[7] = crc8 (block.bytes, 7);
  return block;
}

static void
put_variable (const std::string &name, const guint8 *value, gsize len)
{
  /* A full store is part of what the input can do; the read copes. */
  kivpayg_efi_var_write (name.c_str (), value, (int) len, NULL);
}

static void
fill_store (const guint8 *data, size_t size)
{
  guint n_records = 0;

  while (size >= 4 && n_records++ < MAX_RECORDS)
    {
      guint8 kind = data[0] % 6, a = data[1], b = data[2];
      gsize len = MIN ((gsize) data[3] % 17, size - 4);
      const guint8 *value = data + 4;
      data += 4 + len;
      size -= 4 + len;

      switch (kind)
        {
        case 0:
          put_variable ("timestamp_" + std::to_string (a % 8), value, len);
          break;
        case 1:
          put_variable ("ablock_" + std::to_string (a % 40) + "_" + std::to_string (b % 8), value, len);
          break;
        case 2:
          put_variable ("fault", value, len);
          break;
        case 3:
          put_variable ("efi_storage", value, len);
          break;
        case 4:
          {
            std::string name (reinterpret_cast<const char *> (value), len);
            for (char &c : name)
              if (c == '\0')
                c = 'x';
            const guint8 fill[8] = { a, b, a, b, a, b, a, b };
            put_variable (name, fill, sizeof fill);
          }
          break;
        case 5:
          {
            payg_nv_block_t block = make_block (a % 40, value, len);
            put_variable ("ablock_" + std::to_string (a % 40) + "_" + std::to_string (b % 8),
                          block.bytes, sizeof block.bytes);
          }
          break;
        default:
          break;
        }
    }
}

/* A block variable of id @id holding @block is stored. */
static gboolean
block_stored (guint id, const guint8 *block)
{
  g_autofree char *prefix = g_strdup_printf (KIVPAYG_EFI_NAME_PREFIX "ablock_%u_", id);
  gboolean found = FALSE;

  g_auto(GStrv) names = kivpayg_efi_list_names ();
  for (char **name = names; name != NULL && *name != NULL && !found; name++)
    {
      if (!g_str_has_prefix (*name, prefix))
        continue;
      int size = -1;
      g_autofree guint8 *value = static_cast<guint8 *> (kivpayg_efi_var_read_fullname (*name, 8, &size, NULL));
      found = value != NULL && memcmp (value, block, 8) == 0;
    }
  return found;
}

/* The marker holding @timestamp is stored. */
static gboolean
marker_stored (gint64 timestamp)
{
  guint8 le[8];
  kpg_put_le64 (le, (guint64) timestamp);

  gboolean found = FALSE;
  g_auto(GStrv) names = kivpayg_efi_list_names ();
  for (char **name = names; name != NULL && *name != NULL && !found; name++)
    {
      if (!g_str_has_prefix (*name, KIVPAYG_EFI_NAME_PREFIX "timestamp_"))
        continue;
      int size = -1;
      g_autofree guint8 *value = static_cast<guint8 *> (kivpayg_efi_var_read_fullname (*name, 8, &size, NULL));
      found = value != NULL && memcmp (value, le, 8) == 0;
    }
  return found;
}

static gboolean
read_image (KpnNvmBackend *backend, Image &image, GError **error)
{
  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, NULL, error);
  if (stream == NULL)
    return FALSE;

  std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE + 1> buf;
  gsize n = 0;
  FUZZ_CHECK (g_input_stream_read_all (stream, buf.data (), buf.size (), &n, NULL, NULL));
  FUZZ_CHECK (n == KPN_NVM_ANGAZA_FILE_SIZE);
  memcpy (image.data (), buf.data (), image.size ());
  return TRUE;
}

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  fuzz_log_init ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const guint8 *data, size_t size)
{
  kivpayg_efi_private_reset ();
  FUZZ_CHECK (kivpayg_efi_init (KIVPAYG_EFI_INIT_FAKE, NULL));
  fill_store (data, size);

  std::array<guint8, 4> marker_value;
  int marker_size = -1;
  g_autofree guint8 *marker = static_cast<guint8 *> (kivpayg_efi_var_read ("efi_storage", -1, &marker_size, NULL));
  gboolean constructible = marker != NULL && marker_size == 4;
  if (constructible)
    memcpy (marker_value.data (), marker, 4);

  g_autoptr(GError) error = NULL;
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_efi_new (NULL, &error);
  FUZZ_CHECK ((backend != NULL) == constructible);
  if (backend == NULL)
    {
      FUZZ_CHECK (error != NULL);
      return 0;
    }

  Image image;
  if (!read_image (backend, image, &error))
    {
      FUZZ_CHECK (error != NULL);
      return 0;
    }

  guint32 version = (guint32) marker_value[0] | (guint32) marker_value[1] << 8
                    | (guint32) marker_value[2] << 16 | (guint32) marker_value[3] << 24;
  FUZZ_CHECK (get_be32 (&image[0]) == version);
  guint32 bitmap = get_be32 (&image[4]);
  gint64 timestamp = static_cast<gint64> (get_be64 (&image[8]));
  FUZZ_CHECK (timestamp != 0);
  FUZZ_CHECK (marker_stored (timestamp));
  for (guint id = 0; id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX; id++)
    if ((bitmap & (1u << id)) != 0)
      FUZZ_CHECK (block_stored (id, &image[16 + 8 * id]));

  /* The engine changes two blocks and the store flushes them. */
  const guint8 payload[6] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
  const std::array<payg_nv_block_t, 2> written = {
    make_block (0, payload, sizeof payload),
    make_block (static_cast<guint8> (size % 32), payload + 1, sizeof payload - 1),
  };
  kpn_nvm_backend_write_blocks (backend, written.data (), static_cast<guint8> (written.size ()));
  if (!kpn_nvm_backend_flush_blocks (backend, FLUSH_TIME, NULL, NULL))
    return 0;   /* the store is full */

  g_autoptr(KpnNvmBackend) reopened = kpn_nvm_backend_efi_new (NULL, NULL);
  FUZZ_CHECK (reopened != NULL);
  Image after;
  g_autoptr(GError) reread_error = NULL;
  gboolean reread = read_image (reopened, after, &reread_error);
  if (!reread)
    fprintf (stderr, "read after the flush failed: %s\n", reread_error->message);
  FUZZ_CHECK (reread);
  FUZZ_CHECK (static_cast<gint64> (get_be64 (&after[8])) == FLUSH_TIME);

  Image expected = image;
  for (const auto &block : written)
    {
      guint id = block.bytes[0];
      bitmap |= 1u << id;
      memcpy (&expected[16 + 8 * id], block.bytes, 8);
    }
  FUZZ_CHECK (get_be32 (&after[4]) == bitmap);
  for (guint id = 0; id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX; id++)
    if ((bitmap & (1u << id)) != 0)
      FUZZ_CHECK (memcmp (&after[16 + 8 * id], &expected[16 + 8 * id], 8) == 0);

  return 0;
}
