// The result codes of an update run: what the eligibility check, the install
// steps, the worker and the watch loop end with, and what the process exits
// with (-1 leaves it with status 255, -5 with 251). Other failures pass on the
// code of the operation that failed (an outside program's exit status).
#pragma once

enum UPDATE_RESULT_E : int {
    UPDATE_RESULT_OK = 0,
    UPDATE_RESULT_FAILED = -1,      // any failure without a code of its own
    UPDATE_RESULT_NOT_NEWER = -2,   // installed version unreadable, or the package's not newer
    UPDATE_RESULT_BOARD = -3,       // board type not in the package's compatibility list
    UPDATE_RESULT_CRC = -4,         // package CRC differs from the one its head states
    UPDATE_RESULT_STALLED = -5,     // the watch loop saw no new highest progress for too long
};
