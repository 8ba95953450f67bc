/* The platform's identification from DMI and the readiness checks run
 * before provisioning (platform-checks.h): the RTC, Secure Boot's setup
 * mode, the model setting read through x86 ports, and the platform key. */
#include <config.h>

#include "platform-checks-private.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include <glib/gi18n-lib.h>

#include "efi.h"
#include "error.h"
#include "guard.h"
#include "journal.h"
#include "paths.h"
#include "rtc.h"

static constexpr const char SECURE_BOOT_MESSAGE[] =
    N_("Please enable Secure Boot and reset to Setup Mode in the BIOS settings");

/* Extended CMOS of the LEAP W502: index port, data port, and the port whose
 * write gives the slow bus time to settle. */
static constexpr unsigned short EXT_CMOS_INDEX_PORT = 0x72;
static constexpr unsigned short EXT_CMOS_DATA_PORT = 0x73;
static constexpr unsigned short PAUSE_PORT = 0x80;
static constexpr unsigned long EXT_CMOS_PORT_COUNT = 16; /* 0x72 to 0x81 */

#if defined(__x86_64__) || defined(__i386__)
static int
real_ioperm (unsigned long from, unsigned long num, int turn_on)
{
  return ioperm (from, num, turn_on);
}

static void
real_outb (unsigned char value, unsigned short port)
{
  outb (value, port);
}

static unsigned char
real_inb (unsigned short port)
{
  return inb (port);
}
#else
static int
real_ioperm (unsigned long, unsigned long, int)
{
  errno = ENOSYS;
  return -1;
}

static void
real_outb (unsigned char, unsigned short)
{
}

static unsigned char
real_inb (unsigned short)
{
  return 0xff;
}
#endif

static constexpr KpaPlatformOps real_ops = {
  real_ioperm, real_outb, real_inb,
};

static KpaPlatformOps ops = real_ops;

/* Identification, read once and kept for the life of the process. */
static gboolean identified;
static char *sys_vendor;
static char *product_name;
static char *bios_version;

KpaPlatformOps *
kpa_platform_ops (void)
{
  return &ops;
}

void
kpa_platform_reset_for_tests (void)
{
  ops = real_ops;
  identified = FALSE;
  g_clear_pointer (&sys_vendor, g_free);
  g_clear_pointer (&product_name, g_free);
  g_clear_pointer (&bios_version, g_free);
}

/* The whole file, without its last byte (the line end) when it has one. */
static char *
read_dmi_file (const char *name)
{
  g_autofree char *path = g_build_filename (kpg_path_get (KPG_PATH_KIND_DMI_ID), name, NULL);
  char *contents = NULL;
  gsize length = 0;

  if (!g_file_get_contents (path, &contents, &length, NULL))
    return NULL;
  if (length != 0)
    contents[length - 1] = '\0';
  return contents;
}

char *
kpa_platform_read_identification (const char *name)
{
  KPG_RETURN_VAL_IF_FAIL (name != NULL, NULL);
  return read_dmi_file (name);
}

void
kpa_platform_identify (void)
{
  if (identified)
    return;
  identified = TRUE;

  sys_vendor = read_dmi_file ("sys_vendor");
  if (sys_vendor != NULL)
    product_name = read_dmi_file ("product_name");
  if (product_name != NULL)
    bios_version = read_dmi_file ("bios_version");

  g_message ("vendor: \"%s\"", sys_vendor != NULL ? sys_vendor : "(null)");
  g_message ("product: \"%s\"", product_name != NULL ? product_name : "(null)");
  if (bios_version != NULL)
    g_message ("BIOS_version: \"%s\"", bios_version);
  else
    g_message ("BIOS_version: \"unreadable\"\n");
}

static void
io_pause (void)
{
  ops.outb (0, PAUSE_PORT);
}

static gboolean
leap_w502_check (void)
{
  if (ops.ioperm (EXT_CMOS_INDEX_PORT, EXT_CMOS_PORT_COUNT, 1) != 0)
    {
      kpa_log (KPA_OUTCOME_NONE, G_LOG_LEVEL_CRITICAL, "Cannot access extend CMOS with errno: %s", g_strerror (errno));
      return FALSE;
    }

  ops.outb (0, EXT_CMOS_INDEX_PORT);
  io_pause ();
  unsigned char value = ops.inb (EXT_CMOS_DATA_PORT);
  io_pause ();

  return value == 2;
}

static gboolean
hp_250_g10_check (void)
{
  return TRUE;
}

struct ModelCheck
{
  const char *vendor;
  const char *product;
  gboolean (*check) (void);
};

static constexpr ModelCheck model_checks[] = {
  { "JP-IK", "LEAP W502", leap_w502_check },
  { "Hewlett-Packard", "HP 250 15.6 inch G10 Notebook PC", hp_250_g10_check },
};

/* An absent string in a row matches any platform; an absent platform string
 * equals no row string. */
static gboolean
row_field_matches (const char *row, const char *platform)
{
  return row == NULL || (platform != NULL && g_str_equal (row, platform));
}

static constexpr const char *check_names[KPA_PLATFORM_N_CHECKS] = {
  "rtc-open", "rtc-read", "secure-boot-off-setup-mode", "model-setting", "no-platform-key",
};

const char *
kpa_platform_check_to_str (KpaPlatformCheck check)
{
  KPG_RETURN_VAL_IF_FAIL (check >= 0 && check < KPA_PLATFORM_N_CHECKS, NULL);
  return check_names[check];
}

/* Who is told the outcomes while the checks run. */
static KpaPlatformCheckFunc observer;
static gpointer observer_data;

/* Tells @check's outcome; a failure also logs @message, in the operator's
 * language, as the critical line that ends the run.  The observer gets it
 * as written here, in English. */
static gboolean
check_outcome (KpaPlatformCheck check, gboolean passed, const char *message)
{
  if (!passed)
    kpa_log_text (KPA_OUTCOME_NOT_READY, G_LOG_LEVEL_CRITICAL, message);
  if (observer != nullptr)
    observer (check, passed, passed ? nullptr : message, observer_data);
  return passed;
}

static gboolean
rtc_ready (void)
{
  struct rtc_time tm = {};

  const KpgRtcOps *rtc = kpg_rtc_get_ops ();
  int fd = rtc->open (kpg_path_get (KPG_PATH_KIND_RTC), O_RDONLY | O_CLOEXEC);
  if (!check_outcome (KPA_PLATFORM_CHECK_RTC_OPEN, fd >= 0, N_("Failed due to real time clock access failure")))
    return FALSE;

  gboolean read = rtc->read_time (fd, &tm) >= 0;
  kpg_close_keep_errno (fd);
  return check_outcome (KPA_PLATFORM_CHECK_RTC_READ, read, N_("Failed due to real time clock failure"));
}

static gboolean
model_setting_ready (void)
{
  for (const ModelCheck &row : model_checks)
    {
      if (row_field_matches (row.vendor, sys_vendor) &&
          row_field_matches (row.product, product_name))
        return row.check ();
    }

  return kivpayg_efi_secureboot_setup_active () <= 1;
}

KpaPlatformKey
kpa_platform_key_get_state (void)
{
  int size = kivpayg_efi_PK_size ();

  if (size < 0)
    return KPA_PLATFORM_KEY_ABSENT;
  return size == 0 ? KPA_PLATFORM_KEY_EMPTY : KPA_PLATFORM_KEY_ENROLLED;
}

gboolean
kpa_platform_checks_run (KpaPlatformCheckFunc func, gpointer user_data)
{
  kpa_platform_identify ();
  observer = func;
  observer_data = user_data;

  return rtc_ready ()
         && check_outcome (KPA_PLATFORM_CHECK_SECURE_BOOT_SETUP_MODE,
                           !kivpayg_efi_secureboot_active () && kivpayg_efi_setupmode_active (), SECURE_BOOT_MESSAGE)
         && check_outcome (KPA_PLATFORM_CHECK_MODEL_SETTING, model_setting_ready (), SECURE_BOOT_MESSAGE)
         && check_outcome (KPA_PLATFORM_CHECK_NO_PLATFORM_KEY, kpa_platform_key_get_state () == KPA_PLATFORM_KEY_ABSENT,
                           N_("Failed because a secure boot platform key is already set"));
}
