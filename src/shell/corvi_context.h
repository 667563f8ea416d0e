#pragma once
// Corvi's application context: its identity, its main window, the content
// security policy of its pages, its deep-link scheme, its updater settings and
// the permissions of its windows, with the interface embedded by the build.
// Nothing of it is read from disk at run time.

#include "common/result.h"
#include "framework/context.h"
#include "framework/permission_set.h"

namespace corvi_context {

// The whole context, as the application runs with it.
Result<framework::Context> generate();

// The permission set alone (as in generate()): the framework's manifests and
// the application's own, granted to the windows "main" and "quick-corvi".
Result<framework::PermissionSet> permission_set();

}  // namespace corvi_context
