/* The build's engine and provisioning MAC key fingerprint, for the run report
 * and the start-up log. */
#include <config.h>

#include "build-info.h"

const char *
kpa_build_engine (void)
{
  return KPA_ENGINE_DESCRIPTION;
}

const char *
kpa_build_mac_key_fingerprint (void)
{
  static char fingerprint[KPA_MAC_KEY_FINGERPRINT_LENGTH + 1];

  if (fingerprint[0] == '\0')
    kpa_uart_mac_key_fingerprint (fingerprint);
  return fingerprint;
}

void
kpa_build_log (void)
{
  g_debug ("Build: engine %s, provisioning MAC key fingerprint %s", kpa_build_engine (),
           kpa_build_mac_key_fingerprint ());
}
