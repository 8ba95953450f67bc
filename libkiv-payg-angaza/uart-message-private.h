/* Internal pieces of the serial message code, exposed for the tests. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define KPA_PROVISIONING_MAC_KEY_SIZE 16
#define KPA_PROVISIONING_MAC_SIZE 8

/* CRC-16/CCITT-FALSE: polynomial 0x1021, initial value 0xFFFF, most
 * significant bit first, no reflection, no final XOR. */
guint16 kpa_crc16_ccitt_false (const guint8 *data, gsize len);

/* SipHash-2-4 with an 8-byte tag through OpenSSL's EVP_MAC "SIPHASH".
 * @key is 16 bytes, @tag receives 8 bytes in SipHash's output order (the
 * 64-bit result, least significant byte first).  FALSE, after a warning,
 * when the MAC cannot be computed; @tag is then left untouched. */
gboolean kpa_siphash24 (const guint8 *key, const guint8 *data, gsize len, guint8 *tag);

/* kpa_uart_package_provisioning_message with an explicit 16-byte key. */
gboolean kpa_uart_package_provisioning_message_with_key (guint8 *message,
                                                         guint32 payg_id,
                                                         const guint8 *secret,
                                                         const guint8 *key);

G_END_DECLS
