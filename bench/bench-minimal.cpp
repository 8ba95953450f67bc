/* Start-up yardstick: the dynamic loading and initialisation of the same
 * libraries the program uses, and nothing else.  The table keeps every
 * library needed at link time (the linker drops libraries nothing refers to);
 * no function in it is called. */
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <openssl/evp.h>
#include <sodium.h>

static void *const volatile linked[] = {
  reinterpret_cast<void *> (&g_free),                  /* glib */
  reinterpret_cast<void *> (&g_object_ref),            /* gobject */
  reinterpret_cast<void *> (&g_file_new_for_path),     /* gio */
  reinterpret_cast<void *> (&g_unix_input_stream_new), /* gio-unix */
  reinterpret_cast<void *> (&sodium_init),             /* libsodium */
  reinterpret_cast<void *> (&EVP_MAC_fetch),           /* libcrypto */
};

int
main (void)
{
  return linked[0] == nullptr;
}
