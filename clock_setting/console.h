// console.h - the program's console output.
//
//   say                    printf to standard output, flushed at once
//   show                   bytes to standard output as they are, NUL bytes too, flushed at once
//   prepareStandardOutput  a reader that went away, or a file-size limit, fails the next write
//                          instead of killing the run
//   outputFailedStatus     the exit status of a run whose standard output could not be written
#pragma once

#include <string_view>

// The two accented letters of the texts: the console code page's bytes on Windows, UTF-8 on the
// terminals of other systems.
#ifdef _WIN32
#define A_GRAVE "\x85"
#define E_ACUTE "\x82"
#else
#define A_GRAVE "\xc3\xa0"
#define E_ACUTE "\xc3\xa9"
#endif

// The trace level, fixed when the program is built.
#ifndef CLOCK_SETTING_DEBUG
#define CLOCK_SETTING_DEBUG 0
#endif

// 0 is the board's STOP, 1 a search that found nothing.
constexpr int outputFailedStatus = 2;

// Both flush at once: dots show as they happen, and a line already shown survives Ctrl-C when the
// output goes to a file or a pipe. A write that fails (a full disk, a reader gone) ends the run
// with a line on standard error and outputFailedStatus: whatever the board sends next would be lost.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void say(const char* format, ...);
void show(std::string_view bytes);

// Call once, first: a pipe whose reader has gone then fails the write (EPIPE), and so does a file
// past the size limit (EFBIG), which ends the run as above, with its ports freed, instead of SIGPIPE
// or SIGXFSZ ending it at once.
void prepareStandardOutput();
