/*
 * Tests the NVM backend interface wrappers (read, flush, block write, block commit and the
 * can-write check), using the in-memory backend as the implementation. The memory backend logs
 * each slot call it receives as text, keeps its image as a GBytes and fails reads or flushes on
 * request, so the tests can check what reached the slot, the bytes it kept and how errors pass
 * back. SlotsTakenOut nulls interface slots and puts them back on destruction; the interface
 * struct belongs to the type, so every memory backend loses those slots while one exists. The
 * store and backend types are also checked to be final.
 */
#include <array>
#include <cstring>

#include <gio/gio.h>

#include "nvm-angaza.h"
#include "nvm-backend-efi.h"
#include "nvm-backend-emmc.h"
#include "nvm-backend-file.h"
#include "nvm-backend-memory.h"
#include "nvm-backend.h"
#include "test-engine.h"
#include "test-image.h"

/* The engine's legacy-mode switch, which the eMMC backend's type brings in. */
extern "C" bool
payg_get_legacy_mode (void)
{
  return false;
}

static void
assert_image (KpnNvmBackendMemory *backend, const TestImage &want)
{
  // Can be NULL when nothing is held yet, so it is asserted before the compare.
  GBytes *image = kpn_nvm_backend_memory_get_image (backend);
  g_assert_nonnull (image);
  gsize len = 0;
  const void *data = g_bytes_get_data (image, &len);
  // Compares lengths as well as bytes, so a longer or shorter image also fails.
  g_assert_cmpmem (data, len, want.data (), want.size ());
}

/* Everything do_read hands back, or NULL with @error set. */
static GBytes *
read_all (KpnNvmBackendMemory *backend, GError **error)
{
  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (KPN_NVM_BACKEND (backend), NULL, error);
  if (stream == NULL)
    return NULL;
  // Copies the whole stream into a buffer that grows as needed; closing the target is required
  // before its bytes can be stolen.
  g_autoptr(GOutputStream) out = g_memory_output_stream_new_resizable ();
  g_assert_cmpint (g_output_stream_splice (out, stream, G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET, NULL, NULL), >=, 0);
  return g_memory_output_stream_steal_as_bytes (G_MEMORY_OUTPUT_STREAM (out));
}

/* The memory backend with slots taken out of its interface for the life of
 * this object, to see the wrappers with a backend that lacks them. */
struct SlotsTakenOut
{
  // The type's interface vtable, shared by every instance of the memory backend.
  KpnNvmBackendInterface *iface;
  // A full copy taken before any slot is cleared, so the destructor can restore every slot.
  KpnNvmBackendInterface saved;

  // Only these three slots are cleared; the rest of the interface stays usable.
  explicit SlotsTakenOut (KpnNvmBackend *backend)
    : iface (KPN_NVM_BACKEND_GET_IFACE (backend)), saved (*iface)
  {
    iface->do_read = nullptr;
    iface->do_flush = nullptr;
    iface->can_write_blocks = nullptr;
  }
  ~SlotsTakenOut () { *iface = saved; }
};

static void
test_error_domain (void)
{
  // Pins the quark's name and the numeric codes, so renaming the domain or reordering the enum
  // fails here.
  g_assert_cmpstr (g_quark_to_string (KPN_NVM_BACKEND_ERROR), ==, "KpnNvmBackendError");
  g_assert_cmpuint (kpn_nvm_backend_error_quark (), ==, KPN_NVM_BACKEND_ERROR);
  g_assert_cmpint (KPN_NVM_BACKEND_ERROR_NOT_SUPPORTED, ==, 0);
  g_assert_cmpint (KPN_NVM_BACKEND_ERROR_NOT_PRESENT, ==, 1);
}

static void
test_empty_slots (void)
{
  /* A block-path backend: with its slot, can_write_blocks would say yes. */
  g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BLOCK_PATH, 0);
  // Declared after the backend, so it is destroyed first and restores the slots before the backend
  // is released.
  SlotsTakenOut taken_out (KPN_NVM_BACKEND (backend));
  g_autoptr(GError) error = NULL;
  // Only the length matters; it shows up as 7 in the debug line.
  const guint8 data[7] = {};

  // The wrapper's precondition logs this critical and returns NULL without setting the error.
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_do_read: assertion 'iface->do_read != NULL' failed");
  g_assert_null (kpn_nvm_backend_do_read (KPN_NVM_BACKEND (backend), NULL, &error));
  g_test_assert_expected_messages ();
  g_assert_no_error (error);

  /* The debug line comes before the slot check. */
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "kpn_nvm_backend_do_flush: buffer length 7");
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_do_flush: assertion 'iface->do_flush != NULL' failed");
  g_assert_false (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), data, sizeof data, NULL, &error));
  g_test_assert_expected_messages ();
  g_assert_no_error (error);

  // A missing slot gives false here without a critical, unlike the read and flush wrappers.
  g_assert_false (kpn_nvm_backend_can_write_blocks (KPN_NVM_BACKEND (backend)));
  // An empty log shows that no slot ran.
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "");
}

static void
test_plain_pass_through (void)
{
  g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, 0);
  KpnNvmBackend *b = KPN_NVM_BACKEND (backend);
  g_autoptr(GError) error = NULL;
  const guint8 data[5] = { 1, 2, 3, 4, 5 };

  /* Nothing stored: the slot's error comes through unchanged. */
  g_assert_null (kpn_nvm_backend_do_read (b, NULL, &error));
  // NOT_PRESENT is the memory backend's answer when no image is held.
  g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
  g_clear_error (&error);

  g_assert_true (kpn_nvm_backend_do_flush (b, data, sizeof data, NULL, &error));
  g_assert_no_error (error);
  gsize len = 0;
  // On the byte path the stored image is exactly the flushed bytes, with nothing added.
  const guint8 *stored = static_cast<const guint8 *> (g_bytes_get_data (kpn_nvm_backend_memory_get_image (backend), &len));
  g_assert_cmpmem (stored, len, data, sizeof data);

  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (b, NULL, &error);
  g_assert_no_error (error);
  // The wrapper hands back the very stream the slot made, not a copy or wrapper.
  g_assert_true (stream == kpn_nvm_backend_memory_peek_last_stream (backend));

  kpn_nvm_backend_memory_set_failures (backend, KPN_NVM_BACKEND_MEMORY_FAIL_FLUSH);
  g_assert_false (kpn_nvm_backend_do_flush (b, data, sizeof data, NULL, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "Injected failure");

  // Every slot call is logged, the failed flush too; flush entries carry the buffer length.
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "do_read;do_flush:5;do_read;do_flush:5;");
  // A byte-path backend reports that it cannot write blocks.
  g_assert_false (kpn_nvm_backend_can_write_blocks (b));
}

static void
test_block_path (void)
{
  g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BLOCK_PATH, 0);
  KpnNvmBackend *b = KPN_NVM_BACKEND (backend);
  g_autoptr(GError) error = NULL;
  payg_nv_block_t blocks[255];

  // Ids cycle through 0..31; block 254 gets 254 % 32 = 30, the last id the log should show.
  for (guint i = 0; i < G_N_ELEMENTS (blocks); i++)
    blocks[i] = test_block_new (static_cast<guint8> (i % 32), 0);

  g_assert_true (kpn_nvm_backend_can_write_blocks (b));
  // Two separate calls: first two blocks, then all 255, giving two log entries.
  kpn_nvm_backend_write_blocks (b, blocks, 2);
  kpn_nvm_backend_write_blocks (b, blocks, G_N_ELEMENTS (blocks));
  g_assert_true (kpn_nvm_backend_flush_blocks (b, 42000000, NULL, &error));
  g_assert_no_error (error);

  /* 255 records reach the slot, ids 0..31 repeating. */
  const char *log = kpn_nvm_backend_memory_get_log (backend);
  g_assert_true (g_str_has_prefix (log, "write_blocks:0,1;write_blocks:0,1,2,"));
  g_assert_true (g_str_has_suffix (log, ",29,30;flush_blocks:42000000;"));
  g_auto(GStrv) entries = g_strsplit (log, ";", -1);
  // The second entry holds the 255-block call; the ids after its prefix are counted.
  g_auto(GStrv) ids = g_strsplit (entries[1] + strlen ("write_blocks:"), ",", -1);
  g_assert_cmpuint (g_strv_length (ids), ==, 255);

  /* Committed: all 32 blocks, stamped. */
  TestImage want = test_image_new (KPN_NVM_ANGAZA_FILE_VERSION, 0xffffffff, 42000000, {});
  for (guint8 id = 0; id < 32; id++)
    {
      payg_nv_block_t block = test_block_new (id, 0);
      // Each id's block sits in an 8-byte slot after a 16-byte header, e.g. id 31 at offset 16 +
      // 248 = 264. Repeated ids hold identical bytes here, so order does not matter.
      memcpy (&want[16 + 8 * id], block.bytes, 8);
    }
  assert_image (backend, want);
}

/* Failures on request: the call is logged, fails as asked and changes
 * nothing; without them the backend works again. */
static void
test_memory_failures (void)
{
  g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, 0);
  KpnNvmBackend *b = KPN_NVM_BACKEND (backend);
  g_autoptr(GError) error = NULL;
  const guint8 first[3] = { 1, 2, 3 }, second[2] = { 4, 5 };

  g_assert_true (kpn_nvm_backend_do_flush (b, first, sizeof first, NULL, &error));
  g_assert_no_error (error);
  // Kept to compare by pointer later: the same object means a failed flush replaced nothing.
  GBytes *held = kpn_nvm_backend_memory_get_image (backend);

  kpn_nvm_backend_memory_set_failures (backend, KPN_NVM_BACKEND_MEMORY_FAIL_READ);
  g_assert_null (kpn_nvm_backend_do_read (b, NULL, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, KPN_NVM_BACKEND_MEMORY_INJECTED_FAILURE);
  g_clear_error (&error);
  /* Only reads fail. */
  g_assert_true (kpn_nvm_backend_do_flush (b, second, sizeof second, NULL, &error));
  g_assert_no_error (error);
  // The successful flush replaced the image, so the pointer is taken again.
  held = kpn_nvm_backend_memory_get_image (backend);

  kpn_nvm_backend_memory_set_failures (backend, KPN_NVM_BACKEND_MEMORY_FAIL_FLUSH);
  g_assert_false (kpn_nvm_backend_do_flush (b, first, sizeof first, NULL, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_clear_error (&error);
  g_assert_true (kpn_nvm_backend_memory_get_image (backend) == held);
  /* Only flushes fail. */
  g_autoptr(GBytes) got = read_all (backend, &error);
  g_assert_no_error (error);
  g_assert_cmpmem (g_bytes_get_data (got, NULL), g_bytes_get_size (got), second, sizeof second);

  kpn_nvm_backend_memory_set_failures (backend, KPN_NVM_BACKEND_MEMORY_FAIL_NONE);
  // got is reused, so the old bytes must be released first.
  g_clear_pointer (&got, g_bytes_unref);
  got = read_all (backend, &error);
  g_assert_no_error (error);
  g_assert_cmpmem (g_bytes_get_data (got, NULL), g_bytes_get_size (got), second, sizeof second);

  // Calls that failed on request are logged as well: flushes of 3 and 2 bytes, the failed flush of
  // 3, and all three reads.
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==,
                   "do_flush:3;do_read;do_flush:2;do_flush:3;do_read;do_read;");

  /* Setting no image takes the store away again. */
  kpn_nvm_backend_memory_set_image (backend, NULL);
  g_assert_null (kpn_nvm_backend_do_read (b, NULL, &error));
  g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
}

/* The block path commits staged blocks over the slots of the image held;
 * until then a read sees the image as it was. */
static void
test_memory_block_commit (void)
{
  g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BLOCK_PATH, 0);
  KpnNvmBackend *b = KPN_NVM_BACKEND (backend);
  g_autoptr(GError) error = NULL;
  const payg_nv_block_t one = test_block_new (1, 0x10), two = test_block_new (2, 0x20);
  const payg_nv_block_t new_two = test_block_new (2, 0x99), seven = test_block_new (7, 0x70);
  const payg_nv_block_t nine = test_block_new (9, 0x90);

  /* Nothing held: the first commit makes an image of the staged blocks. */
  kpn_nvm_backend_write_blocks (b, &one, 1);
  // Staging blocks alone creates no image.
  g_assert_null (kpn_nvm_backend_memory_get_image (backend));
  g_assert_true (kpn_nvm_backend_flush_blocks (b, 5, NULL, &error));
  g_assert_no_error (error);
  // Block id 1 alone gives mask 0x2, stamped with time 5.
  assert_image (backend, test_image_new (KPN_NVM_ANGAZA_FILE_VERSION, 0x2, 5, { one }));

  /* Over an image held. */
  const TestImage held = test_image_new (KPN_NVM_ANGAZA_FILE_VERSION, 0x6, 7 * G_USEC_PER_SEC, { one, two });
  g_autoptr(GBytes) held_bytes = g_bytes_new (held.data (), held.size ());
  kpn_nvm_backend_memory_set_image (backend, held_bytes);
  const payg_nv_block_t staged[] = { new_two, seven };
  kpn_nvm_backend_write_blocks (b, staged, G_N_ELEMENTS (staged));
  // Staged blocks are not visible to a read before the commit.
  g_autoptr(GBytes) before = read_all (backend, &error);
  g_assert_no_error (error);
  g_assert_true (g_bytes_equal (before, held_bytes));

  /* A failed commit keeps the blocks staged. */
  kpn_nvm_backend_memory_set_failures (backend, KPN_NVM_BACKEND_MEMORY_FAIL_FLUSH);
  g_assert_false (kpn_nvm_backend_flush_blocks (b, 8 * G_USEC_PER_SEC, NULL, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_clear_error (&error);
  // The failed commit left the held image untouched.
  assert_image (backend, held);

  kpn_nvm_backend_memory_set_failures (backend, KPN_NVM_BACKEND_MEMORY_FAIL_NONE);
  // The blocks staged before the failed commit are still applied: new_two replaces two in slot 2
  // and seven is added, so the mask is 0x2 + 0x4 + 0x80 = 0x86.
  g_assert_true (kpn_nvm_backend_flush_blocks (b, 9 * G_USEC_PER_SEC, NULL, &error));
  g_assert_no_error (error);
  assert_image (backend,
                test_image_new (KPN_NVM_ANGAZA_FILE_VERSION, 0x86, 9 * G_USEC_PER_SEC, { one, new_two, seven }));

  /* Committed blocks are not committed again. */
  g_assert_true (kpn_nvm_backend_flush_blocks (b, 10 * G_USEC_PER_SEC, NULL, &error));
  g_assert_no_error (error);
  assert_image (backend,
                test_image_new (KPN_NVM_ANGAZA_FILE_VERSION, 0x86, 10 * G_USEC_PER_SEC, { one, new_two, seven }));

  /* Something held that is no whole image of this version is replaced. */
  const TestImage other_version = test_image_new (3, 0x6, 7, { one, two });
  const struct
  {
    const char *name;
    const TestImage *image;
    gsize len;
  } cases[] = {
    { "other version", &other_version, other_version.size () },
    { "one byte short", &held, held.size () - 1 },
  };
  for (const auto &c : cases)
    {
      g_test_message ("%s", c.name);
      g_autoptr(GBytes) bytes = g_bytes_new (c.image->data (), c.len);
      kpn_nvm_backend_memory_set_image (backend, bytes);
      kpn_nvm_backend_write_blocks (b, &nine, 1);
      // Either case ends with an image of only nine, mask 1 << 9 = 0x200.
      g_assert_true (kpn_nvm_backend_flush_blocks (b, 11, NULL, &error));
      g_assert_no_error (error);
      assert_image (backend, test_image_new (KPN_NVM_ANGAZA_FILE_VERSION, 0x200, 11, { nine }));
    }
}

/* Each backend serves the path it was made for, and storage_size is the size
 * it was given. */
static void
test_memory_paths (void)
{
  // storage_size just returns the size given here; 0 is accepted too.
  g_autoptr(KpnNvmBackendMemory) bytes = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, 496);
  g_autoptr(KpnNvmBackendMemory) blocks = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BLOCK_PATH, 0);
  const payg_nv_block_t block = test_block_new (3, 0);

  // The slot is called directly through the interface.
  g_assert_cmpuint (KPN_NVM_BACKEND_GET_IFACE (bytes)->storage_size (KPN_NVM_BACKEND (bytes)), ==, 496);
  g_assert_cmpuint (KPN_NVM_BACKEND_GET_IFACE (blocks)->storage_size (KPN_NVM_BACKEND (blocks)), ==, 0);
  g_assert_false (kpn_nvm_backend_can_write_blocks (KPN_NVM_BACKEND (bytes)));
  g_assert_true (kpn_nvm_backend_can_write_blocks (KPN_NVM_BACKEND (blocks)));

  // The byte-path backend's block slots reject the call with this critical.
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_memory_write_blocks: assertion "
                         "'priv->path == KPN_NVM_BACKEND_MEMORY_BLOCK_PATH' failed");
  kpn_nvm_backend_write_blocks (KPN_NVM_BACKEND (bytes), &block, 1);
  g_test_assert_expected_messages ();
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_memory_flush_blocks: assertion "
                         "'priv->path == KPN_NVM_BACKEND_MEMORY_BLOCK_PATH' failed");
  // A NULL error pointer is allowed; the failure shows only as FALSE and the critical.
  g_assert_false (kpn_nvm_backend_flush_blocks (KPN_NVM_BACKEND (bytes), 1, NULL, NULL));
  g_test_assert_expected_messages ();
  // Nothing was logged or stored by the rejected block calls.
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (bytes), ==, "");
  g_assert_null (kpn_nvm_backend_memory_get_image (bytes));
}

/* The store and its backends are declared final and defined final: nothing
 * can derive from them. */
static void
test_final_types (void)
{
  const GType types[] = {
    KPN_TYPE_NVM_ANGAZA, KPN_TYPE_NVM_BACKEND_FILE, KPN_TYPE_NVM_BACKEND_EMMC,
    KPN_TYPE_NVM_BACKEND_EFI, KPN_TYPE_NVM_BACKEND_MEMORY,
  };

  for (GType type : types)
    {
      g_test_message ("%s", g_type_name (type));
      // A final type cannot have subtypes, so any subclassing would fail at type registration.
      g_assert_true (G_TYPE_IS_FINAL (type));
    }
}

int
main (int argc, char **argv)
{
  // Must run before tests are added; it also parses the standard test options.
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/nvm/backend/error-domain", test_error_domain);
  g_test_add_func ("/nvm/backend/empty-slots", test_empty_slots);
  g_test_add_func ("/nvm/backend/plain-pass-through", test_plain_pass_through);
  g_test_add_func ("/nvm/backend/block-path", test_block_path);
  g_test_add_func ("/nvm/backend/memory/failures", test_memory_failures);
  g_test_add_func ("/nvm/backend/memory/block-commit", test_memory_block_commit);
  g_test_add_func ("/nvm/backend/memory/paths", test_memory_paths);
  g_test_add_func ("/nvm/backend/final-types", test_final_types);
  // Runs the tests in the order added, each under its own path.
  return g_test_run ();
}
