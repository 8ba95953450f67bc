/* The station adapter's udev rule: it marks the adapters the documentation
 * lists (and no others), keeps ModemManager off the marked ones and names
 * them. */
#include <map>
#include <set>
#include <string>

#include <glib.h>

using IdSet = std::set<std::string>; /* "vvvv:pppp" */

static std::string
read_source (const char *relative)
{
  const char *root = g_getenv ("KPA_TEST_SOURCE_ROOT");
  g_assert_nonnull (root);
  g_autofree char *path = g_build_filename (root, relative, NULL);
  g_autofree char *contents = NULL;
  gsize len = 0;
  g_autoptr(GError) error = NULL;
  if (!g_file_get_contents (path, &contents, &len, &error))
    g_error ("%s", error->message);
  return std::string (contents, len);
}

static GPtrArray *
match_all (const char *pattern, const std::string &text)
{
  g_autoptr(GRegex) regex = g_regex_new (pattern, G_REGEX_MULTILINE, G_REGEX_MATCH_DEFAULT, NULL);
  g_assert_nonnull (regex);
  GPtrArray *rows = g_ptr_array_new_with_free_func ((GDestroyNotify) g_strfreev);
  g_autoptr(GMatchInfo) match = NULL;
  g_regex_match (regex, text.c_str (), G_REGEX_MATCH_DEFAULT, &match);
  while (g_match_info_matches (match))
    {
      g_ptr_array_add (rows, g_match_info_fetch_all (match));
      g_match_info_next (match, NULL);
    }
  return rows;
}

/* Rule lines: ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001|6010", ENV{KIV_PAYG_STATION}="1" */
static IdSet
rule_ids (const std::string &rules)
{
  IdSet ids;
  g_autoptr(GPtrArray) rows = match_all (
    "^ATTRS\\{idVendor\\}==\"([0-9a-f]{4})\", ATTRS\\{idProduct\\}==\"([0-9a-f|]+)\", ENV\\{KIV_PAYG_STATION\\}=\"1\"$", rules);
  for (guint i = 0; i < rows->len; i++)
    {
      char **groups = (char **) rows->pdata[i];
      g_auto(GStrv) products = g_strsplit (groups[2], "|", -1);
      for (char **p = products; *p != NULL; p++)
        ids.insert (std::string (groups[1]) + ":" + *p);
    }
  return ids;
}

/* Table rows: | vendor | chips | `0403` | `6001`, `6010`, ... | */
static IdSet
documented_ids (const std::string &doc)
{
  IdSet ids;
  g_autoptr(GPtrArray) rows = match_all ("^\\|[^|]*\\|[^|]*\\| `([0-9a-f]{4})` \\| ((?:`[0-9a-f]{4}`(?:, )?)+) \\|$", doc);
  for (guint i = 0; i < rows->len; i++)
    {
      char **groups = (char **) rows->pdata[i];
      g_auto(GStrv) products = g_strsplit (groups[2], ", ", -1);
      for (char **p = products; *p != NULL; p++)
        ids.insert (std::string (groups[1]) + ":" + std::string (*p).substr (1, 4));
    }
  return ids;
}

static std::string
join (const IdSet &ids)
{
  std::string s;
  for (const auto &id : ids)
    s += (s.empty () ? "" : " ") + id;
  return s;
}

static void
test_documented_adapters (void)
{
  IdSet in_rules = rule_ids (read_source ("data/70-kiv-payg-station.rules"));
  IdSet in_docs = documented_ids (read_source ("docs/station-adapters.md"));

  /* FTDI, Prolific and Silicon Labs at least. */
  for (const char *vendor : { "0403:", "067b:", "10c4:" })
    {
      gboolean found = FALSE;
      for (const auto &id : in_rules)
        found = found || g_str_has_prefix (id.c_str (), vendor);
      if (!found)
        g_error ("the rule matches no adapter of vendor %s", vendor);
    }
  if (in_rules != in_docs)
    g_error ("the rule matches %s but the documentation lists %s", join (in_rules).c_str (), join (in_docs).c_str ());
}

static void
test_marked_adapters_ignored_and_named (void)
{
  std::string rules = read_source ("data/70-kiv-payg-station.rules");

  /* Everything after the mark applies to marked tty devices only. */
  gsize gate = rules.find ("ENV{KIV_PAYG_STATION}!=\"1\", GOTO=\"kiv_payg_station_end\"");
  gsize ignore = rules.find ("ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
  gsize name = rules.find ("SYMLINK+=\"kiv-payg-station\"");
  gsize end = rules.find ("LABEL=\"kiv_payg_station_end\"");
  g_assert_true (rules.find ("SUBSYSTEM!=\"tty\", GOTO=\"kiv_payg_station_end\"") < gate);
  g_assert_true (gate < ignore && ignore < end);
  g_assert_true (gate < name && name < end);
  /* The mark is never set after the gate (a local file sets it earlier). */
  g_assert_true (rules.find ("ENV{KIV_PAYG_STATION}=\"1\"", gate) == std::string::npos);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/udev/station/documented-adapters", test_documented_adapters);
  g_test_add_func ("/udev/station/marked-adapters-ignored-and-named", test_marked_adapters_ignored_and_named);
  return g_test_run ();
}
