/* The few json-glib builder calls the run report makes. */
#include <config.h>

#include "report-json.h"

#include <json-glib/json-glib.h>

#include "guard.h"

// The writer owns one JsonBuilder for its whole life. Every call below appends to it in call
// order, and kpa_json_writer_free drops that reference.
struct _KpaJsonWriter
{
  JsonBuilder *builder;
};

KpaJsonWriter *
kpa_json_writer_new (void)
{
  KpaJsonWriter *self = g_new0 (KpaJsonWriter, 1);
  // The allocation is zeroed and the builder is fresh, so the document holds nothing until the
  // first begin call opens the root.
  self->builder = json_builder_new ();
  return self;
}

void
kpa_json_writer_free (KpaJsonWriter *self)
{
  // A NULL writer is ignored, so a g_autoptr that was never assigned can still be released.
  if (self == nullptr)
    return;
  g_object_unref (self->builder);
  g_free (self);
}

/* Inside an object every value follows its member's name. */
static void
set_name (KpaJsonWriter *self, const char *name)
{
  // A NULL name places the value where the builder stands, as an array element or as the root.
  // Inside an object, callers must pass a name.
  if (name != nullptr)
    json_builder_set_member_name (self->builder, name);
}

void
kpa_json_writer_begin_object (KpaJsonWriter *self, const char *name)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_builder_begin_object (self->builder);
}

void
kpa_json_writer_end_object (KpaJsonWriter *self)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  json_builder_end_object (self->builder);
}

void
kpa_json_writer_begin_array (KpaJsonWriter *self, const char *name)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_builder_begin_array (self->builder);
}

void
kpa_json_writer_end_array (KpaJsonWriter *self)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  json_builder_end_array (self->builder);
}

void
kpa_json_writer_add_string (KpaJsonWriter *self, const char *name, const char *value)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  // A NULL value still writes the member, as null, so the key appears in the report either way.
  if (value != nullptr)
    json_builder_add_string_value (self->builder, value);
  else
    json_builder_add_null_value (self->builder);
}

void
kpa_json_writer_add_int (KpaJsonWriter *self, const char *name, gint64 value)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_builder_add_int_value (self->builder, value);
}

void
kpa_json_writer_add_boolean (KpaJsonWriter *self, const char *name, gboolean value)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_builder_add_boolean_value (self->builder, value);
}

void
kpa_json_writer_add_null (KpaJsonWriter *self, const char *name)
{
  KPG_RETURN_IF_FAIL (self != NULL);
  set_name (self, name);
  json_builder_add_null_value (self->builder);
}

char *
kpa_json_writer_to_data (KpaJsonWriter *self)
{
  KPG_RETURN_VAL_IF_FAIL (self != NULL, NULL);

  // The builder has a root only once every begin has been closed. The reference it returns is
  // owned here and released after the text is made.
  JsonNode *root = json_builder_get_root (self->builder);
  JsonGenerator *generator = json_generator_new ();
  json_generator_set_pretty (generator, TRUE);
  json_generator_set_root (generator, root);
  g_autofree char *text = json_generator_to_data (generator, nullptr);
  g_object_unref (generator);
  json_node_unref (root);
  // A line end is appended so the output ends with one. The generated text is freed by g_autofree,
  // and the caller frees the copy with g_free.
  return g_strconcat (text, "\n", NULL);
}
