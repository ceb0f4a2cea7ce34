// Entries of the two flash applets of the multi-call executable. Each returns the
// process exit status (errors end the process with status 1).
#pragma once

int FLASHCP_Main(int argc, char *argv[]);
int FLASH_EraseAllMain(int argc, char *argv[]);
