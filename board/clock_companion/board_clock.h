// board_clock.h - the companion's logic, plain C++ for the board and for tests on the PC.
//
//   DateTime            a local date and time, 2000-01-01 00:00:00 onwards
//   secondsSince2000    and dateTimeAt: the calendar (leap years, month ends) as a count of seconds
//   TimeMessageParser   finds the time message "Thh,mm,ss,DD,MM,YY*" in the bytes received,
//                       skipping garbage and refusing fields out of range
//   Companion           what the board does: set its clock from each time message, answer with the
//                       identification word, then send its clock time at a steady pace, and the
//                       stop word after a given number of lines
#ifndef BOARD_CLOCK_H
#define BOARD_CLOCK_H

#include <stdint.h>

struct DateTime {
    uint16_t year;  // 2000 onwards
    uint8_t month;  // 1 to 12
    uint8_t day;    // 1 to 31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};

bool isLeapYear(uint16_t year);
uint8_t daysInMonth(uint8_t month, uint16_t year);
uint32_t secondsSince2000(const DateTime& time);
DateTime dateTimeAt(uint32_t seconds);

// "08:05:09 21/03/2014": 19 characters and a NUL.
void formatDateTime(const DateTime& time, char* text);

class TimeMessageParser {
public:
    TimeMessageParser() : length_(0) {}
    // Takes one received byte; true when it completed a valid message, whose time is then time().
    bool feed(char c);
    const DateTime& time() const { return time_; }

private:
    bool decode();

    char message_[19];
    uint8_t length_;
    DateTime time_;
};

class Companion {
public:
    // `linesPerRun` lines of clock time, `lineIntervalMs` apart, then the stop word; 0: no end.
    Companion(uint16_t linesPerRun, uint16_t lineIntervalMs);

    // Takes one byte received at `nowMs` (the board's millisecond counter, which may wrap).
    void receive(char c, uint32_t nowMs);
    // The next line to send at `nowMs`, ended by CR LF, or a null pointer when there is none yet.
    const char* nextLine(uint32_t nowMs);

    bool clockIsSet() const { return state_ != waiting; }
    DateTime now(uint32_t nowMs);

private:
    enum State { waiting, answering, running, finished };

    void advanceClock(uint32_t nowMs);

    const uint16_t linesPerRun_;
    const uint16_t lineIntervalMs_;
    TimeMessageParser parser_;
    State state_;
    uint32_t clock_;   // seconds since 2000, local time
    uint32_t tickMs_;  // the counter's value when clock_ last turned
    uint32_t nextLineMs_;
    uint16_t linesSent_;
    char line_[48];
};

#endif
