// The trace routine through which every routine of the library emits its trace lines.
#pragma once

#if defined(__GNUC__)
#define DK_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define DK_PRINTF_FORMAT(fmt, args)
#endif

// Formats the text as printf does into a 128-byte buffer, then builds the line
// "DKLLUSB: " + text + "\n\r" in a second 128-byte buffer, cut to fit. The line is written
// nowhere; a test may capture it (test_hooks.h).
void _TraceMessage(const char* format, ...) DK_PRINTF_FORMAT(1, 2);
