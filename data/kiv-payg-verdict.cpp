// kiv-payg-verdict: the verdict of a station run, large on the laptop's
// screen for the operator a metre away.
//
// Run by the station service when its run has ended (ExecStopPost=, so also
// after a crash): reads the run's record, decides the screen (PASS, FAIL,
// DONE, FINISH, HOLD, BUSY) from its "outcome", or from the run's exit
// status when the record has none, and shows it
//  - on the foreground virtual terminal, in block letters over the whole
//    screen in the screen's colour; when a desktop holds the screen (a VT in
//    graphics mode) on a free VT it switches to;
//  - on every console that is not a VT (a serial console), in ASCII;
//  - through Plymouth, when it runs;
//  - with a tone through the console's speaker, where there is one.
// Then it points reports/latest.json at the record, and once the laptop is
// complete writes the marker that keeps the service from starting again.
#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

enum class Screen
{
  PASS,
  FAIL,
  DONE,
  FINISH,
  HOLD,
  BUSY,
  WAIT,
};

struct ScreenStyle
{
  Screen screen;
  const char *word;
  const char *colours; // SGR foreground;background
  int tone_hz;
  int tone_ms;
  int tones;
};

constexpr std::array screen_styles {
  ScreenStyle { Screen::PASS, "PASS", "1;97;42", 880, 300, 1 },
  ScreenStyle { Screen::FAIL, "FAIL", "1;97;41", 220, 600, 3 },
  ScreenStyle { Screen::DONE, "DONE", "1;97;44", 880, 120, 2 },
  ScreenStyle { Screen::FINISH, "FINISH", "1;30;43", 440, 400, 2 },
  ScreenStyle { Screen::HOLD, "HOLD", "1;30;43", 440, 400, 2 },
  ScreenStyle { Screen::BUSY, "BUSY", "1;97;45", 220, 300, 2 },
  ScreenStyle { Screen::WAIT, "WAIT", "1;30;47", 0, 0, 0 },
};

const ScreenStyle &
style_of (Screen screen)
{
  for (const auto &s : screen_styles)
    if (s.screen == screen)
      return s;
  return screen_styles[1];
}

// The record's outcomes, the screen each shows and what the operator does.
struct OutcomeRow
{
  const char *outcome;
  Screen screen;
  const char *meaning;
  bool finished; // the laptop is complete: the service stops starting
};

constexpr std::array outcome_rows {
  OutcomeRow { "complete", Screen::PASS, "Provisioned and complete: pull the cable, next laptop", true },
  OutcomeRow { "complete-unanswered", Screen::HOLD,
               "Complete, but the station was not answered: keep this laptop and reconcile its PAYG ID with the "
               "station's records",
               true },
  OutcomeRow { "incomplete", Screen::FINISH,
               "Provisioned but not complete: fix the cause, then run kiv-payg-angaza-provision --finish", false },
  OutcomeRow { "incomplete-unanswered", Screen::HOLD,
               "Provisioned but not complete, and the station was not answered: reconcile the PAYG ID with the "
               "station's records, then run kiv-payg-angaza-provision --finish",
               false },
  OutcomeRow { "already-complete", Screen::DONE, "Already provisioned and complete: nothing was changed", true },
  OutcomeRow { "already-provisioned", Screen::FINISH,
               "Provisioned before, keys not enrolled: run kiv-payg-angaza-provision --finish", false },
  OutcomeRow { "unchanged", Screen::FAIL, "Nothing was changed on this laptop: fix the cause and plug the cable again",
               false },
  OutcomeRow { "not-provisioned", Screen::FAIL, "Not provisioned: plug the cable again", false },
  OutcomeRow { "busy", Screen::BUSY, "Another run holds this laptop: nothing was done; one station cable per laptop",
               false },
  OutcomeRow { "sent", Screen::PASS, "Simulated station: the provisioning message was sent", false },
  OutcomeRow { "not-sent", Screen::FAIL, "Simulated station: the provisioning message was not sent", false },
};

// Block letters, 5 wide and 7 high, of the screens' words.
struct Glyph
{
  char letter;
  std::array<const char *, 7> rows;
};

constexpr std::array glyphs {
  Glyph { 'A', { " ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #" } },
  Glyph { 'B', { "#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### " } },
  Glyph { 'D', { "#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### " } },
  Glyph { 'E', { "#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####" } },
  Glyph { 'F', { "#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    " } },
  Glyph { 'H', { "#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #" } },
  Glyph { 'I', { "#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "#####" } },
  Glyph { 'L', { "#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####" } },
  Glyph { 'N', { "#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #" } },
  Glyph { 'O', { " ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### " } },
  Glyph { 'P', { "#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    " } },
  Glyph { 'S', { " ####", "#    ", "#    ", " ### ", "    #", "    #", "#### " } },
  Glyph { 'T', { "#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  " } },
  Glyph { 'U', { "#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### " } },
  Glyph { 'W', { "#   #", "#   #", "#   #", "# # #", "# # #", "## ##", "#   #" } },
  Glyph { 'Y', { "#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  " } },
};
constexpr int glyph_width = 5;
constexpr int glyph_height = 7;
constexpr std::string_view full_block = "\u2588";

const Glyph *
glyph_of (char letter)
{
  for (const auto &g : glyphs)
    if (g.letter == letter)
      return &g;
  return nullptr;
}

// What the screen says, from the record and the run's end.
struct Verdict
{
  Screen screen = Screen::FAIL;
  std::string outcome; // empty when the record gave none
  std::optional<gint64> payg_id;
  std::string meaning;
  std::string error;
  std::string serial;
  bool finished = false;
};

const char *
member_string (JsonObject *object, const char *name)
{
  if (object == nullptr || !json_object_has_member (object, name))
    return nullptr;
  JsonNode *node = json_object_get_member (object, name);
  if (!JSON_NODE_HOLDS_VALUE (node) || json_node_get_value_type (node) != G_TYPE_STRING)
    return nullptr;
  return json_node_get_string (node);
}

std::optional<gint64>
member_int (JsonObject *object, const char *name)
{
  if (object == nullptr || !json_object_has_member (object, name))
    return std::nullopt;
  JsonNode *node = json_object_get_member (object, name);
  if (!JSON_NODE_HOLDS_VALUE (node) || json_node_get_value_type (node) != G_TYPE_INT64)
    return std::nullopt;
  return json_node_get_int (node);
}

// The run's end as systemd tells ExecStopPost= (EXIT_CODE, EXIT_STATUS), or
// as the record says when there is no such environment.
std::string
describe_end (const char *exit_code, const char *exit_status, bool *clean)
{
  *clean = g_strcmp0 (exit_code, "exited") == 0 && g_strcmp0 (exit_status, "0") == 0;
  if (exit_code == nullptr)
    return "no exit status known";
  if (g_strcmp0 (exit_code, "exited") == 0)
    return std::string ("status ") + (exit_status ? exit_status : "?");
  return std::string (exit_code) + " by SIG" + (exit_status ? exit_status : "?");
}

Verdict
decide (JsonObject *record, const char *exit_code, const char *exit_status)
{
  Verdict v;
  if (record != nullptr)
    {
      v.payg_id = member_int (record, "payg_id");
      if (const char *error = member_string (record, "error"))
        v.error = error;
      JsonObject *platform = nullptr;
      if (json_object_has_member (record, "platform")
          && JSON_NODE_HOLDS_OBJECT (json_object_get_member (record, "platform")))
        platform = json_object_get_object_member (record, "platform");
      if (const char *serial = member_string (platform, "product_serial"))
        v.serial = serial;
      if (const char *outcome = member_string (record, "outcome"))
        {
          v.outcome = outcome;
          for (const auto &row : outcome_rows)
            if (v.outcome == row.outcome)
              {
                v.screen = row.screen;
                v.meaning = row.meaning;
                v.finished = row.finished;
                return v;
              }
          v.screen = Screen::FAIL;
          v.meaning = "Unknown outcome \"" + v.outcome + "\": read the run's record and journal";
          return v;
        }
    }

  // No outcome: the run ended before its final record (a crash, a kill),
  // or no record at all.
  std::optional<gint64> recorded_status = member_int (record, "exit_status");
  g_autofree char *recorded = recorded_status ? g_strdup_printf ("%" G_GINT64_FORMAT, *recorded_status) : nullptr;
  if (exit_code == nullptr && recorded != nullptr)
    {
      exit_code = "exited";
      exit_status = recorded;
    }
  bool clean = false;
  std::string end = describe_end (exit_code, exit_status, &clean);
  const char *state = member_string (record, "state");
  if (clean)
    {
      v.screen = Screen::PASS;
      v.meaning = "The run ended with status 0";
    }
  else if (record == nullptr)
    v.meaning = "The run ended (" + end + ") without a record: read its journal";
  else if (v.payg_id && g_strcmp0 (state, "committed") == 0)
    v.meaning = "The run ended (" + end
                + ") after this laptop stored its PAYG ID: keep it, reconcile the PAYG ID with the station's "
                  "records, then run kiv-payg-angaza-provision --finish";
  else if (g_strcmp0 (state, "running") == 0 || g_strcmp0 (state, "committed") == 0)
    v.meaning = "The run ended (" + end + ") before its verdict: read its journal";
  else
    v.meaning = "The run ended (" + end + ")";
  return v;
}

// Lines of at most @width columns (the texts are ASCII).
std::vector<std::string>
wrap (const std::string &text, int width)
{
  std::vector<std::string> lines;
  std::string line;
  g_auto(GStrv) words = g_strsplit (text.c_str (), " ", -1);
  for (char **w = words; *w; w++)
    {
      std::string word (*w);
      if (!line.empty () && (int) (line.size () + 1 + word.size ()) > width)
        {
          lines.push_back (line);
          line.clear ();
        }
      while ((int) word.size () > width)
        {
          lines.push_back (word.substr (0, width));
          word.erase (0, width);
        }
      line += (line.empty () ? "" : " ") + word;
    }
  if (!line.empty ())
    lines.push_back (line);
  return lines;
}

std::string
payg_text (const Verdict &v)
{
  if (!v.payg_id)
    return "no PAYG ID";
  return "PAYG ID " + std::to_string (*v.payg_id);
}

// The text lines under the banner.
std::vector<std::string>
detail_lines (const Verdict &v, const char *port, int width)
{
  std::vector<std::string> lines;
  lines.push_back (std::string (style_of (v.screen).word) + "  -  " + payg_text (v));
  lines.emplace_back ();
  for (auto &l : wrap (v.meaning, width))
    lines.push_back (l);
  if (!v.error.empty ())
    for (auto &l : wrap ("Reason: " + v.error, width))
      lines.push_back (l);
  std::string id;
  if (!v.serial.empty ())
    id += "Serial " + v.serial + "   ";
  if (port != nullptr)
    id += std::string ("Station port ") + port + "   ";
  if (!v.outcome.empty ())
    id += "Outcome " + v.outcome;
  if (!id.empty ())
    {
      lines.emplace_back ();
      for (auto &l : wrap (id, width))
        lines.push_back (l);
    }
  return lines;
}

struct Canvas
{
  int columns;
  int rows;
  bool vt; // a virtual terminal: colours, the whole screen, block glyphs
};

// The screen as text: on a VT the whole screen in the verdict's colours,
// elsewhere the banner in ASCII between two rules.
std::string
render (const Verdict &v, const char *port, const Canvas &canvas)
{
  const ScreenStyle &style = style_of (v.screen);
  std::string word (style.word);
  int n = (int) word.size ();
  int width = std::max (canvas.columns, 40);
  // Each glyph column is sx characters wide, each row sy lines, with one
  // glyph column of space between letters.
  int sx = std::clamp (width / (n * (glyph_width + 1)), 1, 4);
  int sy = canvas.vt ? std::clamp ((canvas.rows - 10) / glyph_height, 1, sx) : 1;
  int banner_width = (n * (glyph_width + 1) - 1) * sx;
  int left = std::max (0, (width - banner_width) / 2);
  std::vector<std::string> details = detail_lines (v, port, width - 2);

  std::string out;
  if (canvas.vt)
    {
      // UTF-8 mode, cursor hidden, the colours, the screen cleared in them.
      out += "\033%G\033[?25l\033[0;";
      out += style.colours;
      out += "m\033[2J\033[H";
      int used = glyph_height * sy + 2 + (int) details.size ();
      int top = std::max (1, (canvas.rows - used) / 2);
      for (int i = 0; i < top; i++)
        out += "\r\n";
    }
  else
    out += "\r\n" + std::string (width, '=') + "\r\n\r\n";

  for (int r = 0; r < glyph_height; r++)
    {
      std::string line (left, ' ');
      for (int i = 0; i < n; i++)
        {
          const Glyph *g = glyph_of (word[i]);
          for (int c = 0; c < glyph_width; c++)
            {
              bool on = g != nullptr && g->rows[r][c] == '#';
              for (int k = 0; k < sx; k++)
                line += on ? (canvas.vt ? std::string (full_block) : std::string ("#")) : std::string (" ");
            }
          if (i + 1 < n)
            line += std::string (sx, ' ');
        }
      for (int k = 0; k < sy; k++)
        out += line + "\r\n";
    }
  out += "\r\n";
  for (const auto &d : details)
    {
      int pad = canvas.vt ? std::max (0, (width - (int) d.size ()) / 2) : 0;
      out += std::string (pad, ' ') + d + "\r\n";
    }
  if (!canvas.vt)
    out += "\r\n" + std::string (width, '=') + "\r\n";
  else
    // What the console shows next (another run's lines) in its own colours.
    out += "\033[0m";
  return out;
}

bool
write_all (int fd, const std::string &text)
{
  size_t done = 0;
  while (done < text.size ())
    {
      ssize_t n = write (fd, text.data () + done, text.size () - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += (size_t) n;
    }
  return true;
}

// The VT the verdict goes on: the foreground one when it shows text, else
// (a desktop, a splash screen in graphics mode) a free one, switched to.
// Returns its number, 0 when this machine has no VT.
int
choose_vt (bool may_switch)
{
  int tty0 = open ("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty0 < 0)
    return 0;
  struct vt_stat state = {};
  int vt = 0;
  if (ioctl (tty0, VT_GETSTATE, &state) == 0)
    {
      vt = state.v_active;
      g_autofree char *path = g_strdup_printf ("/dev/tty%d", vt);
      int fd = open (path, O_RDWR | O_NOCTTY | O_CLOEXEC);
      int mode = KD_TEXT;
      if (fd >= 0)
        {
          if (ioctl (fd, KDGETMODE, &mode) != 0)
            mode = KD_TEXT;
          close (fd);
        }
      int free_vt = 0;
      if (mode != KD_TEXT && may_switch && ioctl (tty0, VT_OPENQRY, &free_vt) == 0 && free_vt > 0)
        {
          if (ioctl (tty0, VT_ACTIVATE, free_vt) == 0)
            {
              vt = free_vt;
              // VT_WAITACTIVE could wait for ever on a desktop that refuses
              // to let go: a bounded wait for the switch instead.
              for (int i = 0; i < 20; i++)
                {
                  if (ioctl (tty0, VT_GETSTATE, &state) == 0 && state.v_active == vt)
                    break;
                  g_usleep (100 * 1000);
                }
            }
        }
      else if (mode != KD_TEXT)
        vt = 0;
    }
  close (tty0);
  return vt;
}

void
tone (int fd, const ScreenStyle &style)
{
  if (style.tones == 0)
    return;
  for (int i = 0; i < style.tones; i++)
    {
      // KDMKTONE: the period in ticks of the 1.193182 MHz timer, the length
      // in milliseconds in the high half.  Silent where no speaker driver is.
      unsigned long arg = ((unsigned long) style.tone_ms << 16) | (1193182u / (unsigned) style.tone_hz);
      if (ioctl (fd, KDMKTONE, arg) != 0)
        {
          write_all (fd, "\a");
          return;
        }
      g_usleep ((gulong) (style.tone_ms + 150) * 1000);
    }
}

// Consoles that are not VTs (/sys/class/tty/console/active: ttyS0, ...).
std::vector<std::string>
other_consoles ()
{
  std::vector<std::string> out;
  g_autofree char *active = nullptr;
  if (!g_file_get_contents ("/sys/class/tty/console/active", &active, nullptr, nullptr))
    return out;
  g_auto(GStrv) names = g_strsplit_set (g_strstrip (active), " \n", -1);
  for (char **n = names; *n; n++)
    {
      const char *digits = g_str_has_prefix (*n, "tty") ? *n + 3 : "";
      bool is_vt = *digits != '\0' && strspn (digits, "0123456789") == strlen (digits);
      if (**n != '\0' && !is_vt)
        out.emplace_back (*n);
    }
  return out;
}

void
show_on_plymouth (const Verdict &v)
{
  constexpr auto quiet = (GSpawnFlags) (G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  g_autofree char *plymouth = g_find_program_in_path ("plymouth");
  if (plymouth == nullptr)
    return;
  int status = 0;
  const char *ping[] = { plymouth, "--ping", nullptr };
  if (!g_spawn_sync (nullptr, (char **) ping, nullptr, quiet, nullptr, nullptr, nullptr, nullptr, &status, nullptr)
      || !g_spawn_check_wait_status (status, nullptr))
    return;
  std::string text = std::string (style_of (v.screen).word) + " - " + payg_text (v) + " - " + v.meaning;
  g_autofree char *arg = g_strdup_printf ("--text=%s", text.c_str ());
  const char *message[] = { plymouth, "display-message", arg, nullptr };
  g_spawn_sync (nullptr, (char **) message, nullptr, quiet, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

constexpr const char *vt_note = "/run/kiv-payg/verdict-vt";

// Draws @v on the console(s); returns the VT drawn on (0: none).
int
show (const Verdict &v, const char *port, bool may_switch, bool sound)
{
  show_on_plymouth (v);
  const ScreenStyle &style = style_of (v.screen);
  int vt = choose_vt (may_switch);
  if (vt > 0)
    {
      g_autofree char *path = g_strdup_printf ("/dev/tty%d", vt);
      int fd = open (path, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0)
        {
          struct winsize size = {};
          Canvas canvas { 80, 25, true };
          if (ioctl (fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
            canvas = { size.ws_col, size.ws_row, true };
          write_all (fd, render (v, port, canvas));
          if (sound)
            tone (fd, style);
          close (fd);
          g_mkdir_with_parents ("/run/kiv-payg", 0755);
          g_autofree char *note = g_strdup_printf ("%d\n", vt);
          g_file_set_contents (vt_note, note, -1, nullptr);
        }
    }
  for (const auto &name : other_consoles ())
    {
      std::string path = "/dev/" + name;
      int fd = open (path.c_str (), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0)
        continue;
      write_all (fd, render (v, port, Canvas { 80, 24, false }));
      if (sound && vt == 0 && style.tones > 0)
        write_all (fd, "\a");
      close (fd);
    }
  return vt;
}

// The next run starts: the verdict drawn on a VT is taken down.
void
clear_vt ()
{
  g_autofree char *note = nullptr;
  if (!g_file_get_contents (vt_note, &note, nullptr, nullptr))
    return;
  g_unlink (vt_note);
  g_autofree char *path = g_strdup_printf ("/dev/tty%d", atoi (note));
  int fd = open (path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return;
  write_all (fd, "\033[0m\033[2J\033[H\033[?25h");
  close (fd);
}

// Other processes of this service's control group (an enrollment script
// the program left running when it died): their PIDs, none when the group
// cannot be read.
std::vector<std::string>
others_in_cgroup ()
{
  std::vector<std::string> out;
  g_autofree char *self = nullptr;
  if (!g_file_get_contents ("/proc/self/cgroup", &self, nullptr, nullptr))
    return out;
  const char *line = strstr (self, "0::");
  if (line == nullptr)
    return out;
  std::string group (line + 3, strcspn (line + 3, "\n"));
  std::string procs_path = "/sys/fs/cgroup" + group + "/cgroup.procs";
  g_autofree char *procs = nullptr;
  if (!g_file_get_contents (procs_path.c_str (), &procs, nullptr, nullptr))
    return out;
  std::string me = std::to_string (getpid ());
  g_auto(GStrv) pids = g_strsplit (procs, "\n", -1);
  for (char **p = pids; *p; p++)
    if (**p != '\0' && me != *p)
      out.emplace_back (*p);
  return out;
}

// Points DIR/latest.json at @record (a relative symbolic link, replaced at once).
bool
link_latest (const char *record, GError **error)
{
  g_autofree char *dir = g_path_get_dirname (record);
  g_autofree char *base = g_path_get_basename (record);
  g_autofree char *latest = g_build_filename (dir, "latest.json", nullptr);
  g_autofree char *tmp = g_strdup_printf ("%s/.latest.json.%d", dir, (int) getpid ());
  g_unlink (tmp);
  if (symlink (base, tmp) != 0 || rename (tmp, latest) != 0)
    {
      int errsv = errno;
      g_unlink (tmp);
      g_set_error (error, G_IO_ERROR, g_io_error_from_errno (errsv), "Cannot point %s at %s: %s", latest, base,
                   g_strerror (errsv));
      return false;
    }
  return true;
}

// Under the service standard error is the screen: the helper's own lines go
// to the journal when it is there.
GLogWriterOutput
log_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer user_data)
{
  std::vector<GLogField> named (fields, fields + n_fields);
  named.push_back ({ "SYSLOG_IDENTIFIER", "kiv-payg-verdict", -1 });
  if (g_log_writer_journald (level, named.data (), named.size (), user_data) == G_LOG_WRITER_HANDLED)
    return G_LOG_WRITER_HANDLED;
  return g_log_writer_default (level, fields, n_fields, user_data);
}

// A run killed while it replaced its record leaves the temporary file
// ".NAME.kpg-XXXXXX" beside it (libkiv-payg/file-replace.cpp).  The program
// removes those of its own record's name at its next replacement, but under
// the service every run's record has a new name: once the run is over they
// are removed here.
void
remove_leftovers (const char *record)
{
  g_autofree char *dir = g_path_get_dirname (record);
  g_autofree char *base = g_path_get_basename (record);
  std::string stem = std::string (".") + base + ".kpg-";
  g_autoptr(GDir) listing = g_dir_open (dir, 0, nullptr);
  if (listing == nullptr)
    return;
  while (const char *name = g_dir_read_name (listing))
    {
      std::string_view rest (name);
      if (rest.size () != stem.size () + 6 || rest.substr (0, stem.size ()) != stem)
        continue;
      rest.remove_prefix (stem.size ());
      if (std::all_of (rest.begin (), rest.end (), [] (char c) { return g_ascii_isalnum (c); }))
        {
          g_autofree char *path = g_build_filename (dir, name, nullptr);
          if (g_unlink (path) == 0)
            g_message ("Removed %s, left by the run", path);
        }
    }
}

} // namespace

int
main (int argc, char **argv)
{
  g_log_set_writer_func (log_writer, nullptr, nullptr);
  g_autofree char *record_path = nullptr;
  g_autofree char *port = nullptr;
  g_autofree char *finished_path = nullptr;
  g_autofree char *screen_path = nullptr;
  int columns = 80;
  int rows = 25;
  int wait_seconds = 0;
  gboolean no_switch = FALSE;
  gboolean no_sound = FALSE;
  gboolean clear = FALSE;
  const GOptionEntry entries[] = {
    { "record", 0, 0, G_OPTION_ARG_FILENAME, &record_path, "The run's record", "PATH" },
    { "port", 0, 0, G_OPTION_ARG_STRING, &port, "The station's port the run used", "NAME" },
    { "finished", 0, 0, G_OPTION_ARG_FILENAME, &finished_path,
      "Write this marker when the laptop is complete (the service's condition)", "PATH" },
    { "wait", 0, 0, G_OPTION_ARG_INT, &wait_seconds,
      "Wait up to SECONDS for the service's other processes (the enrollment script) to end", "SECONDS" },
    { "screen", 0, 0, G_OPTION_ARG_FILENAME, &screen_path,
      "Write the screen to PATH instead of the consoles (VT layout, COLUMNSxROWS)", "PATH" },
    { "columns", 0, 0, G_OPTION_ARG_INT, &columns, "Columns of --screen", "N" },
    { "rows", 0, 0, G_OPTION_ARG_INT, &rows, "Rows of --screen", "N" },
    { "no-switch", 0, 0, G_OPTION_ARG_NONE, &no_switch, "Never switch virtual terminals", nullptr },
    { "no-sound", 0, 0, G_OPTION_ARG_NONE, &no_sound, "No tone", nullptr },
    { "clear", 0, 0, G_OPTION_ARG_NONE, &clear, "Take the last verdict off the screen and end", nullptr },
    {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new ("- show a station run's verdict on the screen");
  g_option_context_add_main_entries (context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse (context, &argc, &argv, &error))
    {
      g_printerr ("%s: %s\n", g_get_prgname (), error->message);
      return 1;
    }
  if (clear)
    {
      clear_vt ();
      return 0;
    }
  if (record_path == nullptr)
    {
      g_printerr ("%s: --record is required\n", g_get_prgname ());
      return 1;
    }

  if (wait_seconds > 0 && !others_in_cgroup ().empty ())
    {
      Verdict wait;
      wait.screen = Screen::WAIT;
      wait.meaning = "The run has ended but its enrollment script is still running: do not pull the power";
      g_message ("Waiting up to %d s for the enrollment script to end", wait_seconds);
      if (screen_path == nullptr)
        show (wait, port, !no_switch, false);
      for (int i = 0; i < wait_seconds * 5 && !others_in_cgroup ().empty (); i++)
        g_usleep (200 * 1000);
    }

  g_autoptr(JsonParser) parser = json_parser_new ();
  JsonObject *record = nullptr;
  g_autoptr(GError) read_error = nullptr;
  if (json_parser_load_from_file (parser, record_path, &read_error))
    {
      JsonNode *root = json_parser_get_root (parser);
      if (root != nullptr && JSON_NODE_HOLDS_OBJECT (root))
        record = json_node_get_object (root);
    }
  else
    g_message ("No record: %s", read_error->message);

  remove_leftovers (record_path);
  Verdict v = decide (record, g_getenv ("EXIT_CODE"), g_getenv ("EXIT_STATUS"));
  if (!others_in_cgroup ().empty () && wait_seconds > 0)
    v.meaning += " (the enrollment script is still running: do not pull the power)";
  g_message ("Verdict %s, %s, outcome %s", style_of (v.screen).word, payg_text (v).c_str (),
             v.outcome.empty () ? "none" : v.outcome.c_str ());

  if (screen_path != nullptr)
    {
      std::string text = render (v, port, Canvas { columns, rows, true });
      if (!g_file_set_contents (screen_path, text.c_str (), (gssize) text.size (), &error))
        {
          g_printerr ("%s: %s\n", g_get_prgname (), error->message);
          return 2;
        }
    }
  else
    show (v, port, !no_switch, !no_sound);

  int status = 0;
  // A refused second run is not this laptop's latest: the run that holds it is.
  if (record != nullptr && v.screen != Screen::BUSY && !link_latest (record_path, &error))
    {
      g_printerr ("%s: %s\n", g_get_prgname (), error->message);
      g_clear_error (&error);
      status = 2;
    }
  if (v.finished && finished_path != nullptr)
    {
      std::string marker = "complete " + payg_text (v) + "\n";
      g_autofree char *base = g_path_get_basename (record_path);
      marker += std::string ("record ") + base + "\n";
      if (!g_file_set_contents (finished_path, marker.c_str (), -1, &error))
        {
          g_printerr ("%s: %s\n", g_get_prgname (), error->message);
          status = 2;
        }
      else
        g_message ("Automatic start turned off: %s written", finished_path);
    }
  return status;
}
