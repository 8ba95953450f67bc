/* Writing the run report's JSON document with json-glib.
 *
 *   g_autoptr(KpaJsonWriter) json = kpa_json_writer_new ();
 *   kpa_json_writer_begin_object (json, NULL);
 *   kpa_json_writer_add_string (json, "tool", "kiv-payg-angaza-provision");
 *   kpa_json_writer_begin_array (json, "checks");
 *   ...
 *   kpa_json_writer_end_object (json);
 *   g_autofree char *text = kpa_json_writer_to_data (json);
 *
 * @name is the member's name inside an object, NULL for an element of an
 * array or for the document's root. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _KpaJsonWriter KpaJsonWriter;

/* An empty document. */
KpaJsonWriter *kpa_json_writer_new (void);
void kpa_json_writer_free (KpaJsonWriter *self);
G_DEFINE_AUTOPTR_CLEANUP_FUNC (KpaJsonWriter, kpa_json_writer_free)

void kpa_json_writer_begin_object (KpaJsonWriter *self, const char *name);
void kpa_json_writer_end_object (KpaJsonWriter *self);
void kpa_json_writer_begin_array (KpaJsonWriter *self, const char *name);
void kpa_json_writer_end_array (KpaJsonWriter *self);

/* A NULL @value is written as null. */
void kpa_json_writer_add_string (KpaJsonWriter *self, const char *name, const char *value);
void kpa_json_writer_add_int (KpaJsonWriter *self, const char *name, gint64 value);
void kpa_json_writer_add_boolean (KpaJsonWriter *self, const char *name, gboolean value);
void kpa_json_writer_add_null (KpaJsonWriter *self, const char *name);

/* The finished document, pretty-printed, with a line end.  Free with
 * g_free. */
char *kpa_json_writer_to_data (KpaJsonWriter *self);

G_END_DECLS
