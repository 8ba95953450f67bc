/* KpnNvmBackendMemory: the store image in this process's memory.
 *
 * The backend the unit tests and the fuzz targets store into; the program
 * never creates one.  It serves one path, chosen at creation:
 *  - byte path: do_read hands back the held image, do_flush replaces it;
 *  - block path: write_blocks stages blocks and flush_blocks commits them
 *    into the held image (version KPN_NVM_ANGAZA_FILE_VERSION, the bitmap of
 *    the slots held, the time stamp), over the slots it already held.  do_read
 *    serves what was committed, never what is only staged.
 * storage_size is the size given at creation; a test that wants the data
 * area encrypted calls kpn_nvm_backend_crypto_init on the new backend.
 *
 * Every slot call is appended to a log, one entry per call followed by ";":
 *   "do_read", "do_flush:<length>", "write_blocks:<id>,<id>...",
 *   "flush_blocks:<timestamp>".
 * A call that fails on request is logged as well. */
#pragma once

#include <gio/gio.h>

#include "nvm-backend.h"

G_BEGIN_DECLS

typedef enum
{
  KPN_NVM_BACKEND_MEMORY_BYTE_PATH,
  KPN_NVM_BACKEND_MEMORY_BLOCK_PATH,
} KpnNvmBackendMemoryPath;

typedef enum
{
  KPN_NVM_BACKEND_MEMORY_FAIL_NONE = 0,
  /* do_read fails. */
  KPN_NVM_BACKEND_MEMORY_FAIL_READ = 1 << 0,
  /* do_flush and flush_blocks fail and store nothing. */
  KPN_NVM_BACKEND_MEMORY_FAIL_FLUSH = 1 << 1,
} KpnNvmBackendMemoryFailures;

/* The message of a failure made on request (domain G_IO_ERROR, code
 * G_IO_ERROR_FAILED). */
#define KPN_NVM_BACKEND_MEMORY_INJECTED_FAILURE "Injected failure"

#define KPN_TYPE_NVM_BACKEND_MEMORY (kpn_nvm_backend_memory_get_type ())
G_DECLARE_FINAL_TYPE (KpnNvmBackendMemory, kpn_nvm_backend_memory, KPN, NVM_BACKEND_MEMORY, GObject)

/* A backend that holds no store yet: do_read fails with
 * KPN_NVM_BACKEND_ERROR_NOT_PRESENT, "Nothing stored", until an image is set
 * or flushed. */
KpnNvmBackendMemory *kpn_nvm_backend_memory_new (KpnNvmBackendMemoryPath path, gsize storage_size);

/* Holds @image (referenced; NULL: no store) as if it had been flushed. */
void kpn_nvm_backend_memory_set_image (KpnNvmBackendMemory *self, GBytes *image);
/* The image held, or NULL when there is none (not a reference). */
GBytes *kpn_nvm_backend_memory_get_image (KpnNvmBackendMemory *self);

/* Makes the slots named in @failures fail with G_IO_ERROR_FAILED,
 * KPN_NVM_BACKEND_MEMORY_INJECTED_FAILURE, until changed again. */
void kpn_nvm_backend_memory_set_failures (KpnNvmBackendMemory *self, KpnNvmBackendMemoryFailures failures);

const char *kpn_nvm_backend_memory_get_log (KpnNvmBackendMemory *self);
/* Appends an entry of the caller's own, so that the order of other events
 * against the slot calls shows in the log. */
void kpn_nvm_backend_memory_log (KpnNvmBackendMemory *self, const char *entry);
void kpn_nvm_backend_memory_clear_log (KpnNvmBackendMemory *self);

/* The stream the last successful do_read returned, for comparison only (not a
 * reference; it may be gone). */
gconstpointer kpn_nvm_backend_memory_peek_last_stream (KpnNvmBackendMemory *self);

G_END_DECLS
