/* KpnNvmBackend: a place that can hold the block store's state.
 *
 * Two ways of saving the same state:
 *  - byte path: do_read hands back the whole store image as a stream and
 *    do_flush takes a whole new image;
 *  - block path: write_blocks stages each engine block as the engine writes
 *    it and flush_blocks commits the staged blocks with a time stamp.
 * Loading always uses the byte path.  Saving uses the block path when
 * can_write_blocks says so.
 *
 * The two public wrappers kpn_nvm_backend_do_read and kpn_nvm_backend_do_flush
 * are where encryption at rest sits (see nvm-crypto.h): an implementation only
 * ever reads and writes the opaque bytes of its data area.
 */
#pragma once

#include <gio/gio.h>

#include "payg.h"

G_BEGIN_DECLS

#define KPN_TYPE_NVM_BACKEND (kpn_nvm_backend_get_type ())
G_DECLARE_INTERFACE (KpnNvmBackend, kpn_nvm_backend, KPN, NVM_BACKEND, GObject)

struct _KpnNvmBackendInterface
{
  GTypeInterface g_iface;

  /* Byte path. */
  gboolean (*do_flush) (KpnNvmBackend *backend, gconstpointer data, gsize length,
                        GCancellable *cancellable, GError **error);
  GInputStream *(*do_read) (KpnNvmBackend *backend, GCancellable *cancellable, GError **error);
  /* Size of the data area; only the encryption layer uses it. */
  gsize (*storage_size) (KpnNvmBackend *backend);

  /* Block path. */
  gboolean (*can_write_blocks) (KpnNvmBackend *backend);
  void (*write_blocks) (KpnNvmBackend *backend, const payg_nv_block_t *blocks, guint8 n_blocks);
  gboolean (*flush_blocks) (KpnNvmBackend *backend, gint64 timestamp_us,
                            GCancellable *cancellable, GError **error);

  /* What it is, for reports: the kind ("file", "emmc", "efi-variables",
   * "memory") and where (a new string, or NULL). */
  const char *(*get_kind) (KpnNvmBackend *backend);
  char *(*dup_location) (KpnNvmBackend *backend);
  /* What the backend stored was deleted behind its back (the platform's
   * variables were cleared): it forgets it, so that its next flush writes a
   * whole store.  NULL for backends that keep nothing there. */
  void (*forget_stored) (KpnNvmBackend *backend);
};

#define KPN_NVM_BACKEND_ERROR (kpn_nvm_backend_error_quark ())

typedef enum
{
  /* This kind of storage does not exist on the machine. */
  KPN_NVM_BACKEND_ERROR_NOT_SUPPORTED = 0,
  /* The storage exists and can be written, but holds no store yet. */
  KPN_NVM_BACKEND_ERROR_NOT_PRESENT = 1,
} KpnNvmBackendError;

GQuark kpn_nvm_backend_error_quark (void);

/* A new stream over the plain store data, positioned at its first byte, or
 * NULL with @error set.  Decrypts when the backend stores its data encrypted. */
GInputStream *kpn_nvm_backend_do_read (KpnNvmBackend *backend, GCancellable *cancellable, GError **error);

/* Stores @length bytes at @data (borrowed) as the new store data.  Encrypts
 * when the backend stores its data encrypted. */
gboolean kpn_nvm_backend_do_flush (KpnNvmBackend *backend, gconstpointer data, gsize length,
                                   GCancellable *cancellable, GError **error);

/* The backend's can_write_blocks slot, FALSE when it has none. */
gboolean kpn_nvm_backend_can_write_blocks (KpnNvmBackend *backend);

/* Block path; call only on a backend whose can_write_blocks is TRUE.  The
 * blocks are borrowed for the duration of the call. */
void kpn_nvm_backend_write_blocks (KpnNvmBackend *backend, const payg_nv_block_t *blocks, guint8 n_blocks);
gboolean kpn_nvm_backend_flush_blocks (KpnNvmBackend *backend, gint64 timestamp_us,
                                       GCancellable *cancellable, GError **error);

/* The backend's kind ("file", "emmc", "efi-variables", "memory"; "unknown"
 * without a get_kind slot) and its location (newly allocated, or NULL). */
const char *kpn_nvm_backend_get_kind (KpnNvmBackend *backend);
char *kpn_nvm_backend_dup_location (KpnNvmBackend *backend);

/* Tells @backend that what it stored was deleted behind its back. */
void kpn_nvm_backend_forget_stored (KpnNvmBackend *backend);

G_END_DECLS
