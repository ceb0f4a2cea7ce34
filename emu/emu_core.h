// Core of the device emulator: the emulated flash chip and the call records,
// shared by nvrupd-emu, its device tool doubles and the emulator backend of the
// platform layer.
#pragma once
