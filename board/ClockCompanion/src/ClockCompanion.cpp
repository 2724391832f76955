#include "ClockCompanion.h"

using namespace clock_companion;

// The library's texts stay in flash on AVR boards, where a plain string would take RAM.
#if defined(__AVR__)
#define CLOCK_COMPANION_TEXT(text) F(text)
#else
#define CLOCK_COMPANION_TEXT(text) (text)
#endif

const uint16_t ClockCompanion::holdMs;

namespace {

const uint32_t millisecondsPerSecond = 1000;
const uint32_t secondsFrom1970To2000 = 946684800UL;
// The PC's message on the second follows its answered one within about two seconds.
const uint32_t secondMessageWindowMs = 4000;
// A message that names a time this close to the board's clock only sets its phase: the first time
// is a whole second, up to a second behind the PC, and came 20 ms late or more.
const uint16_t secondMessageNearMs = 1500;
// Bytes found after a longer pause in the looks at the port may have waited there for that long:
// the moment their message ended is not known.
const uint32_t promptLookMs = 1000;
// The tail of a message that a reset cut comes back to back, and ends within 20 ms (a message's time
// on the line) of the sketch's start; a terminal's reply to the start-up line (itself 25 ms on the
// line) comes after that.
const uint16_t startQuietMs = 20;

}  // namespace

ClockCompanion::ClockCompanion() : CompanionState() {}

void ClockCompanion::begin(Stream& stream) {
    stream_ = &stream;
    lookedAt_ = static_cast<uint32_t>(millis());
    byteAt_ = static_cast<uint16_t>(lookedAt_);  // the quiet after begin() is counted from here
}

bool ClockCompanion::waitForTime(unsigned long ms) {
    // The library's one wait, for a setup() that goes on for seconds (a card, a display) after
    // begin(): the PC that reset the board by opening its port sends the time meanwhile.
    const uint32_t start = static_cast<uint32_t>(millis());
    for (;;) {
        poll();
        if (arrived_ || static_cast<uint32_t>(millis()) - start >= ms) break;
        yield();
    }
    advanceClock();
    return isSet_;
}

bool ClockCompanion::useRTC(Rtc& rtc) {
    rtc_ = &rtc;
    // Start-up only reads: a reset must neither set the chip's time back nor halt it.
    DateTime time;
    if (rtc.use(time, false)) {
        setTime(time);
        isSet_ = true;
    }
    return rtc.inUse();
}

void ClockCompanion::update() {
    // Kept up in every loop(), the board's counter never meets the 49.7-day wrap of millis().
    advanceClock();
    poll();
}

void ClockCompanion::poll() {
    if (stream_ == nullptr) return;
    if (!greeted_) {
        // Most boards restart when the PC opens their port, and the boot loader takes the PC's first
        // message: this line tells the PC that the sketch now listens, and it sends the time again.
        // Said here, not in begin(): a Serial.begin() after begin() would keep it in the core's send
        // buffer until the next write. Neither the PC's word nor its stop word.
        greeted_ = true;
        say(CLOCK_COMPANION_TEXT("ClockCompanion started\r\n"));
    }
    const uint32_t lookAt = static_cast<uint32_t>(millis());
    const bool prompt = lookAt - lookedAt_ < promptLookMs;
    lookedAt_ = lookAt;
    // What has arrived, and no more: the sketch's loop() goes on at once. For a sketch that reads
    // from the object, no more than its room takes: the rest waits in the core's buffer, as it would
    // without the library.
    bool came = false;
    int waiting = stream_->available();
    for (; waiting > 0 && (sieve_.hasRoom() || !sketchReads_); --waiting) {
        const int c = stream_->read();
        if (c < 0) break;
        came = true;
        DateTime time;
        if (sieve_.feed(static_cast<uint8_t>(c), time)) takeMessage(time, lookAt, prompt);
    }
    const uint16_t quiet = came || waiting != 0 ? 0 : quietFor(lookAt);
    if (came) byteAt_ = static_cast<uint16_t>(lookAt);
    if (quiet >= holdMs) sieve_.release();
    // Until the line has first been quiet, what comes is the tail of a message that the board's
    // reset cut, garbled: a sketch that answers each unknown byte would keep the PC from its answer.
    if (!settled_) {
        if (quiet >= startQuietMs) {
            sieve_.release();
            settled_ = true;
        }
        sieve_.discard();
    }
}

void ClockCompanion::takeMessage(const DateTime& time, uint32_t at, bool prompt) {
    // The clock is set as the message's last byte is read.
    const uint32_t sinceMessage = at - messageAt_;
    messageAt_ = at;
    if (hadMessage_ && isSet_ && sinceMessage < secondMessageWindowMs && isNear(time)) {
        // The PC's message on the second, whose last byte came as the PC's second turned: the
        // clock's second now turns with the PC's (and the RTC's, whose countdown restarts when its
        // seconds are written), without a word. One that waited in the port for who knows how long
        // tells nothing.
        if (prompt) {
            setTime(time);
            if (rtc_ != nullptr) rtc_->setSecond(time, at);
        }
        return;
    }
    hadMessage_ = true;
    store(time);
    arrived_ = true;
    answer();
}

// Whether `time` is within secondMessageNearMs of the board's clock.
bool ClockCompanion::isNear(const DateTime& time) {
    advanceClock();
    // Two more than the whole seconds that the message is ahead of the board.
    const uint32_t ahead = secondsSince2000(time) - clock_ + 2;
    if (ahead > 4) return false;
    // The same in milliseconds, from the board's last turn: 2000 when they agree.
    const uint16_t offset = static_cast<uint16_t>(static_cast<uint16_t>(ahead) * 1000U -
                                                  static_cast<uint16_t>(millis() - tickMs_));
    // Near: 2000 - secondMessageNearMs < offset < 2000 + secondMessageNearMs, in one comparison of
    // the unsigned difference from the low end.
    return static_cast<uint16_t>(offset - (2000 - secondMessageNearMs + 1)) < 2 * secondMessageNearMs - 1;
}

bool ClockCompanion::adjust(const DateTime& time) {
    if (!isValidDateTime(time)) return false;
    store(time);
    return true;
}

void ClockCompanion::store(const DateTime& time) {
    setTime(time);
    isSet_ = true;
    DateTime kept = time;
    if (rtc_ != nullptr && rtc_->use(kept, true)) setTime(kept);
}

bool ClockCompanion::timeArrived() {
    const bool arrived = arrived_;
    arrived_ = false;
    return arrived;
}

DateTime ClockCompanion::now() {
    advanceClock();
    if (!isSet_) return DateTime();  // year 0: a date no clock holds
    // A read that failed (a loose wire, a bus held low): the board's counter goes on from the
    // chip's last time, and holds the chip's last time too.
    DateTime time;
    if (rtc_ != nullptr && rtc_->tell(static_cast<uint32_t>(millis()), time)) setTime(time);
    return dateTimeAt(clock_);
}

uint32_t ClockCompanion::unixTime() {
    const DateTime time = now();
    return isSet_ ? secondsSince2000(time) + secondsFrom1970To2000 : 0;
}

ClockCompanion::ClockKind ClockCompanion::clockKind() const {
    // A chip in use, and keeping the time or new (it holds none yet): a read that failed after the
    // time was set leaves the board's counter keeping it.
    if (rtc_ == nullptr || !rtc_->inUse() || (isSet_ && !rtc_->keepsTime())) return boardClock;
    return rtc_->kind() == ds3231Rtc ? ds3231Clock : ds1307Clock;
}

// One copy for the answer and the sketch.
__attribute__((noinline)) ClockCompanion::Text ClockCompanion::clockName() const {
    const ClockKind kind = clockKind();
    if (kind == boardClock) return CLOCK_COMPANION_TEXT("clock");
    return kind == ds3231Clock ? CLOCK_COMPANION_TEXT("DS3231") : CLOCK_COMPANION_TEXT("DS1307");
}

// One call site for the sketch's looks.
__attribute__((noinline)) void ClockCompanion::pollForTheSketch() {
    sketchReads_ = true;
    poll();
}

int ClockCompanion::available() {
    pollForTheSketch();
    return sieve_.available();
}

int ClockCompanion::read() {
    pollForTheSketch();
    return sieve_.read();
}

int ClockCompanion::peek() {
    pollForTheSketch();
    return sieve_.peek();
}

// Nothing goes out before begin() has named the port.
size_t ClockCompanion::write(uint8_t byte) { return stream_ != nullptr ? stream_->write(byte) : 0; }

void ClockCompanion::flush() {
    if (stream_ != nullptr) stream_->flush();
}

void ClockCompanion::advanceClock() {
    // Differences of the counter stay right across its wrap; the seconds are counted, not looped.
    const uint32_t seconds = (static_cast<uint32_t>(millis()) - tickMs_) / millisecondsPerSecond;
    clock_ += seconds;
    tickMs_ += seconds * millisecondsPerSecond;
}

void ClockCompanion::setTime(const DateTime& time) {
    clock_ = secondsSince2000(time);
    tickMs_ = static_cast<uint32_t>(millis());
}

void ClockCompanion::answer() {
    // "ARDUINO DS3231 set to 08:05:09 21/03/2014 [sync]": the word the PC looks for, which clock
    // was set, and the mark that asks for the message on the second. At most 80 bytes: one read.
    char text[20];
    formatDateTime(dateTimeAt(clock_), text);
    say(CLOCK_COMPANION_TEXT("ARDUINO "));
    say(clockName());
    say(CLOCK_COMPANION_TEXT(" set to "));
    stream_->write(reinterpret_cast<const uint8_t*>(text), sizeof text - 1);
    if (rtc_ != nullptr && !rtc_->inUse())
        say(rtc_->kind() == otherChip ? CLOCK_COMPANION_TEXT(" (0x68 is no DS1307 or DS3231)")
                                      : CLOCK_COMPANION_TEXT(" (no RTC answers)"));
    say(CLOCK_COMPANION_TEXT(" [sync]\r\n"));
}

// One call site for the library's texts.
__attribute__((noinline)) void ClockCompanion::say(Text text) { stream_->print(text); }
