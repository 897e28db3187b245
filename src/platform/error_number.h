// Why an operation failed, as every floor of the tool passes it on: the
// system's own code, or one of the tool's own numbers. No call is declared
// here.
#ifndef ZELMOAR_ERROR_NUMBER_H
#define ZELMOAR_ERROR_NUMBER_H

#include <stdint.h>

// 0 for success, otherwise the operating system's own error code or one of
// the tool's own numbers, which no system call gives.
typedef uint32_t ErrorNumber;

// The tool's own numbers: a read of the input that delivered fewer bytes
// than it asked for, and a write request that took no byte.
const ErrorNumber error_short_read = 100;
const ErrorNumber error_nothing_written = 101;

#endif
