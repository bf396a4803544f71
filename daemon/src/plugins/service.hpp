// The plugins folder: the plugin store on disk (one folder per installed
// plugin under the data directory's `plugins` folder) and the prompt text
// the enabled plugins give the planner. It has no service object and caches
// nothing; its interface is a set of blocking functions (coroutines call
// them on the blocking pool):
//
//   list_plugins, load_installed_plugins, scan_installed_plugins,
//   set_plugin_enabled, load_plugin_skills,
//   remove_plugin_write_leftovers    (plugins.hpp)
//   install_plugin                   (install.hpp)
//
// Thread-safety: all are safe from any thread. Every write of the store (a
// state file's read, change and write; an install's swap of its staging
// folder into place) holds plugin_store_write_lock(), a plain mutex taken
// alone; readers take no lock. load_plugin_skills hands the prompt lines to
// the planner under the planner's own prompt lock, after the store lock is
// released.
#pragma once

#include "daemon/src/plugins/install.hpp"
#include "daemon/src/plugins/plugins.hpp"
