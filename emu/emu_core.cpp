#include "emu/emu_core.h"
