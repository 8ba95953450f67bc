/* The station adapter's udev rule: it marks the adapters the documentation
 * lists (and no others), keeps ModemManager off the marked ones, names each
 * port, alone or with the local rule the documentation shows, and has the
 * first port start the package's service. */
#include <config.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

#include "program-harness.h"

using kpt::read_source;

using IdSet = std::set<std::string>; /* "vvvv:pppp" */

// Runs the pattern over the whole text and collects every successive non-overlapping match. Each
// row is a string vector holding the full match followed by its groups, and the returned array
// frees the rows with g_strfreev. A pattern that fails to compile fails the test; text with no
// match gives an empty array.
static GPtrArray *
match_all (const char *pattern, const std::string &text)
{
  // G_REGEX_MULTILINE lets ^ and $ anchor at each line, so a pattern matches whole lines of a rule
  // file or a document.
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
  // Only lines written exactly in this form count; uppercase hex, another key order or extra keys
  // leave a line out. Each line yields one id per product alternative, so vendor 0403 with
  // "6001|6010" gives 0403:6001 and 0403:6010, and the set drops duplicates.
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
  // A row needs two free cells, then a backticked vendor, then one or more backticked products
  // separated by ", ".
  g_autoptr(GPtrArray) rows = match_all ("^\\|[^|]*\\|[^|]*\\| `([0-9a-f]{4})` \\| ((?:`[0-9a-f]{4}`(?:, )?)+) \\|$", doc);
  for (guint i = 0; i < rows->len; i++)
    {
      char **groups = (char **) rows->pdata[i];
      // substr (1, 4) strips the backticks, so "`6010`" becomes "6010" and the row yields
      // 0403:6010.
      g_auto(GStrv) products = g_strsplit (groups[2], ", ", -1);
      for (char **p = products; *p != NULL; p++)
        ids.insert (std::string (groups[1]) + ":" + std::string (*p).substr (1, 4));
    }
  return ids;
}

// Joins ids with single blanks in the set's sorted order. An empty set gives "", which the case
// table below uses for "no names".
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
  // The rule file and the documentation are parsed independently and compared, so each must follow
  // its own expected layout exactly.
  IdSet in_rules = rule_ids (read_source ("data/70-kiv-payg-station.rules"));
  IdSet in_docs = documented_ids (read_source ("docs/station-adapters.md"));

  /* FTDI, Prolific and Silicon Labs at least. */
  for (const char *vendor : { "0403:", "067b:", "10c4:" })
    {
      // The trailing colon in each vendor prefix keeps one vendor id from matching the start of a
      // product id.
      gboolean found = FALSE;
      for (const auto &id : in_rules)
        found = found || g_str_has_prefix (id.c_str (), vendor);
      if (!found)
        g_error ("the rule matches no adapter of vendor %s", vendor);
    }
  // Set inequality catches ids in either direction: rule ids missing from the documentation and
  // documented ids missing from the rule.
  if (in_rules != in_docs)
    g_error ("the rule matches %s but the documentation lists %s", join (in_rules).c_str (), join (in_docs).c_str ());
}

/* What udev does with the rules for one event, for the part of its rule
 * language the rule files here use: match keys ACTION, SUBSYSTEM, ENV{} and
 * ATTRS{} with == and != (shell patterns, alternatives separated by |),
 * assignments ENV{}=, ENV{}+= (appended after a blank), SYMLINK+= and TAG+=,
 * GOTO and LABEL, and the substitutions $attr{}, $env{} and %k.  As in udev, all ATTRS{} keys of one rule must match on
 * one device, the event's device or one of its parents, and $attr{} reads
 * that device. */
struct SysDevice
{
  std::string subsystem;
  std::map<std::string, std::string> attrs;
};

struct UdevEvent
{
  // The kernel name is never changed by the cases, so %k always expands to ttyUSB0 and the
  // expected unit names carry that name.
  std::string action = "add";
  std::string kernel = "ttyUSB0";
  // chain[0] must exist, because SUBSYSTEM and the default $attr{} device are read from it.
  std::vector<SysDevice> chain; /* the tty first, then its parents */
  std::map<std::string, std::string> env;
  std::set<std::string> symlinks;
  std::set<std::string> tags;
};

struct RuleKey
{
  // arg holds the text between braces, or is empty when the key has none; value is the quoted text
  // without its quotes.
  std::string name, arg, op, value;
};

static std::vector<std::vector<RuleKey>>
parse_rules (const std::string &text)
{
  std::vector<std::vector<RuleKey>> rules;
  // The == alternative comes before = so that "==" is not read as "=" followed by a stray "=".
  // Each key must end in a comma or at the end of the line, and values cannot contain a double
  // quote.
  const char *key_pattern = "\\s*([A-Z_]+)(?:\\{([^}]*)\\})?\\s*(==|!=|\\+=|=)\\s*\"([^\"]*)\"\\s*(,|$)";
  g_autoptr(GRegex) key_re = g_regex_new (key_pattern, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, NULL);
  g_auto(GStrv) lines = g_strsplit (text.c_str (), "\n", -1);
  for (char **line = lines; *line != NULL; line++)
    {
      // Each remaining line is one rule; there is no handling of backslash continuations, so a
      // continued rule would fail to parse.
      std::string l = g_strstrip (*line);
      if (l.empty () || l[0] == '#')
        continue;
      std::vector<RuleKey> keys;
      g_autoptr(GMatchInfo) match = NULL;
      gsize consumed = 0;
      g_regex_match (key_re, l.c_str (), G_REGEX_MATCH_DEFAULT, &match);
      while (g_match_info_matches (match))
        {
          int start = 0, end = 0;
          g_match_info_fetch_pos (match, 0, &start, &end);
          // A gap between matches means the regex skipped text it could not read, so parsing stops
          // there and the check below reports the line.
          if ((gsize) start != consumed)
            break;
          consumed = end;
          g_auto(GStrv) g = g_match_info_fetch_all (match);
          keys.push_back ({ g[1], g[2], g[3], g[4] });
          g_match_info_next (match, NULL);
        }
      // Any line not consumed to its end fails the test. A rule is therefore never silently
      // shortened, and every stored rule has at least one key.
      if (consumed != l.size ())
        g_error ("rule line not understood: %s", l.c_str ());
      rules.push_back (keys);
    }
  return rules;
}

static bool
pattern_matches (const std::string &pattern, const std::string &value)
{
  // Each |-separated alternative is a glob with * and ?. For example, "6001|6010" matches "6010"
  // through its second alternative.
  g_auto(GStrv) alternatives = g_strsplit (pattern.c_str (), "|", -1);
  for (char **alt = alternatives; *alt != NULL; alt++)
    if (g_pattern_match_simple (*alt, value.c_str ()))
      return true;
  return false;
}

static bool
key_matches (const RuleKey &key, const std::string &value)
{
  // Comparing the match result with (op == "==") makes == require a match and != require a
  // mismatch.
  return pattern_matches (key.value, value) == (key.op == "==");
}

static std::string
substitute (const std::string &text, const UdevEvent &event, const SysDevice &attr_device)
{
  // Unknown $attr{} or $env{} names expand to nothing. For example, with bInterfaceNumber "01" on
  // attr_device, "x-$attr{bInterfaceNumber}" becomes "x-01".
  std::string out;
  for (gsize i = 0; i < text.size ();)
    {
      bool is_attr = text.compare (i, 6, "$attr{") == 0;
      if (is_attr || text.compare (i, 5, "$env{") == 0)
        {
          gsize open = i + (is_attr ? 6 : 5), close = text.find ('}', open);
          std::string name = text.substr (open, close - open);
          const auto &map = is_attr ? attr_device.attrs : event.env;
          auto found = map.find (name);
          out += found == map.end () ? "" : found->second;
          i = close + 1;
        }
      else if (text.compare (i, 2, "%k") == 0)
        {
          out += event.kernel;
          i += 2;
        }
      else
        out += text[i++];
    }
  return out;
}

static void
apply_rules (const std::vector<std::vector<RuleKey>> &rules, UdevEvent &event)
{
  // Each rule is applied in three steps: test the non-ATTRS match keys, find one device for all
  // ATTRS keys, then run the assignments in order. Because substitute reads event.env as it is
  // updated, a later assignment in the same rule sees an earlier one's result.
  for (gsize r = 0; r < rules.size (); r++)
    {
      const auto &keys = rules[r];
      bool matched = true;
      std::vector<const RuleKey *> attrs_keys;
      for (const auto &key : keys)
        {
          if (key.op != "==" && key.op != "!=")
            continue;
          if (key.name == "ACTION")
            matched = matched && key_matches (key, event.action);
          else if (key.name == "SUBSYSTEM")
            matched = matched && key_matches (key, event.chain[0].subsystem);
          else if (key.name == "ENV")
            matched = matched && key_matches (key, event.env.count (key.arg) ? event.env.at (key.arg) : "");
          else if (key.name == "ATTRS")
            attrs_keys.push_back (&key);
          else
            g_error ("match key %s not understood", key.name.c_str ());
        }
      // A rule without ATTRS keys reads $attr{} from the event's own device.
      const SysDevice *attr_device = &event.chain[0];
      if (matched && !attrs_keys.empty ())
        {
          attr_device = NULL;
          for (const auto &device : event.chain)
            {
              bool all = true;
              for (const RuleKey *key : attrs_keys)
                all = all && device.attrs.count (key->arg) && key_matches (*key, device.attrs.at (key->arg));
              if (all)
                {
                  attr_device = &device;
                  break;
                }
            }
          // If no device in the chain satisfies all ATTRS keys, the whole rule is skipped,
          // including its assignments.
          matched = attr_device != NULL;
        }
      if (!matched)
        continue;
      for (const auto &key : keys)
        {
          if (key.name == "ENV" && key.op == "=")
            event.env[key.arg] = substitute (key.value, event, *attr_device);
          else if (key.name == "ENV" && key.op == "+=")
            {
              // += creates the variable if absent and inserts a blank only between values: "a" +=
              // "b" gives "a b".
              std::string &value = event.env[key.arg];
              value += (value.empty () ? "" : " ") + substitute (key.value, event, *attr_device);
            }
          else if (key.name == "SYMLINK" && key.op == "+=")
            event.symlinks.insert (substitute (key.value, event, *attr_device));
          else if (key.name == "TAG" && key.op == "+=")
            event.tags.insert (substitute (key.value, event, *attr_device));
          else if (key.name == "GOTO")
            {
              gsize label = r + 1;
              // Only rules after the current one are searched, for a rule whose first key is LABEL
              // with the GOTO's value.
              while (label < rules.size () && !(rules[label][0].name == "LABEL" && rules[label][0].value == key.value))
                label++;
              // A label that is missing, or that only appears earlier, fails the test.
              g_assert_cmpuint (label, <, rules.size ());
              // The outer loop's r++ then resumes at the rule after the LABEL line. The remaining
              // keys of the current rule are still applied.
              r = label;
            }
          else if (key.name == "LABEL" || key.op == "==" || key.op == "!=")
            continue;
          else
            g_error ("assignment %s%s not understood", key.name.c_str (), key.op.c_str ());
        }
    }
}

/* A tty of a USB serial chip: the tty, the usb-serial port, the USB
 * interface and the USB device. */
static std::vector<SysDevice>
usb_serial (const char *vendor, const char *product, const char *interface)
{
  // The chain lists the tty with no attributes, then the usb-serial port, then the interface
  // carrying the port's bInterfaceNumber, then the USB device with its ids. For example,
  // usb_serial ("0403", "6010", "01") is the second port of a two-port chip.
  return {
    { "tty", {} },
    { "usb-serial", { { "port_number", "0" } } },
    { "usb", { { "bInterfaceNumber", interface }, { "bInterfaceClass", "ff" } } },
    { "usb", { { "idVendor", vendor }, { "idProduct", product }, { "serial", "A10KZP4Q" } } },
  };
}

/* The local rule of the documentation's example, as it is written there. */
static std::string
documented_local_rule (const std::string &doc)
{
  // The lazy group stops at the first line holding only RULES, capturing the heredoc body with its
  // newlines. Group 1 is the file name.
  g_autoptr(GPtrArray) rows = match_all ("^cat > /etc/udev/rules\\.d/([^ ]+) <<'RULES'\\n((?:.*\\n)*?)RULES$", doc);
  // The documentation must show exactly one such block.
  g_assert_cmpuint (rows->len, ==, 1);
  char **groups = (char **) rows->pdata[0];
  /* It must sort before the package's rule to be read first. */
  g_assert_cmpint (g_strcmp0 (groups[1], "70-kiv-payg-station.rules"), <, 0);
  return groups[2];
}

static void
test_rule_applied (void)
{
  auto package_rules = parse_rules (read_source ("data/70-kiv-payg-station.rules"));
  auto local_rules = parse_rules (documented_local_rule (read_source ("docs/station-adapters.md")));
  std::vector<SysDevice> ft232r = usb_serial ("0403", "6001", "00");
  // This is an event for the USB device node itself: its chain holds only the device, with no tty.
  std::vector<SysDevice> usb_device_node = { ft232r[3] };
  usb_device_node[0].subsystem = "usb";
  // This is a tty whose only parent is a pnp device, so it has no USB attributes for ATTRS{} to
  // match.
  std::vector<SysDevice> on_board_uart = { { "tty", {} }, { "pnp", { { "id", "PNP0501" } } } };
  /* The unit the first port asks systemd for: an instance of the package's
   * template, for the port's kernel name. */
  const char *unit = "kiv-payg-angaza-provision@ttyUSB0.service";
  // The contents are discarded; the call only reads the template that unit instantiates.
  read_source ("data/kiv-payg-angaza-provision@.service");

  // names is the expected symlink set as join prints it. wants is the expected SYSTEMD_WANTS, or
  // "" when the device should not be tagged for systemd.
  const struct
  {
    const char *what;
    std::vector<SysDevice> chain;
    const char *action;
    bool with_local_rule;
    bool ignored_by_modem_manager;
    const char *names;
    const char *wants;
  } cases[] = {
    { "FT232R", ft232r, "add", false, true, "kiv-payg-station kiv-payg-station-00", unit },
    { "FT232R, change event", ft232r, "change", false, true, "kiv-payg-station kiv-payg-station-00", unit },
    { "FT2232 port 00", usb_serial ("0403", "6010", "00"), "add", false, true, "kiv-payg-station kiv-payg-station-00",
      unit },
    { "FT2232 port 01", usb_serial ("0403", "6010", "01"), "add", false, true, "kiv-payg-station-01", "" },
    { "FT4232H port 03", usb_serial ("0403", "6011", "03"), "add", false, true, "kiv-payg-station-03", "" },
    { "CP2105 port 01", usb_serial ("10c4", "ea70", "01"), "add", false, true, "kiv-payg-station-01", "" },
    { "PL2303", usb_serial ("067b", "2303", "00"), "add", false, true, "kiv-payg-station kiv-payg-station-00", unit },
    { "FT232R removed", ft232r, "remove", false, false, "", "" },
    { "FTDI USB device, not its tty", usb_device_node, "add", false, false, "", "" },
    { "FTDI chip of another product", usb_serial ("0403", "6002", "00"), "add", false, false, "", "" },
    { "CH340 without a local rule", usb_serial ("1a86", "7523", "00"), "add", false, false, "", "" },
    { "CH340 with the local rule", usb_serial ("1a86", "7523", "00"), "add", true, true,
      "kiv-payg-station kiv-payg-station-00", unit },
    { "on-board UART with the local rule", on_board_uart, "add", true, false, "", "" },
  };
  // Each case starts from a fresh event. The local rule runs before the package rule, matching the
  // file order checked in documented_local_rule.
  for (const auto &c : cases)
    {
      UdevEvent event;
      event.action = c.action;
      event.chain = c.chain;
      if (c.with_local_rule)
        apply_rules (local_rules, event);
      apply_rules (package_rules, event);
      // Only the exact value "1" counts as ignored.
      bool ignored = event.env.count ("ID_MM_DEVICE_IGNORE") && event.env.at ("ID_MM_DEVICE_IGNORE") == "1";
      std::string names = join (event.symlinks);
      if (ignored != c.ignored_by_modem_manager || names != c.names)
        g_error ("%s: ID_MM_DEVICE_IGNORE %s, names \"%s\"; expected %s, \"%s\"", c.what, ignored ? "set" : "unset",
                 names.c_str (), c.ignored_by_modem_manager ? "set" : "unset", c.names);
      /* systemd reads SYSTEMD_WANTS only on devices tagged for it. */
      std::string wants = event.tags.count ("systemd") ? event.env["SYSTEMD_WANTS"] : "";
      if (wants != c.wants)
        g_error ("%s: the device wants \"%s\"; expected \"%s\"", c.what, wants.c_str (), c.wants);
    }
}

int
main (int argc, char **argv)
{
  // The two tests run independently; each reads its sources itself.
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/udev/station/documented-adapters", test_documented_adapters);
  g_test_add_func ("/udev/station/rule-applied", test_rule_applied);
  return g_test_run ();
}
