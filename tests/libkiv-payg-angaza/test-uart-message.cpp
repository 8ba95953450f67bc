/*
 * Checks the building blocks of the 36-byte UART message: the SipHash-2-4 tag, the CRC-16,
 * provisioning-message packaging and the hex dump used for logging. Packaging is pinned by a
 * byte-for-byte known answer and then by recomputing the MAC over bytes 1 to 25 and the CRC over
 * bytes 1 to 33 with the same helpers. One test runs in a subprocess under an OpenSSL
 * configuration that loads only the base provider, to see what packaging leaves behind when the
 * MAC cannot be made. The dump tests fix the exact text layout and that the log variant masks
 * offsets 10 to 25.
 */
#include "config.h"

#include <array>
#include <cstring>

#include <glib.h>
#include <glib/gstdio.h>

#include "uart-message.h"
#include "uart-message-private.h"

using Message = std::array<guint8, KPA_UART_MESSAGE_SIZE>;

// Key bytes 00 to 0f, shared by the reference vectors and the _with_key packaging calls, so those
// results do not depend on the key built into the library.
static constexpr std::array<guint8, 16> test_key = {
  0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
  0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
};

/* SipHash-2-4 reference vectors: key 00..0f, message 00 01 .. (len - 1),
 * tag bytes in output order. */
static constexpr guint8 siphash_vectors[][8] = {
  { 0x31, 0x0e, 0x0e, 0xdd, 0x47, 0xdb, 0x6f, 0x72 },
  { 0xfd, 0x67, 0xdc, 0x93, 0xc5, 0x39, 0xf8, 0x74 },
  { 0x5a, 0x4f, 0xa9, 0xd9, 0x09, 0x80, 0x6c, 0x0d },
  { 0x2d, 0x7e, 0xfb, 0xd7, 0x96, 0x66, 0x67, 0x85 },
  { 0xb7, 0x87, 0x71, 0x27, 0xe0, 0x94, 0x27, 0xcf },
  { 0x8d, 0xa6, 0x99, 0xcd, 0x64, 0x55, 0x76, 0x18 },
  { 0xce, 0xe3, 0xfe, 0x58, 0x6e, 0x46, 0xc9, 0xcb },
  { 0x37, 0xd1, 0x01, 0x8b, 0xf5, 0x00, 0x02, 0xab },
  { 0x62, 0x24, 0x93, 0x9a, 0x79, 0xf5, 0xf5, 0x93 },
  { 0xb0, 0xe4, 0xa9, 0x0b, 0xdf, 0x82, 0x00, 0x9e },
  { 0xf3, 0xb9, 0xdd, 0x94, 0xc5, 0xbb, 0x5d, 0x7a },
  { 0xa7, 0xad, 0x6b, 0x22, 0x46, 0x2f, 0xb3, 0xf4 },
  { 0xfb, 0xe5, 0x0e, 0x86, 0xbc, 0x8f, 0x1e, 0x75 },
  { 0x90, 0x3d, 0x84, 0xc0, 0x27, 0x56, 0xea, 0x14 },
  { 0xee, 0xf2, 0x7a, 0x8e, 0x90, 0xca, 0x23, 0xf7 },
  { 0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1 },
  { 0xdb, 0x9b, 0xc2, 0x57, 0x7f, 0xcc, 0x2a, 0x3f },
  { 0x94, 0x47, 0xbe, 0x2c, 0xf5, 0xe9, 0x9a, 0x69 },
};

// Row len of the table is the tag of the first len bytes of 00 01 02 ..., so its 18 rows cover
// messages of 0 to 17 bytes.
static void
test_siphash_reference_vectors (void)
{
  // Only the first 17 of these 64 counting bytes are ever hashed.
  std::array<guint8, 64> input;
  for (gsize i = 0; i < input.size (); i++)
    input[i] = static_cast<guint8> (i);

  for (gsize len = 0; len < G_N_ELEMENTS (siphash_vectors); len++)
    {
      std::array<guint8, 8> tag{};
      // Names the length in the test log, so a failing row can be told apart from the others.
      g_test_message ("message of %zu bytes", len);
      g_assert_true (kpa_siphash24 (test_key.data (), input.data (), len, tag.data ()));
      g_assert_cmpmem (tag.data (), tag.size (), siphash_vectors[len], 8);
    }
}

// The empty case shows the algorithm's shape: with nothing fed, the result is the initial value
// 0xFFFF unchanged.
static void
test_crc_check_value (void)
{
  static const struct
  {
    const char *input;
    guint16 crc;
  } cases[] = {
    { "123456789", 0x29B1 },   /* the catalogue's check value */
    { "", 0xFFFF },            /* nothing fed: the initial value, no final XOR */
    { "A", 0xB915 },
  };

  // strlen keeps the terminator out of the input, so "" feeds 0 bytes and "A" feeds one.
  for (const auto &c : cases)
    g_assert_cmphex (kpa_crc16_ccitt_false (reinterpret_cast<const guint8 *> (c.input),
                                            strlen (c.input)), ==, c.crc);
}

/* PAYG ID 0x01020304, secret a0..af, key 00..0f.  MAC and CRC worked out
 * independently (openssl mac SIPHASH over bytes 1-25, Python's
 * binascii.crc_hqx with initial value 0xFFFF over bytes 1-33). */
static constexpr Message known_answer = {
  0x3f, 0x01, 0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0xff,
  0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
  0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
  0x07, 0x26, 0xa5, 0x3d, 0xa1, 0xdc, 0x27, 0xd5,
  0x32, 0xf2,
};

// These 16 bytes land at offsets 10 to 25 of the packaged message, the span the log dump masks.
static constexpr std::array<guint8, 16> test_secret = {
  0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
  0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
};

static void
test_known_answer (void)
{
  Message msg;
  // Filled with 0x55 first, so any byte the packager leaves unwritten shows up as a mismatch
  // against known_answer.
  msg.fill (0x55);

  g_assert_true (kpa_uart_package_provisioning_message_with_key (msg.data (), 0x01020304,
                                                                 test_secret.data (),
                                                                 test_key.data ()));
  g_assert_cmpmem (msg.data (), msg.size (), known_answer.data (), known_answer.size ());
}

// The PAYG ID 0xFEDCBA98 has four distinct bytes, so a reversed byte order cannot pass the check
// below.
static void
test_coverage_and_layout (void)
{
  Message msg;
  g_assert_true (kpa_uart_package_provisioning_message_with_key (msg.data (), 0xFEDCBA98,
                                                                 test_secret.data (),
                                                                 test_key.data ()));

  /* PAYG ID most significant byte first. */
  static const guint8 id_bytes[] = { 0xFE, 0xDC, 0xBA, 0x98 };
  g_assert_cmpmem (&msg[2], 4, id_bytes, 4);

  /* The MAC covers bytes 1 to 25, the CRC bytes 1 to 33 (stored low byte
   * first); byte 0 is in neither. */
  std::array<guint8, 8> tag{};
  g_assert_true (kpa_siphash24 (test_key.data (), &msg[1], 25, tag.data ()));
  g_assert_cmpmem (&msg[26], 8, tag.data (), tag.size ());
  guint16 crc = kpa_crc16_ccitt_false (&msg[1], 33);
  // For a CRC of 0x1234, byte 34 must hold 0x34 and byte 35 must hold 0x12.
  g_assert_cmphex (msg[34], ==, crc & 0xFF);
  g_assert_cmphex (msg[35], ==, crc >> 8);

  std::array<guint8, 8> tag_with_marker{};
  // The same 25-byte hash started at byte 0 must give another tag, which shows the stored tag
  // starts at byte 1.
  g_assert_true (kpa_siphash24 (test_key.data (), &msg[0], 25, tag_with_marker.data ()));
  g_assert_true (tag_with_marker != tag);

  /* Every covered byte changes the MAC. */
  for (gsize offset = 1; offset <= 25; offset++)
    {
      Message changed = msg;
      std::array<guint8, 8> other{};
      // Flipping the lowest bit of each of the 25 covered bytes in turn must change the tag every
      // time.
      changed[offset] ^= 0x01;
      g_assert_true (kpa_siphash24 (test_key.data (), &changed[1], 25, other.data ()));
      g_assert_true (other != tag);
    }
}

static void
test_build_key (void)
{
  // The key the library was built with, used for the packaging calls that take no key.
  static constexpr std::array<guint8, 16> build_key = { KPA_PROVISIONING_MAC_KEY_BYTES };
  Message a, b, c;

  g_assert_true (kpa_uart_package_provisioning_message (a.data (), 0xFEFFFFFF, test_secret.data ()));
  g_assert_true (kpa_uart_package_provisioning_message (b.data (), 0xFEFFFFFF, test_secret.data ()));
  g_assert_true (kpa_uart_package_provisioning_message_with_key (c.data (), 0xFEFFFFFF,
                                                                 test_secret.data (),
                                                                 build_key.data ()));
  // Two calls with the same input give identical bytes, and passing the built-in key explicitly
  // gives the same result as passing none.
  g_assert_true (a == b);
  g_assert_true (a == c);
  if (build_key != test_key)
    g_assert_true (memcmp (&a[26], &known_answer[26], 8) != 0);
}

/* With only OpenSSL's base provider loaded, "SIPHASH" cannot be fetched. */
static void
test_mac_unavailable (void)
{
  // Run in a child process, so that OPENSSL_CONF and the limited provider set stay out of the
  // parent and the other tests.
  if (g_test_subprocess ())
    {
      g_autofree char *dir = g_dir_make_tmp ("kpa-openssl-XXXXXX", NULL);
      g_autofree char *conf = g_build_filename (dir, "openssl.cnf", NULL);
      g_assert_true (g_file_set_contents (conf,
                                          "openssl_conf = openssl_init\n"
                                          "[openssl_init]\n"
                                          "providers = provider_sect\n"
                                          "[provider_sect]\n"
                                          "base = base_sect\n"
                                          "[base_sect]\n"
                                          "activate = 1\n", -1, NULL));
      // Set before the first packaging call in this child, so the configuration that loads only
      // the base provider is in place when the MAC is fetched.
      g_setenv ("OPENSSL_CONF", conf, TRUE);

      Message msg;
      msg.fill (0xAA);
      g_test_expect_message (KIV_PAYG_ANGAZA_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Failed to fetch SIPHASH MAC\n");
      // Packaging reports failure with FALSE; the expected warning is checked right after.
      g_assert_false (kpa_uart_package_provisioning_message (msg.data (), 0x01020304,
                                                             test_secret.data ()));
      g_test_assert_expected_messages ();

      /* Bytes 0 to 25 are written, the MAC and CRC are not. */
      g_assert_cmpmem (msg.data (), 26, known_answer.data (), 26);
      // Bytes 26 to 35 still hold the 0xAA fill: neither the MAC nor the CRC was written.
      for (gsize i = 26; i < msg.size (); i++)
        g_assert_cmphex (msg[i], ==, 0xAA);

      // The file goes first, because g_rmdir removes only an empty directory.
      g_unlink (conf);
      g_rmdir (dir);
      return;
    }
  // A timeout of 0 lets the child run without a time limit.
  g_test_trap_subprocess (NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed ();
}

// A line is an 8-digit decimal offset, two spaces, up to 16 hex bytes with an extra space after
// the eighth, padding, two spaces and the bytes between bars. Bytes 0x20 to 0x7e print as
// themselves and all others as '.'.
static void
test_hexdump (void)
{
  // The literal is 17 bytes with its terminator; only the first 16 are dumped.
  static const guint8 sixteen[] = "0123456789abcdef";
  static const guint8 binary[] = { 0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 0x41, 0x0a };
  static const struct
  {
    const guint8 *data;
    gsize len;
    const char *dump;
  } cases[] = {
    { NULL, 0, "" },
    { reinterpret_cast<const guint8 *> ("abc"), 3,
      "00000000  61 62 63                                          |abc|" },
    { sixteen, 16,
      "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|" },
    { reinterpret_cast<const guint8 *> ("0123456789abcdefg"), 17,
      "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
      "00000016  67                                                |g|" },
    { binary, sizeof binary,
      "00000000  00 1f 20 7e 7f 80 ff 41  0a                       |.. ~...A.|" },
  };

  for (const auto &c : cases)
    {
      g_autofree char *dump = kpa_hexdump (c.data, c.len);
      g_assert_cmpstr (dump, ==, c.dump);
    }

  g_autofree char *abc = kpa_hexdump (reinterpret_cast<const guint8 *> ("abc"), 3);
  // The hex part is padded to full width but the text part is not: 60 characters before the bar
  // plus "|abc|" gives 65, and a full line gives 60 + 18 = 78.
  g_assert_cmpuint (strlen (abc), ==, 65);
  g_autofree char *full = kpa_hexdump (sixteen, 16);
  g_assert_cmpuint (strlen (full), ==, 78);
}

static void
test_hexdump_message (void)
{
  Message msg;
  // Bytes 0x30 to 0x53 are all printable, so every masked position is visible as '*' in both
  // columns.
  for (gsize i = 0; i < msg.size (); i++)
    msg[i] = static_cast<guint8> (0x30 + i);

  g_autofree char *faithful = kpa_hexdump (msg.data (), msg.size ());
  g_assert_cmpstr (faithful, ==,
                   "00000000  30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  |0123456789:;<=>?|\n"
                   "00000016  40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  |@ABCDEFGHIJKLMNO|\n"
                   "00000032  50 51 52 53                                       |PQRS|");

  /* Offsets 10 to 25 masked in both columns, nothing else touched. */
  g_autofree char *masked = kpa_uart_message_dump_for_log (msg.data (), msg.size ());
  g_assert_cmpstr (masked, ==,
                   "00000000  30 31 32 33 34 35 36 37  38 39 ** ** ** ** ** **  |0123456789******|\n"
                   "00000016  ** ** ** ** ** ** ** **  ** ** 4a 4b 4c 4d 4e 4f  |**********JKLMNO|\n"
                   "00000032  50 51 52 53                                       |PQRS|");
}

// Masking follows the offset alone, not the type byte at offset 1, and a dump cut short masks only
// the secret bytes it contains.
static void
test_log_dump_masks_secret (void)
{
  Message msg;
  g_assert_true (kpa_uart_package_provisioning_message (msg.data (), 0x01020304, test_secret.data ()));

  /* Whatever the type, and for a message cut off inside the secret. */
  static const struct
  {
    guint8 type;
    gsize len;
  } cases[] = {
    { KPA_PROVISIONING_TYPE, KPA_UART_MESSAGE_SIZE },
    { 0x7E, KPA_UART_MESSAGE_SIZE },
    { KPA_PROVISIONING_TYPE, 14 },
  };

  for (const auto &c : cases)
    {
      Message copy = msg;
      copy[1] = c.type;
      g_autofree char *plain = kpa_hexdump (copy.data (), c.len);
      g_autofree char *dump = kpa_uart_message_dump_for_log (copy.data (), c.len);

      // Masking swaps characters one for one, so the masked dump keeps the plain dump's length.
      g_assert_cmpuint (strlen (dump), ==, strlen (plain));
      /* Each masked byte shows as "**" and "*": three characters that
       * differ from the faithful dump (secret bytes are neither '*' nor
       * printable); nothing else differs. */
      gsize n_masked = MIN (c.len, 26) - 10;
      gsize n_differ = 0;
      for (gsize i = 0; plain[i] != '\0'; i++)
        if (plain[i] != dump[i])
          {
            // Every difference from the plain dump must be a '*'; anything else would mean masking
            // changed other characters.
            g_assert_cmpint (dump[i], ==, '*');
            n_differ++;
          }
      g_assert_cmpuint (n_differ, ==, 3 * n_masked);
    }
}

int
main (int argc, char **argv)
{
  // Test paths group the cases under /engine/message and /engine/hexdump, so a subset can be
  // chosen with -p.
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/engine/message/siphash-reference-vectors", test_siphash_reference_vectors);
  g_test_add_func ("/engine/message/crc-check-value", test_crc_check_value);
  g_test_add_func ("/engine/message/known-answer", test_known_answer);
  g_test_add_func ("/engine/message/coverage-and-layout", test_coverage_and_layout);
  g_test_add_func ("/engine/message/build-key", test_build_key);
  g_test_add_func ("/engine/message/mac-unavailable", test_mac_unavailable);
  g_test_add_func ("/engine/hexdump/layout", test_hexdump);
  g_test_add_func ("/engine/hexdump/message", test_hexdump_message);
  g_test_add_func ("/engine/hexdump/log-masks-secret", test_log_dump_masks_secret);
  return g_test_run ();
}
