/* Loads json-glib through GModule when a run report is written, and gives
 * the report the few builder calls it makes, so that the table of loaded
 * functions stays in this file. */
#include <config.h>

#include "report-json.h"

#include <gio/gio.h>
#include <gmodule.h>
#include <json-glib/json-glib.h>

#include "guard.h"

/* Loaded, not linked: a run without --report never maps json-glib (about
 * 130 KiB of resident pages a run). */
#define KPA_JSON_GLIB_FUNCTIONS(F)                                                                                     \
  F (json_builder_new)                                                                                                 \
  F (json_builder_begin_object)                                                                                        \
  F (json_builder_end_object)                                                                                          \
  F (json_builder_begin_array)                                                                                         \
  F (json_builder_end_array)                                                                                           \
  F (json_builder_set_member_name)                                                                                     \
  F (json_builder_add_string_value)                                                                                    \
  F (json_builder_add_int_value)                                                                                       \
  F (json_builder_add_boolean_value)                                                                                   \
  F (json_builder_add_null_value)                                                                                      \
  F (json_builder_get_root)                                                                                            \
  F (json_node_unref)                                                                                                  \
  F (json_generator_new)                                                                                               \
  F (json_generator_set_pretty)                                                                                        \
  F (json_generator_set_root)                                                                                          \
  F (json_generator_to_data)

namespace {
struct JsonGlib
{
#define KPA_JSON_GLIB_MEMBER(name) decltype (&::name) name;
  KPA_JSON_GLIB_FUNCTIONS (KPA_JSON_GLIB_MEMBER)
#undef KPA_JSON_GLIB_MEMBER
};
} // namespace

static JsonGlib json_glib;

struct _KpaJsonWriter
{
  JsonBuilder *builder;
};

static gboolean
json_glib_load (GError **error)
{
  static GModule *module;

  if (module != nullptr)
    return TRUE;

  GModule *opened = g_module_open (KPA_JSON_GLIB_SONAME, G_MODULE_BIND_LOCAL);
  if (opened == nullptr)
    {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Failed to load %s: %s", KPA_JSON_GLIB_SONAME,
                   g_module_error ());
      return FALSE;
    }

  JsonGlib api = {};
#define KPA_JSON_GLIB_SYMBOL(name)                                                                                     \
  if (!g_module_symbol (opened, #name, reinterpret_cast<gpointer *> (&api.name)) || api.name == nullptr)               \
    {                                                                                                                  \
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Failed to load %s: no %s", KPA_JSON_GLIB_SONAME,      \
                   #name);                                                                                             \
      g_module_close (opened);                                                                                         \
      return FALSE;                                                                                                    \
    }
  KPA_JSON_GLIB_FUNCTIONS (KPA_JSON_GLIB_SYMBOL)
#undef KPA_JSON_GLIB_SYMBOL

  /* Kept to the end of the process: the documents' objects come from it. */
  g_module_make_resident (opened);
  module = opened;
  json_glib = api;
  return TRUE;
}

KpaJsonWriter *
kpa_json_writer_new (GError **error)
{
  if (!json_glib_load (error))
    return nullptr;

  KpaJsonWriter *self = g_new0 (KpaJsonWriter, 1);
  self->builder = json_glib.json_builder_new ();
  return self;
}

void
kpa_json_writer_free (KpaJsonWriter *self)
{
  if (self == nullptr)
    return;
  g_object_unref (self->builder);
  g_free (self);
}

/* Inside an object every value follows its member's name. */
static void
set_name (KpaJsonWriter *self, const char *name)
{
  if (name != nullptr)
    json_glib.json_builder_set_member_name (self->builder, name);
}

void
kpa_json_writer_begin_object (KpaJsonWriter *self, const char *name)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_glib.json_builder_begin_object (self->builder);
}

void
kpa_json_writer_end_object (KpaJsonWriter *self)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  json_glib.json_builder_end_object (self->builder);
}

void
kpa_json_writer_begin_array (KpaJsonWriter *self, const char *name)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_glib.json_builder_begin_array (self->builder);
}

void
kpa_json_writer_end_array (KpaJsonWriter *self)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  json_glib.json_builder_end_array (self->builder);
}

void
kpa_json_writer_add_string (KpaJsonWriter *self, const char *name, const char *value)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  if (value != nullptr)
    json_glib.json_builder_add_string_value (self->builder, value);
  else
    json_glib.json_builder_add_null_value (self->builder);
}

void
kpa_json_writer_add_int (KpaJsonWriter *self, const char *name, gint64 value)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_glib.json_builder_add_int_value (self->builder, value);
}

void
kpa_json_writer_add_boolean (KpaJsonWriter *self, const char *name, gboolean value)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_glib.json_builder_add_boolean_value (self->builder, value);
}

void
kpa_json_writer_add_null (KpaJsonWriter *self, const char *name)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_glib.json_builder_add_null_value (self->builder);
}

char *
kpa_json_writer_to_data (KpaJsonWriter *self)
{
  KPG_RETURN_VAL_IF_FAIL (self != NULL, NULL);

  JsonNode *root = json_glib.json_builder_get_root (self->builder);
  JsonGenerator *generator = json_glib.json_generator_new ();
  json_glib.json_generator_set_pretty (generator, TRUE);
  json_glib.json_generator_set_root (generator, root);
  g_autofree char *text = json_glib.json_generator_to_data (generator, nullptr);
  g_object_unref (generator);
  json_glib.json_node_unref (root);
  return g_strconcat (text, "\n", NULL);
}
