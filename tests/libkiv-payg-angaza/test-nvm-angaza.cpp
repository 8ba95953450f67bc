/*
 * Tests the block store over an in-memory backend that records each call in a text log, so every
 * test checks both the store's answers and exactly which backend calls a step caused. A fixture
 * builds the clock, backend and store, binds them through kpn_nvm_resolve_backend and clears the
 * log. Writes schedule idle flushes, and run_pending drains them from the default main context.
 * Images are built with the separate writer from test-image.h and compared byte for byte with what
 * the backend holds. Further tests cover the image helpers, the interface wrappers' guards, the
 * file path and the RTC update that a flush queues.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "hwclock-private.h"
#include "hwclock.h"
#include "nvm-angaza.h"
#include "nvm-backend-memory.h"
#include "nvm-backend-file.h"
#include "real-clock.h"
#include "rtc-private.h"
#include "test-clock.h"
#include "test-engine.h"
#include "test-image.h"

// The test clocks run in whole seconds, while images hold microseconds, so the stamps expected
// below are NOW * G_USEC_PER_SEC.
static constexpr gint64 NOW = 1700000000;

static GBytes *
bytes_of (const guint8 *data, gsize len)
{
  return g_bytes_new (data, len);
}

static void
run_pending (void)
{
  // Dispatches without blocking until nothing is ready, so every idle flush or queued callback,
  // including ones added while dispatching, has run before the next assertion.
  while (g_main_context_iteration (NULL, FALSE))
    ;
}

// Holds one reference to each object; fixture_teardown drops them, the store first.
struct Fixture
{
  KpgTestClock *clock;
  KpnNvmBackendMemory *backend;
  KpnNvmAngaza *store;
};

/* A store bound to a memory backend; @image NULL: the backend is empty. */
static void
fixture_setup (Fixture *f, KpnNvmBackendMemoryPath path, GBytes *image)
{
  g_autoptr(GError) error = NULL;

  f->clock = kpg_test_clock_new (NOW, 100);
  f->backend = kpn_nvm_backend_memory_new (path, 0);
  kpn_nvm_backend_memory_set_image (f->backend, image);
  f->store = kpn_nvm_angaza_new (KPG_CLOCK (f->clock));
  // Binding loads @image into the store; with NULL the backend holds no store, and binding still
  // succeeds.
  g_assert_true (kpn_nvm_resolve_backend (KPN_NVM (f->store), KPN_NVM_BACKEND (f->backend), NULL, &error));
  g_assert_no_error (error);
  // Clearing here leaves in the log only the calls the test itself causes, not whatever binding
  // did.
  kpn_nvm_backend_memory_clear_log (f->backend);
}

static void
fixture_setup_present (Fixture *f, KpnNvmBackendMemoryPath path)
{
  // Version 2, an empty bitmap and a stamp of 5 s make a sound image with no blocks, so the store
  // starts out present.
  TestImage image = test_image_new (2, 0, 5 * G_USEC_PER_SEC, {});
  g_autoptr(GBytes) bytes = bytes_of (image.data (), image.size ());
  fixture_setup (f, path, bytes);
  g_assert_true (kpn_nvm_is_present (KPN_NVM (f->store)));
}

static void
fixture_teardown (Fixture *f)
{
  // The store goes before the backend, and the final run_pending drains any idle work left queued,
  // so none of it can run inside the next test.
  g_clear_object (&f->store);
  g_clear_object (&f->backend);
  g_clear_object (&f->clock);
  run_pending ();
}

static void
test_fresh_store (void)
{
  Fixture f;
  fixture_setup (&f, KPN_NVM_BACKEND_MEMORY_BYTE_PATH, NULL);
  KpnNvm *nvm = KPN_NVM (f.store);

  // An absent store reports time 0.
  g_assert_false (kpn_nvm_is_present (nvm));
  g_assert_cmpint (kpn_nvm_get_time (nvm), ==, 0);
  // Read returns 1 for an id with no block and 0 for a stored one; ids run from 0 up to
  // ANGAZA_PAYG_NV_BLOCK_ID_MAX inclusive.
  for (guint id = 0; id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX; id++)
    {
      payg_nv_block_t out = {};
      g_assert_cmpint (kpn_nvm_angaza_read (f.store, id, &out), ==, 1);
    }

  /* Nothing written: even a creating flush writes nothing. */
  g_autoptr(GError) error = NULL;
  g_assert_true (kpn_nvm_flush (nvm, TRUE, &error));
  g_assert_no_error (error);
  g_assert_false (kpn_nvm_is_present (nvm));
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "");
  fixture_teardown (&f);
}

static void
test_round_trip (void)
{
  Fixture f;
  fixture_setup (&f, KPN_NVM_BACKEND_MEMORY_BYTE_PATH, NULL);
  KpnNvm *nvm = KPN_NVM (f.store);
  const payg_nv_block_t blocks[] = { test_block_new (3, 0x30), test_block_new (5, 0x50) };

  // Blocks written to an absent store stay in memory, and reads see them at once; id 4 was never
  // written and reads 1.
  kpn_nvm_angaza_write (f.store, blocks, G_N_ELEMENTS (blocks));
  payg_nv_block_t out = {};
  g_assert_cmpint (kpn_nvm_angaza_read (f.store, 3, &out), ==, 0);
  g_assert_cmpmem (out.bytes, 8, blocks[0].bytes, 8);
  g_assert_cmpint (kpn_nvm_angaza_read (f.store, 4, &out), ==, 1);

  /* The idle flush of a store not yet on the medium touches nothing. */
  run_pending ();
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "");
  g_assert_false (kpn_nvm_is_present (nvm));

  /* The final flush creates it. */
  g_autoptr(GError) error = NULL;
  g_assert_true (kpn_nvm_flush (nvm, TRUE, &error));
  g_assert_no_error (error);
  // One do_flush of the full 272-byte image.
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "do_flush:272;");
  g_assert_true (kpn_nvm_is_present (nvm));
  // The flush stamps the store with the clock's time in microseconds.
  g_assert_cmpint (kpn_nvm_get_time (nvm), ==, NOW * G_USEC_PER_SEC);

  gsize len = 0;
  auto *stored = static_cast<const guint8 *> (g_bytes_get_data (kpn_nvm_backend_memory_get_image (f.backend), &len));
  // Bitmap 0x28 is bits 3 and 5 (8 + 32), one bit for each written block id.
  TestImage want = test_image_new (2, 0x28, NOW * G_USEC_PER_SEC, { blocks[0], blocks[1] });
  g_assert_cmpmem (stored, len, want.data (), want.size ());

  /* Loaded into a new store, the image gives the same state back. */
  g_autoptr(KpgTestClock) clock2 = kpg_test_clock_new (NOW + 3600, 0);
  g_autoptr(KpnNvmAngaza) store2 = kpn_nvm_angaza_new (KPG_CLOCK (clock2));
  g_assert_true (kpn_nvm_resolve_backend (KPN_NVM (store2), KPN_NVM_BACKEND (f.backend), NULL, &error));
  g_assert_no_error (error);
  g_assert_true (kpn_nvm_is_present (KPN_NVM (store2)));
  gint64 t = kpn_nvm_get_time (KPN_NVM (store2));
  g_assert_cmpint (t, ==, NOW * G_USEC_PER_SEC);
  // The loaded stamp is still a whole number of seconds.
  g_assert_cmpint (t % G_USEC_PER_SEC, ==, 0);
  for (guint id = 0; id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX; id++)
    {
      payg_nv_block_t a = {}, b = {};
      // Each id must give the same result and bytes in the original store and in the reloaded one.
      int ra = kpn_nvm_angaza_read (f.store, id, &a);
      g_assert_cmpint (kpn_nvm_angaza_read (store2, id, &b), ==, ra);
      g_assert_cmpint (ra, ==, (id == 3 || id == 5) ? 0 : 1);
      g_assert_cmpmem (a.bytes, 8, b.bytes, 8);
    }

  /* A present store writes on every flush, dirty or not, with a new stamp. */
  kpn_nvm_backend_memory_clear_log (f.backend);
  // store2 has written nothing, yet a non-creating flush still writes the image.
  g_assert_true (kpn_nvm_flush (KPN_NVM (store2), FALSE, &error));
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "do_flush:272;");
  stored = static_cast<const guint8 *> (g_bytes_get_data (kpn_nvm_backend_memory_get_image (f.backend), &len));
  // Offset 8 holds the new stamp from store2's clock, NOW + 3600 seconds in microseconds; the slot
  // area from offset 16 and the bitmap at offset 4 stay as they were.
  g_assert_cmpint ((gint64) test_get_be64 (stored + 8), ==, (NOW + 3600) * G_USEC_PER_SEC);
  g_assert_cmpmem (stored + 16, len - 16, want.data () + 16, want.size () - 16);
  g_assert_cmpuint (test_get_be32 (stored + 4), ==, 0x28);

  g_clear_object (&store2);
  fixture_teardown (&f);
}

static void
test_load_errors (void)
{
  // v3 is otherwise well formed, with a stamp of 7 microseconds; good is the same image at version
  // 2 with a 7 s stamp, and truncations of it make the short cases.
  TestImage v3 = test_image_new (3, 0x1, 7, { test_block_new (0, 1) });
  TestImage good = test_image_new (2, 0x1, 7 * G_USEC_PER_SEC, { test_block_new (0, 1) });

  // A code of G_IO_ERROR_FAILED means that only the domain is checked, and a NULL message means
  // that the text is not checked.
  const struct
  {
    const char *name;
    const guint8 *data;
    gsize len;
    GQuark domain;
    int code;
    const char *message;
  } cases[] = {
    { "version 3", v3.data (), v3.size (), G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Expected version 2; got 3" },
    { "short header", good.data (), 12, G_IO_ERROR, G_IO_ERROR_FAILED, NULL },
    { "short slot area", good.data (), 16 + 100, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
      "expected to read 256 bytes, but read 100 bytes" },
    { "one slot byte short", good.data (), 271, G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT,
      "expected to read 256 bytes, but read 255 bytes" },
  };

  // Each case gets fresh objects, so no state carries into the next. 16 + 100 bytes leaves 100 of
  // the 256 slot bytes (32 slots of 8), and 271 bytes leaves 255.
  for (const auto &c : cases)
    {
      g_test_message ("%s", c.name);
      g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, 0);
      g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, 0);
      g_autoptr(GBytes) bytes = bytes_of (c.data, c.len);
      kpn_nvm_backend_memory_set_image (backend, bytes);
      g_autoptr(KpnNvmAngaza) store = kpn_nvm_angaza_new (KPG_CLOCK (clock));
      g_autoptr(GError) error = NULL;

      // The load fails, so resolve returns FALSE with the error set.
      g_assert_false (kpn_nvm_resolve_backend (KPN_NVM (store), KPN_NVM_BACKEND (backend), NULL, &error));
      g_assert_nonnull (error);
      g_assert_true (error->domain == c.domain);
      if (c.code != G_IO_ERROR_FAILED)
        g_assert_cmpint (error->code, ==, c.code);
      if (c.message != NULL)
        g_assert_cmpstr (error->message, ==, c.message);

      /* Nothing of the failed image reached the store, nor was it bound. */
      g_assert_false (kpn_nvm_is_present (KPN_NVM (store)));
      g_assert_cmpint (kpn_nvm_get_time (KPN_NVM (store)), ==, 0);
      payg_nv_block_t out;
      g_assert_cmpint (kpn_nvm_angaza_read (store, 0, &out), ==, 1);
      // The backend property stays NULL, because a failed load does not bind the backend.
      g_autoptr(GObject) bound = NULL;
      g_object_get (store, "backend", &bound, NULL);
      g_assert_null (bound);
    }

  /* Bytes after the image are ignored. */
  guint8 longer[300] = {};
  memcpy (longer, good.data (), good.size ());
  memset (longer + good.size (), 0xee, sizeof longer - good.size ());
  g_autoptr(GBytes) bytes = bytes_of (longer, sizeof longer);
  Fixture f;
  fixture_setup (&f, KPN_NVM_BACKEND_MEMORY_BYTE_PATH, bytes);
  g_assert_true (kpn_nvm_is_present (KPN_NVM (f.store)));
  // A time of 7 s comes from the header and proves the image was loaded.
  g_assert_cmpint (kpn_nvm_get_time (KPN_NVM (f.store)), ==, 7 * G_USEC_PER_SEC);
  fixture_teardown (&f);
}

static void
test_coalesced_flush (void)
{
  Fixture f;
  // The store is present, so its writes schedule idle flushes.
  fixture_setup_present (&f, KPN_NVM_BACKEND_MEMORY_BYTE_PATH);
  payg_nv_block_t a = test_block_new (1, 0x10), b = test_block_new (2, 0x20), c = test_block_new (1, 0x99);

  // Only the first write is checked for the scheduling message; the single do_flush below shows
  // that the second write adds no flush of its own.
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "kpn_nvm_angaza_write: scheduling flush");
  kpn_nvm_angaza_write (f.store, &a, 1);
  g_test_assert_expected_messages ();
  kpn_nvm_angaza_write (f.store, &b, 1);
  /* Default idle work queued after the writes still runs before the flush. */
  g_idle_add_once ([] (gpointer data) { kpn_nvm_backend_memory_log (KPN_NVM_BACKEND_MEMORY (data), "idle"); }, f.backend);
  run_pending ();
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "idle;do_flush:272;");

  /* A third write after that flush schedules a new one, which carries the
   * latest content of block 1. */
  kpn_nvm_backend_memory_clear_log (f.backend);
  kpn_nvm_angaza_write (f.store, &c, 1);
  run_pending ();
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "do_flush:272;");
  gsize len = 0;
  auto *stored = static_cast<const guint8 *> (g_bytes_get_data (kpn_nvm_backend_memory_get_image (f.backend), &len));
  // Bitmap 0x6 is bits 1 and 2; slot 1 now holds c's content, not a's.
  TestImage want = test_image_new (2, 0x6, NOW * G_USEC_PER_SEC, { c, b });
  g_assert_cmpmem (stored, len, want.data (), want.size ());
  fixture_teardown (&f);
}

static void
test_bad_block_in_write (void)
{
  // Each case puts a bad block second of three: id 40 is past the largest id, and the other block
  // fails the validity check.
  const struct
  {
    payg_nv_block_t second;
    const char *message;
  } cases[] = {
    { test_block_new (40, 0x40), "kpn_nvm_angaza_write: assertion 'block_id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX' failed" },
    { test_block_new_invalid (6, 0x60), "kpn_nvm_angaza_write: assertion 'payg_nv_block_is_valid (block)' failed" },
  };

  for (const auto &c : cases)
    {
      // Both backend paths are tried, since the block path hands blocks to the backend during the
      // write itself.
      for (auto path : { KPN_NVM_BACKEND_MEMORY_BYTE_PATH, KPN_NVM_BACKEND_MEMORY_BLOCK_PATH })
        {
          Fixture f;
          fixture_setup_present (&f, path);
          const payg_nv_block_t blocks[] = { test_block_new (9, 0x90), c.second, test_block_new (10, 0xa0) };

          g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, c.message);
          // The write stops at the bad block and emits a critical warning.
          kpn_nvm_angaza_write (f.store, blocks, G_N_ELEMENTS (blocks));
          g_test_assert_expected_messages ();

          /* The first block is kept, the rest of the call is skipped. */
          payg_nv_block_t out;
          // Block 9 came before the bad block and is stored; block 10 came after it and is not,
          // and the invalid block 6 is not stored either.
          g_assert_cmpint (kpn_nvm_angaza_read (f.store, 9, &out), ==, 0);
          g_assert_cmpint (kpn_nvm_angaza_read (f.store, 10, &out), ==, 1);
          g_assert_cmpint (kpn_nvm_angaza_read (f.store, 6, &out), ==, 1);

          /* No flush scheduled by that call.  A block backend was handed
           * exactly the block the store kept: the bad one never reaches the
           * medium, so medium and memory hold the same blocks. */
          run_pending ();
          // On the byte path the log is empty because no flush was scheduled; on the block path
          // only block 9 was handed over.
          const char *want = path == KPN_NVM_BACKEND_MEMORY_BLOCK_PATH ? "write_blocks:9;" : "";
          g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, want);
          fixture_teardown (&f);
        }
    }
}

static void
test_block_path (void)
{
  Fixture f;
  // A block-path backend with no store: blocks reach the backend as they are written, and flushes
  // go through flush_blocks, not do_flush.
  fixture_setup (&f, KPN_NVM_BACKEND_MEMORY_BLOCK_PATH, NULL);
  const payg_nv_block_t blocks[] = { test_block_new (3, 0x30), test_block_new (5, 0x50) };

  kpn_nvm_angaza_write (f.store, blocks, G_N_ELEMENTS (blocks));
  run_pending ();
  // Both blocks are handed over in one call, in the order written; the absent store schedules no
  // flush.
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "write_blocks:3,5;");

  g_autoptr(GError) error = NULL;
  // Moving the wall clock on by one second makes the flush stamp differ from NOW.
  kpg_test_clock_set_wallclock_time (f.clock, NOW + 1);
  g_assert_true (kpn_nvm_flush (KPN_NVM (f.store), TRUE, &error));
  g_assert_no_error (error);
  // flush_blocks logs its stamp in microseconds.
  g_autofree char *want = g_strdup_printf ("write_blocks:3,5;flush_blocks:%" G_GINT64_FORMAT ";",
                                           (NOW + 1) * G_USEC_PER_SEC);
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, want);
  g_assert_true (kpn_nvm_is_present (KPN_NVM (f.store)));
  /* Nothing went through the byte path; the backend committed the staged
   * blocks with the stamp. */
  gsize len = 0;
  auto *stored = static_cast<const guint8 *> (g_bytes_get_data (kpn_nvm_backend_memory_get_image (f.backend), &len));
  TestImage want_image = test_image_new (2, 0x28, (NOW + 1) * G_USEC_PER_SEC, { blocks[0], blocks[1] });
  g_assert_cmpmem (stored, len, want_image.data (), want_image.size ());

  /* What the blocks reached, a new store reads back. */
  g_autoptr(KpnNvmAngaza) store2 = kpn_nvm_angaza_new (KPG_CLOCK (f.clock));
  // A new store bound to the same backend reads back the committed stamp and blocks.
  g_assert_true (kpn_nvm_resolve_backend (KPN_NVM (store2), KPN_NVM_BACKEND (f.backend), NULL, &error));
  g_assert_no_error (error);
  g_assert_cmpint (kpn_nvm_get_time (KPN_NVM (store2)), ==, (NOW + 1) * G_USEC_PER_SEC);
  for (guint id = 0; id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX; id++)
    {
      payg_nv_block_t out = {};
      int r = kpn_nvm_angaza_read (store2, id, &out);
      g_assert_cmpint (r, ==, (id == 3 || id == 5) ? 0 : 1);
      if (r == 0)
        g_assert_cmpmem (out.bytes, 8, blocks[id == 3 ? 0 : 1].bytes, 8);
    }
  g_clear_object (&store2);

  /* Once present, the idle flush goes through flush_blocks too. */
  kpn_nvm_backend_memory_clear_log (f.backend);
  // Rewriting block 3 in the now-present store hands it over at once and schedules an idle flush,
  // which commits through flush_blocks with the unchanged clock's stamp.
  kpn_nvm_angaza_write (f.store, blocks, 1);
  run_pending ();
  g_autofree char *want2 = g_strdup_printf ("write_blocks:3;flush_blocks:%" G_GINT64_FORMAT ";",
                                            (NOW + 1) * G_USEC_PER_SEC);
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, want2);
  fixture_teardown (&f);
}

static void
test_explicit_flush_failure (void)
{
  Fixture f;
  fixture_setup (&f, KPN_NVM_BACKEND_MEMORY_BYTE_PATH, NULL);
  KpnNvm *nvm = KPN_NVM (f.store);
  const payg_nv_block_t block = test_block_new (0, 1);
  g_autoptr(GError) error = NULL;

  kpn_nvm_angaza_write (f.store, &block, 1);
  // Every do_flush fails from here until the failures are cleared.
  kpn_nvm_backend_memory_set_failures (f.backend, KPN_NVM_BACKEND_MEMORY_FAIL_FLUSH);
  g_assert_false (kpn_nvm_flush (nvm, TRUE, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_FAILED);
  g_assert_cmpstr (error->message, ==, "Injected failure");
  g_clear_error (&error);
  // A failed creating flush leaves the store absent.
  g_assert_false (kpn_nvm_is_present (nvm));
  /* The stamp is taken before the write. */
  g_assert_cmpint (kpn_nvm_get_time (nvm), ==, NOW * G_USEC_PER_SEC);

  /* Still dirty: the next creating flush writes. */
  kpn_nvm_backend_memory_set_failures (f.backend, KPN_NVM_BACKEND_MEMORY_FAIL_NONE);
  // With the failure cleared, the same creating flush writes, because the block is still
  // unflushed.
  g_assert_true (kpn_nvm_flush (nvm, TRUE, &error));
  g_assert_no_error (error);
  g_assert_true (kpn_nvm_is_present (nvm));
  // Two do_flush entries: the failed attempt is logged as well as the one that succeeded.
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "do_flush:272;do_flush:272;");
  fixture_teardown (&f);
}

static void
test_idle_flush_failure_is_fatal (void)
{
  // In the child, the idle flush fails and ends the process, so the return is never reached.
  if (g_test_subprocess ())
    {
      Fixture f;
      fixture_setup_present (&f, KPN_NVM_BACKEND_MEMORY_BYTE_PATH);
      const payg_nv_block_t block = test_block_new (0, 1);
      kpn_nvm_backend_memory_set_failures (f.backend, KPN_NVM_BACKEND_MEMORY_FAIL_FLUSH);
      kpn_nvm_angaza_write (f.store, &block, 1);
      run_pending ();
      return; /* not reached */
    }
  // With NULL, this same test runs again in a child process; the parent then checks that the child
  // failed and what it printed on stderr.
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_failed ();
  g_test_trap_assert_stderr ("*ERROR*kpn_nvm_angaza_idle_flush_cb: Injected failure*");
}

static void
test_dispose_with_pending_flush (void)
{
  Fixture f;
  fixture_setup_present (&f, KPN_NVM_BACKEND_MEMORY_BYTE_PATH);
  const payg_nv_block_t block = test_block_new (0, 1);

  kpn_nvm_angaza_write (f.store, &block, 1);
  // The last store reference is dropped while its idle flush is pending; draining afterwards must
  // reach no backend call.
  g_clear_object (&f.store);
  run_pending ();
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (f.backend), ==, "");
  fixture_teardown (&f);
}

static void
test_default_clock (void)
{
  // With a NULL clock the store builds a real clock, read back here through the clock property.
  g_autoptr(KpnNvmAngaza) store = kpn_nvm_angaza_new (NULL);
  g_autoptr(GObject) clock = NULL;
  g_object_get (store, "clock", &clock, NULL);
  g_assert_true (KPG_IS_REAL_CLOCK (clock));
}

static void
test_get_file (void)
{
  const struct
  {
    const char *value; /* NULL: unset */
    const char *path;
  } cases[] = {
    { NULL, "/var/lib/kiv-payg/angaza" },
    { "", "/var/lib/kiv-payg/angaza" },
    { "/tmp/kiv-payg-test/store", "/tmp/kiv-payg-test/store" },
  };
  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, 0);
  g_autoptr(KpnNvmAngaza) store = kpn_nvm_angaza_new (KPG_CLOCK (clock));

  // Unset and empty values both give the default path; any other value is used as the path.
  for (const auto &c : cases)
    {
      if (c.value == NULL)
        g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
      else
        g_setenv ("KPN_NVM_BACKEND_FILE_PATH", c.value, TRUE);
      // Two calls give two distinct GFile objects for the same path, each owned by its caller.
      g_autoptr(GFile) a = kpn_nvm_get_file (KPN_NVM (store));
      g_autoptr(GFile) b = kpn_nvm_get_file (KPN_NVM (store));
      g_assert_cmpstr (g_file_peek_path (a), ==, c.path);
      g_assert_true (a != b);
    }
  // Unset again, so later tests see the variable unset, as main left it.
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
}

static void
test_magic_signature (void)
{
  static const guint8 want[] = { 0x5c, 0x07, 0xe9, 0x31, 0xa4, 0x6b, 0xd2, 0x88,
                                 0x0f, 0x73, 0xb6, 0x1d, 0xe5, 0x49, 0x2a, 0xc0 };
  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, 0);
  g_autoptr(KpnNvmAngaza) store = kpn_nvm_angaza_new (KPG_CLOCK (clock));
  g_autoptr(GBytes) sig = kpn_nvm_get_magic_signature (KPN_NVM (store));
  gsize len = 0;
  const void *data = g_bytes_get_data (sig, &len);
  // Both the length and the content must match the 16 bytes.
  g_assert_cmpmem (data, len, want, sizeof want);
}

static void
test_resolve_missing_file (void)
{
  // A fresh temporary directory; the store file inside it does not exist yet.
  g_autofree char *dir = g_dir_make_tmp ("kpn-resolve-XXXXXX", NULL);
  g_assert_nonnull (dir);
  g_autofree char *path = g_build_filename (dir, "angaza", NULL);
  g_autoptr(GFile) file = g_file_new_for_path (path);
  g_autoptr(GError) error = NULL;
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_file_new (file, NULL, &error);
  g_assert_no_error (error);
  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, 0);
  g_autoptr(KpnNvmAngaza) store = kpn_nvm_angaza_new (KPG_CLOCK (clock));

  g_autofree char *want = g_strdup_printf ("The KpnNvmBackendFile Is Not Present: No file exists at path %s", path);
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, want);
  // A missing file is not an error: resolve succeeds, logs why the store is absent and binds the
  // backend.
  g_assert_true (kpn_nvm_resolve_backend (KPN_NVM (store), backend, NULL, &error));
  g_test_assert_expected_messages ();
  g_assert_no_error (error);
  g_assert_false (kpn_nvm_is_present (KPN_NVM (store)));
  g_autoptr(GObject) bound = NULL;
  g_object_get (store, "backend", &bound, NULL);
  g_assert_true (bound == G_OBJECT (backend));

  /* The store is created by the final flush, and a new store finds it. */
  const payg_nv_block_t block = test_block_new (31, 0x31);
  kpn_nvm_angaza_write (store, &block, 1);
  g_assert_true (kpn_nvm_flush (KPN_NVM (store), TRUE, &error));
  g_assert_no_error (error);
  g_autoptr(KpnNvmAngaza) store2 = kpn_nvm_angaza_new (KPG_CLOCK (clock));
  g_assert_true (kpn_nvm_resolve_backend (KPN_NVM (store2), backend, NULL, &error));
  g_assert_no_error (error);
  payg_nv_block_t out;
  g_assert_cmpint (kpn_nvm_angaza_read (store2, 31, &out), ==, 0);
  g_assert_cmpmem (out.bytes, 8, block.bytes, 8);

  // The stores are dropped and idle work drained before the file is removed; unlink returning 0
  // also confirms that the flush created the file.
  g_clear_object (&store);
  g_clear_object (&store2);
  run_pending ();
  g_assert_cmpint (g_unlink (path), ==, 0);
  g_assert_cmpint (g_rmdir (dir), ==, 0);
}

/* A KpnNvm that fills none of its slots. */
#define TEST_TYPE_EMPTY_NVM (test_empty_nvm_get_type ())
// Implements the interface with an empty iface_init, so every vfunc that the wrappers check stays
// NULL.
G_DECLARE_FINAL_TYPE (TestEmptyNvm, test_empty_nvm, TEST, EMPTY_NVM, GObject)

struct _TestEmptyNvm
{
  GObject parent_instance;
};

static void
test_empty_nvm_iface_init (KpnNvmInterface *)
{
}

G_DEFINE_FINAL_TYPE_WITH_CODE (TestEmptyNvm, test_empty_nvm, G_TYPE_OBJECT,
                               G_IMPLEMENT_INTERFACE (KPN_TYPE_NVM, test_empty_nvm_iface_init))

static void
test_empty_nvm_set_property (GObject *, guint, const GValue *, GParamSpec *)
{
}

static void
test_empty_nvm_get_property (GObject *, guint, GValue *, GParamSpec *)
{
}

static void
test_empty_nvm_class_init (TestEmptyNvmClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->set_property = test_empty_nvm_set_property;
  object_class->get_property = test_empty_nvm_get_property;
  // The interface's clock and backend properties are overridden with ids 1 and 2; the accessors
  // above do nothing with them.
  g_object_class_override_property (object_class, 1, "clock");
  g_object_class_override_property (object_class, 2, "backend");
}

static void
test_empty_nvm_init (TestEmptyNvm *)
{
}

static void
test_wrapper_guards (void)
{
  // A plain GObject cast to KpnNvm fails each wrapper's type check; TestEmptyNvm passes that check
  // but fails the vfunc check.
  g_autoptr(GObject) not_nvm = G_OBJECT (g_object_new (G_TYPE_OBJECT, NULL));
  auto *bad = reinterpret_cast<KpnNvm *> ((GObject *) not_nvm);
  g_autoptr(GObject) empty_obj = G_OBJECT (g_object_new (TEST_TYPE_EMPTY_NVM, NULL));
  KpnNvm *empty = KPN_NVM (empty_obj);
  g_autoptr(KpnNvmBackendMemory) backend = kpn_nvm_backend_memory_new (KPN_NVM_BACKEND_MEMORY_BYTE_PATH, 0);
  KpnNvmBackend *be = KPN_NVM_BACKEND (backend);
  g_autoptr(GError) error = NULL;

// Each call must emit exactly the given critical in the library's log domain; the inner assertion
// checks the value returned on refusal, which is FALSE, NULL, or G_MININT64 for get_time.
#define EXPECT(msg, call)                                                     \
  G_STMT_START {                                                              \
    g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, msg);          \
    call;                                                                     \
    g_test_assert_expected_messages ();                                       \
  } G_STMT_END

  EXPECT ("kpn_nvm_is_present: assertion 'KPN_IS_NVM (self)' failed", g_assert_false (kpn_nvm_is_present (bad)));
  EXPECT ("kpn_nvm_get_time: assertion 'KPN_IS_NVM (self)' failed",
          g_assert_cmpint (kpn_nvm_get_time (bad), ==, G_MININT64));
  EXPECT ("kpn_nvm_flush: assertion 'KPN_IS_NVM (self)' failed", g_assert_false (kpn_nvm_flush (bad, TRUE, &error)));
  EXPECT ("kpn_nvm_load_backend: assertion 'KPN_IS_NVM (self)' failed",
          g_assert_false (kpn_nvm_load_backend (bad, be, NULL, &error)));
  EXPECT ("kpn_nvm_get_magic_signature: assertion 'KPN_IS_NVM (self)' failed",
          g_assert_null (kpn_nvm_get_magic_signature (bad)));
  EXPECT ("kpn_nvm_get_file: assertion 'KPN_IS_NVM (self)' failed", g_assert_null (kpn_nvm_get_file (bad)));
  EXPECT ("kpn_nvm_resolve_backend: assertion 'KPN_IS_NVM (self)' failed",
          g_assert_false (kpn_nvm_resolve_backend (bad, be, NULL, &error)));

  EXPECT ("kpn_nvm_is_present: assertion 'iface->is_present != NULL' failed",
          g_assert_false (kpn_nvm_is_present (empty)));
  EXPECT ("kpn_nvm_get_time: assertion 'iface->get_time != NULL' failed",
          g_assert_cmpint (kpn_nvm_get_time (empty), ==, G_MININT64));
  EXPECT ("kpn_nvm_flush: assertion 'iface->flush != NULL' failed",
          g_assert_false (kpn_nvm_flush (empty, TRUE, &error)));
  EXPECT ("kpn_nvm_load_backend: assertion 'iface->load_backend != NULL' failed",
          g_assert_false (kpn_nvm_load_backend (empty, be, NULL, &error)));
  EXPECT ("kpn_nvm_get_magic_signature: assertion 'iface->get_magic_signature != NULL' failed",
          g_assert_null (kpn_nvm_get_magic_signature (empty)));
  EXPECT ("kpn_nvm_get_file: assertion 'iface->get_file != NULL' failed", g_assert_null (kpn_nvm_get_file (empty)));

  g_autoptr(KpgTestClock) clock = kpg_test_clock_new (NOW, 0);
  g_autoptr(KpnNvmAngaza) store = kpn_nvm_angaza_new (KPG_CLOCK (clock));
  KpnNvm *nvm = KPN_NVM (store);
  // The plain GObject, cast to a backend and to a cancellable, trips the argument checks of the
  // two loading wrappers.
  auto *not_backend = reinterpret_cast<KpnNvmBackend *> ((GObject *) not_nvm);
  g_autoptr(GObject) not_cancellable = G_OBJECT (g_object_new (G_TYPE_OBJECT, NULL));
  auto *bad_cancellable = reinterpret_cast<GCancellable *> ((GObject *) not_cancellable);

  for (const char *fn : { "kpn_nvm_load_backend", "kpn_nvm_resolve_backend" })
    {
      // The lambda picks the wrapper by name, so one set of checks runs against both.
      auto call = [&] (KpnNvmBackend *b, GCancellable *c, GError **e) {
        return g_str_equal (fn, "kpn_nvm_load_backend") ? kpn_nvm_load_backend (nvm, b, c, e)
                                                          : kpn_nvm_resolve_backend (nvm, b, c, e);
      };
      g_autofree char *m1 = g_strdup_printf ("%s: assertion 'KPN_IS_NVM_BACKEND (backend)' failed", fn);
      EXPECT (m1, g_assert_false (call (not_backend, NULL, &error)));
      g_autofree char *m2 = g_strdup_printf (
          "%s: assertion 'cancellable == NULL || G_IS_CANCELLABLE (cancellable)' failed", fn);
      EXPECT (m2, g_assert_false (call (be, bad_cancellable, &error)));
      // An error that is already set must be refused and left as it was, message included.
      g_autoptr(GError) set = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED, "already set");
      g_autofree char *m3 = g_strdup_printf ("%s: assertion 'error == NULL || *error == NULL' failed", fn);
      EXPECT (m3, g_assert_false (call (be, NULL, &set)));
      g_assert_cmpstr (set->message, ==, "already set");
    }
  // No refused call set error.
  g_assert_no_error (error);
  /* None of the refused calls reached the backend. */
  g_assert_cmpstr (kpn_nvm_backend_memory_get_log (backend), ==, "");

  /* The block store's own guards. */
  EXPECT ("kpn_nvm_angaza_new: assertion 'clock == NULL || KPG_IS_CLOCK (clock)' failed",
          g_assert_null (kpn_nvm_angaza_new (reinterpret_cast<KpgClock *> ((GObject *) not_nvm))));
  payg_nv_block_t out = {};
  // Id 32 is one past the largest slot; both refusals return 1, the same as for a missing block.
  EXPECT ("kpn_nvm_angaza_read: assertion 'block_id <= ANGAZA_PAYG_NV_BLOCK_ID_MAX' failed",
          g_assert_cmpint (kpn_nvm_angaza_read (store, 32, &out), ==, 1));
  EXPECT ("kpn_nvm_angaza_read: assertion 'KPN_IS_NVM_ANGAZA (self)' failed",
          g_assert_cmpint (kpn_nvm_angaza_read (NULL, 0, &out), ==, 1));
  const payg_nv_block_t block = test_block_new (0, 0);
  EXPECT ("kpn_nvm_angaza_write: assertion 'KPN_IS_NVM_ANGAZA (self)' failed", kpn_nvm_angaza_write (NULL, &block, 1));
#undef EXPECT
}

static void
test_slot_with_wrong_id (void)
{
  /* Bit 2 set, but the record in slot 2 says it is block 7. */
  payg_nv_block_t stray = test_block_new (7, 0x70);
  // Bit 2 is the value 4 in the bitmap; the stray record goes at offset 16 + 8 * 2 = 32.
  TestImage image = test_image_new (2, 1u << 2, 0, {});
  memcpy (&image[16 + 8 * 2], stray.bytes, 8);
  g_autoptr(GBytes) bytes = bytes_of (image.data (), image.size ());
  Fixture f;
  // Binding accepts this image; the mismatch shows up only when slot 2 is read.
  fixture_setup (&f, KPN_NVM_BACKEND_MEMORY_BYTE_PATH, bytes);

  payg_nv_block_t out = {};
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL,
                         "kpn_nvm_angaza_read: assertion 'payg_nv_block_id (&test_block) == block_id' failed");
  // The read refuses the record with a critical warning and returns 1.
  g_assert_cmpint (kpn_nvm_angaza_read (f.store, 2, &out), ==, 1);
  g_test_assert_expected_messages ();
  fixture_teardown (&f);
}

/* A fake RTC that only counts writes, for the flush's clock upkeep. */
static guint rtc_sets;

// Entries in KpgRtcOps order: the first returns 99; the read reports today's day and month a year
// ahead of the system's, with a zero time of day; the set only counts; the last returns the system
// time.
static const KpgRtcOps counting_rtc = {
  [] (const char *, int) { return 99; },
  [] (int, struct rtc_time *tm) {
    time_t now = time (NULL);
    struct tm t;
    gmtime_r (&now, &t);
    memset (tm, 0, sizeof *tm);
    tm->tm_mday = t.tm_mday;
    tm->tm_mon = t.tm_mon;
    tm->tm_year = t.tm_year + 1;
    return 0;
  },
  [] (int, const struct rtc_time *) { rtc_sets++; return 0; },
  [] () { return time (NULL); },
};

static void
test_flush_queues_clock_update (void)
{
  // Installs the fake ops and starts the hwclock over, so that it uses them.
  kpg_rtc_set_ops_for_testing (&counting_rtc);
  payg_hwclock_reset_for_testing ();
  g_assert_true (payg_hwclock_init ());
  // Counting starts after init, so only the updates that flushes queue are counted.
  rtc_sets = 0;

  /* Queued even when the flush then fails its slot check. */
  g_autoptr(GObject) empty_obj = G_OBJECT (g_object_new (TEST_TYPE_EMPTY_NVM, NULL));
  // The flush fails its vfunc check, yet an RTC update is still queued and runs when the loop is
  // drained.
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, "kpn_nvm_flush: assertion 'iface->flush != NULL' failed");
  g_assert_false (kpn_nvm_flush (KPN_NVM (empty_obj), TRUE, NULL));
  g_test_assert_expected_messages ();
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Updated RTC time to *");
  run_pending ();
  g_test_assert_expected_messages ();
  g_assert_cmpuint (rtc_sets, ==, 1);

  /* And by the store's flushes. */
  Fixture f;
  fixture_setup_present (&f, KPN_NVM_BACKEND_MEMORY_BYTE_PATH);
  // A store flush queues the second update, raising the count to 2.
  g_assert_true (kpn_nvm_flush (KPN_NVM (f.store), FALSE, NULL));
  g_test_expect_message (KIV_PAYG_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, "Updated RTC time to *");
  run_pending ();
  g_test_assert_expected_messages ();
  g_assert_cmpuint (rtc_sets, ==, 2);
  fixture_teardown (&f);
  // Restores the default ops and a fresh hwclock for the tests that follow.
  kpg_rtc_set_ops_for_testing (NULL);
  payg_hwclock_reset_for_testing ();
}

/* An image written with the format's writer reads back field by field, and
 * is sound exactly when its version and every block its bitmap names are. */
static void
test_image_format (void)
{
  // Slots 0 and 5 hold valid blocks, and bitmap 0x21 is bits 0 and 5.
  std::array<payg_nv_block_t, KPN_NVM_ANGAZA_N_SLOTS> slots {};
  slots[0] = test_block_new (0, 0x10);
  slots[5] = test_block_new (5, 0x15);
  /* Not named by the bitmap: carries no meaning. */
  slots[9] = test_block_new_invalid (9, 0x19);
  // Four bytes larger than the file size, so the writer is given more room than it needs.
  std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE + 4> image {};
  g_assert_true (kpn_nvm_image_write (image.data (), image.size (), KPN_NVM_ANGAZA_FILE_VERSION, 0x21, -5000000,
                                      slots.data (), NULL));

  // The header is the version, the bitmap and the negative stamp, big-endian, with the stamp's
  // 64-bit two's complement in bytes 8 to 15.
  g_assert_cmpmem (image.data (), 16, "\0\0\0\x02\0\0\0\x21\xff\xff\xff\xff\xff\xb3\xb4\xc0", 16);
  guint32 version = 0, bitmap = 0;
  gint64 timestamp = 0;
  g_assert_true (kpn_nvm_image_get_version (image.data (), image.size (), &version, NULL));
  g_assert_cmpuint (version, ==, KPN_NVM_ANGAZA_FILE_VERSION);
  g_assert_true (kpn_nvm_image_get_valid_blocks (image.data (), image.size (), &bitmap, NULL));
  g_assert_cmpuint (bitmap, ==, 0x21);
  g_assert_true (kpn_nvm_image_get_timestamp (image.data (), image.size (), &timestamp, NULL));
  g_assert_cmpint (timestamp, ==, -5000000);
  std::array<payg_nv_block_t, KPN_NVM_ANGAZA_N_SLOTS> back {};
  g_assert_true (kpn_nvm_image_read_slots (image.data (), image.size (), back.data (), NULL));
  // The slots read back equal the written array byte for byte, slot 9 included, since reading
  // ignores the bitmap.
  g_assert_cmpmem (back.data (), sizeof back, slots.data (), sizeof slots);

  /* Each call reads or writes no further than the size it is given: one
   * byte short of what it touches fails, and leaves its output alone. */
  struct Short
  {
    const char *what;
    gsize enough; /* the least size that serves */
  };
  // enough is the end of each field: 4 for the version, 8 for the bitmap, 16 for the stamp, and
  // the full file size for the slots and for the writer.
  static const Short shorts[] = {
    { "version", 4 },
    { "bitmap", 8 },
    { "time stamp", 16 },
    { "slots", KPN_NVM_ANGAZA_FILE_SIZE },
    { "whole", KPN_NVM_ANGAZA_FILE_SIZE },
  };
  for (const Short &c : shorts)
    {
      g_autoptr(GError) error = NULL;
      std::array<payg_nv_block_t, KPN_NVM_ANGAZA_N_SLOTS> out {};
      // The outputs start at 7 or at zero, so a failed call that touched them would show.
      guint32 u32 = 7;
      gint64 s64 = 7;
      gboolean ok = FALSE;
      gboolean ok_enough = FALSE;
      // Readers report a short input as PARTIAL_INPUT; the writer, below, reports NO_SPACE.
      int code = G_IO_ERROR_PARTIAL_INPUT;
      // A copy of the image for each case; the failed write must leave it as it was.
      std::array<guint8, KPN_NVM_ANGAZA_FILE_SIZE> copy {};
      memcpy (copy.data (), image.data (), copy.size ());
      if (g_str_equal (c.what, "version"))
        {
          ok = kpn_nvm_image_get_version (image.data (), c.enough - 1, &u32, &error);
          g_assert_cmpuint (u32, ==, 7);
          ok_enough = kpn_nvm_image_get_version (image.data (), c.enough, &u32, NULL);
        }
      else if (g_str_equal (c.what, "bitmap"))
        {
          ok = kpn_nvm_image_get_valid_blocks (image.data (), c.enough - 1, &u32, &error);
          g_assert_cmpuint (u32, ==, 7);
          ok_enough = kpn_nvm_image_get_valid_blocks (image.data (), c.enough, &u32, NULL);
        }
      else if (g_str_equal (c.what, "time stamp"))
        {
          ok = kpn_nvm_image_get_timestamp (image.data (), c.enough - 1, &s64, &error);
          g_assert_cmpint (s64, ==, 7);
          ok_enough = kpn_nvm_image_get_timestamp (image.data (), c.enough, &s64, NULL);
        }
      else if (g_str_equal (c.what, "slots"))
        {
          ok = kpn_nvm_image_read_slots (image.data (), c.enough - 1, out.data (), &error);
          g_assert_true (std::all_of (out.begin (), out.end (), [] (const payg_nv_block_t &b) {
            return std::all_of (std::begin (b.bytes), std::end (b.bytes), [] (guint8 x) { return x == 0; });
          }));
          ok_enough = kpn_nvm_image_read_slots (image.data (), c.enough, out.data (), NULL);
        }
      else
        {
          code = G_IO_ERROR_NO_SPACE;
          // Writing version 3 into the copy with one byte too little room must change no byte.
          ok = kpn_nvm_image_write (copy.data (), c.enough - 1, 3, 0, 0, slots.data (), &error);
          g_assert_cmpmem (copy.data (), copy.size (), image.data (), copy.size ());
          ok_enough = kpn_nvm_image_write (copy.data (), c.enough, 3, 0, 0, slots.data (), NULL);
        }
      g_assert_false (ok);
      g_assert_error (error, G_IO_ERROR, code);
      // The message gives the size passed, the field and the least size that serves, for example 3
      // bytes for a version that needs 4.
      g_autofree char *want =
          g_strdup_printf ("Store image of %" G_GSIZE_FORMAT " bytes is too short: its %s needs %" G_GSIZE_FORMAT,
                           c.enough - 1, c.what, c.enough);
      g_assert_cmpstr (error->message, ==, want);
      g_assert_true (ok_enough);
    }

  struct Case
  {
    const char *what;
    guint32 version;
    guint32 bitmap;
    int swap; /* slot to fill with the record of another id; -1: none */
    gsize size;
    gboolean sound;
  };
  // 0x221 adds bit 9, the invalid block; 0x23 adds bit 1, an all-zero slot; a swap puts block 6's
  // record in slot 5; FILE_SIZE - 1 is one byte short.
  static const Case cases[] = {
    { "as written", KPN_NVM_ANGAZA_FILE_VERSION, 0x21, -1, KPN_NVM_ANGAZA_FILE_SIZE, TRUE },
    { "longer area", KPN_NVM_ANGAZA_FILE_VERSION, 0x21, -1, KPN_NVM_ANGAZA_FILE_SIZE + 4, TRUE },
    { "no block", KPN_NVM_ANGAZA_FILE_VERSION, 0, -1, KPN_NVM_ANGAZA_FILE_SIZE, TRUE },
    { "short", KPN_NVM_ANGAZA_FILE_VERSION, 0x21, -1, KPN_NVM_ANGAZA_FILE_SIZE - 1, FALSE },
    { "version 3", 3, 0x21, -1, KPN_NVM_ANGAZA_FILE_SIZE, FALSE },
    { "invalid block named", KPN_NVM_ANGAZA_FILE_VERSION, 0x221, -1, KPN_NVM_ANGAZA_FILE_SIZE, FALSE },
    { "empty slot named", KPN_NVM_ANGAZA_FILE_VERSION, 0x23, -1, KPN_NVM_ANGAZA_FILE_SIZE, FALSE },
    { "block in another slot", KPN_NVM_ANGAZA_FILE_VERSION, 0x21, 5, KPN_NVM_ANGAZA_FILE_SIZE, FALSE },
  };
  for (const Case &c : cases)
    {
      g_test_message ("%s", c.what);
      // Each case starts from the base slots, so a swap does not carry over into the next case.
      auto case_slots = slots;
      if (c.swap >= 0)
        case_slots[c.swap] = test_block_new (6, 0x16);
      g_assert_true (
          kpn_nvm_image_write (image.data (), image.size (), c.version, c.bitmap, 1, case_slots.data (), NULL));
      // The buffer always holds a full image plus four spare bytes, and c.size chooses how much of
      // it the soundness check sees.
      g_assert_cmpint (kpn_nvm_image_is_sound (image.data (), c.size), ==, c.sound);
    }
}

int
main (int argc, char **argv)
{
  // Both variables are cleared before any test runs, so no test sees a value from the calling
  // environment.
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/nvm/angaza/fresh-store", test_fresh_store);
  g_test_add_func ("/nvm/angaza/round-trip", test_round_trip);
  g_test_add_func ("/nvm/angaza/load-errors", test_load_errors);
  g_test_add_func ("/nvm/angaza/coalesced-flush", test_coalesced_flush);
  g_test_add_func ("/nvm/angaza/bad-block-in-write", test_bad_block_in_write);
  g_test_add_func ("/nvm/angaza/block-path", test_block_path);
  g_test_add_func ("/nvm/angaza/explicit-flush-failure", test_explicit_flush_failure);
  g_test_add_func ("/nvm/angaza/idle-flush-failure-is-fatal", test_idle_flush_failure_is_fatal);
  g_test_add_func ("/nvm/angaza/dispose-with-pending-flush", test_dispose_with_pending_flush);
  g_test_add_func ("/nvm/angaza/default-clock", test_default_clock);
  g_test_add_func ("/nvm/angaza/get-file", test_get_file);
  g_test_add_func ("/nvm/angaza/magic-signature", test_magic_signature);
  g_test_add_func ("/nvm/angaza/slot-with-wrong-id", test_slot_with_wrong_id);
  g_test_add_func ("/nvm/image/format", test_image_format);
  g_test_add_func ("/nvm/resolve/missing-file", test_resolve_missing_file);
  g_test_add_func ("/nvm/wrappers/guards", test_wrapper_guards);
  g_test_add_func ("/nvm/wrappers/flush-queues-clock-update", test_flush_queues_clock_update);
  return g_test_run ();
}
