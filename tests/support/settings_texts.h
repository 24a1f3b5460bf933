// The daemon keeps its settings' texts for ever; a test or harness that reads settings again and again
// frees them with this.
#pragma once

#include "base/base.h"

inline void free_settings_texts(module_settings& s) { settings_free_texts(&s); }
