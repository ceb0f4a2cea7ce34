// Shared between the two backends of the platform layer; not for callers.
#pragma once
