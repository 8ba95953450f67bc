/* Puts a message shown in the operator's language back into English, from
 * the message catalogues gettext reads for that language. */
#include <config.h>

#include "untranslate.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include <libintl.h>

#include "byte-order.h"

/* The catalogues whose texts can end up in an error: this program's, GLib's
 * and the C library's. */
static constexpr const char *domains[] = { GETTEXT_PACKAGE, "glib20", "libc" };

/* A catalogue starts with this number in its writer's byte order. */
static constexpr guint32 MO_MAGIC = 0x950412de;
static constexpr gsize MO_HEADER_SIZE = 28;

/* Translations shorter than this many bytes (a letter or two) are not
 * looked for: they would be found inside text that no catalogue holds. */
static constexpr gsize MIN_TRANSLATION_SIZE = 3;

namespace {
struct Pair
{
  std::string english;
  std::string translated;
};

/* A text of a catalogue cut at its printf conversions.  Literal i comes
 * before conversion i; the last literal follows the last conversion. */
struct Format
{
  std::vector<std::string> literals;
  std::vector<int> arguments; /* index of each conversion's argument */
};
} // namespace

class Catalogue
{
public:
  explicit Catalogue (const char *path) : file (g_mapped_file_new (path, FALSE, nullptr))
  {
    if (file == nullptr)
      return;
    data = reinterpret_cast<const guint8 *> (g_mapped_file_get_contents (file));
    size = g_mapped_file_get_length (file);
  }
  ~Catalogue ()
  {
    if (file != nullptr)
      g_mapped_file_unref (file);
  }
  Catalogue (const Catalogue &) = delete;
  Catalogue &operator= (const Catalogue &) = delete;

  /* Appends every translated text with its original. */
  void read_pairs (std::vector<Pair> *pairs) const
  {
    if (data == nullptr || size < MO_HEADER_SIZE)
      return;
    gboolean little = kpg_get_be32 (data) != MO_MAGIC;
    if (little && kpg_get_le32 (data) != MO_MAGIC)
      return;
    auto u32 = [&] (gsize offset) { return little ? kpg_get_le32 (data + offset) : kpg_get_be32 (data + offset); };

    guint32 n = u32 (8), originals = u32 (12), translations = u32 (16);
    for (guint32 i = 0; i < n; i++)
      {
        std::string original, translated;
        if (!string_at (u32, originals + 8 * (gsize) i, &original)
            || !string_at (u32, translations + 8 * (gsize) i, &translated))
          return;
        add_pair (original, translated, pairs);
      }
  }

private:
  GMappedFile *file;
  const guint8 *data = nullptr;
  gsize size = 0;

  /* The string whose length and offset are at @entry. */
  template <typename U32> gboolean string_at (const U32 &u32, gsize entry, std::string *out) const
  {
    if (entry + 8 > size)
      return FALSE;
    gsize length = u32 (entry), offset = u32 (entry + 4);
    if (offset > size || length >= size - offset)
      return FALSE;
    out->assign (reinterpret_cast<const char *> (data + offset), length);
    return TRUE;
  }

  /* An entry is "context\4singular\0plural" and "form 0\0form 1...". */
  static void add_pair (const std::string &original, const std::string &translated, std::vector<Pair> *pairs)
  {
    if (original.empty ()) /* the catalogue's header */
      return;
    std::string ids = original.substr (original.find ('\4') == std::string::npos ? 0 : original.find ('\4') + 1);
    std::string singular = ids.substr (0, ids.find ('\0'));
    std::string plural = ids.find ('\0') == std::string::npos ? singular : ids.substr (ids.find ('\0') + 1);

    gsize start = 0;
    for (int form = 0; start <= translated.size (); form++)
      {
        gsize end = translated.find ('\0', start);
        if (end == std::string::npos)
          end = translated.size ();
        std::string text = translated.substr (start, end - start);
        const std::string &english = form == 0 ? singular : plural;
        if (text.size () >= MIN_TRANSLATION_SIZE && text != english && g_utf8_validate (text.c_str (), -1, nullptr))
          pairs->push_back ({ english, text });
        start = end + 1;
      }
  }
};

/* Cuts @text at its conversions ("%s", "%2$u", "%lu", ...); "%%" is a
 * literal "%".  A conversion with a position names its argument, the others
 * take the next one. */
static Format
parse_format (const std::string &text)
{
  Format format;
  std::string literal;
  int next = 0;

  for (gsize i = 0; i < text.size (); i++)
    {
      if (text[i] != '%')
        {
          literal += text[i];
          continue;
        }
      gsize j = i + 1;
      if (j < text.size () && text[j] == '%')
        {
          literal += '%';
          i = j;
          continue;
        }
      int argument = next++;
      gsize digits = j;
      while (digits < text.size () && g_ascii_isdigit (text[digits]))
        digits++;
      if (digits > j && digits < text.size () && text[digits] == '$')
        {
          argument = atoi (text.c_str () + j) - 1;
          j = digits + 1;
        }
      j = text.find_first_not_of ("-+ #0'I123456789.*hlqLjzZt", j);
      if (j == std::string::npos)
        break;
      format.literals.push_back (literal);
      literal.clear ();
      format.arguments.push_back (text[j] == 'm' ? -1 : argument);
      i = j;
    }
  format.literals.push_back (literal);
  return format;
}

/* A letter or digit of a script that writes words apart ("non" in
 * "nonexistent" is not a word; ideographs run on without spaces). */
static gboolean
is_word_character (gunichar c)
{
  return (g_unichar_isalnum (c) || c == '_') && !g_unichar_iswide (c);
}

/* TRUE when @text at [@begin, @end) is not the inside of a longer word.
 * Only an edge where the translation has a fixed character is checked: a
 * field may start or end anywhere. */
static gboolean
stands_alone (const std::string &text, gsize begin, gsize end, gboolean check_begin, gboolean check_end)
{
  const char *start = text.c_str ();
  if (check_begin && begin > 0 && is_word_character (g_utf8_get_char (g_utf8_find_prev_char (start, start + begin)))
      && is_word_character (g_utf8_get_char (start + begin)))
    return FALSE;
  if (check_end && end < text.size () && end > begin
      && is_word_character (g_utf8_get_char (g_utf8_find_prev_char (start, start + end)))
      && is_word_character (g_utf8_get_char (start + end)))
    return FALSE;
  return TRUE;
}

/* @english with the values of @match's fields, @translated's fields being
 * the pattern's groups in order. */
static std::string
fill_english (const Format &english, const Format &translated, const GMatchInfo *match)
{
  std::string result;
  for (gsize i = 0; i < english.arguments.size (); i++)
    {
      result += english.literals[i];
      /* The field of the translation that carries the same argument. */
      auto found = std::find (translated.arguments.begin (), translated.arguments.end (), english.arguments[i]);
      if (found != translated.arguments.end () && english.arguments[i] >= 0)
        {
          g_autofree char *value = g_match_info_fetch (match, (int) (found - translated.arguments.begin ()) + 1);
          result += value;
        }
    }
  return result + english.literals.back ();
}

/* Replaces every instance of @pair's translation in @message by its
 * original, carrying the values of the fields over.  TRUE when something
 * was replaced. */
static gboolean
replace_pair (std::string *message, const Pair &pair)
{
  Format translated = parse_format (pair.translated);
  gboolean fixed_begin = !translated.literals.front ().empty ();
  gboolean fixed_end = !translated.literals.back ().empty ();
  gboolean replaced = FALSE;

  if (translated.arguments.empty ())
    {
      for (gsize at = message->find (pair.translated); at != std::string::npos;)
        {
          gsize end = at + pair.translated.size ();
          if (!stands_alone (*message, at, end, TRUE, TRUE))
            {
              at = message->find (pair.translated, at + 1);
              continue;
            }
          message->replace (at, pair.translated.size (), pair.english);
          replaced = TRUE;
          at = message->find (pair.translated, at + pair.english.size ());
        }
      return replaced;
    }

  /* Only worth a pattern when its longest fixed part is there. */
  const std::string &longest =
      *std::max_element (translated.literals.begin (), translated.literals.end (),
                         [] (const std::string &a, const std::string &b) { return a.size () < b.size (); });
  if (longest.size () < MIN_TRANSLATION_SIZE || message->find (longest) == std::string::npos)
    return FALSE;

  /* Each field takes as little as it can: a field at the end keeps one
   * character, and the rest of the message stays where it was. */
  std::string pattern;
  for (gsize i = 0; i < translated.arguments.size (); i++)
    {
      g_autofree char *escaped = g_regex_escape_string (translated.literals[i].c_str (), -1);
      pattern += escaped;
      pattern += "(.+?)";
    }
  g_autofree char *escaped_tail = g_regex_escape_string (translated.literals.back ().c_str (), -1);
  pattern += escaped_tail;

  g_autoptr(GRegex) regex = g_regex_new (pattern.c_str (), G_REGEX_DOTALL, G_REGEX_MATCH_DEFAULT, nullptr);
  if (regex == nullptr)
    return FALSE;

  Format english = parse_format (pair.english);
  gsize from = 0;
  while (from < message->size ())
    {
      g_autoptr(GMatchInfo) match = nullptr;
      int begin = 0, end = 0;
      if (!g_regex_match_full (regex, message->c_str (), (gssize) message->size (), (int) from, G_REGEX_MATCH_DEFAULT,
                               &match, nullptr)
          || !g_match_info_fetch_pos (match, 0, &begin, &end))
        break;
      if (!stands_alone (*message, begin, end, fixed_begin, fixed_end))
        {
          from = g_utf8_next_char (message->c_str () + begin) - message->c_str ();
          continue;
        }
      std::string filled = fill_english (english, translated, match);
      message->replace (begin, end - begin, filled);
      replaced = TRUE;
      from = begin + filled.size ();
    }
  return replaced;
}

/* Every translated text of the catalogues in use, longest first, so that a
 * text is replaced before any shorter one found inside it. */
static std::vector<Pair>
catalogue_pairs (void)
{
  std::vector<Pair> pairs;
  const char *const *languages = g_get_language_names_with_category ("LC_MESSAGES");

  for (const char *domain : domains)
    {
      const char *dir = bindtextdomain (domain, nullptr);
      if (dir == nullptr)
        continue;
      for (const char *const *language = languages; *language != nullptr; language++)
        {
          if (g_str_equal (*language, "C") || g_str_equal (*language, "POSIX"))
            continue;
          g_autofree char *path = g_strdup_printf ("%s/%s/LC_MESSAGES/%s.mo", dir, *language, domain);
          Catalogue (path).read_pairs (&pairs);
        }
    }

  std::stable_sort (pairs.begin (), pairs.end (),
                    [] (const Pair &a, const Pair &b) { return a.translated.size () > b.translated.size (); });
  return pairs;
}

char *
kpa_untranslate (const char *message)
{
  if (message == nullptr)
    return nullptr;

  /* Nothing is translated in the C locale. */
  const char *locale = setlocale (LC_MESSAGES, nullptr);
  if (locale == nullptr || g_str_equal (locale, "C") || g_str_equal (locale, "POSIX"))
    return g_strdup (message);

  std::string text = message;
  std::vector<Pair> pairs = catalogue_pairs ();
  /* A field's value may itself hold a translated text that a longer one,
   * replaced earlier, carried over: a few passes catch those. */
  for (int pass = 0; pass < 4; pass++)
    {
      gboolean replaced = FALSE;
      for (const Pair &pair : pairs)
        replaced |= replace_pair (&text, pair);
      if (!replaced)
        break;
    }
  return g_strdup (text.c_str ());
}
