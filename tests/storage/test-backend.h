/* KpnTestBackend: a KpnNvmBackend that records its calls.
 *
 * It serves one path, byte or block, chosen at creation.  Every slot call is
 * appended to a log, one entry per call followed by ";":
 *   "do_read", "do_flush:<length>", "write_blocks:<id>,<id>...",
 *   "flush_blocks:<timestamp>".
 * do_read returns a stream over the stored image (kpn_test_backend_set_image),
 * or fails with KPN_NVM_BACKEND_ERROR_NOT_PRESENT when none is stored; a
 * successful do_flush stores what it was given. */
#pragma once

#include "nvm-backend.h"

G_BEGIN_DECLS

typedef enum
{
  KPN_TEST_BACKEND_BYTE_PATH,
  KPN_TEST_BACKEND_BLOCK_PATH,
} KpnTestBackendPath;

#define KPN_TYPE_TEST_BACKEND (kpn_test_backend_get_type ())
G_DECLARE_FINAL_TYPE (KpnTestBackend, kpn_test_backend, KPN, TEST_BACKEND, GObject)

KpnTestBackend *kpn_test_backend_new (KpnTestBackendPath path);

/* The image do_read serves; NULL: nothing stored. */
void kpn_test_backend_set_image (KpnTestBackend *self, GBytes *image);
/* The image last stored by do_flush or set, or NULL. */
GBytes *kpn_test_backend_get_image (KpnTestBackend *self);

/* While TRUE, do_flush and flush_blocks fail with G_IO_ERROR_FAILED,
 * "Injected failure", and store nothing. */
void kpn_test_backend_set_fail (KpnTestBackend *self, gboolean fail);

const char *kpn_test_backend_get_log (KpnTestBackend *self);
/* Appends a note of the test's own, so that the order of other events against
 * the backend's calls can be asserted. */
void kpn_test_backend_log (KpnTestBackend *self, const char *entry);
void kpn_test_backend_clear_log (KpnTestBackend *self);

/* The stream the last do_read returned (not a reference). */
GInputStream *kpn_test_backend_peek_last_stream (KpnTestBackend *self);

G_END_DECLS
