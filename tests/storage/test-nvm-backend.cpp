/*
 * Checks the kpn_nvm_backend_* wrappers against two backends. The first is one whose interface
 * leaves every slot NULL, where the wrappers must log a critical and return NULL or FALSE without
 * setting an error. The second is KpnTestBackend on each path, whose log shows which slots the
 * wrappers reached, with what arguments and in what order. The error domain's name and code values
 * are checked separately.
 */
#include <cstring>

#include <gio/gio.h>

#include "nvm-backend.h"
#include "test-backend.h"
#include "test-engine.h"

/* A backend that fills none of the slots. */
#define TEST_TYPE_EMPTY_BACKEND (test_empty_backend_get_type ())
G_DECLARE_FINAL_TYPE (TestEmptyBackend, test_empty_backend, TEST, EMPTY_BACKEND, GObject)

struct _TestEmptyBackend
{
  GObject parent_instance;
};

// Leaves every interface slot NULL.
static void
test_empty_backend_iface_init (KpnNvmBackendInterface *)
{
}

G_DEFINE_TYPE_WITH_CODE (TestEmptyBackend, test_empty_backend, G_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM_BACKEND, test_empty_backend_iface_init))

static void
test_empty_backend_class_init (TestEmptyBackendClass *)
{
}

static void
test_empty_backend_init (TestEmptyBackend *)
{
}

// The domain string and the codes' values are fixed: NOT_SUPPORTED is 0 and NOT_PRESENT is 1.
static void
test_error_domain (void)
{
  g_assert_cmpstr (g_quark_to_string (KPN_NVM_BACKEND_ERROR), ==, "KpnNvmBackendError");
  g_assert_cmpuint (kpn_nvm_backend_error_quark (), ==, KPN_NVM_BACKEND_ERROR);
  g_assert_cmpint (KPN_NVM_BACKEND_ERROR_NOT_SUPPORTED, ==, 0);
  g_assert_cmpint (KPN_NVM_BACKEND_ERROR_NOT_PRESENT, ==, 1);
}

static void
test_empty_slots (void)
{
  g_autoptr(GObject) backend = G_OBJECT (g_object_new (TEST_TYPE_EMPTY_BACKEND, NULL));
  g_autoptr(GError) error = NULL;
  const guint8 data[7] = {};

  // Each expected message must match in full, function name included. g_test_init makes any
  // critical the test did not expect fatal.
  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_do_read: assertion 'iface->do_read != NULL' failed");
  g_assert_null (kpn_nvm_backend_do_read (KPN_NVM_BACKEND (backend), NULL, &error));
  g_test_assert_expected_messages ();
  g_assert_no_error (error);

  /* The debug line comes before the slot check. */
  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "kpn_nvm_backend_do_flush: buffer length 7");
  g_test_expect_message (G_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_backend_do_flush: assertion 'iface->do_flush != NULL' failed");
  g_assert_false (kpn_nvm_backend_do_flush (KPN_NVM_BACKEND (backend), data, sizeof data, NULL, &error));
  g_test_assert_expected_messages ();
  g_assert_no_error (error);

  // With no slot, can_write_blocks answers FALSE and, since no message is expected here, must log
  // no critical.
  g_assert_false (kpn_nvm_backend_can_write_blocks (KPN_NVM_BACKEND (backend)));
}

static void
test_plain_pass_through (void)
{
  g_autoptr(KpnTestBackend) backend = kpn_test_backend_new (KPN_TEST_BACKEND_BYTE_PATH);
  KpnNvmBackend *b = KPN_NVM_BACKEND (backend);
  g_autoptr(GError) error = NULL;
  const guint8 data[5] = { 1, 2, 3, 4, 5 };

  /* Nothing stored: the slot's error comes through unchanged. */
  g_assert_null (kpn_nvm_backend_do_read (b, NULL, &error));
  g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
  g_clear_error (&error);

  g_assert_true (kpn_nvm_backend_do_flush (b, data, sizeof data, NULL, &error));
  g_assert_no_error (error);
  gsize len = 0;
  const guint8 *stored = static_cast<const guint8 *> (g_bytes_get_data (kpn_test_backend_get_image (backend), &len));
  g_assert_cmpmem (stored, len, data, sizeof data);

  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (b, NULL, &error);
  g_assert_no_error (error);
  // The wrapper returns the slot's stream itself, the same pointer the backend kept.
  g_assert_true (stream == kpn_test_backend_peek_last_stream (backend));

  kpn_test_backend_set_fail (backend, TRUE);
  // With failure injected, the slot's GError reaches the caller unchanged, message included.
  g_assert_false (kpn_nvm_backend_do_flush (b, data, sizeof data, NULL, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "Injected failure");

  // The log shows four calls in order. The failed flush is included because the backend logs
  // before failing.
  g_assert_cmpstr (kpn_test_backend_get_log (backend), ==, "do_read;do_flush:5;do_read;do_flush:5;");
  g_assert_false (kpn_nvm_backend_can_write_blocks (b));
}

// The test uses 255 blocks, which fills the slot's guint8 count.
static void
test_block_path (void)
{
  g_autoptr(KpnTestBackend) backend = kpn_test_backend_new (KPN_TEST_BACKEND_BLOCK_PATH);
  KpnNvmBackend *b = KPN_NVM_BACKEND (backend);
  g_autoptr(GError) error = NULL;
  payg_nv_block_t blocks[255];

  // Ids cycle through 0..31, so block 254 gets 254 % 32 = 30, the last id in the log's suffix.
  for (guint i = 0; i < G_N_ELEMENTS (blocks); i++)
    blocks[i] = test_block_new (static_cast<guint8> (i % 32), 0);

  g_assert_true (kpn_nvm_backend_can_write_blocks (b));
  kpn_nvm_backend_write_blocks (b, blocks, 2);
  kpn_nvm_backend_write_blocks (b, blocks, G_N_ELEMENTS (blocks));
  // The timestamp is logged as given, so 42000000 appears as "flush_blocks:42000000;".
  g_assert_true (kpn_nvm_backend_flush_blocks (b, 42000000, NULL, &error));
  g_assert_no_error (error);

  /* 255 records reach the slot, ids 0..31 repeating. */
  const char *log = kpn_test_backend_get_log (backend);
  g_assert_true (g_str_has_prefix (log, "write_blocks:0,1;write_blocks:0,1,2,"));
  g_assert_true (g_str_has_suffix (log, ",29,30;flush_blocks:42000000;"));
  g_auto(GStrv) entries = g_strsplit (log, ";", -1);
  // entries[1] is the second write_blocks entry. Splitting its ids on commas must give 255 of
  // them.
  g_auto(GStrv) ids = g_strsplit (entries[1] + strlen ("write_blocks:"), ",", -1);
  g_assert_cmpuint (g_strv_length (ids), ==, 255);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/nvm/backend/error-domain", test_error_domain);
  g_test_add_func ("/nvm/backend/empty-slots", test_empty_slots);
  g_test_add_func ("/nvm/backend/plain-pass-through", test_plain_pass_through);
  g_test_add_func ("/nvm/backend/block-path", test_block_path);
  return g_test_run ();
}
