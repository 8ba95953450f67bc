/* A made-up language for in-process tests: the catalogue the build compiled
 * from a test's .po file stands in for the catalogues of @domains, all bound
 * to a temporary directory and selected as LANGUAGE "xx" in the C.UTF-8
 * locale, with GETTEXT_PACKAGE as the default domain.  Call it before the
 * first translation a test looks at; remove the directory at the end.
 *
 *   char *dir = made_up_language_install (g_getenv ("KPG_TEST_ERROR_CATALOGUE"),
 *                                         { GETTEXT_PACKAGE, "libc" });
 *   int status = g_test_run ();
 *   made_up_language_remove (dir);
 */
#pragma once

#include <initializer_list>

#include <glib.h>

char *made_up_language_install (const char *catalogue_path, std::initializer_list<const char *> domains);

/* Removes what made_up_language_install () made, and frees @locale_dir. */
void made_up_language_remove (char *locale_dir);
