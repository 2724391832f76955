// protocol.h - what the program and the board say to each other, as plain values in and out.
//
//   formatTimeMessage   the 19-character time message "Thh,mm,ss,DD,MM,YY*" of a local time, or the
//                       message on the second, which ends in '#'
//   holdsIdentification whether a block holds the board's word "ARDUINO"
//   holdsStopWord       whether a block holds "STOP", which ends the run
//   holdsStartLine      whether a block holds the line the board's library says as its sketch starts
//   holdsWord           whether a word is in a block, or across the end of the block before into it
//   answerGoesOn        whether a full read cut the answer's line after the board's word
//   trimLineEnd         drop the CR or LF (one or two of them) that end a block
//   secondMessagesFor   which messages on the second the board's answer asks for, by its mark
//
// When things are said: search_pacing.h (the search's reads and its message again),
// second_schedule.h (the messages on the second), block_rule.h and look_pause.h (the monitor's
// blocks and looks while those go).
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

constexpr int timeMessageLength = 19;
// The last byte of the search's time message, and of the message on the second: a board of today's
// library tells them apart by it.
constexpr char timeMessageEnd = '*';
constexpr char secondMessageEnd = '#';

// Writes the message and its NUL into `message`, which must hold timeMessageLength + 1 bytes.
void formatTimeMessage(const std::tm& localTime, char* message, char end = timeMessageEnd);

constexpr std::string_view identificationWord = "ARDUINO";
constexpr std::string_view stopWord = "STOP";
constexpr std::string_view startLine = "ClockCompanion started";

// Whether `word` is in `block`, or begins in `blockBefore` (the read just before) and ends in
// `block`: a read ends wherever the board's bytes happen to be cut. Byte for byte, over every byte,
// a NUL too.
bool holdsWord(std::string_view word, std::string_view block, std::string_view blockBefore = {});

bool holdsIdentification(std::string_view block, std::string_view blockBefore = {});
bool holdsStopWord(std::string_view block, std::string_view blockBefore = {});
bool holdsStartLine(std::string_view block, std::string_view blockBefore = {});

// Whether the answer (the reads that hold the word) came to a full read of `readBytes` and has no
// line end after its word: a board that prints without a pause has the rest of the line, and the
// mark perhaps, in the next read.
bool answerGoesOn(std::string_view answer, int readBytes);

// `block` holds `length` bytes and room for one more. Puts a NUL after the text that is left and
// returns its length: the last byte goes if it is a CR or LF, then the new last byte likewise.
int trimLineEnd(char* block, int length);

// The marks at the end of the answer of a sketch that takes a message on the second, timed to end as
// the PC's second turns, and sets its clock's phase from it. Today's library learns its clock's rate
// from such messages too, and takes them again and again; the earlier one takes a single time
// message ending in '*' for it.
constexpr std::string_view secondMark = " [sync2]";
constexpr std::string_view earlierSecondMark = " [sync]";

enum class SecondMessages {
    none,      // no mark: nothing after the search's message
    once,      // the earlier mark: one time message on the second
    repeated,  // today's mark: messages on the second while the monitor runs
};
SecondMessages secondMessagesFor(std::string_view answer);
