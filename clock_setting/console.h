// console.h - the program's console output.
#pragma once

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

// printf to standard output, flushed at once: dots show as they happen, and a line already shown
// survives Ctrl-C when the output goes to a file or a pipe.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void say(const char* format, ...);
