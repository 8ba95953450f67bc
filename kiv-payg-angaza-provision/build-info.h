/* What this build of the program holds: the PAYG engine it links and the
 * provisioning MAC key, named by a fingerprint that reveals nothing of it.
 * The run report and the start-up log name them, so that a line can tell
 * which engine and key an image carries. */
#pragma once

#include <glib.h>

#include "uart-message.h"

G_BEGIN_DECLS

/* The engine as the build chose it: "stand-in", "pkg-config NAME VERSION"
 * for a vendor engine found by pkg-config, or "library NAME" for one linked
 * by its library name. */
const char *kpa_build_engine (void);

/* The MAC key's fingerprint (kpa_uart_mac_key_fingerprint ()), worked out
 * once: 16 hexadecimal digits that stay valid for the whole process. */
const char *kpa_build_mac_key_fingerprint (void);

/* Logs the engine and the MAC key's fingerprint
 * (kpa_uart_mac_key_fingerprint()) as a debug line. */
void kpa_build_log (void);

G_END_DECLS
