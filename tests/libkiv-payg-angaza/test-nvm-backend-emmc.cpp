/* KpnNvmBackendEmmc on regular files standing in for boot partitions.
 *
 * The byte layout on the partition is checked with the engine in legacy mode:
 * this program supplies payg_get_legacy_mode itself (the engine is a
 * link-time seam), so the backends made here carry no encryption state at all
 * and the slots see exactly the bytes the tests hand them.  The encrypted
 * form is covered by tests/libkiv-payg-angaza/test-nvm-crypto.cpp. */
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "efi-private.h"
#include "nvm-backend-emmc.h"
#include "nvm-crypto.h"

// Value handed to the engine by payg_get_legacy_mode below. setup_platform puts it back to TRUE,
// and only test_crypto_attachment clears it. It does so before creating a backend, since the
// encryption state is decided when the backend is made.
static gboolean legacy_mode = TRUE;

// Link-time definition of the engine's mode query, so the backend under test reads legacy_mode
// instead of any setting of its own. extern "C" gives it the unmangled name the C code links
// against.
extern "C" bool
payg_get_legacy_mode (void)
{
  return legacy_mode;
}

/* The block store's magic signature. */
static constexpr std::array<guint8, 16> signature_bytes = {
  0x5c, 0x07, 0xe9, 0x31, 0xa4, 0x6b, 0xd2, 0x88, 0x0f, 0x73, 0xb6, 0x1d, 0xe5, 0x49, 0x2a, 0xc0,
};

// Size of the data area: 16 signature bytes followed by the stored data. The tests imply 512
// bytes: storage_size reports 496, a 496-byte flush succeeds, and a 497-byte one (513 bytes with
// the signature) trips the size assertion.
static constexpr gsize AREA = KPN_NVM_BACKEND_EMMC_MAX_SIZE;
// 40 KiB, large enough that the area lies well inside the file, with patterned bytes both before
// and after it.
static constexpr gsize PARTITION_SIZE = 40 * 1024;
// The area begins 12288 bytes before the end of the partition, here at byte 40960 - 12288 = 28672.
// add_partition and the assertions compute it the same way.
static constexpr gsize AREA_START = PARTITION_SIZE - 12288;

static GBytes *
signature (void)
{
  // Wraps the static table without copying, so each call returns a new reference over the same
  // bytes. Both the backend and the assertions compare against signature_bytes.
  return g_bytes_new_static (signature_bytes.data (), signature_bytes.size ());
}

/* A temporary directory standing in for /dev, removed with its content. */
struct DevDir
{
  // Owned by the object, allocated by g_dir_make_tmp and freed in the destructor.
  char *path;

  DevDir () : path (g_dir_make_tmp ("kpn-emmc-XXXXXX", nullptr)) { g_assert_nonnull (path); }
  // Deletes the whole tree with rm -rf, so partitions and the directory made by
  // test_first_partition_unopenable all go. A failing command fails the test.
  ~DevDir ()
  {
    g_autofree char *cmd = g_strdup_printf ("rm -rf '%s'", path);
    g_assert_cmpint (system (cmd), ==, 0);
    g_free (path);
  }
  // Returns a newly allocated path inside the directory; the caller frees it, which is why the
  // tests hold it in g_autofree.
  char *child (const char *name) const { return g_build_filename (path, name, nullptr); }

  /* A partition of @size bytes whose byte i is (i * 7 + 3) outside the data
   * area and @area_fill inside it (when it reaches that far). */
  char *
  add_partition (const char *name, gsize size, guint8 area_fill = 0) const
  {
    // The pattern i * 7 + 3 is truncated to a byte, so byte 37 holds 262 mod 256 = 6. It lets
    // assertions see that bytes outside the area keep their old values.
    g_autofree guint8 *content = static_cast<guint8 *> (g_malloc (size));
    for (gsize i = 0; i < size; i++)
      content[i] = static_cast<guint8> (i * 7 + 3);
    // A partition shorter than 12288 bytes, as in test_short_partition, gets no area and keeps the
    // pattern throughout.
    if (size >= 12288)
      memset (content + size - 12288, area_fill, AREA);
    char *p = child (name);
    // Writes the whole file at once; the returned path belongs to the caller.
    g_assert_true (g_file_set_contents (p, reinterpret_cast<const char *> (content), (gssize) size, nullptr));
    return p;
  }
};

static GBytes *
read_file (const char *path)
{
  char *contents = nullptr;
  gsize len = 0;
  g_assert_true (g_file_get_contents (path, &contents, &len, nullptr));
  // g_bytes_new_take takes over the buffer from g_file_get_contents, so the returned GBytes frees
  // it.
  return g_bytes_new_take (contents, len);
}

static void
write_at (const char *path, gsize offset, const void *data, gsize len)
{
  // Opened without O_TRUNC or O_CREAT, so pwrite overwrites just the given range and the rest of
  // the partition keeps its pattern.
  int fd = open (path, O_WRONLY);
  g_assert_cmpint (fd, >=, 0);
  g_assert_cmpint (pwrite (fd, data, len, (off_t) offset), ==, (gssize) len);
  close (fd);
}

static KpnNvmBackend *
backend_in (const DevDir &dir, GError **error)
{
  g_autoptr(GBytes) sig = signature ();
  // A descriptor of -1 makes the backend search the directory's path for a boot partition itself.
  // No cancellable is given.
  return kpn_nvm_backend_emmc_new (-1, dir.path, sig, nullptr, error);
}

/* Everything @stream delivers. */
static GBytes *
drain (GInputStream *stream)
{
  g_autoptr(GOutputStream) out = g_memory_output_stream_new_resizable ();
  // CLOSE_TARGET closes the memory stream after the copy, which
  // g_memory_output_stream_steal_as_bytes requires before it hands over the buffer.
  g_assert_cmpint (g_output_stream_splice (out, stream, G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET, nullptr, nullptr),
                   >=, 0);
  return g_memory_output_stream_steal_as_bytes (G_MEMORY_OUTPUT_STREAM (out));
}

static void
setup_platform (void)
{
  // Each test starts in legacy mode with no fake keystore and fresh EFI state. A backend made
  // afterwards therefore carries no encryption state, and changes made by an earlier test do not
  // carry over.
  legacy_mode = TRUE;
  g_unsetenv ("FAKE_EFI_KEYSTORE");
  kivpayg_efi_private_reset ();
}

static void
test_properties (void)
{
  struct
  {
    const char *name;
    const char *nick;
    const char *blurb;
  } const cases[] = {
    { "fd", "File Descriptor", "File descriptor for MMC boot partition" },
    { "device-dir", "Device directory",
      "Directory to look in when deciding whether to wait for UDisks to find more devices." },
    { "magic-signature", "Magic signature",
      "Set of bytes written to a storage medium to identify data as belonging to a certain provider." },
  };
  // Takes a class reference so the properties can be inspected without an instance; g_autoptr
  // drops the reference at the end.
  g_autoptr(GTypeClass) type_class = static_cast<GTypeClass *> (g_type_class_ref (KPN_TYPE_NVM_BACKEND_EMMC));
  GObjectClass *klass = G_OBJECT_CLASS (type_class);

  for (const auto &c : cases)
    {
      GParamSpec *pspec = g_object_class_find_property (klass, c.name);
      g_assert_nonnull (pspec);
      g_assert_cmpstr (g_param_spec_get_nick (pspec), ==, c.nick);
      g_assert_cmpstr (g_param_spec_get_blurb (pspec), ==, c.blurb);
      // Each listed property must be readable, writable and settable only at construction.
      g_assert_cmpint (pspec->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY), ==,
                       G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY);
    }

  GParamSpecInt *fd_spec = G_PARAM_SPEC_INT (g_object_class_find_property (klass, "fd"));
  // -1 is both the lowest accepted descriptor and the default, the value with which backend_in
  // asks the backend to search.
  g_assert_cmpint (fd_spec->minimum, ==, -1);
  g_assert_cmpint (fd_spec->maximum, ==, G_MAXINT);
  g_assert_cmpint (fd_spec->default_value, ==, -1);
  GParamSpecString *dir_spec = G_PARAM_SPEC_STRING (g_object_class_find_property (klass, "device-dir"));
  g_assert_cmpstr (dir_spec->default_value, ==, "/dev");
  g_assert_true (G_PARAM_SPEC_VALUE_TYPE (g_object_class_find_property (klass, "magic-signature")) == G_TYPE_BYTES);

  /* Reading the properties back. */
  setup_platform ();
  DevDir dir;
  g_autofree char *path G_GNUC_UNUSED = dir.add_partition ("mmcblk0boot0", PARTITION_SIZE);
  g_autoptr(GError) error = nullptr;
  g_autoptr(KpnNvmBackend) backend = backend_in (dir, &error);
  g_assert_no_error (error);

  int fd = -2;
  g_autofree char *device_dir = nullptr;
  g_autoptr(GBytes) sig = nullptr;
  g_object_get (backend, "fd", &fd, "device-dir", &device_dir, "magic-signature", &sig, NULL);
  // The descriptor opened by the search is reported, so it is no longer -1.
  g_assert_cmpint (fd, >=, 0);
  g_assert_cmpstr (device_dir, ==, dir.path);
  g_autoptr(GBytes) want = signature ();
  g_assert_true (g_bytes_equal (sig, want));
  // This backend offers no block writes, only whole-area flushes.
  g_assert_false (kpn_nvm_backend_can_write_blocks (backend));
}

static void
test_no_partition (void)
{
  setup_platform ();
  DevDir dir;
  /* Names that look alike but do not match the pattern. */
  g_autofree char *p1 G_GNUC_UNUSED = dir.add_partition ("mmcblk0boot1", PARTITION_SIZE);
  // Together with boot1, the whole-device node shows that only names of the form mmcblk*boot0 are
  // taken.
  g_autofree char *p2 G_GNUC_UNUSED = dir.add_partition ("mmcblk0", PARTITION_SIZE);
  g_autofree char *missing = dir.child ("no-such-dir");

  // A directory without matches and a directory that does not exist must give the same error.
  const char *const dirs[] = { dir.path, missing };
  for (const char *d : dirs)
    {
      g_autoptr(GError) error = nullptr;
      g_autoptr(GBytes) sig = signature ();

      // The search logs its failure at debug level; the expectation checks the message is emitted
      // and keeps it from failing the test.
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG,
                             "kpn_nvm_backend_emmc_find_boot_partition: no matches for glob");
      g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_emmc_new (-1, d, sig, nullptr, &error);
      g_test_assert_expected_messages ();
      g_assert_null (backend);
      g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_SUPPORTED);
      /* The text names /dev whatever directory was searched. */
      g_assert_cmpstr (error->message, ==, "No devices matching /dev/mmcblk*boot0 found");
    }
}

static void
test_first_partition_unopenable (void)
{
  setup_platform ();
  DevDir dir;
  /* A directory cannot be opened read-write, not even by root. */
  g_autofree char *first = dir.child ("mmcblk0boot0");
  // Opening a directory fails with EISDIR, which the backend reports as a warning before trying
  // the next match.
  g_assert_cmpint (g_mkdir (first, 0700), ==, 0);
  g_autofree char *second = dir.add_partition ("mmcblk1boot0", PARTITION_SIZE);
  g_autofree char *third = dir.add_partition ("mmcblk2boot0", PARTITION_SIZE);
  // Snapshot taken before the backend exists, so any change to the third match shows up.
  g_autoptr(GBytes) third_before = read_file (third);

  g_autofree char *warning = g_strdup_printf ("Error opening device %s: %s", first, g_strerror (EISDIR));
  g_autoptr(GError) error = nullptr;
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "kpn_nvm_backend_emmc_find_boot_partition: glob matched");
  g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, warning);
  g_autoptr(KpnNvmBackend) backend = backend_in (dir, &error);
  g_test_assert_expected_messages ();
  g_assert_no_error (error);

  const guint8 data[4] = { 1, 2, 3, 4 };
  // Four bytes show where the flush lands: the signature at the area start and the data right
  // after it, in the second match only.
  g_assert_true (kpn_nvm_backend_do_flush (backend, data, sizeof data, nullptr, &error));
  g_assert_no_error (error);

  g_autoptr(GBytes) second_after = read_file (second);
  const auto *bytes = static_cast<const guint8 *> (g_bytes_get_data (second_after, nullptr));
  g_assert_cmpmem (bytes + AREA_START, 16, signature_bytes.data (), 16);
  g_assert_cmpmem (bytes + AREA_START + 16, 4, data, 4);
  g_autoptr(GBytes) third_after = read_file (third);
  // The search stops at the first partition it can open, so the third match is left byte for byte
  // as it was.
  g_assert_true (g_bytes_equal (third_before, third_after));
}

static void
test_descriptor_passed_in (void)
{
  setup_platform ();
  DevDir dir;
  g_autofree char *path = dir.add_partition ("elsewhere", PARTITION_SIZE);
  /* A partition the search would find: it must stay untouched. */
  g_autofree char *decoy = dir.add_partition ("mmcblk0boot0", PARTITION_SIZE);
  g_autoptr(GBytes) decoy_before = read_file (decoy);

  // Ownership of this descriptor passes to the backend below; O_CLOEXEC keeps it out of child
  // processes.
  int fd = open (path, O_RDWR | O_CLOEXEC);
  g_assert_cmpint (fd, >=, 0);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) sig = signature ();
  // A descriptor other than -1 skips the search. The decoy, named like a boot partition in the
  // given directory, is therefore never written.
  KpnNvmBackend *backend = kpn_nvm_backend_emmc_new (fd, dir.path, sig, nullptr, &error);
  g_assert_no_error (error);
  int prop_fd = -1;
  g_object_get (backend, "fd", &prop_fd, NULL);
  g_assert_cmpint (prop_fd, ==, fd);

  const guint8 data[3] = { 9, 8, 7 };
  g_assert_true (kpn_nvm_backend_do_flush (backend, data, sizeof data, nullptr, &error));
  g_assert_no_error (error);
  g_autoptr(GBytes) after = read_file (path);
  g_assert_cmpmem (static_cast<const guint8 *> (g_bytes_get_data (after, nullptr)) + AREA_START + 16, 3, data, 3);
  g_autoptr(GBytes) decoy_after = read_file (decoy);
  g_assert_true (g_bytes_equal (decoy_before, decoy_after));

  /* The backend owns the descriptor; dispose may run twice. */
  g_object_run_dispose (G_OBJECT (backend));
  // A second dispose must be harmless once the first has closed the descriptor.
  g_object_run_dispose (G_OBJECT (backend));
  // errno is cleared so that an EBADF seen below can only come from fcntl on the closed
  // descriptor.
  errno = 0;
  g_assert_cmpint (fcntl (fd, F_GETFD), ==, -1);
  g_assert_cmpint (errno, ==, EBADF);
  // The object stays valid after dispose; this unref frees it.
  g_object_unref (backend);
}

/* What reading an area of given content gives. */
static void
test_read_area (void)
{
  // The three outcomes a read can have, chosen per case.
  enum Expect
  {
    STORED,
    NOT_PRESENT,
    FOREIGN,
  };
  struct
  {
    const char *what;
    gsize signature_prefix; /* bytes of the signature at the start */
    gssize foreign_at;      /* a non-zero byte there, or -1 */
    Expect expect;
    // Byte index expected in the error text; only the FOREIGN cases use it.
    gsize foreign_pos;
  } const cases[] = {
    { "all zero", 0, -1, NOT_PRESENT, 0 },
    { "foreign byte at 37", 0, 37, FOREIGN, 37 },
    { "foreign byte at 0", 0, 0, FOREIGN, 0 },
    { "foreign byte at 511", 0, 511, FOREIGN, 511 },
    { "signature cut short", 15, -1, FOREIGN, 0 },
    { "signature, zero data", 16, -1, STORED, 0 },
    { "signature, data to the end", 16, 511, STORED, 0 },
  };

  // Every case uses a fresh directory and backend, so nothing written by one case is seen by the
  // next.
  for (const auto &c : cases)
    {
      g_test_message ("case: %s", c.what);
      setup_platform ();
      DevDir dir;
      g_autofree char *path = dir.add_partition ("mmcblk0boot0", PARTITION_SIZE);
      // Zero-initialised, so bytes not set below are zero; prefix 0 with no foreign byte is an
      // all-zero area.
      std::array<guint8, AREA> area {};
      memcpy (area.data (), signature_bytes.data (), c.signature_prefix);
      // 0xa5 is the one non-zero byte. At 511 it is the last byte of the area; after a full
      // signature the same byte counts as data instead.
      if (c.foreign_at >= 0)
        area[c.foreign_at] = 0xa5;
      write_at (path, AREA_START, area.data (), area.size ());

      g_autoptr(GError) error = nullptr;
      g_autoptr(KpnNvmBackend) backend = backend_in (dir, &error);
      g_assert_no_error (error);

      // Only the all-zero area logs "not present"; foreign data gives an error without that
      // message.
      if (c.expect == NOT_PRESENT)
        g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "kpn_nvm_backend_emmc_do_read: not present");
      g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, nullptr, &error);
      g_test_assert_expected_messages ();

      switch (c.expect)
        {
        case STORED:
          {
            g_assert_no_error (error);
            g_autoptr(GBytes) got = drain (stream);
            // The stream yields exactly the AREA - 16 bytes after the signature, 496 here, zeros
            // included.
            g_assert_cmpmem (g_bytes_get_data (got, nullptr), g_bytes_get_size (got), area.data () + 16, AREA - 16);
            break;
          }
        case NOT_PRESENT:
          g_assert_null (stream);
          g_assert_error (error, KPN_NVM_BACKEND_ERROR, KPN_NVM_BACKEND_ERROR_NOT_PRESENT);
          g_assert_cmpstr (error->message, ==, "Signature not found in eMMC boot partition");
          break;
        // A partial signature is not accepted: with 15 of 16 bytes the area counts as foreign data
        // starting at byte 0.
        case FOREIGN:
          {
            g_assert_null (stream);
            g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA);
            g_autofree char *want = g_strdup_printf ("Found non-zero data at byte %lu of data area; "
                                                     "refusing to risk overwriting it", (unsigned long) c.foreign_pos);
            g_assert_cmpstr (error->message, ==, want);
            break;
          }
        }
    }
}

/* A full flush: the area holds the signature then the data, nothing else of
 * the partition changes, and a read returns the data. */
static void
test_flush_full_area (void)
{
  setup_platform ();
  DevDir dir;
  // An all-zero area, which the flush accepts as empty.
  g_autofree char *path = dir.add_partition ("mmcblk0boot0", PARTITION_SIZE, 0x00);
  g_autoptr(GBytes) before = read_file (path);
  g_autoptr(GError) error = nullptr;
  g_autoptr(KpnNvmBackend) backend = backend_in (dir, &error);
  g_assert_no_error (error);

  // storage_size is called through the interface table, since no wrapper is used for it here.
  auto *iface = KPN_NVM_BACKEND_GET_IFACE (backend);
  // 512-byte area minus the 16-byte signature.
  g_assert_cmpuint (iface->storage_size (backend), ==, 496);

  std::array<guint8, 496> data;
  for (gsize i = 0; i < data.size (); i++)
    data[i] = static_cast<guint8> (0xff - i);
  g_assert_true (kpn_nvm_backend_do_flush (backend, data.data (), data.size (), nullptr, &error));
  g_assert_no_error (error);

  g_autoptr(GBytes) after = read_file (path);
  g_assert_cmpuint (g_bytes_get_size (after), ==, PARTITION_SIZE);
  // The expected file is the old file with the signature and data laid over the area. Comparing
  // all 40960 bytes shows nothing outside the area changed.
  std::array<guint8, PARTITION_SIZE> want;
  memcpy (want.data (), g_bytes_get_data (before, nullptr), PARTITION_SIZE);
  memcpy (want.data () + AREA_START, signature_bytes.data (), 16);
  memcpy (want.data () + AREA_START + 16, data.data (), data.size ());
  g_assert_cmpmem (g_bytes_get_data (after, nullptr), PARTITION_SIZE, want.data (), want.size ());

  /* Another backend object finds it. */
  g_autoptr(KpnNvmBackend) again = backend_in (dir, &error);
  g_assert_no_error (error);
  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (again, nullptr, &error);
  g_assert_no_error (error);
  g_autoptr(GBytes) got = drain (stream);
  g_assert_cmpmem (g_bytes_get_data (got, nullptr), g_bytes_get_size (got), data.data (), data.size ());
}

/* A short flush rewrites the signature and its own bytes only. */
static void
test_flush_keeps_older_bytes (void)
{
  setup_platform ();
  DevDir dir;
  g_autofree char *path = dir.add_partition ("mmcblk0boot0", PARTITION_SIZE);
  std::array<guint8, AREA> old_area;
  memcpy (old_area.data (), signature_bytes.data (), 16);
  // Bytes 16..511 hold i truncated to a byte: 16..255, then 0..255.
  for (gsize i = 16; i < AREA; i++)
    old_area[i] = static_cast<guint8> (i);
  write_at (path, AREA_START, old_area.data (), old_area.size ());

  g_autoptr(GError) error = nullptr;
  g_autoptr(KpnNvmBackend) backend = backend_in (dir, &error);
  g_assert_no_error (error);
  std::array<guint8, 100> data;
  data.fill (0xee);
  // 100 bytes rewrite the signature and area bytes 16..115 only.
  g_assert_true (kpn_nvm_backend_do_flush (backend, data.data (), data.size (), nullptr, &error));
  g_assert_no_error (error);

  std::array<guint8, 496> want;
  // Expected read: 100 bytes of 0xee, then old area bytes 116..511 (396 bytes), 496 in all.
  memcpy (want.data (), data.data (), 100);
  memcpy (want.data () + 100, old_area.data () + 116, 396);

  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, nullptr, &error);
  g_assert_no_error (error);
  g_autoptr(GBytes) got = drain (stream);
  g_assert_cmpmem (g_bytes_get_data (got, nullptr), g_bytes_get_size (got), want.data (), want.size ());
}

static void
test_short_partition (void)
{
  setup_platform ();
  DevDir dir;
  // 12287 bytes is one short of the distance from the area to the end, so add_partition leaves no
  // area in it.
  g_autofree char *path = dir.add_partition ("mmcblk0boot0", 12287);
  g_autoptr(GBytes) before = read_file (path);
  g_autoptr(GError) error = nullptr;
  g_autoptr(KpnNvmBackend) backend = backend_in (dir, &error);
  // Creation still succeeds; the size only matters once the area is reached.
  g_assert_no_error (error);

  // The error names the offset -12288. Counted from the end of a 12287-byte file, that lies one
  // byte before its start, so the seek fails with EINVAL.
  g_autofree char *want = g_strdup_printf ("Failed to seek to -12288: %s", g_strerror (EINVAL));
  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, nullptr, &error);
  g_assert_null (stream);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT);
  g_assert_cmpstr (error->message, ==, want);
  g_clear_error (&error);

  const guint8 data[8] = {};
  // The flush fails with the same seek error and, as the comparison below shows, writes nothing.
  g_assert_false (kpn_nvm_backend_do_flush (backend, data, sizeof data, nullptr, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT);
  g_assert_cmpstr (error->message, ==, want);

  g_autoptr(GBytes) after = read_file (path);
  g_assert_true (g_bytes_equal (before, after));
}

static void
test_read_error (void)
{
  setup_platform ();
  /* A descriptor open for writing only: the seek works, the read does not. */
  DevDir dir;
  g_autofree char *path = dir.add_partition ("part", PARTITION_SIZE);
  int fd = open (path, O_WRONLY | O_CLOEXEC);
  g_assert_cmpint (fd, >=, 0);
  g_autoptr(GBytes) sig = signature ();
  g_autoptr(GError) error = nullptr;
  // A passed-in descriptor with a NULL directory: no search happens, and device-dir takes its
  // default.
  g_autoptr(KpnNvmBackend) backend = kpn_nvm_backend_emmc_new (fd, nullptr, sig, nullptr, &error);
  g_assert_no_error (error);

  g_autoptr(GInputStream) stream = kpn_nvm_backend_do_read (backend, nullptr, &error);
  g_assert_null (stream);
  g_assert_nonnull (error);
  // Only the domain and the prefix are checked; the rest is the system's error text.
  g_assert_true (error->domain == G_IO_ERROR);
  g_assert_true (g_str_has_prefix (error->message, "Failed to read data: "));
  g_clear_error (&error);

  /* The default directory is filled in. */
  g_autofree char *device_dir = nullptr;
  g_object_get (backend, "device-dir", &device_dir, NULL);
  g_assert_cmpstr (device_dir, ==, "/dev");
}

static void
test_flush_without_device (void)
{
  setup_platform ();
  g_autoptr(GBytes) sig = signature ();
  /* Constructed without its initialisation: no device was looked for. */
  g_autoptr(KpnNvmBackend) backend = KPN_NVM_BACKEND (g_object_new (KPN_TYPE_NVM_BACKEND_EMMC,
                                                                    "magic-signature", sig, NULL));
  g_autoptr(GError) error = nullptr;
  const guint8 data[1] = {};
  // fd keeps its default of -1, so the flush stops with NOT_INITIALIZED before any I/O.
  g_assert_false (kpn_nvm_backend_do_flush (backend, data, sizeof data, nullptr, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED);
  g_assert_cmpstr (error->message, ==, "Device not open");
}

static void
test_guards (void)
{
  setup_platform ();
  g_autoptr(GBytes) sig = signature ();
  // A plain GObject posing as a cancellable, to trip the type check.
  g_autoptr(GObject) not_cancellable = G_OBJECT (g_object_new (G_TYPE_OBJECT, NULL));
  struct
  {
    int fd;
    GBytes *signature;
    GCancellable *cancellable;
    const char *message;
  } const cases[] = {
    { -2, sig, nullptr, "kpn_nvm_backend_emmc_new: assertion 'fd >= -1' failed" },
    { -1, nullptr, nullptr, "kpn_nvm_backend_emmc_new: assertion 'magic_signature != NULL' failed" },
    { -1, sig, reinterpret_cast<GCancellable *> (not_cancellable),
      "kpn_nvm_backend_emmc_new: assertion 'cancellable == NULL || G_IS_CANCELLABLE (cancellable)' failed" },
  };

  // Each bad argument must make the constructor return NULL with a critical message and leave
  // @error unset.
  for (const auto &c : cases)
    {
      g_autoptr(GError) error = nullptr;
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_CRITICAL, c.message);
      g_assert_null (kpn_nvm_backend_emmc_new (c.fd, "/nonexistent", c.signature, c.cancellable, &error));
      g_test_assert_expected_messages ();
      g_assert_no_error (error);
    }
}

static void
test_oversized_flush_is_fatal (void)
{
  // Child half: makes a backend and flushes 497 bytes, one more than storage_size, so the
  // assertion in do_flush aborts the process before the return.
  if (g_test_subprocess ())
    {
      setup_platform ();
      DevDir dir;
      g_autofree char *path G_GNUC_UNUSED = dir.add_partition ("mmcblk0boot0", PARTITION_SIZE);
      g_autoptr(KpnNvmBackend) backend = backend_in (dir, nullptr);
      std::array<guint8, 497> data {};
      kpn_nvm_backend_do_flush (backend, data.data (), data.size (), nullptr, nullptr);
      return;
    }
  // Reruns this test in a subprocess, which takes the branch above, then checks that it failed
  // with the assertion text on stderr.
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_failed ();
  g_test_trap_assert_stderr ("*kpn_nvm_backend_emmc_do_flush*full_length <= KPN_NVM_BACKEND_EMMC_MAX_SIZE*");
}

/* Encryption state is attached at creation unless the engine runs in legacy
 * mode. */
static void
test_crypto_attachment (void)
{
  // Both modes, each after a fresh setup_platform, so the FALSE round sees no keystore.
  const gboolean modes[] = { TRUE, FALSE };

  for (gboolean legacy : modes)
    {
      setup_platform ();
      // Set after setup_platform, which would reset it, and before the backend is made.
      legacy_mode = legacy;
      DevDir dir;
      g_autofree char *path G_GNUC_UNUSED = dir.add_partition ("mmcblk0boot0", PARTITION_SIZE);
      g_autoptr(KpnNvmBackend) backend = backend_in (dir, nullptr);
      g_assert_nonnull (backend);
      // Encryption state, when present, hangs on the object under this data key.
      auto *meta = static_cast<KpnCryptoMeta *> (g_object_get_data (G_OBJECT (backend),
                                                                    KPN_NVM_BACKEND_CRYPTO_DATA_KEY));
      if (legacy)
        {
          g_assert_null (meta);
        }
      else
        {
          g_assert_nonnull (meta);
          /* No EFI variables and no fake keystore here: kept plain. */
          g_assert_false (kpn_crypto_meta_get_encrypt (meta));
        }
    }
}

int
main (int argc, char **argv)
{
  // Every test calls setup_platform itself, so the order of registration does not matter to them.
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/nvm/emmc/properties", test_properties);
  g_test_add_func ("/nvm/emmc/find/no-partition", test_no_partition);
  g_test_add_func ("/nvm/emmc/find/first-unopenable", test_first_partition_unopenable);
  g_test_add_func ("/nvm/emmc/find/descriptor-passed-in", test_descriptor_passed_in);
  g_test_add_func ("/nvm/emmc/read/area", test_read_area);
  g_test_add_func ("/nvm/emmc/read/error", test_read_error);
  g_test_add_func ("/nvm/emmc/flush/full-area", test_flush_full_area);
  g_test_add_func ("/nvm/emmc/flush/keeps-older-bytes", test_flush_keeps_older_bytes);
  g_test_add_func ("/nvm/emmc/flush/without-device", test_flush_without_device);
  g_test_add_func ("/nvm/emmc/flush/oversized-is-fatal", test_oversized_flush_is_fatal);
  g_test_add_func ("/nvm/emmc/short-partition", test_short_partition);
  g_test_add_func ("/nvm/emmc/guards", test_guards);
  g_test_add_func ("/nvm/emmc/crypto-attachment", test_crypto_attachment);
  return g_test_run ();
}
