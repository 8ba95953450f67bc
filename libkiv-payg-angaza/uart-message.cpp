/* The provisioning message and the hex dumps of serial messages. */
#include "config.h"

#include "uart-message.h"
#include "uart-message-private.h"

#include <algorithm>
#include <array>
#include <span>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include "byte-order.h"
#include "guard.h"
#include "log-text.h"

/* Offsets of the provisioning message not needed outside this file. */
enum
{
  // Layout of the 36 bytes: marker at 0, type at 1, big-endian PAYG id at 2 to 5, FF padding at 6
  // to 9, secret at 10 to 25, MAC at 26 to 33 and CRC at 34 and 35; the last two offsets follow
  // from the secret's, 10 + 16 = 26 and 26 + 8 = 34.
  KPA_PROVISIONING_ID_OFFSET = 2,
  KPA_PROVISIONING_PAD_OFFSET = 6,
  KPA_PROVISIONING_PAD_SIZE = 4,
  KPA_PROVISIONING_MAC_OFFSET = KPA_PROVISIONING_SECRET_OFFSET + KPA_PROVISIONING_SECRET_SIZE,
  KPA_PROVISIONING_CRC_OFFSET = KPA_PROVISIONING_MAC_OFFSET + KPA_PROVISIONING_MAC_SIZE,
};

// Checks at build time that 34 + 2 = 36, so a change of size or offset that would overrun or
// underfill the message stops the build.
static_assert (KPA_PROVISIONING_CRC_OFFSET + 2 == KPA_UART_MESSAGE_SIZE,
               "the provisioning message fills a serial message exactly");

/* Shared by every station and every engine of a build. */
static constexpr std::array<guint8, KPA_PROVISIONING_MAC_KEY_SIZE> provisioning_mac_key = {
  KPA_PROVISIONING_MAC_KEY_BYTES
};

// Each byte enters the top of the 16-bit register and its eight bits are shifted out most
// significant first, XORing in 0x1021 whenever a 1 leaves the top bit; the ASCII string
// "123456789" gives the standard check value 0x29B1.
guint16
kpa_crc16_ccitt_false (const guint8 *data, gsize len)
{
  // A NULL pointer with zero length is allowed and returns the initial 0xFFFF; NULL with a nonzero
  // length returns 0.
  KPG_RETURN_VAL_IF_FAIL (data != NULL || len == 0, 0);

  guint16 crc = 0xFFFF;
  for (guint8 byte : std::span<const guint8> (data, len))
    {
      crc ^= static_cast<guint16> (byte << 8);
      for (int bit = 0; bit < 8; bit++)
        {
          if (crc & 0x8000)
            crc = static_cast<guint16> ((crc << 1) ^ 0x1021);
          else
            crc = static_cast<guint16> (crc << 1);
        }
    }
  return crc;
}

gboolean
kpa_siphash24 (const guint8 *key, const guint8 *data, gsize len, guint8 *tag)
{
  KPG_RETURN_VAL_IF_FAIL (key != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (data != NULL || len == 0, FALSE);
  KPG_RETURN_VAL_IF_FAIL (tag != NULL, FALSE);

  // The MAC and a fresh context are fetched on each call and both are freed before returning,
  // whichever step failed, so nothing is kept between calls.
  EVP_MAC *mac = EVP_MAC_fetch (NULL, "SIPHASH", NULL);
  if (mac == NULL)
    {
      kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Failed to fetch SIPHASH MAC\n");
      return FALSE;
    }

  EVP_MAC_CTX *ctx = EVP_MAC_CTX_new (mac);
  if (ctx == NULL)
    {
      kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Failed to create MAC context\n");
      EVP_MAC_free (mac);
      return FALSE;
    }

  // The parameter points at tag_size, so it must live until EVP_MAC_init reads it; asking for 8
  // bytes selects SipHash's 64-bit output.
  size_t tag_size = KPA_PROVISIONING_MAC_SIZE;
  const OSSL_PARAM params[] = {
    OSSL_PARAM_construct_size_t (OSSL_MAC_PARAM_SIZE, &tag_size),
    OSSL_PARAM_construct_end (),
  };
  std::array<guint8, KPA_PROVISIONING_MAC_SIZE> out{};
  size_t out_len = 0;
  gboolean ok = FALSE;

  /* An empty message is fed as a zero-length update from a valid pointer. */
  static const guint8 empty = 0;
  if (!EVP_MAC_init (ctx, key, KPA_PROVISIONING_MAC_KEY_SIZE, params))
    kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Failed to initialize MAC\n");
  else if (!EVP_MAC_update (ctx, data != NULL ? data : &empty, len))
    kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Failed to update MAC\n");
  else if (!EVP_MAC_final (ctx, out.data (), &out_len, out.size ())
           || out_len != out.size ())
    kpg_log_text (G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "Failed to finalize MAC\n");
  else
    ok = TRUE;

  EVP_MAC_CTX_free (ctx);
  EVP_MAC_free (mac);

  // The tag is written only when every step succeeded and exactly 8 bytes came out; the local copy
  // is wiped in every case.
  if (ok)
    std::copy (out.begin (), out.end (), tag);
  OPENSSL_cleanse (out.data (), out.size ());
  return ok;
}

gboolean
kpa_uart_package_provisioning_message_with_key (guint8 *message,
                                                guint32 payg_id,
                                                const guint8 *secret,
                                                const guint8 *key)
{
  KPG_RETURN_VAL_IF_FAIL (message != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (secret != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (key != NULL, FALSE);

  std::span<guint8, KPA_UART_MESSAGE_SIZE> msg (message, KPA_UART_MESSAGE_SIZE);

  msg[0] = KPA_PROVISIONING_MARKER;
  msg[1] = KPA_PROVISIONING_TYPE;
  // Big-endian: id 0x01020304 becomes bytes 01 02 03 04 at offsets 2 to 5.
  kpg_put_be32 (&msg[KPA_PROVISIONING_ID_OFFSET], payg_id);
  for (gsize i = 0; i < KPA_PROVISIONING_PAD_SIZE; i++)
    msg[KPA_PROVISIONING_PAD_OFFSET + i] = 0xFF;
  // The secret must be in place first: the MAC below covers the 25 bytes from offset 1 to 25,
  // type, id, padding and secret.
  std::copy_n (secret, KPA_PROVISIONING_SECRET_SIZE,
               msg.begin () + KPA_PROVISIONING_SECRET_OFFSET);

  /* The marker enters neither the MAC nor the CRC. */
  if (!kpa_siphash24 (key, &msg[1], KPA_PROVISIONING_MAC_OFFSET - 1,
                      &msg[KPA_PROVISIONING_MAC_OFFSET]))
    return FALSE;

  // The CRC covers the 33 bytes from offset 1 to 33, MAC included, so it must come after the MAC;
  // it is stored low byte first, so 0x29B1 goes out as B1 then 29, unlike the big-endian id.
  guint16 crc = kpa_crc16_ccitt_false (&msg[1], KPA_PROVISIONING_CRC_OFFSET - 1);
  msg[KPA_PROVISIONING_CRC_OFFSET] = static_cast<guint8> (crc & 0xFF);
  msg[KPA_PROVISIONING_CRC_OFFSET + 1] = static_cast<guint8> (crc >> 8);
  return TRUE;
}

gboolean
kpa_uart_package_provisioning_message (guint8 *message, guint32 payg_id, const guint8 *secret)
{
  KPG_RETURN_VAL_IF_FAIL (message != NULL, FALSE);
  KPG_RETURN_VAL_IF_FAIL (secret != NULL, FALSE);

  return kpa_uart_package_provisioning_message_with_key (message, payg_id, secret,
                                                         provisioning_mac_key.data ());
}

void
kpa_uart_mac_key_fingerprint (char fingerprint[KPA_MAC_KEY_FINGERPRINT_LENGTH + 1])
{
  // sizeof label - 1 leaves out the terminating NUL, so the hash input is the label's 45
  // characters only.
  static constexpr char label[] = "kiv-payg-angaza-provision MAC key fingerprint";
  std::array<guint8, 32> digest;

  KPG_RETURN_IF_FAIL (fingerprint != NULL);

  crypto_generichash (digest.data (), digest.size (), reinterpret_cast<const guint8 *> (label), sizeof label - 1,
                      provisioning_mac_key.data (), provisioning_mac_key.size ());
  // Only the first 16 / 2 = 8 digest bytes are encoded, giving 16 digits and a NUL in the 17-byte
  // buffer; the whole digest is then wiped.
  sodium_bin2hex (fingerprint, KPA_MAC_KEY_FINGERPRINT_LENGTH + 1, digest.data (), KPA_MAC_KEY_FINGERPRINT_LENGTH / 2);
  sodium_memzero (digest.data (), digest.size ());
}

/* Bytes at offsets [mask_begin, mask_end) are shown as "**" and "*". */
static char *
hexdump_masked (const guint8 *data, gsize len, gsize mask_begin, gsize mask_end)
{
  constexpr gsize per_line = 16;
  // Reserves 79 characters a line: 8 offset digits, 50 for the hex columns (two with a double
  // gap), the 3-character separator, up to 16 characters, the closing bar and a newline.
  GString *out = g_string_sized_new (((len + per_line - 1) / per_line) * 79);
  auto masked = [=] (gsize i) { return i >= mask_begin && i < mask_end; };

  for (gsize line = 0; line < len; line += per_line)
    {
      gsize n = MIN (per_line, len - line);

      if (line > 0)
        g_string_append_c (out, '\n');
      // The offset is printed in decimal, so the second line starts 00000016.
      g_string_append_printf (out, "%08lu", static_cast<unsigned long> (line));
      for (gsize i = 0; i < per_line; i++)
        {
          const char *gap = (i == 0 || i == 8) ? "  " : " ";
          // A short last line is padded with blanks so its character column lines up; a 36-byte
          // message gives lines at 0, 16 and 32, the last holding 4 bytes.
          if (i >= n)
            g_string_append_printf (out, "%s  ", gap);
          else if (masked (line + i))
            g_string_append_printf (out, "%s**", gap);
          else
            g_string_append_printf (out, "%s%02hhx", gap, data[line + i]);
        }
      g_string_append (out, "  |");
      for (gsize i = 0; i < n; i++)
        {
          guint8 c = data[line + i];
          if (masked (line + i))
            g_string_append_c (out, '*');
          else
            g_string_append_c (out, (c >= 0x20 && c <= 0x7E) ? static_cast<char> (c) : '.');
        }
      g_string_append_c (out, '|');
    }
  // The caller owns the string; zero length writes no line and gives an empty string.
  return g_string_free (out, FALSE);
}

char *
kpa_hexdump (const guint8 *data, gsize len)
{
  KPG_RETURN_VAL_IF_FAIL (data != NULL || len == 0, g_strdup (""));

  // The range 0 to 0 is empty, so nothing is masked.
  return hexdump_masked (data, len, 0, 0);
}

char *
kpa_uart_message_dump_for_log (const guint8 *data, gsize len)
{
  // The end offset is exclusive, so offsets 10 to 25 are hidden; data of 10 bytes or fewer reaches
  // no masked offset and is shown whole.
  KPG_RETURN_VAL_IF_FAIL (data != NULL || len == 0, g_strdup (""));

  /* Whatever the message's type or length: a damaged or cut-off
   * provisioning message still carries (part of) the secret there. */
  return hexdump_masked (data, len, KPA_PROVISIONING_SECRET_OFFSET,
                         KPA_PROVISIONING_SECRET_OFFSET + KPA_PROVISIONING_SECRET_SIZE);
}

/* The engine's answers (payg-engine/README.md): marker '!', type 0x12 for a
 * refusal, its reason at byte 7. */
static constexpr guint8 ENGINE_ANSWER_MARKER = 0x21;
static constexpr guint8 ENGINE_ANSWER_REFUSAL = 0x12;
static constexpr gsize ENGINE_ANSWER_TYPE_OFFSET = 1;
static constexpr gsize ENGINE_ANSWER_REASON_OFFSET = 7;

/* Index = reason code. */
static constexpr std::array<const char *, 9> refusal_reasons = {
  "unspecified",
  "bad-marker",   /* byte 0 is not the provisioning marker */
  "bad-crc",      /* damaged on the line */
  "unknown-type", /* not a provisioning message */
  "bad-padding",  /* bytes 6 to 9 are not all FF */
  "bad-mac",      /* wrong key, or content changed */
  "already-provisioned",
  "storage-refused", /* the store would not take the blocks */
  "crypto-failure",  /* the device could not check the MAC */
};

char *
kpa_uart_message_describe_refusal (const guint8 *answer)
{
  KPG_RETURN_VAL_IF_FAIL (answer != NULL, NULL);

  // An answer without marker 0x21 and type 0x12 is no refusal and gives NULL, so every answer can
  // be passed through.
  if (answer[0] != ENGINE_ANSWER_MARKER || answer[ENGINE_ANSWER_TYPE_OFFSET] != ENGINE_ANSWER_REFUSAL)
    return nullptr;

  // Byte 7 is read, so @answer must hold at least 8 bytes; codes 0 to 8 index the table, and a
  // larger one, say 12, comes back as "unknown-reason-12".
  guint8 reason = answer[ENGINE_ANSWER_REASON_OFFSET];
  if (reason < refusal_reasons.size ())
    return g_strdup (refusal_reasons[reason]);
  return g_strdup_printf ("unknown-reason-%u", reason);
}
