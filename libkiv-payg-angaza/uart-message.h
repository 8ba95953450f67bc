/* Serial messages: the provisioning message and the hex dump used in logs. */
#pragma once

#include <glib.h>

#include "payg.h"

G_BEGIN_DECLS

#define KPA_UART_MESSAGE_SIZE PAYG_UART_MESSAGE_SIZE

/* Offsets of the provisioning message. */
#define KPA_PROVISIONING_MARKER 0x3F
#define KPA_PROVISIONING_TYPE 0x01
#define KPA_PROVISIONING_SECRET_OFFSET 10
#define KPA_PROVISIONING_SECRET_SIZE 16

/* Builds the 36-byte provisioning message for @payg_id and the 16 bytes at
 * @secret into @message, authenticated with the build's provisioning MAC key.
 * FALSE, after a warning, when the MAC cannot be computed. */
gboolean kpa_uart_package_provisioning_message (guint8 *message, guint32 payg_id, const guint8 *secret);

/* Length of the provisioning MAC key's fingerprint: 16 lowercase hex digits. */
#define KPA_MAC_KEY_FINGERPRINT_LENGTH 16

/* Names the build's provisioning MAC key without revealing it, so that an
 * image can be checked against the key a line expects: the first 8 bytes, in
 * lowercase hex, of BLAKE2b with a 32-byte output keyed with the MAC key over
 * the ASCII label "kiv-payg-angaza-provision MAC key fingerprint".  Writes
 * KPA_MAC_KEY_FINGERPRINT_LENGTH digits and a NUL to @fingerprint. */
void kpa_uart_mac_key_fingerprint (char fingerprint[KPA_MAC_KEY_FINGERPRINT_LENGTH + 1]);

/* Faithful hex dump of @data, sixteen bytes to a line. Free with g_free. */
char *kpa_hexdump (const guint8 *data, gsize len);

/* Hex dump for log lines: like kpa_hexdump, but the bytes at offsets 10 to 25,
 * where a provisioning message carries its secret, are shown as "**" in the
 * hex columns and "*" in the character column, whatever the message's type or
 * length.  Only for a message whose first byte is known to be the first byte
 * of a message, as with one this program writes: in received data a shifted
 * provisioning message carries its secret elsewhere.  Free with g_free. */
char *kpa_uart_message_dump_for_log (const guint8 *data, gsize len);

/* Why the engine's answer @answer (KPA_UART_MESSAGE_SIZE bytes) refuses a
 * message from the station, as one word for the operator ("bad-mac"), or
 * NULL when it is no refusal.  This reads the bundled engine's answer layout
 * (payg-engine/README.md); an engine whose answers are laid out otherwise
 * comes with its own version of this function.  Free with g_free. */
char *kpa_uart_message_describe_refusal (const guint8 *answer);

G_END_DECLS
