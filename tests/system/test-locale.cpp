/* The program in the operator's language.  Under a zh_CN and a zh_TW locale
 * (compiled with localedef into a directory of the test's own, found through
 * LOCPATH) and with the built catalogues where the program looks for them
 * (bound over its locale directory in a private mount namespace), the usage
 * error, the progress lines, the final failure, the closing line and --help
 * are translated, while the journal (a stand-in in the same namespace) gets
 * every line in English.  Under the C locale "please wait…" is written
 * readably. */
#include <config.h>

#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include "cmdline.h"
#include "journal-stand-in.h"
#include "journal.h"
#include "program-harness.h"

using namespace kpt;
using Fixture = StoreFixture;

/* What a run in each language must show: the texts of po/<lang>.po. */
struct Language
{
  const char *locale;
  const char *demonstration;   /* "Provisioning in demonstration mode" */
  const char *usage_error;     /* "Incorrect magic phrase" */
  const char *starting;        /* "Starting Angaza provisioning" */
  const char *please_wait;     /* "Angaza account information received; please wait…" */
  const char *final_failure;   /* "Angaza provisioning failed: Device is already provisioned" */
  const char *complete;        /* the closing line of a run that provisioned */
  const char *already;         /* the closing line of the next */
  const char *summary;         /* --help */
  const char *testing_options; /* --help-all: the testing group */
};

static const Language languages[] = {
  { "zh_CN", "以演示模式预配", "确认短语不正确", "开始 Angaza 预配", "已收到 Angaza 账户信息，请稍候……",
    "Angaza 预配失败: 设备此前已预配", "结果：本设备已预配为 PAYG ID 4278190079，并已全部完成",
    "结果：失败；本设备在本次运行之前已预配（PAYG ID 4278190079），本次未做任何更改；尚未注册平台密钥，因此未全部"
    "完成：请使用 --finish 再次运行",
    "开始为 Angaza 随用随付（PAYG）预配本设备。仅限工厂使用。", "测试选项：" },
  { "zh_TW", "以示範模式佈建", "確認片語不正確", "開始 Angaza 佈建", "已收到 Angaza 帳戶資訊，請稍候……",
    "Angaza 佈建失敗: 裝置先前已佈建", "結果：本裝置已佈建為 PAYG ID 4278190079，並已全部完成",
    "結果：失敗；本裝置在本次執行之前已佈建（PAYG ID 4278190079），本次未做任何變更；尚未註冊平台金鑰，因此未全部"
    "完成：請使用 --finish 再次執行",
    "開始為 Angaza 隨用隨付（PAYG）佈建本裝置。僅限工廠使用。", "測試選項：" },
};

/* The compiled locales and the catalogues' mount, made once. */
struct Setting
{
  std::string dir;     /* the test's directory */
  std::string locpath; /* dir/locales: <locale>.UTF-8 compiled */
  /* The mount namespace: the catalogues over LOCALEDIR.  Where LOCALEDIR
   * does not exist, an overlay on its deepest existing parent (its upper
   * layer on a tmpfs) makes it. */
  std::string catalogues, layer, upper, work, parent, overlay_options;
  std::vector<std::string> make_dirs; /* below upper, down to LOCALEDIR */
  /* The journal: its stand-in's directory over /run/systemd/journal. */
  JournalStandIn *journal = nullptr;
  std::string journal_dir;
};

static Setting setting;
/* Why the setting could not be made, or NULL. */
static char *no_setting;

/* Async-signal-safe: runs between fork and exec. */
static void
child_setup (gpointer)
{
  const Setting &s = setting;
  bool ok = unshare (CLONE_NEWNS) == 0 && mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (ok && !s.parent.empty ())
    {
      ok = mount ("tmpfs", s.layer.c_str (), "tmpfs", 0, "mode=0755") == 0 && mkdir (s.upper.c_str (), 0755) == 0
           && mkdir (s.work.c_str (), 0755) == 0;
      for (const std::string &d : s.make_dirs)
        ok = ok && mkdir (d.c_str (), 0755) == 0;
      ok = ok && mount ("overlay", s.parent.c_str (), "overlay", 0, s.overlay_options.c_str ()) == 0;
    }
  ok = ok && mount (s.catalogues.c_str (), LOCALEDIR, nullptr, MS_BIND, nullptr) == 0;
  ok = ok && mount ("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 && mkdir ("/run/systemd", 0755) == 0
       && mkdir ("/run/systemd/journal", 0755) == 0
       && mount (s.journal_dir.c_str (), "/run/systemd/journal", nullptr, MS_BIND, nullptr) == 0;
  if (!ok)
    {
      static const char text[] = "locale test: mount namespace set-up failed\n";
      if (write (2, text, sizeof text - 1) < 0)
        _exit (125);
      _exit (125);
    }
}

/* NULL when the setting is ready, else why it cannot be made. */
static char *
make_setting (void)
{
  char *reason = NULL;
  if (!journal_stand_in_possible (&reason))
    return reason;
  g_autofree char *localedef = g_find_program_in_path ("localedef");
  if (localedef == NULL)
    return g_strdup ("no localedef (package locales)");

  g_autofree char *dir = g_dir_make_tmp ("kpa-locale-XXXXXX", NULL);
  g_assert_nonnull (dir);
  setting.dir = dir;
  setting.locpath = setting.dir + "/locales";
  g_assert_cmpint (g_mkdir (setting.locpath.c_str (), 0755), ==, 0);
  for (const Language &l : languages)
    {
      std::string out = setting.locpath + "/" + l.locale + ".UTF-8";
      const char *argv[] = { localedef, "-i", l.locale, "-f", "UTF-8", out.c_str (), NULL };
      int status = -1;
      g_autofree char *err = NULL;
      if (!g_spawn_sync (NULL, (char **) argv, NULL, G_SPAWN_STDOUT_TO_DEV_NULL, NULL, NULL, NULL, &err, &status, NULL)
          || !g_file_test ((out + "/LC_CTYPE").c_str (), G_FILE_TEST_EXISTS))
        return g_strdup_printf ("localedef cannot make %s.UTF-8: %s", l.locale, err != NULL ? err : "");
    }

  setting.journal = new JournalStandIn ();
  setting.journal_dir = setting.journal->dir;

  const char *catalogues = g_getenv ("KPA_TEST_CATALOGUE_DIR");
  g_assert_nonnull (catalogues);
  setting.catalogues = catalogues;
  if (!g_file_test (LOCALEDIR, G_FILE_TEST_IS_DIR))
    {
      std::string parent = LOCALEDIR;
      std::vector<std::string> below;
      while (!g_file_test (parent.c_str (), G_FILE_TEST_IS_DIR))
        {
          below.insert (below.begin (), parent.substr (parent.rfind ('/') + 1));
          parent = parent.substr (0, parent.rfind ('/'));
        }
      setting.parent = parent;
      setting.layer = setting.dir + "/layer";
      setting.upper = setting.layer + "/upper";
      setting.work = setting.layer + "/work";
      g_assert_cmpint (g_mkdir (setting.layer.c_str (), 0755), ==, 0);
      std::string d = setting.upper;
      for (const std::string &name : below)
        setting.make_dirs.push_back (d += "/" + name);
      setting.overlay_options = "lowerdir=" + parent + ",upperdir=" + setting.upper + ",workdir=" + setting.work;
    }
  return NULL;
}

static LauncherSetup
in_locale (const char *locale)
{
  return [locale] (GSubprocessLauncher *launcher) {
    g_subprocess_launcher_setenv (launcher, "LC_ALL", locale, TRUE);
    g_subprocess_launcher_unsetenv (launcher, "LANGUAGE");
    g_subprocess_launcher_unsetenv (launcher, "LANG");
    if (g_str_has_prefix (locale, "zh_"))
      {
        g_subprocess_launcher_setenv (launcher, "LOCPATH", setting.locpath.c_str (), TRUE);
        g_subprocess_launcher_set_child_setup (launcher, child_setup, NULL, NULL);
      }
    else
      g_subprocess_launcher_unsetenv (launcher, "LOCPATH");
  };
}

static void
assert_contains (const std::string &text, const char *what)
{
  if (!contains (text, what))
    g_error ("\"%s\" not shown in:\n%s", what, text.c_str ());
}

static void
test_languages (Fixture *fx, gconstpointer)
{
  if (no_setting != NULL)
    {
      g_test_skip (no_setting);
      return;
    }

  for (const Language &l : languages)
    {
      g_test_message ("%s", l.locale);
      g_autofree char *locale = g_strconcat (l.locale, ".UTF-8", NULL);
      g_autofree char *store = g_build_filename (fx->dir, l.locale, NULL);

      /* A usage error, after the progress line of demonstration mode. */
      ProgramRun usage;
      program_run (&usage, fx->dir, { "--skip-sanity-check", "--simulate", "wrong" }, in_locale (locale));
      g_assert_cmpint (usage.status, ==, 1);
      assert_contains (usage.err, l.demonstration);
      g_autofree char *usage_line = g_strdup_printf ("%s: %s", program_path (), l.usage_error);
      g_assert_true (ends_with_line (usage.err, usage_line));

      /* Progress lines of a run, and the final failure of the next. */
      std::vector<const char *> demo = { "--simulate", KPA_CONFIRMATION_PHRASE, "--legacy", "--skip-sanity-check" };
      demo.insert (demo.end (), { "--nvm-path", store });
      ProgramRun first, again;
      program_run (&first, fx->dir, demo, in_locale (locale));
      g_assert_cmpint (first.status, ==, 0);
      assert_contains (first.err, l.starting);
      assert_contains (first.err, l.please_wait);
      g_assert_cmpstr (first.verdict.c_str (), ==, l.complete);
      program_run (&again, fx->dir, demo, in_locale (locale));
      g_assert_cmpint (again.status, ==, 2);
      g_autofree char *failure_line = g_strdup_printf ("%s: %s", program_path (), l.final_failure);
      g_assert_true (ends_with_line (again.err, failure_line));
      g_assert_cmpstr (again.verdict.c_str (), ==, l.already);

      /* The journal got the same lines in English, every one of them, the
       * final failures' errors included. */
      std::vector<JournalEntry> entries = setting.journal->take ();
      for (const char *english :
           { "Incorrect magic phrase", "Angaza provisioning failed: Device is already provisioned",
             "Provisioning in demonstration mode", "Starting Angaza provisioning",
             "Angaza account information received; please wait…", "Provisioned PAYG ID 4278190079",
             "Result: this device is provisioned with PAYG ID 4278190079 and complete",
             "Result: failed; this device was provisioned before this run (PAYG ID 4278190079) and nothing was "
             "changed; no platform key is enrolled, so it is not complete: run again with --finish" })
        if (journal_find (entries, "MESSAGE", english).empty ())
          g_error ("no journal entry \"%s\"", english);
      for (const JournalEntry &e : entries)
        {
          g_auto(GStrv) parts = g_strsplit (e.get ("MESSAGE").c_str (), "…", -1);
          g_autofree char *plain = g_strjoinv ("", parts);
          if (!g_str_is_ascii (plain))
            g_error ("a journal entry in the operator's language:\n%s", e.text ().c_str ());
        }

      /* The summary and the testing options. */
      ProgramRun help;
      program_run (&help, fx->dir, { "--help-all" }, in_locale (locale));
      g_assert_cmpint (help.status, ==, 0);
      assert_contains (help.out, l.summary);
      /* The group's heading on a line of its own, as --help-testing has it. */
      g_autofree char *heading = g_strdup_printf ("\n%s\n", l.testing_options);
      assert_contains (help.out, heading);
    }
}

/* A console in the C locale cannot show "…": the line says "...". */
static void
test_c_locale_readable (Fixture *fx, gconstpointer)
{
  g_autofree char *store = g_build_filename (fx->dir, "store", NULL);
  ProgramRun run;
  program_run (&run, fx->dir,
               { "--simulate", KPA_CONFIRMATION_PHRASE, "--legacy", "--skip-sanity-check", "--nvm-path", store },
               in_locale ("C"));
  g_assert_cmpint (run.status, ==, 0);
  assert_contains (run.err, "Angaza account information received; please wait...\n");
  g_assert_false (contains (run.err, "please wait?"));

  /* A UTF-8 console keeps the character. */
  g_remove (store);
  ProgramRun utf8;
  program_run (&utf8, fx->dir,
               { "--simulate", KPA_CONFIRMATION_PHRASE, "--legacy", "--skip-sanity-check", "--nvm-path", store },
               in_locale ("C.UTF-8"));
  g_assert_cmpint (utf8.status, ==, 0);
  assert_contains (utf8.err, "Angaza account information received; please wait…\n");
}

int
main (int argc, char **argv)
{
  g_unsetenv ("KPN_NVM_BACKEND_FILE_PATH");
  g_test_init (&argc, &argv, NULL);

  no_setting = make_setting ();

  add_store_test ("/system/locale/languages", test_languages);
  add_store_test ("/system/locale/c-locale-readable", test_c_locale_readable);

  int status = g_test_run ();
  if (!setting.dir.empty ())
    remove_tree (setting.dir.c_str ());
  delete setting.journal;
  g_free (no_setting);
  return status;
}
