/* The floor of a demonstration run: the work the run cannot do without, and
 * nothing else.  It is loaded with the same libraries (GIO, libsodium,
 * libcrypto), fetches SipHash through OpenSSL's EVP_MAC (which loads the
 * default provider) and computes one 8-byte tag, then stores a 272-byte
 * image durably: written to a temporary name next to PATH, synced, renamed
 * over PATH, and the directory synced.
 *
 *   bench-floor PATH
 *
 * No GLib function is called: the libraries are only loaded and initialised,
 * which the table below makes the linker keep.  Exit status 0 on success. */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

static void *const volatile linked[] = {
  reinterpret_cast<void *> (&g_free),                  /* glib */
  reinterpret_cast<void *> (&g_object_ref),            /* gobject */
  reinterpret_cast<void *> (&g_file_new_for_path),     /* gio */
  reinterpret_cast<void *> (&g_unix_input_stream_new), /* gio-unix */
  reinterpret_cast<void *> (&sodium_init),             /* libsodium */
};

static constexpr std::size_t IMAGE_SIZE = 272;
static constexpr std::size_t TAG_SIZE = 8;

static bool
siphash_tag (const unsigned char *data, std::size_t length, unsigned char *tag)
{
  static constexpr std::array<unsigned char, 16> key = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
  bool ok = false;
  EVP_MAC *mac = EVP_MAC_fetch (nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new (mac) : nullptr;
  std::size_t size = TAG_SIZE, out = 0;
  OSSL_PARAM params[] = {
    OSSL_PARAM_construct_size_t (OSSL_MAC_PARAM_SIZE, &size),
    OSSL_PARAM_construct_end (),
  };
  if (ctx != nullptr && EVP_MAC_init (ctx, key.data (), key.size (), params) == 1
      && EVP_MAC_update (ctx, data, length) == 1 && EVP_MAC_final (ctx, tag, &out, TAG_SIZE) == 1)
    ok = out == TAG_SIZE;
  EVP_MAC_CTX_free (ctx);
  EVP_MAC_free (mac);
  return ok;
}

static bool
store_durably (const char *path, const unsigned char *data, std::size_t length)
{
  std::string tmp = std::string (path) + ".XXXXXX";
  int fd = mkostemp (tmp.data (), O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = write (fd, data, length) == static_cast<ssize_t> (length) && fsync (fd) == 0;
  ok = close (fd) == 0 && ok;
  ok = ok && rename (tmp.c_str (), path) == 0;
  if (!ok)
    {
      unlink (tmp.c_str ());
      return false;
    }

  std::string dir (path);
  std::size_t slash = dir.rfind ('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr (0, slash);
  int dfd = open (dir.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0)
    return false;
  ok = fsync (dfd) == 0;
  return close (dfd) == 0 && ok;
}

int
main (int argc, char **argv)
{
  if (argc != 2 || linked[0] == nullptr)
    {
      std::fprintf (stderr, "usage: %s PATH\n", argv[0]);
      return 1;
    }

  std::array<unsigned char, IMAGE_SIZE> image{};
  std::memcpy (image.data (), "floor", 5);
  if (!siphash_tag (image.data () + 1, 25, image.data () + 26))
    {
      std::fprintf (stderr, "%s: SipHash failed\n", argv[0]);
      return 2;
    }
  if (!store_durably (argv[1], image.data (), image.size ()))
    {
      std::perror (argv[1]);
      return 2;
    }
  return 0;
}
