// Stages of the update that other modules provide: the direct install.
// update/pending_stages.cpp holds
// stand-ins that fail with a clear message until the modules land; each then
// replaces its stand-in.
#pragma once

#include "package/package.h"
#include "update/request.h"

#include <cstddef>
#include <cstdint>

// The direct single-image install of -debug, in the main thread. 0 on success.
int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam);
